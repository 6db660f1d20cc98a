// The host's cursor as the App shows it on a real X server: a host session on
// one Xvfb whose pointer wears a two-coloured cursor, the App's main window
// on a second Xvfb through SDL's x11 driver, and the cursor that second
// server shows over the window read back through XFixes.
// The project's headers come before Xlib's, whose macros (None, Status)
// would clash with their names.
#include "session/viewer_session.h"
#include "session/x11/x11_layer.h"
#include "transport/identity.h"
#include "ui/app.h"
#include "ui/kit/kit.h"
#include "ui/theme.h"
#include "ui/window.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/session/x11/x11_test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/ui/app/host_fixture.h"
#include "tests/ui/app/sdl_events.h"
#include "tests/ui/x11_screen.h"

namespace remote::ui::test {
namespace {

using remote::test::eventually;

constexpr const char* kPassword = "731904";
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kBlue = 0x0000FF;

// The cursor a server shows now: size, hot spot and two pixels of the top row.
struct ShownCursor {
    int width = 0, height = 0, hot_x = 0, hot_y = 0;
    uint32_t left = 0, right = 0;  // 0xRRGGBB of pixels (0, 0) and (width - 1, 0)
    friend bool operator==(const ShownCursor&, const ShownCursor&) = default;
};

ShownCursor shown_cursor(::Display* display) {
    ShownCursor shown;
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (image == nullptr) return shown;
    shown = ShownCursor{image->width, image->height, image->xhot, image->yhot,
                        static_cast<uint32_t>(image->pixels[0] & 0xFFFFFF),
                        static_cast<uint32_t>(image->pixels[image->width - 1] & 0xFFFFFF)};
    XFree(image);
    return shown;
}

// The host's cursor: 16 x 16, its left half red and its right half blue,
// hot spot (3, 5).
const ShownCursor kHostCursor{16, 16, 3, 5, kRed, kBlue};

class RemoteCursor : public X11Screen {
protected:
    RemoteCursor() : X11Screen(1000, 700) {}

    remote::test::Xvfb host_screen{640, 480};
    std::unique_ptr<remote::test::XClient> host_x;
    remote::test::TempDir folder;
    uint64_t kit_ms = 0;
    kit::Kit kit{[this] { return kit_ms; }};
    std::unique_ptr<Window> window;
    HostedSession hosted{kPassword};
    ViewerSession& viewer = hosted.viewer;
    std::unique_ptr<App> app;
    uint32_t main_id = 0;

    void SetUp() override {
        X11Screen::SetUp();
        ASSERT_TRUE(host_screen.ok());
        ASSERT_NO_FATAL_FAILURE(dress_host_pointer());
        ASSERT_NO_FATAL_FAILURE(start_host());
        kit.set_default_font(&theme::font_default());
        window = std::make_unique<Window>();
        std::string error;
        ASSERT_TRUE(window->create(900, 600, "Qev Connect", error, 0, 0, 0)) << error;
        window->attach(kit);
        Options options;
        options.config_dir = folder.path();
        Settings settings;
        app = std::make_unique<App>(*window, options, settings, settings, SDL_RegisterEvents(1));
        app->session_program = "/bin/true";  // never this test program as a session window
        main_id = SDL_GetWindowID(window->sdl_window());
        ASSERT_NO_FATAL_FAILURE(hosted.connect());
        app->viewer = &viewer;
        app->viewing = true;
    }
    void TearDown() override {
        app.reset();
        hosted.stop();
        window.reset();
        X11Screen::TearDown();
    }

    // A window over the host's screen whose cursor is the host cursor, with
    // the pointer on it.
    void dress_host_pointer() {
        host_x = std::make_unique<remote::test::XClient>(host_screen.display());
        ::Display* d = host_x->display;
        ASSERT_NE(d, nullptr);
        XSetWindowAttributes attributes{};
        attributes.event_mask = StructureNotifyMask;
        const ::Window w = remote::test::map_override_window(d, 640, 480, InputOutput, CWEventMask, attributes);
        XEvent mapped;
        ASSERT_TRUE(remote::test::wait_event(d, [](const XEvent& e) { return e.type == MapNotify; }, mapped));
        unsigned char left_half[32];
        unsigned char all[32];
        for (int i = 0; i < 32; ++i) {
            left_half[i] = i % 2 == 0 ? 0xFF : 0x00;
            all[i] = 0xFF;
        }
        const Pixmap source = XCreateBitmapFromData(d, w, reinterpret_cast<char*>(left_half), 16, 16);
        const Pixmap mask = XCreateBitmapFromData(d, w, reinterpret_cast<char*>(all), 16, 16);
        XColor red{};
        red.red = 0xFFFF;
        red.flags = DoRed | DoGreen | DoBlue;
        XColor blue{};
        blue.blue = 0xFFFF;
        blue.flags = DoRed | DoGreen | DoBlue;
        const Cursor cursor = XCreatePixmapCursor(d, source, mask, &red, &blue, 3, 5);
        XDefineCursor(d, w, cursor);
        XWarpPointer(d, None, host_x->root(), 0, 0, 0, 0, 320, 240);
        XSync(d, False);
        ASSERT_TRUE(eventually([&] { return shown_cursor(d) == kHostCursor; }));
    }

    void start_host() {
        hosted.options.encoder = "libx264";
        ASSERT_NO_FATAL_FAILURE(hosted.start_host(x11_host_parts(host_screen.display())));
    }

    void move(int32_t wx, int32_t wy) { app->handle_event(motion_event(main_id, wx, wy)); }
};

TEST_F(RemoteCursor, ThePictureShowsTheHostsCursorAndTheRestTheSystemArrow) {
    // The picture and the host's cursor arrive.
    ASSERT_TRUE(eventually([&] {
        app->tick();
        int32_t serial = 0;
        const CursorImage image = viewer.cursor(serial);
        return window->video_width() > 0 && image.width == 16 && app->cursor_serial == serial;
    }));
    ASSERT_NE(app->remote_cursor, nullptr);
    // The local pointer over the window; the window is where it was put.
    XWarpPointer(observer.get(), None, DefaultRootWindow(observer.get()), 0, 0, 0, 0, 400, 300);
    XSync(observer.get(), False);

    move(400, 300);  // on the picture
    EXPECT_TRUE(eventually([&] { return shown_cursor(observer.get()) == kHostCursor; }));
    move(20, 300);  // beside it
    EXPECT_TRUE(eventually([&] { return shown_cursor(observer.get()) != kHostCursor; }));
    move(401, 300);
    EXPECT_TRUE(eventually([&] { return shown_cursor(observer.get()) == kHostCursor; }));
    app->finish_session("");
    EXPECT_TRUE(eventually([&] { return shown_cursor(observer.get()) != kHostCursor; }));
}

}  // namespace
}  // namespace remote::ui::test
