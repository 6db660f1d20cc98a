// Overlays of the main window (connecting, toast, end of session) and the
// pop-up window's consent dialog and "being controlled" banner.
#include "ui/app.h"

namespace remote::ui {

void App::build_connecting() {}
void App::build_consent() {}
void App::build_controlled() {}
void App::build_toast() {}
void App::show_toast(const std::string&) {}
void App::finish_session(const std::string&) {}
void App::banner_hover_step(int64_t) {}

}  // namespace remote::ui
