#include "session/x11/x11_display.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <poll.h>
#include <unistd.h>

#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include "session/x11/x11_keys.h"
#include "transport/mutex.h"

namespace remote::x11 {

namespace {

// What the handlers learned about one connection opened by open_display.
struct DisplayState {
    bool lost = false;
    // The first error since the last clear or take.
    bool has_error = false;
    unsigned char error_code = 0;
    unsigned char request_code = 0;
    unsigned char minor_code = 0;
    // The code of the last error since the last clear (0: none).
    unsigned char last_error_code = 0;
};

// Guards the map g_displays points to (the pointer is set once, by init).
Mutex g_mutex;
std::unordered_map<Display*, DisplayState>* g_displays PT_GUARDED_BY(g_mutex) = nullptr;
// Records the first error of a connection opened by open_display; errors on
// other connections are dropped. Never ends the process.
int record_error(Display* display, XErrorEvent* event) {
    MutexLock lock(g_mutex);
    auto it = g_displays->find(display);
    if (it != g_displays->end()) it->second.last_error_code = event->error_code;
    if (it != g_displays->end() && !it->second.has_error) {
        it->second.has_error = true;
        it->second.error_code = event->error_code;
        it->second.request_code = event->request_code;
        it->second.minor_code = event->minor_code;
    }
    return 0;
}

// The code of the last error recorded since the last clear (0: none).
int recorded_last_error(Display* display) {
    MutexLock lock(g_mutex);
    auto it = g_displays->find(display);
    return it == g_displays->end() ? 0 : it->second.last_error_code;
}

void mark_lost(Display* display) {
    MutexLock lock(g_mutex);
    auto it = g_displays->find(display);
    if (it != g_displays->end()) it->second.lost = true;
}

// Xlib calls this when a connection breaks. Returning lets Xlib go on to
// the connection's exit handler, which for our connections returns as well,
// so the failing call returns an error instead of ending the process.
int record_io_error(Display* display) {
    mark_lost(display);
    return 0;
}

// Before calling the handlers, Xlib takes the connection's user lock (as
// XLockDisplay does) for the thread that hit the error, and never gives it
// back when the handlers return. Every other thread would then wait forever
// in its next call on the connection, XCloseDisplay included, so the lock
// is given back here, on the thread that holds it, once per report. Xlib
// may report the loss again from inside XUnlockDisplay; such a report is
// counted and its lock given back by the outer call. (Giving back a lock
// nobody holds does nothing.)
thread_local int t_lost_locks_held = 0;
thread_local bool t_giving_back_lost_locks = false;

void io_error_exit(Display* display, void*) {
    mark_lost(display);
    ++t_lost_locks_held;
    if (t_giving_back_lost_locks) return;
    t_giving_back_lost_locks = true;
    while (t_lost_locks_held > 0) {
        --t_lost_locks_held;
        XUnlockDisplay(display);
    }
    t_giving_back_lost_locks = false;
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        g_displays = new std::unordered_map<Display*, DisplayState>();
        XSetErrorHandler(record_error);
        XSetIOErrorHandler(record_io_error);
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            signal(SIGPIPE, SIG_IGN);
        }
    });
}

Display* open_display(const std::string& name, std::string& error) {
    init();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) {
        const char* shown = name.empty() ? XDisplayName(nullptr) : name.c_str();
        error = std::string("cannot open display \"") + (shown ? shown : "") + "\"";
        return nullptr;
    }
    {
        MutexLock lock(g_mutex);
        (*g_displays)[display] = DisplayState{};
    }
    XSetIOErrorExitHandler(display, io_error_exit, nullptr);
    return display;
}

void close_display(Display* display) {
    if (!display) return;
    XCloseDisplay(display);
    MutexLock lock(g_mutex);
    g_displays->erase(display);
}

bool display_lost(Display* display) {
    MutexLock lock(g_mutex);
    auto it = g_displays->find(display);
    return it != g_displays->end() && it->second.lost;
}

void clear_errors(Display* display) {
    MutexLock lock(g_mutex);
    auto it = g_displays->find(display);
    if (it != g_displays->end()) {
        it->second.has_error = false;
        it->second.last_error_code = 0;
    }
}

bool take_error(Display* display, std::string& text) {
    DisplayState state;
    {
        MutexLock lock(g_mutex);
        auto it = g_displays->find(display);
        if (it == g_displays->end() || !it->second.has_error) return false;
        state = it->second;
        it->second.has_error = false;
    }
    char name[160] = {0};
    XGetErrorText(display, state.error_code, name, sizeof(name) - 1);
    char buffer[256];
    std::snprintf(buffer, sizeof(buffer), "%s in request %u.%u", name, static_cast<unsigned>(state.request_code),
                  static_cast<unsigned>(state.minor_code));
    text = buffer;
    return true;
}

bool sync_ok(Display* display, std::string& text) {
    if (!display_lost(display)) XSync(display, False);
    if (display_lost(display)) {
        text = kLostText;
        return false;
    }
    return !take_error(display, text);
}

WaitEnd wait_for_events(Display* display, int other_fd, int timeout_ms) {
    const bool lost = display_lost(display);
    if (lost && other_fd < 0) return WaitEnd::Lost;
    // Sending (XFlush included) and waiting for replies also read whatever
    // the socket holds into Xlib's queue, where poll cannot see it. XPending
    // sends what is buffered and then counts what Xlib holds; only when it
    // holds nothing can the socket be trusted to announce the next event.
    if (!lost && XPending(display) > 0) return WaitEnd::Events;
    pollfd fds[2] = {{other_fd, POLLIN, 0}, {lost ? -1 : ConnectionNumber(display), POLLIN, 0}};
    int ready = 0;
    do {
        ready = poll(fds, 2, timeout_ms < 0 ? -1 : timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return WaitEnd::Other;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        // Let Xlib read it, so that a broken connection is noticed here.
        XEventsQueued(display, QueuedAfterReading);
        return display_lost(display) ? WaitEnd::Lost : WaitEnd::Events;
    }
    if (lost) return WaitEnd::Lost;
    return WaitEnd::TimedOut;
}

void FdOwner::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) { clear_errors(display_); }

ErrorTrap::~ErrorTrap() {
    if (!finished_) finish();
}

bool ErrorTrap::finish() {
    if (finished_) return text_.empty();
    finished_ = true;
    const bool ok = sync_ok(display_, text_);
    if (ok) text_.clear();
    last_error_code_ = recorded_last_error(display_);
    clear_errors(display_);
    return ok;
}

bool has_extension(Display* display, const char* name) {
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    return XQueryExtension(display, name, &opcode, &event_base, &error_base);
}

void root_size(Display* display, int& width, int& height) {
    width = height = 0;
    Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned int w = 0;
    unsigned int h = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (XGetGeometry(display, DefaultRootWindow(display), &root_return, &x, &y, &w, &h, &border, &depth)) {
        width = static_cast<int>(w);
        height = static_cast<int>(h);
    }
}

std::vector<Monitor> list_monitors(Display* display) {
    std::vector<Monitor> list;
    if (display_lost(display)) return list;
    const Window root = DefaultRootWindow(display);
    int root_width = 0;
    int root_height = 0;
    root_size(display, root_width, root_height);

    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (has_extension(display, "RANDR") && XRRQueryExtension(display, &event_base, &error_base) &&
        XRRQueryVersion(display, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
        for (int i = 0; info && i < count; ++i) {
            Monitor m;
            m.x = info[i].x;
            m.y = info[i].y;
            m.width = info[i].width;
            m.height = info[i].height;
            m.primary = info[i].primary != 0;
            char* atom_name = info[i].name ? XGetAtomName(display, info[i].name) : nullptr;
            m.name = clean_monitor_name(atom_name ? atom_name : "");
            if (atom_name) XFree(atom_name);
            list.push_back(m);
        }
        if (info) XRRFreeMonitors(info);
    }
    if (list.empty() && has_extension(display, "XINERAMA") &&
        XineramaQueryExtension(display, &event_base, &error_base) && XineramaIsActive(display)) {
        int count = 0;
        XineramaScreenInfo* heads = XineramaQueryScreens(display, &count);
        for (int i = 0; heads && i < count; ++i) {
            Monitor m;
            m.x = heads[i].x_org;
            m.y = heads[i].y_org;
            m.width = heads[i].width;
            m.height = heads[i].height;
            m.primary = heads[i].screen_number == 0;
            m.name = "Xinerama" + std::to_string(heads[i].screen_number);
            list.push_back(m);
        }
        if (heads) XFree(heads);
    }

    // Keep every monitor inside the root window, so that pictures of it can
    // always be taken.
    if (root_width > 0 && root_height > 0) {
        std::vector<Monitor> inside;
        for (Monitor m : list) {
            const int left = std::max(m.x, 0);
            const int top = std::max(m.y, 0);
            const int right = std::min<long long>(static_cast<long long>(m.x) + m.width, root_width);
            const int bottom = std::min<long long>(static_cast<long long>(m.y) + m.height, root_height);
            if (right <= left || bottom <= top) continue;
            m.x = left;
            m.y = top;
            m.width = right - left;
            m.height = bottom - top;
            inside.push_back(m);
        }
        list.swap(inside);
    }
    if (list.empty()) list.push_back(Monitor{0, 0, root_width, root_height, true, "Screen"});
    std::stable_sort(list.begin(), list.end(), [](const Monitor& a, const Monitor& b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    return list;
}

Monitor primary_monitor(const std::vector<Monitor>& list, Display* display) {
    for (const Monitor& m : list) {
        if (m.primary) return m;
    }
    if (!list.empty()) return list.front();
    Monitor whole;
    root_size(display, whole.width, whole.height);
    whole.name = "all";
    return whole;
}

std::string clean_monitor_name(const std::string& utf8) {
    std::string out;
    for (char32_t c : utf8_to_utf32(utf8)) {
        if (c == U'.' || c == U'\\') continue;
        if (c > 0x7F) {
            out += c > 0xFFFF ? "??" : "?";
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace remote::x11
