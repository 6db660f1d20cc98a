#include "service/service_keeper.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/platform.h"
#include "service/service_backend.h"
#include "service/service_data.h"

namespace remote {

namespace {

// Set by the handlers, which run only inside ppoll: the signals stay
// blocked everywhere else, so none is lost between a check and the wait.
volatile sig_atomic_t g_stop_requested = 0;

void on_keeper_signal(int sig) {
    if (sig != SIGCHLD) g_stop_requested = 1;
}

constexpr int kHandled[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Blocks the handled signals and installs their handlers for the keeper's
// lifetime; waits let them through.
class KeeperSignals {
public:
    KeeperSignals() {
        sigset_t handled;
        sigemptyset(&handled);
        for (int sig : kHandled) sigaddset(&handled, sig);
        ::sigprocmask(SIG_BLOCK, &handled, &original_);
        waiting_ = original_;
        for (int sig : kHandled) sigdelset(&waiting_, sig);
        struct sigaction action {};
        action.sa_handler = on_keeper_signal;
        sigemptyset(&action.sa_mask);
        for (int sig : kHandled) ::sigaction(sig, &action, nullptr);
    }
    ~KeeperSignals() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int sig : kHandled) ::sigaction(sig, &action, nullptr);
        ::sigprocmask(SIG_SETMASK, &original_, nullptr);
    }
    KeeperSignals(const KeeperSignals&) = delete;
    KeeperSignals& operator=(const KeeperSignals&) = delete;

    // Waits until a handled signal arrives or timeout_ms passes (-1: no time-out).
    void wait(int64_t timeout_ms) const {
        timespec timeout{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000};
        ::ppoll(nullptr, 0, timeout_ms < 0 ? nullptr : &timeout, &waiting_);
    }

    // In the worker: the default handlers, and the caller's mask with the
    // stop signals still blocked until the service has its own handlers.
    void leave_to_worker() const {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int sig : kHandled) ::sigaction(sig, &action, nullptr);
        sigset_t mask = original_;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    }

private:
    sigset_t original_;
    sigset_t waiting_;
};

pid_t start_worker(const std::function<int()>& serve, const KeeperSignals& signals) {
    const pid_t keeper = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(1);
    signals.leave_to_worker();
    ::_exit(serve());
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Waits for the worker to end, passing a stop on to it; its exit code.
int wait_for_worker(pid_t worker, const KeeperSignals& signals) {
    bool passed_on = false;
    for (;;) {
        if (g_stop_requested != 0 && !passed_on) {
            ::kill(worker, SIGTERM);
            passed_on = true;
        }
        int status = 0;
        const pid_t done = ::waitpid(worker, &status, WNOHANG);
        if (done == worker) return exit_code_of(status);
        if (done < 0 && errno != EINTR) return 1;
        signals.wait(-1);
    }
}

// Waits delay_ms unless a stop comes first; false when it did.
bool wait_unless_stopped(int64_t delay_ms, const KeeperSignals& signals) {
    const int64_t deadline = steady_ms() + delay_ms;
    for (;;) {
        if (g_stop_requested != 0) return false;
        const int64_t left = deadline - steady_ms();
        if (left <= 0) return true;
        signals.wait(left);
    }
}

}  // namespace

int keep_service_running(const std::function<int()>& serve, const ServiceRestartDelay::Delays& delays) {
    g_stop_requested = 0;
    KeeperSignals signals;
    ServiceRestartDelay restart(steady_ms, delays);
    for (;;) {
        const pid_t worker = start_worker(serve, signals);
        int code = 1;
        if (worker < 0) {
            service_log("cannot start the service: %s", system_error_text(errno));
        } else {
            code = wait_for_worker(worker, signals);
            if (g_stop_requested != 0 || code == 0) return 0;
        }
        const int64_t delay = restart.failed();
        service_log("service ended (code %s), starting it again in %s ms", std::to_string(code), std::to_string(delay));
        if (!wait_unless_stopped(delay, signals)) return 0;
    }
}

bool restart_on_failure_wanted() {
    const char* value = std::getenv(kRestartOnFailureVariable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

ServiceRestartDelay::Delays service_restart_delays() {
    const char* value = std::getenv("QEV_CONNECT_SERVICE_RESTART_MS");
    return parse_service_restart_delays(value != nullptr ? value : "");
}

}  // namespace remote
