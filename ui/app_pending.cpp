// The App's seams for what is not built yet: the tools panel, the service,
// agent, tray, account and the usage and settings pages. Until then no
// service is reported and those pages show only their header.
#include "ui/app.h"
#include "ui/translate.h"

namespace remote::ui {

void App::account_tick(int64_t) {}
void App::agent_tick(int64_t) {}
void App::watch_service(int64_t) {}
void App::poll_tray(int64_t) {}
void App::send_dropped_file(const std::string&) {}
bool App::create_tray() { return false; }
void App::write_autostart() {}
void App::forget_screen_parts() {}
void App::join_service_worker() {}

// What the session screen calls into.
void App::toggle_tools(int) {}

// The end of a session.
void App::drop_tools_panel() {}

// What input forwarding hands to the session screen and the tools panel.
void App::tools_key(const SDL_Event&) {}
void App::scroll_under_pointer(int32_t, int32_t, int32_t) {}

// The pages that later work fills: their header only.
void App::build_usage_page(kit::Obj* pg) { page_header(pg, tr("Usage"), ""); }
void App::build_settings_page(kit::Obj* pg) { page_header(pg, tr("Settings"), ""); }
bool App::show_service_device() { return false; }

}  // namespace remote::ui
