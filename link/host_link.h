// A host's standing link to the ID server: registration and its keepalive,
// reconnecting with back-off, the server's session requests and commands,
// reports of the host's direct (LAN) sessions and of relay round trips, and
// the last account information the server pushed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "link/account.h"
#include "link/server_link.h"
#include "transport/connection.h"
#include "transport/identity.h"
#include "transport/mutex.h"

namespace remote {

// The link's schedule; tests shorten it.
struct HostLinkTimings {
    int first_backoff_ms = 1000;
    int max_backoff_ms = 30000;
    int tick_ms = 1000;                          // receive slice while registered
    int64_t ping_every_us = 20'000'000;
    int64_t silence_limit_us = 45'000'000;
    int relay_wait_ms = 5000;                    // slice of the wait for relays
    int64_t relay_round_every_ms = 1'800'000;
    int64_t relay_max_age_s = 1500;
};

// One open direct session the host reports.
struct LanSession {
    std::string viewer_key;
    std::string peer;
    std::string token;
    uint64_t bytes_max = 0;
    uint64_t bytes_base = 0;
    int64_t last_report_us = 0;
};

// 8 random bytes as 16 lower-case hex digits.
std::string make_token();

// The text of a server that saw this ID come online elsewhere.
inline constexpr const char* kDuplicateInstallationText =
    "this ID went online from another place (a copy of this installation?)";

class HostLink {
public:
    struct Incoming {
        std::string token;
        std::string peer;
        RelayRoute route;
    };
    struct Control {
        std::string session;
        std::string text;
        bool stop = true;
    };

    HostLink(ServerEndpoint server, std::shared_ptr<tls::Identity> identity, std::string host_name,
             std::function<void(const Incoming&)> on_incoming);
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    // Set by the owner before start.
    std::function<void(const Control&)> on_control;
    bool unattended = false;
    std::string device_key;
    HostLinkTimings timings;

    void start();
    // Ends both threads. A registration step under way is left within one
    // tick; a relay measuring round ends after the relay being measured.
    void stop();

    std::string id() const;
    std::string state_text() const;
    bool request_account();
    uint64_t account(AccountStatus& status, std::string& error) const;
    std::string lan_began(const std::string& viewer_key, const std::string& peer);
    void lan_progress(const std::string& key, uint64_t bytes);
    void lan_ended(const std::string& key, const std::string& reason, uint64_t bytes);

    // Builds the Register payload for this link's current identity.
    std::vector<uint8_t> register_payload() const;

private:
    void register_loop();
    void relay_report_loop();
    bool wait_running(int64_t ms);
    void set_state(const std::string& text, const std::string& id);
    void send_lan_began(const LanSession& session) REQUIRES(mutex_);
    // One attempt; returns the error text (empty when the server just went away).
    std::string attempt(bool& registered_once);
    // Its steps: Register and the wait for the answer (false with the error
    // text unless Registered came); taking the reply (ID, relays, rekey,
    // "online", the LAN sessions announced again); the registered loop.
    class PublishedConnection;
    bool await_registered(Connection& connection, Message& reply, std::string& error);
    void take_registration(const std::vector<uint8_t>& payload, Connection& connection,
                           PublishedConnection& published);
    std::string serve_registered(Connection& connection);
    // One message while registered; false when it ends the link (Bye).
    bool handle_message(const Message& message, std::string& error);
    void handle_incoming(PayloadReader& reader);
    void handle_session_stop(PayloadReader& reader);
    void handle_account_info(const std::vector<uint8_t>& payload);

    const ServerEndpoint server_;
    std::shared_ptr<tls::Identity> identity_;
    const std::string host_name_;
    std::function<void(const Incoming&)> on_incoming_;

    std::thread register_thread_;
    std::thread relay_thread_;
    std::atomic<bool> running_{false};

    // Guards relays_known_, id_, state_text_, connection_, the account fields
    // and lan_sessions_.
    mutable Mutex mutex_;
    std::condition_variable wake_;
    bool relays_known_ GUARDED_BY(mutex_) = false;
    std::string id_ GUARDED_BY(mutex_);
    std::string state_text_ GUARDED_BY(mutex_) = "connecting";
    Connection* connection_ GUARDED_BY(mutex_) = nullptr;
    AccountStatus account_status_ GUARDED_BY(mutex_);
    std::string account_error_ GUARDED_BY(mutex_);
    uint64_t account_updates_ GUARDED_BY(mutex_) = 0;
    std::map<std::string, LanSession> lan_sessions_ GUARDED_BY(mutex_);
};

// Whether text is a host ID as the server usually assigns them: exactly 9
// digits. The link takes whatever ID the server gives.
bool valid_host_id(const std::string& text);

}  // namespace remote
