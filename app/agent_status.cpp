/*
 * Turns an AgentStatus into key=value lines and back. format_agent_status writes each field
 * through add_text. parse_agent_status splits the text at line feeds and at the first '=' of each
 * line, and hands each pair to take, which fills the matching field and reads numbers with
 * read_unsigned or read_signed. The two sides share only the key names, so a key renamed on one
 * side is silently ignored by the other.
 */
#include "app/agent_status.h"

#include <limits>

namespace remote {

namespace {

// The value is taken by copy so its line breaks can be blanked here. Otherwise a value holding
// "\n" would split into a second line and could set another key when parsed. A '=' inside a value
// needs no escape because parsing splits at the first '=' only.
void add_text(std::string& out, const char* key, std::string value) {
    for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

void add_number(std::string& out, const char* key, long long value) { add_text(out, key, std::to_string(value)); }

// Leading blanks, then decimal digits up to the first other character;
// 0 when there are none or the number does not fit.
uint32_t read_unsigned(const std::string& text) {
    std::size_t pos = text.find_first_not_of(" \t");
    if (pos == std::string::npos) return 0;
    uint64_t value = 0;
    // No sign is accepted, so "+5" and "-5" both read as 0, while "12ab" reads as 12.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
        if (value > std::numeric_limits<uint32_t>::max()) return 0;
    }
    return static_cast<uint32_t>(value);
}

int32_t read_signed(const std::string& text) {
    std::size_t pos = text.find_first_not_of(" \t");
    if (pos == std::string::npos) return 0;
    bool negative = false;
    if (text[pos] == '-' || text[pos] == '+') {
        negative = text[pos] == '-';
        ++pos;
    }
    int64_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + (text[pos] - '0');
        // The bound is one above INT32_MAX so that "-2147483648" still reads; the same magnitude
        // with "+" or no sign fails the check after negation and gives 0.
        if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return 0;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(value);
}

// An empty key, as in the line "=x", matches nothing here, yet the caller still counts it as a
// line with '='.
void take(AgentStatus& status, const std::string& key, const std::string& value) {
    if (key == "id") status.id = value;
    else if (key == "password") status.password = value;
    else if (key == "unattended") status.unattended = value == "1";
    else if (key == "server_state") status.server_state = value;
    else if (key == "viewer") status.viewer = value;
    else if (key == "build") status.build = value;
    else if (key == "pid") status.pid = read_unsigned(value);
    else if (key == "account") status.account = value == "1";
    else if (key == "account_state") status.account_state = read_signed(value);
    else if (key == "account_email") status.account_email = value;
    else if (key == "account_workspace") status.account_workspace = value;
    else if (key == "account_error") status.account_error = value;
    else if (key == "link_code") status.link_code = value;
    else if (key == "link_url") status.link_url = value;
    else if (key == "link_left_s") status.link_left_s = read_unsigned(value);
    else if (key == "usage") status.usage = value;
}

}  // namespace

std::string format_agent_status(const AgentStatus& status) {
    std::string out;
    add_text(out, "id", status.id);
    add_text(out, "password", status.password);
    add_text(out, "unattended", status.unattended ? "1" : "0");
    add_text(out, "server_state", status.server_state);
    add_text(out, "viewer", status.viewer);
    add_text(out, "build", status.build);
    add_number(out, "pid", status.pid);
    // Without an account the text ends after pid, and parsing it leaves every account field at its
    // default.
    if (!status.account) return out;
    add_text(out, "account", "1");
    add_number(out, "account_state", status.account_state);
    add_text(out, "account_email", status.account_email);
    add_text(out, "account_workspace", status.account_workspace);
    add_text(out, "account_error", status.account_error);
    add_text(out, "link_code", status.link_code);
    add_text(out, "link_url", status.link_url);
    add_number(out, "link_left_s", status.link_left_s);
    add_text(out, "usage", status.usage);
    return out;
}

std::optional<AgentStatus> parse_agent_status(const std::string& text) {
    AgentStatus status;
    bool any = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // The search may find a '=' on a later line; comparing it with end skips lines that have
        // none of their own.
        const std::size_t equals = text.find('=', pos);
        if (equals != std::string::npos && equals < end) {
            any = true;
            take(status, text.substr(pos, equals - pos), text.substr(equals + 1, end - equals - 1));
        }
        // end + 1 steps past the line feed; for a last line without one it passes text.size() and
        // ends the loop.
        pos = end + 1;
    }
    if (!any) return std::nullopt;
    return status;
}

}  // namespace remote
