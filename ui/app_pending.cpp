// The App's seams for what is not built yet: viewing a remote computer
// (connect flow, session screen, input forwarding, tools), the device lists,
// the service, agent, tray and usage. Until then the viewer side stays idle,
// no service is reported and a connect request says it cannot be done yet.
#include "ui/app.h"
#include "ui/translate.h"

namespace remote::ui {

void App::build_session() {}
void App::start_connect(const std::string& address, const std::string& password) {
    pending_connect_address = address;
    pending_connect_password = password;
}
void App::end_session(const std::string&) {}
void App::take_connect_results() {}
bool App::connect_running() const { return false; }
void App::poll_presence(int64_t) {}
void App::account_tick(int64_t) {}
void App::agent_tick(int64_t) {}
void App::watch_service(int64_t) {}
void App::update_live_usage(int64_t) {}
void App::update_status_line() {}
void App::update_cursor() {}
void App::reset_cursor() {}
void App::on_clipboard_update() {}
void App::send_dropped_file(const std::string&) {}
void App::forward_input(const SDL_Event&) {}
void App::write_autostart() {}
void App::take_remote_clipboard() {}
void App::end_lost_session() {}
void App::session_screen_tick(int64_t) {}
void App::picture_arrived() {}
void App::close_toolbar_menu() {}
void App::forget_screen_parts() {}
void App::report_session_inactive() {}
void App::cancel_connect() {}
void App::join_workers() {}
void App::join_service_worker() {}

// The end of a session.
void App::report_session_over() {}
void App::drop_tools_panel() {}
void App::close_menu() {}
void App::clear_presence_poll() {}
void App::leave_fullscreen() {}
void App::log_session_usage() {}

// The pages that later work fills: their header only.
void App::build_usage_page(kit::Obj* pg) { page_header(pg, tr("Usage"), ""); }
void App::build_settings_page(kit::Obj* pg) { page_header(pg, tr("Settings"), ""); }
bool App::show_service_device() { return false; }

}  // namespace remote::ui
