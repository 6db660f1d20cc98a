// Account and usage records: the AccountInfo message the server sends, the
// one-shot AccountQuery, and the tab-separated text form of the usage figures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/server_link.h"

namespace remote {

struct UsageDay {
    int32_t server_seconds = 0;
    int32_t local_seconds = 0;
    uint64_t server_bytes = 0;
    uint64_t local_bytes = 0;
};

struct UsageSession {
    std::string peer;
    std::string name;
    char direction = 'o';  // 'o' outgoing, 'i' incoming, 'b' both
    int32_t seconds = 0;
    uint64_t server_bytes = 0;
    uint64_t local_bytes = 0;
};

inline constexpr size_t kMaxUsageDays = 62;
inline constexpr size_t kMaxUsageSessions = 16;

struct Usage {
    bool present = false;
    std::string reserved_text_0;
    std::string reserved_text_1;
    int32_t reserved_2 = 0;
    int32_t account_seconds_today = 0;
    int32_t reserved_4 = 0;
    uint64_t account_server_bytes_today = 0;
    uint64_t reserved_6 = 0;
    bool has_device = false;
    int32_t today_seconds = 0;
    uint64_t today_server_bytes = 0;
    uint64_t today_local_bytes = 0;
    int32_t month_seconds = 0;
    uint64_t month_server_bytes = 0;
    uint64_t month_local_bytes = 0;
    bool has_details = false;
    int32_t week_seconds = 0;
    uint64_t week_server_bytes = 0;
    uint64_t week_local_bytes = 0;
    int32_t sessions_today = 0;
    int32_t sessions_week = 0;
    int32_t sessions_month = 0;
    std::vector<UsageDay> days;
    std::vector<UsageSession> sessions;
    bool operator==(const Usage&) const = default;
};

inline bool operator==(const UsageDay& a, const UsageDay& b) {
    return a.server_seconds == b.server_seconds && a.local_seconds == b.local_seconds &&
           a.server_bytes == b.server_bytes && a.local_bytes == b.local_bytes;
}
inline bool operator==(const UsageSession& a, const UsageSession& b) {
    return a.peer == b.peer && a.name == b.name && a.direction == b.direction && a.seconds == b.seconds &&
           a.server_bytes == b.server_bytes && a.local_bytes == b.local_bytes;
}

struct AccountStatus {
    bool linked = false;
    std::string email;
    std::string workspace;
    Usage usage;
};

// Asks the server for this device's account (leave: the device leaves it).
bool query_account(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity, bool leave,
                   AccountStatus& status, std::string& error);

// Reads an AccountInfo payload; true when it parsed and reports success.
bool read_account_info(const std::vector<uint8_t>& payload, AccountStatus& status, std::string& error);

std::string format_usage(const Usage& usage);
// False (record untouched) for a text that is not a usage record. Numbers
// too large for their field saturate at its limits.
bool parse_usage(const std::string& text, Usage& usage);
std::string format_daily_list(const std::vector<UsageDay>& days);
std::string format_session_list(const std::vector<UsageSession>& sessions);
void parse_usage_lists(const std::string& days, const std::string& sessions, Usage& usage);
std::vector<std::string> split_fields(const std::string& text, char separator);

}  // namespace remote
