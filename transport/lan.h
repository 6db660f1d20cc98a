// Discovery of hosts on the local networks by their 9-digit ID: a viewer
// broadcasts one small UDP query and a host whose current ID matches answers
// with its TCP port and the SHA-256 fingerprint of its identity certificate.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/socket.h"

namespace remote {

// UDP port of discovery in both directions (also the default TCP port of hosts).
inline constexpr uint16_t kLanPort = 47800;

// Query datagram: "QEVC", "Q1", the wanted ID as 9 ASCII digits (15 bytes).
struct LanQuery {
    static constexpr size_t kSize = 15;
    std::array<char, 9> id{};
};

// Reply datagram: "QEVC", "R1", the host's ID as 9 ASCII digits, its TCP port
// big-endian, the 32-byte identity fingerprint (49 bytes).
struct LanReply {
    static constexpr size_t kSize = 49;
    std::array<char, 9> id{};
    uint16_t port = 0;
    std::array<uint8_t, 32> fingerprint{};
};

// True when text is exactly 9 characters, each "0" to "9".
bool is_lan_id(std::string_view text);

// Datagram builders. The ID must pass is_lan_id.
std::array<uint8_t, LanQuery::kSize> make_lan_query(std::string_view id);
std::array<uint8_t, LanReply::kSize> make_lan_reply(const LanReply& reply);
// Datagram parsers: true for a datagram of exactly the right size, magic and
// tag, with 9 digits of ID; a reply must also carry a non-zero port.
bool parse_lan_query(const uint8_t* data, size_t size, LanQuery& query);
bool parse_lan_reply(const uint8_t* data, size_t size, LanReply& reply);

// Directed broadcast address (host byte order) of an IPv4 address with the
// given netmask; false for prefixes of 0, 31 and 32 bits.
bool directed_broadcast(uint32_t address, uint32_t netmask, uint32_t& broadcast);
// Broadcast targets of this computer: the directed broadcast address of every
// IPv4 address on an interface that is up and not loopback (prefix 1..30), in
// interface order (duplicates kept), then "255.255.255.255".
std::vector<std::string> lan_broadcast_addresses();

// One host that answered: "a.b.c.d:port" (the TCP port from the reply) and
// its identity fingerprint.
struct LanPeer {
    std::string address;
    std::array<uint8_t, 32> fingerprint{};
};

struct LanLookupOptions {
    uint16_t port = kLanPort;  // UDP port the query is sent to
    // IPv4 addresses to ask; empty means lan_broadcast_addresses().
    std::vector<std::string> targets;
};

// When a lookup stops: at its time-out, or 60 ms after the first answer
// when that comes sooner.
class LanLookupDeadline {
public:
    LanLookupDeadline(int64_t start_us, int timeout_ms) : deadline_us_(start_us + int64_t{timeout_ms} * 1000) {}
    // A new peer was kept at now_us; peers is how many there are now.
    void answered(int64_t now_us, size_t peers);
    int64_t deadline_us() const { return deadline_us_; }

private:
    int64_t deadline_us_;
};

// Asks for the host with this ID and collects answers for at most timeout_ms
// (60 ms more after the first answer, at most 4 peers). Never fails: an ID
// that is not 9 digits, or any failure, gives an empty or shorter list.
std::vector<LanPeer> lan_lookup(const std::string& id, int timeout_ms, const LanLookupOptions& options = {});

struct LanResponderOptions {
    uint16_t udp_port = kLanPort;  // 0 lets the system choose (see LanResponder::udp_port)
    std::string bind_address = "0.0.0.0";
    // Answers are rate-limited so the responder cannot serve as a reflector:
    // at most this many replies per second to one sender address, and in all.
    int replies_per_sender = 8;
    int replies_total = 64;
};

// The host's answering side: one thread that answers queries for the ID the
// callback returns.
class LanResponder {
public:
    LanResponder() = default;
    ~LanResponder();
    LanResponder(const LanResponder&) = delete;
    LanResponder& operator=(const LanResponder&) = delete;

    // Starts answering (a running responder is stopped first). Errors:
    // "no UDP socket", "UDP port <port> is taken".
    bool start(std::function<std::string()> id_callback, uint16_t port, const std::array<uint8_t, 32>& fingerprint,
               std::string& error, const LanResponderOptions& options = {});
    // Joins the thread (it notices within 300 ms) and closes the socket.
    void stop();

    Socket socket = kInvalidSocket;
    std::function<std::string()> id_callback;
    uint16_t port = 0;  // TCP port announced
    std::array<uint8_t, 32> fingerprint{};
    std::atomic<bool> running{false};
    std::thread thread;

    LanResponderOptions options;
    uint16_t udp_port = 0;  // UDP port actually bound
    // Well-formed queries received and replies sent since start.
    std::atomic<uint64_t> queries{0};
    std::atomic<uint64_t> replies{0};

private:
    void serve();
};

}  // namespace remote
