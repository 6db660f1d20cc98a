// The App's seams for what is not built yet: the service's side and the
// agent mode. Until then no service is reported and the agent does nothing.
#include "ui/app.h"
#include "ui/translate.h"

namespace remote::ui {

// The agent's account commands from the channel.
void App::agent_account_command(uint8_t, int64_t) {}
void App::forget_screen_parts() {}

// The account road through the service's agent: no agent status is read
// yet and no command reaches the agent.
void App::apply_agent_account(int64_t) {}
bool App::send_agent_command(uint8_t) { return false; }

}  // namespace remote::ui
