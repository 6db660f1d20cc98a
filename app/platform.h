// Operating-system helpers of the application shell used by the sessions,
// the file service and the service program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace remote {

// The machine data folder: the agent's configuration folder and the
// service's files (/var/lib/qev-connect; QEV_CONNECT_DATA_DIR overrides it,
// for tests). Nothing is created.
std::string machine_data_dir();

// The folder of the service's runtime files: named events, its pid file and
// the system channels (/run/qev-connect; QEV_CONNECT_RUN_DIR overrides it,
// for tests). Nothing is created.
std::string machine_run_dir();

// Named events are FIFOs in machine_run_dir() + "/events", a folder only
// its owner (root) may enter. The file name is the event name after its last
// backslash ("Global\QEVConnectReload" -> "QEVConnectReload"); empty for a
// name that cannot name a file there.
std::string named_event_path(const std::string& name);

// Sets the named event that another process waits on: writes one byte into
// its FIFO without blocking. False when nobody waits on it (no FIFO, or no
// reader), when the file is not a FIFO of ours or root's, or when the byte
// cannot be written. Ctrl+Alt+Del's event ("QEVConnectSAS") has no
// counterpart here and is never set.
bool signal_named_event(const std::string& name);

// The waiting side of a named event: makes the FIFO (mode 0600) and holds it
// open while it lives, removing it at the end. Auto-reset: a wake takes
// every byte written so far, so two signals before a wake count as one.
// ok() is false, with error set, when the FIFO cannot be made or another
// live waiter holds the name; such an event is never signalled.
class NamedEventWaiter {
public:
    explicit NamedEventWaiter(const std::string& name);
    ~NamedEventWaiter();
    NamedEventWaiter(const NamedEventWaiter&) = delete;
    NamedEventWaiter& operator=(const NamedEventWaiter&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // Readable while the event is set; for poll next to other descriptors.
    int fd() const { return fd_; }
    // Waits up to timeout_ms (-1: no limit) for the event; true when it was
    // set, which also resets it.
    bool wait(int timeout_ms);
    // Resets the event; true when it was set.
    bool take();

private:
    std::string path_;
    std::string error_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Agent mode: the process was started by the background service to host the
// computer. Set once at start-up (and by tests); false by default.
void set_agent_mode(bool on);
bool agent_mode();

// The session-bus address the agent runs with: an address of no known kind,
// so the bus library fails at once instead of looking for a bus. Without any
// address it would "autolaunch" one, which asks the X display (whose clients
// belong to the person at the console) for the bus's address and runs a
// helper program as this process.
inline constexpr const char* kNoSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";
inline constexpr const char* kNoSessionBusAddress = "disabled:";
// Keeps this process and what it loads (SDL's input method and screen-saver
// support) off every session bus: sets the address above and drops the
// starter bus's. Call before any thread starts.
void keep_off_session_bus();

// True when the process acts with system rights on the service's behalf:
// its effective user is root and it runs in agent mode. A root process
// started by hand is not "system": it acts as root. Whether the effective
// user is root is worked out once per process; agent mode is read at each call.
bool running_as_system();

// Who is signed in at this computer: the user of the active session on the
// local seat (screen and keyboard), or nothing when nobody is (also at the
// sign-in screen). Asks the lookup set by set_console_user_lookup when there
// is one, else find_seat_user.
std::optional<uid_t> console_user();

// Replaces the lookup behind console_user (tests name their own seat user);
// an empty function restores the real one.
using ConsoleUserLookup = std::function<std::optional<uid_t>()>;
void set_console_user_lookup(ConsoleUserLookup lookup);

// The variable in which the service names, to its agent, the user who runs
// the X server it started the agent on, when that user is not root.
inline constexpr const char* kSeatUserVariable = "QEV_CONNECT_SEAT_UID";

// The real lookup, without systemd's libraries:
//  1. the login manager's state under login_state (seat0's active session
//     and its user; a greeter session counts as nobody). When that state
//     exists, its answer is final;
//  2. else, in agent mode, the user the service names in kSeatUserVariable;
//  3. else nobody. Nothing that any user can make, such as a socket in a
//     shared folder or a login record, names the user at the seat.
std::optional<uid_t> find_seat_user(const std::string& login_state = "/run/systemd");

// Step 1 on a state folder laid out like /run/systemd (seats/seat0 and
// sessions/<id>): false when there is no seat state there; else true with
// user set to the active user or cleared when nobody is active.
bool seat_user_from_login_state(const std::string& state_dir, std::optional<uid_t>& user);

// Makes the calling thread act as the user signed in at this computer while
// the guard lives, when the process runs as system; otherwise it changes
// nothing.
//
// Acting as a user means the thread's file-system identity: file-system user
// and group (setfsuid, setfsgid) and supplementary groups. All three belong
// to the calling thread only, so other threads of the process keep acting as
// themselves; a thread started inside the scope starts with its identity.
// The destructor puts the thread's own identity back.
//
// A caller treats a guard whose ok is false as "nobody is signed in at that
// computer".
class ConsoleUserScope {
public:
    ConsoleUserScope();
    ~ConsoleUserScope();
    ConsoleUserScope(const ConsoleUserScope&) = delete;
    ConsoleUserScope& operator=(const ConsoleUserScope&) = delete;

    // True when the caller may go on: the process does not run as system, or
    // the thread now acts as the signed-in user.
    bool ok = true;
    // True when the thread acts as the signed-in user (until destruction).
    bool impersonated = false;

    // The user and primary group acted as; meaningful while impersonated.
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    uid_t saved_fsuid_ = 0;
    gid_t saved_fsgid_ = 0;
    std::vector<gid_t> saved_groups_;
};

// A user's account data from the passwd and group databases.
struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// Looks a user up by id; false when there is no such account.
bool find_user_account(uid_t uid, UserAccount& account);
// The same without the groups (account.groups is left as it is).
bool find_passwd_entry(uid_t uid, UserAccount& account);

}  // namespace remote
