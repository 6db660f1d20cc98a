/*
 * Runs the host side of a remote session. Viewers arrive on a listener or through relay tokens
 * from the server link, prove the password in a PAKE exchange under a lock-out, may wait for the
 * local user's consent, and are then admitted one at a time to stream until they leave. Each
 * connection gets a Pending record and a worker thread; the record's stage tells stop() and the
 * cap on waiting connections how to end it. mutex_ guards state_, pending_, viewer_, busy_ and the
 * consent fields, and consent_cv_ wakes both the consent wait and the accept back-off.
 */
#include "session/host_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "link/machine.h"
#include "session/host_detail.h"
#include "session/peer_text.h"
#include "transport/identity.h"
#include "transport/log.h"
#include "transport/pake.h"
#include "transport/tls_stream.h"

namespace remote {

using host_detail::connection_bytes;
using host_detail::exception_text;
using host_detail::send_bye;

namespace {

constexpr const char* kDefaultHostName = "Qev Connect host";
constexpr const char* kPendingText = "Waiting for the person at the remote device to accept...";
constexpr const char* kLockedText = "too many wrong passwords, try again later";
constexpr const char* kBusyText = "host is busy with another viewer";
constexpr const char* kDisconnectedText = "disconnected by host";
constexpr const char* kHostStopped = "host stopped";
constexpr size_t kMaxViewerName = 64;
constexpr size_t kMaxMonitorsListed = 32;

// The payload is, in order: an ok byte, an error string, width and height as u16, and a feature
// string. Refusals send zero sizes and no features.
void send_auth_result(Connection& connection, bool ok, const std::string& error, uint16_t width, uint16_t height,
                      const std::string& features) {
    connection.send(MessageType::AuthResult, PayloadWriter()
                                                 .put_u8(ok ? 1 : 0)
                                                 .put_string(error)
                                                 .put_u16(width)
                                                 .put_u16(height)
                                                 .put_string(features)
                                                 .bytes);
}

// Carries over the per-key attempt count and lock time, plus the host-wide number of attempts
// allowed in each window.
LockoutRules lockout_rules(const HostTimings& timings) {
    LockoutRules rules;
    rules.attempts = timings.lockout_attempts;
    rules.lock_us = timings.lockout_us;
    rules.host_attempts = timings.host_attempts_per_window;
    rules.host_window_us = timings.host_attempts_window_us;
    return rules;
}

}  // namespace

void host_log(const char* format, const std::string& a, const std::string& b) {
    log_line("host", fill_log_format(format, a, b));
}

// The filter passes only lines that begin with "[host] ". An empty observer removes the log
// observer altogether.
void set_host_log_observer(std::function<void(const std::string& line)> observer) {
    if (!observer) {
        set_log_observer(nullptr);
        return;
    }
    set_log_observer([observer = std::move(observer)](const std::string& line) {
        if (line.rfind("[host] ", 0) == 0) observer(line);
    });
}

std::string clean_viewer_name(const std::string& name) { return clean_peer_text(name, kMaxViewerName); }

// The scale never rises above 1, so the output is never larger than the source. For example,
// 2560x1440 with max_width 1920 gives 0.75 and 1920x1080. Adding a 1280x1024 view gives min(0.75,
// 0.5, 0.71) = 0.5 and 1280x720.
void host_output_size(int32_t w, int32_t h, int32_t max_width, int32_t view_width, int32_t view_height,
                      int32_t& out_width, int32_t& out_height) {
    double scale = 1.0;
    if (max_width > 0 && w > max_width) scale = static_cast<double>(max_width) / w;
    if (view_width > 0 && view_height > 0 && w > 0 && h > 0) {
        scale = std::min(scale, static_cast<double>(view_width) / w);
        scale = std::min(scale, static_cast<double>(view_height) / h);
    }
    if (scale < 1.0) {
        out_width = static_cast<int32_t>(w * scale);
        out_height = static_cast<int32_t>(h * scale);
    } else {
        out_width = w;
        out_height = h;
    }
    // Any side under 65 becomes 64. A side of exactly 65 also ends at 64 once it is rounded down
    // to even.
    if (out_width < 65) out_width = 64;
    if (out_height < 65) out_height = 64;
    out_width &= ~1;
    out_height &= ~1;
}

// The signed difference makes the comparison work across wrap-around. With current at 0xFFFFFFFE
// and n = 1, the difference is 3, so the value rises. On a failed exchange, current is reloaded
// and the test runs again against the newer value. The result is false when n is not newer.
bool raise_acked_frame(std::atomic<uint32_t>& acked, uint32_t n) {
    uint32_t current = acked.load();
    while (static_cast<int32_t>(n - current) > 0) {
        if (acked.compare_exchange_weak(current, n)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Worker group

WorkerGroup::~WorkerGroup() { join_all(); }

// Finished workers are joined and dropped before a new one is added, so the list only holds
// threads that are still running or just finishing.
void WorkerGroup::spawn(std::function<void()> task) {
    auto done = std::make_shared<bool>(false);
    MutexLock lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (*it->done) {
            if (it->thread.joinable()) it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    Worker worker;
    worker.done = done;
    worker.thread = std::thread([this, done, task = std::move(task)]() mutable {
        try {
            task();
        } catch (...) {
            host_log("worker: %s", exception_text(std::current_exception()));
        }
        // done is written under the same mutex that spawn reads it under, so a worker counts as
        // finished only after its task has returned.
        MutexLock finished(mutex_);
        *done = true;
    });
    // The new thread cannot mark itself done before it is in the list: it
    // needs the mutex held here.
    workers_.push_back(std::move(worker));
}

// The list is swapped out before joining. Workers take mutex_ as they finish, so joining them
// while holding it would deadlock.
void WorkerGroup::join_all() {
    std::list<Worker> all;
    {
        MutexLock lock(mutex_);
        all.swap(workers_);
    }
    for (Worker& worker : all)
        if (worker.thread.joinable()) worker.thread.join();
}

// ---------------------------------------------------------------------------
// Life cycle

HostSession::HostSession(HostOptions options, CapturerFactory make_capturer, InjectorFactory make_injector,
                         ClipboardFactory make_clipboard, EncoderFactory make_encoder)
    : options_(std::move(options)),
      make_capturer_(std::move(make_capturer)),
      make_injector_(std::move(make_injector)),
      make_clipboard_(std::move(make_clipboard)),
      make_encoder_(std::move(make_encoder)),
      lockout_(lockout_rules(options_.timings)) {
    if (options_.password.empty()) {
        try {
            // A host started without a password gets six random digits.
            options_.password = random_digits(6);
        } catch (const std::exception& e) {
            // Without a password nobody may be let in: start refuses.
            password_error_ = e.what();
        }
    }
    if (options_.name.empty()) options_.name = kDefaultHostName;
    state_.control = true;
    state_.clipboard = true;
}

HostSession::~HostSession() { stop(); }

void HostSession::set_viewer_services(ViewerServicesFactory factory) { make_services_ = std::move(factory); }

bool HostSession::start(std::string& error) {
    // Calling start again while running does nothing and reports success.
    if (running_.load()) return true;
    if (!password_error_.empty()) {
        error = "cannot make a password: " + password_error_;
        return false;
    }
    if (!options_.identity) {
        error = "host has no identity";
        return false;
    }
    const bool with_server = !options_.server.empty();
    if (options_.direct) {
        listener_.closed.store(false);
        if (!listener_.listen(options_.listen_address, options_.port, error)) {
            // When the configured port is taken, the next ten ports are tried, never past 65535.
            // For example, port 5000 busy leads to tries on 5001 through 5010. Port 0 is not
            // retried, and if nothing binds, error keeps the first listen's message.
            bool bound = false;
            for (int i = 1; i <= 10; ++i) {
                if (options_.port == 0 || options_.port + i > 65535) break;
                std::string scratch;
                if (listener_.listen(options_.listen_address, static_cast<uint16_t>(options_.port + i), scratch)) {
                    bound = true;
                    break;
                }
            }
            if (!bound) return false;
            host_log("port %s is taken, listening on %s", std::to_string(options_.port),
                     std::to_string(listener_.port));
        }
    } else if (!with_server) {
        error = "neither direct nor server mode";
        return false;
    }

    // The link exists before the first viewer can arrive, since sessions
    // report to it; it starts once the listener serves.
    if (with_server) link_ = make_link();
    // Set before any thread starts, because accept_loop and the relay workers stop as soon as
    // running_ is false.
    running_.store(true);
    {
        MutexLock lock(mutex_);
        state_.direct = options_.direct;
        state_.port = options_.direct ? listener_.port : 0;
        state_.link_state.clear();
    }
    if (options_.direct) {
        try {
            // If the thread cannot be created, the listener, the link and the status are all
            // rolled back.
            accept_thread_ = std::thread([this] { accept_loop(); });
        } catch (const std::exception& e) {
            running_.store(false);
            listener_.close();
            link_.reset();
            error = std::string("cannot start the accept thread: ") + e.what();
            MutexLock lock(mutex_);
            state_.direct = false;
            state_.port = 0;
            return false;
        }
    }
    if (with_server) {
        try {
            start_link();
        } catch (const std::exception& e) {
            error = std::string("cannot start the server link: ") + e.what();
            // stop() does the cleanup here, because running_ is already true and the accept thread
            // may be serving.
            stop();
            return false;
        }
    }
    return true;
}

std::unique_ptr<HostLink> HostSession::make_link() {
    auto link = std::make_unique<HostLink>(ServerEndpoint{options_.server, options_.server_fingerprint},
                                           options_.identity, options_.name,
                                           [this](const HostLink::Incoming& request) { on_incoming(request); });
    // The link reports the host as unattended when no consent is asked. The device key falls back
    // to machine_key() when none is configured.
    link->unattended = !options_.always_ask;
    link->device_key = options_.device_key.empty() ? machine_key() : options_.device_key;
    link->on_control = [this](const HostLink::Control& control) { on_control(control); };
    link->timings = options_.link_timings;
    return link;
}

void HostSession::start_link() {
    link_->start();

    // The responder answers only for the ID the server assigned, and only
    // where viewers can reach the listener from the network.
    if (options_.direct && options_.listen_address != "127.0.0.1" && options_.listen_address != "::1") {
        HostLink* link = link_.get();
        std::string error;
        // The ID is read through the link each time the responder answers, so it follows whatever
        // ID the server assigns later.
        if (!lan_responder_.start([link] { return link->id(); }, listener_.port, options_.identity->fingerprint,
                                  error, options_.lan))
            host_log("LAN discovery off: %s", error);
    }
}

void HostSession::on_incoming(const HostLink::Incoming& request) {
    if (!running_.load()) return;
    const HostLink::Incoming copy = request;
    try {
        // If the worker cannot be spawned, the request is logged and dropped.
        spawn_relay_task(copy);
    } catch (const std::exception& e) {
        host_log("relay join for %s failed: %s", copy.peer, e.what());
    }
}

void HostSession::spawn_relay_task(const HostLink::Incoming& copy) {
    workers_.spawn([this, copy] {
        std::string error;
        const Socket socket =
            join_relay(ServerEndpoint{options_.server, options_.server_fingerprint}, copy.token, JoinRole::Host,
                       error, copy.route, &running_);
        if (socket == kInvalidSocket) {
            host_log("relay join for %s failed: %s", copy.peer, error);
            return;
        }
        auto pending = std::make_shared<Pending>();
        pending->socket = socket;
        // Relayed viewers all arrive from the server's address, so they share
        // one key for the lock-out (the token is new for every try: keyed by
        // it, guesses would never be counted together). Under that key they
        // meet the same cap of unproved connections as any one address.
        pending->key = "relay";
        const std::string peer = copy.peer + " (relay)";
        if (!list_pending(pending, peer)) {
            close_socket(socket);
            return;
        }
        // direct is false, so this session is not reported to the link as a LAN session.
        serve(socket, peer, false, copy.token, pending);
    });
}

void HostSession::on_control(const HostLink::Control& control) {
    MutexLock lock(mutex_);
    // Only a stop message for the current session token closes the viewer. An empty token never
    // matches, even when no session token is set.
    if (viewer_ == nullptr || control.session.empty() || control.session != session_token_ || !control.stop) return;
    host_log("session ended by the server: %s", control.text);
    send_bye(*viewer_, control.text);
    viewer_->close();
}

void HostSession::stop() {
    // The exchange lets only one caller do the shutdown. Accepting stops first, then the viewer
    // and the waiting connections are ended under the mutex, and the notify wakes the consent wait
    // and the accept back-off.
    if (!running_.exchange(false)) return;
    listener_.stop();
    lan_responder_.stop();
    if (link_) link_->stop();
    {
        MutexLock lock(mutex_);
        if (viewer_ != nullptr) {
            send_bye(*viewer_, kDisconnectedText);
            viewer_->close();
        }
        // Connections that are not admitted yet: the admission checks
        // `running_` under this mutex, so none is admitted after this point;
        // those that would block are ended now.
        for (const auto& pending : pending_) end_pending_locked(*pending, kDisconnectedText);
    }
    consent_cv_.notify_all();
    // The accept thread is joined before the listener closes, so accept never runs on a closed
    // listener.
    if (accept_thread_.joinable()) accept_thread_.join();
    listener_.close();
    // Workers are joined before link_ is reset, because their sessions call the link when they
    // begin and end.
    workers_.join_all();
    link_.reset();
    {
        MutexLock lock(clipboard_mutex_);
        host_clipboard_.reset();
        // Clearing the flag lets the next start try to make a clipboard again.
        clipboard_tried_ = false;
    }
    MutexLock lock(mutex_);
    state_.direct = false;
}

HostStatus HostSession::status() const {
    MutexLock lock(mutex_);
    HostStatus copy = state_;
    copy.consent_seconds_left = 0;
    if (copy.consent_pending) {
        const int64_t now = now_us();
        if (now < consent_deadline_us_)
            copy.consent_seconds_left = static_cast<int32_t>((consent_deadline_us_ - now + 999'999) / 1'000'000);
    }
    if (link_) {
        copy.id = link_->id();
        copy.link_state = link_->state_text();
    }
    return copy;
}

uint64_t HostSession::account(AccountStatus& status, std::string& error) const {
    // Without a server link there is no account, and the result is 0.
    return link_ ? link_->account(status, error) : 0;
}

bool HostSession::request_account() { return link_ && link_->request_account(); }

void HostSession::disconnect_viewer() {
    MutexLock lock(mutex_);
    if (viewer_ == nullptr) return;
    send_bye(*viewer_, kDisconnectedText);
    viewer_->close();
}

void HostSession::answer_consent(uint64_t id, bool accept, Permissions permissions) {
    MutexLock lock(mutex_);
    // An answer for another consent id, or one that arrives when no consent is pending, is
    // ignored. A late click therefore cannot admit a later viewer.
    if (!state_.consent_pending || state_.consent_id != id) return;
    consent_answer_ = accept ? 1 : 0;
    granted_ = permissions;
    consent_cv_.notify_all();
}

void HostSession::block_input(bool on) {
    // The atomic is what the running viewer reads. The state_ copy is only for status().
    rights_.input_blocked.store(on);
    MutexLock lock(mutex_);
    state_.input_blocked = on;
}

// ---------------------------------------------------------------------------
// Accept and serve

void HostSession::accept_loop() {
    bool short_of_resources = false;
    while (running_.load()) {
        std::string peer;
        std::string error;
        int code = 0;
        // code carries the system error, which decides below whether to retry.
        const Socket socket = listener_.accept(peer, error, &code);
        if (socket != kInvalidSocket) {
            if (short_of_resources) host_log("accepting connections again");
            short_of_resources = false;
            take_accepted(socket, peer);
            continue;
        }
        // Out of descriptors or memory: the waiting connection stays in the
        // backlog and is taken once some are free again. Said once per spell.
        if (!accept_resource_error(code)) break;
        if (!short_of_resources) host_log("%s; trying again every %s ms", error,
                                          std::to_string(options_.timings.accept_retry_ms));
        short_of_resources = true;
        if (!accept_back_off()) break;
    }
}

// Sleeps for accept_retry_ms in waits that stop() can cut short. Returns false when the host stops
// during the wait.
bool HostSession::accept_back_off() {
    const int64_t until = now_us() + int64_t{options_.timings.accept_retry_ms} * 1000;
    MutexLock lock(mutex_);
    while (running_.load()) {
        const int64_t left = until - now_us();
        if (left <= 0) return true;
        // stop() notifies this variable too.
        consent_cv_.wait_for(lock.unique_lock(), std::chrono::microseconds(left));
    }
    return false;
}

void HostSession::take_accepted(Socket socket, const std::string& peer) {
    std::shared_ptr<Pending> pending;
    try {
        pending = std::make_shared<Pending>();
        pending->socket = socket;
        // The key is the address without its port. All connections from one machine therefore
        // share the lock-out count and the per-address cap.
        pending->key = host_without_port(peer);
        if (!list_pending(pending, peer)) {
            close_socket(socket);
            return;
        }
        workers_.spawn([this, socket, peer, pending] { serve(socket, peer, true, std::string(), pending); });
    } catch (...) {
        host_log("%s: %s", peer, exception_text(std::current_exception()));
        if (pending) forget_pending(pending);
        close_socket(socket);
    }
}

bool HostSession::list_pending(const std::shared_ptr<Pending>& pending, const std::string& peer) {
    bool added = false;
    std::string dropped;
    {
        MutexLock lock(mutex_);
        // running_ is checked under the mutex that stop() holds while it ends waiting connections,
        // so nothing is listed after that sweep.
        added = running_.load() && add_pending_locked(pending, dropped);
    }
    if (!dropped.empty()) host_log("%s: too many connections waiting; dropped one from %s", peer, dropped);
    // Stays quiet when the refusal is only because the host is stopping.
    if (!added && running_.load()) host_log("%s: too many connections waiting; closed", peer);
    return added;
}

// Unproved connections are capped per address first, so that one address
// cannot crowd out the others, and then as a whole. At either cap the
// oldest unproved connection (of that address, or of all) makes room: a
// stranger that keeps connecting only pushes out its own silent connections
// or, spread over many addresses, each one after the others have had their
// time, while an owner who proves the password at once is never in the way.
bool HostSession::add_pending_locked(const std::shared_ptr<Pending>& pending, std::string& dropped) {
    const auto unproved = [](const std::shared_ptr<Pending>& p) { return p->droppable(); };
    const auto same_address = [&](const std::shared_ptr<Pending>& p) { return unproved(p) && p->key == pending->key; };
    // Connections already dropped are on their way out and take no place.
    const auto live = std::count_if(pending_.begin(), pending_.end(), [](const auto& p) { return !p->dropped; });
    // Dropped connections are left out of the count, so they do not fill the list while their
    // workers are still leaving.
    const bool full = live >= options_.timings.max_pending_connections;
    auto victim = pending_.end();
    // For example, with a per-address cap of 3 and three unproved connections from one address,
    // that address's oldest one is ended even if the list has room. Otherwise, a full list loses
    // its oldest unproved connection from any address, and a full list with none unproved refuses
    // the newcomer.
    if (std::count_if(pending_.begin(), pending_.end(), same_address) >= options_.timings.max_unproved_per_address)
        victim = std::find_if(pending_.begin(), pending_.end(), same_address);
    else if (full)
        victim = std::find_if(pending_.begin(), pending_.end(), unproved);
    if (victim != pending_.end()) {
        dropped = (*victim)->key;
        // Its worker leaves the list itself once the stage has ended.
        end_pending_locked(**victim, nullptr);
        (*victim)->dropped = true;
    } else if (full) {
        return false;
    }
    pending_.push_back(pending);
    return true;
}

// The stage decides how to interrupt the connection. A handshake is broken by shutting the raw
// socket, and a connection being authenticated is closed. A connection being admitted gets a bye
// first, and only when a text is given. A waiting connection is left alone, because ask_consent
// and take_slot check running_ themselves.
void HostSession::end_pending_locked(Pending& pending, const char* bye) {
    switch (pending.stage) {
    case Stage::Handshake:
        if (pending.socket != kInvalidSocket) shutdown_socket(pending.socket);
        break;
    case Stage::Authenticating:
        if (pending.connection != nullptr) pending.connection->close();
        break;
    case Stage::Admitting:
        if (pending.connection != nullptr && bye != nullptr) {
            send_bye(*pending.connection, bye);
            pending.connection->close();
        }
        break;
    case Stage::Waiting:
        break;
    }
}

void HostSession::forget_pending(const std::shared_ptr<Pending>& pending) {
    MutexLock lock(mutex_);
    pending_.remove(pending);
}

// Refuses once the host is stopping, so a connection cannot enter a new stage after stop()'s sweep
// has passed it.
bool HostSession::enter_stage(const std::shared_ptr<Pending>& pending, Stage stage) {
    MutexLock lock(mutex_);
    if (!running_.load()) return false;
    pending->stage = stage;
    return true;
}

// Tries up to slot_tries times, sleeping slot_wait_ms between tries. With 3 tries of 200 ms, a
// viewer waits at most about 400 ms for the previous one to leave. busy_ allows one viewer at a
// time.
bool HostSession::take_slot() {
    for (int tries = 0; tries < options_.timings.slot_tries && running_.load(); ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.timings.slot_wait_ms));
        MutexLock lock(mutex_);
        if (!busy_ && running_.load()) {
            busy_ = true;
            return true;
        }
    }
    return false;
}

void HostSession::release_slot() {
    MutexLock lock(mutex_);
    busy_ = false;
}

std::unique_ptr<Connection> HostSession::open_connection(Socket socket, const std::string& peer,
                                                         const std::shared_ptr<Pending>& pending,
                                                         int64_t deadline_us) {
    std::string error;
    // The handshake gets its own time-out, but never runs past the overall deadline, and it gets
    // at least 1 ms.
    const int64_t left_ms = std::max<int64_t>((deadline_us - now_us()) / 1000, 1);
    const int timeout_ms = static_cast<int>(std::min<int64_t>(options_.timings.handshake_timeout_ms, left_ms));
    auto stream = tls::peer_handshake(socket, 1, options_.identity, timeout_ms, error, std::string());
    if (!stream) {
        host_log("%s: %s", peer, error);
        // On a failed handshake, this function removes the entry and closes the socket itself, and
        // the caller only sees nullptr.
        forget_pending(pending);
        close_socket(socket);
        return nullptr;
    }
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(socket, peer, std::move(stream));
    } catch (...) {
        forget_pending(pending);
        close_socket(socket);
        throw;
    }
    // Nothing big is read from a peer that has not proved the password, and
    // little is kept for it unread.
    connection->max_frame.store(options_.timings.pre_admission_max_frame);
    connection->inbox_limit.store(options_.timings.pre_admission_inbox_limit);
    MutexLock lock(mutex_);
    // From here the Connection owns the socket, so end_pending_locked must reach it through the
    // connection and not through the raw socket.
    pending->socket = kInvalidSocket;
    pending->connection = connection.get();
    if (!running_.load() || pending->dropped) {
        // Stopped or dropped while the handshake finished.
        connection->close();
    } else {
        pending->stage = Stage::Authenticating;
    }
    return connection;
}

void HostSession::serve(Socket socket, const std::string& peer, bool direct, const std::string& token,
                        std::shared_ptr<Pending> pending) {
    // One deadline covers the handshake and the whole authentication.
    const int64_t deadline_us = now_us() + int64_t{options_.timings.unauthenticated_limit_ms} * 1000;
    std::unique_ptr<Connection> connection;
    // Leaves the list of waiting connections before the connection is freed.
    struct Forget {
        HostSession* session;
        const std::shared_ptr<Pending>& pending;
        ~Forget() { session->forget_pending(pending); }
    } forget{this, pending};
    bool slot_taken = false;
    try {
        connection = open_connection(socket, peer, pending, deadline_us);
        if (!connection) return;
        std::string viewer_name;
        const bool proved = authenticate(*connection, pending->key, deadline_us, viewer_name);
        if (!proved || !enter_stage(pending, Stage::Waiting)) {
            // Only a viewer that proved the password is told that the host stopped. Others are
            // just closed.
            if (proved) {
                host_log("%s not admitted: %s", peer, kHostStopped);
                send_auth_result(*connection, false, kHostStopped, 0, 0, std::string());
            }
            connection->close();
            return;
        }
        slot_taken = take_slot();
        if (!slot_taken) {
            host_log("%s not admitted: %s", peer, kBusyText);
            send_bye(*connection, kBusyText);
            connection->close();
            return;
        }
        run_session(*connection, direct, token, pending, viewer_name);
        // The slot is released here on a normal return. After an exception, the catch releases it
        // instead, guided by slot_taken.
        release_slot();
    } catch (...) {
        const std::string what = exception_text(std::current_exception());
        host_log("%s: host error: %s", peer, what);
        if (connection) {
            send_bye(*connection, "host error: " + what);
            connection->close();
        }
        if (slot_taken) release_slot();
    }
}

// ---------------------------------------------------------------------------
// Authentication and consent

namespace {

// Each receive before the proof waits its own time-out, and all of them
// together no longer than the deadline.
void limit_receive(Connection& connection, int32_t timeout_ms, int64_t deadline_us) {
    // For example, a 10000 ms time-out with 3000 ms left waits 3000 ms. Past the deadline, the
    // wait is 1 ms.
    const int64_t left_ms = std::max<int64_t>((deadline_us - now_us()) / 1000, 1);
    connection.receive_timeout_ms.store(std::min<int64_t>(timeout_ms, left_ms));
}

}  // namespace

// Checks the lock-out and sends HostHello with the name and PAKE round one. It then reads Auth
// (viewer rounds one and two, plus a name), counts the attempt, and sends round two with the
// host's tag. The password counts as proved only when AuthConfirm carries a valid 32-byte viewer
// tag.
bool HostSession::authenticate(Connection& connection, const std::string& key, int64_t deadline_us,
                               std::string& viewer_name) {
    const std::string& peer = connection.peer_address;
    bool locked;
    {
        MutexLock lock(mutex_);
        locked = lockout_.locked(key);
        if (locked) send_bye(connection, kLockedText);
    }
    if (locked) {
        host_log("%s refused: locked", peer);
        return false;
    }
    Pake pake(false, options_.password, options_.identity->fingerprint, connection.peer_fingerprint);
    std::string host_one;
    if (!pake.write_round_one(host_one)) return false;
    connection.send(MessageType::HostHello,
                    PayloadWriter().put_u16(2).put_string(options_.name).put_string(host_one).bytes);

    Message message;
    std::string error;
    limit_receive(connection, options_.timings.auth_receive_timeout_ms, deadline_us);
    if (!connection.receive(message, error) || message.type != static_cast<uint8_t>(MessageType::Auth)) {
        host_log("%s: no Auth (%s)", peer, error.empty() ? std::string(message_type_name(message.type)) : error);
        return false;
    }
    PayloadReader auth(message.payload);
    const std::string viewer_one = auth.get_string();
    const std::string viewer_two = auth.get_string();
    // The name is cleaned and capped at 64 characters before it reaches the status or the log.
    viewer_name = clean_viewer_name(auth.get_string());
    std::string host_two;
    if (!auth.ok || !pake.read_round_one(viewer_one) || !pake.read_round_two(viewer_two) ||
        !pake.write_round_two(host_two) || !pake.derive()) {
        // A malformed Auth or any failed PAKE step ends the attempt with a generic refusal.
        send_auth_result(connection, false, "authentication failed", 0, 0, std::string());
        return false;
    }
    // The host's tag lets the viewer check its guess: it goes out only for
    // an attempt the lock-out has counted.
    bool counted;
    {
        MutexLock lock(mutex_);
        // False means the lock-out allows no further try for this key right now.
        counted = lockout_.count_attempt(key);
    }
    if (!counted) {
        send_bye(connection, kLockedText);
        host_log("%s refused: locked", peer);
        return false;
    }
    const auto host_tag = pake.confirm_tag(false);
    connection.send(MessageType::AuthChallenge,
                    PayloadWriter().put_string(host_two).put_bytes(host_tag.data(), host_tag.size()).bytes);

    limit_receive(connection, options_.timings.auth_receive_timeout_ms, deadline_us);
    if (connection.receive(message, error) && message.type == static_cast<uint8_t>(MessageType::AuthConfirm) &&
        message.payload.size() >= 32 && pake.check_tag(true, message.payload.data())) {
        {
            MutexLock lock(mutex_);
            // Lets the lock-out know that this key proved the password.
            lockout_.succeeded(key);
        }
        host_log("%s authenticated (%s)", peer, viewer_name);
        return true;
    }
    host_log("%s refused: wrong password", peer);
    send_auth_result(connection, false, "wrong password", 0, 0, std::string());
    return false;
}

bool HostSession::ask_consent(Connection& connection, const std::string& viewer_name) {
    // Tells the viewer it is waiting and how many seconds the local user has to answer.
    connection.send(MessageType::Pending, PayloadWriter()
                                              .put_string(kPendingText)
                                              .put_u16(static_cast<uint16_t>(options_.consent_timeout_s))
                                              .bytes);
    std::string reason;
    int32_t answer;
    {
        MutexLock lock(mutex_);
        consent_answer_ = -1;
        consent_deadline_us_ = now_us() + static_cast<int64_t>(options_.consent_timeout_s) * 1'000'000;
        state_.consent_pending = true;
        // Each request gets a new id, so answer_consent can reject answers meant for an earlier
        // viewer.
        state_.consent_id = ++consent_counter_;
        state_.consent_name = viewer_name.empty() ? "unknown" : viewer_name;
        state_.consent_address = connection.peer_address;
        // A viewer leaving raises no notification, so the loop wakes at least every
        // consent_slice_ms to check the connection. answer_consent and stop() wake it at once.
        while (consent_answer_ < 0) {
            if (!running_.load()) {
                reason = kHostStopped;
                break;
            }
            if (connection.closed.load()) {
                reason = "viewer left";
                break;
            }
            const int64_t now = now_us();
            if (now >= consent_deadline_us_) {
                reason = "the remote user did not answer";
                break;
            }
            const int64_t wait_us =
                std::min<int64_t>(int64_t{options_.timings.consent_slice_ms} * 1000, consent_deadline_us_ - now + 1000);
            consent_cv_.wait_for(lock.unique_lock(), std::chrono::microseconds(wait_us));
        }
        answer = consent_answer_;
        // answer stays -1 when the loop ended on stop, on departure or on time-out, and reason
        // then keeps the text set in the loop.
        if (answer == 0) reason = "the remote user declined the connection";
        state_.consent_pending = false;
        state_.consent_name.clear();
        state_.consent_address.clear();
    }
    if (answer != 1) {
        host_log("%s not admitted: %s", connection.peer_address, reason);
        send_auth_result(connection, false, reason, 0, 0, std::string());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The session of one viewer

void HostSession::take_rights() {
    // When consent is asked, rights come from the local user's grant. Control needs exactly 1, and
    // the clipboard also needs the host option. Without consent, control is always given and the
    // clipboard follows the option.
    if (options_.always_ask) {
        MutexLock lock(mutex_);
        rights_.control.store(granted_.control == 1);
        rights_.clipboard.store(granted_.clipboard != 0 && options_.clipboard);
    } else {
        rights_.control.store(true);
        rights_.clipboard.store(options_.clipboard);
    }
    rights_.input_blocked.store(false);
}

bool HostSession::first_picture(Connection& connection, HostViewerState& viewer, CaptureFrame& frame,
                                std::string& error) {
    const HostTimings& timings = options_.timings;
    // This text is the error when no capturer factory exists. A factory that fails replaces it
    // with its own text.
    error = "no screen capturer";
    if (make_capturer_) viewer.capturer = make_capturer_(error);
    if (!viewer.capturer) return false;
    // Retries the first grab, waiting between tries, and gives up early once the host stops or the
    // viewer leaves.
    for (int i = 0; i < timings.first_grab_tries && running_.load() && !connection.closed.load(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timings.first_grab_wait_ms));
        frame.dirty = -1;
        if (viewer.capturer->grab(frame, error)) return true;
    }
    return false;
}

std::string HostSession::not_admitted_reason(const Connection& connection) const {
    // A stopping host takes precedence, then the connection's own error, then the plain departure.
    if (!running_.load()) return kHostStopped;
    const std::string error = connection.error_text();
    return error.empty() ? std::string("viewer left") : error;
}

bool HostSession::admit(Connection& connection, const std::shared_ptr<Pending>& pending, int32_t width,
                        int32_t height, std::string& reason) {
    // Once stop has begun nobody is admitted; a stop that comes later finds
    // this connection among the waiting ones and closes it.
    MutexLock lock(mutex_);
    // The check runs under the mutex that stop() holds for its sweep, so a connection is either
    // refused here or found by stop() at the Admitting stage.
    if (!running_.load() || connection.closing.load() || connection.closed.load()) {
        reason = not_admitted_reason(connection);
        return false;
    }
    pending->stage = Stage::Admitting;
    // The small limits set before the proof are raised to the full ones now that the viewer is
    // admitted.
    connection.max_frame.store(kMaxPayload);
    connection.inbox_limit.store(Connection::kInboxLimit);
    send_auth_result(connection, true, std::string(), static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                     options_.features);
    return true;
}

void HostSession::record_viewer(Connection& connection, const Monitor& monitor,
                                const std::shared_ptr<Pending>& pending, const std::string& token,
                                const std::string& viewer_name) {
    MutexLock lock(mutex_);
    // From here on stop() reaches this viewer through `viewer_`.
    pending_.remove(pending);
    viewer_ = &connection;
    session_token_ = token;
    state_.viewer_connected = true;
    state_.viewer_address = connection.peer_address;
    state_.viewer_name = viewer_name;
    state_.since_us = now_us();
    state_.control = rights_.control.load();
    state_.clipboard = rights_.clipboard.load();
    state_.input_blocked = false;
    state_.monitor = monitor;
    state_.last_error.clear();
}

void HostSession::report_lan_session(Connection& connection, HostViewer& viewer) {
    // Every peer connection here runs in TLS, so the viewer's certificate
    // names it to the server. The server may answer LanBegan with a stop for
    // this session at once: the session mutex (taken before the link's lock,
    // as status does) keeps that stop waiting until the key is the token.
    MutexLock lock(mutex_);
    std::string key =
        link_->lan_began(tls::to_hex(connection.peer_fingerprint), host_without_port(connection.peer_address));
    // The LAN key takes the place of the session token, so a stop from the server for this key
    // closes this viewer.
    session_token_ = key;
    viewer.report_to(link_.get(), std::move(key));
}

void HostSession::run_session(Connection& connection, bool direct, const std::string& token,
                              const std::shared_ptr<Pending>& pending, const std::string& viewer_name) {
    const std::string& peer = connection.peer_address;
    // A refusal has already been sent by ask_consent, so only the close is left.
    if (options_.always_ask && !ask_consent(connection, viewer_name)) {
        connection.close();
        return;
    }
    take_rights();

    HostViewer viewer(connection, rights_);
    HostViewerState& shared = viewer.shared();
    CaptureFrame frame;
    std::string capture_error;
    const bool grabbed = first_picture(connection, shared, frame, capture_error);
    // The capture failure is reported only when someone is there to hear it. If the host stopped
    // or the viewer left, the not-admitted path below gives its own reason.
    if (!grabbed && running_.load() && !connection.closed.load()) {
        host_log("capture unavailable: %s", capture_error);
        {
            MutexLock lock(mutex_);
            state_.last_error = capture_error;
        }
        send_auth_result(connection, false, "host cannot capture the screen: " + capture_error, 0, 0,
                         std::string());
        connection.close();
        return;
    }
    int32_t width = 0;
    int32_t height = 0;
    // No view size is known yet, so only max_width limits the first output size.
    host_output_size(frame.width, frame.height, options_.max_width, 0, 0, width, height);
    std::string reason;
    if (!grabbed || !admit(connection, pending, width, height, reason)) {
        if (reason.empty()) reason = not_admitted_reason(connection);
        host_log("%s not admitted: %s", peer, reason);
        send_auth_result(connection, false, reason, 0, 0, std::string());
        connection.close();
        return;
    }

    viewer.make_injector(make_injector_);
    send_monitor_list(connection, *shared.capturer);
    if (options_.clipboard) viewer.set_clipboard(clipboard());
    record_viewer(connection, shared.capturer->monitor(), pending, token, viewer_name);
    // Only direct sessions are reported to the link. Relayed ones are already known to the server
    // by their token.
    if (direct && link_) report_lan_session(connection, viewer);
    shared.show(ShownPicture{shared.capturer->monitor(), width, height});

    // Blocks until the session ends, with run_stream sending the pictures while the viewer's
    // messages are handled.
    viewer.run([this, &connection, &shared] { run_stream(connection, shared); }, make_services_,
               options_.timings.session_receive_timeout_ms);
    end_session(connection, viewer);
}

void HostSession::end_session(Connection& connection, const HostViewer& viewer) {
    // The key is empty when the session was never reported, as with relayed viewers.
    if (!viewer.lan_key().empty()) {
        std::string reason;
        // A viewer that closed or left counts as closed. Otherwise a stopping host gives
        // host_closed, and a failed receive gives lost.
        if (viewer.end_reason() == "closed" || viewer.end_reason() == "viewer left")
            reason = "closed";
        else if (!running_.load())
            reason = "host_closed";
        else
            reason = viewer.receive_failed() ? "lost" : "closed";
        link_->lan_ended(viewer.lan_key(), reason, connection_bytes(connection));
    }
    MutexLock lock(mutex_);
    viewer_ = nullptr;
    session_token_.clear();
    state_.viewer_connected = false;
    state_.viewer_address.clear();
    state_.viewer_name.clear();
    state_.input_blocked = false;
    state_.monitor = Monitor();
    state_.fps = 0;
    state_.mbps = 0;
    // The blocked-input right is cleared so that the next viewer does not inherit it.
    rights_.input_blocked.store(false);
}

void HostSession::send_monitor_list(Connection& connection, Capturer& capturer) {
    const std::vector<Monitor> monitors = capturer.monitors();
    const int index = capturer.monitor_index();
    // The count is at most 32, so it fits the one count byte.
    const size_t count = std::min(monitors.size(), kMaxMonitorsListed);
    PayloadWriter writer;
    // An index below 0 goes out as 255. Each monitor's width and height are cut to 16 bits.
    writer.put_u8(index < 0 ? 255 : static_cast<uint8_t>(index));
    writer.put_u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        writer.put_u16(static_cast<uint16_t>(monitors[i].width));
        writer.put_u16(static_cast<uint16_t>(monitors[i].height));
        writer.put_u8(monitors[i].primary ? 1 : 0);
        writer.put_string(monitors[i].name);
    }
    connection.send(MessageType::MonitorList, writer.bytes);
}

// ---------------------------------------------------------------------------
// Host clipboard

Clipboard* HostSession::clipboard() {
    MutexLock lock(clipboard_mutex_);
    // The clipboard is made at most once per start, and a failure is not retried until stop()
    // clears the flag.
    if (!clipboard_tried_ && make_clipboard_) {
        clipboard_tried_ = true;
        std::string error;
        host_clipboard_ = make_clipboard_([this](const std::string& text) { on_host_clipboard(text); }, error);
        if (!host_clipboard_) host_log("clipboard disabled: %s", error);
    }
    return host_clipboard_.get();
}

void HostSession::on_host_clipboard(const std::string& text) {
    // Texts over 1 MiB are not shared, as on the viewer's side.
    if (text.size() > kMaxClipboardText) return;
    MutexLock lock(mutex_);
    // The text is sent only while a viewer is connected and holds the clipboard right, with a
    // leading byte of 1 before the text bytes.
    if (viewer_ == nullptr || !rights_.clipboard.load()) return;
    viewer_->send(MessageType::Clipboard, PayloadWriter().put_u8(1).put_bytes(text.data(), text.size()).bytes);
}

}  // namespace remote
