// The account road while the service's agent hosts this computer: a real
// agent-mode App and a desktop App in one process, the agent channel on its
// real socket in private folders, and the loopback test server answering the
// agent's account requests. The desktop's account section shows what the
// agent's status says; the agent alone talks with the server.
#include <SDL.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/agent_status.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server/test_server.h"
#include "tests/ui/app/account_fixture.h"
#include "tests/ui/app/app_fixture.h"
#include "tests/ui/app/test_helpers.h"
#include "ui/account_page.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui::test {
namespace {

using remote::test::ScopedEnv;
using remote::test::TempDir;
using remote::test::TestServer;

class AgentAccount : public AccountFixture {
protected:
    TempDir run_dir, data_dir, install_dir, agent_folder;
    ScopedEnv run_env{"QEV_CONNECT_RUN_DIR", run_dir.path().c_str()};
    ScopedEnv data_env{"QEV_CONNECT_DATA_DIR", data_dir.path().c_str()};
    ScopedEnv install_env{"QEV_CONNECT_INSTALL_DIR", install_dir.path().c_str()};
    ScopedEnv backend_env{"QEV_CONNECT_SERVICE_BACKEND", "plain"};
    TestServer server;

    // The agent: its own window, kit and configuration folder, the same clock.
    kit::Kit agent_kit{[this] { return kit_ms; }};
    Window agent_window;
    Options agent_options;
    Settings agent_settings;
    std::unique_ptr<App> agent;

    void SetUp() override {
        AppFixture::SetUp();
        set_language("en");
        agent_kit.set_default_font(&theme::font_default());
        std::string error;
        ASSERT_TRUE(agent_window.create(900, 600, "Qev Connect", error, SDL_WINDOW_HIDDEN, SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED))
            << error;
        agent_window.attach(agent_kit);

        agent_options.config_dir = agent_folder.path();
        agent_options.identity = remote::test::new_test_identity();
        agent_options.agent = true;
        agent_options.background = true;
        agent_options.listen = true;
        agent_options.listen_address = "127.0.0.1";
        agent_options.host_password = "482913";
        agent_settings.server = server.address();
        agent_settings.server_fp = server.fingerprint();
        agent_settings.direct = false;  // the server only: no listening port

        // The desktop names the same server; it never asks it while the agent hosts.
        options.identity = remote::test::new_test_identity();
        settings.server = server.address();
        settings.server_fp = server.fingerprint();
    }
    void TearDown() override {
        app.reset();
        agent.reset();
        AppFixture::TearDown();
    }

    // The agent runs its channel first; the desktop finds it at its start and
    // shows the account section on the settings page.
    void start_both() {
        agent = std::make_unique<App>(agent_window, agent_options, agent_settings, agent_settings, wake_event,
                                      [this] { return now_us; });
        agent->tick();
        ASSERT_TRUE(agent->agent_server.running());
        start();
        ASSERT_TRUE(app->service_hosts);
        ASSERT_FALSE(app->host);
        app->show_page(kPageSettings);
        kit::Obj* card = remote::ui::card(app->home.pages[kPageSettings], 10, 0);
        kit::Obj* r = row(card, 14);
        kit::Obj* texts = column(r, 2);
        label(texts, tr("Qev Connect account"), theme::font_body_semibold(), theme::text);
        label(texts, "", theme::font_body(), theme::text_4);
        app->build_account_settings(card, r);
    }
    // The agent's requests (worker or host link) answered and applied, and
    // its status sent: the next status evaluation is moved due.
    void agent_settles() {
        ASSERT_TRUE(eventually([&] {
            agent->tick();
            return !agent->account_worker_running() && agent->link_query_sent_us == 0 &&
                   agent->agent_pending_command == 0;
        }));
        advance_ms(201);
        agent->tick();
    }
    // Turns the agent until it has taken the desktop's link or leave command
    // and started the request.
    void agent_takes_command() {
        ASSERT_TRUE(eventually([&] {
            agent->tick();
            return agent->account_busy;
        }));
    }
    // Turns the desktop until its account section shows the condition; the
    // agent turns too (the clock stands still), so a peer that connected
    // late still gets its status.
    bool desktop_shows(const std::function<bool()>& condition) {
        return eventually([&] {
            agent->tick();
            app->tick();
            return condition();
        });
    }
    bool desktop_description(const std::string& text) {
        return desktop_shows([&] { return description() == text; });
    }

    // The requests of one type that the server got, and whether all came from the agent.
    size_t from_agent(MessageType type) {
        size_t n = 0;
        for (const TestServer::Received& r : server.received(type)) {
            EXPECT_EQ(r.client, agent_options.identity->fingerprint) << "a request from the desktop";
            ++n;
        }
        return n;
    }
};

TEST_F(AgentAccount, LinkingByCodeAndLeavingGoThroughTheAgent) {
    server.set_account_info(account_info(false));
    start_both();
    agent_settles();
    ASSERT_TRUE(desktop_description(kNotLinkedNotice));
    EXPECT_TRUE(button_enabled());

    click(ui().button);
    EXPECT_FALSE(button_enabled());  // waiting for the agent
    EXPECT_NE(app->agent_request_deadline_us, 0);
    agent_takes_command();
    agent_settles();
    ASSERT_TRUE(desktop_shows([&] { return panel_shown(); }));
    EXPECT_EQ(ui().code->text(), "K7Q-42X");
    EXPECT_EQ(ui().address->text(), "https://console.test/link");
    EXPECT_FALSE(button_enabled());
    EXPECT_EQ(app->agent_request_deadline_us, 0);  // the code was the answer
    EXPECT_EQ(from_agent(MessageType::LinkStart), 1u);

    // The user approves the code; the agent's next poll (3 s while the code
    // shows) learns it and the desktop closes the panel.
    server.set_account_info(account_info(true, "a@b.test", "team"));
    advance_ms(3000);
    agent_settles();
    ASSERT_TRUE(desktop_description("Linked to a@b.test (team)"));
    EXPECT_FALSE(panel_shown());
    EXPECT_EQ(toast_text(), "This device is linked to your account");
    EXPECT_EQ(button_text(), "Leave account");
    EXPECT_TRUE(button_enabled());

    server.set_account_info(account_info(false));
    click(ui().button);
    EXPECT_FALSE(button_enabled());
    agent_takes_command();
    agent_settles();
    ASSERT_TRUE(desktop_description(kNotLinkedNotice));
    EXPECT_EQ(toast_text(), "This device left the account");
    EXPECT_EQ(button_text(), "Link to account");
    EXPECT_TRUE(button_enabled());
    const auto queries = server.received(MessageType::AccountQuery);
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries.back().message.payload, std::vector<uint8_t>{1});  // leave
    from_agent(MessageType::AccountQuery);
}

TEST_F(AgentAccount, TheAgentsFiguresReachTheUsageCard) {
    server.set_account_info(account_info_with_usage(false));
    start_both();
    agent_settles();
    ASSERT_TRUE(desktop_description("Linked to a@b.test"));
    ASSERT_TRUE(desktop_shows([&] { return !ui().usage_card->has_flag(kit::kFlagHidden); }));
    EXPECT_EQ(ui().cells[0][0]->text(), "1 h 30 min");
    EXPECT_EQ(ui().cells[1][0]->text(), "1.5 GB");
    EXPECT_EQ(ui().cells[2][1]->text(), "250 MB");
}

// A link command that reaches the agent while its worker still holds a
// background query is started once the worker is free, not dropped.
TEST_F(AgentAccount, ALinkCommandDuringABackgroundQueryIsStartedAfterIt) {
    server.set_account_info(account_info(false));
    start_both();
    agent_settles();
    ASSERT_TRUE(desktop_description(kNotLinkedNotice));

    agent->start_account_request(kAccountQuery);
    ASSERT_FALSE(agent->agent_status_text.empty());
    click(ui().button);
    // Only the channel is read, so the worker stays the agent's until the next turn.
    ASSERT_TRUE(eventually([&] {
        agent->agent_take_channel_events(now_us);
        return agent->agent_status_text.empty();
    }));
    ASSERT_TRUE(agent->account_worker_running());
    agent_settles();
    ASSERT_TRUE(desktop_shows([&] { return panel_shown(); }));
    EXPECT_EQ(ui().code->text(), "K7Q-42X");
}

// Refresh commands start a query on the agent at most every 10 s, and
// none while a request is in flight.
TEST_F(AgentAccount, RefreshCommandsAreSpacedTenSeconds) {
    server.set_account_info(account_info(false));
    start_both();
    agent_settles();
    advance_ms(10'000);  // past a refresh the desktop's page may have asked for
    // Only refresh commands start queries here: the agent's own polls are put off.
    agent->account_next_poll_us = now_us + 3'600'000'000;
    agent->agent_account_command(3, now_us);
    ASSERT_TRUE(agent->account_worker_running());
    int64_t last = now_us;
    agent_settles();

    struct Case {
        int64_t after_ms;  // since the refresh that last started a query
        bool busy;         // a link or leave is in flight
        bool starts;
    } cases[] = {
        {5'000, false, false},
        {9'999, false, false},
        {10'000, true, false},
        {10'000, false, true},
        {4'000, false, false},
        {10'000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after_ms);
        now_us = last + c.after_ms * 1000;
        agent->account_busy = c.busy;
        agent->agent_account_command(3, now_us);
        EXPECT_EQ(agent->account_worker_running(), c.starts);
        agent->account_busy = false;
        EXPECT_EQ(agent->agent_refresh_us, c.starts ? now_us : last);
        if (c.starts) {
            last = now_us;
            agent_settles();
        }
    }
    // Each query that started reached the server from the agent.
    EXPECT_GE(from_agent(MessageType::AccountQuery), 3u);
}

// A link command that refuses (no server configured on the agent) answers
// with the reason in the agent's status.
TEST_F(AgentAccount, ALinkTheAgentCannotMakeShowsItsReason) {
    agent_settings.server.clear();
    start_both();
    agent_settles();
    ASSERT_TRUE(desktop_description("Checking…"));
    click(ui().button);
    ASSERT_TRUE(eventually([&] {
        agent->tick();
        return !agent->account_error.empty();
    }));
    // An error in the status counts as the answer from 2 s after the command.
    agent_settles();
    app->tick();
    EXPECT_EQ(description(), "Checking…");
    EXPECT_FALSE(button_enabled());
    advance_ms(2000);
    agent_settles();
    ASSERT_TRUE(desktop_description("Needs the ID server (Connection)"));
    EXPECT_TRUE(button_enabled());
    EXPECT_EQ(app->agent_request_deadline_us, 0);
}

// An agent that takes a command but never answers: after 20 s the desktop
// gives up with "the service did not answer" and the button works again.
TEST_F(AgentAccount, ACommandTheAgentNeverAnswersEndsAfterTwentySeconds) {
    server.set_account_info(account_info(false));
    start_both();
    agent_settles();
    ASSERT_TRUE(desktop_description(kNotLinkedNotice));

    click(ui().button);  // the agent no longer turns
    ASSERT_FALSE(button_enabled());
    // The desktop looks at the agent's answers every half second.
    advance_ms(19'999);
    app->tick();
    EXPECT_FALSE(button_enabled());
    EXPECT_EQ(description(), kNotLinkedNotice);
    advance_ms(501);
    app->tick();
    EXPECT_EQ(description(), "the service did not answer");
    EXPECT_TRUE(button_enabled());
    EXPECT_EQ(from_agent(MessageType::LinkStart), 0u);

    // Once the agent is gone, nothing can be sent to it.
    agent.reset();
    ASSERT_TRUE(eventually([&] { return !app->agent_client.connected() || !app->send_agent_command(1); }));
    EXPECT_FALSE(app->send_agent_command(1));
}

}  // namespace
}  // namespace remote::ui::test
