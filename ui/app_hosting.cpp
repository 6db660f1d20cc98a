// Access: the App's own host session, made from the settings and this run's
// options, and the answers of the person at this computer.
#include "ui/app.h"

namespace remote::ui {

void App::set_access(bool) {}
bool App::uses_unattended_password() const { return false; }
void App::restart_access() {}
void App::answer_consent(bool, uint32_t) {}
void App::toggle_block_input() {}
void App::disconnect_viewer() {}
void App::new_password() {}

}  // namespace remote::ui
