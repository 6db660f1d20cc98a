// Access as the App runs it: the host configuration it derives, starting and
// failing to start, and a real viewer on loopback that the person at this
// computer admits, declines, pauses and disconnects through the pop-up
// window. The host captures a private X server (Xvfb).
#include "tests/ui/app/app_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/server_link.h"
#include "session/viewer_session.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"
#include "tests/ui/app/host_fixture.h"
#include "transport/identity.h"
#include "transport/socket.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui::test {
namespace {

constexpr const char* kPassword = "482913";

// Eleven listening loopback ports in a row, the first one `first`: a host
// configured for `first` finds it and the next ten taken.
class TakenPorts {
public:
    TakenPorts() {
        for (int attempt = 0; attempt < 50 && fds_.empty(); ++attempt) {
            const uint16_t base = free_port();
            if (base == 0 || base > 65000) continue;
            for (uint16_t p = base; p <= base + 10; ++p) {
                const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(p);
                if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
                    ::close(s);
                    release();
                    break;
                }
                fds_.push_back(s);
            }
            if (!fds_.empty()) first = base;
        }
    }
    ~TakenPorts() { release(); }
    TakenPorts(const TakenPorts&) = delete;
    TakenPorts& operator=(const TakenPorts&) = delete;

    uint16_t first = 0;

private:
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    std::vector<int> fds_;
};

// A viewer connecting on its own thread: connect blocks until the host
// admits or refuses it.
class ViewerAttempt {
public:
    ViewerAttempt(uint16_t port, const std::string& password) {
        thread_ = std::thread([this, port, password] {
            std::string error;
            const bool ok = session.connect("127.0.0.1:" + std::to_string(port), password, new_identity(),
                                            ServerEndpoint{}, error);
            error_ = error;
            ok_ = ok;
        });
    }
    ~ViewerAttempt() {
        session.cancel = true;
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the attempt's end; true when the viewer was admitted.
    bool result() {
        if (thread_.joinable()) thread_.join();
        return ok_;
    }
    const std::string& error() {
        result();
        return error_;
    }

    ViewerSession session;

private:
    std::thread thread_;
    bool ok_ = false;
    std::string error_;
};

class HostingFixture : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(host_on_loopback(kPassword));
        options.encoder = "libx264";
        settings.port = free_port();
        ASSERT_NE(settings.port, 0);
    }
    void TearDown() override {
        viewers.clear();
        AppFixture::TearDown();
    }

    ViewerAttempt& connect_viewer(const std::string& password = kPassword) {
        viewers.push_back(std::make_unique<ViewerAttempt>(app->host->status().port, password));
        return *viewers.back();
    }
    HostStatus status() { return app->host ? app->host->status() : HostStatus{}; }
    // What the half-second refresh does with the host's status.
    void refresh() {
        if (app->host) {
            const HostStatus s = app->host->status();
            app->show_consent_request(&s);
            app->show_controlled_banner(&s);
        } else {
            app->show_consent_request(nullptr);
            app->show_controlled_banner(nullptr);
        }
    }
    // A click in the pop-up window, through its pointer queue and the kit's timer.
    void click_popup(kit::Obj* obj) {
        kit::Display& d = *app->banner_window->display();
        d.update_layout();
        const kit::Area a = obj->coords();
        const int32_t x = (a.x1 + a.x2) / 2, y = (a.y1 + a.y2) / 2;
        app->banner_window->push_pointer(x, y, true);
        app->banner_window->push_pointer(x, y, false);
        advance_ms(20);
    }
    // Waits for the request, shows it and lets the dialog's quiet start pass.
    void show_request() {
        ASSERT_TRUE(eventually([&] { return status().consent_pending; }));
        refresh();
        ASSERT_EQ(app->banner_mode, 1);
        advance_ms(800);
    }

    std::vector<std::unique_ptr<ViewerAttempt>> viewers;
};

// Hosting with the host's picture from a private X server.
class HostingOnX : public HostingFixture {
protected:
    remote::test::Xvfb xvfb{640, 480};
    remote::test::ScopedEnv display_env{"DISPLAY", xvfb.display().c_str()};

    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        HostingFixture::SetUp();
    }
};

// ---------------------------------------------------------------- the configuration

using HostConfiguration = AppFixture;

TEST_F(HostConfiguration, FollowsTheSettingsAndThisRunsOptions) {
    struct Case {
        const char* what;
        bool agent;
        std::string unattended;
        std::string host_password;
        bool ask_consent;
        int32_t quality;
        uint16_t port;
        // expected
        std::string password;
        bool always_ask;
        int32_t effective_quality;
        double bits_per_pixel;
        uint16_t effective_port;
    };
    const Case cases[] = {
        {"desktop, asks", false, "", "", true, 1, 0, "", true, 1, 0.1, 47800},
        {"desktop with a fixed password", false, "", "777111", true, 2, 5900, "777111", true, 2, 0.18, 5900},
        {"desktop ignores the unattended password", false, "unatt-pw", "", true, 0, 1, "", true, 0, 0.05, 1},
        {"desktop without consent", false, "", "", false, 1, 0, "", false, 1, 0.1, 47800},
        {"agent with an unattended password never asks", true, "unatt-pw", "777111", true, 1, 0, "unatt-pw", false,
         1, 0.1, 47800},
        {"agent without one asks", true, "", "777111", true, 1, 0, "777111", true, 1, 0.1, 47800},
        {"quality above the presets", false, "", "", true, 7, 0, "", true, 2, 0.18, 47800},
        {"quality below the presets", false, "", "", true, -3, 0, "", true, 0, 0.05, 47800},
    };
    options.identity = new_identity();
    options.listen_address = "192.0.2.1";
    options.encoder = "libx264";
    settings.server = "ids.example:21116";
    settings.server_fp = std::string(64, 'a');
    settings.direct = false;
    settings.fps = 24;
    settings.bandwidth = 3000;
    settings.clipboard = false;
    start();
    for (const Case& c : cases) {
        app->options.agent = c.agent;
        app->options.host_password = c.host_password;
        app->settings.unattended_password = c.unattended;
        app->settings.ask_consent = c.ask_consent;
        app->settings.quality = c.quality;
        app->settings.port = c.port;
        const HostOptions o = app->host_options();
        EXPECT_EQ(o.password, c.password) << c.what;
        EXPECT_EQ(o.always_ask, c.always_ask) << c.what;
        EXPECT_EQ(app->uses_unattended_password(), c.agent && !c.unattended.empty()) << c.what;
        EXPECT_EQ(o.quality, c.effective_quality) << c.what;
        EXPECT_DOUBLE_EQ(o.bits_per_pixel, c.bits_per_pixel) << c.what;
        EXPECT_EQ(o.port, c.effective_port) << c.what;
        // The rest comes over as it is.
        EXPECT_EQ(o.identity, options.identity) << c.what;
        EXPECT_EQ(o.listen_address, "192.0.2.1");
        EXPECT_FALSE(o.direct);
        EXPECT_EQ(o.server, "ids.example:21116");
        EXPECT_EQ(o.server_fingerprint, std::string(64, 'a'));
        EXPECT_EQ(o.name, computer_name());
        EXPECT_EQ(o.fps, 24);
        EXPECT_EQ(o.bitrate_cap_kbps, 3000);
        EXPECT_EQ(o.bitrate_kbps, 0);
        EXPECT_EQ(o.encoder, "libx264");
        EXPECT_FALSE(o.clipboard);
        EXPECT_EQ(o.consent_timeout_s, 30);
    }
}

// ---------------------------------------------------------------- starting

using Access = HostingFixture;

TEST_F(Access, AStartFailureLeavesAccessOffAndSaysWhy) {
    struct Case {
        const char* what;
        bool identity;
        bool direct;
        std::string error;
    };
    const Case cases[] = {
        {"no identity", false, true, "host has no identity"},
        {"neither direct nor a server", true, false, "neither direct nor server mode"},
    };
    start();
    // The connect page's switch and error line (the home page makes them).
    app->home.access_switch = kit::Switch::create(display().active_screen());
    app->home.access_error = label(display().active_screen(), "", theme::font_body(), theme::red_text);
    const auto identity = app->options.identity;
    for (const Case& c : cases) {
        app->options.identity = c.identity ? identity : nullptr;
        app->settings.direct = c.direct;
        app->home.access_switch->add_state(kit::kStateChecked);
        app->set_access(true);
        EXPECT_FALSE(app->host) << c.what;
        EXPECT_FALSE(app->home.access_switch->has_state(kit::kStateChecked)) << c.what;
        EXPECT_TRUE(visible(app->home.access_error)) << c.what;
        EXPECT_EQ(app->home.access_error->text(), c.error);
    }
    app->options.identity = identity;
    app->settings.direct = true;
    {
        TakenPorts taken;
        ASSERT_NE(taken.first, 0);
        app->settings.port = taken.first;
        app->set_access(true);
        EXPECT_FALSE(app->host);
        EXPECT_FALSE(app->home.access_switch->has_state(kit::kStateChecked));
        EXPECT_TRUE(visible(app->home.access_error));
        EXPECT_NE(app->home.access_error->text().find(std::to_string(taken.first)), std::string::npos)
            << app->home.access_error->text();
    }

    // Switching on again retries; the error line goes.
    app->home.access_switch->add_state(kit::kStateChecked);
    app->set_access(true);
    ASSERT_TRUE(app->host);
    EXPECT_EQ(status().port, app->settings.port);
    EXPECT_EQ(app->host->password(), kPassword);
    EXPECT_FALSE(visible(app->home.access_error));
    EXPECT_EQ(app->home.access_error->text(), "");
    EXPECT_TRUE(app->home.access_switch->has_state(kit::kStateChecked));

    app->set_access(false);
    EXPECT_FALSE(app->host);
}

TEST_F(Access, WhileTheServicesAgentHostsOnlyTheAgentModeMakesAHost) {
    start();
    app->service_hosts = true;
    app->access_restart_pending = true;
    app->set_access(true);
    EXPECT_FALSE(app->host);
    EXPECT_FALSE(app->access_restart_pending);
    app->restart_access();  // nothing to restart
    EXPECT_FALSE(app->host);
    EXPECT_FALSE(app->access_restart_pending);

    app->options.agent = true;  // the agent itself hosts
    app->set_access(true);
    ASSERT_TRUE(app->host);
    EXPECT_EQ(status().port, app->settings.port);
}

TEST_F(Access, ANewPasswordWaitsUntilNobodyIsConnectedOrWaiting) {
    options.host_password.clear();  // random passwords
    settings.ask_consent = true;
    start();
    app->set_access(true);
    ASSERT_TRUE(app->host);
    const uint16_t port = status().port;
    const std::string first = app->host->password();
    ASSERT_EQ(first.size(), 6u);

    ViewerAttempt& viewer = connect_viewer(first);
    ASSERT_TRUE(eventually([&] { return status().consent_pending; }));
    HostSession* waiting_host = app->host.get();
    app->new_password();
    EXPECT_EQ(app->overlay.toast_label->text(), "Not while someone is connected");
    app->restart_access();
    EXPECT_EQ(app->host.get(), waiting_host);  // the request keeps its host
    EXPECT_EQ(app->host->password(), first);
    EXPECT_TRUE(app->access_restart_pending);
    EXPECT_TRUE(status().consent_pending);

    // The request goes (the viewer gives up); then the password is renewed.
    viewer.session.cancel = true;
    EXPECT_FALSE(viewer.result());
    ASSERT_TRUE(eventually([&] { return !status().consent_pending; }));
    app->new_password();
    EXPECT_EQ(app->overlay.toast_label->text(), "New password");
    ASSERT_TRUE(app->host);
    EXPECT_FALSE(app->access_restart_pending);
    EXPECT_EQ(status().port, port);
    const std::string second = app->host->password();
    EXPECT_EQ(second.size(), 6u);
    EXPECT_NE(second, first);  // 1 in a million to be the same
}

// ---------------------------------------------------------------- a viewer at the door

TEST_F(HostingOnX, AllowAdmitsTheViewerAndTheBannerPausesAndDisconnectsIt) {
    settings.ask_consent = true;
    start();
    app->set_access(true);
    ASSERT_TRUE(app->host);
    ViewerAttempt& viewer = connect_viewer();
    ASSERT_TRUE(eventually([&] { return status().consent_pending; }));
    refresh();
    const BannerUi& b = app->banner;
    ASSERT_EQ(app->banner_mode, 1);
    EXPECT_EQ(b.consent_name->text(), clean_viewer_name(computer_name()));
    EXPECT_NE(b.consent_route->text().find("127.0.0.1"), std::string::npos);

    // A click as the dialog appears is not an answer.
    click_popup(b.allow_button);
    refresh();
    EXPECT_TRUE(status().consent_pending);
    EXPECT_TRUE(visible(b.consent));

    advance_ms(800);
    click_popup(b.allow_button);
    EXPECT_EQ(app->banner_mode, 0);
    ASSERT_TRUE(viewer.result()) << viewer.error();
    EXPECT_TRUE(viewer.session.connected);
    ASSERT_TRUE(eventually([&] { return status().viewer_connected; }));
    EXPECT_TRUE(status().control);
    EXPECT_TRUE(status().clipboard);

    refresh();
    EXPECT_EQ(app->banner_mode, 2);
    EXPECT_EQ(b.title->text(), clean_viewer_name(computer_name()) + " is controlling this device");
    EXPECT_NE(b.detail->text().find("mouse, keyboard and clipboard on"), std::string::npos);

    click_popup(b.pause_button);
    EXPECT_TRUE(status().input_blocked);
    refresh();
    EXPECT_EQ(button_label(b.pause_button)->text(), "Resume input");
    EXPECT_NE(b.detail->text().find("input paused"), std::string::npos);
    click_popup(b.pause_button);
    EXPECT_FALSE(status().input_blocked);

    click_popup(b.disconnect_button);
    ASSERT_TRUE(eventually([&] { return !viewer.session.connected; }));
    EXPECT_EQ(viewer.session.end_reason(), "disconnected by host");
    ASSERT_TRUE(eventually([&] { return !status().viewer_connected; }));
    refresh();
    EXPECT_EQ(app->banner_mode, 0);
    EXPECT_FALSE(visible(b.controlled));
}

TEST_F(HostingOnX, TheChoicesOfTheDialogAreWhatTheViewerGets) {
    struct Case {
        const char* what;
        bool clipboard_setting;
        bool switch_off_control;
        bool control, clipboard;
        std::string mode;
        bool pause_shown;
    };
    const Case cases[] = {
        {"view only", true, true, false, true, "view only, clipboard on", false},
        {"clipboard sharing off", false, false, true, false, "mouse and keyboard on", true},
    };
    settings.ask_consent = true;
    start();
    app->set_access(true);
    ASSERT_TRUE(app->host);
    const BannerUi& b = app->banner;
    for (const Case& c : cases) {
        app->settings.clipboard = c.clipboard_setting;
        ViewerAttempt& viewer = connect_viewer();
        show_request();
        if (c.switch_off_control) click_popup(b.control_toggle);
        click_popup(b.allow_button);
        ASSERT_TRUE(viewer.result()) << viewer.error();
        ASSERT_TRUE(eventually([&] { return status().viewer_connected; })) << c.what;
        EXPECT_EQ(status().control, c.control) << c.what;
        EXPECT_EQ(status().clipboard, c.clipboard) << c.what;
        refresh();
        const std::string& detail = b.detail->text();
        EXPECT_EQ(detail.substr(detail.size() - std::min(detail.size(), c.mode.size())), c.mode) << c.what;
        EXPECT_EQ(visible(b.pause_button), c.pause_shown) << c.what;
        viewer.session.disconnect("viewer closed the session");
        ASSERT_TRUE(eventually([&] { return !status().viewer_connected; }));
        refresh();
        EXPECT_EQ(app->banner_mode, 0);
    }
}

TEST_F(HostingOnX, DeclineRefusesTheViewer) {
    settings.ask_consent = true;
    start();
    app->set_access(true);
    ASSERT_TRUE(app->host);
    ViewerAttempt& viewer = connect_viewer();
    show_request();
    click_popup(app->banner.decline_button);
    EXPECT_EQ(app->banner_mode, 0);
    EXPECT_FALSE(visible(app->banner.consent));
    EXPECT_FALSE(viewer.result());
    EXPECT_EQ(viewer.error(), "the remote user declined the connection");
    EXPECT_FALSE(status().consent_pending);
    EXPECT_FALSE(status().viewer_connected);
    refresh();  // the same request, answered: nothing comes back
    EXPECT_EQ(app->banner_mode, 0);
}

TEST_F(HostingOnX, ARestartWaitsForTheViewerToLeave) {
    settings.ask_consent = false;
    start();
    app->set_access(true);
    ASSERT_TRUE(app->host);
    ViewerAttempt& viewer = connect_viewer();
    ASSERT_TRUE(viewer.result()) << viewer.error();
    ASSERT_TRUE(eventually([&] { return status().viewer_connected; }));

    // The settings change while the viewer is there: nothing happens yet.
    const uint16_t old_port = app->settings.port;
    app->settings.port = free_port();
    app->restart_access();
    EXPECT_TRUE(app->access_restart_pending);
    EXPECT_EQ(status().port, old_port);
    EXPECT_TRUE(viewer.session.connected);

    // The tick tries again every half second.
    advance_ms(500);
    app->tick();
    EXPECT_TRUE(app->access_restart_pending);
    EXPECT_EQ(status().port, old_port);

    viewer.session.disconnect("viewer closed the session");
    ASSERT_TRUE(eventually([&] { return !status().viewer_connected; }));
    advance_ms(500);
    app->tick();
    EXPECT_FALSE(app->access_restart_pending);
    ASSERT_TRUE(app->host);
    EXPECT_EQ(status().port, app->settings.port);

    // Switching access off ends an admitted viewer.
    ViewerAttempt& second = connect_viewer();
    ASSERT_TRUE(second.result()) << second.error();
    app->set_access(false);
    EXPECT_FALSE(app->host);
    ASSERT_TRUE(eventually([&] { return !second.session.connected; }));
    EXPECT_EQ(second.session.end_reason(), "disconnected by host");
}

// ---------------------------------------------------------------- the usage log

TEST_F(HostingOnX, EachControlledPeriodGoesIntoTheUsageLogOnceItEnds) {
    settings.ask_consent = false;
    start();
    app->set_access(true);
    ASSERT_TRUE(app->host);
    const std::vector<UsageEntry>& entries = app->usage_log.entries();

    // Admitted, seen by the half-second refresh, and 40 s later it leaves.
    ViewerAttempt& viewer = connect_viewer();
    ASSERT_TRUE(viewer.result()) << viewer.error();
    ASSERT_TRUE(eventually([&] { return status().viewer_connected; }));
    const int64_t before = now_unix_ms() / 1000;
    advance_ms(500);
    app->tick();
    const int64_t after = now_unix_ms() / 1000;
    advance_ms(39'500);
    app->tick();
    EXPECT_TRUE(entries.empty());  // not while it lasts
    viewer.session.disconnect("viewer closed the session");
    ASSERT_TRUE(eventually([&] { return !status().viewer_connected; }));
    advance_ms(500);
    app->tick();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_GE(entries[0].start, before);
    EXPECT_LE(entries[0].start, after);
    EXPECT_EQ(entries[0].seconds, 40);
    advance_ms(500);
    app->tick();
    EXPECT_EQ(entries.size(), 1u);  // once

    // Switching access off ends the next one: 6 s.
    ViewerAttempt& second = connect_viewer();
    ASSERT_TRUE(second.result()) << second.error();
    ASSERT_TRUE(eventually([&] { return status().viewer_connected; }));
    advance_ms(500);
    app->tick();
    advance_ms(6'000);
    app->set_access(false);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].seconds, 6);

    // A period still running when the App ends is kept too: 3 s.
    app->set_access(true);
    ViewerAttempt& third = connect_viewer();
    ASSERT_TRUE(third.result()) << third.error();
    ASSERT_TRUE(eventually([&] { return status().viewer_connected; }));
    advance_ms(500);
    app->tick();
    advance_ms(3'000);
    app.reset();

    // All of them are in the file.
    UsageLog read;
    read.load(folder.path());
    ASSERT_EQ(read.entries().size(), 3u);
    EXPECT_EQ(read.entries()[0].seconds, 40);
    EXPECT_EQ(read.entries()[1].seconds, 6);
    EXPECT_EQ(read.entries()[2].seconds, 3);
}

}  // namespace
}  // namespace remote::ui::test
