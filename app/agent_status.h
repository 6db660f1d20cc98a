// What the service's agent tells the desktop application about itself, as
// lines of key=value text on the agent channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace remote {

struct AgentStatus {
    std::string id;            // device ID from the ID server
    std::string password;      // current host password; empty while unattended
    bool unattended = false;   // a fixed unattended password is set
    std::string server_state;  // state text of the server link
    std::string viewer;        // connected viewer's name or address
    std::string build;         // build tag
    uint32_t pid = 0;
    bool account = false;      // the account fields below are present
    int32_t account_state = 0; // 0 no answer yet, 1 not linked, 2 linked
    std::string account_email;
    std::string account_workspace;
    std::string account_error;
    std::string link_code;
    std::string link_url;
    uint32_t link_left_s = 0;
    std::string usage;

    bool operator==(const AgentStatus&) const = default;
};

// One "key=value\n" line per field in the order above; the account lines
// only when account is set. Carriage returns and line feeds inside text
// values become blanks; nothing else is escaped.
std::string format_agent_status(const AgentStatus& status);

// The record back from its text: unknown keys are skipped, a key given twice
// takes its last value, missing keys keep their empty values, booleans are
// true only for "1", wrong numbers read as 0. Nothing when no line holds "=".
std::optional<AgentStatus> parse_agent_status(const std::string& text);

}  // namespace remote
