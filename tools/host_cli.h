// The pieces of qev-connect-host around its host session: the command line,
// the usage text, the stop signal and the printed form of a device ID.
#pragma once

#include <atomic>
#include <string>

#include "session/host_session.h"

namespace remote {

// What the command line gives the host.
struct HostCommandLine {
    HostOptions options;
    std::string config_dir;            // empty: the per-user folder
    bool password_from_stdin = false;  // "--password -"
};

// Writes the host's usage text to standard error, in one piece.
void host_cli_usage();

// Reads the options (argv[0] is the program) into out, over the defaults it
// already holds. An option that lacks its value writes the usage text and
// ends the process with exit code 2. False, with nothing printed, for an
// unknown option, a "--listen" port that is not 1..65535 written in digits,
// or a negative "--fps", "--bitrate" or "--max-width".
bool parse_host_command_line(int argc, char* const argv[], HostCommandLine& out);

// A device ID in groups of three counted from the right ("123 456 789",
// "1 234 567 890").
std::string group_device_id(const std::string& id);

// Set by host_cli_on_signal; read by the watch loop.
extern std::atomic<bool> host_cli_stop;

// SIGINT and SIGTERM: sets host_cli_stop and wakes host_cli_wait_for_stop.
void host_cli_on_signal(int signal_number);

// Blocks SIGINT and SIGTERM in the calling thread, so that the threads it
// starts afterwards (the host session's) never take them; a signal that
// comes meanwhile waits.
void host_cli_hold_signals();

// Installs host_cli_on_signal for SIGINT and SIGTERM (and the wake-up pipe
// it writes to), then unblocks both in the calling thread, which from then
// on takes every stop signal. False with a short English text when that
// fails.
bool host_cli_install_signals(std::string& error);

// Waits up to timeout_ms for a stop signal; true once one has come. Returns
// as soon as the signal arrives, not at the end of the wait.
bool host_cli_wait_for_stop(int timeout_ms);

}  // namespace remote
