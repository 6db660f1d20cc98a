// Runs the process as the service's agent (or not) with the given seat user
// for one test, and puts the normal state back at its end. Header only: the
// tests that use it link the platform library themselves.
#pragma once

#include <optional>

#include <sys/types.h>

#include "app/platform.h"

namespace remote::test {

class SystemMode {
public:
    explicit SystemMode(std::optional<uid_t> seat_user, bool agent = true) {
        set_agent_mode(agent);
        set_console_user_lookup([seat_user] { return seat_user; });
    }
    ~SystemMode() {
        set_agent_mode(false);
        set_console_user_lookup(nullptr);
    }
    SystemMode(const SystemMode&) = delete;
    SystemMode& operator=(const SystemMode&) = delete;
};

}  // namespace remote::test
