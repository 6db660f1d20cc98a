/*
 * Talks to an ID server over a pinned TLS tunnel and to the relay that server names.
 * open_server_connection opens the tunnel, compares the server certificate with the configured
 * fingerprint and wraps the result in a Connection. server_request, query_presence and
 * connect_via_server each open one connection, send a single request, read one reply and close it.
 * connect_via_server also reports this side's relay round-trip times, stores the relays the reply
 * lists and starts a background measurement. It then hands the reply's token and route to
 * join_relay, which opens a second tunnel and waits for the relay to pair both sides.
 */
#include "link/server_link.h"

#include <algorithm>
#include <cstring>

#include "link/relay_table.h"
#include "link/server_address.h"
#include "link/stream_opener.h"
#include "transport/tls_stream.h"

namespace remote {

std::unique_ptr<Connection> open_server_connection(const ServerEndpoint& server,
                                                   const std::shared_ptr<tls::Identity>& identity,
                                                   std::string& error) {
    // The server is always pinned: without a pin nothing tells the real
    // server from anyone in between, so no link is opened at all.
    if (server.fingerprint.find_first_not_of(" :\t") == std::string::npos) {
        // A fingerprint made only of blanks, tabs and colons counts as no pin.
        error = kNoPinText;
        return nullptr;
    }
    std::string peer;
    std::string open_error;
    Socket s = open_tunnel(server.address, peer, open_error, kServerTimeoutMs);
    if (s == kInvalidSocket) {
        error = open_error;
        return nullptr;
    }
    std::string tls_error;
    // The TLS server name is the host part of the address, without port, scheme or brackets.
    std::unique_ptr<tls::Stream> stream = tls::peer_handshake(s, 0, identity, kServerTimeoutMs, tls_error,
                                                              parse_server_address(server.address).host);
    if (!stream) {
        close_socket(s);
        error = "server " + server.address + ": " + tls_error;
        return nullptr;
    }
    tls::Fingerprint pin{};
    // The pin is parsed only after the handshake. A pin that does not parse ends the link just as
    // a mismatch does.
    if (!tls::parse_fingerprint(server.fingerprint, pin)) {
        tls::reset_stream(stream);
        close_socket(s);
        error = kBadPinText;
        return nullptr;
    }
    if (pin != stream->peer_fingerprint) {
        tls::reset_stream(stream);
        close_socket(s);
        error = "server " + server.address + " is not the configured server (certificate mismatch)";
        return nullptr;
    }
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(s, peer, std::move(stream));
    } catch (...) {
        // The connection took the socket over before its thread failed to start.
        error = "cannot start the connection thread";
        return nullptr;
    }
    // Replies must arrive within kServerTimeoutMs. receive_server_answer may shorten this for
    // waits that can be cancelled.
    connection->receive_timeout_ms = kServerTimeoutMs;
    return connection;
}

bool server_request(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity,
                    MessageType request_type, const std::vector<uint8_t>& payload, MessageType reply_type,
                    Message& reply, std::string& error) {
    std::string text;
    std::unique_ptr<Connection> connection = open_server_connection(server, identity, text);
    if (!connection) {
        error = text;
        return false;
    }
    (void)connection->send(request_type, payload);
    Message message;
    // The connection is closed before the reply is looked at, so each request uses its own
    // connection.
    bool received = connection->receive(message, text);
    connection->close();
    if (received && message.type == static_cast<uint8_t>(reply_type)) {
        reply = std::move(message);
        return true;
    }
    if (received) {
        text.clear();
        // A Bye reply carries the server's reason as its first string. Any other unexpected type
        // gives the generic text below.
        if (message.type == static_cast<uint8_t>(MessageType::Bye)) {
            PayloadReader reader(message.payload);
            text = reader.get_string();
        }
    }
    error = text.empty() ? "the server does not know accounts; it may be older" : text;
    return false;
}

ConnectReplyInfo parse_connect_reply(const std::vector<uint8_t>& payload) {
    ConnectReplyInfo info;
    PayloadReader reader(payload);
    info.result = reader.get_u8();
    info.reason = reader.get_string();
    info.token = reader.get_string();
    reader.get_bytes(info.host_key.data(), info.host_key.size());
    // complete covers only result, reason, token and host key. The route and relay list form an
    // optional tail, so a reply without them leaves the route empty and join_relay falls back to
    // the server address.
    info.complete = reader.ok;
    if (!info.complete) return info;
    std::string address = reader.get_string();
    std::string ticket = reader.get_string();
    if (reader.ok) {
        info.route.address = std::move(address);
        info.route.ticket = std::move(ticket);
        // The relay list is read only when the route was read in full.
        info.relays = read_relay_list(reader);
    }
    return info;
}

std::vector<uint8_t> connect_request_payload(const std::string& target, const std::vector<uint8_t>& rtt_list) {
    PayloadWriter writer;
    // Layout: u16 2, the target string, u8 1, then the round-trip list bytes appended unchanged.
    writer.put_u16(2).put_string(target).put_u8(1).put_bytes(rtt_list.data(), rtt_list.size());
    return writer.bytes;
}

namespace {

bool is_set(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load();
}

// The server's answer within kServerTimeoutMs; with a cancel flag in slices
// that look at it ("cancelled" once it is set).
bool receive_server_answer(Connection& connection, Message& message, std::string& text,
                           const std::atomic<bool>* cancel) {
    // Without a cancel flag, one receive waits the connection's full timeout.
    if (cancel == nullptr) return connection.receive(message, text);
    const int64_t deadline = now_us() + int64_t{kServerTimeoutMs} * 1000;
    connection.receive_timeout_ms = kCancelSliceMs;
    for (;;) {
        if (cancel->load()) {
            text = "cancelled";
            return false;
        }
        if (connection.receive(message, text)) return true;
        // Only a time-out of one slice retries. Any other failure, or passing the overall
        // deadline, ends the wait with the receive's error text.
        if (text != "timed out" || now_us() >= deadline) return false;
    }
}

}  // namespace

Socket connect_via_server(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity,
                          const std::string& target, uint8_t host_key[32], std::string& error,
                          const std::atomic<bool>* cancel) {
    std::string text;
    std::unique_ptr<Connection> connection = open_server_connection(server, identity, text);
    if (!connection) {
        error = text;
        return kInvalidSocket;
    }
    (void)connection->send(MessageType::ConnectRequest,
                           connect_request_payload(target, write_relay_rtts(measured_relays(server))));
    Message message;
    bool received = receive_server_answer(*connection, message, text, cancel);
    // Cancellation wins even when an answer did arrive.
    if (is_set(cancel)) {
        connection->close();
        error = "cancelled";
        return kInvalidSocket;
    }
    if (!received || message.type != static_cast<uint8_t>(MessageType::ConnectReply)) {
        connection->close();
        error = "no answer from the server: " + text;
        return kInvalidSocket;
    }
    ConnectReplyInfo info = parse_connect_reply(message.payload);
    // The host key is copied out before the result is checked, so the caller gets it even on a
    // refusal.
    std::memcpy(host_key, info.host_key.data(), info.host_key.size());
    connection->close();
    if (info.result != 1 || !info.complete) {
        error = info.reason.empty() ? "the server refused the connection" : info.reason;
        return kInvalidSocket;
    }
    // Relays are stored and measured only when the reply lists some. The join below does not wait
    // for the measurement.
    if (!info.relays.empty()) {
        update_relays(server, info.relays);
        probe_relays_async(server);
    }
    return join_relay(server, info.token, JoinRole::Viewer, error, info.route, nullptr, cancel);
}

Socket join_relay(const ServerEndpoint& server, const std::string& token, JoinRole role, std::string& error,
                  const RelayRoute& route, const std::atomic<bool>* keep_going, const std::atomic<bool>* cancel) {
    // An empty route address means the relay runs at the ID server's own address.
    const std::string& address = route.address.empty() ? server.address : route.address;
    std::string peer;
    std::string text;
    Socket s = open_tunnel(address, peer, text, kServerTimeoutMs);
    if (s == kInvalidSocket) {
        error = text;
        return kInvalidSocket;
    }
    PayloadWriter join;
    join.put_string(token).put_u8(static_cast<uint8_t>(role));
    // The ticket is appended only when the route has one, rather than being sent as an empty
    // string.
    if (!route.ticket.empty()) join.put_string(route.ticket);
    if (!send_preamble(s, MessageType::Join, join.bytes, kServerTimeoutMs)) {
        close_socket(s);
        error = "relay refused the session";
        return kInvalidSocket;
    }
    // The relay answers once the other side has joined too.
    const int64_t deadline = now_us() + int64_t{kJoinedTimeoutMs} * 1000;
    // Without keep_going or cancel the loop is skipped, and recv_preamble waits the whole join
    // time at once.
    const bool watched = keep_going != nullptr || cancel != nullptr;
    // Polls in 200 ms slices while nothing has arrived, checking the flags between slices.
    // Readable data, a poll error or the deadline ends the loop, and recv_preamble then reports
    // what happened.
    while (watched && now_us() < deadline && poll_socket(s, true, false, 200) == 0) {
        if (keep_going != nullptr && !keep_going->load()) {
            close_socket(s);
            error = "relay join cancelled";
            return kInvalidSocket;
        }
        if (is_set(cancel)) {
            close_socket(s);
            error = "cancelled";
            return kInvalidSocket;
        }
    }
    // At least 1 ms, so recv_preamble still gets a positive time-out after the deadline has
    // passed.
    const int64_t left_ms = std::max<int64_t>(1, (deadline - now_us()) / 1000);
    Message reply;
    if (!recv_preamble(s, reply, static_cast<int>(left_ms), text)) {
        close_socket(s);
        error = "relay: " + text;
        return kInvalidSocket;
    }
    if (reply.type != static_cast<uint8_t>(MessageType::Joined)) {
        close_socket(s);
        error = "relay refused the session";
        return kInvalidSocket;
    }
    // The socket goes to the caller, which then owns it.
    return s;
}

bool parse_presence_reply(const std::vector<uint8_t>& payload, size_t n, std::vector<bool>& online,
                          std::string& error) {
    online.clear();
    PayloadReader reader(payload);
    size_t m = reader.get_u8();
    // Flags past n in the reply are not read, and missing ones become false. With n = 3 and a
    // reply of count 2 with flags 1, 0, the result is true, false, false.
    size_t count = std::min(m, n);
    for (size_t i = 0; i < count; ++i) online.push_back(reader.get_u8() != 0);
    // A reply shorter than its own count clears the output.
    if (!reader.ok) {
        online.clear();
        error = "bad presence reply";
        return false;
    }
    online.resize(n, false);
    return true;
}

bool query_presence(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity,
                    const std::vector<std::string>& ids, std::vector<bool>& online, std::string& error) {
    online.clear();
    // No ids means no connection at all and an empty result.
    if (ids.empty()) return true;
    std::string text;
    std::unique_ptr<Connection> connection = open_server_connection(server, identity, text);
    if (!connection) {
        error = text;
        return false;
    }
    // At most kMaxPresenceIds ids are asked about. online then has n entries, so ids past the cap
    // get none.
    size_t n = std::min(ids.size(), kMaxPresenceIds);
    PayloadWriter request;
    request.put_u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) request.put_string(ids[i]);
    (void)connection->send(MessageType::Presence, request.bytes);
    Message message;
    bool received = connection->receive(message, text);
    connection->close();
    if (!received || message.type != static_cast<uint8_t>(MessageType::PresenceReply)) {
        if (received) text.clear();
        error = text.empty() ? "the server does not answer presence queries" : text;
        return false;
    }
    return parse_presence_reply(message.payload, n, online, error);
}

bool is_https_url(const std::string& text) {
    static const std::string scheme = "https://";
    // The scheme is compared in any letter case and must be followed by at least one character.
    if (text.size() <= scheme.size() || lower_ascii(text.substr(0, scheme.size())) != scheme) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    char first = text[scheme.size()];
    return first != '/' && first != '@' && first != ':' && first != '?' && first != '#';
}

bool parse_link_code(const std::vector<uint8_t>& payload, LinkOffer& offer, std::string& error) {
    PayloadReader reader(payload);
    uint8_t ok = reader.get_u8();
    std::string server_error = reader.get_string();
    LinkOffer read;
    read.code = reader.get_string();
    read.url = reader.get_string();
    read.left_s = reader.get_u32();
    // Every field is read before ok is looked at, so even a refusal must carry all of them or it
    // counts as a bad reply.
    if (!reader.ok) {
        error = "bad reply from the server";
        return false;
    }
    if (ok == 0) {
        error = server_error;
        return false;
    }
    // The address is shown to the user and opened in a browser: only an
    // https address is taken.
    if (!is_https_url(read.url)) {
        error = "the server's linking address is not an https address";
        return false;
    }
    // offer is changed only on success.
    offer = std::move(read);
    return true;
}

bool request_link_code(const ServerEndpoint& server, const std::shared_ptr<tls::Identity>& identity,
                       const std::string& device_name, const std::string& platform, const std::string& version,
                       LinkOffer& offer, std::string& error) {
    PayloadWriter request;
    // LinkStart carries the device name, platform and version as three strings, and the reply must
    // be LinkCode.
    request.put_string(device_name).put_string(platform).put_string(version);
    Message reply;
    if (!server_request(server, identity, MessageType::LinkStart, request.bytes, MessageType::LinkCode, reply, error)) {
        return false;
    }
    return parse_link_code(reply.payload, offer, error);
}

}  // namespace remote
