// Cost of capturing a 1920 x 1080 X screen with the X11 capturer, against
// copying the same number of bytes in memory, measured in one run; and the
// cost of a grab of an unchanged screen, which must not copy the picture.
//
// Usage: capture_bench [display]   (without a display it starts its own Xvfb)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "session/x11/x11_display.h"
#include "session/x11/x11_layer.h"

namespace {

// Matches the 1920x1080x24 screen that start_xvfb asks for; the first grab must return this size.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRounds = 200;

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Starts Xvfb on a free display; returns its pid and sets name.
pid_t start_xvfb(std::string& name) {
    int ready[2];
    // Both ends are close-on-exec. The child's dup clears that flag on the copy, so only the copy
    // survives exec, and its number is passed to -displayfd.
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel kills Xvfb if this process dies first.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = dup(ready[1]);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        const std::string fd_text = std::to_string(fd);
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    std::string text;
    char chunk[32];
    pollfd p{ready[0], POLLIN, 0};
    // Each read waits at most 30 s, and reading stops once a newline has arrived.
    while (text.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
        const ssize_t n = read(ready[0], chunk, sizeof(chunk));
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (text.find('\n') == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // atoi takes the leading digits: "42\n" gives ":42".
    name = ":" + std::to_string(std::atoi(text.c_str()));
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::string display_name;
    pid_t xvfb = -1;
    // A display given on the command line is used as is, and no Xvfb is started or stopped.
    if (argc > 1) {
        display_name = argv[1];
    } else {
        xvfb = start_xvfb(display_name);
        if (xvfb < 0) {
            std::fprintf(stderr, "cannot start Xvfb\n");
            return 1;
        }
    }

    std::string error;
    auto capturer = remote::make_x11_capturer(display_name, error);
    // A second connection draws the changes, so the capturer sees them as coming from another
    // client.
    Display* client = remote::x11::open_display(display_name, error);
    if (!capturer || !client) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // With no cursor drawn, only the rectangles change the picture.
    capturer->set_draw_cursor(false);
    std::string select_error;
    capturer->select_monitor(-1, select_error);
    GC gc = XCreateGC(client, DefaultRootWindow(client), 0, nullptr);

    remote::CaptureFrame frame;
    if (!capturer->grab(frame, error) || frame.width != kWidth || frame.height != kHeight) {
        std::fprintf(stderr, "first grab failed: %s (%dx%d)\n", error.c_str(), frame.width, frame.height);
        return 1;
    }
    // 4 bytes per pixel: 1920 × 1080 × 4 = 8,294,400 bytes, the size that the memcpy copies.
    const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 4;
    std::vector<uint8_t> source(bytes, 1);
    std::vector<uint8_t> target(bytes, 0);

    std::vector<double> capture_us;
    std::vector<double> copy_us;
    std::vector<double> still_us;
    int unchanged_reports = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A small change somewhere on the screen makes the next grab copy it.
        XSetForeground(client, gc, static_cast<unsigned long>(round * 7919) & 0xFFFFFF);
        XFillRectangle(client, DefaultRootWindow(client), gc, (round * 37) % (kWidth - 8), (round * 53) % (kHeight - 8),
                       8, 8);
        // XSync waits until the server has drawn the square, so the timed grab sees it.
        XSync(client, False);

        double t0 = now_us();
        // A grab that leaves dirty unset is seen here as -1, and the check below warns.
        frame.dirty = -1;
        if (!capturer->grab(frame, error)) {
            std::fprintf(stderr, "grab failed: %s\n", error.c_str());
            return 1;
        }
        capture_us.push_back(now_us() - t0);
        if (frame.dirty <= 0) std::fprintf(stderr, "a changed screen was reported unchanged\n");

        // Changing one byte each round gives the copy different data every time.
        source[round % bytes] = static_cast<uint8_t>(round);
        t0 = now_us();
        std::memcpy(target.data(), source.data(), bytes);
        copy_us.push_back(now_us() - t0);

        // Nothing changed since: the grab reports so and copies nothing.
        t0 = now_us();
        frame.dirty = -1;
        capturer->grab(frame, error);
        still_us.push_back(now_us() - t0);
        if (frame.dirty == 0) ++unchanged_reports;
    }
    // The volatile read of target keeps the copies from being optimized away.
    volatile uint8_t sink = target[bytes / 2];
    (void)sink;

    const double capture = median(capture_us);
    const double copy = median(copy_us);
    const double still = median(still_us);
    std::printf("screen %dx%d, %d rounds (medians)\n", kWidth, kHeight, kRounds);
    std::printf("capture of a changed screen: %9.1f us per frame\n", capture);
    std::printf("memcpy of the same %zu bytes: %9.1f us\n", bytes, copy);
    std::printf("ratio capture / memcpy:       %9.2f (goal: at most 3)\n", capture / copy);
    std::printf("grab of an unchanged screen:  %9.1f us (%d of %d reported unchanged; %.0f%% of a memcpy)\n",
                still, unchanged_reports, kRounds, 100.0 * still / copy);

    XFreeGC(client, gc);
    remote::x11::close_display(client);
    capturer.reset();
    // Only an Xvfb that this program started is stopped.
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return 0;
}
