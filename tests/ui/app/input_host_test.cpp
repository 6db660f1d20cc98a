// Input from the App's main window to a real host: a host session on a
// private X server (Xvfb) with the X11 capturer, injector and clipboard, a
// viewer session on loopback, and SDL events given to the App as the main
// loop would. What arrives is read back on the host's X server: the pointer
// where the server has it, and the key and button events a window of the
// test that covers the screen receives.
#include "tests/ui/app/app_fixture.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/viewer_session.h"
#include "session/x11/x11_layer.h"
#include "tests/session/x11/x11_test_util.h"
#include "tests/support/xvfb.h"
#include "tests/ui/app/host_fixture.h"
#include "tests/ui/app/sdl_events.h"
#include "transport/identity.h"
#include "ui/translate.h"

namespace remote::ui::test {
namespace {

using remote::test::eventually;
using remote::test::wait_event;

constexpr const char* kPassword = "551203";
constexpr const char* kXclip = "/usr/bin/xclip";

// Every text the host's clipboard was asked to hold, in order, and then the
// X11 clipboard doing it.
struct ClipboardLog {
    std::mutex mutex;  // guards texts
    std::vector<std::string> texts;

    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

class LoggedClipboard final : public Clipboard {
public:
    LoggedClipboard(std::unique_ptr<Clipboard> real, std::shared_ptr<ClipboardLog> log)
        : real_(std::move(real)), log_(std::move(log)) {}
    void set_text(const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->texts.push_back(text);
        }
        real_->set_text(text);
    }

private:
    std::unique_ptr<Clipboard> real_;
    std::shared_ptr<ClipboardLog> log_;
};

SDL_Event key_event(uint32_t window, bool down, SDL_Scancode scancode, SDL_Keycode sym, uint16_t mod = KMOD_NONE,
                    bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = scancode;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}

// The host's picture is 640 x 480; the App's 900 x 600 window shows it
// scaled by 1.25 at x 50: the first window pixel that shows picture pixel
// (px, py) is (50 + 1.25 px, 1.25 py), rounded up.
int32_t window_x(int px) { return 50 + (px * 5 + 3) / 4; }
int32_t window_y(int py) { return (py * 5 + 3) / 4; }

class InputToHost : public AppFixture {
protected:
    remote::test::Xvfb xvfb{640, 480};
    std::unique_ptr<remote::test::XClient> x;  // the test's own client of the host's server
    ::Window recorder = 0;                     // covers the screen, has the keyboard focus
    std::shared_ptr<ClipboardLog> clipboard_log = std::make_shared<ClipboardLog>();
    HostedSession hosted{kPassword};
    ViewerSession& viewer = hosted.viewer;
    std::string host_features;
    uint32_t main_id = 0;

    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(xvfb.ok());
        set_language("en");
        x = std::make_unique<remote::test::XClient>(xvfb.display());
        ASSERT_NE(x->display, nullptr);
        // Held keys would repeat on the server while a slow test waits.
        XAutoRepeatOff(x->display);
        ASSERT_NO_FATAL_FAILURE(remote::test::map_focused_window(
            x->display, 640, 480,
            KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask, recorder));
        ASSERT_NO_FATAL_FAILURE(start_host());
        start();
        main_id = SDL_GetWindowID(window.sdl_window());
        viewer.on_clipboard = [this](const std::string& text) { app->store_remote_clipboard(text); };
        ASSERT_NO_FATAL_FAILURE(hosted.connect());
        app->viewer = &viewer;
        app->viewing = true;
        ASSERT_TRUE(eventually([&] {
            app->tick();
            return window.video_width() > 0;
        })) << "no picture arrived";
        ASSERT_EQ(window.video_width(), 640);
        ASSERT_EQ(window.video_rect(), (Rect{50, 0, 800, 600}));
    }
    void TearDown() override {
        AppFixture::TearDown();  // the App disconnects the viewer
        hosted.stop();
    }

    void start_host() {
        hosted.options.encoder = "libx264";
        hosted.options.features = host_features;
        HostFactories parts = x11_host_parts(xvfb.display());
        parts.clipboard = [real = parts.clipboard, log = clipboard_log](ClipboardChange on_change,
                                                                        std::string& e) -> std::unique_ptr<Clipboard> {
            auto clipboard = real(std::move(on_change), e);
            if (!clipboard) return nullptr;
            return std::make_unique<LoggedClipboard>(std::move(clipboard), log);
        };
        ASSERT_NO_FATAL_FAILURE(hosted.start_host(parts));
    }

    // ---- SDL events as the main loop hands them to the App
    void give(const SDL_Event& e) { app->handle_event(e); }
    void key(bool down, SDL_Scancode scancode, SDL_Keycode sym, uint16_t mod = KMOD_NONE, bool repeat = false) {
        give(key_event(main_id, down, scancode, sym, mod, repeat));
    }
    void tap(SDL_Scancode scancode, SDL_Keycode sym, uint16_t mod = KMOD_NONE) {
        key(true, scancode, sym, mod);
        key(false, scancode, sym, mod);
    }
    void move(int32_t wx, int32_t wy, uint32_t state = 0) { give(motion_event(main_id, wx, wy, state)); }
    void button(bool down, uint8_t number, int32_t wx, int32_t wy) {
        give(button_event(main_id, down, number, wx, wy));
    }
    void wheel(int32_t steps_x, int32_t steps_y, bool flipped, int32_t wx, int32_t wy) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = main_id;
        e.wheel.x = steps_x;
        e.wheel.y = steps_y;
        e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
        e.wheel.mouseX = wx;
        e.wheel.mouseY = wy;
        give(e);
    }
    void window_event(uint8_t what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = main_id;
        e.window.event = what;
        give(e);
    }
    void text(const char* typed) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = main_id;
        SDL_strlcpy(e.text.text, typed, sizeof e.text.text);
        give(e);
    }
    void clipboard_changed() {
        SDL_Event e{};
        e.type = SDL_CLIPBOARDUPDATE;
        give(e);
    }

    // ---- what the host's server saw
    // A key or button event the recorder window received.
    struct Seen {
        int type = 0;          // KeyPress, KeyRelease, ButtonPress, ButtonRelease; 0: none came
        KeySym keysym = 0;     // keys: the key's unshifted symbol on the host
        unsigned button = 0;   // buttons: the X button
        int x = 0, y = 0;      // buttons: where
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    static Seen press(KeySym k) { return Seen{KeyPress, k}; }
    static Seen release(KeySym k) { return Seen{KeyRelease, k}; }

    Seen next() {
        XEvent e{};
        const bool got = wait_event(x->display, [](const XEvent& ev) {
            return ev.type == KeyPress || ev.type == KeyRelease || ev.type == ButtonPress || ev.type == ButtonRelease;
        }, e);
        if (!got) return Seen{};
        if (e.type == KeyPress || e.type == KeyRelease)
            return Seen{e.type, XkbKeycodeToKeysym(x->display, static_cast<KeyCode>(e.xkey.keycode), 0, 0)};
        return Seen{e.type, 0, e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root};
    }
    // The events up to a tap of F12 given after everything before it: the
    // host handles input in order, so what is not among them never came.
    std::vector<Seen> seen_until_sentinel() {
        tap(SDL_SCANCODE_F12, SDLK_F12);
        std::vector<Seen> out;
        for (;;) {
            const Seen s = next();
            if (s.type == 0 || s == press(XK_F12)) break;
            out.push_back(s);
        }
        EXPECT_EQ(next(), release(XK_F12));
        return out;
    }
    // Where the host's server has the pointer.
    std::pair<int, int> pointer() {
        ::Window root = 0, child = 0;
        int rx = -1, ry = -1, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(x->display, x->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    bool pointer_reaches(int px, int py) {
        return eventually([&] { return pointer() == std::make_pair(px, py); });
    }
};

class InputToTouchHost : public InputToHost {
protected:
    void SetUp() override {
        host_features = "touch";
        InputToHost::SetUp();
        ASSERT_TRUE(viewer.touch.load());
    }
};

// ---------------------------------------------------------------- the mouse

TEST_F(InputToHost, MovesAndClicksLandOnTheHostWhereThePictureShowsThem) {
    struct Case {
        int32_t wx, wy;
        int px, py;
    };
    const Case moves[] = {
        {window_x(0), window_y(0), 0, 0},
        {window_x(100), window_y(80), 100, 80},
        {849, 599, 639, 479},
        {window_x(321), window_y(17), 321, 17},
    };
    for (const Case& c : moves) {
        move(c.wx, c.wy);
        EXPECT_TRUE(pointer_reaches(c.px, c.py)) << c.px << "," << c.py;
        EXPECT_TRUE(app->pointer_in_picture);
    }
    // Left, middle, right and the two side buttons, which X numbers 8 and 9.
    const unsigned x_buttons[] = {0, 1, 2, 3, 8, 9};
    for (uint8_t b = 1; b <= 5; ++b) {
        button(true, b, window_x(200), window_y(120));
        button(false, b, window_x(200), window_y(120));
        EXPECT_EQ(next(), (Seen{ButtonPress, 0, x_buttons[b], 200, 120})) << int(b);
        EXPECT_EQ(next(), (Seen{ButtonRelease, 0, x_buttons[b], 200, 120})) << int(b);
    }
    EXPECT_EQ(app->held_buttons, 0u);
}

TEST_F(InputToHost, ADragLeavingTheWindowStaysAtThePicturesEdgeAndIsReleased) {
    button(true, 1, window_x(300), window_y(200));
    EXPECT_EQ(next(), (Seen{ButtonPress, 0, 1, 300, 200}));
    move(-80, 900, SDL_BUTTON_LMASK);
    EXPECT_TRUE(pointer_reaches(0, 479));
    move(2000, -5, SDL_BUTTON_LMASK);
    EXPECT_TRUE(pointer_reaches(639, 0));
    button(false, 1, 2000, -5);
    EXPECT_EQ(next(), (Seen{ButtonRelease, 0, 1, 639, 0}));

    // Without a button held a move off the picture sends nothing, and a
    // press there is not the host's.
    move(window_x(10), window_y(10));
    ASSERT_TRUE(pointer_reaches(10, 10));
    move(20, 300);
    EXPECT_FALSE(app->pointer_in_picture);
    button(true, 1, 20, 300);
    button(false, 1, 20, 300);
    EXPECT_TRUE(seen_until_sentinel().empty());
    EXPECT_EQ(pointer(), std::make_pair(10, 10));
}

TEST_F(InputToHost, TheWheelTurnsOnThePictureOnly) {
    struct Case {
        int32_t steps_x, steps_y;
        bool flipped;
        unsigned x_button;  // wheel up 4, down 5, left 6, right 7
    };
    const Case cases[] = {{0, 1, false, 4}, {0, -1, false, 5}, {0, 1, true, 5}, {1, 0, false, 7}, {-1, 0, false, 6}};
    // The wheel turns where the pointer is.
    move(window_x(50), window_y(60));
    ASSERT_TRUE(pointer_reaches(50, 60));
    for (const Case& c : cases) {
        wheel(c.steps_x, c.steps_y, c.flipped, window_x(50), window_y(60));
        EXPECT_EQ(next(), (Seen{ButtonPress, 0, c.x_button, 50, 60})) << c.x_button;
        EXPECT_EQ(next(), (Seen{ButtonRelease, 0, c.x_button, 50, 60})) << c.x_button;
    }
    wheel(0, 1, false, 10, 300);  // beside the picture
    wheel(0, 0, false, window_x(50), window_y(60));
    EXPECT_TRUE(seen_until_sentinel().empty());
}

TEST_F(InputToHost, TheConnectingOverlayKeepsTheMouseFromTheHost) {
    move(window_x(40), window_y(40));
    ASSERT_TRUE(pointer_reaches(40, 40));
    app->show_connecting(true);
    move(window_x(400), window_y(300));
    button(true, 1, window_x(400), window_y(300));
    button(false, 1, window_x(400), window_y(300));
    wheel(0, 1, false, window_x(400), window_y(300));
    EXPECT_TRUE(seen_until_sentinel().empty());
    EXPECT_EQ(pointer(), std::make_pair(40, 40));
    EXPECT_FALSE(app->overlay_press);
    EXPECT_EQ(app->held_buttons, 0u);
}

// ---------------------------------------------------------------- keys

TEST_F(InputToHost, KeysArriveByPositionWhateverTheLocalLayoutTypes) {
    // The host's keymap is US: the key at each position gives its US symbol.
    struct Case {
        const char* what;
        SDL_Scancode scancode;
        SDL_Keycode sym;
        uint16_t mod;
        KeySym host;
    };
    const Case cases[] = {
        {"a", SDL_SCANCODE_A, SDLK_a, KMOD_NONE, XK_a},
        {"left Shift", SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE, XK_Shift_L},
        {"A while Shift is held", SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT, XK_a},
        {"Turkish Q dotless i", SDL_SCANCODE_I, 0x131, KMOD_NONE, XK_i},
        {"Turkish Q s-cedilla", SDL_SCANCODE_SEMICOLON, 0x15F, KMOD_NONE, XK_semicolon},
        {"Turkish Q dotted i", SDL_SCANCODE_APOSTROPHE, SDLK_i, KMOD_NONE, XK_apostrophe},
        {"Turkish F f", SDL_SCANCODE_Q, SDLK_f, KMOD_NONE, XK_q},
        {"Turkish F g-breve", SDL_SCANCODE_W, 0x11F, KMOD_NONE, XK_w},
        {"Enter", SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_NONE, XK_Return},
        {"keypad 5 with Num Lock", SDL_SCANCODE_KP_5, SDLK_KP_5, KMOD_NUM, XK_KP_Begin},
        {"right Ctrl", SDL_SCANCODE_RCTRL, SDLK_RCTRL, KMOD_NONE, XK_Control_R},
    };
    for (const Case& c : cases) {
        tap(c.scancode, c.sym, c.mod);
        EXPECT_EQ(next(), press(c.host)) << c.what;
        EXPECT_EQ(next(), release(c.host)) << c.what;
    }
}

TEST_F(InputToHost, AHeldKeyGoesDownOnceAndTheHostDoesTheRepeating) {
    key(true, SDL_SCANCODE_B, SDLK_b);
    for (int i = 0; i < 3; ++i) key(true, SDL_SCANCODE_B, SDLK_b, KMOD_NONE, true);
    key(false, SDL_SCANCODE_B, SDLK_b);
    EXPECT_EQ(seen_until_sentinel(), (std::vector<Seen>{press(XK_b), release(XK_b)}));
}

TEST_F(InputToHost, TypedTextIsNotSentToAHostThatTypesByKeys) {
    text("x");
    tap(SDL_SCANCODE_Y, SDLK_y);
    EXPECT_EQ(seen_until_sentinel(), (std::vector<Seen>{press(XK_y), release(XK_y)}));
}

TEST_F(InputToHost, CtrlAltDelGoesAsItsSixKeys) {
    app->send_ctrl_alt_del();
    EXPECT_EQ(seen_until_sentinel(), (std::vector<Seen>{press(XK_Control_L), press(XK_Alt_L), press(XK_Delete),
                                                        release(XK_Delete), release(XK_Alt_L),
                                                        release(XK_Control_L)}));
    EXPECT_NE(dump().find("Ctrl+Alt+Del sent"), std::string::npos);
}

TEST_F(InputToTouchHost, LettersGoAsTextAndShortcutsAsKeys) {
    // The typed letter comes as text: the host types z, never the key a.
    key(true, SDL_SCANCODE_A, SDLK_a);
    text("z");
    key(false, SDL_SCANCODE_A, SDLK_a);
    // Ctrl+c goes as keys.
    key(true, SDL_SCANCODE_LCTRL, SDLK_LCTRL);
    tap(SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL);
    key(false, SDL_SCANCODE_LCTRL, SDLK_LCTRL);
    // Keys that type nothing go as keys.
    tap(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
    EXPECT_EQ(seen_until_sentinel(),
              (std::vector<Seen>{press(XK_z), release(XK_z), press(XK_Control_L), press(XK_c), release(XK_c),
                                 release(XK_Control_L), press(XK_BackSpace), release(XK_BackSpace)}));
}

TEST_F(InputToTouchHost, AShortcutKeyReleasedAfterItsModifierIsReleasedAtTheHost) {
    // Ctrl+d down goes as keys; Ctrl comes up first, then d, which alone
    // would be a text key: the host must still let go of it.
    key(true, SDL_SCANCODE_LCTRL, SDLK_LCTRL);
    key(true, SDL_SCANCODE_D, SDLK_d, KMOD_LCTRL);
    key(false, SDL_SCANCODE_LCTRL, SDLK_LCTRL);
    key(false, SDL_SCANCODE_D, SDLK_d);
    EXPECT_EQ(seen_until_sentinel(),
              (std::vector<Seen>{press(XK_Control_L), press(XK_d), release(XK_Control_L), release(XK_d)}));
}

// ---------------------------------------------------------------- held keys and buttons

TEST_F(InputToHost, LosingTheFocusReleasesEverythingHeldAtTheHost) {
    key(true, SDL_SCANCODE_G, SDLK_g);
    button(true, 3, window_x(100), window_y(100));
    EXPECT_EQ(next(), press(XK_g));
    EXPECT_EQ(next(), (Seen{ButtonPress, 0, 3, 100, 100}));
    window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    EXPECT_EQ(next(), release(XK_g));
    EXPECT_EQ(next(), (Seen{ButtonRelease, 0, 3, 100, 100}));
    EXPECT_EQ(app->held_buttons, 0u);
    // What comes up afterwards was let go already.
    button(false, 3, window_x(100), window_y(100));
    key(false, SDL_SCANCODE_G, SDLK_g);
    EXPECT_TRUE(seen_until_sentinel().empty());
}

TEST_F(InputToHost, WhateverTakesTheKeyboardFromThePictureReleasesHeldKeys) {
    struct Case {
        const char* what;
        std::function<void()> take;
    };
    const Case cases[] = {
        {"the connecting overlay", [&] { app->show_connecting(true); }},
        {"the end of the session", [&] { app->finish_session(""); }},
        {"a panel over the picture", [&] { app->release_held_keys(); }},
    };
    for (const Case& c : cases) {
        app->show_connecting(false);
        app->viewing = true;
        key(true, SDL_SCANCODE_H, SDLK_h);
        EXPECT_EQ(next(), press(XK_h)) << c.what;
        c.take();
        EXPECT_EQ(next(), release(XK_h)) << c.what;
    }
}

// ---------------------------------------------------------------- the cursor

TEST_F(InputToHost, TheHostsCursorShowsOverThePictureOnly) {
    // The host's server shows its root cursor: the shape arrives.
    ASSERT_TRUE(eventually([&] {
        app->tick();
        return app->cursor_serial != 0;
    }));
    EXPECT_EQ(app->cursor_serial, viewer.cursor_changes());
    EXPECT_TRUE(app->remote_cursor_visible);
    move(window_x(10), window_y(10));
    EXPECT_TRUE(app->pointer_in_picture);
    move(10, 10);
    EXPECT_FALSE(app->pointer_in_picture);
    app->finish_session("");
    EXPECT_EQ(app->cursor_serial, 0);
    EXPECT_EQ(app->remote_cursor, nullptr);
    EXPECT_FALSE(app->pointer_in_picture);
}

// ---------------------------------------------------------------- the clipboard

class ClipboardToHost : public InputToHost {
protected:
    std::vector<std::unique_ptr<remote::test::ChildProcess>> owners;

    // Copies text on the host with xclip, which serves it until another
    // client takes the clipboard.
    void copy_on_host(const std::string& text) {
        auto owner = std::make_unique<remote::test::ChildProcess>(
            kXclip, std::vector<std::string>{"-display", xvfb.display(), "-selection", "clipboard", "-i", "-quiet"});
        ASSERT_TRUE(owner->started());
        ASSERT_TRUE(owner->write_stdin(text));
        owner->close_stdin();
        owners.push_back(std::move(owner));
    }
    std::string paste_on_host() {
        std::string out;
        const int code = remote::test::run_tool(
            kXclip, {"-display", xvfb.display(), "-selection", "clipboard", "-o"}, &out);
        return code == 0 ? out : std::string();
    }
    // Sets the local clipboard as another program would and tells the App.
    void copy_here(const std::string& text) {
        ASSERT_EQ(SDL_SetClipboardText(text.c_str()), 0) << SDL_GetError();
        clipboard_changed();
    }
    // The clipboard texts the host received: everything sent before is in
    // once the sentinel key arrived.
    std::vector<std::string> host_received() {
        seen_until_sentinel();
        return clipboard_log->get();
    }
};

TEST_F(ClipboardToHost, TextCopiedHereReachesTheHostFromTheFocusedWindow) {
    window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    copy_here("copied\r\nhere");
    EXPECT_EQ(host_received(), std::vector<std::string>{"copied\nhere"});
    EXPECT_TRUE(eventually([&] { return paste_on_host() == "copied\nhere"; }));
    // The same text again is no change.
    copy_here("copied\nhere");
    EXPECT_EQ(host_received(), std::vector<std::string>{"copied\nhere"});
}

TEST_F(ClipboardToHost, AWindowWithoutTheFocusKeepsItsClipboardUntilItGetsTheFocus) {
    window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    copy_here("meant for another session");
    copy_here("copied in another program");
    EXPECT_TRUE(host_received().empty());
    window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    EXPECT_EQ(host_received(), std::vector<std::string>{"copied in another program"});
}

TEST_F(ClipboardToHost, NothingIsSharedWhileClipboardSharingIsOff) {
    app->settings.clipboard = false;
    window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    copy_here("private");
    EXPECT_TRUE(host_received().empty());
    // The host's text arrives and is dropped: the local clipboard keeps its own.
    copy_on_host("from the host");
    ASSERT_TRUE(eventually([&] {
        MutexLock lock(app->clipboard_lock);
        return app->remote_clipboard_pending;
    }));
    app->tick();
    EXPECT_EQ(local_clipboard_text(), "private");
}

TEST_F(ClipboardToHost, TextCopiedOnTheHostArrivesHereAndIsNotSentBack) {
    window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    copy_on_host("from\r\nthe host");
    ASSERT_TRUE(eventually([&] {
        app->tick();
        return local_clipboard_text() == "from\nthe host";
    }));
    // The change this causes on the local clipboard stays here, also when
    // it reads back without the carriage return.
    clipboard_changed();
    EXPECT_TRUE(host_received().empty());
}

TEST_F(ClipboardToHost, TheToolbarsClipboardButtonSaysWhatItDid) {
    struct Case {
        bool sharing;
        const char* clipboard;
        const char* toast;
        std::vector<std::string> received;
    };
    const Case cases[] = {
        {false, "kept here", "Clipboard sharing is off in Settings", {}},
        {true, "", "The clipboard is empty", {}},
        {true, "sent by the button", "Clipboard sent to the remote device", {"sent by the button"}},
    };
    for (const Case& c : cases) {
        app->settings.clipboard = c.sharing;
        ASSERT_EQ(SDL_SetClipboardText(c.clipboard), 0);
        app->send_clipboard();
        EXPECT_NE(dump().find(c.toast), std::string::npos) << c.toast;
        EXPECT_EQ(host_received(), c.received) << c.toast;
    }
}

}  // namespace
}  // namespace remote::ui::test
