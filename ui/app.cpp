#include "ui/app.h"

#include <SDL.h>

#include <cstdio>

#include "session/viewer_session.h"
#include "session/x11/x11_layer.h"
#include "transport/socket.h"

namespace remote::ui {

HostFactories default_host_factories() {
    HostFactories f;
    f.capturer = [](std::string& e) { return make_x11_capturer(e); };
    f.injector = [](std::string& e) { return make_x11_injector(e); };
    f.clipboard = [](ClipboardChange on_change, std::string& e) { return make_x11_clipboard(std::move(on_change), e); };
    f.encoder = default_encoder_factory();
    return f;
}

App::App(Window& main, Options opts, Settings effective, Settings stored, uint32_t wake, MicrosClock clock,
         HostFactories factories)
    : main_window(main),
      options(std::move(opts)),
      settings(std::move(effective)),
      stored_settings(std::move(stored)),
      saved_settings(settings),
      wake_event(wake),
      clock_(clock ? std::move(clock) : MicrosClock([] { return remote::now_us(); })),
      factories_(std::move(factories)) {
    device_book.load(options.config_dir);
    make_banner_window();
    build_home();
    build_session();
    build_connecting();
    if (options.session) overlay.connecting->set_style_bg_opa(kit::kOpaCover);
    build_consent();
    build_controlled();
    build_toast();
    build_rename();
    finish_session("");
    // The tray icon, autostart and the service watch come with the service.
    refresh_devices();
    watch_service(now());
    if (options.listen && !service_hosts) {
        if (home.access_switch) home.access_switch->add_state(kit::kStateChecked);
        set_access(true);
    } else {
        refresh_this_device();
    }
    if (!options.connect.empty()) {
        if (home.remote_id) home.remote_id->set_text(options.connect);
        if (home.remote_password) home.remote_password->set_text(options.password);
        start_connect(options.connect, options.password);
    }
}

void App::make_banner_window() {
    banner_window = std::make_unique<Window>();
    std::string error;
    constexpr uint32_t kFlags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_UTILITY;
    if (!banner_window->create(400, 300, "Qev Connect", error, kFlags, 0, 0)) {
        // Everything else goes on; showing the banner then shows nothing.
        std::fprintf(stderr, "popup window: %s\n", error.c_str());
        return;
    }
    banner_window->attach(main_window.display()->kit());
}

App::~App() = default;

void App::handle_event(const SDL_Event&) {}
bool App::on_main_window_close() { return true; }
void App::handle_instance_command(const std::string&) {}
void App::tick() {}
void App::present_popups() {}
void App::rebuild_ui() {}
void App::rebuild_banner() {}
bool App::write_settings() { return false; }
void App::save_settings() {}
void App::show_main_window() {}
void App::close_tray_menu() {}
void App::apply_settings(bool) {}

void on_click(kit::Obj*, std::function<void()>) {}
std::string format_id(const std::string& text) { return text; }
std::string format_duration(uint64_t) { return {}; }
std::string path_label(const std::string& peer) { return peer; }

}  // namespace remote::ui
