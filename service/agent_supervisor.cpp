/*
 * Keeps one agent process running on the console's X display. run alternates pass with
 * wait_for_work until stop_fd turns readable. pass asks find_console, reaps an agent that ended,
 * stops one whose console changed, and calls start_agent when the RestartDelay allows. start_agent
 * copies the authority file, then forks and execs the agent; a close-on-exec pipe carries any exec
 * failure back. agent_, agent_fd_ and agent_console_ describe the running agent, and wait_agent
 * resets them and deletes the authority copy once it reaps the agent.
 */
#include "service/agent_supervisor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/fd.h"
#include "app/platform.h"
#include "service/service_data.h"

// Read by agent_environment to pass the service's own QEV_CONNECT_ variables on to the agent.
extern char** environ;

namespace remote {

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Returns -1 when the kernel lacks pidfd_open or the call fails; callers then sleep in slices
    // instead of polling the descriptor.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// Falls back to "/" when the effective user has no passwd entry or that entry has an empty home.
std::string home_of_service() {
    UserAccount account;
    if (find_passwd_entry(::geteuid(), account) && !account.home.empty()) return account.home;
    return "/";
}

// The agent's environment: the console's display, the user who runs its X
// server when that is not root (the agent's user at the seat when the login
// manager names none), a fixed search path, the service user's home, a
// session-bus address that names no bus (the agent never looks for one on
// the display) and the service's folder overrides; nothing else.
// The authority file is the service's copy of the console's.
std::vector<std::string> agent_environment(const ConsoleDisplay& console, const std::string& authority) {
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "HOME=" + home_of_service(), "DISPLAY=" + console.display,
                                    std::string(kNoSessionBusVariable) + "=" + kNoSessionBusAddress};
    if (!authority.empty()) env.push_back("XAUTHORITY=" + authority);
    const std::string seat_user = std::string(kSeatUserVariable) + "=";
    if (console.user != 0) env.push_back(seat_user + std::to_string(console.user));
    // Inherited QEV_CONNECT_ variables are copied, except the seat-user one, so only the console
    // lookup decides it; with console.user 0 the agent gets none at all.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const bool ours = std::strncmp(*entry, "QEV_CONNECT_", 12) == 0;
        if (ours && std::strncmp(*entry, seat_user.c_str(), seat_user.size()) != 0) env.emplace_back(*entry);
    }
    return env;
}

// "/opt/q/agent" gives "/opt/q", "/agent" gives "/", and a bare "agent" gives ".".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A kill by SIGKILL (9) gives 137; stopped or other statuses give 1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

void remove_authority_copy() { ::unlink(agent_authority_path().c_str()); }

}  // namespace

std::string agent_authority_path() { return machine_run_dir() + "/agent.xauthority"; }

AgentSupervisor::AgentSupervisor(SupervisorOptions options)
    : options_(std::move(options)), delay_(options_.clock ? options_.clock : RestartDelay::Clock(steady_ms)) {
    if (!options_.clock) options_.clock = steady_ms;
    // A copy left by a service that was killed.
    remove_authority_copy();
}

AgentSupervisor::~AgentSupervisor() { stop_agent(); }

void AgentSupervisor::run() {
    while (!stopping_) {
        pass();
        wait_for_work();
    }
    stop_agent();
}

void AgentSupervisor::pass() {
    std::string refused;
    const std::optional<ConsoleDisplay> console = options_.find_console(refused);
    // The agent is checked without waiting only while its console is unchanged. If it is still
    // running, the pass ends there and starts nothing.
    if (agent_ > 0 && console && *console == agent_console_) {
        int code = 0;
        if (!wait_agent(0, code)) {
            note_refusal(refused);
            return;
        }
        service_log("agent ended (code %s)", std::to_string(static_cast<unsigned>(code)));
        delay_.agent_ended();
    }
    // The console moved to another session, or none is active.
    if (agent_ > 0) stop_agent();
    if (console && delay_.may_start()) start_agent(*console, refused);
    note_refusal(refused);
}

void AgentSupervisor::note_refusal(const std::string& refused) {
    if (refused != refused_ && !refused.empty()) service_log("no console session: %s", refused);
    refused_ = refused;
}

void AgentSupervisor::start_agent(const ConsoleDisplay& console, std::string& refused) {
    std::string authority;
    if (!console.xauthority.empty()) {
        authority = agent_authority_path();
        std::string why;
        // A failed copy starts nothing and leaves the restart delay untouched, so the next pass
        // tries again.
        if (!copy_authority_file(console.xauthority, console.authority_owner, authority, why)) {
            // Its path is left out: the session's user may have chosen it, line breaks and all.
            refused = "the authority file of display " + console.display + " cannot be used: " + why;
            return;
        }
    }
    const std::string& program = options_.agent_program;
    const std::vector<std::string> env_strings = agent_environment(console, authority);
    std::vector<char*> envp;
    // These pointers refer to env_strings, which must stay alive until the child has called
    // execve.
    for (const std::string& entry : env_strings) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string folder = folder_of(program);
    // argv and envp are built before fork so the child only makes system calls.
    char agent_option[] = "--agent";
    char* argv[] = {const_cast<char*>(program.c_str()), agent_option, nullptr};

    // The child reports a failed exec through this pipe; success closes it.
    int report[2];
    // Because the pipe is close-on-exec, a successful execve closes the child's end and the
    // parent's read returns 0.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        service_log("cannot start the agent: %s", system_error_text(errno));
        remove_authority_copy();
        delay_.start_failed();
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        // A process group of its own; it ends with the service.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Standard streams go to /dev/null; if that cannot be opened, the inherited ones stay.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        int error = 0;
        if (::chdir(folder.c_str()) != 0) error = errno;
        if (error == 0) {
            ::execve(argv[0], argv, envp.data());
            error = errno;
        }
        // The child sends errno from chdir or execve as a raw int, then exits with 127.
        const ssize_t wrote = ::write(report[1], &error, sizeof error);
        (void)wrote;
        ::_exit(127);
    }
    ::close(report[1]);
    Fd reader(report[0]);
    if (pid < 0) {
        service_log("cannot start the agent: %s", system_error_text(errno));
        remove_authority_copy();
        delay_.start_failed();
        return;
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(reader.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    // A full int arrives only when chdir or exec failed. The child has already exited, so it is
    // reaped at once.
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        service_log("cannot start the agent: %s", system_error_text(error));
        remove_authority_copy();
        delay_.start_failed();
        return;
    }
    agent_ = pid;
    // agent_fd_ may be -1 here. wait_agent and wait_for_work then fall back to timed waits.
    agent_fd_ = open_pidfd(pid);
    agent_console_ = console;
    service_log("agent started in session %s", console.session);
    delay_.agent_started();
}

bool AgentSupervisor::wait_agent(int timeout_ms, int& code) {
    if (agent_ <= 0) return false;
    // A timeout of 0 gives exactly one non-blocking check.
    const int64_t deadline = steady_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(agent_, &status, WNOHANG);
        // ECHILD means the process is no longer this one's child to reap. It is treated as ended,
        // with code 1.
        if (done == agent_ || (done < 0 && errno == ECHILD)) {
            code = done == agent_ ? exit_code_of(status) : 1;
            if (agent_fd_ >= 0) ::close(agent_fd_);
            agent_fd_ = -1;
            agent_ = -1;
            remove_authority_copy();
            return true;
        }
        const int64_t left = deadline - steady_ms();
        if (left <= 0) return false;
        if (agent_fd_ >= 0) {
            pollfd entry{agent_fd_, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 20)));
        }
    }
}

void AgentSupervisor::stop_agent() {
    if (agent_ <= 0) return;
    // The agent gets quit_wait_ms to exit on its quit event before it is killed.
    signal_named_event(kAgentQuitEvent);
    int code = 0;
    if (wait_agent(options_.quit_wait_ms, code)) return;
    // The agent leads a process group: what it started there goes with it.
    ::kill(-agent_, SIGKILL);
    ::kill(agent_, SIGKILL);
    wait_agent(60000, code);
}

void AgentSupervisor::wait_for_work() {
    std::vector<pollfd> entries;
    entries.push_back({options_.stop_fd, POLLIN, 0});
    if (agent_fd_ >= 0) entries.push_back({agent_fd_, POLLIN, 0});
    // With no agent and a pending restart, the wait is shortened to the delay's remainder, so a
    // restart is not held back by up to pass_ms.
    int timeout = options_.pass_ms;
    // Without a pidfd the agent's end is noticed at the next pass.
    if (agent_ <= 0 && !delay_.may_start()) timeout = static_cast<int>(std::min<int64_t>(timeout, delay_.wait_ms()));
    int rc = 0;
    do {
        // A negative remainder is clamped to 0, because poll treats -1 as waiting forever.
        rc = ::poll(entries.data(), entries.size(), std::max(timeout, 0));
    } while (rc < 0 && errno == EINTR);
    // POLLHUP counts as well, so closing the stop pipe's write end also stops the loop.
    if (rc > 0 && options_.stop_fd >= 0 && (entries[0].revents & (POLLIN | POLLHUP)) != 0) stopping_ = true;
}

}  // namespace remote
