#include "tests/support/server/test_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "link/relay_table.h"
#include "link/server_address.h"
#include "link/websocket.h"
#include "transport/frame.h"
#include "transport/random.h"
#include "transport/tls_stream.h"

namespace remote::test {

namespace {

// The longest any serving loop goes without checking stopping_.
constexpr int kTickMs = 50;
constexpr int kHandshakeMs = 10000;
const char* const kDuplicateText = "this ID went online from another place (a copy of this installation?)";

// Eight random bytes as 16 lowercase hex digits; this text is the token under which both sides of
// one pairing join.
std::string random_token() {
    uint8_t bytes[8];
    tls::random_bytes(bytes, sizeof bytes);
    std::string text;
    char hex[3];
    for (uint8_t b : bytes) {
        // "%02x" into a 3-byte buffer: two digits and the terminator.
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

// Skips a list counted by one byte, each entry a string and a u16; it stops early once the reader
// has failed.
void skip_rtt_list(PayloadReader& reader) {
    size_t count = reader.get_u8();
    for (size_t i = 0; i < count && reader.ok; ++i) {
        (void)reader.get_string();
        (void)reader.get_u16();
    }
}

void write_relay_list(PayloadWriter& writer, const std::vector<RelayEntry>& relays) {
    // The count goes as one byte, then the name and address of each entry.
    writer.put_u8(static_cast<uint8_t>(relays.size()));
    for (const RelayEntry& entry : relays) writer.put_string(entry.name).put_string(entry.address);
}

}  // namespace

// Makes a new identity on every call, unlike shared_test_identity, which keeps one for the whole
// program.
std::shared_ptr<tls::Identity> new_test_identity() {
    std::string error;
    auto identity = tls::Identity::load_or_create("", error, "");
    if (!identity) ADD_FAILURE() << error;
    return identity;
}

// The identity is made before the acceptors start, because their threads use it in the TLS
// handshakes.
TestServer::TestServer() {
    identity_ = new_test_identity();
    std::string error;
    if (!plain_.start([this](Socket s) { serve(s, false); }, error) ||
        !wss_.start([this](Socket s) { serve(s, true); }, error))
        ADD_FAILURE() << error;
}

TestServer::~TestServer() {
    // Order: stopping_ first, then no new streams, then live connections closed, then the threads
    // joined.
    stopping_.store(true);
    plain_.stop();
    wss_.stop();
    // Closing makes each serve_messages receive fail, so those threads end and the joins below
    // return.
    drop_connections();
    wss_.join();
    plain_.join();
    // Relay streams whose partner never came stay parked here, and they are closed only once no
    // thread can park another.
    for (auto& [token, s] : waiting_relay_) close_socket(s);
}

// Empty text when no identity could be made.
std::string TestServer::fingerprint() const { return identity_ ? tls::to_hex(identity_->fingerprint) : ""; }

void TestServer::set_route(const RelayRoute& route, const std::vector<RelayEntry>& relays) {
    std::lock_guard<std::mutex> lock(mutex_);
    route_ = route;
    relays_ = relays;
}

void TestServer::require_ticket(const std::string& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket_ = ticket;
}

void TestServer::set_reply(MessageType request, const Message& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[static_cast<uint8_t>(request)] = reply;
}

void TestServer::set_register_bye(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    register_bye_ = std::move(text);
}

// Resetting next_id_ makes the next new key get exactly first. Example: set_first_id(100) gives
// "100", then "101".
void TestServer::set_first_id(int first) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_id_ = first;
    next_id_ = 0;
}

void TestServer::set_register_id(std::optional<std::string> id) {
    std::lock_guard<std::mutex> lock(mutex_);
    register_id_ = std::move(id);
}

void TestServer::set_account_info(const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    account_info_ = payload;
}

void TestServer::set_link_url(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_url_ = url;
}

std::vector<TestServer::Received> TestServer::received(MessageType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    for (const Received& r : received_) {
        if (r.message.type == static_cast<uint8_t>(type)) out.push_back(r);
    }
    return out;
}

// Counts the matching messages again on each wakeup, under the lock.
bool TestServer::wait_received(MessageType type, size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t n = 0;
        for (const Received& r : received_) n += r.message.type == static_cast<uint8_t>(type);
        return n >= count;
    });
}

std::vector<TestServer::JoinSeen> TestServer::joins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joins_;
}

bool TestServer::wait_joins(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return joins_.size() >= count; });
}

int TestServer::registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

bool TestServer::wait_registrations(int count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return registrations_ >= count; });
}

// Empty when that key has never registered.
std::string TestServer::id_of(const tls::Fingerprint& host) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = ids_.find(host);
    return found == ids_.end() ? "" : found->second;
}

bool TestServer::online(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& client : clients_) {
        // A client keeps its id until its loop ends or a duplicate registration displaces it;
        // closed connections are skipped as well.
        if (client->id == id && !client->connection->closed.load()) return true;
    }
    return false;
}

bool TestServer::push(const std::string& id, MessageType type, const std::vector<uint8_t>& payload) {
    std::shared_ptr<Connection> target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& client : clients_) {
            // When several live clients match, the last one listed wins.
            if (client->id == id && !client->connection->closed.load()) target = client->connection;
        }
    }
    // The shared_ptr keeps the connection alive for the send after the lock is released.
    return target && target->send(type, payload);
}

void TestServer::drop_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only closes the connections; each serve_messages thread sees the failure and cleans up on
    // its own.
    for (const auto& client : clients_) client->connection->close();
}



// Runs on an acceptor thread for each stream. A secure stream is first unwrapped through TLS and a
// WebSocket upgrade; either kind then has kHandshakeMs to send its first byte.
void TestServer::serve(Socket s, bool secure) {
    (void)set_nonblocking(s, true);
    std::string peer = "127.0.0.1";
    if (secure) {
        std::string error;
        TunnelLink link;
        link.socket = s;
        link.tls = tls::server_handshake(s, identity_, kHandshakeMs, error);
        if (!link.tls) {
            close_socket(s);
            return;
        }
        // From here on, the socket that accept_websocket returned is used as the stream.
        s = accept_websocket(link, peer, error);
        if (s == kInvalidSocket) return;
    }
    // A relay stream starts with a frame ("RMED"), a server stream with TLS.
    int64_t deadline = now_us() + int64_t{kHandshakeMs} * 1000;
    while (!stopping_.load() && now_us() < deadline) {
        int ready = poll_socket(s, true, false, kTickMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        uint8_t first = 0;
        // MSG_PEEK leaves the byte in place for the preamble read or TLS handshake that comes
        // next.
        ssize_t n = ::recv(s, &first, 1, MSG_PEEK);
        if (n <= 0) break;
        if (first == 'R') {
            serve_relay(s);
        } else {
            serve_messages(s, peer);
        }
        return;
    }
    // Reached when no byte came in time, the peer left, or the server is stopping.
    close_socket(s);
}

// Reads the Join, records it, then refuses it, or answers Joined now or after pairing. The socket
// is parked until a second join with the same token arrives, and that second thread splices both.
void TestServer::serve_relay(Socket s) {
    Message join;
    std::string error;
    if (!recv_preamble(s, join, kHandshakeMs, error) || join.type != static_cast<uint8_t>(MessageType::Join)) {
        close_socket(s);
        return;
    }
    JoinSeen seen;
    PayloadReader reader(join.payload);
    seen.token = reader.get_string();
    seen.role = reader.get_u8();
    // A ticket counts only when bytes remain after the role. Example: a payload with only a token
    // and a role leaves has_ticket false and ticket empty.
    if (reader.ok && reader.remaining() > 0) {
        seen.has_ticket = true;
        seen.ticket = reader.get_string();
    }
    std::string wanted_ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        joins_.push_back(seen);
        wanted_ticket = ticket_;
    }
    changed_.notify_all();
    // close_on_join drops the stream right after recording the join, with no answer.
    if (close_on_join.load()) {
        close_socket(s);
        return;
    }
    // While a ticket is required, a join without one compares as empty and is refused.
    if (refuse_join.load() || (!wanted_ticket.empty() && seen.ticket != wanted_ticket)) {
        PayloadWriter bye;
        bye.put_string("unknown session");
        (void)send_preamble(s, MessageType::Bye, bye.bytes, kHandshakeMs);
        close_socket(s);
        return;
    }
    const bool paired_answer = joined_when_paired.load();
    // Without joined_when_paired, each side hears Joined before it waits for its partner.
    if (!paired_answer && !send_preamble(s, MessageType::Joined, {}, kHandshakeMs)) {
        close_socket(s);
        return;
    }
    Socket other = kInvalidSocket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = waiting_relay_.find(seen.token);
        if (found == waiting_relay_.end()) {
            // The first side parks its socket and its thread returns; the destructor closes it if
            // no partner comes.
            waiting_relay_[seen.token] = s;
            return;
        }
        // The parked socket is taken out under the lock, so each token pairs two streams once; a
        // third join with that token parks anew.
        other = found->second;
        waiting_relay_.erase(found);
    }
    if (paired_answer) {
        // A side that has gone meanwhile ends the splice at once.
        (void)send_preamble(other, MessageType::Joined, {}, kHandshakeMs);
        (void)send_preamble(s, MessageType::Joined, {}, kHandshakeMs);
    }
    // This thread now owns both sockets, and splice closes them.
    splice(other, s);
}

void TestServer::splice(Socket a, Socket b) {
    std::vector<uint8_t> buffer(65536);
    // A close on either side or a failed forward ends the loop; both ends are then shut down and
    // closed.
    bool open = true;
    while (open && !stopping_.load()) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int ready = ::poll(fds, 2, kTickMs);
        if (ready < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (fds[i].revents == 0) continue;
            Socket from = i == 0 ? a : b;
            Socket to = i == 0 ? b : a;
            int n = recv_some(from, buffer.data(), buffer.size());
            if (n < 0) {
                open = false;
            } else if (n > 0 && !send_all(to, buffer.data(), static_cast<size_t>(n), kHandshakeMs)) {
                open = false;
            }
        }
    }
    shutdown_socket(a);
    shutdown_socket(b);
    close_socket(a);
    close_socket(b);
}

void TestServer::serve_messages(Socket s, const std::string& peer) {
    std::string error;
    // The peer's certificate fingerprint becomes the client's key, and IDs are looked up by that
    // key.
    std::unique_ptr<tls::Stream> stream = tls::peer_handshake(s, 1, identity_, kHandshakeMs, error, "");
    if (!stream) {
        close_socket(s);
        return;
    }
    auto client = std::make_shared<Client>();
    client->key = stream->peer_fingerprint;
    try {
        client->connection = std::make_shared<Connection>(s, peer, std::move(stream));
    } catch (...) {
        // The client is dropped before it is listed.
        return;
    }
    // A short receive timeout lets the loop check stopping_ on each tick.
    client->connection->receive_timeout_ms = kTickMs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(client);
    }
    while (!stopping_.load()) {
        Message message;
        std::string text;
        if (!client->connection->receive(message, text)) {
            // Only the time-out text continues the loop; any other failure ends the client.
            if (text == "timed out") continue;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Each message is recorded with the sender's key and its arrival time in microseconds,
            // even when silent suppresses the answer.
            received_.push_back({message, client->key, now_us()});
        }
        changed_.notify_all();
        if (!silent.load()) handle(client, message);
    }
    client->connection->close();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the lock so online, push and ConnectRequest stop finding this client; the
    // entry stays in clients_.
    client->id.clear();
}

void TestServer::reply(Connection& connection, MessageType type, std::vector<uint8_t> payload) {
    // A value below 0 leaves replies whole; otherwise payloads are cut to that many bytes.
    // Example: with a cut of 3, a 10-byte payload keeps only its first 3 bytes.
    int cut = cut_replies.load();
    if (cut >= 0 && payload.size() > static_cast<size_t>(cut)) payload.resize(static_cast<size_t>(cut));
    (void)connection.send(type, payload);
}

void TestServer::handle(const std::shared_ptr<Client>& client, const Message& message) {
    Connection& connection = *client->connection;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A canned reply set for this type wins over the built-in answers.
        auto found = replies_.find(message.type);
        if (found != replies_.end()) {
            Message answer = found->second;
            // Unlocked before sending, so other threads are not held up by a slow send.
            lock.unlock();
            reply(connection, static_cast<MessageType>(answer.type), answer.payload);
            return;
        }
    }
    PayloadReader reader(message.payload);
    switch (static_cast<MessageType>(message.type)) {
    case MessageType::Ping:
        reply(connection, MessageType::Pong, message.payload);
        break;
    // Fields are read past in order up to the former-key statement and its signature, the only
    // ones used.
    case MessageType::Register: {
        (void)reader.get_u16();
        (void)reader.get_string();
        (void)reader.get_u8();
        skip_rtt_list(reader);
        (void)reader.get_string();
        std::string former = reader.get_string();
        std::string signature = reader.get_string();
        // A re-key needs a payload read without error and a non-empty former statement.
        bool rekey = reader.ok && !former.empty();
        std::unique_lock<std::mutex> lock(mutex_);
        // With a register bye set, every registration is refused with that text and none is
        // counted.
        if (register_bye_) {
            PayloadWriter bye;
            bye.put_string(*register_bye_);
            lock.unlock();
            reply(connection, MessageType::Bye, bye.bytes);
            return;
        }
        bool accepted = false;
        if (rekey) {
            tls::Fingerprint former_key{};
            std::string common_name;
            // A valid signed statement moves the former key's ID to the new key; accepted is
            // reported even when the former key had no ID.
            if (tls::verify_statement(std::vector<uint8_t>(former.begin(), former.end()),
                                      tls::rekey_statement(client->key),
                                      std::vector<uint8_t>(signature.begin(), signature.end()), former_key,
                                      common_name)) {
                accepted = true;
                auto old = ids_.find(former_key);
                if (old != ids_.end()) {
                    ids_[client->key] = old->second;
                    ids_.erase(old);
                }
            }
        }
        // A new key gets an empty entry here, then the next number from first_id_. Example:
        // first_id_ 7 gives "7" and "8" to the first two new keys.
        std::string& id = ids_[client->key];
        if (id.empty()) id = std::to_string(first_id_ + next_id_++);
        // The same ID online elsewhere: the older link is told and ended.
        for (const auto& other : clients_) {
            // Every other live client with this ID is sent Bye and closed, so the newest
            // registration keeps the ID.
            if (other != client && other->id == id && !other->connection->closed.load()) {
                PayloadWriter bye;
                bye.put_string(kDuplicateText);
                (void)other->connection->send(MessageType::Bye, bye.bytes);
                other->connection->close();
                other->id.clear();
            }
        }
        client->id = id;
        ++registrations_;
        PayloadWriter registered;
        // register_id_ can make the reply carry an ID other than the one recorded.
        registered.put_string(register_id_ ? *register_id_ : id);
        write_relay_list(registered, relays_);
        // The last byte says whether a re-key was accepted.
        registered.put_u8(accepted ? 1 : 0);
        lock.unlock();
        // Wakes wait_registrations now that the count has grown.
        changed_.notify_all();
        reply(connection, MessageType::Registered, registered.bytes);
        break;
    }
    case MessageType::ConnectRequest: {
        (void)reader.get_u16();
        // The target ID follows a u16, which is skipped.
        std::string target = reader.get_string();
        std::shared_ptr<Client> host;
        RelayRoute route;
        std::vector<RelayEntry> relays;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& other : clients_) {
                // The last live client with the target ID wins, as in push.
                if (other->id == target && !other->connection->closed.load()) host = other;
            }
            route = route_;
            relays = relays_;
        }
        PayloadWriter answer;
        if (!host) {
            uint8_t zero[32] = {};
            // The failure reply has status 0, a reason, an empty token and a 32-byte zero key, the
            // same first fields as a success reply.
            answer.put_u8(0).put_string("the host is not online").put_string("").put_bytes(zero, 32);
            reply(connection, MessageType::ConnectReply, answer.bytes);
            break;
        }
        std::string token = random_token();
        PayloadWriter incoming;
        // The host gets Incoming with the same token and route first, so both sides can join the
        // relay under it.
        incoming.put_string(token).put_string("viewer " + connection.peer_address);
        incoming.put_string(route.address).put_string(route.ticket).put_u8(0);
        (void)host->connection->send(MessageType::Incoming, incoming.bytes);
        tls::Fingerprint key = host->key;
        // wrong_host_key flips the first byte of the key sent to the viewer, so that key differs
        // from the host's real fingerprint.
        if (wrong_host_key.load()) key[0] ^= 0xff;
        answer.put_u8(1).put_string("").put_string(token).put_bytes(key.data(), key.size());
        answer.put_string(route.address).put_string(route.ticket);
        write_relay_list(answer, relays);
        reply(connection, MessageType::ConnectReply, answer.bytes);
        break;
    }
    case MessageType::Presence: {
        // The reply has one presence byte per ID read, in order; its count is the number of IDs
        // actually read.
        size_t n = reader.get_u8();
        std::vector<std::string> ids;
        for (size_t i = 0; i < n && reader.ok; ++i) ids.push_back(reader.get_string());
        PayloadWriter answer;
        answer.put_u8(static_cast<uint8_t>(ids.size()));
        for (const std::string& id : ids) answer.put_u8(online(id) ? 1 : 0);
        reply(connection, MessageType::PresenceReply, answer.bytes);
        break;
    }
    case MessageType::LinkStart: {
        std::string url;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            url = link_url_;
        }
        PayloadWriter answer;
        // The code and the number are fixed; only the URL comes from set_link_url.
        answer.put_u8(1).put_string("").put_string("K7Q-42X").put_string(url).put_u32(900);
        reply(connection, MessageType::LinkCode, answer.bytes);
        break;
    }
    case MessageType::AccountQuery: {
        std::vector<uint8_t> info;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            info = account_info_;
        }
        // The payload is sent exactly as set_account_info stored it.
        reply(connection, MessageType::AccountInfo, info);
        break;
    }
    default:
        // Reports (RelayRtt, LanBegan, LanUsage, LanEnded, ...) get no answer.
        break;
    }
}

}  // namespace remote::test
