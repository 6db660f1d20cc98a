/*
 * Finds hosts on the local networks by ID over UDP, and answers such lookups. A viewer's
 * lan_lookup sends one fixed-size query to each broadcast target from a fresh socket. It then
 * reads replies until a LanLookupDeadline expires, keeping each distinct host address whose reply
 * carries the wanted ID. A host's LanResponder runs serve on its own thread, which parses queries,
 * applies a per-second rate limit, asks the ID callback for the current ID and answers only on a
 * match. start must fill every field serve reads before the thread starts, and stop joins that
 * thread before closing the socket.
 */
#include "transport/lan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace remote {

namespace {

// Every datagram begins with these four bytes and a two-byte tag, and the ID follows at offset 6.
constexpr char kMagic[4] = {'Q', 'E', 'V', 'C'};
constexpr char kQueryTag[2] = {'Q', '1'};
constexpr char kReplyTag[2] = {'R', '1'};

// After the first answer, further answers are awaited this much longer.
constexpr int64_t kLingerAfterFirstUs = 60'000;
// A lookup stops once it has this many distinct peers.
constexpr size_t kMaxPeers = 4;
// The responder looks at its running flag at least this often.
constexpr int kServePollMs = 300;
// Length of one rate-limit window.
constexpr int64_t kRateWindowUs = 1'000'000;

// Reads six bytes from data, so callers check the datagram size first.
bool has_head(const uint8_t* data, const char (&tag)[2]) {
    return std::memcmp(data, kMagic, 4) == 0 && std::memcmp(data + 4, tag, 2) == 0;
}

// Copies digits into id as it goes, so on false id may be partly filled; the callers then drop the
// datagram.
bool digits_at(const uint8_t* data, std::array<char, 9>& id) {
    for (size_t i = 0; i < id.size(); ++i) {
        if (data[i] < '0' || data[i] > '9') return false;
        id[i] = static_cast<char>(data[i]);
    }
    return true;
}

void set_flag(Socket s, int option) {
    const int one = 1;
    setsockopt(s, SOL_SOCKET, option, &one, sizeof one);
}

std::string ipv4_text(uint32_t host_order) {
    in_addr a{};
    a.s_addr = htonl(host_order);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

bool is_lan_id(std::string_view text) {
    return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Copies at most 9 bytes of id after the head; a shorter ID leaves zero bytes, which the
// responder's digit check rejects.
std::array<uint8_t, LanQuery::kSize> make_lan_query(std::string_view id) {
    std::array<uint8_t, LanQuery::kSize> out{};
    std::memcpy(out.data(), kMagic, 4);
    std::memcpy(out.data() + 4, kQueryTag, 2);
    std::memcpy(out.data() + 6, id.data(), std::min<size_t>(id.size(), 9));
    return out;
}

std::array<uint8_t, LanReply::kSize> make_lan_reply(const LanReply& reply) {
    std::array<uint8_t, LanReply::kSize> out{};
    std::memcpy(out.data(), kMagic, 4);
    std::memcpy(out.data() + 4, kReplyTag, 2);
    std::memcpy(out.data() + 6, reply.id.data(), 9);
    // The port goes high byte first: 47800 (0xBAB8) puts 0xBA at offset 15 and 0xB8 at 16, and
    // parse_lan_reply reverses this.
    out[15] = static_cast<uint8_t>(reply.port >> 8);
    out[16] = static_cast<uint8_t>(reply.port);
    std::memcpy(out.data() + 17, reply.fingerprint.data(), 32);
    return out;
}

// The size test comes first so has_head and digits_at never read past the datagram.
bool parse_lan_query(const uint8_t* data, size_t size, LanQuery& query) {
    if (size != LanQuery::kSize || !has_head(data, kQueryTag)) return false;
    return digits_at(data + 6, query.id);
}

bool parse_lan_reply(const uint8_t* data, size_t size, LanReply& reply) {
    if (size != LanReply::kSize || !has_head(data, kReplyTag)) return false;
    if (!digits_at(data + 6, reply.id)) return false;
    reply.port = static_cast<uint16_t>((data[15] << 8) | data[16]);
    std::memcpy(reply.fingerprint.data(), data + 17, 32);
    // A port of 0 cannot be connected to, so such a reply is rejected even though its fields were
    // filled.
    return reply.port != 0;
}

bool directed_broadcast(uint32_t address, uint32_t netmask, uint32_t& broadcast) {
    const int prefix = std::popcount(netmask);
    if (prefix < 1 || prefix > 30) return false;
    const uint32_t mask = ~uint32_t{0} << (32 - prefix);
    broadcast = address | ~mask;
    return true;
}

std::vector<std::string> lan_broadcast_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            // Only IPv4 entries with both an address and a netmask are used; the memcpy into
            // sockaddr_in below relies on this family check.
            if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            sockaddr_in address{}, netmask{};
            std::memcpy(&address, i->ifa_addr, sizeof address);
            std::memcpy(&netmask, i->ifa_netmask, sizeof netmask);
            uint32_t broadcast = 0;
            if (directed_broadcast(ntohl(address.sin_addr.s_addr), ntohl(netmask.sin_addr.s_addr), broadcast))
                out.push_back(ipv4_text(broadcast));
        }
        freeifaddrs(list);
    }
    // The limited broadcast address is always appended, even when getifaddrs fails or no interface
    // qualifies, so a lookup always has at least one target.
    out.push_back("255.255.255.255");
    return out;
}

std::vector<LanPeer> lan_lookup(const std::string& id, int timeout_ms, const LanLookupOptions& options) {
    std::vector<LanPeer> peers;
    if (!is_lan_id(id)) return peers;
    // Every exit after this point reaches close_socket at the end.
    const Socket s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return peers;
    set_flag(s, SO_REUSEADDR);
    set_flag(s, SO_BROADCAST);

    // The first send binds the socket to an ephemeral port; answers come there.
    const auto query = make_lan_query(id);
    // Explicit targets replace the broadcast list entirely. Unparsable targets are skipped and
    // sendto results are not checked, so one bad target does not stop the others.
    const std::vector<std::string> targets = options.targets.empty() ? lan_broadcast_addresses() : options.targets;
    for (const std::string& target : targets) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(options.port);
        if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) continue;
        sendto(s, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // The deadline starts after all sends, so time spent sending does not shorten the wait.
    LanLookupDeadline deadline(now_us(), timeout_ms);
    for (int64_t now = now_us(); now < deadline.deadline_us(); now = now_us()) {
        // Rounds the remaining time up by a millisecond so poll does not wake just before the
        // deadline and loop again: 2500 µs left gives a 3 ms wait. The result is capped to fit
        // poll's int.
        const int64_t wait_ms = std::min<int64_t>((deadline.deadline_us() - now) / 1000 + 1, INT32_MAX);
        // A poll time-out or error ends the lookup with whatever peers were already kept.
        if (poll_socket(s, true, false, static_cast<int>(wait_ms)) <= 0) break;
        uint8_t buffer[128];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n =
            recvfrom(s, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
        // A failed read or a non-IPv4 sender only costs this pass; the loop recomputes the wait
        // from the same deadline.
        if (n < 0 || from.sin_family != AF_INET) continue;
        LanReply reply;
        if (!parse_lan_reply(buffer, static_cast<size_t>(n), reply)) continue;
        // Replies for another ID are ignored, so a host whose ID no longer matches is not kept.
        if (std::memcmp(reply.id.data(), id.data(), 9) != 0) continue;
        LanPeer peer;
        // The address is the sender's IP joined with the TCP port from the reply, not the UDP
        // source port. Duplicates are judged on this whole text, so one host announcing two ports
        // counts twice.
        peer.address = ipv4_text(ntohl(from.sin_addr.s_addr)) + ":" + std::to_string(reply.port);
        peer.fingerprint = reply.fingerprint;
        if (std::any_of(peers.begin(), peers.end(), [&](const LanPeer& p) { return p.address == peer.address; }))
            continue;
        peers.push_back(std::move(peer));
        // Only the first kept peer pulls the deadline in: with a 1000 ms time-out and a first
        // answer 100 ms in, the lookup ends by 160 ms.
        deadline.answered(now_us(), peers.size());
        if (peers.size() >= kMaxPeers) break;
    }
    close_socket(s);
    return peers;
}

void LanLookupDeadline::answered(int64_t now_us, size_t peers) {
    // std::min keeps a deadline that is already sooner than the linger, and later peers leave it
    // unchanged.
    if (peers == 1) deadline_us_ = std::min(deadline_us_, now_us + kLingerAfterFirstUs);
}

// ---- responder ----

LanResponder::~LanResponder() { stop(); }

bool LanResponder::start(std::function<std::string()> callback, uint16_t tcp_port,
                         const std::array<uint8_t, 32>& identity_fingerprint, std::string& error,
                         const LanResponderOptions& responder_options) {
    // Stopping first means a restart never leaves the previous thread or socket behind.
    stop();
    const Socket s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = "no UDP socket";
        return false;
    }
    set_flag(s, SO_REUSEADDR);
    set_flag(s, SO_BROADCAST);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(responder_options.udp_port);
    if (inet_pton(AF_INET, responder_options.bind_address.c_str(), &address.sin_addr) != 1) {
        close_socket(s);
        error = "invalid bind address " + responder_options.bind_address;
        return false;
    }
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close_socket(s);
        error = "UDP port " + std::to_string(responder_options.udp_port) + " is taken";
        return false;
    }
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    // Reads back the bound port, which differs from the requested one only when udp_port is 0 and
    // the system chose it.
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_length);

    // Every field serve reads is set before running becomes true and the thread starts, and
    // starting the thread makes these writes visible to serve.
    socket = s;
    id_callback = std::move(callback);
    port = tcp_port;
    fingerprint = identity_fingerprint;
    options = responder_options;
    udp_port = ntohs(bound.sin_port);
    queries = 0;
    replies = 0;
    running = true;
    try {
        thread = std::thread(&LanResponder::serve, this);
    } catch (...) {
        running = false;
        close_socket(socket);
        socket = kInvalidSocket;
        id_callback = nullptr;
        error = "cannot start the LAN responder";
        return false;
    }
    return true;
}

void LanResponder::stop() {
    // Called from start and the destructor, and the early return makes repeated calls harmless.
    // Clearing running before the join lets serve's loop exit at its next check.
    if (!running) return;
    running = false;
    if (thread.joinable()) thread.join();
    // The socket is closed only after the join, so serve never polls or sends on a closed
    // descriptor.
    close_socket(socket);
    socket = kInvalidSocket;
}

void LanResponder::serve() {
    // Rate limit: fixed one-second windows; a sender is only tracked once it
    // has been answered, so the table holds at most replies_total entries.
    int64_t window_start = 0;
    // window_total counts replies to all senders in the current window, and window_senders counts
    // them per sender address.
    int window_total = 0;
    std::unordered_map<uint32_t, int> window_senders;

    while (running) {
        try {
            // Polling with a time-out instead of blocking lets the loop see running turn false
            // within kServePollMs.
            if (poll_socket(socket, true, false, kServePollMs) <= 0) continue;
            uint8_t buffer[64];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t n =
                recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
            // A sender with port 0 cannot be answered, and a short from_length means the address
            // is incomplete.
            if (n < 0 || from_length < sizeof from || from.sin_family != AF_INET || from.sin_port == 0) continue;
            LanQuery query;
            if (!parse_lan_query(buffer, static_cast<size_t>(n), query)) continue;
            // Counted before the rate limit and the ID check, so queries can exceed replies.
            ++queries;

            const int64_t now = now_us();
            // A window_start of 0 means no window has started yet. Each window lasts one second
            // from the first query after the previous one expired, so queries at 0.0 s and 1.2 s
            // fall in two windows.
            if (window_start == 0 || now - window_start >= kRateWindowUs) {
                window_start = now;
                window_total = 0;
                window_senders.clear();
            }
            const uint32_t sender = from.sin_addr.s_addr;
            const auto known = window_senders.find(sender);
            const int sender_count = known == window_senders.end() ? 0 : known->second;
            // With the default limits, a ninth query from one address within a window, or the
            // sixty-fifth in all, is dropped without calling the callback.
            if (window_total >= options.replies_total || sender_count >= options.replies_per_sender) continue;

            if (!id_callback) continue;
            // The callback is asked on every answerable query, so a changed ID takes effect at
            // once; an ID that is not 9 digits answers nothing.
            const std::string id = id_callback();
            if (!is_lan_id(id) || std::memcmp(id.data(), query.id.data(), 9) != 0) continue;

            LanReply reply;
            std::memcpy(reply.id.data(), id.data(), 9);
            reply.port = port;
            reply.fingerprint = fingerprint;
            const auto datagram = make_lan_reply(reply);
            // Both counts rise before sendto, so a failed send still uses up the window's budget;
            // replies counts only complete sends.
            ++window_total;
            ++window_senders[sender];
            if (sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
                       sizeof from) == static_cast<ssize_t>(datagram.size()))
                ++replies;
        } catch (...) {
            // A throwing ID callback (or allocation failure) costs one answer,
            // never the thread.
        }
    }
}

}  // namespace remote
