#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "session/host_session.h"
#include "session/viewer_session.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"
#include "tests/ui/app/app_fixture.h"
#include "tests/ui/app/host_fixture.h"
#include "transport/identity.h"
#include "ui/session_screen.h"
#include "ui/theme.h"
#include "ui/translate.h"

namespace remote::ui::test {
namespace {

// The interface language for one test; English again at its end.
struct Language {
    explicit Language(const char* code) { set_language(code); }
    ~Language() { set_language("en"); }
};

// ---------------------------------------------------------------- texts

TEST(SessionTexts, ClockAndByteCounts) {
    struct Case {
        uint64_t seconds;
        const char* text;
    };
    for (const Case& c : {Case{0, "0:00"}, Case{59, "0:59"}, Case{61, "1:01"}, Case{3599, "59:59"},
                          Case{3600, "1:00:00"}, Case{3661, "1:01:01"}, Case{360000, "100:00:00"}})
        EXPECT_EQ(format_seconds(c.seconds), c.text) << c.seconds;

    struct Bytes {
        uint64_t bytes;
        const char* english;
        const char* turkish;
    };
    for (const Bytes& c : {Bytes{0, "0.0 MB", "0,0 MB"}, Bytes{9'999'999, "10.0 MB", "10,0 MB"},
                           Bytes{10'000'000, "10 MB", "10 MB"}, Bytes{999'999'999, "1000 MB", "1000 MB"},
                           Bytes{1'000'000'000, "1.0 GB", "1,0 GB"}, Bytes{1'250'000'000'000, "1250.0 GB", "1250,0 GB"}}) {
        EXPECT_EQ(format_bytes(c.bytes), c.english) << c.bytes;
        Language turkish("tr");
        EXPECT_EQ(format_bytes(c.bytes), c.turkish) << c.bytes;
    }
    EXPECT_EQ(clock_text(3600, 10'000'000), "1:00:00 \u00b7 10 MB");
}

TEST(SessionTexts, StatusPillSaysAtRestBelowHalfAFrameASecond) {
    EXPECT_EQ(status_text(0.4, 3.0, 12), "12 ms \u00b7 at rest");
    EXPECT_EQ(status_text(0.5, 4.24, 12.4).substr(0, 9), "12 ms \u00b7 ");
    EXPECT_NE(status_text(0.5, 4.24, 12.4).find(" fps \u00b7 4.2 Mbit/s"), std::string::npos);
    EXPECT_EQ(status_text(29.6, 0.06, 199.6), "200 ms \u00b7 30 fps \u00b7 0.1 Mbit/s");
    Language turkish("tr");
    EXPECT_EQ(status_text(0, 0, 12), std::string("12 ms \u00b7 ") + tr("at rest"));
    EXPECT_NE(std::string(tr("at rest")), "at rest");
}

TEST(SessionTexts, LatencyColoursChangeAt80And200Ms) {
    const PillColors green{theme::green_text, theme::green_bg};
    const PillColors amber{theme::amber_text, theme::amber_bg};
    const PillColors red{theme::red_text, theme::red_bg};
    struct Case {
        double ms;
        PillColors colors;
    };
    for (const Case& c : {Case{0, green}, Case{79.9, green}, Case{80, amber}, Case{199.9, amber}, Case{200, red},
                          Case{5000, red}})
        EXPECT_EQ(latency_colors(c.ms), c.colors) << c.ms;
}

// ---------------------------------------------------------------- decisions

// A 900 px window with a 600 px toolbar: the band reaches x 126 to 774 and,
// while shown (top at -10), y 46.
ToolbarView far_pointer() {
    ToolbarView v;
    v.has_picture = true;
    v.window_width = 900;
    v.toolbar_width = 600;
    v.pointer_x = 450;
    v.pointer_y = 300;
    return v;
}

TEST(ToolbarAutoHide, KeepsTheToolbarForEachReasonAndHides1200MsAfterTheLast) {
    struct Case {
        const char* what;
        std::function<void(ToolbarView&)> change;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"pointer far away", [](ToolbarView&) {}, false},
        {"pinned", [](ToolbarView& v) { v.pinned = true; }, true},
        {"menu open", [](ToolbarView& v) { v.menu_open = true; }, true},
        {"press on the toolbar held", [](ToolbarView& v) { v.press = true; }, true},
        {"no picture yet, pointer anywhere", [](ToolbarView& v) { v.has_picture = false; }, true},
        {"pointer unknown, no picture", [](ToolbarView& v) { v.has_picture = false, v.pointer_y = -1; }, true},
        {"pointer at the band's corner", [](ToolbarView& v) { v.pointer_x = 126, v.pointer_y = 46; }, true},
        {"right corner", [](ToolbarView& v) { v.pointer_x = 774, v.pointer_y = 46; }, true},
        {"one pixel left of the band", [](ToolbarView& v) { v.pointer_x = 125, v.pointer_y = 46; }, false},
        {"one pixel right of the band", [](ToolbarView& v) { v.pointer_x = 775, v.pointer_y = 0; }, false},
        {"one pixel below the band", [](ToolbarView& v) { v.pointer_x = 450, v.pointer_y = 47; }, false},
        {"band follows the sliding toolbar", [](ToolbarView& v) { v.toolbar_y = -40, v.pointer_y = 17; }, false},
        {"pointer unknown", [](ToolbarView& v) { v.pointer_x = -1, v.pointer_y = -1; }, false},
        {"hidden toolbar has no band", [](ToolbarView& v) { v.shown = false, v.pointer_y = 0; }, false},
    };
    for (const Case& c : cases) {
        ToolbarAutoHide hide;
        ToolbarView v = far_pointer();
        c.change(v);
        // The reason holds from 1 s on; nothing else keeps the toolbar.
        EXPECT_EQ(hide.decide(1'000'000, v), c.kept ? std::optional<bool>(true) : std::nullopt) << c.what;
        EXPECT_EQ(hide.decide(2'200'000, v), std::optional<bool>(c.kept)) << c.what;
        ToolbarAutoHide after;
        after.decide(1'000'000, v);
        // The pointer leaves for good: 1.2 s of grace, counted from the last moment the reason held.
        ToolbarView gone = far_pointer();
        gone.shown = v.shown;
        if (c.kept) {
            EXPECT_EQ(after.decide(2'200'000, gone), std::nullopt) << c.what;
            EXPECT_EQ(after.decide(2'200'001, gone), std::optional<bool>(false)) << c.what;
        }
    }
}

TEST(ToolbarAutoHide, TheTabHoldsTheToolbarFor2Seconds) {
    ToolbarAutoHide hide;
    const ToolbarView v = far_pointer();
    EXPECT_EQ(hide.decide(5'000'000, v), std::optional<bool>(false));
    hide.hold(10'000'000);
    EXPECT_EQ(hide.decide(10'000'000, v), std::optional<bool>(true));
    EXPECT_EQ(hide.decide(11'999'999, v), std::optional<bool>(true));
    EXPECT_EQ(hide.decide(12'000'000, v), std::nullopt);
    EXPECT_EQ(hide.decide(13'199'999, v), std::nullopt);
    EXPECT_EQ(hide.decide(13'200'000, v), std::optional<bool>(false));
}

TEST(ViewSizeSender, SendsANewSessionsSizeAtOnceAndAResizeWhenStillFor300Ms) {
    ViewSizeSender sender;
    sender.start(900, 600);
    EXPECT_TRUE(sender.update(40'000'000, 900, 600));
    EXPECT_FALSE(sender.update(40'500'000, 900, 600));
    // Dragging the window's edge: a new size at every update.
    int64_t t = 41'000'000;
    for (int i = 1; i <= 10; ++i, t += 250'000) EXPECT_FALSE(sender.update(t, 900 + 10 * i, 600)) << i;
    // Still since t - 250 ms.
    EXPECT_FALSE(sender.update(t, 1000, 600));
    EXPECT_TRUE(sender.update(t + 50'000, 1000, 600));
    EXPECT_FALSE(sender.update(t + 500'000, 1000, 600));
    // Back to a size sent before: sent again, after the quiet time.
    EXPECT_FALSE(sender.update(t + 600'000, 900, 600));
    EXPECT_TRUE(sender.update(t + 900'000, 900, 600));
    // Another session on the same window sends it again.
    sender.start(900, 600);
    EXPECT_TRUE(sender.update(t + 1'000'000, 900, 600));
}

// ---------------------------------------------------------------- with a real host

// Runs xrandr on the test's X server; true when it succeeded.
bool xrandr(const remote::test::Xvfb& server, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-d", server.display()};
    all.insert(all.end(), args.begin(), args.end());
    remote::test::ChildProcess p("/usr/bin/xrandr", all);
    return p.started() && p.wait(30'000) == 0;
}

// The texts of a menu's rows, the selected ones marked with "*".
std::vector<std::string> menu_rows(kit::Obj* menu) {
    std::vector<std::string> rows;
    for (size_t i = 0; i < menu->child_count(); ++i) {
        kit::Obj* row = menu->child(static_cast<int32_t>(i));
        if (row->child_count() < 2) continue;  // the title
        const auto* text = static_cast<kit::Label*>(row->child(1));
        rows.push_back((row->child_count() == 3 ? "*" : "") + text->text());
    }
    return rows;
}

bool shown(const kit::Obj* o) { return !o->has_flag(kit::kFlagHidden); }

// Where the toolbar is: its top, and whether it and the tab show.
struct ToolbarPlace {
    int32_t y;
    bool toolbar, tab;
    bool operator==(const ToolbarPlace&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ToolbarPlace& p) {
    return out << "{top " << p.y << (p.toolbar ? ", toolbar" : "") << (p.tab ? ", tab" : "") << "}";
}
ToolbarPlace place_of(const SessionScreen& s) { return {s.toolbar_y, shown(s.toolbar), shown(s.tab)}; }
// Slid up out of the window, the tab in its place.
constexpr ToolbarPlace kSlidAway{-64, false, true};

// An App viewing a host on a private X server over loopback.
class SessionScreenTest : public AppFixture {
protected:
    std::unique_ptr<remote::test::Xvfb> xvfb;
    std::optional<remote::test::ScopedEnv> display_env;
    std::unique_ptr<HostedSession> hosted;
    HostSession* host = nullptr;      // hosted's
    ViewerSession* viewer = nullptr;  // hosted's
    std::mutex mutex;
    std::condition_variable updated;
    bool update = false;  // guarded by mutex

    // Run through ASSERT_NO_FATAL_FAILURE. two_monitors splits the host's
    // screen into "left" and "right" before the host starts.
    void connect(bool two_monitors = false) {
        xvfb = std::make_unique<remote::test::Xvfb>(1280, 720);
        ASSERT_TRUE(xvfb->ok());
        display_env.emplace("DISPLAY", xvfb->display().c_str());
        if (two_monitors) {
            ASSERT_NO_FATAL_FAILURE(split_screen());
        }
        hosted = std::make_unique<HostedSession>("135790");
        hosted->options.name = "Office PC";
        ASSERT_NO_FATAL_FAILURE(hosted->start_host(factories));
        host = hosted->host.get();
        viewer = &hosted->viewer;
        viewer->on_update = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            update = true;
            updated.notify_all();
        };
        ASSERT_NO_FATAL_FAILURE(hosted->connect());
        if (!app) start();
        app->viewer = viewer;
        app->target = address();
        app->on_session_connected();
    }
    void split_screen() {
        ASSERT_TRUE(xrandr(*xvfb, {"--setmonitor", "left", "640/100x720/100+0+0", "screen"}));
        ASSERT_TRUE(xrandr(*xvfb, {"--setmonitor", "right", "600/100x720/100+640+0", "none"}));
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(host->status().port); }

    // Runs the App's turns, waiting for the session's news between them,
    // until the condition holds (false after a minute).
    bool turn_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                updated.wait_for(lock, std::chrono::milliseconds(50), [&] { return update; });
                update = false;
            }
            app->tick();
        }
        return true;
    }
    // Half a second on the App's clocks and its turn: the status line runs.
    void half_second() {
        advance_ms(500);
        app->tick();
    }
    SessionScreen& screen() { return app->session_screen; }

    void TearDown() override {
        app.reset();
        hosted.reset();
        display_env.reset();
        xvfb.reset();
    }
};

TEST_F(SessionScreenTest, ShowsTheDeviceAndWaitsForThePicture) {
    start();
    // The connect flow began 65 s before the session was admitted.
    app->connect_started_us = now_us - 65'000'000;
    ASSERT_NO_FATAL_FAILURE(connect());
    SessionScreen& s = screen();
    EXPECT_TRUE(app->viewing);
    EXPECT_EQ(display().active_screen(), s.screen);
    EXPECT_TRUE(window.video_shown());
    EXPECT_EQ(s.name->text(), "Office PC");
    EXPECT_EQ(s.address->text(), address());
    EXPECT_EQ(s.status->text(), "Connected");
    EXPECT_EQ(s.clock->text(), "");
    EXPECT_TRUE(shown(s.waiting));
    EXPECT_TRUE(shown(s.toolbar));
    EXPECT_FALSE(shown(s.tab));
    EXPECT_EQ(app->connect_started_us, 0);

    ASSERT_TRUE(turn_until([&] { return window.video_width() > 0; }));
    EXPECT_FALSE(shown(s.waiting));

    half_second();
    EXPECT_NE(s.status->text().find(" ms \u00b7 "), std::string::npos) << s.status->text();
    EXPECT_EQ(s.clock->text().rfind("1:05 \u00b7 ", 0), 0u) << s.clock->text();
    EXPECT_EQ(s.clock->text().substr(s.clock->text().size() - 3), " MB") << s.clock->text();
    // One monitor: no monitor choice.
    EXPECT_FALSE(shown(s.monitors));
    // The pill takes the latency's colours.
    const PillColors colors = latency_colors(app->latency_ms);
    EXPECT_EQ(s.status->get_style_text_color(), colors.text);
    EXPECT_EQ(s.pill_icon->get_style_image_recolor(), colors.text);
    EXPECT_EQ(s.pill->get_style_bg_color(), colors.background);

    // A new session in the same window shows the waiting text again, and a
    // name-less address keeps the address as it is.
    app->target = "123456789";
    app->on_session_connected();
    EXPECT_TRUE(shown(s.waiting));
    EXPECT_EQ(s.address->text(), "123 456 789");
    EXPECT_EQ(s.status->text(), "Connected");
}

TEST_F(SessionScreenTest, TheMonitorMenuFollowsTheHostsMonitors) {
    ASSERT_NO_FATAL_FAILURE(connect());
    SessionScreen& s = screen();
    ASSERT_TRUE(turn_until([&] { return window.video_width() > 0; }));
    half_second();
    EXPECT_FALSE(shown(s.monitors));

    // The host gets a second monitor; it tells the viewer at its next monitor change.
    ASSERT_NO_FATAL_FAILURE(split_screen());
    viewer->select_monitor(0);
    int32_t selected = 0, changes = 0;
    ASSERT_TRUE(turn_until([&] { return viewer->monitors(selected, changes).size() == 2; }));
    half_second();
    EXPECT_TRUE(shown(s.monitors));

    click(s.monitors);
    ASSERT_EQ(s.menu_kind, 1);
    ASSERT_NE(s.menu, nullptr);
    EXPECT_EQ(menu_rows(s.menu), (std::vector<std::string>{"*1  \u00b7  640\u00d7720", "2  \u00b7  600\u00d7720",
                                                            "All monitors"}));
    // The menu hangs under its button.
    display().update_layout();
    EXPECT_EQ(s.menu->coords().y1, s.monitors->coords().y2 + 1 + 12);

    // A click on the second monitor: the host shows it, the menu goes.
    click(s.menu->child(2));
    EXPECT_TRUE(turn_until([&] { return host->status().monitor.x == 640; }));
    EXPECT_EQ(host->status().monitor.width, 600);
    advance_ms(1);
    EXPECT_EQ(s.menu, nullptr);
    EXPECT_EQ(s.menu_kind, 0);

    // Open again: the host's choice is marked. A change while it is open rebuilds it.
    ASSERT_TRUE(turn_until([&] { return viewer->monitors(selected, changes).size() == 2 && selected == 1; }));
    half_second();
    click(s.monitors);
    EXPECT_EQ(menu_rows(s.menu), (std::vector<std::string>{"1  \u00b7  640\u00d7720", "*2  \u00b7  600\u00d7720",
                                                            "All monitors"}));
    viewer->select_monitor(-1);
    ASSERT_TRUE(turn_until([&] { return host->status().monitor.width == 1280; }));
    ASSERT_TRUE(turn_until([&] {
        viewer->monitors(selected, changes);
        return selected < 0;
    }));
    half_second();
    ASSERT_EQ(s.menu_kind, 1);
    EXPECT_EQ(menu_rows(s.menu), (std::vector<std::string>{"1  \u00b7  640\u00d7720", "2  \u00b7  600\u00d7720",
                                                            "*All monitors"}));
    // The button closes its own menu.
    click(s.monitors);
    EXPECT_EQ(s.menu, nullptr);

    // Back to one monitor while the menu is open: no choice is left, the menu goes with its button.
    click(s.monitors);
    ASSERT_EQ(s.menu_kind, 1);
    ASSERT_TRUE(xrandr(*xvfb, {"--delmonitor", "right"}));
    ASSERT_TRUE(xrandr(*xvfb, {"--delmonitor", "left"}));
    viewer->select_monitor(0);
    ASSERT_TRUE(turn_until([&] { return viewer->monitors(selected, changes).size() == 1; }));
    half_second();
    EXPECT_FALSE(shown(s.monitors));
    EXPECT_EQ(s.menu, nullptr);
    EXPECT_EQ(s.menu_kind, 0);

    // Monitors added on the host bring the button back with no request of the viewer.
    split_screen();
    ASSERT_TRUE(turn_until([&] { return viewer->monitors(selected, changes).size() == 2; }));
    half_second();
    EXPECT_TRUE(shown(s.monitors));
    click(s.monitors);
    ASSERT_EQ(s.menu_kind, 1);
    EXPECT_EQ(menu_rows(s.menu), (std::vector<std::string>{"*1  \u00b7  640\u00d7720", "2  \u00b7  600\u00d7720",
                                                            "All monitors"}));
}

TEST_F(SessionScreenTest, ThePicturePriorityMenuSetsTheHostsPreset) {
    ASSERT_NO_FATAL_FAILURE(connect());
    SessionScreen& s = screen();
    ASSERT_TRUE(turn_until([&] { return window.video_width() > 0 && !viewer->stream_info().encoder.empty(); }));
    const StreamInfo before = viewer->stream_info();
    ASSERT_NE(before.fps, 5u);

    click(s.quality);
    ASSERT_EQ(s.menu_kind, 2);
    ASSERT_NE(s.quality_segments, nullptr);
    EXPECT_TRUE(s.quality_segments->child(1)->has_state(kit::kStateChecked));
    EXPECT_EQ(s.quality_description->text(), "10 to 30 frames a second, following the link");
    const std::string tree = dump();
    EXPECT_NE(tree.find(before.encoder + "  \u00b7  "), std::string::npos) << tree;
    EXPECT_NE(tree.find("For this session; the default is in the remote device's settings."), std::string::npos);

    struct Case {
        int segment;
        const char* description;
        uint32_t host_fps;
    };
    for (const Case& c : {Case{0, "5 frames a second: a sharp picture on a slow link", 5},
                          Case{2, "60 frames a second: for a fast network", 60}}) {
        click(s.quality_segments->child(c.segment));
        EXPECT_TRUE(s.quality_segments->child(c.segment)->has_state(kit::kStateChecked)) << c.segment;
        EXPECT_FALSE(s.quality_segments->child(1)->has_state(kit::kStateChecked)) << c.segment;
        EXPECT_EQ(s.quality_description->text(), c.description);
        // The host streams at the preset's frame rate; the menu stays.
        EXPECT_TRUE(turn_until([&] { return viewer->stream_info().fps == c.host_fps; })) << c.segment;
        EXPECT_EQ(s.menu_kind, 2);
    }
    // Opening the other menu closes this one; the button toggles its own.
    click(s.quality);
    EXPECT_EQ(s.menu, nullptr);
    click(s.quality);
    EXPECT_TRUE(s.quality_segments->child(2)->has_state(kit::kStateChecked));
    app->open_monitor_menu();
    EXPECT_EQ(s.menu_kind, 1);
    EXPECT_EQ(s.quality_segments, nullptr);
}

TEST_F(SessionScreenTest, TheToolbarSlidesAwayAndTheTabBringsItBack) {
    ASSERT_NO_FATAL_FAILURE(connect());
    SessionScreen& s = screen();
    app->pointer_x = 450;
    app->pointer_y = 300;
    // Without a picture it stays, whatever the pointer does.
    for (int i = 0; i < 30; ++i) {
        advance_ms(100);
        app->update_toolbar(now_us);
    }
    EXPECT_TRUE(s.toolbar_shown);
    ASSERT_TRUE(turn_until([&] { return window.video_width() > 0; }));
    // The last moment without a picture counts as seen: the grace of 1.2 s runs from it.
    const auto kept = [&] { return s.toolbar_shown; };
    app->tick();
    EXPECT_EQ(at_and_after(1200, kept), std::pair(true, false));
    // It slides up out of the window; then the tab shows.
    EXPECT_TRUE(shown(s.toolbar));
    advance_ms(100);
    EXPECT_LT(s.toolbar_y, -10);
    EXPECT_GT(s.toolbar_y, -64);
    EXPECT_FALSE(shown(s.tab));
    advance_ms(200);
    EXPECT_EQ(place_of(s), kSlidAway);

    // The tab holds it 2 s, then the grace of 1.2 s runs.
    click(s.tab);
    EXPECT_TRUE(s.toolbar_shown);
    EXPECT_TRUE(shown(s.toolbar));
    EXPECT_FALSE(shown(s.tab));
    advance_ms(200);
    EXPECT_EQ(s.toolbar_y, -10);
    advance_ms(1799);
    app->tick();
    EXPECT_EQ(at_and_after(1200, kept), std::pair(true, false));

    // Reversed halfway: it comes back from where it was, and the pointer in the band keeps it.
    advance_ms(100);
    const int32_t halfway = s.toolbar_y;
    app->pointer_y = 0;
    app->set_toolbar_shown(true);
    EXPECT_EQ(s.toolbar_y, halfway);
    advance_ms(200);
    EXPECT_EQ(s.toolbar_y, -10);
    advance_ms(5000);
    app->tick();
    EXPECT_TRUE(s.toolbar_shown);
    EXPECT_FALSE(shown(s.tab));
}

TEST_F(SessionScreenTest, APinnedToolbarStaysAndThePinIsSaved) {
    ASSERT_NO_FATAL_FAILURE(connect());
    SessionScreen& s = screen();
    ASSERT_TRUE(turn_until([&] { return window.video_width() > 0; }));
    app->pointer_x = 450;
    app->pointer_y = 300;

    click(s.pin);
    EXPECT_TRUE(app->settings.toolbar_pinned);
    EXPECT_EQ(app->overlay.toast_label->text(), "Toolbar pinned");
    EXPECT_EQ(s.pin->get_style_bg_opa(), kit::kOpaCover);
    Settings saved;
    load_settings(saved, folder.path());
    EXPECT_TRUE(saved.toolbar_pinned);
    advance_ms(10'000);
    app->tick();
    EXPECT_TRUE(s.toolbar_shown);

    click(s.pin);
    EXPECT_EQ(app->overlay.toast_label->text(), "Toolbar hides itself; click the tab at the top to bring it back");
    EXPECT_EQ(s.pin->get_style_bg_opa(), kit::kOpaTransparent);
    load_settings(saved, folder.path());
    EXPECT_FALSE(saved.toolbar_pinned);
    EXPECT_EQ(at_and_after(1200, [&] { return s.toolbar_shown; }), std::pair(true, false));
}

TEST_F(SessionScreenTest, FullScreenFollowsItsButtonAndEndsWithTheSession) {
    ASSERT_NO_FATAL_FAILURE(connect());
    SessionScreen& s = screen();
    const auto fullscreen_icon = [&] { return static_cast<kit::Image*>(s.fullscreen->child(0))->src(); };
    const kit::ImageA8* enter = fullscreen_icon();
    // Full screen as the App, the window and the button's icon have it.
    const auto fullscreen = [&] {
        const bool desktop =
            (SDL_GetWindowFlags(window.sdl_window()) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
        return std::tuple(app->fullscreen, desktop, fullscreen_icon() != enter);
    };
    const auto on = std::tuple(true, true, true), off = std::tuple(false, false, false);

    click(s.fullscreen);
    EXPECT_EQ(fullscreen(), on);
    click(s.fullscreen);
    EXPECT_EQ(fullscreen(), off);

    // The end of the session leaves full screen and closes an open menu.
    click(s.fullscreen);
    click(s.quality);
    ASSERT_EQ(s.menu_kind, 2);
    app->viewer = nullptr;
    app->finish_session("");
    EXPECT_EQ(fullscreen(), off);
    EXPECT_EQ(s.menu, nullptr);
    EXPECT_FALSE(app->viewing);
}

// A language change builds the screen anew; a slide that was running goes on
// with the new toolbar.
class SessionScreenLanguage : public AppFixture {};

TEST_F(SessionScreenLanguage, AChangeBuildsTheScreenAnew) {
    Language english_afterwards("en");
    start();
    SessionScreen& s = app->session_screen;
    const kit::Obj* old_screen = s.screen;
    app->set_toolbar_shown(false);
    advance_ms(100);
    app->settings.language = "tr";
    app->rebuild_ui();
    EXPECT_NE(s.screen, old_screen);
    EXPECT_EQ(s.waiting->text(), tr("Waiting for the remote picture..."));
    EXPECT_NE(s.waiting->text(), "Waiting for the remote picture...");
    EXPECT_TRUE(shown(s.toolbar));
    advance_ms(200);
    EXPECT_EQ(place_of(s), kSlidAway);
}

// The slide animates the App itself: an App that ends mid-slide takes its
// animation along, so the kit never runs it on a freed App.
TEST_F(SessionScreenLanguage, AnAppEndingMidSlideLeavesNoAnimationBehind) {
    start();
    app->set_toolbar_shown(false);
    advance_ms(50);
    void* const var = app.get();
    ASSERT_TRUE(kit.anim_running(var));
    app.reset();
    EXPECT_FALSE(kit.anim_running(var));
    advance_ms(300);
}

}  // namespace
}  // namespace remote::ui::test
