// Shared Xlib plumbing of the X11 layer: thread-safe Xlib, error handlers
// that record instead of ending the process, connections that report a lost
// server, and the monitor list.
#pragma once

#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "session/capturer.h"

namespace remote::x11 {

// Makes Xlib thread-safe and installs the process-wide error handlers. Runs
// once per process; must come before any other Xlib call. Also ignores
// SIGPIPE when nobody handles it, so that writing to a server that went away
// is an error and not the end of the process.
void init();

// Opens a connection (empty name: $DISPLAY) whose X errors are recorded and
// whose loss is reported by display_lost instead of ending the process.
// Null with an error text on failure.
Display* open_display(const std::string& name, std::string& error);
// Closes a connection made by open_display (also a lost one, on any thread:
// not only the one that noticed the loss).
void close_display(Display* display);

// Owns a connection made by open_display and closes it when it goes. Stands
// in for the Display pointer in Xlib calls.
class DisplayOwner {
public:
    DisplayOwner() = default;
    explicit DisplayOwner(Display* display) : display_(display) {}
    ~DisplayOwner() { close_display(display_); }
    DisplayOwner(DisplayOwner&& other) noexcept : display_(other.release()) {}
    DisplayOwner& operator=(DisplayOwner&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    DisplayOwner(const DisplayOwner&) = delete;
    DisplayOwner& operator=(const DisplayOwner&) = delete;

    Display* get() const { return display_; }
    operator Display*() const { return display_; }
    // Closes the connection held (if any) and takes display instead.
    void reset(Display* display = nullptr) {
        Display* old = display_;
        display_ = display;
        close_display(old);
    }
    Display* release() {
        Display* display = display_;
        display_ = nullptr;
        return display;
    }

private:
    Display* display_ = nullptr;
};

// Owns a file descriptor and closes it when it goes (-1: none).
class FdOwner {
public:
    FdOwner() = default;
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner() { reset(); }
    FdOwner(FdOwner&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FdOwner& operator=(FdOwner&& other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Catches the X errors of the requests made on one connection while it
// lives: it forgets the connection's older errors when it is set, and
// finish (or else the destructor) waits until the server has handled every
// request made so far. The errors caught go no further: a later trap,
// take_error or sync_ok does not see them. Traps on one connection do not
// nest.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // True when none of the requests failed and the connection holds. Once
    // finished, the trap catches nothing more.
    bool finish();
    // After finish: the error code of the last error caught (0: none), and
    // the text of the first one (or of the lost connection; empty: none).
    int last_error_code() const { return last_error_code_; }
    const std::string& text() const { return text_; }

private:
    Display* display_;
    bool finished_ = false;
    int last_error_code_ = 0;
    std::string text_;
};

// True once the connection to the server was lost; every Xlib call on it
// then fails at once.
bool display_lost(Display* display);
// Text for a lost connection.
inline constexpr const char* kLostText = "lost the connection to the X server";

// Forgets the errors recorded for display so far.
void clear_errors(Display* display);
// Takes the first error recorded since the last clear or take, as a short
// text ("BadMatch (invalid parameter attributes) in request 73.0"); false
// when there was none.
bool take_error(Display* display, std::string& text);
// Waits until the server has handled every request sent so far; false with
// the text of the first error (or of a lost connection) since the last clear.
bool sync_ok(Display* display, std::string& text);

// How a wait_for_events ended.
enum class WaitEnd {
    Events,    // the connection has events (or replies) to read
    Other,     // other_fd became readable
    TimedOut,  // timeout_ms passed first
    Lost,      // the connection is lost (other_fd, when given, was not readable)
};
// Sends the requests made so far, then waits until the connection has
// something to read, other_fd (when not -1) is readable, or timeout_ms passes
// (-1: no limit). Events that Xlib already took off the connection (while
// sending or waiting for a reply) count as ready at once: they are never
// left waiting in its queue while the socket stays silent. A lost connection
// waits for other_fd alone.
WaitEnd wait_for_events(Display* display, int other_fd, int timeout_ms);

// True when the server has the extension. Asked before using an extension
// library, some of which leak when their extension is missing.
bool has_extension(Display* display, const char* name);

// The size of the root window of the default screen (0 x 0 when it cannot be read).
void root_size(Display* display, int& width, int& height);

// The monitors: XRandR monitors, else Xinerama heads, else one "Screen"
// entry of the whole root window, clipped to the root window and sorted by
// x, then y.
std::vector<Monitor> list_monitors(Display* display);
// The primary monitor of list (the first one marked primary, else the first
// one); the whole root window when list is empty.
Monitor primary_monitor(const std::vector<Monitor>& list, Display* display);

// A monitor name as it is shown: "." and "\" left out, and every UTF-16
// unit of a character above U+007F turned into "?".
std::string clean_monitor_name(const std::string& utf8);

}  // namespace remote::x11
