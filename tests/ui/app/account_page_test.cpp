// The account section against the loopback test server: the section's
// states, linking by a code and leaving, the polls, a code offered briefly,
// link addresses that are not https, and the browser opener itself.
#include <SDL.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/effective_user.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server/test_server.h"
#include "tests/ui/app/account_fixture.h"
#include "tests/ui/app/app_fixture.h"
#include "ui/account_page.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui::test {
namespace {

using remote::test::TestServer;

constexpr int kWaitMs = 20000;

class AccountSection : public AccountFixture {
protected:
    TestServer server;
    kit::Obj* card = nullptr;
    std::vector<std::string> opened;

    void SetUp() override {
        AppFixture::SetUp();
        options.identity = remote::test::new_test_identity();
        settings.server = server.address();
        settings.server_fp = server.fingerprint();
    }
    // The App with the section in a card of the settings page, as the
    // settings page makes it: a row with the name and an empty description.
    void start_section() {
        start();
        app->show_page(kPageSettings);
        start_section_only();
    }
    // The section alone on the settings page of a running App, its links
    // recorded in opened.
    void start_section_only() {
        app->url_opener = [this](const std::string& url, std::string&) {
            opened.push_back(url);
            return true;
        };
        card = card_for(app->home.pages[kPageSettings]);
        kit::Obj* r = row(card, 14);
        kit::Obj* texts = column(r, 2);
        label(texts, tr("Qev Connect account"), theme::font_body_semibold(), theme::text);
        label(texts, "", theme::font_body(), theme::text_4);
        app->build_account_settings(card, r);
    }
    static kit::Obj* card_for(kit::Obj* page) {
        kit::Obj* c = remote::ui::card(page, 10, 0);
        c->set_width(kit::pct(100));
        return c;
    }

    // Runs the loop's turns on wake events until one takes the account
    // worker's result. Other threads of the App (the service watch) wake the
    // loop too, so the first wake need not be the worker's.
    void finish_worker() {
        ASSERT_TRUE(app->account_worker_running());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (app->account_worker_running() && std::chrono::steady_clock::now() < deadline) {
            SDL_Event e;
            if (SDL_WaitEventTimeout(&e, 200) && e.type == wake_event) app->tick();
        }
        ASSERT_FALSE(app->account_worker_running());
    }
    // A turn of the loop at now; a request it starts is waited for.
    void turn() {
        app->tick();
        if (app->account_worker_running()) finish_worker();
    }
    size_t queries() { return server.received(MessageType::AccountQuery).size(); }
};

TEST_F(AccountSection, WithoutAServerTheButtonWaitsAndTheSectionChecksOnceOneIsSet) {
    settings.server.clear();
    server.set_account_info(account_info(false));
    start_section();
    app->tick();
    EXPECT_EQ(description(), "Needs the ID server (Connection)");
    EXPECT_FALSE(button_enabled());
    EXPECT_FALSE(app->account_worker_running());

    app->settings.server = server.address();
    app->settings.server_fp = server.fingerprint();
    advance_ms(1999);
    app->tick();
    EXPECT_FALSE(app->account_worker_running());
    advance_ms(1);
    app->tick();
    ASSERT_TRUE(app->account_worker_running());
    EXPECT_EQ(description(), "Checking…");
    EXPECT_TRUE(button_enabled());
    finish_worker();
    EXPECT_EQ(description(), kNotLinkedNotice);
    EXPECT_EQ(button_text(), "Link to account");
    EXPECT_TRUE(button_enabled());
}

TEST_F(AccountSection, LinkByCodeThenLeave) {
    server.set_account_info(account_info(false));
    start_section();
    turn();
    ASSERT_EQ(description(), kNotLinkedNotice);

    click(ui().button);
    EXPECT_FALSE(button_enabled());  // busy
    finish_worker();
    ASSERT_EQ(server.received(MessageType::LinkStart).size(), 1u);
    EXPECT_TRUE(panel_shown());
    EXPECT_EQ(ui().address->text(), "https://console.test/link");
    EXPECT_EQ(ui().code->text(), "K7Q-42X");
    EXPECT_FALSE(button_enabled());
    click(ui().open_button);
    EXPECT_EQ(opened, std::vector<std::string>{"https://console.test/link"});

    // While the code shows the section asks every 3 s.
    const size_t before = queries();
    advance_ms(2999);
    turn();
    EXPECT_EQ(queries(), before);
    advance_ms(1);
    turn();
    EXPECT_EQ(queries(), before + 1);
    EXPECT_TRUE(panel_shown());

    // The user approved the code on the console.
    server.set_account_info(account_info(true, "a@b.test", "team"));
    advance_ms(3000);
    turn();
    EXPECT_FALSE(panel_shown());
    EXPECT_EQ(toast_text(), "This device is linked to your account");
    EXPECT_EQ(description(), "Linked to a@b.test (team)");
    EXPECT_EQ(button_text(), "Leave account");
    EXPECT_TRUE(button_enabled());

    server.set_account_info(account_info(false));
    click(ui().button);
    finish_worker();
    const auto sent = server.received(MessageType::AccountQuery);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().message.payload, std::vector<uint8_t>{1});
    EXPECT_EQ(description(), kNotLinkedNotice);
    EXPECT_EQ(toast_text(), "This device left the account");
    EXPECT_EQ(button_text(), "Link to account");
}

TEST_F(AccountSection, ACodeOfferedBrieflyStaysThirtySecondsAndCancelDropsIt) {
    server.set_account_info(account_info(false));
    PayloadWriter code;
    code.put_u8(1).put_string("").put_string("SHORT").put_string("https://console.test/s").put_u32(10);
    server.set_reply(MessageType::LinkStart, Message{static_cast<uint8_t>(MessageType::LinkCode), 0, code.bytes});
    start_section();
    turn();
    click(ui().button);
    finish_worker();
    ASSERT_TRUE(panel_shown());
    for (int waited = 0; waited < 29'000; waited += 1000) {
        advance_ms(1000);
        turn();
        ASSERT_TRUE(panel_shown()) << waited;
    }
    advance_ms(1000);
    turn();
    EXPECT_FALSE(panel_shown());
    EXPECT_TRUE(button_enabled());

    click(ui().button);
    finish_worker();
    ASSERT_TRUE(panel_shown());
    const size_t before = server.received(MessageType::LinkStart).size();
    click(ui().cancel_button);
    EXPECT_FALSE(panel_shown());
    EXPECT_TRUE(button_enabled());
    EXPECT_EQ(server.received(MessageType::LinkStart).size(), before);
}

TEST_F(AccountSection, AFailedBackgroundQueryKeepsTheLinkedState) {
    server.set_account_info(account_info(true, "a@b.test"));
    start_section();
    turn();
    ASSERT_EQ(description(), "Linked to a@b.test");
    server.set_account_info({1, 2, 3});  // malformed
    advance_ms(15'000);
    turn();
    EXPECT_EQ(description(), "Linked to a@b.test");
    EXPECT_EQ(button_text(), "Leave account");
    // A failure the user asked for is shown.
    click(ui().button);
    finish_worker();
    EXPECT_EQ(description(), "bad reply from the server");
}

TEST_F(AccountSection, FiguresReachTheCardAndTheUsagePage) {
    server.set_account_info(account_info_with_usage(true));
    start_section();
    turn();
    ASSERT_FALSE(ui().usage_card->has_flag(kit::kFlagHidden));
    EXPECT_EQ(ui().cells[0][0]->text(), "1 h 30 min");
    EXPECT_EQ(ui().cells[0][1]->text(), "2 h");
    EXPECT_EQ(ui().cells[1][0]->text(), "1.5 GB");
    EXPECT_EQ(ui().cells[2][1]->text(), "250 MB");
    EXPECT_EQ(description(), "Linked to a@b.test");
    EXPECT_FALSE(app->usage_page.content->has_flag(kit::kFlagHidden));
    EXPECT_EQ(app->usage_page.tiles[0].value->text(), "1 h 30 min");
    // Opening the usage page asks again at once.
    const size_t before = queries();
    app->show_page(kPageUsage);
    turn();
    EXPECT_EQ(queries(), before + 1);
}

// A rebuilt interface that has no account section (yet) leaves the old
// section's objects, which went with the old screen, alone.
TEST_F(AccountSection, AnswersAfterARebuildReachOnlyLiveObjects) {
    server.set_account_info(account_info(true, "a@b.test"));
    start_section();
    app->rebuild_ui();
    turn();
    EXPECT_TRUE(app->account_linked);
}

// With this computer hosting, its own server link answers account polls.
class HostedAccount : public AccountSection {
protected:
    void SetUp() override {
        AccountSection::SetUp();
        settings.direct = false;  // the server only: no listening port
    }
    // Hosting on, registered at the server, then the section is built.
    void start_hosting() {
        start();
        app->set_access(true);
        ASSERT_TRUE(app->host);
        ASSERT_TRUE(eventually([&] { return app->host->status().link_state == "online"; }));
        start_section_only();
    }
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    uint64_t link_answers() {
        AccountStatus status;
        std::string error;
        return app->host->account(status, error);
    }
};

TEST_F(HostedAccount, TheOnlineLinkAnswersWithoutTheWorker) {
    server.set_account_info(account_info(true, "h@b.test"));
    start_hosting();
    app->tick();
    EXPECT_FALSE(app->account_worker_running());
    EXPECT_NE(app->link_query_sent_us, 0);
    ASSERT_TRUE(eventually([&] { return link_answers() == 1; }));
    app->tick();
    EXPECT_EQ(description(), "Linked to h@b.test");
    EXPECT_EQ(app->link_query_sent_us, 0);
    // The next poll through the link is ten minutes away.
    advance_ms(599'000);
    app->tick();
    EXPECT_EQ(queries(), 1u);
    EXPECT_FALSE(app->account_worker_running());
}

TEST_F(HostedAccount, AnUnansweredLinkHandsThePollsToTheWorker) {
    // The server answers account queries with something else: the link's
    // cache never changes and every one-shot query fails.
    server.set_reply(MessageType::AccountQuery, Message{static_cast<uint8_t>(MessageType::Pong), 0, {}});
    start_hosting();
    for (int silence = 1; silence <= 3; ++silence) {
        app->tick();
        ASSERT_NE(app->link_query_sent_us, 0) << silence;
        ASSERT_FALSE(app->account_worker_running());
        advance_ms(10'001);
        app->tick();
        ASSERT_TRUE(app->account_worker_running()) << silence;
        finish_worker();
        EXPECT_EQ(app->link_unreliable, silence == 3) << silence;
        // The next poll: the link's ten minutes, unless the link is given up.
        advance_ms(600'000);
    }
    app->tick();
    EXPECT_TRUE(app->account_worker_running());
    EXPECT_EQ(app->link_query_sent_us, 0);
    finish_worker();
    EXPECT_EQ(description(), "the server does not know accounts; it may be older");
}

TEST_F(AccountSection, TheServiceHostingThisComputerCannotLinkYet) {
    start_section();
    app->service_hosts = true;
    advance_ms(1);
    app->tick();
    EXPECT_EQ(description(), "The service hosts this computer; update it to link it to an account");
    EXPECT_FALSE(button_enabled());
    EXPECT_FALSE(app->account_worker_running());
}

// The address of a code offer goes to the screen and the browser only when
// it is an https address, whatever road it came by.
TEST_F(AccountSection, OnlyHttpsLinkAddressesAreShownOrOpened) {
    start_section();
    struct Case {
        const char* url;
        bool safe;
    };
    for (const Case& c : std::initializer_list<Case>{{"https://console.test/link?c=1", true},
                                                     {"http://console.test/link", false},
                                                     {"file:///etc/passwd", false},
                                                     {"javascript:alert(1)", false},
                                                     {"https://", false},
                                                     {"https://x.test/a b", false}}) {
        opened.clear();
        app->link_code = "K7Q-42X";
        app->link_url = c.url;
        app->link_valid_until_us = app->now() + 30'000'000;
        app->refresh_account();
        ASSERT_TRUE(panel_shown()) << c.url;
        EXPECT_EQ(ui().code->text(), "K7Q-42X");
        EXPECT_EQ(ui().address->text(), c.safe ? c.url : "") << c.url;
        app->open_link_address();
        click(ui().open_button);
        EXPECT_EQ(opened.size(), c.safe ? 2u : 0u) << c.url;
    }
}

TEST_F(AccountSection, AServerLinkAddressThatIsNotHttpsIsRefused) {
    server.set_account_info(account_info(false));
    server.set_link_url("file:///etc/passwd");
    start_section();
    turn();
    click(ui().button);
    finish_worker();
    EXPECT_FALSE(panel_shown());
    EXPECT_TRUE(app->link_url.empty());
    EXPECT_NE(description().find("https"), std::string::npos) << description();
    EXPECT_TRUE(opened.empty());
}

// The real opener: xdg-open gets the address as its one argument, no shell
// sees it, and nothing but an https address is handed over.
TEST(BrowserOpener, PassesTheAddressAsOneArgument) {
    remote::test::TempDir dir;
    const std::string out = dir.file("args");
    const std::string marker = dir.file("marker");
    {
        std::ofstream script(dir.file("xdg-open"));
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out << ".tmp'\nmv '" << out << ".tmp' '" << out
               << "'\n";
    }
    ASSERT_EQ(::chmod(dir.file("xdg-open").c_str(), 0755), 0);
    remote::test::ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
    // Root starts no opener: a test run by root acts as another user.
    remote::test::give_to_nobody(dir.path());
    remote::test::EffectiveUser user;

    std::string error;
    for (const char* refused : {"file:///etc/passwd", "http://x.test/", "javascript:alert(1)", ""})
        EXPECT_FALSE(open_in_browser(refused, error)) << refused;

    const std::string url = "https://console.test/link?a=1&b=$(touch " + marker + ");touch " + marker + " 'x'";
    // Blanks are not part of an address: the same with them escaped.
    std::string escaped;
    for (char ch : url) escaped += ch == ' ' ? std::string("%20") : std::string(1, ch);
    ASSERT_TRUE(open_in_browser(escaped, error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    struct stat st {};
    while (::stat(out.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(out);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "1\n" + escaped + "\n");
    EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

}  // namespace
}  // namespace remote::ui::test
