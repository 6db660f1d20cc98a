// Helpers for the X11 layer's tests: a test's own X client, waiting for X
// events with a deadline, and running the X command-line tools.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "session/x11/x11_display.h"
#include "tests/support/child_process.h"

namespace remote::test {

inline int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Generous deadline for anything that waits on the X server or a tool.
constexpr int kWaitMs = 10000;

// A connection of the test itself; opened through the layer's helper, so a
// server that goes away does not end the test program.
class XClient {
public:
    explicit XClient(const std::string& name) {
        std::string error;
        display = x11::open_display(name, error);
        EXPECT_NE(display, nullptr) << error;
    }
    ~XClient() { x11::close_display(display); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    Window root() const { return DefaultRootWindow(display); }

    Display* display = nullptr;
};

// Takes the next event for which match is true, dropping the others, until
// the deadline; false when none came.
inline bool wait_event(Display* display, const std::function<bool(const XEvent&)>& match, XEvent& out,
                       int timeout_ms = kWaitMs) {
    const int64_t deadline = steady_ms() + timeout_ms;
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, &out);
            if (out.type == MappingNotify) XRefreshKeyboardMapping(&out.xmapping);
            if (match(out)) return true;
        }
        const int64_t left = deadline - steady_ms();
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
}

// Checks condition again and again (with a short pause between checks)
// until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = kWaitMs) {
    const int64_t deadline = steady_ms() + timeout_ms;
    for (;;) {
        if (condition()) return true;
        if (steady_ms() >= deadline) return false;
        poll(nullptr, 0, 5);
    }
}

// Runs work on a thread of its own and waits until it is done; false when
// it is still running after timeout_ms. A hung work is left behind on its
// detached thread, so that the test fails instead of hanging.
inline bool finishes_within(std::function<void()> work, int timeout_ms = 3 * kWaitMs) {
    struct Done {
        std::mutex mutex;  // guards finished
        std::condition_variable cv;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([done, work = std::move(work)] {
        work();
        {
            std::lock_guard<std::mutex> lock(done->mutex);
            done->finished = true;
        }
        done->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done->finished; });
}

// Runs an X tool to its end and returns its exit code (and its output).
inline int run_tool(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr) {
    ChildProcess child(program, args);
    if (!child.started()) return -1;
    child.close_stdin();
    std::string text = child.read_rest(kWaitMs);
    if (output) *output = text;
    return child.wait(kWaitMs);
}

// A picture of width x height in blue, green, red, X bytes, filled from a
// simple generator so that neighbouring pixels differ.
inline std::vector<uint8_t> make_pattern(int width, int height, uint32_t seed) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        state = state * 1664525u + 1013904223u;
        pixels[i] = static_cast<uint8_t>(state >> 24);
        pixels[i + 1] = static_cast<uint8_t>(state >> 16);
        pixels[i + 2] = static_cast<uint8_t>(state >> 8);
        pixels[i + 3] = 0;
    }
    return pixels;
}

// Draws a blue, green, red, X picture onto a drawable of a 24-bit TrueColor
// screen at (x, y) and waits until the server has done it.
inline void put_picture(Display* display, Drawable target, int x, int y, int width, int height,
                        std::vector<uint8_t>& pixels) {
    const int screen = DefaultScreen(display);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), width, height, 32, width * 4);
    ASSERT_NE(image, nullptr);
    image->byte_order = LSBFirst;
    GC gc = XCreateGC(display, target, 0, nullptr);
    XPutImage(display, target, gc, image, 0, 0, x, y, width, height);
    XFreeGC(display, gc);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display, False);
}

// Creates and maps an override-redirect window of window_class over the
// top-left width x height of the screen; attributes (those named in
// value_mask) come on top of override_redirect.
inline Window map_override_window(Display* display, int width, int height, unsigned int window_class,
                                  unsigned long value_mask, XSetWindowAttributes attributes) {
    attributes.override_redirect = True;
    const Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, CopyFromParent,
                                        window_class, CopyFromParent, CWOverrideRedirect | value_mask, &attributes);
    XMapWindow(display, window);
    return window;
}

// Maps an input-only window over the top-left width x height of the screen
// that takes the events of event_mask (StructureNotifyMask among them), and
// gives it the keyboard focus once the server has mapped it. Run through
// ASSERT_NO_FATAL_FAILURE.
inline void map_focused_window(Display* display, int width, int height, long event_mask, Window& window) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = event_mask;
    window = map_override_window(display, width, height, InputOnly, CWEventMask, attributes);
    XEvent event;
    ASSERT_TRUE(wait_event(display, [](const XEvent& e) { return e.type == MapNotify; }, event));
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
}

// Fills a rectangle with one 0xRRGGBB colour and waits for the server.
inline void fill_rect(Display* display, Drawable target, int x, int y, int width, int height, unsigned long rgb) {
    GC gc = XCreateGC(display, target, 0, nullptr);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, target, gc, x, y, width, height);
    XFreeGC(display, gc);
    XSync(display, False);
}

}  // namespace remote::test
