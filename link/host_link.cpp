/*
 * Keeps a host registered with its server on two threads that start launches and stop joins.
 * register_loop connects, sends Register and waits for Registered. It then serves the connection
 * (pings, incoming requests, session stops, account replies) until it fails, retrying with
 * doubling back-off. relay_report_loop, once a registration names relays, measures them and
 * reports the round trips each round. mutex_ guards the shared state: the published connection
 * every sender must use, the state text and ID, the last account reply and the LAN sessions, which
 * each registration re-announces with fresh tokens.
 */
#include "link/host_link.h"

#include <chrono>
#include <cstdio>

#include "link/relay_table.h"
#include "transport/log.h"
#include "transport/random.h"

namespace remote {

// High nibble first: the byte 0xa7 becomes "a7", so 8 bytes always give 16 characters.
std::string make_token() {
    uint8_t bytes[8];
    tls::random_bytes(bytes, sizeof bytes);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool valid_host_id(const std::string& text) {
    // Leading zeros count, so "000000001" passes; signs, blanks or a tenth digit fail.
    return text.size() == 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

HostLink::HostLink(ServerEndpoint server, std::shared_ptr<tls::Identity> identity, std::string host_name,
                   std::function<void(const Incoming&)> on_incoming)
    : server_(std::move(server)),
      identity_(std::move(identity)),
      host_name_(std::move(host_name)),
      on_incoming_(std::move(on_incoming)) {}

HostLink::~HostLink() { stop(); }

void HostLink::start() {
    // Only the first call starts the threads; they run until stop clears running_.
    if (running_.exchange(true)) return;
    register_thread_ = std::thread([this] { register_loop(); });
    relay_thread_ = std::thread([this] { relay_report_loop(); });
}

void HostLink::stop() {
    // Only the call that clears running_ proceeds, so a second stop, or the destructor after an
    // explicit stop, does nothing.
    if (!running_.exchange(false)) return;
    {
        MutexLock lock(mutex_);
        // While registered, each LAN session is ended at the server as host_closed before the
        // connection closes. Closing it also makes the register thread's receive fail.
        if (connection_) {
            for (const auto& [key, session] : lan_sessions_) {
                PayloadWriter w;
                w.put_string(session.token).put_string("host_closed");
                (void)connection_->send(MessageType::LanEnded, w.bytes);
            }
            connection_->close();
        }
        // With the table empty, later lan_progress or lan_ended calls for these keys do nothing.
        lan_sessions_.clear();
    }
    wake_.notify_all();
    // Joins only after the lock is released: both threads take mutex_ on their way out, so joining
    // under it would deadlock.
    if (register_thread_.joinable()) register_thread_.join();
    if (relay_thread_.joinable()) relay_thread_.join();
}

std::string HostLink::id() const {
    MutexLock lock(mutex_);
    return id_;
}

std::string HostLink::state_text() const {
    MutexLock lock(mutex_);
    return state_text_;
}

bool HostLink::request_account() {
    MutexLock lock(mutex_);
    if (!connection_) return false;
    // The reply arrives later through handle_account_info; false only means the query could not be
    // sent now.
    return connection_->send(MessageType::AccountQuery, std::vector<uint8_t>{0});
}

uint64_t HostLink::account(AccountStatus& status, std::string& error) const {
    MutexLock lock(mutex_);
    // Status and error stay untouched until the first AccountInfo is handled. Callers compare the
    // returned count with the last one they saw to notice a new reply, good or bad.
    if (account_updates_ != 0) {
        status = account_status_;
        error = account_error_;
    }
    return account_updates_;
}

void HostLink::send_lan_began(const LanSession& session) {
    PayloadWriter w;
    w.put_string(session.token).put_string(session.viewer_key).put_string(session.peer);
    (void)connection_->send(MessageType::LanBegan, w.bytes);
}

// The key returned to the caller and the token shown to the server are separate random values. The
// key stays fixed for the session, while the token is replaced at each registration. Without a
// connection, the session is announced by the next take_registration.
std::string HostLink::lan_began(const std::string& viewer_key, const std::string& peer) {
    MutexLock lock(mutex_);
    std::string key = make_token();
    LanSession session;
    session.viewer_key = viewer_key;
    session.peer = peer;
    session.token = make_token();
    lan_sessions_[key] = session;
    if (connection_) send_lan_began(session);
    return key;
}

void HostLink::lan_progress(const std::string& key, uint64_t bytes) {
    MutexLock lock(mutex_);
    auto found = lan_sessions_.find(key);
    if (found == lan_sessions_.end()) return;
    LanSession& s = found->second;
    // Counts only move up, so a lower count arriving late does not shrink the total.
    s.bytes_max = std::max(s.bytes_max, bytes);
    int64_t now = now_us();
    // The first report goes out at once and later ones at most every 20 s; calls without a
    // connection leave last_report_us alone. Amounts count from bytes_base: a session at 5,000,000
    // bytes at re-registration that later reaches 7,000,000 reports 2,000,000 under its new token.
    if (connection_ && (s.last_report_us == 0 || now - s.last_report_us >= 20'000'000)) {
        s.last_report_us = now;
        PayloadWriter w;
        w.put_string(s.token).put_u64(s.bytes_max - s.bytes_base);
        (void)connection_->send(MessageType::LanUsage, w.bytes);
    }
}

void HostLink::lan_ended(const std::string& key, const std::string& reason, uint64_t bytes) {
    MutexLock lock(mutex_);
    auto found = lan_sessions_.find(key);
    if (found == lan_sessions_.end()) return;
    LanSession& s = found->second;
    s.bytes_max = std::max(s.bytes_max, bytes);
    if (connection_) {
        PayloadWriter w;
        w.put_string(s.token).put_string(reason).put_u64(s.bytes_max - s.bytes_base);
        (void)connection_->send(MessageType::LanEnded, w.bytes);
    }
    lan_sessions_.erase(found);
}

bool HostLink::wait_running(int64_t ms) {
    MutexLock lock(mutex_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // True means the time passed with the link still running. The wakeup cannot be lost, because
    // stop takes mutex_ after clearing running_ and notifies only after that.
    wake_.wait_until(lock.unique_lock(), until, [&] { return !running_.load(); });
    return running_.load();
}

void HostLink::set_state(const std::string& text, const std::string& id) {
    MutexLock lock(mutex_);
    state_text_ = text;
    // An empty ID keeps the previous one, so state changes while disconnected still show the last
    // known ID.
    if (!id.empty()) id_ = id;
}

std::vector<uint8_t> HostLink::register_payload() const {
    PayloadWriter w;
    // In the flags byte, bit 0 is always set and bit 1 marks unattended, so the byte is 1 or 3.
    w.put_u16(2).put_string(host_name_).put_u8(static_cast<uint8_t>(1 | (unattended ? 2 : 0)));
    std::vector<uint8_t> rtts = write_relay_rtts(measured_relays(server_));
    w.put_bytes(rtts.data(), rtts.size());
    w.put_string(device_key);
    // With a previous identity, its certificate and its signature over the current fingerprint's
    // rekey statement are appended. If signing fails, both fields are left out.
    if (std::shared_ptr<tls::Identity> former = identity_->previous()) {
        std::vector<uint8_t> signature;
        if (former->sign(tls::rekey_statement(identity_->fingerprint), signature)) {
            w.put_string(std::string(former->certificate.begin(), former->certificate.end()));
            w.put_string(std::string(signature.begin(), signature.end()));
        }
    }
    return w.bytes;
}

namespace {

// What Registered carries.
struct Registration {
    std::string id;
    std::vector<RelayEntry> relays;
    bool rekey_accepted = false;
};

// Reads Registered. Nothing else of the reply is examined: a reply too short
// for its fields still registers, with what could be read.
Registration read_registered(const std::vector<uint8_t>& payload) {
    Registration registration;
    PayloadReader reader(payload);
    registration.id = reader.get_string();
    registration.relays = read_relay_list(reader);
    // Only bit 0 of the optional trailing byte counts, and only if everything before it was read.
    if (reader.ok && reader.remaining() > 0) registration.rekey_accepted = (reader.get_u8() & 1) != 0;
    return registration;
}

}  // namespace

// The registered connection as the one to send on: published together with
// "online" and withdrawn when the attempt ends, however it ends (exceptions
// included) and before the connection is closed, so that no sender ever
// reaches a connection that is closed or gone.
class HostLink::PublishedConnection {
public:
    explicit PublishedConnection(HostLink& link) : link_(link) {}
    ~PublishedConnection() { withdraw(); }
    PublishedConnection(const PublishedConnection&) = delete;
    PublishedConnection& operator=(const PublishedConnection&) = delete;

    // The caller has just set the link's connection_ (mutex held): it is
    // withdrawn when this ends.
    void mark_published() { published_ = true; }

private:
    // Not in the destructor's body: the lock analysis skips destructors.
    void withdraw() {
        // Nothing was published, so connection_ is left alone and the mutex is not taken.
        if (!published_) return;
        MutexLock lock(link_.mutex_);
        link_.connection_ = nullptr;
    }

    HostLink& link_;
    bool published_ = false;
};

bool HostLink::await_registered(Connection& connection, Message& reply, std::string& error) {
    (void)connection.send(MessageType::Register, register_payload());
    // Wait in short slices so that stop is not held up.
    connection.receive_timeout_ms = timings.tick_ms;
    // Waiting in tick_ms slices lets running_ be checked each tick, within an overall limit of
    // kServerTimeoutMs.
    const int64_t deadline = now_us() + int64_t{kServerTimeoutMs} * 1000;
    for (;;) {
        std::string text;
        if (connection.receive(reply, text)) break;
        if (text != "timed out") {
            error = text;
            return false;
        }
        if (!running_.load()) return false;
        if (now_us() >= deadline) {
            error = "timed out";
            return false;
        }
    }
    if (reply.type == static_cast<uint8_t>(MessageType::Bye)) {
        PayloadReader r(reply.payload);
        error = r.get_string();
        return false;
    }
    // Any reply type other than Bye or Registered fails without setting error.
    return reply.type == static_cast<uint8_t>(MessageType::Registered);
}

void HostLink::take_registration(const std::vector<uint8_t>& payload, Connection& connection,
                                 PublishedConnection& published) {
    Registration registration = read_registered(payload);
    // The new identity is committed only when the server accepted its rekey. The relay list is
    // stored before relays_known_ lets the relay thread measure it.
    if (registration.rekey_accepted) identity_->commit();
    if (!registration.relays.empty()) update_relays(server_, registration.relays);
    std::string id;
    {
        MutexLock lock(mutex_);
        // "online", the connection to send on and the relays to measure appear
        // together, so whoever sees one of them can send through the link (a
        // relay round that ended before the connection was there would keep
        // its report for a whole round interval).
        state_text_ = "online";
        connection_ = &connection;
        published.mark_published();
        if (!registration.relays.empty()) relays_known_ = true;
        if (!registration.id.empty()) id_ = registration.id;  // an empty ID keeps the one we had
        id = id_;
        for (auto& [key, session] : lan_sessions_) {
            // Fresh tokens, and bytes_base set to bytes_max, make the server count each session
            // from zero under its new token.
            session.token = make_token();
            session.bytes_base = session.bytes_max;
            send_lan_began(session);
        }
    }
    // Wakes relay_report_loop, which may be waiting for relays_known_.
    wake_.notify_all();
    log_line("link", "registered at " + server_.address + " as " + id);
}

void HostLink::handle_incoming(PayloadReader& r) {
    Incoming incoming;
    incoming.token = r.get_string();
    incoming.peer = r.get_string();
    if (!r.ok) return;
    // The route is set only when both address and ticket were read; a request without them still
    // reaches on_incoming_.
    std::string address = r.get_string();
    std::string ticket = r.get_string();
    if (r.ok) incoming.route = {address, ticket};
    (void)r.get_u8();
    // The callback runs on the register thread without mutex_ held.
    if (on_incoming_) on_incoming_(incoming);
}

void HostLink::handle_session_stop(PayloadReader& r) {
    if (!on_control) return;
    Control control;
    control.session = r.get_string();
    control.text = r.get_string();
    if (!r.ok) return;
    {
        MutexLock lock(mutex_);
        // The server names a session by its token. It is mapped back to the key lan_began
        // returned; an unknown token is passed on unchanged.
        for (const auto& [key, session] : lan_sessions_) {
            if (session.token == control.session) {
                control.session = key;
                break;
            }
        }
    }
    on_control(control);
}

void HostLink::handle_account_info(const std::vector<uint8_t>& payload) {
    AccountStatus status;
    std::string account_error;
    // Parsed outside the lock. A failed parse keeps the last good status and replaces only the
    // error; the counter advances either way.
    bool good = read_account_info(payload, status, account_error);
    MutexLock lock(mutex_);
    if (good) {
        account_status_ = status;
        account_error_.clear();
    } else {
        account_error_ = account_error;
    }
    ++account_updates_;
}

bool HostLink::handle_message(const Message& message, std::string& error) {
    PayloadReader r(message.payload);
    switch (static_cast<MessageType>(message.type)) {
    case MessageType::Incoming: handle_incoming(r); return true;
    case MessageType::SessionStop: handle_session_stop(r); return true;
    case MessageType::AccountInfo: handle_account_info(message.payload); return true;
    case MessageType::Bye: error = r.get_string(); return false;
    default: return true;  // a sign of life only
    }
}

std::string HostLink::serve_registered(Connection& connection) {
    int64_t last_rx = now_us();
    int64_t last_ping = 0;
    // A server that ends the link says why first (Bye) and then closes: the
    // receive hands out what came before the end and only then its error, so
    // the loop must not stop at the end itself.
    while (running_.load()) {
        Message message;
        std::string text;
        if (connection.receive(message, text)) {
            last_rx = now_us();
            std::string error;
            if (!handle_message(message, error)) return error;
        } else if (text != "timed out") {
            return text;
        }
        const int64_t now = now_us();
        // last_ping starts at 0, so the first pass pings at once. With the defaults a ping goes
        // out every 20 s, and 45 s without any received message ends the link.
        if (last_ping == 0 || now - last_ping > timings.ping_every_us) {
            PayloadWriter ping;
            ping.put_u64(static_cast<uint64_t>(now));
            (void)connection.send(MessageType::Ping, ping.bytes);
            last_ping = now;
        }
        if (now - last_rx > timings.silence_limit_us) return "server stopped answering";
    }
    return "";
}

std::string HostLink::attempt(bool& registered_once) {
    std::string error;
    std::unique_ptr<Connection> connection = open_server_connection(server_, identity_, error);
    if (!connection) return error;
    struct Closer {
        Connection& c;
        ~Closer() { c.close(); }
    } closer{*connection};
    Message reply;
    if (!await_registered(*connection, reply, error)) return error;
    PublishedConnection published(*this);  // after closer: withdrawn before the close
    take_registration(reply.payload, *connection, published);
    // Set only after publishing, so register_loop resets the back-off only for attempts that
    // reached registration.
    registered_once = true;
    return serve_registered(*connection);
}

void HostLink::register_loop() {
    int backoff = timings.first_backoff_ms;
    while (running_.load()) {
        set_state("connecting", "");
        bool registered = false;
        std::string error;
        try {
            // Exceptions become an error text. While unwinding, the Closer and PublishedConnection
            // in attempt have already withdrawn and closed the connection.
            error = attempt(registered);
        } catch (...) {
            error = "internal error";
        }
        if (registered) backoff = timings.first_backoff_ms;
        if (!running_.load()) return;
        // A duplicate installation is final: the state keeps its text and the thread only waits
        // for stop, in 1 s slices.
        if (error == kDuplicateInstallationText) {
            set_state(error, "");
            log_line("link", error + "; not reconnecting");
            while (wait_running(1000)) {
            }
            return;
        }
        if (error.empty()) error = "disconnected from the server";
        set_state(error, "");
        log_line("link", error + "; retrying in " + std::to_string(backoff / 1000) + " s");
        if (!wait_running(backoff)) return;
        // Back-off doubles up to the cap: with the defaults, 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s
        // for every later failure.
        backoff = std::min(backoff * 2, timings.max_backoff_ms);
    }
}

void HostLink::relay_report_loop() {
    try {
        while (running_.load()) {
            {
                MutexLock lock(mutex_);
                // Waits in relay_wait_ms slices until a registration has named relays. Nothing
                // here resets relays_known_, so later rounds start straight away.
                wake_.wait_for(lock.unique_lock(), std::chrono::milliseconds(timings.relay_wait_ms),
                               [&]() REQUIRES(mutex_) { return relays_known_ || !running_.load(); });
                if (!running_.load()) return;
                if (!relays_known_) continue;
            }
            probe_relays(server_, timings.relay_max_age_s, &running_);
            {
                MutexLock lock(mutex_);
                // A round that finishes while disconnected is not sent; the next Register payload
                // includes measured_relays instead.
                if (connection_) (void)connection_->send(MessageType::RelayRtt, write_relay_rtts(measured_relays(server_)));
            }
            if (!wait_running(timings.relay_round_every_ms)) return;
        }
    } catch (...) {
        // Nothing here may end the process; the link keeps registering.
    }
}

}  // namespace remote
