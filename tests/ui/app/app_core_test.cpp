/*
 * Tests of the App's core, each driving one App in the fixture's window on the test clock
 * `now_us`. They cover commands sent by later starts, closing and showing the main window, and how
 * SDL events reach the pop-up windows. They also cover the timed work of `tick` (toast, approval
 * countdown, latency average, `PeriodicStep`), and settings saves that write only changes and keep
 * what others saved since. The rest covers how long click actions live, the text formatters, and
 * what a rebuild or the App's end removes from the windows. Helpers stand in for page parts when
 * the App builds none, as in agent mode.
 */
#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/host_session.h"
#include "session/viewer_session.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"
#include "tests/ui/app/app_fixture.h"
#include "tests/ui/app/host_fixture.h"
#include "tests/ui/app/sdl_events.h"
#include "transport/identity.h"
#include "ui/translate.h"

namespace remote::ui::test {
namespace {

// SDL's numeric window ID; synthetic events carry it in `windowID` so the App can route them to
// the window they name.
uint32_t id_of(const Window& w) { return SDL_GetWindowID(w.sdl_window()); }

// Puts the interface back into English when a test ends, passed or not.
struct EnglishAfterwards {
    ~EnglishAfterwards() { set_language("en"); }
};

// Reads SDL's own window flags, so the check sees what the App really did to the window and not a
// field of the App.
bool shown(const Window& w) { return (SDL_GetWindowFlags(w.sdl_window()) & SDL_WINDOW_SHOWN) != 0; }

class AppCore : public AppFixture {
protected:
    // The connect page's two fields; the test's own when no page is built.
    void connect_fields() {
        // A built connect page keeps its own fields; only when none exist are bare textareas put
        // on the active screen.
        if (app->home.remote_id) return;
        app->home.remote_id = kit::Textarea::create(display().active_screen());
        app->home.remote_password = kit::Textarea::create(display().active_screen());
    }
    // The toast's text when the overlays are built, else nothing to check.
    void expect_toast(const std::string& text) {
        // Looks for the text anywhere in the fixture's `dump()`; with no overlays built the toast
        // cannot show, so nothing is checked.
        if (app->overlay.toast_label) {
            EXPECT_NE(dump().find(text), std::string::npos) << dump();
        }
    }
    // The home screen; the test's own, shown, when no page is built.
    kit::Obj* home_screen() {
        // Loads the made screen so it is the active one, as a built home page would be; the
        // rebuild and teardown tests watch its handle.
        if (!app->home.screen) {
            app->home.screen = display().create_screen();
            display().load_screen(app->home.screen);
        }
        return app->home.screen;
    }
    // Empties a window's pointer queue.
    static void drain(Window& w) {
        // Reads until `read_pointer` reports none left, so the next `queued()` comparison holds
        // only the samples of the one event under test.
        PointerSample s;
        while (w.read_pointer(s)) {
        }
    }
};

// ---------------------------------------------------------------- commands of later starts

TEST_F(AppCore, ConnectCommandWhileASessionIsShownOnlyToasts) {
    start();
    connect_fields();
    app->home.remote_id->set_text("987 654 321");
    // A session on screen makes the connect command leave both fields alone and only raise the
    // toast.
    app->viewing = true;
    // Command text is newline-separated: the verb, then the address, then an optional password.
    app->handle_instance_command("connect\n123456789\nsecret");
    EXPECT_EQ(app->home.remote_id->text(), "987 654 321");
    EXPECT_EQ(app->home.remote_password->text(), "");
    EXPECT_FALSE(app->quit);
    expect_toast("Already connected; end this session first");
}

TEST_F(AppCore, ConnectCommandFillsTheConnectPage) {
    struct Case {
        std::string command, address, password;
    };
    const std::vector<Case> cases = {
        {"connect\n123456789\nsecret", "123456789", "secret"},
        {"connect\n10.0.0.5:47800", "10.0.0.5:47800", ""},
        {"connect\n\n", "", ""},
    };
    start();
    connect_fields();
    probe_session_windows();
    for (const Case& c : cases) {
        app->home.remote_id->set_text("old");
        app->home.remote_password->set_text("old");
        // Counted before each command so the empty-address case can show that no session window
        // was added.
        const size_t windows = app->session_windows.size();
        app->handle_instance_command(c.command);
        EXPECT_EQ(app->home.remote_id->text(), c.address) << c.command;
        // The connect takes both; a session window then has the password.
        if (c.address.empty()) {
            EXPECT_EQ(app->session_windows.size(), windows) << c.command;  // nothing to connect to
            continue;
        }
        const Launch launch = launched();
        EXPECT_EQ(launch.address, c.address) << c.command;
        EXPECT_EQ(launch.password, c.password) << c.command;
    }
    // The connect commands also bring the main window up.
    EXPECT_TRUE(shown(window));
}

TEST_F(AppCore, AgentEndsOnReplaceAndIgnoresEverythingElse) {
    options.agent = true;
    start();
    connect_fields();
    app->menu_open = true;
    // Each of these is ignored in agent mode: only the exact text "replace" ends the agent, not
    // "replace\n" or "Replace".
    for (const char* command : {"show", "background", "connect\n123456789\npw", "replace\n", "Replace"}) {
        app->handle_instance_command(command);
        EXPECT_FALSE(app->quit) << command;
    }
    // The window stays hidden, the menu stays open and the connect field stays empty: the ignored
    // commands changed nothing.
    EXPECT_FALSE(shown(window));
    EXPECT_TRUE(app->menu_open);
    EXPECT_EQ(app->home.remote_id->text(), "");
    app->handle_instance_command("replace");
    EXPECT_TRUE(app->quit);
}

TEST_F(AppCore, DesktopCommands) {
    start();
    app->menu_open = true;
    // "background" hides the main window but leaves the tray menu as it was; "show" shows it and
    // closes the menu.
    app->handle_instance_command("background");
    EXPECT_FALSE(shown(window));
    EXPECT_TRUE(app->menu_open);
    app->handle_instance_command("show");
    EXPECT_TRUE(shown(window));
    EXPECT_FALSE(app->menu_open);
    EXPECT_FALSE(app->quit);
    app->handle_instance_command("replace");
    EXPECT_TRUE(app->quit);
}

// ---------------------------------------------------------------- closing the main window

TEST_F(AppCore, ClosingTheMainWindow) {
    struct Case {
        bool session, tray, ends;
    };
    // Cases as {session, tray, ends}: a session window always ends on close; the main window ends
    // unless the tray is visible, and then it only hides.
    for (const Case c : {Case{true, false, true}, Case{true, true, true}, Case{false, false, true},
                         Case{false, true, false}}) {
        options.session = c.session;
        start();
        // Shown first, so a hidden window afterwards can only come from the close handler.
        SDL_ShowWindow(window.sdl_window());
        app->tray_visible = c.tray;
        app->menu_open = true;
        EXPECT_EQ(app->on_main_window_close(), c.ends) << c.session << c.tray;
        // Kept in the tray: the window goes, the menu with it.
        EXPECT_EQ(shown(window), c.ends) << c.session << c.tray;
        if (!c.ends) {
            EXPECT_FALSE(app->menu_open);
        }
        // Each case gets a fresh App, started from the changed options.
        app.reset();
    }
}

TEST_F(AppCore, BackgroundStartWithoutTrayShowsTheWindow) {
    struct Case {
        bool background, agent, shown;
    };
    // Cases as {background, agent, shown}: only a background start of a non-agent App shows the
    // hidden window; the agent stays hidden, and a plain start leaves it hidden here.
    for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, false}}) {
        options.background = c.background;
        options.agent = c.agent;
        // Hidden before each start so a shown window can only come from the start itself.
        SDL_HideWindow(window.sdl_window());
        start();
        EXPECT_EQ(shown(window), c.shown) << c.background << c.agent;
        app.reset();
    }
}

// ---------------------------------------------------------------- events

TEST_F(AppCore, BannerWindowGetsItsOwnMouse) {
    start();
    Window& banner = *app->banner_window;
    ASSERT_NE(banner.sdl_window(), nullptr);
    const uint32_t id = id_of(banner);
    // A wake event addressed to the banner must queue nothing; only mouse input becomes pointer
    // samples.
    SDL_Event wake{};
    wake.type = wake_event;
    wake.user.windowID = id;
    struct Case {
        const char* what;
        SDL_Event event;
        std::vector<PointerSample> queued;
    };
    // A sample is {x, y, left button held}: a motion with the left mask queues 1, with the right
    // mask 0. A right press queues nothing, and input for the main window never reaches the
    // banner's queue.
    const std::vector<Case> cases = {
        {"motion", motion_event(id, 10, 20, 0), {{10, 20, 0}}},
        {"drag", motion_event(id, 30, 40, SDL_BUTTON_LMASK), {{30, 40, 1}}},
        {"right drag", motion_event(id, 30, 40, SDL_BUTTON_RMASK), {{30, 40, 0}}},
        {"left down", button_event(id, true, SDL_BUTTON_LEFT, 5, 6), {{5, 6, 1}}},
        {"left up", button_event(id, false, SDL_BUTTON_LEFT, 5, 6), {{5, 6, 0}}},
        {"right down", button_event(id, true, SDL_BUTTON_RIGHT, 5, 6), {}},
        {"main window", motion_event(id_of(window), 10, 20, 0), {}},
        {"wake", wake, {}},
    };
    for (const Case& c : cases) {
        drain(banner);
        app->handle_event(c.event);
        EXPECT_EQ(banner.pointers().queued(), c.queued) << c.what;
    }
}

// The menu is opened at a known `now_us` so the focus-loss timing can be measured from
// `menu_opened_us`.
TEST_F(AppCore, TrayMenuHidesOnEscapeAndOnALateFocusLoss) {
    start();
    app->menu_window = std::make_unique<Window>();
    std::string error;
    ASSERT_TRUE(app->menu_window->create(200, 150, "menu", error, SDL_WINDOW_BORDERLESS, 0, 0)) << error;
    app->menu_window->attach(kit);
    const uint32_t id = id_of(*app->menu_window);
    const auto open = [&] {
        SDL_ShowWindow(app->menu_window->sdl_window());
        app->menu_open = true;
        app->menu_opened_us = now_us;
    };

    open();
    advance_ms(300);
    // At exactly 300 ms after opening, a focus loss is still taken as the one the opening caused;
    // one microsecond later, at the third event, it hides the menu.
    app->handle_event(window_event(id, SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_TRUE(app->menu_open);  // the focus the opening itself moved
    // Focus lost by the main window never closes the menu.
    app->handle_event(window_event(id_of(window), SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_TRUE(app->menu_open);
    now_us += 1;
    app->handle_event(window_event(id, SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_FALSE(app->menu_open);
    EXPECT_FALSE(shown(*app->menu_window));

    open();
    // Only Escape addressed to the menu window hides it; another key, or Escape sent to the main
    // window, does not.
    app->handle_event(key_down(id, SDLK_a));
    EXPECT_TRUE(app->menu_open);
    app->handle_event(key_down(id_of(window), SDLK_ESCAPE));
    EXPECT_TRUE(app->menu_open);
    app->handle_event(key_down(id, SDLK_ESCAPE));
    EXPECT_FALSE(app->menu_open);
    EXPECT_FALSE(shown(*app->menu_window));

    drain(*app->menu_window);
    // A hidden menu still queues a left press addressed to it, with the button held.
    app->handle_event(button_event(id, true, SDL_BUTTON_LEFT, 7, 8));
    EXPECT_EQ(app->menu_window->pointers().queued(), (std::vector<PointerSample>{{7, 8, 1}}));
}

// LeakSanitizer fails the test when the path stays allocated.
TEST_F(AppCore, DroppedFilePathIsReleased) {
    start();
    SDL_Event e{};
    e.type = SDL_DROPFILE;
    e.drop.windowID = id_of(window);
    // SDL_strdup gives the path in SDL's allocator, the same form SDL's own drop events use, so
    // the App's release of it is what is exercised.
    e.drop.file = SDL_strdup("/tmp/some file.txt");
    app->handle_event(e);
    // A drop event with no file must also pass through `handle_event` without failing.
    e.drop.file = nullptr;
    app->handle_event(e);
}

// ---------------------------------------------------------------- the turn

TEST_F(AppCore, ToastHidesAtItsDeadline) {
    start();
    // The test's own box when no overlays were built, so the deadline logic runs either way.
    if (!app->overlay.toast_box) app->overlay.toast_box = kit::Obj::create(display().top_layer());
    kit::Obj* box = app->overlay.toast_box;
    box->remove_flag(kit::kFlagHidden);
    app->overlay.toast_until_us = now_us + 3'000'000;
    // The pair reads: still shown 2999 ms on, hidden at the next check after it; the deadline is
    // then reset to 0.
    EXPECT_EQ(at_and_after(2999, [&] { return !box->has_flag(kit::kFlagHidden); }), std::pair(true, false));
    EXPECT_EQ(app->overlay.toast_until_us, 0);
}

TEST_F(AppCore, ApprovalCountdownCountsWholeSecondsUp) {
    start();
    OverlayUi& o = app->overlay;
    ASSERT_TRUE(o.countdown_group && o.countdown_label && o.countdown_bar);
    o.countdown_bar->set_range(0, 30);
    o.countdown_group->remove_flag(kit::kFlagHidden);
    const int64_t deadline = now_us + 30'000'000;
    o.countdown_until_us = deadline;
    struct Case {
        int64_t left_us;
        const char* label;
        int32_t bar;
    };
    // Whole seconds are rounded up: 29'000'001 µs left shows "30 s" and exactly 29'000'000 shows
    // "29 s". A passed deadline (-5 s) is held at "0 s" with the bar at 0.
    for (const Case c : {Case{30'000'000, "30 s", 30}, Case{29'000'001, "30 s", 30}, Case{29'000'000, "29 s", 29},
                         Case{1, "1 s", 1}, Case{0, "0 s", 0}, Case{-5'000'000, "0 s", 0}}) {
        now_us = deadline - c.left_us;
        app->tick();
        EXPECT_EQ(o.countdown_label->text(), c.label) << c.left_us;
        EXPECT_EQ(o.countdown_bar->value(), c.bar) << c.left_us;
    }
    // Not while the group is hidden.
    o.countdown_group->add_flag(kit::kFlagHidden);
    now_us = deadline - 10'000'000;
    app->tick();
    EXPECT_EQ(o.countdown_label->text(), "0 s");
}

// A host on a private X server and a viewer connected to it on loopback: the
// App shows the pictures that really arrive and averages their latency at
// its half-second step only. Ending the App ends the session.
TEST_F(AppCore, ShowsPicturesAndAveragesTheirLatencyEveryHalfSecond) {
    remote::test::Xvfb xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    remote::test::ScopedEnv display_env("DISPLAY", xvfb.display().c_str());
    std::mutex mutex;
    std::condition_variable updated;
    bool update = false;  // guarded by mutex
    HostedSession hosted("135790");  // after what its viewer's handler uses: it ends first
    ASSERT_NO_FATAL_FAILURE(hosted.start_host(factories));
    ViewerSession& viewer = hosted.viewer;
    viewer.on_update = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        update = true;
        updated.notify_all();
    };
    ASSERT_NO_FATAL_FAILURE(hosted.connect());

    start();
    // This first tick takes the half-second step, so the average after a picture must wait for a
    // whole period.
    app->tick();  // the first half-second step, before any picture
    app->viewer = &viewer;
    // -1 marks "no average yet"; the checks below see when `tick` first replaces it.
    app->latency_ms = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs on the real clock: waits up to 100 ms for the viewer's update, then ticks, until the
    // window has video or 60 s have passed.
    while (window.video_width() == 0 && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            updated.wait_for(lock, std::chrono::milliseconds(100), [&] { return update; });
            update = false;
        }
        app->tick();
    }
    ASSERT_GT(window.video_width(), 0);
    // The picture is shown at once, but the average is set only at the next half-second step:
    // still -1 at 499 ms, set after.
    EXPECT_EQ(app->latency_ms, -1);
    EXPECT_EQ(at_and_after(499, [&] { return app->latency_ms == -1; }), std::pair(true, false));
    // Loopback: well under a minute, and never far below zero (clock offsets).
    EXPECT_GT(app->latency_ms, -1000);
    EXPECT_LT(app->latency_ms, 60000);

    // Ending the App must close the viewer it was given, with the viewer's closing reason.
    app.reset();
    EXPECT_FALSE(viewer.connected);
    EXPECT_EQ(viewer.end_reason(), "viewer closed the session");
}

// Trace: first due at 500'000, then counted from each run. 1'700'000 is due because it is at least
// a period after 1'000'000, then 2'000'000 is only 300'000 after that and not due, and 2'200'000
// is.
TEST(PeriodicStep, RunsOncePerPeriodFromItsLastRun) {
    PeriodicStep step(500'000);
    struct Case {
        int64_t now;
        bool due;
    };
    for (const Case c : {Case{499'999, false}, Case{500'000, true}, Case{999'999, false}, Case{1'000'000, true},
                         Case{1'700'000, true}, Case{2'000'000, false}, Case{2'200'000, true}}) {
        EXPECT_EQ(step.due(c.now), c.due) << c.now;
    }
}

// ---------------------------------------------------------------- settings

Settings read_back(const std::string& folder) {
    // Loads with no key path, which is enough to compare the plain fields.
    Settings s;
    load_settings(s, folder);
    return s;
}

TEST_F(AppCore, WritesOnlyChangesNeverTheCommandLine) {
    Settings file;
    file.fps = 20;
    ASSERT_TRUE(file.save(folder.path()));
    stored = file;
    settings = file;
    // These differ from `stored`, the file's values, but come from this run's command line, so a
    // save must not write them.
    settings.ask_consent = false;  // overrides of this run's command line
    settings.port = 6000;
    start();

    // The one change made through the App; the save writes it and nothing else.
    app->settings.clipboard = false;
    ASSERT_TRUE(app->write_settings());
    Settings expected = file;
    expected.clipboard = false;
    EXPECT_EQ(read_back(folder.path()), expected);

    // An overridden field the user then changes is written.
    app->settings.port = 7000;
    ASSERT_TRUE(app->write_settings());
    expected.port = 7000;
    EXPECT_EQ(read_back(folder.path()), expected);
}

// Two windows of one folder, each an App of its own, save their own
// changes: the main window's save of the language keeps the toolbar pin
// that a session window saved after the main window had started.
TEST_F(AppCore, ASaveKeepsWhatAnotherWindowSavedSince) {
    Settings file;
    file.fps = 20;
    ASSERT_TRUE(file.save(folder.path()));
    stored = file;
    settings = file;
    start();
    Window other_window;
    std::string error;
    ASSERT_TRUE(other_window.create(640, 400, "other", error, SDL_WINDOW_HIDDEN, SDL_WINDOWPOS_CENTERED,
                                    SDL_WINDOWPOS_CENTERED))
        << error;
    // Same kit as the main window, so the second App can build its interface in it.
    other_window.attach(kit);
    {
        App other(other_window, options, file, file, wake_event, [this] { return now_us; }, factories);
        other.settings.toolbar_pinned = true;
        ASSERT_TRUE(other.write_settings());
    }
    app->settings.language = "tr";
    // This save merges with what the file holds now, so the other App's toolbar pin survives
    // beside the new language.
    ASSERT_TRUE(app->write_settings());
    Settings expected = file;
    expected.toolbar_pinned = true;
    expected.language = "tr";
    EXPECT_EQ(read_back(folder.path()), expected);
}

// The unattended password belongs to the machine folder: a line of it in
// the user's own file, whose protection the desktop user cannot undo (the
// machine key is out of reach), is dropped and never stops a save.
TEST_F(AppCore, AnUnattendedPasswordLineInTheUsersFileNeverStopsASave) {
    // A regular file named "blocker", so the machine data folder below it can never be made and no
    // machine key can be read.
    remote::test::write_file(folder.file("blocker"), "");
    remote::test::ScopedEnv data_env{"QEV_CONNECT_DATA_DIR", folder.file("blocker/machine").c_str()};
    remote::test::write_file(folder.file("settings.conf"), "fps=20\nunattended_password=c2VjcmV0cw==\n");
    Settings file;
    // The key path is under the blocker too, so the protected value in the file cannot be undone
    // here.
    load_settings(file, folder.path(), folder.file("blocker/machine/secret.key"));
    stored = file;
    settings = file;
    start();
    app->settings.clipboard = false;
    ASSERT_TRUE(app->write_settings());
    const std::string text = remote::test::read_file(folder.file("settings.conf"));
    // The save drops the unattended line from the user's file rather than failing on it.
    EXPECT_EQ(text.find("unattended_password"), std::string::npos) << text;
    const Settings now = read_back(folder.path());
    EXPECT_EQ(now.fps, 20);
    EXPECT_FALSE(now.clipboard);
}

TEST_F(AppCore, ChangesOfAFailedSaveReachTheFileWithTheNextSave) {
    Settings file;
    ASSERT_TRUE(file.save(folder.path()));
    start();
    // A regular file where the folder should be: nothing can be written.
    const std::string folder_path = app->options.config_dir;
    remote::test::write_file(folder.file("blocker"), "");
    // The folder now lies under a regular file, so every write must fail.
    app->options.config_dir = folder.file("blocker") + "/settings";

    app->settings.fps = 45;
    app->settings.port = 5000;
    // A failed write returns false; `save_settings` below also raises the toast.
    EXPECT_FALSE(app->write_settings());
    app->settings.clipboard = false;
    app->save_settings();
    expect_toast("Settings could not be saved");
    // The failed save still leaves the new values in force, while the file keeps its old contents.
    EXPECT_EQ(app->settings.fps, 45);  // in force for this run
    EXPECT_EQ(read_back(folder.path()), file);

    app->options.config_dir = folder_path;
    // Port is set back to the file's value before any save succeeded, so it is no longer a change
    // and is not written.
    app->settings.port = 0;  // changed back before it ever reached the file
    ASSERT_TRUE(app->write_settings());
    Settings expected = file;
    expected.fps = 45;
    expected.clipboard = false;
    EXPECT_EQ(read_back(folder.path()), expected);
}

// ---------------------------------------------------------------- actions

TEST_F(AppCore, ClickActionLivesAsLongAsItsObject) {
    start();
    kit::Obj* parent = kit::Obj::create(display().active_screen());
    parent->set_size(200, 100);
    kit::Obj* target = kit::Obj::create(parent);
    target->set_size(100, 50);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    // The action's captures are owned through the object: the test drops its own `token`, yet the
    // shared value lives on and counts both clicks.
    on_click(target, [token] { ++*token; });
    token.reset();
    click(target);
    click(target);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*watch.lock(), 2);
    // Deleting the parent deletes the target with it, and with it the action and its captured
    // `token`.
    parent->del();
    EXPECT_TRUE(watch.expired());
}

TEST_F(AppCore, ClickActionMayDeleteItsOwnObject) {
    start();
    kit::Obj* target = kit::Obj::create(display().active_screen());
    target->set_size(100, 50);
    std::string seen;
    // The action deletes its own target, then reads its captured string; the captures must outlive
    // the deletion of the object that owns the action.
    on_click(target, [target, &seen, text = std::string(64, 'x')] {
        target->del();
        seen = text;  // the action's own captures, after the deletion
    });
    click(target);
    EXPECT_EQ(seen, std::string(64, 'x'));
}

// ---------------------------------------------------------------- texts

TEST(AppTexts, FormatId) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // Nine digits with spaces or dashes become three groups of three. Other lengths, names,
    // addresses, and a tab inside the digits are left as typed.
    for (const Case c : {Case{"123456789", "123 456 789"}, Case{"123-456-789", "123 456 789"},
                         Case{" 12 3456 78-9 ", "123 456 789"}, Case{"12345", "12345"},
                         Case{"1234567890", "1234567890"}, Case{"office-pc", "office-pc"},
                         Case{"10.0.0.5:47800", "10.0.0.5:47800"}, Case{"123\t456789", "123\t456789"},
                         Case{"", ""}}) {
        EXPECT_EQ(format_id(c.text), c.shown) << c.text;
    }
}

TEST(AppTexts, FormatDuration) {
    struct Case {
        uint64_t micros;
        const char* shown;
    };
    // Whole seconds, truncated (999'999 µs is "00:00"). Under an hour it is MM:SS; from an hour on
    // the hours are unbounded, as in "25:01:01" or "5000000000:00:00".
    for (const Case c : {Case{0, "00:00"}, Case{999'999, "00:00"}, Case{59'999'999, "00:59"}, Case{60'000'000, "01:00"},
                         Case{3'599'999'999, "59:59"}, Case{3'600'000'000, "1:00:00"},
                         Case{3'600'000'000ull * 25 + 61'000'000, "25:01:01"},
                         Case{3'600'000'000ull * 5'000'000'000ull, "5000000000:00:00"}}) {
        EXPECT_EQ(format_duration(c.micros), c.shown) << c.micros;
    }
}

TEST(AppTexts, PathLabel) {
    struct Case {
        const char* peer;
        const char* english;
        const char* turkish;
    };
    // Only a peer ending exactly in " (relay)" is taken as through the server, even with no
    // address before it; a trailing space after "(relay)" makes it a direct path.
    const std::vector<Case> cases = {
        {"192.168.1.20:47800", "On this network \u00b7 192.168.1.20:47800", "Bu a\u011fda \u00b7 192.168.1.20:47800"},
        {"[fe80::1]:47800", "On this network \u00b7 [fe80::1]:47800", "Bu a\u011fda \u00b7 [fe80::1]:47800"},
        {"203.0.113.7:5000 (relay)", "Through the server", "Sunucu \u00fczerinden"},
        {" (relay)", "Through the server", "Sunucu \u00fczerinden"},
        {"10.0.0.5 (relay) ", "On this network \u00b7 10.0.0.5 (relay) ", "Bu a\u011fda \u00b7 10.0.0.5 (relay) "},
    };
    for (const Case& c : cases) EXPECT_EQ(path_label(c.peer), c.english) << c.peer;
    // Set before the switch to Turkish, so English returns even when an expectation below fails.
    EnglishAfterwards english;
    set_language("tr");
    for (const Case& c : cases) EXPECT_EQ(path_label(c.peer), c.turkish) << c.peer;
}

// ---------------------------------------------------------------- rebuild and end

TEST_F(AppCore, LanguageChangeRebuildsTheScreens) {
    EnglishAfterwards english;
    settings.language = "tr";
    start();
    kit::Obj* old_home = home_screen();
    // A weak handle: it expires only when the rebuild deletes the old home screen.
    auto old_handle = old_home->handle();
    if (!app->home.remote_id) app->home.remote_id = kit::Textarea::create(old_home);
    kit::Textarea* old_field = app->home.remote_id;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> action = token;
    // The action's captured `token` shows whether the old screen's objects, and their actions, are
    // freed.
    on_click(kit::Obj::create(old_home), [token] {});
    token.reset();
    kit::Obj* banner_screen = app->banner_window->display()->active_screen();
    // An object on the banner's screen, standing for a dialog the banner shows.
    auto old_dialog = kit::Obj::create(banner_screen)->handle();

    // While the banner is not shown, the rebuild also deletes its dialogs at once and leaves no
    // rebuild pending.
    app->rebuild_ui();
    EXPECT_TRUE(is_turkish());
    EXPECT_TRUE(old_handle.expired());
    EXPECT_TRUE(action.expired());
    EXPECT_NE(app->home.screen, old_home);
    EXPECT_NE(app->home.remote_id, old_field);  // nothing of the old screen stays in the record
    if (app->home.screen) {
        EXPECT_EQ(display().active_screen(), app->home.screen);
    }
    EXPECT_TRUE(old_dialog.expired());
    EXPECT_FALSE(app->banner_rebuild_pending);
    advance_ms(20);

    // A shown banner keeps its dialogs until it hides.
    app->banner_mode = 2;
    auto shown_dialog = kit::Obj::create(banner_screen)->handle();
    app->rebuild_ui();
    EXPECT_FALSE(shown_dialog.expired());
    EXPECT_TRUE(app->banner_rebuild_pending);
    app->banner_mode = 0;
    app->rebuild_banner();
    EXPECT_TRUE(shown_dialog.expired());
    EXPECT_FALSE(app->banner_rebuild_pending);
}

// The main window outlives the App: nothing whose actions reach into it may stay.
TEST_F(AppCore, EndingTheAppTakesItsInterfaceFromTheMainWindow) {
    start();
    auto home = home_screen()->handle();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> action = token;
    kit::Obj* dialog = kit::Obj::create(display().top_layer());
    App* the_app = app.get();
    // A dialog that tells the App when it goes.
    bool told = false;
    // `told` becomes true only if `quit` is still false when the dialog is deleted, so it marks a
    // deletion made by the App's end.
    dialog->add_event_cb([the_app, &told](kit::Event&) { told = !the_app->quit; }, kit::EventCode::Delete);
    on_click(dialog, [token] {});
    token.reset();
    // The same for the pop-up windows' dialogs.
    app->menu_window = std::make_unique<Window>();
    std::string error;
    ASSERT_TRUE(app->menu_window->create(200, 150, "menu", error, SDL_WINDOW_HIDDEN, 0, 0)) << error;
    app->menu_window->attach(kit);
    bool popups_told[2] = {false, false};
    int i = 0;
    // One watched object on each pop-up window's screen, the banner first and then the menu.
    for (Window* popup : {app->banner_window.get(), app->menu_window.get()}) {
        kit::Obj* o = kit::Obj::create(popup->display()->active_screen());
        o->add_event_cb([the_app, told = &popups_told[i++]](kit::Event&) { *told = !the_app->quit; },
                        kit::EventCode::Delete);
    }

    // Ending the App must delete its screens, dialogs and actions from every window it drew in.
    app.reset();
    EXPECT_TRUE(told);
    EXPECT_TRUE(popups_told[0]);
    EXPECT_TRUE(popups_told[1]);
    EXPECT_TRUE(home.expired());
    EXPECT_TRUE(action.expired());
    // The top layer is empty, yet the main window's display still has an active screen to show.
    EXPECT_EQ(display().top_layer()->child_count(), 0u);
    ASSERT_NE(display().active_screen(), nullptr);
    advance_ms(20);
}

}  // namespace
}  // namespace remote::ui::test
