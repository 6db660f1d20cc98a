// The X display of the computer's console: where the service's agent runs.
#pragma once

#include <optional>
#include <string>

namespace remote {

struct ConsoleDisplay {
    std::string display;     // DISPLAY, such as ":0"
    std::string xauthority;  // XAUTHORITY; empty when none was found
    std::string session;     // the login session's id, or the display when there is none

    bool operator==(const ConsoleDisplay&) const = default;
};

// The X display of the active session on seat0, also at a sign-in screen
// that runs on X11; nothing while no X session is active there.
//  1. QEV_CONNECT_CONSOLE_FILE names a file of "DISPLAY=" and "XAUTHORITY="
//     lines (tests put an Xvfb in the console's place; an empty DISPLAY or a
//     missing file means no console);
//  2. the login manager's state under /run/systemd: the active session of
//     seat0, its DISPLAY, else the X server on its virtual terminal;
//  3. else the X server on the active virtual terminal, else the first one.
// XAUTHORITY is the X server's "-auth FILE" argument, else the session
// leader's own XAUTHORITY.
std::optional<ConsoleDisplay> find_console_display();

// Step 2 on a state folder laid out like /run/systemd (seats/seat0 and
// sessions/<id>); has_state tells whether the folder holds seat state.
std::optional<ConsoleDisplay> console_display_from_login_state(const std::string& state_dir, bool& has_state);

// Step 1 on the given file.
std::optional<ConsoleDisplay> console_display_from_file(const std::string& path);

// An X server's command line (NUL-separated, as /proc/PID/cmdline holds it):
// its display argument (":N") and "-auth FILE"; false when it is not an X
// server's (program named X or Xorg) or names no display.
bool parse_x_server_command_line(const std::string& cmdline, std::string& display, std::string& auth,
                                 std::string& vt);

}  // namespace remote
