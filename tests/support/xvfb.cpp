#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace remote::test {

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool connects(const std::string& path, bool abstract) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;  // abstract names start with a zero byte
    std::memcpy(address.sun_path + offset, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1 - offset));
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    close(fd);
    return ok;
}

// True once something accepts connections on one of the server's local
// sockets (the abstract one, which clients try first, or the file; a file
// left behind by a killed server can keep a new one from making its own).
bool accepts_connections(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return connects(path, true) || connects(path, false);
}

}  // namespace

Xvfb::Xvfb(int width, int height, const std::vector<std::string>& extra_args) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int fd = dup(ready[1]);  // without close-on-exec, for -displayfd
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> args = {"Xvfb",     "-displayfd", std::to_string(fd), "-screen",    "0", size,
                                         "-nolisten", "tcp",       "-noreset",         "+extension", "RANDR"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        ADD_FAILURE() << "fork failed";
        return;
    }

    // Xvfb writes its display number and a line feed once it listens.
    const int64_t deadline = now_ms() + kStartTimeoutMs;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{ready[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char chunk[64];
        const ssize_t n = read(ready[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (text.find('\n') == std::string::npos) {
        ADD_FAILURE() << "Xvfb did not start (is it installed?)";
        stop(SIGKILL);
        return;
    }
    const int number = std::atoi(text.c_str());
    bool accepting = accepts_connections(number);
    while (!accepting && now_ms() < deadline) {
        // Wait for the socket a little at a time; the server said it is ready,
        // so this loop normally does not run.
        pollfd none{-1, 0, 0};
        poll(&none, 0, 10);
        accepting = accepts_connections(number);
    }
    if (!accepting) {
        ADD_FAILURE() << "Xvfb :" << number << " does not accept connections";
        stop(SIGKILL);
        return;
    }
    display_ = ":" + std::to_string(number);
}

Xvfb::~Xvfb() { stop(SIGTERM); }

void Xvfb::kill_now() { stop(SIGKILL); }

void Xvfb::stop(int signal_number) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal_number);
    const int64_t deadline = now_ms() + kStopTimeoutMs;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
        close(pidfd);
    }
    pid_ = -1;
}

}  // namespace remote::test
