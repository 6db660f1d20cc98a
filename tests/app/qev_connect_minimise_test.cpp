// The main window under the desktop's window manager (xfwm4) with no tray
// host on the session bus: minimised by the window manager, or started with
// --background, it stays minimised while the program's once-a-second checks
// run.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/program_support.h"
#include "tests/app/x_client.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_bus.h"

namespace remote::test {
namespace {

// WM_STATE's states (ICCCM 4.1.3.1).
constexpr uint32_t kNormalState = 1;
constexpr uint32_t kIconicState = 3;
// How long a minimised window is watched: the program's tray check runs
// once a second, so at least two of them fall within.
constexpr int64_t kWatchMs = 3500;

class MinimisedWithoutTray : public QevConnectRun {
protected:
    // A session bus for the window manager's settings service, and no
    // tray host on it.
    PrivateBus bus;
    // GTK's accessibility bus is of no use here.
    ScopedEnv no_accessibility{"NO_AT_BRIDGE", "1"};
    std::unique_ptr<XClient> x;
    xcb_atom_t wm_state = XCB_ATOM_NONE;
    xcb_atom_t protocols = XCB_ATOM_NONE;
    xcb_atom_t ping = XCB_ATOM_NONE;
    uint32_t last_stamp = 0;
    std::unique_ptr<ChildProcess> window_manager;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(QevConnectRun::SetUp());
        ASSERT_TRUE(bus.ok());
        x = std::make_unique<XClient>(xvfb.display());
        ASSERT_TRUE(x->ok());
        wm_state = x->atom("WM_STATE");
        protocols = x->atom("WM_PROTOCOLS");
        ping = x->atom("_NET_WM_PING");
        // Client lists, and the answers to pings, which go to the root.
        x->select(x->root(), XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        window_manager = std::make_unique<ChildProcess>("/usr/bin/xfwm4", std::vector<std::string>{"--compositor=off"});
        ASSERT_TRUE(window_manager->started());
        const xcb_atom_t check = x->atom("_NET_SUPPORTING_WM_CHECK");
        ASSERT_TRUE(wait_until([&] { return x->cardinal(x->root(), check) != 0; })) << "xfwm4 did not start";
    }
    void TearDown() override {
        if (window_manager) {
            window_manager->kill_now(SIGTERM);
            window_manager->wait(kDeadlineMs);
        }
        QevConnectRun::TearDown();
    }

    // Waits, woken by every event of the test's connection, until done holds.
    bool wait_until(const std::function<bool()>& done) {
        const int64_t deadline = now_us() + int64_t{deadline_ms} * 1000;
        while (!done()) {
            if (!x->next_event(deadline)) return done();
        }
        return true;
    }

    // The window the window manager manages for the process.
    xcb_window_t managed_window(pid_t pid) {
        const xcb_atom_t pid_atom = x->atom("_NET_WM_PID");
        for (uint32_t w : x->values(x->root(), x->atom("_NET_CLIENT_LIST")))
            if (x->cardinal(w, pid_atom) == static_cast<uint32_t>(pid)) return w;
        return 0;
    }

    // Asks the program's window for a _NET_WM_PING answer, which SDL gives
    // when the program's loop takes its events, right before the App's turn.
    // True when the answer came.
    bool answers_ping(xcb_window_t window) {
        const uint32_t stamp = ++last_stamp;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols;
        message.data.data32[0] = ping;
        message.data.data32[1] = stamp;
        message.data.data32[2] = window;
        xcb_send_event(x->get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        x->sync();
        const int64_t deadline = now_us() + int64_t{deadline_ms} * 1000;
        while (auto event = x->next_event(deadline)) {
            if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
            const auto* answer = reinterpret_cast<xcb_client_message_event_t*>(event.get());
            if (answer->type == protocols && answer->data.data32[0] == ping && answer->data.data32[1] == stamp)
                return true;
        }
        return false;
    }

    // Minimises the window as a taskbar or a minimise button does: the
    // ICCCM's WM_CHANGE_STATE request to the window manager.
    void minimise(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = x->atom("WM_CHANGE_STATE");
        message.data.data32[0] = kIconicState;
        xcb_send_event(x->get(), 0, x->root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        x->sync();
    }

    // The window's WM_STATE through kWatchMs of the program's turns: false
    // as soon as it is no longer iconic, or when the program stops
    // answering. The last answer comes from a turn after the watch, so the
    // program's once-a-second checks have run meanwhile.
    bool stays_iconic(xcb_window_t window) {
        const int64_t until = now_us() + kWatchMs * 1000;
        for (;;) {
            if (x->cardinal(window, wm_state) != kIconicState) return false;
            const bool over = now_us() > until;
            if (!answers_ping(window)) {
                ADD_FAILURE() << "the program stopped answering";
                return false;
            }
            if (over) return x->cardinal(window, wm_state) == kIconicState;
        }
    }
};

TEST_F(MinimisedWithoutTray, TheWindowStaysMinimised) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool minimise;  // the window manager minimises the shown window
    };
    const std::vector<Case> cases = {
        {"minimised by the window manager", {}, true},
        {"started into a tray that is not there", {"--background"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--config-dir", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto child = start_run(args);
        xcb_window_t window = 0;
        ASSERT_TRUE(wait_until([&] { return (window = managed_window(child->pid())) != 0; })) << child->read_rest(0);
        x->select(window, XCB_EVENT_MASK_PROPERTY_CHANGE);
        if (c.minimise) {
            ASSERT_TRUE(wait_until([&] { return x->cardinal(window, wm_state) == kNormalState; }));
            minimise(window);
        }
        ASSERT_TRUE(wait_until([&] { return x->cardinal(window, wm_state) == kIconicState; }));
        EXPECT_TRUE(stays_iconic(window));
        EXPECT_EQ(terminate(*child), 0);
    }
}

}  // namespace
}  // namespace remote::test
