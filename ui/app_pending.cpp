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
void App::update_live_usage(int64_t) {}
void App::end_lost_session() {}
void App::forget_screen_parts() {}
void App::report_session_inactive() {}
void App::cancel_connect() {}
void App::join_workers() {}

// What the session screen calls into.
void App::report_session_active(uint64_t) {}

// The end of a session.
void App::report_session_over() {}
void App::clear_presence_poll() {}
void App::log_session_usage() {}

}  // namespace remote::ui
