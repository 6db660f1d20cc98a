// The App's seams for what is not built yet: the service's side and the
// agent mode. Until then no service is reported and the agent does nothing.
#include "ui/app.h"
#include "ui/translate.h"

namespace remote::ui {

void App::agent_tick(int64_t) {}
void App::watch_service(int64_t) {}
void App::forget_screen_parts() {}
void App::join_service_worker() {}

// The account road through the service's agent: no agent status is read
// yet and no command reaches the agent.
void App::apply_agent_account(int64_t) {}
bool App::send_agent_command(uint8_t) { return false; }

bool App::show_service_device() { return false; }

// The settings page's service card.
void App::build_service_section(kit::Obj*) {}

}  // namespace remote::ui
