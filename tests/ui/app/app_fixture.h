// An App on a real main window of SDL's offscreen driver (no X server), with
// its own configuration folder and clocks the test moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
