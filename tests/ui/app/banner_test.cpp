// The pop-up window of the host side: the consent dialog and the "being
// controlled" banner as the App shows them for a host's status, their
// placement, and how they look on a real X screen.
#include "tests/ui/app/app_fixture.h"
#include "tests/ui/app/test_helpers.h"

#include <SDL.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ui/banner.h"
#include "ui/translate.h"
#include "ui/widgets.h"
// Last: Xlib's macros would clash with the names above.
#include "tests/ui/x11_screen.h"
#include <X11/extensions/XTest.h>

namespace remote::ui::test {
namespace {

// Reads a button's caption through button_label, which takes a non-const object, hence the cast; a
// button without a label gives an empty string, so a comparison fails instead of dereferencing
// null.
std::string label_text(const kit::Obj* button) {
    const kit::Label* l = button_label(const_cast<kit::Obj*>(button));
    return l ? l->text() : std::string();
}

// A host status that carries only a pending consent request: the id tells requests apart (the same
// id keeps the user's toggles and stays hidden once answered, a new id resets both), and seconds
// is the time left.
HostStatus request(uint64_t id, int seconds, const std::string& name = "Ada Lovelace",
                   const std::string& address = "127.0.0.1:50123") {
    HostStatus s;
    s.consent_pending = true;
    s.consent_id = id;
    s.consent_seconds_left = seconds;
    s.consent_name = name;
    s.consent_address = address;
    return s;
}

// A host status with a connected viewer and what it may do; the monitor at 100,100 sized 800x500
// and named FAKE1 is what the banner tests later read back as the banner's area.
HostStatus controlled(const std::string& name, bool control = true, bool clipboard = true, bool blocked = false) {
    HostStatus s;
    s.viewer_connected = true;
    s.viewer_name = name;
    s.viewer_address = "127.0.0.1:50123";
    s.control = control;
    s.clipboard = clipboard;
    s.input_blocked = blocked;
    s.monitor = Monitor{100, 100, 800, 500, true, "FAKE1"};
    return s;
}

// ---------------------------------------------------------------- pure parts

TEST(ConsentClickGuard, PressesActOnlyFromSevenTenthsOfASecondAfterANewRequest) {
    // The clock starts at 5 s, not zero, so every case is measured from restart() and not from the
    // clock's origin.
    int64_t clock = 5'000'000;
    ConsentClickGuard guard([&] { return clock; });
    EXPECT_TRUE(guard.accepts());  // nothing shown yet
    // Marks a new request: from now on accepts() is false until 700'000 µs have passed.
    guard.restart();
    struct Case {
        int64_t after_us;
        bool accepts;
    };
    // The cases bracket the threshold: 699'999 µs after the restart is still refused and exactly
    // 700'000 µs is accepted, so the boundary is inclusive.
    for (const Case& c : {Case{0, false}, Case{200'000, false}, Case{699'999, false}, Case{700'000, true},
                          Case{5'000'000, true}}) {
        clock = 5'000'000 + c.after_us;
        EXPECT_EQ(guard.accepts(), c.accepts) << c.after_us;
    }
    guard.restart();  // another request: quiet again
    EXPECT_FALSE(guard.accepts());
}

TEST(BannerPlacement, FollowsTheUsableAreaTheMonitorAndATaskBarAtTheTop) {
    const Rect usable{0, 0, 1920, 1040};  // a task bar at the bottom of the first display
    const std::vector<DisplayBounds> displays = {
        {Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1040}, true},
        {Rect{1920, 0, 1280, 1024}, Rect{1920, 40, 1280, 984}, true},  // task bar at its top
        {Rect{3200, 0, 800, 600}, Rect{}, false},                       // usable bounds unreadable
    };
    // The fifth field is true only for the first area, the one the cases below call the primary
    // monitor.
    const BannerArea first{0, 0, 1920, 1080, true, "A"};
    const BannerArea second{1920, 0, 1280, 1024, false, "B"};
    const BannerArea third{3200, 0, 800, 600, false, "C"};
    const BannerArea low_on_second{1920, 300, 1280, 700, false, "B"};  // starts below the bar
    // A zero-sized area makes place_banner_window fall back to the usable area, just as a null
    // area does.
    const BannerArea no_width{500, 500, 0, 0, false, ""};
    struct Case {
        const char* what;
        int mode;
        const BannerArea* area;
        Point expected;
    };
    // Worked: the 400x300 dialog goes to the usable area's bottom right with a 24 px margin, x =
    // 1920-400-24 = 1496 and y = 1040-300-24 = 716, whatever area is passed; the 500 px banner is
    // centred on its area, e.g. 1920+(1280-500)/2 = 2310 on the second display, at y 40 below that
    // display's bar, 300 where the area starts lower, and 0 where usable bounds are unknown.
    const Case cases[] = {
        {"consent dialog: bottom right of the usable area", 1, &second, {1920 - 400 - 24, 1040 - 300 - 24}},
        {"banner over the primary monitor", 2, &first, {(1920 - 500) / 2, 0}},
        {"banner below the second display's top task bar", 2, &second, {1920 + (1280 - 500) / 2, 40}},
        {"banner on an area that starts below the bar", 2, &low_on_second, {1920 + (1280 - 500) / 2, 300}},
        {"banner where the usable bounds are unknown", 2, &third, {3200 + (800 - 500) / 2, 0}},
        {"banner without an area: over the usable area", 2, nullptr, {(1920 - 500) / 2, 0}},
        {"banner on an area without width: over the usable area", 2, &no_width, {(1920 - 500) / 2, 0}},
    };
    for (const Case& c : cases) {
        // Mode 1 is the consent dialog at 400x300 and mode 2 the banner at 500x60; the sizes are
        // given here, not measured from a window.
        const int32_t h = c.mode == 1 ? 300 : 60;
        const int32_t w = c.mode == 1 ? 400 : 500;
        EXPECT_EQ(place_banner_window(c.mode, w, h, usable, c.area, displays), c.expected) << c.what;
    }
}

TEST(BannerHover, CountsTheWindowAndSixPixelsBelowIt) {
    // The window covers x 100..499 and y 0..59; hover reaches six rows further down, to y 65
    // inclusive, so 66, x 500, x 99 and y -1 are all outside.
    const Rect window{100, 0, 400, 60};
    struct Case {
        int32_t x, y;
        bool over;
    };
    for (const Case& c : {Case{100, 0, true}, Case{499, 59, true}, Case{300, 65, true}, Case{300, 66, false},
                          Case{500, 10, false}, Case{99, 10, false}, Case{300, -1, false}}) {
        EXPECT_EQ(pointer_over_banner(c.x, c.y, window), c.over) << c.x << "," << c.y;
    }
}

TEST(BannerModeText, SaysWhatTheViewerMayDo) {
    struct Case {
        bool blocked, control, clipboard;
        std::string text;
    };
    // The last case shows that a paused input wins: "input paused" replaces the text whatever
    // control and clipboard say.
    for (const Case& c : {Case{false, true, true, "mouse, keyboard and clipboard on"},
                          Case{false, false, true, "view only, clipboard on"},
                          Case{false, true, false, "mouse and keyboard on"}, Case{false, false, false, "view only"},
                          Case{true, true, true, "input paused"}}) {
        EXPECT_EQ(banner_mode_text(c.blocked, c.control, c.clipboard), c.text);
    }
}

// Uses the fixture only for its kit and main window display; no App is started here.
class SteadyText : public AppFixture {};

TEST_F(SteadyText, AClockKeepsItsWidthWhileItsDigitsChange) {
    // An empty label on the main window's screen, which set_steady_text then fills.
    kit::Label* l = label(display().active_screen(), "", theme::font_body_semibold(), theme::text);
    std::vector<int32_t> widths;
    // set_steady_text should give the label one width for any digits, so a countdown does not
    // shift its neighbours as the time changes.
    for (const char* t : {"11:11", "10:08", "47:59", "00:00"}) {
        set_steady_text(l, t, theme::font_body_semibold(), kit::TextAlign::Center);
        display().update_layout();
        EXPECT_EQ(l->text(), t);
        // Strictly wider than the text itself, so the label reserves room beyond what it currently
        // shows.
        EXPECT_GT(l->width(), theme::font_body_semibold().text_width(t)) << t;  // the real text fits
        widths.push_back(l->width());
    }
    // Every width must equal the first one measured.
    for (int32_t w : widths) EXPECT_EQ(w, widths.front());
    EXPECT_EQ(l->get_style_text_align(), kit::TextAlign::Center);
}

// ---------------------------------------------------------------- the App's dialogs

class BannerTest : public AppFixture {
protected:
    // English text and no ID server before every test; start() is left to each test so it can
    // change settings such as the clipboard first.
    void SetUp() override {
        AppFixture::SetUp();
        set_language("en");
        settings.server.clear();
    }
    // The pop-up window has its own display, separate from the main window's display().
    kit::Display& popup() { return *app->banner_window->display(); }
    // A click in the pop-up window, through its pointer queue and the kit's timer.
    void click_popup(kit::Obj* obj) {
        // Lays out first so the object's coordinates are current, then queues a press and release
        // at its centre; the 20 ms advance runs the kit's timer that handles them, and it also
        // moves the App's clock, which matters for the consent click guard.
        popup().update_layout();
        const kit::Area a = obj->coords();
        const int32_t x = (a.x1 + a.x2) / 2, y = (a.y1 + a.y2) / 2;
        app->banner_window->push_pointer(x, y, true);
        app->banner_window->push_pointer(x, y, false);
        advance_ms(20);
    }
    // Feeds one status to both the dialog and the banner, as a status carries either a pending
    // request or a connected viewer; show_nothing passes no status to either, which hides both.
    void show(const HostStatus& s) {
        app->show_consent_request(&s);
        app->show_controlled_banner(&s);
    }
    void show_nothing() {
        app->show_consent_request(nullptr);
        app->show_controlled_banner(nullptr);
    }
};

TEST_F(BannerTest, AConsentRequestShowsItsViewerAndCountsDown) {
    start();
    ASSERT_TRUE(app->banner_window->display());
    // Request 7 with 25 seconds left.
    show(request(7, 25));
    const BannerUi& b = app->banner;
    // banner_mode is 1 for the consent dialog, 2 for the controlled banner and 0 for neither, as
    // these tests check.
    EXPECT_EQ(app->banner_mode, 1);
    EXPECT_TRUE(visible(b.consent));
    EXPECT_FALSE(visible(b.controlled));
    EXPECT_EQ(b.consent_name->text(), "Ada Lovelace");
    EXPECT_NE(b.consent_route->text().find("127.0.0.1:50123"), std::string::npos);
    EXPECT_EQ(b.consent_arc->value(), 25);
    EXPECT_EQ(b.consent_seconds->text(), "25");
    // A fresh request starts with both control and clipboard granted.
    EXPECT_TRUE(b.control_toggle->has_state(kit::kStateChecked));
    EXPECT_TRUE(visible(b.clipboard_row));
    EXPECT_TRUE(b.clipboard_toggle->has_state(kit::kStateChecked));
    EXPECT_EQ(label_text(b.allow_button), "Allow");
    EXPECT_EQ(label_text(b.decline_button), "Decline");
    // The window takes the card's size.
    popup().update_layout();
    int w = 0, h = 0;
    SDL_GetWindowSize(app->banner_window->sdl_window(), &w, &h);
    // The width matches the 400 px the placement test assumes for the dialog; the height is the
    // card's own.
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, b.consent->height());
    EXPECT_EQ(app->banner_window->width(), 400);
    EXPECT_EQ(app->banner_window->height(), h);

    // Each refresh counts down; the arc's full length stays that of the request.
    show(request(7, 24));
    EXPECT_EQ(b.consent_arc->value(), 24);
    EXPECT_EQ(b.consent_seconds->text(), "24");
    // Only the seconds fall; the arc's full length stays 25, the value the first show of id 7 set.
    show(request(7, 3));
    EXPECT_EQ(b.consent_arc->value(), 3);
    EXPECT_EQ(b.consent_total, 25);

    // The request went away: dialog and window hidden.
    show_nothing();
    EXPECT_EQ(app->banner_mode, 0);
    EXPECT_FALSE(visible(b.consent));
    // With nothing to show the SDL window itself is hidden, not only its content.
    EXPECT_TRUE(SDL_GetWindowFlags(app->banner_window->sdl_window()) & SDL_WINDOW_HIDDEN);
}

TEST_F(BannerTest, ARequestWithoutATimeGetsAThirtySecondArcAndANewRequestResetsTheChoices) {
    start();
    // With 0 seconds the arc's length falls back to 30, while the label still shows the 0 it was
    // given.
    show(request(1, 0));
    const BannerUi& b = app->banner;
    EXPECT_EQ(b.consent_total, 30);
    EXPECT_EQ(b.consent_seconds->text(), "0");
    // Moves past the 0.7 s click guard so the toggle clicks below take effect; each click_popup
    // adds 20 ms more.
    advance_ms(800);
    click_popup(b.control_toggle);
    click_popup(b.clipboard_toggle);
    ASSERT_FALSE(b.control_toggle->has_state(kit::kStateChecked));
    ASSERT_FALSE(b.clipboard_toggle->has_state(kit::kStateChecked));
    // Same id 1: the unchecked toggles survive the refresh.
    show(request(1, 29));  // the same request: the choices stay
    EXPECT_FALSE(b.control_toggle->has_state(kit::kStateChecked));
    // A new id resets both toggles to checked and takes 12 as the arc's length.
    show(request(2, 12, "Grace"));  // another one
    EXPECT_TRUE(b.control_toggle->has_state(kit::kStateChecked));
    EXPECT_TRUE(b.clipboard_toggle->has_state(kit::kStateChecked));
    EXPECT_EQ(b.consent_name->text(), "Grace");
    EXPECT_EQ(b.consent_total, 12);
}

TEST_F(BannerTest, WithClipboardSharingOffTheDialogOffersNoClipboard) {
    // Set before start() so the App is built with clipboard sharing off; the row is then hidden
    // and its toggle left unchecked.
    settings.clipboard = false;
    start();
    show(request(3, 20));
    EXPECT_FALSE(visible(app->banner.clipboard_row));
    EXPECT_FALSE(app->banner.clipboard_toggle->has_state(kit::kStateChecked));
}

TEST_F(BannerTest, TheDialogIgnoresPressesRightAfterItAppears) {
    start();
    show(request(4, 30));
    const BannerUi& b = app->banner;
    // A click that lands as the dialog appears (meant for what was there).
    click_popup(b.allow_button);
    click_popup(b.control_toggle);
    advance_ms(500);
    click_popup(b.decline_button);
    EXPECT_TRUE(visible(b.consent));
    EXPECT_EQ(app->banner_mode, 1);
    EXPECT_TRUE(b.control_toggle->has_state(kit::kStateChecked));
    EXPECT_FALSE(b.allow_button->has_state(kit::kStatePressed));

    advance_ms(200);  // 0.7 s and more since it appeared
    // Handled at about T+780 ms, past the guard, so Allow answers the request and hides the
    // dialog.
    click_popup(b.allow_button);
    EXPECT_FALSE(visible(b.consent));
    EXPECT_EQ(app->banner_mode, 0);

    // The same request once answered stays hidden; a new one is quiet again.
    show(request(4, 28));
    EXPECT_FALSE(visible(b.consent));
    show(request(5, 30));
    // Request 5 restarts the guard, so a click 20 ms later is ignored and the dialog stays.
    EXPECT_TRUE(visible(b.consent));
    click_popup(b.decline_button);
    EXPECT_TRUE(visible(b.consent));
}

TEST_F(BannerTest, TheBannerNamesTheViewerAndWhatItMayDo) {
    start();
    const BannerUi& b = app->banner;
    struct Case {
        HostStatus status;
        std::string title;
        std::string mode;
        std::string pause;  // empty: no pause button
    };
    // An empty viewer name makes the title use the viewer's address instead.
    HostStatus by_address = controlled("");
    const Case cases[] = {
        {controlled("Ada"), "Ada is controlling this device", "mouse, keyboard and clipboard on", "Pause input"},
        {by_address, "127.0.0.1:50123 is controlling this device", "mouse, keyboard and clipboard on", "Pause input"},
        {controlled("Ada", true, true, true), "Ada is controlling this device", "input paused", "Resume input"},
        {controlled("Ada", false, true), "Ada is controlling this device", "view only, clipboard on", ""},
        {controlled("Ada", false, false), "Ada is controlling this device", "view only", ""},
        {controlled("Ada", true, false), "Ada is controlling this device", "mouse and keyboard on", "Pause input"},
    };
    for (const Case& c : cases) {
        show(c.status);
        EXPECT_EQ(app->banner_mode, 2);
        EXPECT_TRUE(visible(b.controlled)) << c.title;
        EXPECT_EQ(b.title->text(), c.title);
        const std::string& detail = b.detail->text();
        // Only the tail of the detail text is compared, where the mode text ends it; std::min
        // keeps substr in range when the detail is shorter, so a mismatch fails instead of
        // throwing.
        EXPECT_EQ(detail.substr(detail.size() - std::min(detail.size(), c.mode.size())), c.mode) << detail;
        // The pause button shows whenever control is on, reading "Resume input" while input is
        // paused, and is gone in view-only cases.
        EXPECT_EQ(visible(b.pause_button), !c.pause.empty()) << c.mode;
        if (!c.pause.empty()) {
            EXPECT_EQ(label_text(b.pause_button), c.pause);
        }
    }
    // The banner's area copies x, width and name from the status's monitor.
    EXPECT_EQ(b.area.x, 100);
    EXPECT_EQ(b.area.width, 800);
    EXPECT_EQ(b.area.name, "FAKE1");

    // A long name is cut to 199 bytes without splitting a character.
    std::string name;
    while (name.size() < 300) name += "\xC3\xA7";  // ç
    // 150 two-byte characters make a 300-byte name, well past the 199-byte limit checked below.
    show(controlled(name));
    EXPECT_LE(b.title->text().size(), 199u);
    EXPECT_EQ(b.title->text().size() % 2, 0u);

    show_nothing();
    EXPECT_EQ(app->banner_mode, 0);
    EXPECT_FALSE(visible(b.controlled));
}

TEST_F(BannerTest, TheBannerCollapsesAfterFiveSecondsAndAClickOpensItAgain) {
    start();
    const BannerUi& b = app->banner;
    show(controlled("Ada"));
    popup().update_layout();
    // Expanded, the banner is 60 px high, the height the placement test assumes for mode 2.
    const int32_t expanded_height = app->banner_window->height();
    EXPECT_EQ(expanded_height, 60);
    EXPECT_TRUE(visible(b.disconnect_button));

    // The pointer is nowhere near (the window sits over the monitor at 100,100).
    advance_ms(4900);
    // 4.9 s after showing it is still open; 5.1 s after it has collapsed, so the five-second mark
    // lies between the two checks.
    app->track_banner_hover(app->now());
    EXPECT_FALSE(b.collapsed);
    advance_ms(200);
    app->track_banner_hover(app->now());
    EXPECT_TRUE(b.collapsed);
    // Collapsed, the window shrinks to 44 px, hides the disconnect and pause buttons and shows the
    // time label.
    EXPECT_EQ(app->banner_window->height(), 44);
    EXPECT_FALSE(visible(b.disconnect_button));
    EXPECT_FALSE(visible(b.pause_button));
    EXPECT_TRUE(visible(b.time_label));

    // Refreshes keep it collapsed; pausing the input opens it again.
    show(controlled("Ada"));
    EXPECT_TRUE(b.collapsed);
    // A change to paused input reopens it, and the five seconds count again from there.
    show(controlled("Ada", true, true, true));
    EXPECT_FALSE(b.collapsed);
    advance_ms(5100);
    app->track_banner_hover(app->now());
    ASSERT_TRUE(b.collapsed);

    // A click opens it for at least half a second.
    click_popup(b.controlled);
    // The click, handled about 20 ms after it was queued, reopens the banner at full height; it
    // survives at about 420 ms after the click and has collapsed at about 620 ms.
    EXPECT_FALSE(b.collapsed);
    EXPECT_EQ(app->banner_window->height(), 60);
    advance_ms(400);
    app->track_banner_hover(app->now());
    EXPECT_FALSE(b.collapsed);
    advance_ms(200);
    app->track_banner_hover(app->now());
    EXPECT_TRUE(b.collapsed);
}

TEST_F(BannerTest, APinnedBannerStaysOpen) {
    start();
    const BannerUi& b = app->banner;
    show(controlled("Ada"));
    // The pin button's background shows the state: transparent when unpinned, opaque when pinned.
    EXPECT_EQ(b.pin_button->get_style_bg_opa(), kit::kOpaTransparent);
    click_popup(b.pin_button);
    // Pinning is written into the App's own settings.
    EXPECT_TRUE(app->settings.banner_pinned);
    EXPECT_EQ(b.pin_button->get_style_bg_opa(), kit::kOpaCover);
    // A minute of hover tracking and a refresh leave a pinned banner open.
    advance_ms(60'000);
    app->track_banner_hover(app->now());
    show(controlled("Ada"));
    EXPECT_FALSE(b.collapsed);
    // After unpinning it collapses within about 600 ms, not after another five seconds.
    click_popup(b.pin_button);
    EXPECT_FALSE(app->settings.banner_pinned);
    advance_ms(600);
    app->track_banner_hover(app->now());
    EXPECT_TRUE(b.collapsed);
}

TEST_F(BannerTest, ARequestWhileTheBannerShowsTakesTheWindow) {
    start();
    show(controlled("Ada"));
    ASSERT_EQ(app->banner_mode, 2);
    EXPECT_STREQ(SDL_GetHint("SDL_WINDOW_NO_ACTIVATION_WHEN_SHOWN"), "1");  // the banner takes no focus
    const HostStatus r = request(9, 30);
    // Only the consent call is made: the request alone switches to mode 1, sets the no-activation
    // hint to "0" so the dialog may take focus when shown, and resizes the window to the dialog's
    // 400 px.
    app->show_consent_request(&r);
    EXPECT_EQ(app->banner_mode, 1);
    EXPECT_STREQ(SDL_GetHint("SDL_WINDOW_NO_ACTIVATION_WHEN_SHOWN"), "0");
    EXPECT_TRUE(visible(app->banner.consent));
    EXPECT_FALSE(visible(app->banner.controlled));
    EXPECT_EQ(app->banner_window->width(), 400);
}

// ---------------------------------------------------------------- on a real X screen

// The App on a main window of SDL's x11 driver on Xvfb: what the screen shows.
class BannerOnScreen : public X11Screen {
protected:
    // An X screen of 1024x768 on which the pixel checks below rely.
    BannerOnScreen() : X11Screen(1024, 768) {}

    // Its own clocks, kit, window and App instead of AppFixture's, because the window here is made
    // on SDL's x11 driver; the unique_ptrs let TearDown destroy the App, then the window, then the
    // kit before the X screen goes.
    uint64_t kit_ms = 0;
    int64_t now_us = 1'000'000;
    remote::test::TempDir folder;
    std::unique_ptr<kit::Kit> kit;
    std::unique_ptr<Window> window;
    std::unique_ptr<App> app;

    void SetUp() override {
        X11Screen::SetUp();
        set_language("en");
        kit = std::make_unique<kit::Kit>([this] { return kit_ms; });
        kit->set_default_font(&theme::font_default());
        window = std::make_unique<Window>();
        std::string error;
        ASSERT_TRUE(window->create(900, 600, "Qev Connect", error, SDL_WINDOW_HIDDEN, 0, 0)) << error;
        window->attach(*kit);
        Options options;
        options.config_dir = folder.path();
        Settings settings;
        settings.server.clear();
        // Built with the same settings as both the effective and the stored ones, and with an
        // empty configuration folder.
        app = std::make_unique<App>(*window, options, settings, settings, SDL_RegisterEvents(1),
                                    [this] { return now_us; });
        app->session_program = "/bin/true";  // never this test program as a session window
    }
    void TearDown() override {
        app.reset();
        window.reset();
        kit.reset();
        X11Screen::TearDown();
    }
    // Lets the kit draw, presents the pop-up window and waits for the server.
    // Twice: the software GL's first picture after a resize still has the
    // window's old size.
    void draw() {
        for (int i = 0; i < 2; ++i) {
            // Each pass moves both clocks by 20 ms, forces a full redraw, runs the kit's timers,
            // presents the pop-up window and waits with XSync until the X server has handled it.
            SDL_PumpEvents();
            kit_ms += 20;
            now_us += 20'000;
            app->banner_window->display()->invalidate_all();
            kit->timer_handler();
            app->banner_window->present();
            XSync(observer.get(), False);
        }
    }
    // Moves the pointer as a mouse would, and lets SDL see it.
    void move_pointer(int x, int y) {
        // Screen -1 in XTest means the current screen; SDL is then polled for up to 20 s until its
        // global mouse position reports the move, and the assertions fail if it never does.
        XTestFakeMotionEvent(observer.get(), -1, x, y, CurrentTime);
        XSync(observer.get(), False);
        const uint32_t deadline = SDL_GetTicks() + 20'000;
        int sx = -1, sy = -1;
        while ((sx != x || sy != y) && SDL_GetTicks() < deadline) {
            SDL_PumpEvents();
            SDL_GetGlobalMouseState(&sx, &sy);
        }
        ASSERT_EQ(sx, x);
        ASSERT_EQ(sy, y);
    }
    uint32_t pixel(int x, int y) {
        ImagePtr image = grab(x, y, 1, 1);
        // Masks to 0xRRGGBB; a failed grab gives 0xFFFFFFFF, which no 24-bit colour equals, so the
        // comparison fails.
        return image ? static_cast<uint32_t>(XGetPixel(image.get(), 0, 0)) & 0xFFFFFF : 0xFFFFFFFF;
    }
    // With QEV_UI_SHOTS set, the screen goes into that folder as a BMP file.
    void keep_screen(const char* name) {
        const char* folder_path = std::getenv("QEV_UI_SHOTS");
        if (folder_path == nullptr) return;
        ImagePtr image = grab(0, 0, 1024, 768);
        ASSERT_TRUE(image);
        // Wraps the grabbed bytes with their row stride as 32-bit RGB888 without copying, so the
        // image must outlive the surface, which is freed first.
        SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(image->data, 1024, 768, 32, image->bytes_per_line,
                                                            SDL_PIXELFORMAT_RGB888);
        SDL_SaveBMP(s, (std::string(folder_path) + "/" + name + ".bmp").c_str());
        SDL_FreeSurface(s);
    }
};

// Packs a kit colour as 0xRRGGBB to compare with what pixel() returns.
constexpr uint32_t rgb(kit::Color c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }

TEST_F(BannerOnScreen, TheConsentDialogSitsInTheBottomRightCornerAndTheBannerOverTheMonitor) {
    HostStatus s = request(1, 30, "Ada Lovelace", "192.0.2.7:50123 (relay)");
    app->show_consent_request(&s);
    draw();
    const int32_t h = app->banner.consent->height();
    // No window manager here: the usable area is the whole screen.
    const int32_t left = 1024 - 400 - 24, top = 768 - h - 24;
    // Worked: left = 1024-400-24 = 600; a sample 3 px inside the corner is the panel colour, while
    // 3 px to its left and 3 px below the card is the black empty root window.
    EXPECT_EQ(pixel(left + 3, top + 3), rgb(theme::panel));
    EXPECT_EQ(pixel(left - 3, top + 3), 0u);  // the empty root window beside it
    EXPECT_EQ(pixel(left + 3, top + h + 3), 0u);
    keep_screen("consent");

    HostStatus c = controlled("Ada Lovelace");
    c.monitor = Monitor{0, 0, 1024, 768, true, "Screen"};
    // This status has no pending request, so the consent call clears the dialog before the banner
    // is shown.
    app->show_consent_request(&c);
    app->show_controlled_banner(&c);
    draw();
    const int32_t w = app->banner.controlled->width();
    // Centred over the 1024 px monitor: a 500 px card would start at x 262.
    const int32_t x = (1024 - w) / 2;
    // Two rows down in the middle is the banner's amber, 2 px to its left is black, and y 62, 2 px
    // below the 60 px banner, is black too.
    EXPECT_EQ(pixel(x + w / 2, 2), rgb(theme::amber_bg));
    EXPECT_EQ(pixel(x - 2, 2), 0u);
    EXPECT_EQ(pixel(x + w / 2, 62), 0u);
    keep_screen("banner");
}

TEST_F(BannerOnScreen, HoveringKeepsTheBannerOpenAndLeavingLetsItCollapse) {
    HostStatus c = controlled("Ada");
    c.monitor = Monitor{0, 0, 1024, 768, true, "Screen"};
    app->show_controlled_banner(&c);
    draw();
    const int32_t w = app->banner.controlled->width();
    // Three rows below the banner lies inside the six-row hover margin, so even 10 s later it
    // stays open.
    move_pointer(512, 63);  // 3 px below it
    now_us += 10'000'000;
    app->track_banner_hover(now_us);
    EXPECT_FALSE(app->banner.collapsed);

    // Five pixels left of the banner's left edge, outside it.
    move_pointer((1024 - w) / 2 - 5, 30);  // just beside it
    now_us += 400'000;
    app->track_banner_hover(now_us);
    EXPECT_FALSE(app->banner.collapsed);  // 500 ms after leaving at the earliest
    now_us += 200'000;
    app->track_banner_hover(now_us);
    // About 600 ms after leaving, it has collapsed.
    EXPECT_TRUE(app->banner.collapsed);
    draw();
    keep_screen("banner-collapsed");
}

}  // namespace
}  // namespace remote::ui::test
