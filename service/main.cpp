// qev-connect-service: installs, removes and configures the background
// service that keeps the agent running at the console, and is that service
// when run with "run".

#include <string>
#include <vector>

#include "service/service_commands.h"

int main(int argc, char* argv[]) {
    // Before anything else: a password given on the command line by mistake
    // (set-password refuses it) leaves the memory that every user can read
    // as /proc/PID/cmdline.
    const std::vector<std::string> args = remote::take_command_line(argc, argv);
    return remote::service_main(args);
}
