// SIGTERM and SIGINT end the program within a bounded time whatever its main
// loop is doing: the signal still goes to the handler installed before (SDL's,
// which asks the loop to end in order), and a program that has not ended when
// the grace time has passed ends at once, with exit code 128 + the signal.
#pragma once

#include <chrono>

namespace remote {

// Installs the guard once, over the handlers of the moment (a signal that
// is ignored stays ignored): after a signal the main loop has grace to end,
// and the orderly end after it (joining workers, saving) teardown more.
// False when it could not be installed.
bool install_termination_guard(std::chrono::milliseconds grace, std::chrono::milliseconds teardown);

// The main loop has ended: from the signal on, teardown counts instead of grace.
void termination_guard_loop_ended();

// The guard's times: 0.8 s for the loop and 3 s for the orderly end, unless
// text is "GRACE,TEARDOWN" in milliseconds, each from 1 to 600000 (tests
// lengthen them, so that a slow but orderly end is never cut short).
struct TerminationTimes {
    std::chrono::milliseconds grace{800};
    std::chrono::milliseconds teardown{3000};
    bool operator==(const TerminationTimes&) const = default;
};
TerminationTimes termination_times(const char* text);

}  // namespace remote
