/*
 * Checks the X11 injector against a private Xvfb server. A fixture maps a focused full-screen
 * window on its own client connection, drives the injector with input events and reads the
 * resulting X events back through that connection. Helpers read the server's keyboard mapping
 * directly, so tests can see spare keycodes appear and vanish or work on a deliberately shifted
 * keymap. Typed text is checked by collecting key presses up to an Escape sentinel and translating
 * them on a fresh connection. Further tests cover release ordering, lost servers, thread hand-off
 * on close and the UTF-8 decoder.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "session/x11/x11_display.h"
#include "session/x11/x11_keys.h"
#include "session/x11/x11_layer.h"
#include "tests/session/x11/x11_test_util.h"
#include "tests/support/xvfb.h"

namespace remote {
namespace {

using test::XClient;

// The server's keyboard mapping as it is now: per keysyms for each keycode
// from min to max; no keysyms when it cannot be read.
struct Keymap {
    int min = 0;
    int max = 0;
    int per = 0;
    // Flattened row by row: the keysym in column c of keycode k sits at (k - min) * per + c.
    std::vector<KeySym> keysyms;
};

// Sets min, max and per before asking for the map, so on failure they may hold values while
// keysyms stays empty; callers test keysyms.empty() rather than the counts.
Keymap read_keymap(Display* d) {
    Keymap keymap;
    XDisplayKeycodes(d, &keymap.min, &keymap.max);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(keymap.min), keymap.max - keymap.min + 1, &keymap.per);
    if (map) {
        // The count is the number of keycodes times per, e.g. min 8 and max 255 with per 7 give
        // 248 * 7 keysyms; they are copied out before XFree releases Xlib's buffer.
        keymap.keysyms.assign(map, map + static_cast<size_t>(keymap.max - keymap.min + 1) * keymap.per);
        XFree(map);
    }
    return keymap;
}

// The code point a keysym types, 0 for keys that type nothing.
char32_t keysym_to_char(KeySym keysym) {
    if (keysym == XK_Return) return U'\n';
    if (keysym == XK_Tab) return U'\t';
    // Latin-1 keysyms equal their code points, e.g. 0xFC types U+00FC.
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return static_cast<char32_t>(keysym);
    // Unicode keysyms are 0x1000000 plus the code point, e.g. 0x100011F types U+011F.
    if (keysym >= 0x1000100 && keysym <= 0x110FFFF) return static_cast<char32_t>(keysym - 0x1000000);
    return 0;
}

// A window over the whole 1280 x 720 screen that has the keyboard focus and
// takes every pointer and key event.
class InjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok());
        client_ = std::make_unique<XClient>(server_.display());
        // The window is mapped and focused before the injector exists, and ASSERT_NO_FATAL_FAILURE
        // stops SetUp if the helper's own assertions fail.
        ASSERT_NO_FATAL_FAILURE(test::map_focused_window(client_->display, 1280, 720,
                                                         KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                                             ButtonReleaseMask | PointerMotionMask |
                                                             StructureNotifyMask,
                                                         window_));
        injector_ = make();
        ASSERT_NE(injector_, nullptr);
    }

    std::unique_ptr<Injector> make() {
        std::string error;
        auto injector = make_x11_injector(server_.display(), error);
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void; SetUp asserts on the result instead.
        EXPECT_NE(injector, nullptr) << error;
        return injector;
    }

    // The picture size defaults to the screen size, so without a chosen monitor a picture point
    // maps to the same root point, as the button test's x_root of 50 shows.
    void inject(const InputEvent& event, uint32_t width = 1280, uint32_t height = 720) {
        injector_->inject(event, width, height);
    }

    // A key pressed and let go again.
    void tap(uint16_t usage) {
        inject(input_key(usage, true));
        inject(input_key(usage, false));
    }

    // A button pressed and let go again.
    void click(uint8_t number) {
        inject(input_button(number, true));
        inject(input_button(number, false));
    }

    // The next event of one of the given types.
    XEvent next(std::initializer_list<int> types) {
        // Zero-initialised so that on a time-out the returned type is 0, which matches no event
        // type and ends the callers' loops that test event.type.
        XEvent event{};
        const bool got = test::wait_event(client_->display, [&](const XEvent& e) {
            for (int t : types) {
                if (e.type == t) return true;
            }
            return false;
        }, event);
        EXPECT_TRUE(got) << "no event came";
        return event;
    }

    XEvent next_motion() { return next({MotionNotify}); }
    XEvent next_button() { return next({ButtonPress, ButtonRelease}); }
    XEvent next_key() { return next({KeyPress, KeyRelease}); }

    // A key event's keysym without modifiers.
    KeySym plain_keysym(const XEvent& event) {
        // Group 0, level 0: the keysym before Shift, Caps Lock or other modifiers apply.
        return XkbKeycodeToKeysym(client_->display, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
    }

    // Reads key presses up to the first Escape and returns the characters
    // they typed. The keys are looked up on a fresh connection, which reads
    // the whole keymap as it is now: the characters' spare keycodes stay
    // mapped while the injector lives, and the result then does not depend
    // on when this connection's Xlib noticed each keymap change.
    std::u32string typed_until_sentinel() {
        // Taken from this connection's mapping; Escape is an ordinary evdev key, not one of the
        // injector's spare keycodes.
        const unsigned escape = XKeysymToKeycode(client_->display, XK_Escape);
        std::vector<XKeyEvent> presses;
        for (;;) {
            XEvent event = next({KeyPress});
            // Stops at the sentinel or at a time-out, whose zeroed event is not a KeyPress.
            if (event.type != KeyPress || event.xkey.keycode == escape) break;
            presses.push_back(event.xkey);
        }
        XClient fresh(server_.display());
        std::u32string out;
        for (XKeyEvent press : presses) {
            // Swapping the display makes XLookupString use the fresh connection's keymap while
            // keeping the event's own modifier state.
            press.display = fresh.display;
            char buffer[16];
            KeySym keysym = NoSymbol;
            // The keysym follows the press's state field, so a Shift or Caps Lock in effect while
            // typing shows up in the result.
            XLookupString(&press, buffer, sizeof(buffer), &keysym, nullptr);
            // Keys that type nothing, such as modifiers, give 0 and are skipped.
            if (char32_t c = keysym_to_char(keysym)) out.push_back(c);
        }
        return out;
    }

    test::Xvfb server_{1280, 720};
    std::unique_ptr<XClient> client_;
    Window window_ = 0;
    std::unique_ptr<Injector> injector_;
};

TEST_F(InjectorTest, MotionLandsOnTheSelectedMonitorScaledFromThePicture) {
    injector_->set_monitor(Monitor{100, 50, 400, 300, false, "m"});
    struct Case {
        uint16_t x, y;
        uint32_t picture_width, picture_height;
        int root_x, root_y;
    };
    // Monitor at (100, 50), 400 x 300: x 400 of an 800-wide picture lands at 100 + 400 * 400 / 800
    // = 300, and y 300 at 50 + 300 * 300 / 600 = 200; 799 gives 499.5, which truncates to 499.
    const Case cases[] = {
        {400, 300, 800, 600, 300, 200},
        {0, 0, 800, 600, 100, 50},
        {799, 599, 800, 600, 499, 349},
        {10, 10, 20, 20, 300, 200},
        {30, 30, 20, 20, 700, 500},  // beyond the picture: beyond the monitor
    };
    for (const Case& c : cases) {
        inject(input_move(c.x, c.y), c.picture_width, c.picture_height);
        const XEvent event = next_motion();
        EXPECT_EQ(event.xmotion.x_root, c.root_x) << c.x << "," << c.y;
        EXPECT_EQ(event.xmotion.y_root, c.root_y) << c.x << "," << c.y;
    }
}

TEST_F(InjectorTest, MotionUsesThePrimaryMonitorUntilOneIsSetAndIgnoresEmptyPictures) {
    // A zero-width picture gives no motion, so the event read is the second move's: 320 of 640
    // scales to 640 of 1280 and 180 of 360 to 360 of 720.
    inject(input_move(100, 100), 0, 600);  // ignored
    inject(input_move(320, 180), 640, 360);
    XEvent event = next_motion();
    EXPECT_EQ(event.xmotion.x_root, 640);
    EXPECT_EQ(event.xmotion.y_root, 360);
}

TEST_F(InjectorTest, ButtonsOneToFiveArrive) {
    inject(input_move(50, 60));
    next_motion();
    // Indexed by the input button number; index 0 is unused.
    const unsigned expected[] = {0, 1, 2, 3, 8, 9};  // 4 and 5 are back and forward
    for (uint8_t b = 1; b <= 5; ++b) {
        click(b);
        XEvent press = next_button();
        XEvent release = next_button();
        EXPECT_EQ(press.type, ButtonPress);
        EXPECT_EQ(press.xbutton.button, expected[b]);
        EXPECT_EQ(press.xbutton.x_root, 50);
        EXPECT_EQ(release.type, ButtonRelease);
        EXPECT_EQ(release.xbutton.button, expected[b]);
    }
    // Buttons 0 and 6 give no event, so the next button event read is button 1's press.
    inject(input_button(6, true));  // ignored
    inject(input_button(0, true));  // ignored
    inject(input_button(1, true));
    XEvent press = next_button();
    EXPECT_EQ(press.xbutton.button, 1u);
    // Let go so that no button stays held when the fixture is torn down.
    inject(input_button(1, false));
}

TEST_F(InjectorTest, WheelTurnsInBothAxes) {
    inject(input_move(50, 60));
    next_motion();
    struct Case {
        int16_t dx, dy;
        std::vector<unsigned> buttons;
    };
    // dy 2 gives two button-4 steps and dx -1 one button-6 step, vertical first; 50 and -30 are
    // capped at 20 steps each.
    const std::vector<Case> cases = {
        {-1, 2, {4, 4, 6}},  // vertical first
        {1, -1, {5, 7}},
        {0, 50, std::vector<unsigned>(20, 4)},  // at most 20 steps
        {-30, 0, std::vector<unsigned>(20, 6)},
    };
    for (const Case& c : cases) {
        inject(input_wheel(c.dx, c.dy));
        // No wheel step is ever button 1, so its press ends the collection; wheel releases are
        // skipped because only ButtonPress is read.
        click(1);  // marks the end
        std::vector<unsigned> got;
        for (;;) {
            XEvent event = next({ButtonPress});
            if (event.type != ButtonPress || event.xbutton.button == 1) break;
            got.push_back(event.xbutton.button);
        }
        EXPECT_EQ(got, c.buttons) << c.dx << "," << c.dy;
    }
}

TEST_F(InjectorTest, KeysArriveByTheirPosition) {
    struct Case {
        uint16_t usage;
        int evdev;
        KeySym keysym;
    };
    // Each row pairs a USB HID usage with its evdev code and the keysym expected in the evdev
    // keymap; the X keycode is the evdev code plus 8.
    const Case cases[] = {
        {0x04, 30, XK_a},          {0x14, 16, XK_q},          {0x1D, 44, XK_z},
        {0x1E, 2, XK_1},           {0x27, 11, XK_0},          {0x28, 28, XK_Return},
        {0x29, 1, XK_Escape},      {0x2A, 14, XK_BackSpace},  {0x2B, 15, XK_Tab},
        {0x2C, 57, XK_space},      {0x2D, 12, XK_minus},      {0x38, 53, XK_slash},
        {0x3A, 59, XK_F1},         {0x43, 68, XK_F10},        {0x45, 88, XK_F12},
        {0x46, 99, XK_Print},      {0x48, 119, XK_Pause},     {0x49, 110, XK_Insert},
        {0x4A, 102, XK_Home},      {0x4B, 104, XK_Prior},     {0x4C, 111, XK_Delete},
        {0x4D, 107, XK_End},       {0x4E, 109, XK_Next},      {0x4F, 106, XK_Right},
        {0x50, 105, XK_Left},      {0x51, 108, XK_Down},      {0x52, 103, XK_Up},
        {0x54, 98, XK_KP_Divide},  {0x55, 55, XK_KP_Multiply}, {0x56, 74, XK_KP_Subtract},
        {0x57, 78, XK_KP_Add},     {0x58, 96, XK_KP_Enter},   {0x59, 79, XK_KP_End},
        {0x5D, 76, XK_KP_Begin},   {0x62, 82, XK_KP_Insert},  {0x63, 83, XK_KP_Delete},
        {0xE0, 29, XK_Control_L},  {0xE1, 42, XK_Shift_L},    {0xE2, 56, XK_Alt_L},
        {0xE3, 125, XK_Super_L},   {0xE4, 97, XK_Control_R},  {0xE5, 54, XK_Shift_R},
        {0xE7, 126, XK_Super_R},
    };
    for (const Case& c : cases) {
        tap(c.usage);
        XEvent press = next_key();
        XEvent release = next_key();
        EXPECT_EQ(press.type, KeyPress) << std::hex << c.usage;
        EXPECT_EQ(press.xkey.keycode, static_cast<unsigned>(c.evdev + 8)) << std::hex << c.usage;
        EXPECT_EQ(plain_keysym(press), c.keysym) << std::hex << c.usage;
        EXPECT_EQ(release.type, KeyRelease) << std::hex << c.usage;
        EXPECT_EQ(release.xkey.keycode, press.xkey.keycode);
    }
}

TEST_F(InjectorTest, KeysWithoutARowSendNothing) {
    // None of these usages yields a key event, so the first key event read must be Escape's.
    for (uint16_t usage : {0x00, 0x03, 0x66, 0x70, 0x90}) tap(usage);
    inject(input_key(0x29, true));
    XEvent press = next_key();
    EXPECT_EQ(plain_keysym(press), static_cast<KeySym>(XK_Escape));
    inject(input_key(0x29, false));
}

TEST_F(InjectorTest, TextIsTypedIncludingCharactersOutsideTheKeymap) {
    const std::string typed = "Hello, World! 09 ~\xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB1\xC3\xB6\xC3\xA7"  // ğüşıöç
                              "\xC4\x9E\xC3\x9C\xC5\x9E\xC4\xB0\xC3\x96\xC3\x87"                      // ĞÜŞİÖÇ
                              " \xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80\t1\n2\r3";                    // €中😀
    inject(input_text(typed));
    tap(0x29);  // Escape marks the end
    std::u32string expected = utf8_to_utf32(typed);
    for (auto& c : expected) {
        // Carriage return and newline are both typed as Return, which reads back as a newline.
        if (c == U'\r') c = U'\n';
    }
    EXPECT_EQ(typed_until_sentinel(), expected);
}

TEST_F(InjectorTest, TextFollowsShiftAndCapsLock) {
    // With Caps Lock on, "aA" still types "aA".
    tap(0x39);
    inject(input_text("aA!"));
    tap(0x39);
    // With Shift held, "b1" still types "b1".
    inject(input_key(0xE1, true));
    inject(input_text("b1"));
    inject(input_key(0xE1, false));
    tap(0x29);
    EXPECT_EQ(typed_until_sentinel(), U"aA!b1");
}

TEST_F(InjectorTest, SpareKeycodesAreEmptiedWhenTheInjectorGoes) {
    Display* d = client_->display;
    // Returns the first keycode holding the keysym anywhere in its row, found as min + i / per, or
    // 0 when none does.
    auto keycode_of = [d](KeySym keysym) {
        const Keymap keymap = read_keymap(d);
        int found = 0;
        for (size_t i = 0; i < keymap.keysyms.size() && !found; ++i) {
            if (keymap.keysyms[i] == keysym) found = keymap.min + static_cast<int>(i) / keymap.per;
        }
        return found;
    };
    inject(input_text("\xC4\x9F"));  // ğ
    // Waiting for the press ensures the injector has mapped ğ to a spare keycode before the keymap
    // is read.
    XEvent press = next({KeyPress});
    EXPECT_NE(keycode_of(0x100011F), 0);
    // Destroying the injector must clear that spare keycode again.
    injector_.reset();
    EXPECT_EQ(keycode_of(0x100011F), 0);
    (void)press;
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfKeysThenButtons) {
    inject(input_move(10, 10));
    next_motion();
    inject(input_key(0xE1, true));
    inject(input_key(0x04, true));
    inject(input_button(3, true));
    inject(input_button(1, true));
    for (int i = 0; i < 4; ++i) next({KeyPress, ButtonPress});
    injector_->release_all();
    std::vector<std::pair<int, unsigned>> got;
    for (int i = 0; i < 4; ++i) {
        XEvent event = next({KeyRelease, ButtonRelease});
        got.emplace_back(event.type, event.type == KeyRelease ? event.xkey.keycode : event.xbutton.button);
    }
    const std::vector<std::pair<int, unsigned>> expected = {
        {KeyRelease, 30 + 8}, {KeyRelease, 42 + 8}, {ButtonRelease, 1}, {ButtonRelease, 3}};
    EXPECT_EQ(got, expected);

    // A second release_all has nothing left to release; ReleaseKeys does the same.
    const InputEvent release = input_release_keys();
    inject(input_key(0xE0, true));
    next({KeyPress});
    // ReleaseKeys lets go of the held Control, whose release is the next key or button event.
    inject(release);
    XEvent event = next({KeyRelease, ButtonRelease});
    EXPECT_EQ(event.xkey.keycode, 29u + 8);
    injector_->release_all();
    inject(input_key(0x29, true));
    // If this release_all had sent any release, that event would arrive before Escape's press.
    event = next({KeyPress, KeyRelease, ButtonRelease});
    EXPECT_EQ(event.type, KeyPress);
    inject(input_key(0x29, false));
}

TEST_F(InjectorTest, DestroyingTheInjectorReleasesWhatItHolds) {
    inject(input_key(0xE2, true));
    inject(input_button(2, true));
    next({KeyPress});
    next({ButtonPress});
    injector_.reset();
    XEvent first = next({KeyRelease, ButtonRelease});
    XEvent second = next({KeyRelease, ButtonRelease});
    EXPECT_EQ(first.type, KeyRelease);
    EXPECT_EQ(first.xkey.keycode, 56u + 8);
    EXPECT_EQ(second.type, ButtonRelease);
    EXPECT_EQ(second.xbutton.button, 2u);
}

TEST_F(InjectorTest, CtrlAltDeleteIsTypedWhenNoServiceListens) {
    inject(input_key(0xE0, true));
    // Usage 0xE6 is sent as evdev 100, so right Alt, Control and Delete reach the window as
    // ordinary keys.
    inject(input_key(0xE6, true));
    inject(input_key(0x4C, true));
    inject(input_key(0x4C, false));
    inject(input_key(0xE6, false));
    inject(input_key(0xE0, false));
    std::vector<unsigned> pressed;
    for (int i = 0; i < 3; ++i) pressed.push_back(next({KeyPress}).xkey.keycode);
    EXPECT_EQ(pressed, (std::vector<unsigned>{29 + 8, 100 + 8, 111 + 8}));
}

TEST_F(InjectorTest, ALostServerEndsNothing) {
    // A connection of our own watches the server: once it reports the loss,
    // the calls below certainly ran against a lost connection. (Connecting
    // anew afterwards would not tell: a server started meanwhile by another
    // test may have taken the same display number.)
    std::string error;
    Display* watcher = x11::open_display(server_.display(), error);
    ASSERT_NE(watcher, nullptr) << error;
    server_.kill_now();
    // Motion, key presses and text with a spare-keycode character all go to the dead server; the
    // test only requires that none of them crashes or blocks.
    for (int i = 0; i < 50; ++i) {
        inject(input_move(static_cast<uint16_t>(i), 5));
        inject(input_key(0x04, true));
        inject(input_text("x\xC4\x9F"));
    }
    injector_->release_all();
    injector_.reset();
    std::string text;
    EXPECT_FALSE(x11::sync_ok(watcher, text));
    EXPECT_TRUE(x11::display_lost(watcher));
    x11::close_display(watcher);
}

// Input goes in on one thread; the injector goes away on another one once
// the server died, while the input thread still lives (a new thread could
// take over the identity of a finished one).
TEST_F(InjectorTest, ALostServerSeenByTheInputThreadStillLetsTheOwnerClose) {
    server_.kill_now();
    std::promise<void> done;
    std::promise<void> release;
    std::thread input([&] {
        for (int i = 0; i < 50; ++i) {
            inject(input_move(static_cast<uint16_t>(i), 5));
            inject(input_key(0x04, true));
        }
        done.set_value();
        release.get_future().wait();
    });
    done.get_future().wait();
    Injector* injector = injector_.release();
    // finishes_within bounds the delete, so a close that waits on the still-living input thread
    // fails the test instead of hanging it.
    const bool closed = test::finishes_within([injector] { delete injector; });
    release.set_value();
    input.join();
    EXPECT_TRUE(closed);
}

// A server whose keymap is not evdev's: every keysym sits one keycode higher.
TEST(X11InjectorKeysyms, KeysGoByKeysymWhenTheKeymapIsNotEvdev) {
    test::Xvfb server(640, 480);
    ASSERT_TRUE(server.ok());
    XClient client(server.display());
    Display* d = client.display;
    const Keymap keymap = read_keymap(d);
    ASSERT_FALSE(keymap.keysyms.empty());
    const int min = keymap.min;
    const int max = keymap.max;
    const int per = keymap.per;
    std::vector<KeySym> shifted(static_cast<size_t>(max - min + 1) * per, NoSymbol);
    // Moves each keycode's row up by one; the lowest keycode is left with NoSymbol, and the
    // highest keycode's original row is dropped.
    for (int k = min; k < max; ++k) {
        for (int c = 0; c < per; ++c) shifted[(k + 1 - min) * per + c] = keymap.keysyms[(k - min) * per + c];
    }
    XChangeKeyboardMapping(d, min, per, shifted.data(), max - min + 1);
    XSync(d, False);

    Window window = 0;
    ASSERT_NO_FATAL_FAILURE(test::map_focused_window(d, 640, 480, KeyPressMask | StructureNotifyMask, window));

    XEvent event;
    std::string error;
    auto injector = make_x11_injector(server.display(), error);
    ASSERT_NE(injector, nullptr) << error;
    for (uint16_t usage : {0x28, 0x04, 0x3A}) {
        injector->inject(input_key(usage, true), 640, 480);
        injector->inject(input_key(usage, false), 640, 480);
        ASSERT_TRUE(test::wait_event(d, [](const XEvent& e) { return e.type == KeyPress; }, event));
        const unsigned evdev = usage_to_evdev(usage);
        // The injector must find each key by keysym, one above its evdev keycode plus 8.
        EXPECT_EQ(event.xkey.keycode, evdev + 8 + 1) << std::hex << usage;
        EXPECT_EQ(XkbKeycodeToKeysym(d, static_cast<KeyCode>(event.xkey.keycode), 0, 0), usage_to_keysym(usage));
    }
}

TEST(X11Injector, FactoryFailsWithoutAServer) {
    std::string error;
    // Relies on no server listening on display 65000.
    EXPECT_EQ(make_x11_injector(":65000", error), nullptr);
    EXPECT_NE(error.find("cannot open display"), std::string::npos) << error;
}

TEST(Utf8ToUtf32, DecodesAndReplacesBadBytes) {
    struct Case {
        std::string bytes;
        std::u32string expected;
    };
    // Invalid bytes each become U+FFFD: \xC3\x28 gives one for the broken lead byte and keeps the
    // '(', and a surrogate or a value above U+10FFFF gives one per byte.
    const Case cases[] = {
        {"", U""},
        {"a\tb", U"a\tb"},
        {"\xC3\xBC", U"\u00FC"},
        {"\xE2\x82\xAC", U"\u20AC"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xC3\x28", U"\uFFFD("},
        {"\xE2\x82", U"\uFFFD\uFFFD"},           // cut short
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xC0\x80", std::u32string(1, U'\0')},  // over-long forms are taken as their value
        {"\x80\xFFz", U"\uFFFD\uFFFDz"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_to_utf32(c.bytes), c.expected) << c.bytes;
}

}  // namespace
}  // namespace remote
