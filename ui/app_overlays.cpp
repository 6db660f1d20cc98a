// Overlays of the main window: the connecting overlay, the toast and the end
// of a viewer session.
#include "ui/app.h"

namespace remote::ui {

void App::build_connecting() {}
void App::update_connecting(int, int) {}
void App::build_toast() {}
void App::toast(const std::string&) {}
void App::finish_session(const std::string&) {}
void App::show_session_ended(const std::string&, const std::string&) {}

}  // namespace remote::ui
