#include "files/process_guardian.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace remote::guardian {

namespace {

// The layout of the records that getdents64 returns.
struct DirEntry64 {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// A decimal number without sign; -1 when text holds anything else.
long parse_decimal(const char* text) {
    if (*text == '\0') return -1;
    long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || value > 100'000'000) return -1;
        value = value * 10 + (*text - '0');
    }
    return value;
}

// "pid (name) state ppid ..." from /proc/<pid>/stat. The name may hold
// anything, so the fields are counted from its last ')'.
bool parse_stat(const char* text, std::size_t length, char& state, pid_t& parent) {
    std::size_t close = length;
    while (close > 0 && text[close - 1] != ')') --close;
    if (close == 0) return false;
    std::size_t i = close;
    while (i < length && text[i] == ' ') ++i;
    if (i >= length) return false;
    state = text[i++];
    while (i < length && text[i] == ' ') ++i;
    long value = 0;
    bool digits = false;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        digits = true;
    }
    parent = static_cast<pid_t>(value);
    return digits;
}

void close_range_between(unsigned first, unsigned last) {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
#endif
    rlimit limit{};
    unsigned top = last;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(top)) {
        top = static_cast<unsigned>(limit.rlim_cur);
    }
    if (top > 1u << 20) top = 1u << 20;
    for (unsigned fd = first; fd <= top && fd >= first; ++fd) ::close(static_cast<int>(fd));
}

void drain(int signals) {
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) > 0) {
    }
}

// Reaps every child that has ended and reports the shell's end. True when
// the guardian has no children left at all.
bool reap(pid_t shell, int status_pipe) {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == shell) {
                [[maybe_unused]] const ssize_t n = ::write(status_pipe, &status, sizeof status);
            }
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        return pid < 0 && errno == ECHILD;
    }
}

// Waits until a child changes state or timeout_ms passes.
void wait_for_children(int signals, int64_t timeout_ms) {
    pollfd fd{signals, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(0, timeout_ms)));
    drain(signals);
}

// Ends every process below the guardian: a hang-up (and a continue, so that
// stopped programs see it), then, for whatever is still there after the
// grace time, SIGKILL until none is left.
[[noreturn]] void end_everything(pid_t shell, int status_pipe, int signals, ProcessTable& table) {
    const pid_t self = ::getpid();
    if (table.scan() && table.mark_descendants(self) > 0) {
        table.signal_marked(SIGHUP);
        table.signal_marked(SIGCONT);
    }
    const int64_t grace_end = now_ms() + kHangupGraceMs;
    for (int64_t now = now_ms(); now < grace_end; now = now_ms()) {
        if (reap(shell, status_pipe)) ::_exit(0);
        wait_for_children(signals, grace_end - now);
    }
    const int64_t kill_end = now_ms() + kKillLimitMs;
    for (;;) {
        if (reap(shell, status_pipe)) ::_exit(0);
        if (now_ms() >= kill_end) ::_exit(1);
        if (table.scan()) {
            table.mark_descendants(self);
            table.signal_marked(SIGKILL);
        }
        wait_for_children(signals, 10);
    }
}

}  // namespace

bool ProcessTable::scan() {
    count_ = 0;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const DirEntry64*>(buffer + offset);
            offset += entry->length;
            const long pid = parse_decimal(entry->name);
            if (pid <= 0 || count_ >= entries_.size()) continue;
            char path[64];
            std::size_t length = 0;
            for (const char* c = entry->name; *c != '\0' && length < 40; ++c) path[length++] = *c;
            for (const char* c = "/stat"; *c != '\0'; ++c) path[length++] = *c;
            path[length] = '\0';
            const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char text[512];
            const ssize_t n = ::read(fd, text, sizeof text);
            ::close(fd);
            Entry& slot = entries_[count_];
            if (n > 0 && parse_stat(text, static_cast<std::size_t>(n), slot.state, slot.parent)) {
                slot.pid = static_cast<pid_t>(pid);
                ++count_;
            }
        }
    }
    ::close(proc);
    std::sort(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_),
              [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
    return true;
}

std::size_t ProcessTable::find(pid_t pid) const {
    const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto found =
        std::lower_bound(entries_.begin(), end, pid, [](const Entry& e, pid_t value) { return e.pid < value; });
    return found != end && found->pid == pid ? static_cast<std::size_t>(found - entries_.begin()) : count_;
}

std::size_t ProcessTable::mark_descendants(pid_t root) {
    std::fill(marks_.begin(), marks_.end(), 0);
    std::size_t marked = 0;
    // A parent is never a zombie (the children of a process that ends go to
    // the nearest subreaper first), so zombies are left out without breaking
    // a line of descent. A pass at a time, until a pass adds nothing.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < count_; ++i) {
            const Entry& e = entries_[i];
            if (marks_[i] || e.state == 'Z' || e.state == 'X' || e.pid == root) continue;
            const std::size_t parent = e.parent == root ? count_ : find(e.parent);
            if (e.parent == root || (parent < count_ && marks_[parent])) {
                marks_[i] = 1;
                ++marked;
                changed = true;
            }
        }
    }
    return marked;
}

void ProcessTable::signal_marked(int signal_number) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (marks_[i]) ::kill(entries_[i].pid, signal_number);
    }
}

void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signal_number, &action, nullptr);
    }
}

int prepare(const int* keep, int count) {
    reset_signals();
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1,
                              SIGUSR2, SIGALRM}) {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        ::sigaction(signal_number, &action, nullptr);
    }
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &child, nullptr);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return -1;

    // Every descriptor of the host but the ones kept: the guardian must hold
    // nothing that keeps the host's files, sockets, pipes or terminals alive,
    // its standard ones included.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd) {
            if (fd != null) ::dup2(null, fd);
        }
    }
    int sorted[8];
    int kept = 0;
    for (int i = 0; i < count && kept < 8; ++i) {
        if (keep[i] < 3) continue;
        int j = kept++;
        while (j > 0 && sorted[j - 1] > keep[i]) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = keep[i];
    }
    unsigned next = 3;
    for (int i = 0; i < kept; ++i) {
        if (static_cast<unsigned>(sorted[i]) > next) close_range_between(next, static_cast<unsigned>(sorted[i]) - 1);
        next = static_cast<unsigned>(sorted[i]) + 1;
    }
    close_range_between(next, ~0u);

    return ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
}

void run(int control, int status, int signals, pid_t shell, ProcessTable& table) {
    for (;;) {
        pollfd fds[2] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            drain(signals);
            reap(shell, status);
        }
        if (fds[0].revents != 0) {
            // The host closed its end or died: nothing it started stays.
            char byte = 0;
            const ssize_t n = ::read(control, &byte, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
    }
    end_everything(shell, status, signals, table);
}

}  // namespace remote::guardian
