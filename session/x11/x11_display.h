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
// Closes a connection made by open_display (also a lost one).
void close_display(Display* display);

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
