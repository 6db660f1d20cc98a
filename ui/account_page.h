// The account section of the settings page: linking this device to an
// account by a code the user approves on the account web console, leaving
// it, and this device's connection figures as the server reports them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/account.h"
#include "link/server_link.h"
#include "ui/kit/kit.h"

namespace remote::tls {
class Identity;
}

namespace remote::ui {

// Kinds of account requests.
enum AccountKind : int { kAccountQuery = 0, kAccountLink = 1, kAccountLeave = 2 };

// What the account worker needs, filled on the main thread.
struct AccountRequest {
    ServerEndpoint server;
    std::shared_ptr<tls::Identity> identity;
    int kind = kAccountQuery;
    std::string device_name;
    uint32_t wake_event = 0;
};

// What the account worker hands over.
struct AccountResult {
    bool ok = false;
    std::string error;
    std::string code;
    std::string url;
    int left_s = 0;
    AccountStatus status;
};

struct AccountUi {
    kit::Label* description = nullptr;  // the account row's description
    kit::Obj* button = nullptr;         // "Link to account" / "Leave account"
    kit::Obj* code_panel = nullptr;
    kit::Label* address = nullptr;
    kit::Label* code = nullptr;
    kit::Obj* open_button = nullptr;
    kit::Obj* cancel_button = nullptr;
    kit::Obj* usage_card = nullptr;
    kit::Obj* usage_table = nullptr;
    // Time, data through the server, data on the local network; today and this month.
    std::array<std::array<kit::Label*, 2>, 3> cells{};
    // Expires when the section's objects go with their screen.
    std::weak_ptr<kit::Obj*> alive;
};

// Poll intervals of the account step, in microseconds.
inline constexpr int64_t kAccountRetryUs = 2'000'000;        // no server to ask
inline constexpr int64_t kAccountOfferPollUs = 3'000'000;    // a code is shown
inline constexpr int64_t kAccountPagePollUs = 15'000'000;    // usage or settings page shown
inline constexpr int64_t kAccountIdlePollUs = 60'000'000;
inline constexpr int64_t kAccountLinkPollUs = 600'000'000;   // the host's link is online
inline constexpr int64_t kLinkQueryTimeoutUs = 10'000'000;   // an unanswered query through the link
inline constexpr int64_t kAgentCommandTimeoutUs = 20'000'000;
// The agent's account error counts as the answer to a command only this long after it was sent.
inline constexpr int64_t kAgentErrorGraceUs = 2'000'000;
inline constexpr int64_t kAgentPollUs = 500'000;
inline constexpr int64_t kAgentRefreshUs = 600'000'000;
// A code stays shown at least this long, whatever the server says.
inline constexpr int64_t kMinOfferUs = 30'000'000;

// "{a} min" below an hour, "{a} h" for whole hours, else "{a} h {b} min". Translated.
std::string format_minutes(int64_t minutes);
// "%.1f GB" from 1000 MB up, else "%.0f MB"; a decimal comma in Turkish.
std::string format_megabytes(double megabytes);

// Hands an https address to the desktop's opener (xdg-open, started as a
// program with the address as its one argument, never through a shell) and
// does not wait for it. Any other address is refused (false, with a reason),
// as is an opener that cannot start.
bool open_in_browser(const std::string& url, std::string& error);

}  // namespace remote::ui
