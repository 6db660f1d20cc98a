// The App's connect flow against real host sessions on loopback (their
// screen a private X server): a session window that connects itself, shows
// the stages and then the session screen, and ends with its session; and the
// main window, which opens each connection in a session window of its own
// and steps aside while session windows report.
#include <SDL.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/fd.h"
#include "app/live_usage_link.h"
#include "app/session_windows.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_record.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"
#include "tests/ui/app/app_fixture.h"
#include "transport/identity.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui::test {
namespace {

constexpr const char* kPassword = "135790";

bool shown(const kit::Obj* o) { return o != nullptr && !o->has_flag(kit::kFlagHidden); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

class ConnectApp : public AppFixture {
protected:
    std::unique_ptr<remote::test::Xvfb> xvfb;
    std::optional<remote::test::ScopedEnv> display_env;
    std::unique_ptr<HostSession> host;

    // Run through ASSERT_NO_FATAL_FAILURE. ask: the person at the host is
    // asked before every viewer; name: the host's name.
    void start_host(bool ask, const std::string& name = "Office PC") {
        xvfb = std::make_unique<remote::test::Xvfb>(640, 480);
        ASSERT_TRUE(xvfb->ok());
        display_env.emplace("DISPLAY", xvfb->display().c_str());
        std::string error;
        HostOptions o;
        o.identity = tls::Identity::load_or_create("", error, "");
        ASSERT_TRUE(o.identity) << error;
        o.port = 0;
        o.password = kPassword;
        o.name = name;
        o.always_ask = ask;
        host = std::make_unique<HostSession>(o, factories.capturer, factories.injector, factories.clipboard,
                                             factories.encoder);
        ASSERT_TRUE(host->start(error)) << error;
        std::string id_error;
        options.identity = tls::Identity::load_or_create(folder.path(), id_error, "viewer");
        ASSERT_TRUE(options.identity) << id_error;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(host->status().port); }

    // A session window connecting to the host.
    void start_session_window(const std::string& password) {
        options.session = true;
        options.connect = address();
        options.password = password;
        start();
    }

    // Runs the App's turns, each after the next wake-up (or 50 ms), until the
    // condition holds; false after a minute. between runs before each turn.
    bool turn_until(const std::function<bool()>& condition, const std::function<void()>& between = {}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 50))
                while (SDL_PollEvent(&event)) {
                }
            if (between) between();
            app->tick();
        }
        return true;
    }

    OverlayUi& ov() { return app->overlay; }
    std::string button_text() { return button_label(ov().cancel)->text(); }
    // Each step of the overlay: "hidden", "pending", "progress", "done" or "failed".
    std::vector<std::string> steps() {
        std::vector<std::string> out;
        for (const ConnectStepUi& s : ov().steps) {
            if (!shown(s.row))
                out.push_back("hidden");
            else if (shown(s.spinner))
                out.push_back("progress");
            else if (shown(s.done))
                out.push_back("done");
            else if (s.label->get_style_text_color() == theme::red_text)
                out.push_back("failed");
            else
                out.push_back("pending");
        }
        return out;
    }
    bool session_screen_shown() { return display().active_screen() == app->session_screen.screen; }

    void TearDown() override {
        app.reset();
        if (host) host->stop();
        host.reset();
        display_env.reset();
        xvfb.reset();
    }
};

// ---------------------------------------------------------------- a session window

TEST_F(ConnectApp, SessionWindowShowsTheStagesThenTheSessionAndHandsItsEndToTheMainWindow) {
    ASSERT_NO_FATAL_FAILURE(start_host(true));
    // The main window of the same folder.
    LiveUsageLink main_link;
    main_link.serve(folder.path());
    start_session_window(kPassword);

    // The overlay of a direct connection, shown over the whole window.
    EXPECT_TRUE(shown(ov().connecting));
    EXPECT_EQ(ov().title->text(), address());
    EXPECT_FALSE(shown(ov().subtitle));
    EXPECT_EQ(ov().steps[0].label->text(), "Device reached");
    EXPECT_EQ(ov().note->text(), "Direct, end-to-end encrypted");
    EXPECT_EQ(button_text(), "Cancel");
    EXPECT_EQ(app->target, address());

    // The host asks its user: the last step waits with the host's countdown.
    ASSERT_TRUE(turn_until([&] { return host->status().consent_pending && shown(ov().countdown_group); }));
    EXPECT_EQ(steps(), (std::vector<std::string>{"done", "done", "done", "progress"}));
    const std::string waiting = dump();
    EXPECT_TRUE(contains(waiting, "Waiting for the other side to accept")) << waiting;
    EXPECT_TRUE(contains(waiting, "30 s")) << waiting;
    EXPECT_FALSE(app->viewing);

    host->answer_consent(host->status().consent_id, true, Permissions{});
    ASSERT_TRUE(turn_until([&] { return app->viewing; }));
    EXPECT_TRUE(session_screen_shown());
    EXPECT_FALSE(shown(ov().connecting));
    EXPECT_TRUE(contains(dump(), "Office PC"));
    ASSERT_FALSE(app->device_book.entries().empty());
    EXPECT_EQ(app->device_book.entries()[0].id, address());
    EXPECT_EQ(app->device_book.entries()[0].host_name, "Office PC");
    EXPECT_TRUE(app->device_book.entries()[0].recent);

    // The main window learns of the active session, from its start.
    ASSERT_TRUE(turn_until(
        [&] {
            const std::vector<LiveUsage> table = main_link.others();
            return table.size() == 1 && table[0].ref == app->session_start_ms;
        },
        [&] { advance_ms(500); }));
    EXPECT_EQ(main_link.others()[0].pid, static_cast<uint32_t>(::getpid()));

    // The host ends the session: the notice goes to the main window and the
    // session window ends.
    ASSERT_TRUE(turn_until([&] { return host->status().viewer_connected; }));
    host->disconnect_viewer();
    ASSERT_TRUE(turn_until([&] { return app->quit; }))
        << "viewer " << (app->viewer != nullptr) << " ended dialog " << (app->overlay.ended_dialog != nullptr);
    EXPECT_EQ(app->viewer, nullptr);
    EXPECT_FALSE(app->viewing);
    std::vector<LiveUsageLink::Notice> notices;
    ASSERT_TRUE(turn_until([&] {
        for (LiveUsageLink::Notice& n : main_link.take()) notices.push_back(n);
        return !notices.empty() && main_link.others().empty();
    }));
    EXPECT_EQ(notices.back(), (LiveUsageLink::Notice{"Office PC (" + address() + ")", "Disconnected by host"}));
}

TEST_F(ConnectApp, SessionWindowWithoutMainWindowShowsTheEndItselfAndKeepsTheRecords) {
    ASSERT_NO_FATAL_FAILURE(start_host(false));
    start_session_window(kPassword);
    ASSERT_TRUE(turn_until([&] { return app->viewing; }));
    // A picture arrives: the end keeps it as the device's thumbnail.
    ASSERT_TRUE(turn_until([&] { return !shown(app->session_screen.waiting); }));
    // The session has run for a minute and a half by the wall clock.
    app->session_start_s -= 90;
    const int64_t start_s = app->session_start_s;

    ASSERT_TRUE(turn_until([&] { return host->status().viewer_connected; }));
    host->disconnect_viewer();
    ASSERT_TRUE(turn_until([&] { return app->viewer == nullptr; }));
    EXPECT_FALSE(app->quit);
    const std::string ended = dump();
    EXPECT_TRUE(contains(ended, upper_tr("Connection ended"))) << ended;
    EXPECT_TRUE(contains(ended, "Office PC (" + address() + ")")) << ended;
    EXPECT_TRUE(contains(ended, "Disconnected by host")) << ended;
    ASSERT_EQ(app->usage_log.entries().size(), 1u);
    EXPECT_EQ(app->usage_log.entries()[0].start, start_s);
    EXPECT_GE(app->usage_log.entries()[0].seconds, 90);
    EXPECT_TRUE(file_exists(folder.path() + "/usage.tsv"));
    EXPECT_TRUE(file_exists(thumbnail_path(folder.path(), address())));
    // The dialog's Close ends the session window.
    app->overlay.ended_dialog->update_layout();
    kit::Obj* close = nullptr;
    std::function<void(kit::Obj*)> find = [&](kit::Obj* o) {
        if (kit::Label* l = button_label(o); l && l->text() == "Close") close = o;
        for (size_t i = 0; i < o->child_count(); ++i) find(o->child(static_cast<int32_t>(i)));
    };
    find(app->overlay.ended_dialog);
    ASSERT_NE(close, nullptr);
    click(close);
    EXPECT_TRUE(app->quit);
}

TEST_F(ConnectApp, AHostsNameIsShownAndKeptWithoutItsControlCharacters) {
    // Escape sequences that retitle and clear a terminal, C1 controls (as
    // UTF-8 and as a lone byte), DEL and bytes that are no UTF-8.
    const std::string sent = "\x1b]0;OWNED\x07\x1b[2J\xC2\x85Lab\x85 PC\x7f\xC3(";
    const std::string kept = "]0;OWNED[2JLab\xEF\xBF\xBD PC\xEF\xBF\xBD(";
    ASSERT_NO_FATAL_FAILURE(start_host(false, sent));
    start_session_window(kPassword);
    ASSERT_TRUE(turn_until([&] { return app->viewing; }));
    EXPECT_EQ(app->session_screen.name->text(), kept);

    // The book's line, as a terminal would print it.
    ASSERT_FALSE(app->device_book.entries().empty());
    EXPECT_EQ(read_file(folder.path() + "/devices.tsv"),
              address() + "\t" + std::to_string(app->device_book.entries()[0].last_used) + "\t0\t" + kept + "\t\t1\n");

    // The end of the session names the host the same way.
    ASSERT_TRUE(turn_until([&] { return host->status().viewer_connected; }));
    host->disconnect_viewer();
    ASSERT_TRUE(turn_until([&] { return app->viewer == nullptr; }));
    const std::string ended = dump();
    EXPECT_TRUE(contains(ended, upper_tr("Connection ended"))) << ended;
    EXPECT_TRUE(contains(ended, kept + " (" + address() + ")")) << ended;
    EXPECT_EQ(ended.find_first_of("\x1b\x07\x7f"), std::string::npos) << ended;
}

TEST_F(ConnectApp, WrongPasswordShowsTheFailureUntilClose) {
    ASSERT_NO_FATAL_FAILURE(start_host(false));
    start_session_window("000000");
    ASSERT_TRUE(turn_until([&] { return !app->connect_running(); }));
    EXPECT_TRUE(shown(ov().connecting));
    EXPECT_TRUE(shown(ov().error));
    EXPECT_EQ(ov().error->text(), "Wrong password");
    EXPECT_EQ(button_text(), "Close");
    EXPECT_EQ(steps(), (std::vector<std::string>{"done", "done", "failed", "hidden"}));
    EXPECT_TRUE(contains(dump(), "Wrong password"));
    EXPECT_EQ(app->viewer, nullptr);
    EXPECT_FALSE(app->quit);
    EXPECT_TRUE(app->device_book.entries().empty());

    click(ov().cancel);
    EXPECT_FALSE(shown(ov().connecting));
    EXPECT_TRUE(app->quit);
}

// A password lives as long as its attempt: once the attempt has ended, failed
// or admitted, the App keeps no copy of it (a short one would lie in the App
// object itself).
TEST_F(ConnectApp, NoCopyOfThePasswordStaysInTheAppOnceTheAttemptEnded) {
    ASSERT_NO_FATAL_FAILURE(start_host(false));
    for (const std::string& password : {std::string("wrong-pw-31"), std::string(kPassword)}) {
        SCOPED_TRACE(password);
        start_session_window(password);
        ASSERT_TRUE(turn_until([&] { return !app->connect_running(); }));
        EXPECT_EQ(app->viewer != nullptr, password == kPassword);
        const std::string_view object(reinterpret_cast<const char*>(app.get()), sizeof(App));
        EXPECT_EQ(object.find(password), std::string_view::npos);
        app.reset();
    }
}

TEST_F(ConnectApp, CancelWhileTheHostAsksEndsTheAttemptSilently) {
    ASSERT_NO_FATAL_FAILURE(start_host(true));
    start_session_window(kPassword);
    ASSERT_TRUE(turn_until([&] { return host->status().consent_pending; }));

    click(ov().cancel);
    ASSERT_TRUE(turn_until([&] { return !app->connect_running(); }));
    EXPECT_FALSE(shown(ov().connecting));
    EXPECT_FALSE(shown(ov().error));
    EXPECT_EQ(app->viewer, nullptr);
    EXPECT_TRUE(app->quit);
    // The host was told and no longer asks.
    ASSERT_TRUE(turn_until([&] { return !host->status().consent_pending; }));
}

TEST_F(ConnectApp, TheUsersEndClosesTheSessionWindow) {
    ASSERT_NO_FATAL_FAILURE(start_host(false));
    start_session_window(kPassword);
    ASSERT_TRUE(turn_until([&] { return app->viewing; }));
    ASSERT_TRUE(turn_until([&] { return host->status().viewer_connected; }));

    app->end_session(tr("Disconnected."));
    EXPECT_TRUE(app->quit);
    EXPECT_EQ(app->viewer, nullptr);
    EXPECT_FALSE(session_screen_shown());
    ASSERT_TRUE(turn_until([&] { return !host->status().viewer_connected; }));
}

// ---------------------------------------------------------------- the main window

TEST_F(ConnectApp, MainWindowOpensTheConnectionInASessionWindow) {
    const std::string record_path = folder.path() + "/probe.record";
    remote::test::ScopedEnv record_env("QEV_TEST_RECORD", record_path.c_str());
    // The stand-in stays until the test lets it go.
    const std::string hold_path = folder.path() + "/probe.hold";
    std::ofstream(hold_path).put('h');
    Fd hold(::open(hold_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(hold.get(), 0);
    ASSERT_EQ(::flock(hold.get(), LOCK_EX), 0);
    remote::test::ScopedEnv hold_env("QEV_TEST_HOLD", hold_path.c_str());
    settings.server = "127.0.0.1:9";
    settings.server_fp = "";
    settings.clipboard = false;
    start();
    app->session_program = remote::test::test_program("session_window_probe");

    // Nothing typed: the connect page says so and keeps the focus on the ID.
    app->start_connect(" \t ", "");
    EXPECT_TRUE(shown(app->home.connect_error));
    EXPECT_EQ(app->home.connect_error->text(), "Enter the remote device's ID or address.");
    EXPECT_EQ(app->focused_input, app->home.remote_id);
    EXPECT_EQ(app->session_windows.size(), 0u);

    app->home.remote_password->set_text("s3cret word");
    const int64_t before_ms = now_unix_ms();
    app->start_connect("  123-456-789\t", "s3cret word");
    const int64_t after_ms = now_unix_ms();
    EXPECT_FALSE(shown(app->home.connect_error));
    ASSERT_EQ(app->session_windows.size(), 1u);
    EXPECT_EQ(app->session_windows[0].target, "123-456-789");
    EXPECT_FALSE(app->connect_running());
    EXPECT_FALSE(shown(ov().connecting));
    EXPECT_EQ(app->home.remote_password->text(), "");
    EXPECT_EQ(app->focused_input, nullptr);
    EXPECT_EQ(ov().toast_label->text(), "The connection opens in a new window");

    // What the session window was started with: the password only in its environment.
    ASSERT_TRUE(turn_until([&] { return file_exists(record_path); }));
    const remote::test::ProbeRecord record = remote::test::parse_probe_record(read_file(record_path));
    ASSERT_EQ(record.args.size(), 16u);
    const std::vector<std::string> head(record.args.begin(), record.args.begin() + 13);
    EXPECT_EQ(head, (std::vector<std::string>{"--session", "--config-dir", folder.path(), "--connect", "123-456-789",
                                              "--lang", "en", "--server", "127.0.0.1:9", "--server-fp", "",
                                              "--no-clipboard", "--live-ref"}));
    const int64_t live_ref = std::stoll(record.args[13]);
    EXPECT_GE(live_ref, before_ms);
    EXPECT_LE(live_ref, after_ms);
    EXPECT_EQ(record.args[14], "--size");
    EXPECT_EQ(record.args[15], "900x600");
    int passwords = 0;
    for (const std::string& e : record.env) passwords += e.rfind("QEV_CONNECT_PASSWORD=", 0) == 0;
    EXPECT_EQ(passwords, 1);
    EXPECT_NE(std::find(record.env.begin(), record.env.end(), "QEV_CONNECT_PASSWORD=s3cret word"), record.env.end());

    // The session window wrote the device book before it ended: the main
    // window reads it again once the window is gone.
    DeviceBook written;
    written.load(folder.path());
    written.record_connection("123456789", "Lab PC");
    EXPECT_TRUE(app->device_book.entries().empty());
    EXPECT_EQ(app->session_windows.size(), 1u);
    hold.close();
    ASSERT_TRUE(turn_until([&] { return app->session_windows.size() == 0; }, [&] { advance_ms(500); }));
    ASSERT_FALSE(app->device_book.entries().empty());
    EXPECT_EQ(app->device_book.entries()[0].host_name, "Lab PC");
}

TEST_F(ConnectApp, MainWindowConnectsItselfWhenNoSessionWindowStarts) {
    settings.server.clear();
    start();
    app->session_program = folder.path() + "/no-such-program";
    app->start_connect(" 123-456-789 ", "pw");
    EXPECT_EQ(app->session_windows.size(), 0u);
    EXPECT_TRUE(shown(ov().connecting));
    EXPECT_EQ(app->target, "123456789");
    EXPECT_EQ(ov().title->text(), "123 456 789");
    EXPECT_EQ(ov().steps[0].label->text(), "The server found the device");
    EXPECT_EQ(ov().note->text(), "Through the server, end-to-end encrypted");
    EXPECT_TRUE(app->connect_running());

    // A second press while the attempt runs changes nothing.
    app->start_connect("10.0.0.1", "pw");
    EXPECT_EQ(app->target, "123456789");

    // No ID server is set: the attempt fails and says why; Close keeps the main window.
    ASSERT_TRUE(turn_until([&] { return !app->connect_running(); }));
    EXPECT_TRUE(shown(ov().error));
    EXPECT_FALSE(ov().error->text().empty());
    EXPECT_TRUE(ov().error->text()[0] < 'a' || ov().error->text()[0] > 'z') << ov().error->text();
    EXPECT_EQ(button_text(), "Close");
    click(ov().cancel);
    EXPECT_FALSE(shown(ov().connecting));
    EXPECT_FALSE(app->quit);
}

TEST_F(ConnectApp, MainWindowStepsAsideWhileSessionWindowsRunAndShowsTheirEnd) {
    start();
    // Shown, and without a tray icon: it is minimised rather than hidden
    // (which the offscreen driver does not show in the window's flags).
    SDL_ShowWindow(window.sdl_window());
    ASSERT_EQ(SDL_GetWindowFlags(window.sdl_window()) & SDL_WINDOW_HIDDEN, 0u);

    // A session window of the same folder reports its active session.
    LiveUsageLink session_link({}, 4242);
    session_link.report(folder.path(), true, 1'700'000'000'000, 0);
    const auto step = [&] {
        advance_ms(500);
        session_link.poll();
    };
    ASSERT_TRUE(turn_until([&] { return app->hidden_for_sessions; }, step));

    // Its session ends: the notice brings the main window back with the dialog.
    session_link.report(folder.path(), false, 0, 0);
    ASSERT_TRUE(turn_until([&] { return session_link.send_notice("Office PC (10.0.0.7)", "Disconnected by host"); },
                           step));
    ASSERT_TRUE(turn_until([&] { return app->overlay.ended_dialog != nullptr; }, step));
    EXPECT_FALSE(app->hidden_for_sessions);
    EXPECT_EQ(SDL_GetWindowFlags(window.sdl_window()) & SDL_WINDOW_HIDDEN, 0u);
    const std::string text = dump();
    EXPECT_TRUE(contains(text, upper_tr("Connection ended"))) << text;
    EXPECT_TRUE(contains(text, "Office PC (10.0.0.7)")) << text;
    EXPECT_TRUE(contains(text, "Disconnected by host")) << text;
}

}  // namespace
}  // namespace remote::ui::test
