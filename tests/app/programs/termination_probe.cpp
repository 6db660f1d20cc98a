// A program behind the termination guard, for its tests. It puts in a
// handler of its own first (as SDL does), which writes "asked" and sets a
// flag, then the guard, writes "ready", and:
//   termination_probe spin     turns in a busy loop that never looks at the flag
//   termination_probe orderly  ends with code 0 once the flag is set
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/termination.h"

namespace {

volatile sig_atomic_t g_asked = 0;

void on_signal(int) {
    static const char kLine[] = "asked\n";
    const ssize_t ignored = ::write(1, kLine, sizeof kLine - 1);
    (void)ignored;
    g_asked = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    // A busy loop is ended after a short grace; an orderly end is given more
    // than any machine needs, so that it always keeps its own code.
    const bool spin = std::strcmp(argv[1], "spin") == 0;
    const std::chrono::milliseconds grace(spin ? 200 : 120000);
    if (!remote::install_termination_guard(grace, std::chrono::seconds(120))) return 65;
    // Held back until the wait below, so that a signal sent at once is not
    // taken between the look at the flag and the wait.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &before);
    std::printf("ready\n");
    std::fflush(stdout);
    if (spin) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        volatile unsigned long turns = 0;
        for (;;) turns = turns + 1;
    }
    while (g_asked == 0) sigsuspend(&before);
    remote::termination_guard_loop_ended();
    std::printf("ending\n");
    return 0;
}
