// Viewing as a person does it, with real programs on two private X servers:
// qev-connect-host shares the host's screen and registers at the test
// ID/relay server of this process; a qev-connect session window on the
// viewer's screen reaches it by its ID. What the window shows is read back
// with xwd; xdotool works the window as a person would, and the host's own X
// server shows what arrived: the pointer's position, and the buttons and keys
// a recording window over the whole host screen receives. The clipboard is
// set and read on both screens with xsel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <utility>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/app/program_support.h"
#include "tests/support/server/test_server.h"
// After the product headers: Xlib's macros (None, Success, ...) would clash with their names.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "tests/session/x11/x11_test_util.h"

namespace remote {
namespace {

using test::ChildProcess;

constexpr int kDeadlineMs = test::kSessionDeadlineMs;
constexpr const char* kPassword = "marble-42-lantern";
constexpr int kHostWidth = 640;
constexpr int kHostHeight = 480;

// The host's screen: a quarter of it in each colour.
struct Quarter {
    int x, y;
    uint32_t rgb;
};
constexpr Quarter kQuarters[] = {
    {0, 0, 0xd02828}, {kHostWidth / 2, 0, 0x28c040}, {0, kHostHeight / 2, 0x3048d0}, {kHostWidth / 2, kHostHeight / 2, 0xe0d030}};

// Within the video coder's error of the colour.
bool near(uint32_t a, uint32_t b) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = int(a >> shift & 0xff) - int(b >> shift & 0xff);
        if (d > 24 || d < -24) return false;
    }
    return true;
}

bool of_pattern(uint32_t rgb) {
    for (const Quarter& q : kQuarters)
        if (near(rgb, q.rgb)) return true;
    return false;
}

// Where the host's picture lies in the window.
struct Placed {
    int x = 0, y = 0, width = 0, height = 0;
};

// The bounds of the pattern's pixels in the window's picture. The bottom
// edge and the sides are found; the top follows from the picture's shape,
// as the window's bar may lie over the picture's top.
Placed find_picture(const test::Picture& p) {
    int left = int(p.width), right = -1, bottom = -1;
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            if (of_pattern(p.at(x, y))) {
                left = std::min(left, int(x));
                right = std::max(right, int(x));
                bottom = std::max(bottom, int(y));
            }
    if (right < left) return {};
    Placed out;
    out.x = left;
    out.width = right - left + 1;
    out.height = (out.width * kHostHeight + kHostWidth / 2) / kHostWidth;
    out.y = bottom + 1 - out.height;
    return out;
}

// Whether the picture shows each quarter of the host's screen in its place.
bool shows_host(const test::Picture& p, const Placed& at) {
    if (at.width <= 0) return false;
    for (const Quarter& q : kQuarters) {
        const int x = at.x + (q.x + kHostWidth / 4) * at.width / kHostWidth;
        const int y = at.y + (q.y + kHostHeight / 4) * at.height / kHostHeight;
        if (!near(p.at(uint32_t(x), uint32_t(y)), q.rgb)) return false;
    }
    return true;
}

// One thing the host's recording window received.
struct Seen {
    int type = 0;  // KeyPress or ButtonPress; 0: nothing came
    unsigned long what = 0;  // the keysym, or the button
    int x = 0, y = 0;        // a button's place on the host's screen
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    if (s.type == KeyPress) {
        const char* name = XKeysymToString(s.what);
        return out << "{key " << (name ? name : "?") << "}";
    }
    if (s.type == ButtonPress) return out << "{button " << s.what << " at " << s.x << "," << s.y << "}";
    return out << "{nothing}";
}

bool is_modifier(KeySym k) { return IsModifierKey(k) || k == XK_ISO_Level3_Shift || k == XK_Mode_switch; }

class QevConnectViewing : public test::SessionWindowRun {
protected:
    QevConnectViewing() : SessionWindowRun(kHostWidth, kHostHeight) {
        // An ID of its own: the viewer asks the local network for the ID
        // first, where programs of other tests on this computer may answer
        // for the first ID a test server gives.
        std::random_device random;
        server.set_first_id(static_cast<int>(100000000 + random() % 800000000));
    }

    test::TestServer server;
    std::unique_ptr<test::XClient> host_x;  // the test's own client of the host's server
    ::Window recorder = 0;                  // covers the host's screen, has its keyboard focus
    std::unique_ptr<ChildProcess> viewer;
    std::string host_log;
    std::string window;  // the session window's X id
    Placed placed;       // where the host's picture lies in it

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SessionWindowRun::SetUp());
        host_x = std::make_unique<test::XClient>(host_screen.display());
        ASSERT_NE(host_x->display, nullptr);
        for (const Quarter& q : kQuarters)
            test::fill_rect(host_x->display, host_x->root(), q.x, q.y, kHostWidth / 2, kHostHeight / 2, q.rgb);
        // Held keys would repeat on the server while a slow test waits.
        XAutoRepeatOff(host_x->display);
        ASSERT_NO_FATAL_FAILURE(test::map_focused_window(host_x->display, kHostWidth, kHostHeight,
                                                         KeyPressMask | ButtonPressMask | StructureNotifyMask,
                                                         recorder));
        ASSERT_NO_FATAL_FAILURE(start_host());
        ASSERT_NO_FATAL_FAILURE(start_viewer());
    }
    void TearDown() override {
        if (viewer) terminate(*viewer);
        SessionWindowRun::TearDown();
    }

    // The host registered at the test server; its ID is in host_id.
    std::string host_id;
    void start_host() {
        start_host_program({"--no-direct", "--server", server.address(), "--server-fp", server.fingerprint()},
                           kPassword);
        std::string line;
        ASSERT_TRUE(test::read_until(*host, "id ", host_log, kDeadlineMs, &line)) << host_log;
        ASSERT_EQ(line.rfind("id ", 0), 0u) << host_log;
        for (char c : line)
            if (c >= '0' && c <= '9') host_id.push_back(c);
        ASSERT_EQ(host_id.size(), 9u) << line;
        ASSERT_TRUE(server.online(host_id));
    }

    // The session window of this size reached the host by its ID and shows
    // its picture.
    void start_viewer(const std::string& size = "1000x600") {
        if (viewer) {
            viewer->kill_now(SIGTERM);
            ASSERT_EQ(viewer->wait(kDeadlineMs), 0);
            ::unlink(dump.c_str());
        }
        viewer = start_session_window(host_id, kPassword,
                                      {"--server", server.address(), "--server-fp", server.fingerprint()}, size);
        ASSERT_TRUE(wait_for_remote_picture()) << session_record();
        window = session_window_id();
        ASSERT_FALSE(window.empty());
        // The picture shows the host's screen once its frames have arrived.
        test::Picture picture;
        const bool shown = test::eventually(
            [&] {
                std::string error;
                if (!test::window_picture(viewer_screen.display(), window, picture, error)) return false;
                placed = find_picture(picture);
                return shows_host(picture, placed);
            },
            kDeadlineMs);
        ASSERT_TRUE(shown) << "picture at " << placed.x << "," << placed.y << " " << placed.width << "x"
                           << placed.height;
    }

    void xdotool(const std::vector<std::string>& args) {
        std::string said;
        EXPECT_EQ(test::run_tool("/usr/bin/xdotool", args, &said), 0) << said;
    }
    void focus_window() { xdotool({"windowfocus", "--sync", window}); }

    // The window's point over the host's point hx, hy.
    std::pair<int, int> window_point(int hx, int hy) const {
        return {placed.x + (2 * hx + 1) * placed.width / (2 * kHostWidth),
                placed.y + (2 * hy + 1) * placed.height / (2 * kHostHeight)};
    }

    std::pair<int, int> host_pointer() {
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(host_x->display, host_x->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // The next key or button press of the recording window (modifier keys
    // left out).
    Seen next_press(int timeout_ms = kDeadlineMs) {
        XEvent e{};
        const bool got = test::wait_event(
            host_x->display,
            [&](const XEvent& ev) {
                if (ev.type == ButtonPress) return true;
                if (ev.type != KeyPress) return false;
                XKeyEvent key = ev.xkey;
                KeySym sym = 0;
                char text[16];
                XLookupString(&key, text, sizeof text, &sym, nullptr);
                return !is_modifier(sym);
            },
            e, timeout_ms);
        if (!got) return {};
        if (e.type == ButtonPress) return Seen{ButtonPress, e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root};
        KeySym sym = 0;
        char text[16];
        XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        return Seen{KeyPress, sym, 0, 0};
    }

    // The clipboard's text on the display; empty when nothing holds it.
    static std::string clipboard_of(const std::string& display) {
        std::string text;
        test::run_tool("/usr/bin/xsel", {"--display", display, "--clipboard", "--output"}, &text);
        return text;
    }
    static void set_clipboard(const std::string& display, const std::string& text) {
        ChildProcess xsel("/usr/bin/xsel", {"--display", display, "--clipboard", "--input"});
        ASSERT_TRUE(xsel.write_stdin(text));
        xsel.close_stdin();
        // xsel serves the selection from a child of its own until another
        // program takes it; the one started here ends at once, and the
        // child takes the selection a moment later.
        ASSERT_EQ(xsel.wait(kDeadlineMs), 0);
        ASSERT_TRUE(test::eventually([&] { return clipboard_of(display) == text; }, kDeadlineMs))
            << clipboard_of(display);
    }
};

TEST_F(QevConnectViewing, TheWindowShowsTheHostsScreenReachedByItsId) {
    // Set up has found every quarter of the host's screen in its place: the
    // picture is scaled to the window's height (600) and centred.
    EXPECT_EQ(placed.width, 800);
    EXPECT_EQ(placed.x, 100);
    EXPECT_EQ(placed.y + placed.height, 600);
    if (const char* path = std::getenv("QEV_UI_SCREENSHOT")) {
        std::string error;
        EXPECT_TRUE(test::save_screenshot(viewer_screen.display(), path, error)) << error;
    }
}

TEST_F(QevConnectViewing, PointerMovesClicksAndWheelReachTheHost) {
    // A window larger than the host's screen shows it scaled up; one of its
    // size shows it point for point.
    struct Window {
        std::string size;
        int picture_width;
    };
    for (const Window& w : {Window{"1000x600", 800}, Window{"640x480", kHostWidth}}) {
        SCOPED_TRACE(w.size);
        if (w.size != "1000x600") {
            ASSERT_NO_FATAL_FAILURE(start_viewer(w.size));
        }
        EXPECT_EQ(placed.width, w.picture_width);
        // The pointer lands on the host's point under the window's point.
        const std::vector<std::pair<int, int>> points = {{100, 80}, {520, 400}, {5, 470}, {320, 240}};
        for (const auto& [hx, hy] : points) {
            SCOPED_TRACE(std::to_string(hx) + "," + std::to_string(hy));
            const auto [wx, wy] = window_point(hx, hy);
            xdotool({"mousemove", "--window", window, std::to_string(wx), std::to_string(wy)});
            std::pair<int, int> at;
            ASSERT_TRUE(test::eventually(
                [&] {
                    at = host_pointer();
                    return std::abs(at.first - hx) <= 2 && std::abs(at.second - hy) <= 2;
                },
                kDeadlineMs))
                << "host pointer at " << at.first << "," << at.second << "; picture at " << placed.x << ","
                << placed.y << " " << placed.width << "x" << placed.height;
        }
        // Buttons and the wheel, where the pointer is now.
        for (const unsigned button : {1u, 3u, 2u, 4u, 5u}) {
            SCOPED_TRACE(button);
            xdotool({"click", std::to_string(button)});
            const Seen seen = next_press();
            EXPECT_EQ(seen.type, ButtonPress) << seen;
            EXPECT_EQ(seen.what, button) << seen;
            EXPECT_NEAR(seen.x, 320, 2) << seen;
            EXPECT_NEAR(seen.y, 240, 2) << seen;
        }
    }
}

TEST_F(QevConnectViewing, TypedKeysReachTheHostAsTheirKeysyms) {
    focus_window();
    xdotool({"type", "--delay", "30", "aZ9 bQ."});
    const std::vector<KeySym> expected = {XK_a, XK_Z, XK_9, XK_space, XK_b, XK_Q, XK_period};
    for (KeySym k : expected) {
        const Seen seen = next_press();
        EXPECT_EQ(seen, (Seen{KeyPress, k, 0, 0})) << XKeysymToString(k);
    }
}

TEST_F(QevConnectViewing, TurkishLettersReachAHostWithTheTurkishLayout) {
    // Keys travel by their place on the keyboard: both sides use the layout.
    for (const std::string& d : {viewer_screen.display(), host_screen.display()})
        ASSERT_EQ(test::run_tool("/usr/bin/setxkbmap", {"-display", d, "tr"}), 0) << d;
    focus_window();
    xdotool({"type", "--delay", "30", "\xC4\x9F\xC3\xBC\xC5\x9F" "i\xC3\xB6\xC3\xA7"});  // ğüşiöç
    const std::vector<KeySym> expected = {XK_gbreve, XK_udiaeresis, XK_scedilla, XK_i, XK_odiaeresis, XK_ccedilla};
    for (KeySym k : expected) {
        const Seen seen = next_press();
        EXPECT_EQ(seen, (Seen{KeyPress, k, 0, 0})) << XKeysymToString(k);
    }
}

TEST_F(QevConnectViewing, TheClipboardTravelsBothWays) {
    // The host's clipboard arrives on the viewer's screen.
    const std::string from_host = "from the host: \xC4\x9F\xC3\xBC 42";
    ASSERT_NO_FATAL_FAILURE(set_clipboard(host_screen.display(), from_host));
    EXPECT_TRUE(test::eventually([&] { return clipboard_of(viewer_screen.display()) == from_host; }, kDeadlineMs))
        << clipboard_of(viewer_screen.display());
    // The window with the focus sends the viewer's clipboard to the host.
    focus_window();
    const std::string from_viewer = "from the viewer: \xC5\x9F\xC3\xA7 7";
    ASSERT_NO_FATAL_FAILURE(set_clipboard(viewer_screen.display(), from_viewer));
    EXPECT_TRUE(test::eventually([&] { return clipboard_of(host_screen.display()) == from_viewer; }, kDeadlineMs))
        << clipboard_of(host_screen.display());
}

}  // namespace
}  // namespace remote
