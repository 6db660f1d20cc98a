/*
 * Writes a line only when the outcome flips: failing_ remembers the last outcome, so ten failures
 * in a row give one line.
 */
#include "app/failure_log.h"

#include <cstdio>
#include <utility>

namespace remote {

FailureLog::FailureLog(std::string what, std::function<void(const std::string&)> write)
    : what_(std::move(what)), write_(std::move(write)) {}

void FailureLog::failed(const std::string& error) {
    if (failing_) return;
    failing_ = true;
    write(what_ + ": " + error);
}

void FailureLog::worked() {
    if (!failing_) return;
    failing_ = false;
    write(what_ + ": works again");
}

void FailureLog::write(const std::string& line) const {
    if (write_) {
        write_(line);
        return;
    }
    // No writer was given, so the line goes to standard error.
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace remote
