// The X display of the computer's console: where the service's agent runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/types.h>

namespace remote {

struct ConsoleDisplay {
    std::string display;     // DISPLAY, such as ":0"
    std::string xauthority;  // XAUTHORITY; empty when none was found
    std::string session;     // the login session's id, or the display when there is none
    uid_t user = 0;          // who runs the X server when that is not root; else 0
    uid_t authority_owner = 0;  // who must own xauthority: the user of the process that named it

    bool operator==(const ConsoleDisplay&) const = default;
};

// Where the console is looked for; tests point these at folders of their own.
struct ConsolePlaces {
    std::string login_state = "/run/systemd";  // seats/seat0 and sessions/<id>
    std::string proc = "/proc";                // processes and net/unix
    std::string x11_sockets = "/tmp/.X11-unix";
    std::string active_vt = "/sys/class/tty/tty0/active";
};

struct ConsoleLookup {
    std::optional<ConsoleDisplay> console;
    bool has_login_state = false;  // the login manager's seat state was there
    std::string refused;           // why an X server was not taken; empty when none was
};

// The X display of the active session on seat0, also at a sign-in screen
// that runs on X11; nothing while no X session is active there.
//  1. the login manager's state: the active session of seat0, its DISPLAY,
//     else the X server on its virtual terminal. When that state exists,
//     its answer is final;
//  2. else the X server on the active virtual terminal, else the first one.
// An X server is taken only when root runs it (real and effective user), or
// the active session's user in step 1; when it is the process that listens
// on its display's socket; and when its "-auth FILE" (else the session
// leader's XAUTHORITY) is a regular file of the user of the process that
// named it: for "-auth" the X server's user (its real user when that is not
// root, else its effective one), for XAUTHORITY the session leader's user
// (the same way). Anything else is no console, with refused saying why.
ConsoleLookup look_up_console(const ConsolePlaces& places);

// The console the service uses: QEV_CONNECT_CONSOLE_FILE, when set, names a
// file of "DISPLAY=" and "XAUTHORITY=" lines (tests put an Xvfb in the
// console's place; an empty DISPLAY or a missing file means no console; its
// XAUTHORITY must be root's); otherwise look_up_console on the real places.
// refused as there.
std::optional<ConsoleDisplay> find_console_display(std::string& refused);

// The largest X authority file the service reads.
inline constexpr std::size_t kMaxAuthorityBytes = 64 * 1024;

// Opens an X authority file as the service takes one: never through a
// symbolic link in its last step nor through one on the way that is not
// root's (open_parent_folder), without blocking, and only when it is a
// regular file of owner, the one user allowed (ConsoleDisplay's
// authority_owner); a file of root's also needs one name (a second name of a
// file of root's is a link someone else made). The descriptor, or -1 with
// why set.
int open_authority_file(const std::string& path, uid_t owner, std::string& why);

// Copies the authority file at source (opened as open_authority_file does
// for owner, at most kMaxAuthorityBytes) whole into target, a new file of
// this user with mode 0600 put in place by a rename. False with why set
// otherwise; then target is not touched.
bool copy_authority_file(const std::string& source, uid_t owner, const std::string& target, std::string& why);

// The override file on its own.
std::optional<ConsoleDisplay> console_display_from_file(const std::string& path);

// An X server's command line (NUL-separated, as /proc/PID/cmdline holds it):
// its display argument (":N") and "-auth FILE"; false when it is not an X
// server's (program named X or Xorg) or names no display.
bool parse_x_server_command_line(const std::string& cmdline, std::string& display, std::string& auth,
                                 std::string& vt);

}  // namespace remote
