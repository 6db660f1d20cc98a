/*
 * Sends log lines from all threads through one process-wide sink. log_line builds "[tag] text",
 * writes and flushes it to standard error and calls the observer, all while holding the sink's
 * mutex, so an observer must not call log_line itself. fill_log_format is a separate string
 * substitution.
 */
#include "transport/log.h"

#include <cstdio>
#include <utility>

#include "transport/mutex.h"

namespace remote {
namespace {

struct LogSink {
    Mutex mutex;  // guards observer and keeps lines whole
    std::function<void(const std::string&)> observer GUARDED_BY(mutex);
};

LogSink& log_sink() {
    // Function-local static, created on first use by whichever thread logs first.
    static LogSink sink;
    return sink;
}

}  // namespace

void log_line(const char* tag, const std::string& text) {
    const std::string line = std::string("[") + tag + "] " + text;
    const std::string out = line + "\n";
    LogSink& sink = log_sink();
    MutexLock lock(sink.mutex);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    if (sink.observer) {
        try {
            sink.observer(line);
        } catch (...) {
        }
    }
}

void set_log_observer(std::function<void(const std::string& line)> observer) {
    LogSink& sink = log_sink();
    MutexLock lock(sink.mutex);
    sink.observer = std::move(observer);
}

std::string fill_log_format(const char* format, const std::string& a, const std::string& b) {
    std::string text;
    int filled = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        // p[1] is read only after p[0] matched '%', and a trailing '%' sees the terminator and is
        // copied as is. For example, "%s of %s%%" with "3" and "4" gives "3 of 4%".
        if (p[0] == '%' && p[1] == 's') {
            text += filled == 0 ? a : filled == 1 ? b : std::string();
            ++filled;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            text += '%';
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

}  // namespace remote
