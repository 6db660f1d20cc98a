#include "app/local_channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/fd.h"
#include "app/platform.h"
#include "app/single_instance.h"
#include "transport/mutex.h"

namespace remote::local {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kPiece = 65536;
constexpr int kRetryAcceptMs = 1000;

Mutex g_folder_mutex;  // guards g_system_folder
std::string g_system_folder GUARDED_BY(g_folder_mutex);

bool fill_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The user the process at the other end of a connected socket ran as when it
// connected (or, for a listening server, when it started listening).
bool peer_uid(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
    uid = cred.uid;
    return true;
}

void signal_fd(int fd) {
    const uint64_t one = 1;
    if (::write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        // The counter cannot overflow from one write per stop; it stays set.
    }
}

// Waits for events on fd or for stop_fd to be set. 1 ready, 0 time-out,
// -1 stopped or failed. timeout_ms < 0 waits without limit.
int wait_fd(int fd, short events, int stop_fd, int timeout_ms) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(p, 2, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[1].revents != 0) return -1;
        if (n == 0) return 0;
        // Readiness or an error on the socket: the next read or write tells which.
        return 1;
    }
}

void put_u32(char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint32_t get_u32(const unsigned char* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

// The system folder must be root's and closed to others' changes, so that the
// socket in it can only be root's.
// Users must be able to enter it to reach the socket, whatever the umask.
bool system_folder_ready(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return false;
    return (st.st_mode & 0755) == 0755 || ::chmod(folder.c_str(), 0755) == 0;
}

// Whether a server answers on path; a refused connection means a stale file.
bool live_server_at(const std::string& path) {
    sockaddr_un address{};
    if (!fill_address(path, address)) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    return errno == EAGAIN;  // alive, with a full queue of new connections
}

// Events waiting for the owner, and the function that tells it so.
class EventQueue {
public:
    void push(Event event) EXCLUDES(mutex_) {
        std::function<void()> wake;
        {
            MutexLock lock(mutex_);
            events_.push_back(std::move(event));
            wake = wake_;
        }
        if (wake) wake();
    }
    std::vector<Event> take() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
        events_.clear();
        return out;
    }
    void clear() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        events_.clear();
    }
    void set_wake(std::function<void()> wake) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        wake_ = std::move(wake);
    }

private:
    Mutex mutex_;  // guards events_ and wake_
    std::deque<Event> events_ GUARDED_BY(mutex_);
    std::function<void()> wake_ GUARDED_BY(mutex_);
};

Event message_event(uint32_t peer, uint8_t kind, std::string payload) {
    Event event;
    event.peer = peer;
    event.kind = kind;
    event.payload = std::move(payload);
    return event;
}

Event state_event(uint32_t peer, bool connected) {
    Event event;
    event.peer = peer;
    event.connected = connected;
    event.disconnected = !connected;
    return event;
}

}  // namespace

// One open end of a channel socket, with its stop signal that aborts reads
// and writes for good.
class Connection {
public:
    // Takes over both descriptors.
    Connection(int socket, int stop, int write_timeout_ms)
        : socket_(socket), stop_(stop), write_timeout_ms_(write_timeout_ms) {}

    // Makes the stop signal; false when it cannot be made (socket is then closed).
    static std::shared_ptr<Connection> make(Fd& socket, int write_timeout_ms) {
        Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stop.get() < 0) return nullptr;
        return std::make_shared<Connection>(socket.release(), stop.release(), write_timeout_ms);
    }

    // Ends the connection for good: wakes this end's reader and writer, and
    // the peer reads the end of the stream.
    void stop() {
        signal_fd(stop_.get());
        ::shutdown(socket_.get(), SHUT_RDWR);
    }

    // One whole frame; false at the end of the stream, on an error, on stop,
    // or when the length field is outside 1..kMaxFrame (nothing is allocated
    // for such a frame).
    bool read_frame(uint8_t& kind, std::string& payload) {
        unsigned char header[4];
        if (!read_exact(header, sizeof header)) return false;
        const uint32_t length = get_u32(header);
        if (length < 1 || length > kMaxFrame) return false;
        if (!read_exact(&kind, 1)) return false;
        payload.assign(length - 1, '\0');
        return read_exact(payload.data(), payload.size());
    }

    // One whole frame, serialised with other writers; false when the payload
    // is too long (nothing written), on stop, on an error, or when a piece
    // cannot be written within the write time-out.
    bool write_frame(uint8_t kind, const std::string& payload) EXCLUDES(write_mutex_) {
        if (payload.size() > kMaxPayload) return false;
        std::string frame(5 + payload.size(), '\0');
        put_u32(frame.data(), static_cast<uint32_t>(payload.size() + 1));
        frame[4] = static_cast<char>(kind);
        std::memcpy(frame.data() + 5, payload.data(), payload.size());
        MutexLock lock(write_mutex_);
        for (size_t done = 0; done < frame.size();) {
            const size_t piece = std::min(kPiece, frame.size() - done);
            if (!write_piece(frame.data() + done, piece)) return false;
            done += piece;
        }
        return true;
    }

private:
    bool read_exact(void* data, size_t size) {
        auto* out = static_cast<char*>(data);
        size_t done = 0;
        while (done < size) {
            if (wait_fd(socket_.get(), POLLIN, stop_.get(), -1) != 1) return false;
            const ssize_t n = ::recv(socket_.get(), out + done, std::min(kPiece, size - done), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool write_piece(const char* data, size_t size) {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(write_timeout_ms_);
        size_t done = 0;
        while (done < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (wait_fd(socket_.get(), POLLOUT, stop_.get(), left > 0 ? static_cast<int>(left) : 0) != 1)
                return false;
            const ssize_t n = ::send(socket_.get(), data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    Fd socket_;
    Fd stop_;  // an eventfd that stays readable once set
    const int write_timeout_ms_;
    Mutex write_mutex_;  // guards writing to socket_, so that frames of several threads do not interleave
};

std::string system_folder() {
    MutexLock lock(g_folder_mutex);
    return g_system_folder.empty() ? machine_run_dir() : g_system_folder;
}

void set_system_folder(const std::string& folder) {
    MutexLock lock(g_folder_mutex);
    g_system_folder = folder;
}

std::string pipe_path(const std::string& name, bool system_mode) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
    std::string folder;
    if (system_mode) {
        folder = system_folder();
    } else {
        std::string error;
        if (!user_runtime_dir(folder, error)) return {};
    }
    std::string path = folder + "/" + name + ".sock";
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
    return path;
}

std::string user_channel_name(const std::string& folder) { return "qev-connect-ui-" + folder_hash(folder); }

bool trusted_owner(uid_t uid) { return uid == ::geteuid(); }

// ---------------------------------------------------------------- server

struct Server::Impl {
    // One connected client.
    struct Peer {
        std::shared_ptr<Connection> connection;
        std::thread reader;  // started and joined by the accept thread, or joined by stop
        std::atomic<bool> done{false};  // set when the reader stops reading
    };

    explicit Impl(ChannelTimings t) : timings(t) {}

    bool open(const std::string& name, bool system, std::string& error);
    void close();
    void accept_loop();
    bool peer_allowed(int fd) const;
    void add_peer(Fd& socket);
    void read_peer(uint32_t number, Peer* peer);

    const ChannelTimings timings;
    EventQueue queue;

    mutable Mutex peers_mutex;  // guards peers and next_peer
    std::map<uint32_t, std::shared_ptr<Peer>> peers GUARDED_BY(peers_mutex);
    uint32_t next_peer GUARDED_BY(peers_mutex) = 1;  // never reset: numbers are not reused

    std::atomic<bool> running{false};
    // Set by start and cleared by stop on the owner's thread; the accept
    // thread reads them between the two.
    bool system_mode = false;
    std::string path;
    std::optional<Fd> lock_file;
    std::optional<Fd> listener;
    std::optional<Fd> stop_signal;
    std::thread acceptor;
};

bool Server::Impl::open(const std::string& name, bool system, std::string& error) {
    system_mode = system;
    path = pipe_path(name, system);
    if (path.empty() || (system && !system_folder_ready(system_folder()))) {
        error = "the channel could not be made";
        return false;
    }
    // The lock beside the socket makes one server per name; it stays locked
    // for the server's life.
    const std::string lock_path = path.substr(0, path.size() - 5) + ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const bool taken = errno == EWOULDBLOCK || errno == EACCES || errno == EPERM;
        error = taken ? "the channel is in use" : "the channel could not be made";
        return false;
    }
    if (live_server_at(path)) {
        error = "the channel is in use";
        return false;
    }
    sockaddr_un address{};
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fill_address(path, address) || socket.get() < 0 || stop.get() < 0) {
        error = "the channel could not be made";
        return false;
    }
    ::unlink(path.c_str());  // stale: nobody answers on it
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "the channel could not be made";
        return false;
    }
    // System mode: anyone may knock, the peer check decides.
    if (::chmod(path.c_str(), system ? 0666 : 0600) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        ::unlink(path.c_str());
        error = "the channel could not be made";
        return false;
    }
    lock_file.emplace(lock.release());
    listener.emplace(socket.release());
    stop_signal.emplace(stop.release());
    running = true;
    try {
        acceptor = std::thread([this] { accept_loop(); });
    } catch (...) {
        running = false;
        close();
        throw;
    }
    return true;
}

// Removes the socket file while the lock still keeps others away, then lets
// go of everything.
void Server::Impl::close() {
    if (listener) ::unlink(path.c_str());
    listener.reset();
    stop_signal.reset();
    lock_file.reset();
}

bool Server::Impl::peer_allowed(int fd) const {
    uid_t uid = 0;
    if (!peer_uid(fd, uid)) return false;
    if (!system_mode) return trusted_owner(uid);
    return uid == 0 || console_user() == uid;
}

void Server::Impl::accept_loop() {
    while (running) {
        const int ready = wait_fd(listener->get(), POLLIN, stop_signal->get(), -1);
        if (ready != 1) return;
        Fd socket(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (socket.get() < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: wait a while (or for stop) and try again.
            if (wait_fd(-1, 0, stop_signal->get(), kRetryAcceptMs) < 0) return;
            continue;
        }
        // Refused peers are closed unanswered and get no number.
        if (running && peer_allowed(socket.get())) add_peer(socket);
    }
}

void Server::Impl::add_peer(Fd& socket) {
    auto peer = std::make_shared<Peer>();
    peer->connection = Connection::make(socket, timings.write_timeout_ms);
    if (!peer->connection) return;
    uint32_t number = 0;
    std::vector<std::shared_ptr<Peer>> ended;
    {
        MutexLock lock(peers_mutex);
        for (auto it = peers.begin(); it != peers.end();) {
            if (it->second->done) {
                ended.push_back(std::move(it->second));
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
        number = next_peer++;
        peers[number] = peer;
    }
    // Their readers have stopped reading; joining takes no time and needs no lock.
    for (auto& old : ended) old->reader.join();
    // The connect event goes first, before the reader can queue a message.
    queue.push(state_event(number, true));
    try {
        peer->reader = std::thread([this, number, p = peer.get()] { read_peer(number, p); });
    } catch (...) {
        queue.push(state_event(number, false));
        peer->done = true;
    }
}

void Server::Impl::read_peer(uint32_t number, Peer* peer) {
    uint8_t kind = 0;
    std::string payload;
    while (running && peer->connection->read_frame(kind, payload)) queue.push(message_event(number, kind, std::move(payload)));
    // Done first, so that an owner who sees the disconnect no longer finds
    // the peer in peers().
    peer->done = true;
    queue.push(state_event(number, false));
}

Server::Server(ChannelTimings timings) : impl_(std::make_unique<Impl>(timings)) {}

Server::~Server() { stop(); }

bool Server::start(const std::string& name, bool system_mode, std::string& error) {
    stop();
    if (impl_->open(name, system_mode, error)) return true;
    impl_->close();
    return false;
}

void Server::stop() {
    Impl& s = *impl_;
    if (!s.running.exchange(false)) return;
    signal_fd(s.stop_signal->get());
    s.acceptor.join();
    std::map<uint32_t, std::shared_ptr<Impl::Peer>> taken;
    {
        MutexLock lock(s.peers_mutex);
        taken.swap(s.peers);
    }
    for (auto& [number, peer] : taken) peer->connection->stop();
    for (auto& [number, peer] : taken) {
        if (peer->reader.joinable()) peer->reader.join();
    }
    // A send on another thread may still hold a peer; its socket closes when
    // that send lets go.
    taken.clear();
    s.close();
    s.queue.clear();
}

bool Server::running() const { return impl_->running; }

std::vector<Event> Server::take_events() { return impl_->queue.take(); }

bool Server::send(uint32_t peer, uint8_t kind, const std::string& payload) {
    std::shared_ptr<Impl::Peer> target;
    {
        MutexLock lock(impl_->peers_mutex);
        const auto it = impl_->peers.find(peer);
        if (it == impl_->peers.end()) return false;
        target = it->second;
    }
    if (target->done) return false;
    if (target->connection->write_frame(kind, payload)) return true;
    target->connection->stop();
    return false;
}

void Server::broadcast(uint8_t kind, const std::string& payload) {
    for (const uint32_t peer : peers()) send(peer, kind, payload);
}

std::vector<uint32_t> Server::peers() const {
    std::vector<uint32_t> out;
    MutexLock lock(impl_->peers_mutex);
    for (const auto& [number, peer] : impl_->peers)
        if (!peer->done) out.push_back(number);
    return out;
}

void Server::set_wake(std::function<void()> wake) { impl_->queue.set_wake(std::move(wake)); }

// ---------------------------------------------------------------- client

struct Client::Impl {
    explicit Impl(ChannelTimings t) : timings(t) {}

    void read_loop(Connection* connection);

    const ChannelTimings timings;
    EventQueue queue;
    Mutex mutex;  // guards connection (replaced by connect and close, borrowed by send)
    std::shared_ptr<Connection> connection GUARDED_BY(mutex);
    std::thread reader;  // started by connect, joined by close (owner's thread)
    std::atomic<bool> connected{false};
};

void Client::Impl::read_loop(Connection* connection) {
    uint8_t kind = 0;
    std::string payload;
    while (connected && connection->read_frame(kind, payload)) queue.push(message_event(0, kind, std::move(payload)));
    // An end that close did not cause is reported.
    if (connected.exchange(false)) queue.push(state_event(0, false));
}

namespace {

// Connects to path, waiting for room in a busy server's queue at most twice;
// the connected non-blocking socket or -1.
int connect_socket(const std::string& path, int busy_wait_ms) {
    sockaddr_un address{};
    if (!fill_address(path, address)) return -1;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    const timeval wait{busy_wait_ms / 1000, (busy_wait_ms % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        while (!(ok = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) &&
               errno == EINTR) {
        }
        if (!ok && errno != EAGAIN) return -1;
    }
    const timeval none{0, 0};
    if (!ok || ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 ||
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
        return -1;
    return fd.release();
}

}  // namespace

Client::Client(ChannelTimings timings) : impl_(std::make_unique<Impl>(timings)) {}

Client::~Client() { close(); }

bool Client::connect(const std::string& name, bool system_mode, std::string& error) {
    close();
    Fd socket(connect_socket(pipe_path(name, system_mode), impl_->timings.busy_wait_ms));
    if (socket.get() < 0) {
        error = "no one is there";
        return false;
    }
    uid_t owner = 0;
    if (!peer_uid(socket.get(), owner) || !(system_mode ? owner == 0 : trusted_owner(owner))) {
        error = "the channel is not the one expected";
        return false;
    }
    auto connection = Connection::make(socket, impl_->timings.write_timeout_ms);
    if (!connection) {
        error = "no one is there";
        return false;
    }
    {
        MutexLock lock(impl_->mutex);
        impl_->connection = connection;
    }
    impl_->connected = true;
    try {
        impl_->reader = std::thread([impl = impl_.get(), c = connection.get()] { impl->read_loop(c); });
    } catch (...) {
        close();
        throw;
    }
    return true;
}

void Client::close() {
    Impl& c = *impl_;
    c.connected = false;
    std::shared_ptr<Connection> connection;
    {
        MutexLock lock(c.mutex);
        connection.swap(c.connection);
    }
    if (connection) connection->stop();
    if (c.reader.joinable()) c.reader.join();
    connection.reset();
    c.queue.clear();
}

bool Client::connected() const { return impl_->connected; }

bool Client::send(uint8_t kind, const std::string& payload) {
    std::shared_ptr<Connection> connection;
    {
        MutexLock lock(impl_->mutex);
        connection = impl_->connection;
    }
    if (!connection || !impl_->connected) return false;
    if (connection->write_frame(kind, payload)) return true;
    connection->stop();
    return false;
}

std::vector<Event> Client::take_events() { return impl_->queue.take(); }

void Client::set_wake(std::function<void()> wake) { impl_->queue.set_wake(std::move(wake)); }

}  // namespace remote::local
