// An App on a real main window of SDL's offscreen driver (no X server), with
// its own configuration folder and clocks the test moves.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/probe_record.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/sdl_support.h"
#include "session/viewer_session.h"
#include "transport/identity.h"
#include "ui/app.h"
#include "ui/kit/kit.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/window.h"

namespace remote::ui::test {

class AppFixture : public ::testing::Test {
protected:
    // Options and settings before the App is made; start() makes it.
    Options options;
    Settings settings;
    // The settings as in settings.conf when they differ from the effective ones.
    std::optional<Settings> stored;
    HostFactories factories = default_host_factories();

    int64_t now_us = 1'000'000;
    uint64_t kit_ms = 0;
    remote::test::TempDir folder;
    SdlVideo video{"offscreen"};
    kit::Kit kit{[this] { return kit_ms; }};
    Window window;
    std::unique_ptr<App> app;
    uint32_t wake_event = 0;

    void SetUp() override {
        ASSERT_TRUE(video.ok()) << SDL_GetError();
        kit.set_default_font(&theme::font_default());
        std::string error;
        ASSERT_TRUE(window.create(900, 600, "Qev Connect", error, SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE,
                                  SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED))
            << error;
        window.attach(kit);
        wake_event = SDL_RegisterEvents(1);
        options.config_dir = folder.path();
    }
    void TearDown() override { app.reset(); }

    // An English interface that hosts on 127.0.0.1 with a fresh identity and
    // this password, and no ID server: nothing leaves this machine. Run it
    // through ASSERT_NO_FATAL_FAILURE.
    void host_on_loopback(const std::string& password) {
        set_language("en");
        std::string error;
        options.identity = tls::Identity::load_or_create("", error, "");
        ASSERT_TRUE(options.identity) << error;
        options.listen_address = "127.0.0.1";
        options.host_password = password;
        settings.server.clear();
    }

    void start() {
        // A connect at start in the desktop mode would open a session window
        // before the stand-in below is set: this test program itself.
        ASSERT_TRUE(options.connect.empty() || options.session || options.agent);
        app = std::make_unique<App>(window, options, settings, stored.value_or(settings), wake_event,
                                    [this] { return now_us; }, factories);
        // A session window is a stand-in that ends at once (this test program
        // must not start itself), and the device lists' online marks never
        // ask a real ID server.
        app->session_program = "/bin/true";
        // An in-process connect to a device ID asks only this computer for it.
        app->prepare_viewer = [](ViewerSession& session) { session.lan_options.targets = {"127.0.0.1"}; };
        app->presence_query = [](const ServerEndpoint&, const std::vector<std::string>&, std::vector<bool>&,
                                 std::string& error) {
            error = "no ID server in tests";
            return false;
        };
    }
    kit::Display& display() { return *window.display(); }
    // Moves both clocks and runs the kit's timers (layout and drawing).
    void advance_ms(int64_t ms) {
        now_us += ms * 1000;
        kit_ms += static_cast<uint64_t>(ms);
        kit.timer_handler();
    }
    // What check says at a deadline ms from now and a millisecond past it,
    // each after the App's turn: {true, false} for something that lasts
    // until the deadline and ends at it.
    std::pair<bool, bool> at_and_after(int64_t ms, const std::function<bool()>& check) {
        advance_ms(ms);
        app->tick();
        const bool at = check();
        advance_ms(1);
        app->tick();
        return {at, check()};
    }
    // Session windows become the probe program, which records what it was
    // started with; launched() waits for the next record and gives the
    // address and the password that window was handed (the password comes
    // only through its environment).
    struct Launch {
        std::string address;
        std::string password;
    };
    void probe_session_windows() {
        probe_record_env.emplace("QEV_TEST_RECORD", probe_record_path().c_str());
        app->session_program = remote::test::test_program("session_window_probe");
    }
    Launch launched() {
        const std::string path = probe_record_path();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const remote::test::ProbeRecord record = remote::test::parse_probe_record(remote::test::read_file(path));
        ::unlink(path.c_str());
        Launch launch;
        for (size_t i = 0; i + 1 < record.args.size(); ++i)
            if (record.args[i] == "--connect") launch.address = record.args[i + 1];
        const std::string variable = "QEV_CONNECT_PASSWORD=";
        for (const std::string& e : record.env)
            if (e.rfind(variable, 0) == 0) launch.password = e.substr(variable.size());
        return launch;
    }
    std::string probe_record_path() const { return folder.path() + "/probe.record"; }
    std::optional<remote::test::ScopedEnv> probe_record_env;

    // What the main window shows, as the kit's object tree.
    std::string dump() {
        display().update_layout();
        return display().active_screen()->dump() + display().top_layer()->dump();
    }
    // A click at the middle of an object of the main window.
    void click(kit::Obj* obj) {
        display().update_layout();
        const kit::Area a = obj->coords();
        display().pointer().set((a.x1 + a.x2) / 2, (a.y1 + a.y2) / 2, true);
        display().pointer().set((a.x1 + a.x2) / 2, (a.y1 + a.y2) / 2, false);
    }
};

}  // namespace remote::ui::test
