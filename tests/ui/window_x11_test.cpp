// The window as a real X11 window on Xvfb: what the X server shows, and the
// request that keeps a window on top.
#include "ui/window.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <poll.h>

#include "tests/ui/sdl_support.h"
#include "tests/ui/x11_screen.h"

namespace remote::ui {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

using test::ImagePtr;

::Window x11_window_of(SDL_Window* window, Display** display = nullptr) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    if (display) *display = info.info.x11.display;
    return info.info.x11.window;
}

class WindowOnXvfb : public test::X11Screen {
protected:
    WindowOnXvfb() : X11Screen(320, 240) {}
};

uint32_t root_pixel(Display* display, int x, int y) {
    ImagePtr image(XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap));
    return image ? static_cast<uint32_t>(XGetPixel(image.get(), 0, 0)) & 0xFFFFFF : 0xFFFFFFFF;
}

bool near(uint32_t rgb, uint32_t expected) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((rgb >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF)) > 3) {
            return false;
        }
    }
    return true;
}

TEST_F(WindowOnXvfb, TheScreenShowsTheInterfaceOverTheVideo) {
    Window window;
    std::string error;
    ASSERT_TRUE(window.create(160, 120, "qev test", error, 0, 40, 30)) << error;
    window.show_frame(test::solid_frame(160, 120, test::kRed));
    window.set_video_shown(true);
    kit::Canvas canvas = window.canvas();
    canvas.clear(kit::Area{0, 0, 159, 59}, 0xFF0000FF);     // top: opaque blue
    canvas.clear(kit::Area{0, 60, 79, 119}, 0x00000000);    // bottom left: the video
    canvas.clear(kit::Area{80, 60, 159, 119}, 0x80FFFFFF);  // bottom right: white at half over it
    window.on_flush(true);
    ASSERT_TRUE(window.present());
    Display* sdl_display = nullptr;
    ::Window xwindow = x11_window_of(window.sdl_window(), &sdl_display);
    ASSERT_NE(xwindow, 0u);
    XSync(sdl_display, False);

    // Where the window is on the screen (no window manager: where it was asked).
    int left = 0, top = 0;
    ::Window child;
    ASSERT_TRUE(XTranslateCoordinates(observer.get(), xwindow, DefaultRootWindow(observer.get()), 0, 0, &left, &top,
                                      &child));
    struct Spot {
        int x, y;
        uint32_t rgb;
        const char* what;
    };
    const Spot spots[] = {
        {80, 20, 0x0000FF, "interface"},
        {30, 90, 0xFE0000, "video"},
        {120, 90, 0xFF8080, "white at half over the video"},
    };
    // The picture reaches the server through the renderer; wait for it.
    for (const Spot& spot : spots) {
        uint32_t seen = 0;
        auto deadline = Clock::now() + kDeadline;
        do {
            seen = root_pixel(observer.get(), left + spot.x, top + spot.y);
        } while (!near(seen, spot.rgb) && Clock::now() < deadline);
        EXPECT_TRUE(near(seen, spot.rgb)) << spot.what << ": 0x" << std::hex << seen;
    }
    if (const char* path = std::getenv("QEV_UI_SCREENSHOT")) {
        std::string command = "xwd -root -silent -display " + xvfb.display() + " -out " + path;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

// Waits for the next client message on the display, up to the deadline.
bool next_client_message(Display* display, XClientMessageEvent& out) {
    auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage) {
                out = event.xclient;
                return true;
            }
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 100);
    }
    return false;
}

int access_errors = 0;
int record_error(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) ++access_errors;
    return 0;
}

TEST_F(WindowOnXvfb, KeepOnTopAsksTheWindowManagerForTheAboveStateOfShownWindowsOnly) {
    Window shown;
    Window hidden;
    std::string error;
    ASSERT_TRUE(shown.create(100, 80, "banner", error, SDL_WINDOW_BORDERLESS, 10, 10)) << error;
    ASSERT_TRUE(hidden.create(100, 80, "hidden", error, SDL_WINDOW_HIDDEN, 10, 10)) << error;
    ::Window shown_id = x11_window_of(shown.sdl_window());
    ASSERT_NE(shown_id, 0u);

    // This connection plays the window manager: it gets the requests that
    // clients send to the root window.
    XSetErrorHandler(record_error);
    XSelectInput(observer.get(), DefaultRootWindow(observer.get()), SubstructureRedirectMask);
    XSync(observer.get(), False);
    ASSERT_EQ(access_errors, 0) << "another window manager runs";

    ::Window focus_before;
    int revert;
    XGetInputFocus(observer.get(), &focus_before, &revert);

    keep_on_top(hidden.sdl_window());  // not shown: nothing is sent
    keep_on_top(nullptr);
    keep_on_top(shown.sdl_window());

    XClientMessageEvent message{};
    ASSERT_TRUE(next_client_message(observer.get(), message));
    EXPECT_EQ(message.window, shown_id);
    EXPECT_EQ(message.message_type, XInternAtom(observer.get(), "_NET_WM_STATE", False));
    EXPECT_EQ(message.format, 32);
    EXPECT_EQ(message.data.l[0], 1);  // add
    EXPECT_EQ(static_cast<Atom>(message.data.l[1]), XInternAtom(observer.get(), "_NET_WM_STATE_ABOVE", False));
    EXPECT_EQ(message.data.l[2], 0);
    // The focus stays where it was.
    ::Window focus_after;
    XGetInputFocus(observer.get(), &focus_after, &revert);
    EXPECT_EQ(focus_after, focus_before);
    XSetErrorHandler(nullptr);
}

}  // namespace
}  // namespace remote::ui
