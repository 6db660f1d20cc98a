// qev-connect hosting its screen as a user sees it: the program on a private
// X server registers at the test ID/relay server of this process, its home
// page shows the ID and password (read from the QEV_CONNECT_UI_DUMP tree), and
// qev-connect-probe reaches it by that ID through the server's relay. The
// person at the host answers in the pop-up window with real pointer clicks
// (xdotool); the probe's output and the X server show what came of them.
//
// The program listens on 127.0.0.1 only, so it starts no LAN responder and
// every session goes through the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/app/program_support.h"
#include "tests/support/server/test_server.h"
// After the product headers: Xlib's macros (None, Success, ...) would clash with their names.
#include "tests/session/x11/x11_test_util.h"

namespace remote {
namespace {

using test::ChildProcess;
using test::DumpedObject;
using test::UiDump;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;
// Generous deadline for a step of the program or the probe.
constexpr int kHostDeadlineMs = 60000;
// A click that may have been dropped is made again after this wait for its effect.
constexpr int kClickTryMs = 3000;

std::string probe_program() { return QEV_PROBE_PROGRAM; }

// Whether text is made of digits, with blanks where pattern has them.
bool digits_like(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == ' ' ? text[i] != ' ' : (text[i] < '0' || text[i] > '9')) return false;
    return true;
}

bool is_grouped_id(const std::string& text) { return digits_like(text, "000 000 000"); }

std::string digits_of(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// The probe's standard error joined to its output.
std::unique_ptr<ChildProcess> start_probe(const std::vector<std::string>& args) {
    std::vector<std::string> shell_args = {"-c", "exec \"$0\" \"$@\" 2>&1", probe_program()};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/bin/sh", shell_args);
}

// Mean luma of a square of a PGM picture of the whole screen.
double mean_luma(const std::string& pgm, int cx, int cy, int half) {
    const std::string header =
        "P5\n" + std::to_string(kScreenWidth) + " " + std::to_string(kScreenHeight) + "\n255\n";
    if (pgm.size() != header.size() + static_cast<size_t>(kScreenWidth) * kScreenHeight ||
        pgm.compare(0, header.size(), header) != 0) {
        ADD_FAILURE() << "not a picture of the whole screen (" << pgm.size() << " bytes)";
        return -1;
    }
    double sum = 0;
    int n = 0;
    for (int y = cy - half; y < cy + half; ++y)
        for (int x = cx - half; x < cx + half; ++x) {
            sum += static_cast<uint8_t>(pgm[header.size() + static_cast<size_t>(y) * kScreenWidth + x]);
            ++n;
        }
    return sum / n;
}

// The visible windows named "Qev Connect" (the main window and, while it
// shows, the pop-up window).
std::vector<std::string> visible_windows() {
    std::string output;
    test::run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Qev Connect$"}, &output);
    std::vector<std::string> ids;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start) ids.push_back(output.substr(start, end - start));
    return ids;
}

class QevConnectHosting : public test::QevConnectRun {
protected:
    QevConnectHosting() {
        deadline_ms = kHostDeadlineMs;
        // An ID of its own: the probe asks the local network for the ID
        // first, where programs of other tests on this computer may answer
        // for the first ID a test server gives.
        std::random_device random;
        server.set_first_id(static_cast<int>(100000000 + random() % 800000000));
    }

    test::TestServer server;

    // The device as its home page shows it.
    struct Shown {
        std::string id;  // as shown: "123 456 789"
        std::string password;
    };

    // Starts the program hosting at the test server with these settings and
    // waits until its home page shows the ID the server gave it.
    std::optional<Shown> start_hosting(const std::string& settings) {
        test::write_file(dir.file("settings.conf"), settings);
        const std::string listen = "127.0.0.1:" + std::to_string(test::free_port());
        host = start_shown_with(test::start_program, {"--config-dir", dir.path(), "--server", server.address(),
                                                      "--server-fp", server.fingerprint(), "--listen", listen});
        const std::optional<UiDump> shown = wait_for_dump([](const UiDump& d) {
            const auto id = test::after_text(test::parse_tree(d.main), "This device's ID");
            return id && is_grouped_id(id->text);
        });
        if (!shown) {
            ADD_FAILURE() << "no ID on the home page:\n" << read_dump() << "\nlog:\n" << app_log();
            return std::nullopt;
        }
        const std::vector<DumpedObject> objects = test::parse_tree(shown->main);
        Shown out;
        out.id = test::after_text(objects, "This device's ID")->text;
        const auto password = test::after_text(objects, "Access password");
        EXPECT_TRUE(password.has_value()) << shown->main;
        if (password) out.password = password->text;
        // The main window is the only one shown now.
        const std::vector<std::string> windows = visible_windows();
        EXPECT_EQ(windows.size(), 1u);
        if (!windows.empty()) main_window = windows.front();
        return out;
    }

    std::unique_ptr<ChildProcess> start_probe_for(const Shown& shown, const std::vector<std::string>& options) {
        std::vector<std::string> args = {shown.id, shown.password, "--server", server.address(), "--server-fp",
                                         server.fingerprint()};
        args.insert(args.end(), options.begin(), options.end());
        return start_probe(args);
    }

    std::string app_log() { return test::exists(dir.file("app.log")) ? test::read_file(dir.file("app.log")) : ""; }

    // The pop-up window's X id, once it shows.
    std::string popup_window() {
        for (const std::string& id : visible_windows())
            if (id != main_window) return id;
        return std::string();
    }

    // Clicks the pop-up window's shown object with this text (a button's
    // label) until the dump satisfies done. The pointer first goes over it,
    // and the click follows once the program shows the button under the
    // pointer: the program has then caught up with the pointer, and a banner
    // with the pointer over it stays unfolded. The banner folds its buttons
    // away while the pointer is elsewhere; a click on it unfolds it.
    // Presses may be dropped (the consent dialog ignores them for a moment
    // after it appears): such a click is made again after a short wait, which
    // is harmless there, as the dialog closes on the first one that counts.
    bool click_popup_until(const std::string& text, const std::function<bool(const UiDump&)>& done,
                           bool presses_may_drop = false) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kHostDeadlineMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const UiDump now = test::split_dump(read_dump());
            if (done(now)) return true;
            const std::string window = popup_window();
            const std::optional<DumpedObject> target = test::find_shown_text(test::parse_tree(now.popup), text);
            const auto shown_under_pointer = [&](const UiDump& d) {
                const auto o = test::find_shown_text(test::parse_tree(d.popup), text);
                return o && o->parent_hovered;
            };
            if (window.empty() || now.popup.empty()) {
                wait_for_dump([](const UiDump& d) { return !d.popup.empty(); }, kHostDeadlineMs);
                continue;
            }
            if (!target) {
                pointer_to(window, 12, 12, true);  // unfolds a folded banner
                wait_for_dump([&](const UiDump& d) { return done(d) || shown_under_pointer(d); }, kClickTryMs);
                continue;
            }
            const int x = target->x + target->width / 2, y = target->y + target->height / 2;
            if (!target->parent_hovered) {
                pointer_to(window, x, y, false);
                wait_for_dump([&](const UiDump& d) { return done(d) || shown_under_pointer(d); }, kHostDeadlineMs);
                continue;
            }
            pointer_to(window, x, y, true);
            if (wait_for_dump(done, presses_may_drop ? kClickTryMs : kHostDeadlineMs)) return true;
        }
        return false;
    }

    static void pointer_to(const std::string& window, int x, int y, bool click) {
        std::vector<std::string> args = {"mousemove", "--window", window, std::to_string(x), std::to_string(y)};
        if (click) args.insert(args.end(), {"click", "1"});
        test::run_tool("/usr/bin/xdotool", args);
    }

    std::unique_ptr<ChildProcess> host;
    std::string main_window;
};

bool popup_shows(const UiDump& d, const std::string& text) {
    return test::find_shown_text(test::parse_tree(d.popup), text).has_value();
}

// The banner's title "NAME is controlling this device".
bool banner_shown(const UiDump& d) {
    const std::string end = " is controlling this device";
    for (const DumpedObject& o : test::parse_tree(d.popup))
        if (!o.hidden_here_or_above && o.text.size() > end.size() &&
            o.text.compare(o.text.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

TEST_F(QevConnectHosting, ShowsItsIdAndPasswordAndTheProbeSeesTheScreen) {
    // Known colours beside the window: white at the left, black at the right.
    {
        test::XClient client(xvfb.display());
        ASSERT_NE(client.display, nullptr);
        test::fill_rect(client.display, client.root(), 0, 0, 180, kScreenHeight, 0xFFFFFF);
        test::fill_rect(client.display, client.root(), 1100, 0, 180, kScreenHeight, 0x000000);
    }
    const std::optional<Shown> shown = start_hosting("ask_consent=0\nlanguage=en\n");
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(server.online(digits_of(shown->id))) << "the page shows an ID the server did not give: " << shown->id;
    EXPECT_TRUE(digits_like(shown->password, "000000")) << shown->password;

    if (const char* path = std::getenv("QEV_UI_SCREENSHOT")) {
        std::string error;
        EXPECT_TRUE(test::save_screenshot(xvfb.display(), path, error)) << error;
    }

    test::TempDir out;
    auto probe = start_probe_for(*shown, {"--seconds", "3", "--save", out.file("screen.pgm")});
    const std::string output = probe->read_rest(kHostDeadlineMs);
    ASSERT_EQ(probe->wait(kHostDeadlineMs), 0) << output << "\nlog:\n" << app_log();
    EXPECT_NE(output.find(" via relay in "), std::string::npos) << output;
    EXPECT_NE(output.find(", screen 1280x720\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nframes "), std::string::npos) << output;
    const std::string pgm = test::read_file(out.file("screen.pgm"));
    EXPECT_GT(mean_luma(pgm, 90, 360, 40), 200.0);
    EXPECT_LT(mean_luma(pgm, 1190, 360, 40), 50.0);
    // The banner that showed while the probe was connected goes with it.
    EXPECT_TRUE(wait_for_dump([](const UiDump& d) { return d.popup.empty(); })) << read_dump();
    EXPECT_EQ(terminate(*host), 0);
}

TEST_F(QevConnectHosting, DeclineInTheConsentDialogRefusesTheProbe) {
    const std::optional<Shown> shown = start_hosting("ask_consent=1\nlanguage=en\n");
    ASSERT_TRUE(shown.has_value());
    auto probe = start_probe_for(*shown, {"--seconds", "3"});
    const std::optional<UiDump> asked = wait_for_dump([](const UiDump& d) { return popup_shows(d, "Decline"); });
    ASSERT_TRUE(asked.has_value()) << read_dump() << "\nlog:\n" << app_log();
    EXPECT_TRUE(popup_shows(*asked, "wants to see and control this device")) << asked->popup;
    EXPECT_TRUE(popup_shows(*asked, "Allow")) << asked->popup;

    EXPECT_TRUE(click_popup_until("Decline", [](const UiDump& d) { return d.popup.empty(); }, true)) << read_dump();
    const std::string output = probe->read_rest(kHostDeadlineMs);
    EXPECT_EQ(probe->wait(kHostDeadlineMs), 1) << output;
    EXPECT_EQ(output.find("connected to"), std::string::npos) << output;
    EXPECT_NE(output.find("connect failed: the remote user declined the connection\n"), std::string::npos) << output;
    // The host's log says why it did not admit the viewer.
    EXPECT_TRUE(test::wait_for_content(
        dir.file("app.log"),
        [](const std::string& log) { return log.find(" not admitted: the remote user declined the connection") !=
                                            std::string::npos; },
        kHostDeadlineMs))
        << app_log();
    EXPECT_EQ(terminate(*host), 0);
}

// While the probe is admitted the banner shows; its Pause input stops the
// probe's pointer moves from reaching the screen, Resume input lets them
// through again, and Disconnect ends the probe's session.
TEST_F(QevConnectHosting, AllowAdmitsTheProbeAndTheBannerPausesAndDisconnects) {
    // The probe moves the pointer between two points beside every window;
    // this client sees each move as a motion over the root window.
    const int ax = 30, ay = 700, bx = 150, by = 700;
    test::XClient client(xvfb.display());
    ASSERT_NE(client.display, nullptr);
    XSelectInput(client.display, client.root(), PointerMotionMask);
    XSync(client.display, False);
    const auto at_wiggle_point = [&](const XEvent& e) {
        if (e.type != MotionNotify) return false;
        const int x = e.xmotion.x_root, y = e.xmotion.y_root;
        return (x == ax && y == ay) || (x == bx && y == by);
    };

    const std::optional<Shown> shown = start_hosting("ask_consent=1\nlanguage=en\n");
    ASSERT_TRUE(shown.has_value());
    const std::string wiggle = std::to_string(ax) + "," + std::to_string(ay) + "," + std::to_string(bx) + "," +
                               std::to_string(by);
    auto probe = start_probe_for(*shown, {"--seconds", "300", "--wiggle", wiggle});
    ASSERT_TRUE(wait_for_dump([](const UiDump& d) { return popup_shows(d, "Allow"); }))
        << read_dump() << "\nlog:\n" << app_log();
    ASSERT_TRUE(click_popup_until("Allow", banner_shown, true)) << read_dump();
    std::string log;
    ASSERT_TRUE(test::read_until(*probe, "connected to", log, kHostDeadlineMs)) << log;

    // Paused: the probe's moves sent from now on are dropped. Every move
    // reaches the screen as at most one motion, and each move goes to the
    // other point, so every move that is let through is seen.
    ASSERT_TRUE(click_popup_until("Pause input", [](const UiDump& d) { return popup_shows(d, "Resume input"); }))
        << read_dump() << "\nprobe:\n" << log << probe->read_rest(1000) << "\nlog:\n" << app_log();
    // The banner's line under the title: "TIME  ·  input paused".
    const std::string paused_line = test::split_dump(read_dump()).popup;
    EXPECT_NE(paused_line.find("  \xC2\xB7  input paused\""), std::string::npos) << paused_line;
    // Moves whose lines were printed before the pause showed, and the next
    // one, may have been sent before the pause took effect; the three after
    // it were sent while paused.
    std::string line;
    int moves_before_pause = 0;
    for (size_t at = log.find("mouse to"); at != std::string::npos; at = log.find("mouse to", at + 1))
        ++moves_before_pause;
    while (probe->read_line(line, 0)) {
        log += line;
        if (line.find("mouse to") != std::string::npos) ++moves_before_pause;
    }
    for (int move = 0; move < 4; ++move) {
        ASSERT_TRUE(test::read_until(*probe, "mouse to", log, kHostDeadlineMs)) << log;
        if (move == 0) ++moves_before_pause;
    }
    // A motion of this client's own marks the end of the paused moves.
    XWarpPointer(client.display, 0, client.root(), 0, 0, 0, 0, 90, 30);
    XSync(client.display, False);
    int moves_seen = 0;
    XEvent event{};
    while (test::wait_event(
        client.display, [](const XEvent& e) { return e.type == MotionNotify; }, event)) {
        if (event.xmotion.x_root == 90 && event.xmotion.y_root == 30) break;
        if (at_wiggle_point(event)) ++moves_seen;
    }
    EXPECT_LE(moves_seen, moves_before_pause) << log;

    // Resumed: the moves reach the screen again.
    ASSERT_TRUE(click_popup_until("Resume input", [](const UiDump& d) { return popup_shows(d, "Pause input"); }))
        << read_dump();
    XWarpPointer(client.display, 0, client.root(), 0, 0, 0, 0, 90, 30);
    XSync(client.display, False);
    EXPECT_TRUE(test::wait_event(client.display, at_wiggle_point, event, kHostDeadlineMs)) << log;

    ASSERT_TRUE(click_popup_until("Disconnect", [](const UiDump& d) { return d.popup.empty(); })) << read_dump();
    EXPECT_TRUE(test::read_until(*probe, "session ended: disconnected by host", log, kHostDeadlineMs)) << log;
    log += probe->read_rest(kHostDeadlineMs);
    EXPECT_EQ(probe->wait(kHostDeadlineMs), 0) << log;
    EXPECT_EQ(terminate(*host), 0);
}

// The language of the settings file, or of the command line for one run.
TEST_F(QevConnectHosting, TheHomePageSpeaksTheChosenLanguage) {
    struct Case {
        std::string settings;
        std::vector<std::string> options;
        std::string connect;  // the Connect button's text
        std::string id_caption;
    };
    const std::vector<Case> cases = {
        {"language=tr\n", {}, "Bağlan", "Bu cihazın ID'si"},
        {"language=en\n", {"--lang", "tr"}, "Bağlan", "Bu cihazın ID'si"},
        {"language=tr\n", {"--lang", "en"}, "Connect", "This device's ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings + ::testing::PrintToString(c.options));
        test::write_file(dir.file("settings.conf"), c.settings);
        std::vector<std::string> args = {"--config-dir", dir.path(), "--server", server.address(), "--server-fp",
                                         server.fingerprint(), "--listen",
                                         "127.0.0.1:" + std::to_string(test::free_port())};
        args.insert(args.end(), c.options.begin(), c.options.end());
        host = start_shown_with(test::start_program, args);
        const std::optional<UiDump> shown = wait_for_dump([&](const UiDump& d) {
            const std::vector<DumpedObject> objects = test::parse_tree(d.main);
            const auto id = test::after_text(objects, c.id_caption);
            return id && is_grouped_id(id->text) && test::find_shown_text(objects, c.connect);
        });
        EXPECT_TRUE(shown.has_value()) << read_dump();
        EXPECT_EQ(terminate(*host), 0);
    }
}

}  // namespace
}  // namespace remote
