/*
 * Runs a helper program as a child of the test process through fork and execve, with its standard
 * input, its standard output and, on request, its standard error on pipes the parent keeps. Every
 * read goes through read_some, which polls until a deadline taken from now_ms and closes a
 * descriptor at end of output. read_line and read_rest share buffer_, so a partial line left by
 * one is taken by the other. wait records a reaped child in reaped_, and the destructor kills and
 * reaps only a child that was not reaped.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace remote::test {

namespace {

// kGot: bytes were appended; kClosed: end of output or a read error, and fd is now -1; kNothing:
// nothing came before the deadline, or poll failed.
enum class ReadResult { kGot, kClosed, kNothing };

// Appends what fd has to into, waiting for it until the deadline (once the
// deadline has passed, what is already there is still taken). On end of
// output fd is closed and set to -1.
ReadResult read_some(int& fd, std::string& into, int64_t deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A deadline already past becomes a timeout of 0, a poll that does not wait, instead of a
        // negative timeout, which poll would take as waiting forever.
        const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(deadline - now_ms(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return ReadResult::kNothing;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 and a failure other than EINTR both count as end of output.
        if (n <= 0) {
            close(fd);
            fd = -1;
            return ReadResult::kClosed;
        }
        into.append(chunk, static_cast<size_t>(n));
        return ReadResult::kGot;
    }
}

// In the child before its program starts: no supplementary groups, the
// group and the user of as, "/" as its folder.
bool become(const RunAs& as) {
    // The groups must be set before setuid: once the user has been changed, the process may no
    // longer be allowed to change them.
    return setgroups(0, nullptr) == 0 && setgid(as.gid) == 0 && setuid(as.uid) == 0 && chdir("/") == 0;
}

}  // namespace

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string test_program(const std::string& name) { return std::string(QEV_TEST_BIN_DIR) + "/" + name; }

// Only extra_env is set, so standard error stays shared, no variable is dropped and the child
// keeps the test's user.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env)
    : ChildProcess(program, args, [&] {
          ChildSetup setup;
          setup.extra_env = extra_env;
          return setup;
      }()) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildSetup& setup) {
    int out_pipe[2];
    int in_pipe[2];
    int err_pipe[2] = {-1, -1};
    // With O_CLOEXEC the ends a child does not use vanish at execve; dup2 clears the flag on 0, 1
    // and 2, so those stay open. A failure here leaves pid_ at -1, so started() is false.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0 ||
        (setup.capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    const std::string& dropped = setup.drop_env_prefix;
    // argv and envp point into program, args and env_strings, which stay alive until execve has
    // copied them.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        if (dropped.empty() || std::strncmp(*e, dropped.c_str(), dropped.size()) != 0) env_strings.emplace_back(*e);
    for (const auto& e : setup.extra_env) env_strings.push_back(e);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        if (err_pipe[1] >= 0) dup2(err_pipe[1], 2);
        // 126 when the child could not become the asked user, 127 when execve failed; wait returns
        // these as plain exit codes.
        if (setup.as && !become(*setup.as)) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes the child's ends so that a read sees end of output once the child closes
    // its standard output.
    close(out_pipe[1]);
    close(in_pipe[0]);
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    in_fd_ = in_pipe[1];
    err_fd_ = err_pipe[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
        close(out_fd_);
        close(in_fd_);
        if (err_fd_ >= 0) close(err_fd_);
        out_fd_ = in_fd_ = err_fd_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (in_fd_ >= 0) close(in_fd_);
}

bool ChildProcess::read_line(std::string& line, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            return true;
        }
        // False without a whole line; a trailing piece with no line feed stays in buffer_ for
        // read_rest.
        if (out_fd_ < 0 || read_some(out_fd_, buffer_, deadline) == ReadResult::kNothing) return false;
    }
}

std::string ChildProcess::read_rest(int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    // Stops on kClosed or kNothing as well as at the deadline.
    while (out_fd_ >= 0 && now_ms() < deadline && read_some(out_fd_, buffer_, deadline) == ReadResult::kGot) {
    }
    std::string rest;
    rest.swap(buffer_);
    return rest;
}

ChildProcess::Outputs ChildProcess::read_outputs(int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    Outputs outputs;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && now_ms() < deadline) {
        // poll passes over the one already closed (-1).
        pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        const int r = poll(p, 2, static_cast<int>(std::max<int64_t>(deadline - now_ms(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // revents also holds POLLHUP, for which the read gives 0 and the descriptor is closed; a
        // deadline of 0 takes what is ready without waiting.
        if (p[0].revents != 0) read_some(out_fd_, buffer_, 0);
        if (p[1].revents != 0) read_some(err_fd_, outputs.err, 0);
    }
    outputs.out.swap(buffer_);
    return outputs;
}

bool ChildProcess::write_stdin(const std::string& data) {
    size_t done = 0;
    while (in_fd_ >= 0 && done < data.size()) {
        ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return done == data.size();
}

void ChildProcess::close_stdin() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

int ChildProcess::wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    const int64_t deadline = now_ms() + timeout_ms;
    while (!reaped_) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (r < 0 && errno != EINTR) return -1;
        int64_t left = deadline - now_ms();
        // -1 here only means the child was still running; a later wait can still reap it.
        if (left <= 0) return -1;
        // Sleep until the child exits (its pidfd becomes readable) or the deadline.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) return -1;
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
        close(pidfd);
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    // For example, a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

void ChildProcess::kill_now(int signal_number) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal_number);
}

}  // namespace remote::test
