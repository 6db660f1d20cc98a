// The desktop application beside the background service: the watch sees the
// service (the plain backend's registration and pid file in private
// folders) and its agent (a stand-in server on the real agent channel), stops
// its own host while the agent hosts and shows the agent's ID and password;
// the service card runs a stand-in qev-connect-service whose arguments,
// standard input and exit code the tests read and choose.
#include "tests/ui/app/app_fixture.h"
#include "tests/ui/app/test_helpers.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <functional>
#include <sstream>
#include <thread>

#include "app/agent_status.h"
#include "app/local_channel.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_bus.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui::test {
namespace {

using remote::test::ScopedEnv;
using remote::test::TempDir;

const std::string kBullets8 =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

class ServiceWatch : public AppFixture {
protected:
    TempDir run_dir, install_dir, data_dir;
    ScopedEnv run_env{"QEV_CONNECT_RUN_DIR", run_dir.path().c_str()};
    ScopedEnv install_env{"QEV_CONNECT_INSTALL_DIR", install_dir.path().c_str()};
    ScopedEnv data_env{"QEV_CONNECT_DATA_DIR", data_dir.path().c_str()};
    ScopedEnv backend_env{"QEV_CONNECT_SERVICE_BACKEND", "plain"};
    std::string record = data_dir.file("record");
    ScopedEnv record_env{"QEV_STAND_IN_RECORD", record.c_str()};

    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(host_on_loopback("482913"));
    }

    // The plain backend's view of the service: registered, and running
    // while its pid file names a live process (this one) with its start time.
    void install_service() { remote::test::write_file(install_dir.file("qev-connect-service.registered"), "x\n"); }
    void run_service() {
        std::ifstream in("/proc/self/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string start;
        for (int field = 3; field <= 22; ++field) fields >> start;
        remote::test::write_file(run_dir.path() + "/service.pid", std::to_string(::getpid()) + " " + start + "\n");
    }
    void stop_service() { ::unlink((run_dir.path() + "/service.pid").c_str()); }
    // The stand-in takes the service program's place in the install folder.
    void provide_program() {
        ASSERT_EQ(::symlink(remote::test::test_program("service_stand_in").c_str(),
                            install_dir.file("qev-connect-service").c_str()),
                  0);
    }
    // One turn of the loop a second later, and the turns until the watch's
    // question it asks has been answered and the answer taken.
    void turn_second() {
        advance_ms(1000);
        app->tick();
        ASSERT_TRUE(eventually([&] {
            const bool answered = app->service_probe && !app->service_probe->asking();
            app->tick();
            return answered;
        }));
    }
    bool toast_shows(const std::string& text) {
        return visible(app->overlay.toast_box) && app->overlay.toast_label->text() == text;
    }
    // Turns until the command's result was taken and the service's state
    // asked after it came.
    bool command_done() {
        return eventually([&] {
            app->tick();
            return !app->service_worker.joinable() && app->service_card_question == 0;
        });
    }
};

// A stand-in for the agent: the channel's server, sending status records.
class StandInAgent {
public:
    StandInAgent() {
        std::string error;
        started = server.start("QEVConnectAgent", true, error);
        EXPECT_TRUE(started) << error;
    }
    void send(const AgentStatus& status) { server.broadcast(1, format_agent_status(status)); }
    bool has_peer() {
        return eventually([&] { return !server.peers().empty(); });
    }
    local::Server server;
    bool started = false;
};

TEST_F(ServiceWatch, ARunningServiceTakesHostingOverAndItsAgentFillsThisDevice) {
    options.listen = true;
    start();
    ASSERT_TRUE(app->host);  // no service yet: the App hosts
    EXPECT_FALSE(app->service_hosts);

    install_service();
    run_service();
    turn_second();
    // Before the agent's channel exists: the service alone counts.
    EXPECT_TRUE(app->service_hosts);
    EXPECT_FALSE(app->host);
    EXPECT_TRUE(app->home.access_switch->has_state(kit::kStateChecked));
    EXPECT_TRUE(app->home.access_switch->has_state(kit::kStateDisabled));
    EXPECT_EQ(app->home.id_value->text(), "\xE2\x80\x93 \xE2\x80\x93 \xE2\x80\x93");
    app->set_access(true);  // the switch cannot bring the own host back
    EXPECT_FALSE(app->host);

    StandInAgent agent;
    for (int i = 0; i < 3 && !app->agent_client.connected(); ++i) turn_second();
    ASSERT_TRUE(agent.has_peer());
    struct Case {
        const char* what;
        AgentStatus status;
        std::string id, caption, password, detail;
        bool renew_shown;
    };
    AgentStatus random_pw;
    random_pw.id = "123456789";
    random_pw.password = "555111";
    random_pw.server_state = "online";
    AgentStatus unattended = random_pw;
    unattended.password.clear();
    unattended.unattended = true;
    AgentStatus watched = random_pw;
    watched.id = "1234567";
    watched.viewer = "Ada";
    const Case cases[] = {
        {"random password", random_pw, "123 456 789", "Access password", "555111",
         "Reachable at the sign-in screen too", false},
        {"unattended", unattended, "123 456 789", "Unattended access password", kBullets8,
         "Reachable at the sign-in screen too", false},
        {"a viewer, seven digits", watched, "1 234 567", "Access password", "555111", "Connected now: Ada", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        agent.send(c.status);
        ASSERT_TRUE(eventually([&] {
            app->tick();
            return app->agent_status == c.status;
        }));
        EXPECT_EQ(app->home.id_caption->text(), "This computer's ID (system service)");
        EXPECT_EQ(app->home.id_value->text(), c.id);
        EXPECT_EQ(app->home.password_caption->text(), c.caption);
        EXPECT_EQ(app->home.password_value->text(), c.password);
        EXPECT_EQ(app->home.network_line->text(), "System service");
        EXPECT_EQ(app->home.detail_line->text(), c.detail);
        EXPECT_EQ(visible(app->home.renew_button), c.renew_shown);
        EXPECT_FALSE(app->host);
    }

    // Uninstalled: the channel drops and empties the status at once; the
    // service reported stopped ends the agent's hosting.
    agent.server.stop();
    ASSERT_TRUE(eventually([&] {
        app->tick();
        return !app->agent_client.connected();
    }));
    EXPECT_EQ(app->agent_status, AgentStatus{});
    EXPECT_TRUE(app->service_hosts);  // still reported running
    stop_service();
    turn_second();
    EXPECT_FALSE(app->service_hosts);
    EXPECT_FALSE(app->home.access_switch->has_state(kit::kStateDisabled));
    EXPECT_FALSE(app->home.access_switch->has_state(kit::kStateChecked));  // nothing hosts now
    EXPECT_EQ(app->home.network_line->text(), "Off");
}

// The service's state may take systemctl a long while: the loop turns on
// meanwhile, and the answer is taken when it comes.
TEST_F(ServiceWatch, TheLoopTurnsWhileTheServiceStateIsBeingFound) {
    options.listen = true;
    start();
    ASSERT_TRUE(app->host);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    app->service_state_query = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // Generous: the test releases it as soon as the loop has turned.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        return ServiceState::running;
    };
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    // Whatever happens, the question ends before what it uses goes.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } at_end{[&] {
        release();
        app.reset();
    }};
    advance_ms(1000);
    app->tick();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
        // The question is still unanswered: this turn cannot wait on it.
        EXPECT_FALSE(released);
    }
    advance_ms(1000);
    app->tick();
    EXPECT_TRUE(app->host);
    EXPECT_FALSE(app->service_hosts);
    release();
    ASSERT_TRUE(eventually([&] {
        app->tick();
        return app->service_hosts;
    }));
    EXPECT_FALSE(app->host);
}

TEST_F(ServiceWatch, AReachableAgentHostsEvenWhileTheServiceIsNotReportedRunning) {
    StandInAgent agent;
    start();
    EXPECT_TRUE(app->agent_client.connected());
    EXPECT_TRUE(app->service_hosts);
    EXPECT_FALSE(app->service_installed);
    // --listen is not taken while the agent hosts.
    app.reset();
    options.listen = true;
    start();
    EXPECT_FALSE(app->host);
    EXPECT_TRUE(app->home.access_switch->has_state(kit::kStateDisabled));
}

TEST_F(ServiceWatch, TheTrayIconCarriesTheBadgeWhileAViewerIsConnectedToTheAgent) {
    remote::test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    remote::test::TestWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    StandInAgent agent;
    start();
    ASSERT_TRUE(app->tray);
    ASSERT_TRUE(app->service_hosts);
    ASSERT_TRUE(agent.has_peer());
    AgentStatus idle;
    idle.id = "123456789";
    idle.server_state = "online";
    AgentStatus watched = idle;
    watched.viewer = "Ada";
    struct Case {
        const AgentStatus& status;
        bool badge;
    };
    for (const Case& c : {Case{watched, true}, Case{idle, false}, Case{watched, true}}) {
        SCOPED_TRACE(c.status.viewer);
        agent.send(c.status);
        ASSERT_TRUE(eventually([&] {
            app->tick();
            return app->agent_status == c.status;
        }));
        turn_second();  // the icon follows within a second
        EXPECT_EQ(app->tray->active(), c.badge);
    }
    // The channel gone: nobody is known to be connected.
    agent.server.stop();
    ASSERT_TRUE(eventually([&] {
        app->tick();
        return !app->agent_client.connected();
    }));
    turn_second();
    EXPECT_FALSE(app->tray->active());
}

// The service card: its rows follow the service's state.
TEST_F(ServiceWatch, TheServiceCardFollowsInstalledAndRunning) {
    start();
    struct Case {
        const char* what;
        bool installed, running;
        std::string button, status;
        bool rows;
    } cases[] = {
        {"not installed", false, false, "Install",
         "Not installed: reachable only while you are signed in and this app runs", false},
        {"installed, stopped", true, false, "Uninstall", "Installed, not running yet", true},
        {"installed, running", true, true, "Uninstall", "Installed and running", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.installed) install_service();
        if (c.running) run_service();
        turn_second();
        EXPECT_EQ(button_label(app->service_card.install_button)->text(), c.button);
        EXPECT_EQ(app->service_card.status_line->text(), c.status);
        EXPECT_EQ(!app->service_card.password_row->has_flag(kit::kFlagHidden), c.rows);
        EXPECT_EQ(!app->service_card.settings_row->has_flag(kit::kFlagHidden), c.rows);
    }
}

// Each control runs the program with its arguments (the password on
// standard input only), and the exit code becomes the toast.
TEST_F(ServiceWatch, CommandsRunTheServiceProgramAndTheirExitCodesBecomeToasts) {
    provide_program();
    start();
    const std::string folder = options.config_dir;
    struct Case {
        const char* what;
        std::function<void()> press;
        const char* exit;
        std::string recorded;
        std::string toast;
    };
    auto type_password = [this](const std::string& text) { app->service_card.password_field->set_text(text); };
    const std::string failed = "That did not work (see service.log in /var/lib/qev-connect).";
    const Case cases[] = {
        {"install", [&] { app->service_card.install_button->send_event(kit::EventCode::Clicked); }, "0",
         "install\n--from-config\n" + folder + "\nstdin:", "The service is installed and running."},
        {"set a password", [&] { type_password("correct horse"); app->service_password_clicked(); }, "0",
         "set-password\n-\nstdin:correct horse\n", "Unattended access password set."},
        {"clear it", [&] { app->service_password_clicked(); }, "0", "clear-password\nstdin:",
         "Unattended access is off."},
        {"apply", [&] { app->service_apply_clicked(); }, "0",
         "import-settings\n--from-config\n" + folder + "\nstdin:",
         "The service uses these settings from its next session."},
        {"short password refused by the program", [&] { type_password("12345678"); app->service_password_clicked(); },
         "2", "set-password\n-\nstdin:12345678\n", "The password needs at least 8 characters."},
        {"no rights", [&] { app->service_apply_clicked(); }, "5", "", "Administrator rights are needed for that."},
        {"not installed (status)", [&] { app->service_apply_clicked(); }, "3", "", failed},
        {"failed", [&] { app->service_apply_clicked(); }, "1", "", failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(record.c_str());
        ScopedEnv exit_env("QEV_STAND_IN_EXIT", c.exit);
        c.press();
        ASSERT_TRUE(command_done());
        if (!c.recorded.empty()) {
            EXPECT_EQ(remote::test::read_file(record), c.recorded);
        }
        EXPECT_TRUE(toast_shows(c.toast)) << app->overlay.toast_label->text();
        // The password never stays in the field.
        EXPECT_EQ(app->service_card.password_field->text(), "");
    }
}

TEST_F(ServiceWatch, ShortPasswordsRunNothingAndASecondCommandWaits) {
    provide_program();
    start();
    app->service_card.password_field->set_text("abc");
    app->service_password_clicked();
    EXPECT_FALSE(app->service_worker.joinable());
    EXPECT_EQ(app->service_card.password_field->text(), "");
    EXPECT_TRUE(toast_shows("The password needs at least 8 characters."));

    // The first command's result is not taken before the next turn.
    app->service_install_clicked();
    ASSERT_TRUE(app->service_worker.joinable());
    app->service_install_clicked();
    EXPECT_TRUE(toast_shows("Please wait for the last step to finish."));
    ASSERT_TRUE(command_done());
    EXPECT_TRUE(toast_shows("The service is installed and running."));
    EXPECT_EQ(remote::test::read_file(record), "install\n--from-config\n" + options.config_dir + "\nstdin:");
}

TEST_F(ServiceWatch, AMissingServiceProgramIsSaid) {
    start();
    if (!App::service_program_path().empty()) GTEST_SKIP() << "a service program lies beside the tests";
    app->service_apply_clicked();
    ASSERT_TRUE(command_done());
    EXPECT_TRUE(toast_shows("qev-connect-service is missing beside this program."));
}

// A successful install changes the card as soon as the state asked after
// the result is known, without waiting for the next periodic check.
TEST_F(ServiceWatch, AnInstallResultRenewsTheCardAtOnce) {
    provide_program();
    start();
    ASSERT_EQ(button_label(app->service_card.install_button)->text(), "Install");
    app->service_install_clicked();
    install_service();  // what the real program does before it ends
    ASSERT_TRUE(command_done());
    EXPECT_EQ(button_label(app->service_card.install_button)->text(), "Uninstall");
    EXPECT_FALSE(app->service_card.password_row->has_flag(kit::kFlagHidden));
}

}  // namespace
}  // namespace remote::ui::test
