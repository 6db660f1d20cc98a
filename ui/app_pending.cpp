// The App's seams for what is not built yet: viewing a remote computer
// (connect flow, session screen, tools), the device lists,
// the service, agent, tray and usage. Until then the viewer side stays idle,
// no service is reported and a connect request says it cannot be done yet.
#include "ui/app.h"
#include "ui/translate.h"

namespace remote::ui {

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
void App::send_dropped_file(const std::string&) {}
void App::write_autostart() {}
void App::end_lost_session() {}
void App::forget_screen_parts() {}
void App::report_session_inactive() {}
void App::cancel_connect() {}
void App::join_workers() {}
void App::join_service_worker() {}

// What the session screen calls into.
void App::toggle_tools(int) {}
void App::report_session_active(uint64_t) {}

// The end of a session.
void App::report_session_over() {}
void App::drop_tools_panel() {}
void App::clear_presence_poll() {}
void App::log_session_usage() {}

// What input forwarding hands to the session screen and the tools panel.
void App::tools_key(const SDL_Event&) {}
void App::scroll_under_pointer(int32_t, int32_t, int32_t) {}

// The pages that later work fills: their header only.
void App::build_usage_page(kit::Obj* pg) { page_header(pg, tr("Usage"), ""); }
void App::build_settings_page(kit::Obj* pg) { page_header(pg, tr("Settings"), ""); }
bool App::show_service_device() { return false; }

}  // namespace remote::ui
