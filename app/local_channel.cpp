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

// Events waiting for the owner, and the function that tells it so. The
// bytes of the waiting payloads are counted, so that the server stops reading
// while its owner falls behind.
class EventQueue {
public:
    void push(Event event) EXCLUDES(mutex_) {
        std::function<void()> wake;
        {
            MutexLock lock(mutex_);
            bytes_ += event.payload.size();
            events_.push_back(std::move(event));
            wake = wake_;
        }
        if (wake) wake();
    }
    std::vector<Event> take() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
        events_.clear();
        bytes_ = 0;
        return out;
    }
    void clear() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        events_.clear();
        bytes_ = 0;
    }
    size_t bytes() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return bytes_;
    }
    void set_wake(std::function<void()> wake) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        wake_ = std::move(wake);
    }

private:
    mutable Mutex mutex_;  // guards events_, bytes_ and wake_
    std::deque<Event> events_ GUARDED_BY(mutex_);
    size_t bytes_ GUARDED_BY(mutex_) = 0;  // payload bytes in events_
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

// One frame's bytes on the socket; false when the payload is too long.
bool make_frame(uint8_t kind, const std::string& payload, std::string& frame) {
    if (payload.size() > kMaxPayload) return false;
    frame.assign(5 + payload.size(), '\0');
    put_u32(frame.data(), static_cast<uint32_t>(payload.size() + 1));
    frame[4] = static_cast<char>(kind);
    std::memcpy(frame.data() + 5, payload.data(), payload.size());
    return true;
}

// Gathers frames from a stream's bytes as they arrive. A payload is held only
// as far as its bytes have come, never larger than its announced length: a
// length field alone costs nothing.
class FrameReader {
public:
    struct Frame {
        uint8_t kind = 0;
        std::string payload;
    };

    // Takes all of data; complete frames go to out. False when a length field
    // is outside 1..kMaxFrame (the stream is then unusable).
    bool feed(const char* data, size_t size, std::vector<Frame>& out) {
        while (size > 0) {
            size_t used = 0;
            if (header_size_ < sizeof header_) {
                used = std::min(sizeof header_ - header_size_, size);
                std::memcpy(header_ + header_size_, data, used);
                header_size_ += used;
                if (header_size_ >= 4 && !length_ok()) return false;
            } else {
                used = std::min(payload_left(), size);
                grow(used);
                payload_.append(data, used);
            }
            data += used;
            size -= used;
            if (header_size_ == sizeof header_ && payload_left() == 0) {
                out.push_back({static_cast<uint8_t>(header_[4]), std::move(payload_)});
                payload_ = std::string();
                header_size_ = 0;
            }
        }
        return true;
    }

    // Whether part of a frame has come and the rest has not.
    bool inside_frame() const { return header_size_ > 0; }

private:
    uint32_t length() const { return get_u32(header_); }
    bool length_ok() const { return length() >= 1 && length() <= kMaxFrame; }
    size_t payload_left() const { return length() - 1 - payload_.size(); }
    // Room for more bytes, doubling as they come, capped at the announced size.
    void grow(size_t more) {
        const size_t need = payload_.size() + more;
        if (need <= payload_.capacity()) return;
        payload_.reserve(std::min<size_t>(length() - 1, std::max(need, 2 * payload_.capacity())));
    }

    unsigned char header_[5] = {};  // the length field and the kind
    size_t header_size_ = 0;
    std::string payload_;
};

}  // namespace

// The client's end of a channel socket, with its stop signal that aborts
// reads and writes for good.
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

    // The frames that come next, at least one; false at the end of the
    // stream, on an error, on stop, or when a length field is outside
    // 1..kMaxFrame.
    bool read_frames(std::vector<FrameReader::Frame>& frames) {
        char buffer[kPiece];
        if (stopped_) return false;
        while (frames.empty()) {
            if (wait_fd(socket_.get(), POLLIN, stop_.get(), -1) != 1) return false;
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            // The frames before a bad length field still count.
            if (!reader_.feed(buffer, static_cast<size_t>(n), frames)) {
                stopped_ = true;
                return !frames.empty();
            }
        }
        return true;
    }

    // One whole frame, serialised with other writers; false when the payload
    // is too long (nothing written), on stop, on an error, or when a piece
    // cannot be written within the write time-out.
    bool write_frame(uint8_t kind, const std::string& payload) EXCLUDES(write_mutex_) {
        std::string frame;
        if (!make_frame(kind, payload, frame)) return false;
        MutexLock lock(write_mutex_);
        for (size_t done = 0; done < frame.size();) {
            const size_t piece = std::min(kPiece, frame.size() - done);
            if (!write_piece(frame.data() + done, piece)) return false;
            done += piece;
        }
        return true;
    }

private:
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
    FrameReader reader_;    // used by the one reading thread only
    bool stopped_ = false;  // the reader met a bad length field; reading thread only
    Mutex write_mutex_;   // guards writing to socket_, so that frames of several threads do not interleave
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

namespace {

// Frames waiting to be written to one peer. The owner's sends queue them; the
// server's thread takes them one at a time and writes them as the peer reads.
// A broadcast queues the same frame for every peer.
class Outbox {
public:
    // False, queueing nothing, when the frame would take the unwritten bytes
    // past limit.
    bool push(std::shared_ptr<const std::string> frame, size_t limit) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (frame->size() > limit || bytes_ > limit - frame->size()) return false;
        bytes_ += frame->size();
        frames_.push_back(std::move(frame));
        return true;
    }

    // Server's thread: writes what it can without waiting. Sets wrote when a
    // byte went out; false when the socket failed.
    bool write(int fd, bool& wrote) EXCLUDES(mutex_) {
        wrote = false;
        for (;;) {
            if (!writing_ || written_ == writing_->size()) {
                writing_.reset();
                written_ = 0;
                MutexLock lock(mutex_);
                if (frames_.empty()) return true;
                writing_ = std::move(frames_.front());
                frames_.pop_front();
            }
            const ssize_t n =
                ::send(fd, writing_->data() + written_, writing_->size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) return false;
            written_ += static_cast<size_t>(n);
            wrote = true;
            MutexLock lock(mutex_);
            bytes_ -= static_cast<size_t>(n);
        }
    }

    bool empty() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return bytes_ == 0;
    }

private:
    mutable Mutex mutex_;  // guards frames_ and bytes_
    std::deque<std::shared_ptr<const std::string>> frames_ GUARDED_BY(mutex_);
    size_t bytes_ GUARDED_BY(mutex_) = 0;  // unwritten bytes, writing_'s rest among them
    // The frame being written and how much of it is out; server's thread only.
    std::shared_ptr<const std::string> writing_;
    size_t written_ = 0;
};

constexpr size_t kReadPerTurn = 4 * kPiece;  // per peer and turn, so that one busy peer cannot hold the others
constexpr size_t kAcceptPerTurn = 64;
// While the owner has not taken this many payload bytes, peers are not read.
constexpr size_t kMaxUntakenBytes = 4 * kMaxFrame;

}  // namespace

struct Server::Impl {
    // One connected client. The owner's thread touches only number, ending
    // and outbox; the rest belongs to the server's thread.
    struct Peer {
        uint32_t number = 0;
        uid_t uid = 0;
        std::unique_ptr<Fd> socket;
        FrameReader reader;
        std::optional<SteadyClock::time_point> frame_begun;    // a frame is partly read since then
        std::optional<SteadyClock::time_point> write_stalled;  // output waits without progress since then
        std::atomic<bool> ending{false};  // set by a send that failed: the server's thread ends the peer
        Outbox outbox;
    };

    Impl(ChannelTimings t, ChannelLimits l) : timings(t), limits(l) {}

    bool open(const std::string& name, bool system, std::string& error);
    void close();
    void wake_thread();

    // The server's thread.
    void serve();
    int next_wait_ms(SteadyClock::time_point now, bool may_read) const;
    void accept_peers(SteadyClock::time_point now);
    bool peer_allowed(int fd, uid_t& uid) const;
    bool room_for(uid_t uid) const;
    void add_peer(std::unique_ptr<Fd> socket, uid_t uid);
    // One turn's work on one peer; false when it has ended.
    bool serve_peer(Peer& peer, short revents, bool may_read, SteadyClock::time_point now);
    bool read_peer(Peer& peer, SteadyClock::time_point now);
    bool write_peer(Peer& peer, SteadyClock::time_point now);
    void end_peer(const std::shared_ptr<Peer>& peer);
    void end_all();

    const ChannelTimings timings;
    const ChannelLimits limits;
    EventQueue queue;

    mutable Mutex peers_mutex;  // guards peers
    // The peers not ended, for the owner's sends; the server's thread adds
    // and removes them.
    std::map<uint32_t, std::shared_ptr<Peer>> peers GUARDED_BY(peers_mutex);

    // The server's thread only, between start and stop.
    std::vector<std::shared_ptr<Peer>> serving;
    std::map<uid_t, size_t> per_user;  // peers of serving by user
    uint32_t next_peer = 1;            // never reset: numbers are not reused
    std::optional<SteadyClock::time_point> accept_paused_until;

    std::atomic<bool> running{false};
    // Set by start and cleared by stop on the owner's thread; the server's
    // thread reads them between the two.
    bool system_mode = false;
    std::string path;
    std::optional<Fd> lock_file;
    std::optional<Fd> listener;
    std::optional<Fd> stop_signal;
    std::optional<Fd> wake_signal;  // an eventfd: queued frames, an ended peer, or events taken
    std::thread worker;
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
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fill_address(path, address) || socket.get() < 0 || stop.get() < 0 || wake.get() < 0) {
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
    wake_signal.emplace(wake.release());
    running = true;
    try {
        worker = std::thread([this] { serve(); });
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
    wake_signal.reset();
    lock_file.reset();
}

void Server::Impl::wake_thread() {
    if (wake_signal) signal_fd(wake_signal->get());
}

void Server::Impl::serve() {
    std::vector<pollfd> polled;
    while (running) {
        const bool may_read = queue.bytes() < kMaxUntakenBytes;
        auto now = SteadyClock::now();
        const bool may_accept = !accept_paused_until || now >= *accept_paused_until;
        polled.assign({{stop_signal->get(), POLLIN, 0}, {wake_signal->get(), POLLIN, 0},
                       {may_accept ? listener->get() : -1, POLLIN, 0}});
        for (const auto& peer : serving) {
            const short events = static_cast<short>((may_read ? POLLIN : 0) | (peer->outbox.empty() ? 0 : POLLOUT));
            // Not even a hang-up is of use while the peer is neither read nor written.
            polled.push_back({events != 0 ? peer->socket->get() : -1, events, 0});
        }
        if (::poll(polled.data(), polled.size(), next_wait_ms(now, may_read)) < 0 && errno != EINTR) return;
        if (polled[0].revents != 0) return;
        uint64_t count = 0;
        if (polled[1].revents != 0 && ::read(wake_signal->get(), &count, sizeof count) < 0) {
            // Nothing to take: another turn reads it.
        }
        now = SteadyClock::now();
        // Peers first, in the order they came, then the new ones.
        std::vector<std::shared_ptr<Peer>> kept;
        kept.reserve(serving.size());
        for (size_t i = 0; i < serving.size(); ++i) {
            if (serve_peer(*serving[i], polled[3 + i].revents, may_read, now))
                kept.push_back(serving[i]);
            else
                end_peer(serving[i]);
        }
        serving.swap(kept);
        if (polled[2].revents != 0) accept_peers(now);
    }
}

// Until the nearest stall deadline or the end of a pause in accepting; -1
// without any. A frame's time does not run while peers are not read.
int Server::Impl::next_wait_ms(SteadyClock::time_point now, bool may_read) const {
    std::optional<SteadyClock::time_point> next = accept_paused_until;
    const auto nearer = [&next](SteadyClock::time_point at) {
        if (!next || at < *next) next = at;
    };
    for (const auto& peer : serving) {
        if (may_read && peer->frame_begun) nearer(*peer->frame_begun + std::chrono::milliseconds(timings.frame_timeout_ms));
        if (peer->write_stalled) nearer(*peer->write_stalled + std::chrono::milliseconds(timings.write_timeout_ms));
    }
    if (!next) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 60000));
}

void Server::Impl::accept_peers(SteadyClock::time_point now) {
    accept_paused_until.reset();
    for (size_t i = 0; i < kAcceptPerTurn && running; ++i) {
        auto socket = std::make_unique<Fd>(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (socket->get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: try again a while later.
            if (errno != EAGAIN) accept_paused_until = now + std::chrono::milliseconds(kRetryAcceptMs);
            return;
        }
        // Refused peers, and those past the limits, are closed unanswered and
        // get no number.
        uid_t uid = 0;
        if (peer_allowed(socket->get(), uid) && room_for(uid)) add_peer(std::move(socket), uid);
    }
}

bool Server::Impl::peer_allowed(int fd, uid_t& uid) const {
    if (!peer_uid(fd, uid)) return false;
    if (!system_mode) return trusted_owner(uid);
    return uid == 0 || console_user() == uid;
}

bool Server::Impl::room_for(uid_t uid) const {
    const auto it = per_user.find(uid);
    const size_t of_user = it == per_user.end() ? 0 : it->second;
    return serving.size() < limits.peers && of_user < limits.peers_per_user;
}

void Server::Impl::add_peer(std::unique_ptr<Fd> socket, uid_t uid) {
    auto peer = std::make_shared<Peer>();
    peer->number = next_peer++;
    peer->uid = uid;
    peer->socket = std::move(socket);
    {
        MutexLock lock(peers_mutex);
        peers[peer->number] = peer;
    }
    serving.push_back(peer);
    ++per_user[uid];
    // The connect event goes first, before any of the peer's messages.
    queue.push(state_event(peer->number, true));
}

bool Server::Impl::serve_peer(Peer& peer, short revents, bool may_read, SteadyClock::time_point now) {
    if (peer.ending) return false;
    if (!may_read) return write_peer(peer, now);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_peer(peer, now)) return false;
    if (peer.frame_begun && now - *peer.frame_begun >= std::chrono::milliseconds(timings.frame_timeout_ms))
        return false;
    return write_peer(peer, now);
}

// Reads what has come, up to a turn's share; false at the end of the stream,
// on an error or a bad length field.
bool Server::Impl::read_peer(Peer& peer, SteadyClock::time_point now) {
    char buffer[kPiece];
    std::vector<FrameReader::Frame> frames;
    for (size_t done = 0; done < kReadPerTurn;) {
        const ssize_t n = ::recv(peer.socket->get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) return false;
        // The frames before a bad length field still count.
        const bool good = peer.reader.feed(buffer, static_cast<size_t>(n), frames);
        const bool completed = !frames.empty();
        for (auto& frame : frames) queue.push(message_event(peer.number, frame.kind, std::move(frame.payload)));
        frames.clear();
        if (!good) return false;
        done += static_cast<size_t>(n);
        // A frame's time starts with its first byte.
        if (!peer.reader.inside_frame())
            peer.frame_begun.reset();
        else if (completed || !peer.frame_begun)
            peer.frame_begun = now;
    }
    return true;
}

// Writes what is queued without waiting; false on an error or when the
// output has waited the write time-out without a byte going out.
bool Server::Impl::write_peer(Peer& peer, SteadyClock::time_point now) {
    bool wrote = false;
    if (!peer.outbox.write(peer.socket->get(), wrote)) return false;
    if (peer.outbox.empty() || wrote) {
        peer.write_stalled.reset();
        if (!peer.outbox.empty()) peer.write_stalled = now;
        return true;
    }
    if (!peer.write_stalled) peer.write_stalled = now;
    return now - *peer.write_stalled < std::chrono::milliseconds(timings.write_timeout_ms);
}

void Server::Impl::end_peer(const std::shared_ptr<Peer>& peer) {
    peer->ending = true;
    // Removed first, so that an owner who sees the disconnect no longer
    // finds the peer in peers().
    {
        MutexLock lock(peers_mutex);
        peers.erase(peer->number);
    }
    if (--per_user[peer->uid] == 0) per_user.erase(peer->uid);
    peer->socket->close();
    queue.push(state_event(peer->number, false));
}

void Server::Impl::end_all() {
    {
        MutexLock lock(peers_mutex);
        peers.clear();
    }
    serving.clear();
    per_user.clear();
    accept_paused_until.reset();
}

Server::Server(ChannelTimings timings, ChannelLimits limits) : impl_(std::make_unique<Impl>(timings, limits)) {}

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
    s.worker.join();
    // A send on the owner's thread may still hold a peer; its socket closes
    // when that send lets go.
    s.end_all();
    s.close();
    s.queue.clear();
}

bool Server::running() const { return impl_->running; }

std::vector<Event> Server::take_events() {
    const bool held_back = impl_->queue.bytes() >= kMaxUntakenBytes;
    std::vector<Event> events = impl_->queue.take();
    // The server's thread may read its peers again.
    if (held_back) impl_->wake_thread();
    return events;
}

bool Server::send(uint32_t peer, uint8_t kind, const std::string& payload) {
    auto frame = std::make_shared<std::string>();
    const bool made = make_frame(kind, payload, *frame);
    std::shared_ptr<Impl::Peer> target;
    {
        MutexLock lock(impl_->peers_mutex);
        const auto it = impl_->peers.find(peer);
        if (it == impl_->peers.end()) return false;
        target = it->second;
    }
    if (target->ending) return false;
    const bool queued = made && target->outbox.push(std::move(frame), impl_->limits.queued_bytes);
    if (!queued) target->ending = true;
    impl_->wake_thread();
    return queued;
}

void Server::broadcast(uint8_t kind, const std::string& payload) {
    auto frame = std::make_shared<std::string>();
    const bool made = make_frame(kind, payload, *frame);
    std::vector<std::shared_ptr<Impl::Peer>> targets;
    {
        MutexLock lock(impl_->peers_mutex);
        for (const auto& [number, peer] : impl_->peers) targets.push_back(peer);
    }
    for (const auto& target : targets) {
        if (target->ending) continue;
        if (!made || !target->outbox.push(frame, impl_->limits.queued_bytes)) target->ending = true;
    }
    impl_->wake_thread();
}

std::vector<uint32_t> Server::peers() const {
    std::vector<uint32_t> out;
    MutexLock lock(impl_->peers_mutex);
    for (const auto& [number, peer] : impl_->peers)
        if (!peer->ending) out.push_back(number);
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
    std::vector<FrameReader::Frame> frames;
    while (connected && connection->read_frames(frames)) {
        for (auto& frame : frames) queue.push(message_event(0, frame.kind, std::move(frame.payload)));
        frames.clear();
    }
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
