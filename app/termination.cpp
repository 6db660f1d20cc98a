/*
 * Installs SIGTERM and SIGINT handlers that first pass each signal on to the handler that was
 * there before, then wake a detached watch thread through a semaphore, on the first signal only.
 * From that signal the watch thread waits for the grace time, or for the teardown time once
 * termination_guard_loop_ended has been called, re-reading that flag at least every 50 ms. It then
 * writes one line to stderr and calls _exit with 128 plus the signal number.
 * install_termination_guard sets up the semaphore and the thread before it replaces any handler.
 */
#include "app/termination.h"

#include "app/options.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace remote {

namespace {

// Set once before the handlers go in, read by them and by the watch thread.
sem_t g_signalled;
struct sigaction g_before_term {};
struct sigaction g_before_int {};
volatile sig_atomic_t g_signal = 0;

void call_before(const struct sigaction& before, int signal_number, siginfo_t* info, void* context) {
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signal_number, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal_number);
    }
}

void on_signal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const struct sigaction& before = signal_number == SIGTERM ? g_before_term : g_before_int;
    // A default disposition would have ended the program, so the handler ends it at once, e.g.
    // SIGTERM (15) exits with 143.
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL) _exit(128 + signal_number);
    call_before(before, signal_number, info, context);
    // Only the first signal posts the semaphore, so the deadline counts from it; later signals
    // still reach the earlier handler.
    if (g_signal == 0) {
        g_signal = signal_number;
        sem_post(&g_signalled);
    }
    // errno is restored because the handler can interrupt code between a failing call and its
    // errno check.
    errno = saved_errno;
}

std::atomic<bool> g_loop_ended{false};

// After the first signal, the grace time (or the teardown time once the loop
// has ended); then the end.
void watch(std::chrono::milliseconds grace, std::chrono::milliseconds teardown) {
    // A wait cut short by a signal is retried; any other failure ends the thread, and no deadline
    // is kept.
    while (sem_wait(&g_signalled) != 0) {
        if (errno != EINTR) return;
    }
    const auto signalled = std::chrono::steady_clock::now();
    for (;;) {
        // The flag is read on each pass, and teardown still counts from the signal: with 800 and
        // 3000 ms, a loop ending at 500 ms lets the program run until 3000 ms.
        const auto limit = signalled + (g_loop_ended.load() ? teardown : grace);
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(limit - now, std::chrono::milliseconds(50)));
    }
    static const char kLine[] = "the program did not end in time after a termination signal: ending now\n";
    const ssize_t ignored = ::write(2, kLine, sizeof kLine - 1);
    (void)ignored;
    // _exit skips atexit handlers and static destructors.
    _exit(128 + static_cast<int>(g_signal));
}

bool replace(int signal_number, struct sigaction& before) {
    // The current disposition is saved so that on_signal can pass the signal on to it.
    if (::sigaction(signal_number, nullptr, &before) != 0) return false;
    // An ignored signal keeps SIG_IGN and gets no handler.
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) return true;
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    // SA_RESTART makes system calls interrupted by the signal resume rather than fail with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

void termination_guard_loop_ended() { g_loop_ended.store(true); }

TerminationTimes termination_times(const char* text) {
    std::vector<int64_t> values;
    // A null text, or one that parse_number_list rejects, gives the default times.
    if (text == nullptr || !parse_number_list(text, 2, 1, 600000, values)) return {};
    return {std::chrono::milliseconds(values[0]), std::chrono::milliseconds(values[1])};
}

bool install_termination_guard(std::chrono::milliseconds grace, std::chrono::milliseconds teardown) {
    static bool installed = false;
    // A later call changes nothing, and the first call's times stay in force.
    if (installed) return true;
    if (sem_init(&g_signalled, 0, 0) != 0) return false;
    // The thread starts with every signal blocked: signals go to the
    // program's own threads, never to this one.
    sigset_t all, before;
    sigfillset(&all);
    // The new thread inherits the mask in force when it is created; the caller's own mask is put
    // back right after.
    pthread_sigmask(SIG_BLOCK, &all, &before);
    bool started = true;
    try {
        std::thread(watch, grace, teardown).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) return false;
    // Set once the thread runs, even if a handler then cannot be replaced, so no second watch
    // thread is ever started.
    installed = true;
    return replace(SIGTERM, g_before_term) && replace(SIGINT, g_before_int);
}

}  // namespace remote
