// Time from another client copying a 900 KB text (xsel, which serves it in
// INCR chunks of a few KB) to the X11 clipboard reporting it, and the same
// for a 10-byte text as the floor of starting xsel and one round of events.
//
// Usage: clipboard_bench [display]   (default $DISPLAY; for example under
// xvfb-run -a build/bench/clipboard_bench)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/x11/x11_layer.h"
#include "transport/mutex.h"

extern char** environ;

namespace {

constexpr int kRounds = 20;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Texts reported by the clipboard, in order.
struct Reports {
    remote::Mutex mutex;  // guards texts; cv is waited on with it
    std::condition_variable cv;
    std::vector<std::string> texts GUARDED_BY(mutex);

    // The next report, or an empty text after 60 s.
    std::string next() {
        remote::MutexLock lock(mutex);
        if (!cv.wait_for(lock.unique_lock(), std::chrono::seconds(60),
                         [this]() REQUIRES(mutex) { return !texts.empty(); }))
            return {};
        std::string text = std::move(texts.front());
        texts.erase(texts.begin());
        return text;
    }
};

// Starts xsel owning text; returns its pid (-1 on failure).
pid_t copy_with_xsel(const std::string& display, const std::string& text) {
    int in[2];
    if (pipe(in) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const char* argv[] = {"xsel", "--display", display.c_str(), "--clipboard", "--input", "--nodetach", nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "xsel", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return -1;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(in[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(in[1]);
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median and largest time to the report of a text of size bytes; false when
// a report did not come or was not the text copied.
bool measure(const std::string& display, Reports& reports, size_t size, double& median_ms, double& max_ms) {
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
        std::string text(size, 'a');
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + round) % 26);
        const double t0 = now_ms();
        const pid_t xsel = copy_with_xsel(display, text);
        if (xsel < 0) {
            std::fprintf(stderr, "cannot start xsel\n");
            return false;
        }
        const std::string got = reports.next();
        times.push_back(now_ms() - t0);
        stop(xsel);
        if (got != text) {
            std::fprintf(stderr, "round %d: %zu bytes reported instead of the %zu copied\n", round, got.size(),
                         text.size());
            return false;
        }
    }
    median_ms = median(times);
    max_ms = *std::max_element(times.begin(), times.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* from_env = std::getenv("DISPLAY");
    const std::string display = argc > 1 ? argv[1] : (from_env ? from_env : "");
    Reports reports;
    std::string error;
    auto clipboard = remote::make_x11_clipboard(
        display,
        [&reports](const std::string& text) {
            remote::MutexLock lock(reports.mutex);
            reports.texts.push_back(text);
            reports.cv.notify_all();
        },
        error);
    if (!clipboard) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    double small_median = 0;
    double small_max = 0;
    double large_median = 0;
    double large_max = 0;
    if (!measure(display, reports, 10, small_median, small_max) ||
        !measure(display, reports, 900 * 1024, large_median, large_max)) {
        return 1;
    }
    std::printf("copy to report, %d rounds each (ms):\n", kRounds);
    std::printf("  10 bytes         median %7.1f  max %7.1f\n", small_median, small_max);
    std::printf("  900 KB (INCR)    median %7.1f  max %7.1f\n", large_median, large_max);
    return 0;
}
