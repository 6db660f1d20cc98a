// The home screen: sidebar, pages, the connect page with this device's card
// and the recent devices.
#include "ui/app.h"

namespace remote::ui {

kit::Obj* page(kit::Obj* parent) { return kit::Obj::create(parent); }
kit::Obj* page_header(kit::Obj* parent, const std::string&, const std::string&) { return kit::Obj::create(parent); }

void App::build_home() {}
void App::build_sidebar(kit::Obj*) {}
void App::build_connect_page(kit::Obj*) {}
void App::set_compact(bool) {}
void App::set_drawer_open(bool) {}
void App::show_page(int) {}
void App::refresh_this_device() {}
void App::show_server_state(const HostStatus*) {}
void App::show_approval_mode(bool) {}
void App::save_session_thumbnail() {}

}  // namespace remote::ui
