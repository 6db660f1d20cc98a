#include "ui/app.h"

#include <SDL.h>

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
      factories_(std::move(factories)) {}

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
