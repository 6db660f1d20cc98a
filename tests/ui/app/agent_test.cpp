// The App as the service's agent: it keeps hosting on, serves its status on
// the real agent channel (system mode, private folders) to root and the
// seat's user only, takes the service's quit and reload events (real FIFOs)
// and hosts with the unattended password of the machine folder's settings.
#include "tests/ui/app/app_fixture.h"
#include "tests/ui/app/test_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_status.h"
#include "app/local_channel.h"
#include "app/platform.h"
#include "app/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_user.h"
#include "tests/support/xvfb.h"
#include "ui/translate.h"

namespace remote::ui::test {
namespace {

using remote::test::ChildProcess;
using remote::test::ScopedEnv;
using remote::test::TempDir;

constexpr int kWaitMs = 30000;

class Agent : public AppFixture {
protected:
    TempDir run_dir, data_dir;
    ScopedEnv run_env{"QEV_CONNECT_RUN_DIR", run_dir.path().c_str()};
    ScopedEnv data_env{"QEV_CONNECT_DATA_DIR", data_dir.path().c_str()};
    local::Client client;

    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(host_on_loopback("482913"));
        options.agent = true;
        options.background = true;
        options.listen = true;
        settings.port = free_port();
    }
    void TearDown() override {
        client.close();
        AppFixture::TearDown();
        set_console_user_lookup(nullptr);
    }

    // One turn of the loop, ms later.
    void turn(int64_t ms) {
        advance_ms(ms);
        app->tick();
    }
    void connect_client() {
        std::string error;
        ASSERT_TRUE(client.connect("QEVConnectAgent", true, error)) << error;
    }
    // The status records that reached the client so far.
    std::vector<AgentStatus> received() {
        std::vector<AgentStatus> out;
        for (const local::Event& e : client.take_events())
            if (e.kind == 1)
                if (auto s = parse_agent_status(e.payload)) out.push_back(*s);
        return out;
    }
    // Turns (without moving the clock) until a status arrives.
    std::optional<AgentStatus> next_status() {
        std::vector<AgentStatus> got;
        if (!eventually([&] {
                app->tick();
                for (AgentStatus& s : received()) got.push_back(s);
                return !got.empty();
            }))
            return std::nullopt;
        return got.back();
    }
    // What the service program writes: the password protected with the machine key.
    void write_unattended(const std::string& password) {
        std::string line;
        if (!password.empty()) {
            std::string value;
            ASSERT_TRUE(protect_setting_secret(password, value, data_dir.file("secret.key")));
            line = "unattended_password=" + value + "\n";
        }
        // No ID server: nothing leaves this computer.
        remote::test::write_file(folder.file("settings.conf"),
                                 "version=2\nserver=\nask_consent=1\nport=" + std::to_string(settings.port) + "\n" + line);
    }
};

TEST_F(Agent, APeerGetsTheStatusAtOnceAndChangesAtMostEveryFifthOfASecond) {
    start();
    ASSERT_TRUE(app->host);  // hosting is on from the start
    turn(10);
    ASSERT_TRUE(app->agent_server.running());
    connect_client();
    std::optional<AgentStatus> first = next_status();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->password, "482913");
    EXPECT_FALSE(first->unattended);
    EXPECT_EQ(first->pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(first->build, "43a854b");
    EXPECT_TRUE(first->account);

    // An unchanged status is not sent again, however long the agent runs.
    for (int i = 0; i < 5; ++i) turn(1000);
    EXPECT_TRUE(received().empty());

    // A change 50 ms after the last evaluation waits for the 200 ms.
    turn(1000);
    app->settings.unattended_password = "a changed one";
    turn(50);
    turn(100);
    EXPECT_TRUE(received().empty());
    turn(100);
    std::optional<AgentStatus> changed = next_status();
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->unattended);
    EXPECT_EQ(changed->password, "");  // no password while it is unattended
}

// The agent has no interface of the main window: no page, setting or field
// is made, and nothing but the pop-up window takes input. A viewer's request
// shows the consent dialog there, and the answer given there admits it.
TEST_F(Agent, OnlyThePopUpWindowIsBuiltAndTheConsentDialogShowsThere) {
    // The host's picture comes from a private X server.
    remote::test::Xvfb xvfb{640, 480};
    ASSERT_TRUE(xvfb.ok());
    ScopedEnv display_env{"DISPLAY", xvfb.display().c_str()};
    settings.ask_consent = true;
    start();
    ASSERT_TRUE(app->host);
    EXPECT_EQ(app->home.screen, nullptr);
    EXPECT_EQ(app->home.remote_id, nullptr);
    EXPECT_EQ(app->home.access_switch, nullptr);
    EXPECT_EQ(app->settings_page.scroller, nullptr);
    EXPECT_EQ(app->session_screen.screen, nullptr);
    EXPECT_EQ(app->overlay.connecting, nullptr);
    EXPECT_EQ(display().active_screen()->child_count(), 0u);
    EXPECT_FALSE(app->tray_visible);

    std::string error;
    std::shared_ptr<tls::Identity> identity = tls::Identity::load_or_create("", error, "");
    ASSERT_TRUE(identity) << error;
    ViewerSession viewer;
    bool admitted = false;
    std::string reason;
    std::thread attempt([&] {
        admitted = viewer.connect("127.0.0.1:" + std::to_string(settings.port), "482913", identity,
                                  ServerEndpoint{}, reason);
    });
    const bool asked = eventually([&] {
        turn(500);
        return app->banner_mode == 1;
    });
    if (asked) {
        EXPECT_FALSE(app->banner.consent->has_flag(kit::kFlagHidden));
        app->consent_answered(true);
    } else {
        viewer.cancel = true;
    }
    attempt.join();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(admitted) << reason;
    EXPECT_TRUE(eventually([&] {
        turn(500);
        return app->banner_mode == 2;
    }));
    EXPECT_EQ(display().active_screen()->child_count(), 0u) << "the main window's display stays empty";
    viewer.disconnect("done");
    app.reset();  // before its X server goes
}

TEST_F(Agent, LinkAndLeaveCommandsMakeTheSameStepSendTheStatus) {
    start();
    turn(10);
    connect_client();
    ASSERT_TRUE(next_status());
    for (char command : {'\x01', '\x02'}) {
        SCOPED_TRACE(static_cast<int>(command));
        turn(10);  // well inside the 200 ms
        ASSERT_TRUE(client.send(2, std::string(1, command)));
        EXPECT_TRUE(next_status());
    }
}

TEST_F(Agent, QuitAndReloadComeFromTheServicesEvents) {
    options.host_password.clear();  // a random password until one is set
    write_unattended("");
    start();
    turn(10);
    connect_client();
    std::optional<AgentStatus> s = next_status();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->password.size(), 6u);

    // set-password: the file holds the protected password, then the reload.
    write_unattended("unattended-pw");
    ASSERT_TRUE(signal_named_event("Global\\QEVConnectReload"));
    s = next_status();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->unattended);
    EXPECT_EQ(s->password, "");
    ASSERT_TRUE(app->host);
    EXPECT_EQ(app->host->password(), "unattended-pw");
    EXPECT_FALSE(app->host_options().always_ask);  // never asks with the unattended password

    // clear-password: a new random password, which the next status carries.
    write_unattended("");
    ASSERT_TRUE(signal_named_event("Global\\QEVConnectReload"));
    turn(300);
    s = next_status();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->unattended);
    EXPECT_EQ(s->password.size(), 6u);
    EXPECT_EQ(s->password, app->host->password());

    EXPECT_FALSE(app->quit);
    ASSERT_TRUE(signal_named_event("Global\\QEVConnectAgentQuit"));
    app->tick();
    EXPECT_TRUE(app->quit);
}

// The service writes its lines into the agent's settings file while the
// agent runs; the agent's save of its own change (the pinned banner) keeps
// them.
TEST_F(Agent, ASaveOfTheAgentKeepsTheLinesTheServiceWroteSince) {
    start();
    const std::string key = App::machine_secret_key_path();
    std::string value;
    ASSERT_TRUE(protect_setting_secret("unattended-pw", value, key));
    {
        // As the service edits the file: a line of its own, under the lock.
        SettingsLock lock(folder.path());
        ASSERT_TRUE(lock.held());
        remote::test::write_file(folder.file("settings.conf"), "ask_consent=1\nunattended_password=" + value + "\n");
    }
    app->settings.banner_pinned = true;
    ASSERT_TRUE(app->write_settings());
    Settings now;
    load_settings(now, folder.path(), key);
    EXPECT_EQ(now.unattended_password, "unattended-pw");
    EXPECT_TRUE(now.banner_pinned);
}

// An event the agent cannot make (here another waiter holds it) is tried
// again on every turn, with one log line when that starts and one when it
// ends; then the event works.
TEST_F(Agent, AnEventItCannotMakeIsLoggedOnceAndRetried) {
    auto held = std::make_unique<NamedEventWaiter>("Global\\QEVConnectAgentQuit");
    ASSERT_TRUE(held->ok()) << held->error();
    ::testing::internal::CaptureStderr();
    start();
    for (int i = 0; i < 50; ++i) turn(10);
    EXPECT_FALSE(app->agent_quit_event);
    held.reset();
    for (int i = 0; i < 50; ++i) turn(10);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t at = 0; (at = log.find("agent event: ", at)) != std::string::npos; ++at)
        lines.push_back(log.substr(at, log.find('\n', at) - at));
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_NE(lines[0].find("in use"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "agent event: works again");
    ASSERT_TRUE(signal_named_event("Global\\QEVConnectAgentQuit"));
    app->tick();
    EXPECT_TRUE(app->quit);
}

TEST_F(Agent, HostingComesBackAfterFiveSeconds) {
    start();
    turn(10);
    app->host.reset();  // as after a failed start
    turn(1000);
    EXPECT_FALSE(app->host);
    turn(4100);
    EXPECT_TRUE(app->host);
}

// Only root and the user at the seat hear the agent (its password among
// the status) and may command it; another user's process is closed
// unanswered.
TEST_F(Agent, TheChannelServesOnlyRootAndTheSeatUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    remote::test::TestUser user("qevtestagent");
    ASSERT_TRUE(user.ok());
    start();
    turn(10);
    const std::string socket = run_dir.file("QEVConnectAgent.sock");
    struct Case {
        const char* what;
        bool seat_is_test_user;
        std::string answer_start;
    } cases[] = {
        {"the seat user", true, "got 1 id="},
        {"a user not at the seat", false, "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uid_t seat = c.seat_is_test_user ? user.uid : user.uid + 1;
        set_console_user_lookup([seat] { return std::optional<uid_t>(seat); });
        ChildProcess peer(remote::test::test_program("channel_peer"),
                          {"frame", std::to_string(user.uid), std::to_string(user.gid), socket, "2", "\x01"});
        std::string line;
        EXPECT_TRUE(eventually([&] {
            app->tick();
            return peer.read_line(line, 1);
        }));
        EXPECT_EQ(line.rfind(c.answer_start, 0), 0u) << line;
        EXPECT_EQ(peer.wait(kWaitMs), 0) << peer.read_rest(0);
    }
    // Root is always served.
    connect_client();
    EXPECT_TRUE(next_status());
}

}  // namespace
}  // namespace remote::ui::test
