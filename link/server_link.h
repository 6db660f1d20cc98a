// The client side of the ID/relay server protocol apart from the host's
// standing registration link: verified (pinned) server connections, one-shot
// request/reply exchanges, connecting to a host by ID, joining a relay,
// presence queries and account linking. Every call blocks its caller.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/identity.h"
#include "transport/socket.h"

namespace remote {

// The ID server to use: its address and the pinned SHA-256 fingerprint of its
// certificate (64 hex digits; blanks and ":" ignored). An empty address means
// that no server is used; an empty fingerprint refuses every server link.
struct ServerEndpoint {
    std::string address;
    std::string fingerprint;
};

// Where one relayed session meets. An empty address means the ID server's own.
struct RelayRoute {
    std::string address;
    std::string ticket;  // handed through to Join; empty = none
};

// One relay as the server lists it.
struct RelayEntry {
    std::string name;
    std::string address;  // empty = the ID server's own address
};

// The measurement kept for one relay.
struct RelayStat {
    std::string address;
    int rtt_ms = -1;  // -1 not measured, 0..65534 ms, 65535 unreachable
    int64_t measured_at_us = 0;
};

// The reply to a link request.
struct LinkOffer {
    std::string code;
    std::string url;  // always https
    uint32_t left_s = 0;
};

enum class JoinRole : uint8_t { Host = 1, Viewer = 2 };

// Time-outs of the server link.
inline constexpr int kServerTimeoutMs = 10000;
inline constexpr int kJoinedTimeoutMs = 20000;
// Most IDs one presence query carries.
inline constexpr size_t kMaxPresenceIds = 64;

// Error texts.
inline constexpr const char* kNoPinText =
    "no server fingerprint is set; the server's certificate must be pinned";
inline constexpr const char* kBadPinText = "invalid server fingerprint setting";

// Opens a TLS 1.3 message connection to the server and checks its
// certificate against the pin; receive time-out 10 s. Null with error set.
std::unique_ptr<Connection> open_server_connection(const ServerEndpoint& server,
                                                   const std::shared_ptr<tls::Identity>& identity,
                                                   std::string& error);

// One request on a fresh connection; true when a reply of reply_type came.
bool server_request(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity,
                    MessageType request_type, const std::vector<uint8_t>& payload, MessageType reply_type,
                    Message& reply, std::string& error);

// The parts of a ConnectReply.
struct ConnectReplyInfo {
    uint8_t result = 0;
    std::string reason;
    std::string token;
    std::array<uint8_t, 32> host_key{};
    RelayRoute route;
    std::vector<RelayEntry> relays;
    bool complete = false;  // result, reason, token and host key were all present
};
ConnectReplyInfo parse_connect_reply(const std::vector<uint8_t>& payload);

// The ConnectRequest payload for target with these round trips.
std::vector<uint8_t> connect_request_payload(const std::string& target, const std::vector<uint8_t>& rtt_list);

// Asks the server to connect this viewer to the host with ID target and joins
// the relay it names. Returns the joined socket (the caller runs the peer TLS
// handshake on it and compares the host's certificate with host_key), or
// invalid with error set. A cancel flag, when given, ends the wait for the
// server's answer and the wait at the relay soon after it is set, with the
// error "cancelled"; the connection to the server runs to its own end first.
Socket connect_via_server(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity,
                          const std::string& target, uint8_t host_key[32], std::string& error,
                          const std::atomic<bool>* cancel = nullptr);

// Joins the relay of route (the server's own address when empty) for the
// session token in role. Returns the joined socket, or invalid. While it
// waits for the other side, a keep_going flag that turns false ends the wait
// within a fifth of a second ("relay join cancelled"), and so does a cancel
// flag that turns true ("cancelled").
Socket join_relay(const ServerEndpoint& server, const std::string& token, JoinRole role, std::string& error,
                  const RelayRoute& route, const std::atomic<bool>* keep_going = nullptr,
                  const std::atomic<bool>* cancel = nullptr);

// Which of ids (the first 64) are online; online gets one entry per queried ID.
bool query_presence(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity,
                    const std::vector<std::string>& ids, std::vector<bool>& online, std::string& error);

// Reads a PresenceReply for n queried IDs into online.
bool parse_presence_reply(const std::vector<uint8_t>& payload, size_t n, std::vector<bool>& online,
                          std::string& error);

// Starts account linking; offer gets the code and the https address to enter it.
bool request_link_code(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity,
                       const std::string& device_name, const std::string& platform, const std::string& version,
                       LinkOffer& offer, std::string& error);

// Reads a LinkCode payload. A url that is not an https address is refused.
bool parse_link_code(const std::vector<uint8_t>& payload, LinkOffer& offer, std::string& error);

// Whether text is an https address that may be shown and opened.
bool is_https_url(const std::string& text);

}  // namespace remote
