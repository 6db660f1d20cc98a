#include "app/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/fd.h"
#include "transport/mutex.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

void pause_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A folder we own, not a link, that nobody else may enter.
bool private_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

Mutex g_places_mutex;  // guards g_places
RuntimePlaces g_places GUARDED_BY(g_places_mutex);

// A folder we own, not a link, that nobody else may change.
bool closed_to_others(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

// Makes path (or takes it when it is there) as our own folder that nobody
// else may enter; false with a short text when it is another's, a link, not
// a folder, or was open to others' changes.
bool make_own_folder(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!closed_to_others(path)) {
        error = path + " is not a folder of this user";
        return false;
    }
    if (!private_folder(path) && ::chmod(path.c_str(), 0700) != 0) {
        error = "cannot make " + path + " private";
        return false;
    }
    return true;
}

bool fill_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred &&
           cred.uid == ::geteuid();
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable; false at the deadline.
bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// Whether the peer has closed its end for good, not only its sending side.
bool peer_gone(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
}

// One answer byte without waiting; false when the peer has gone.
bool send_answer(int fd, uint8_t answer) {
    for (;;) {
        const ssize_t n = ::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string folder_hash(const std::string& folder) {
    uint64_t state = 0x14650fb0739d0383ull;
    for (unsigned char byte : folder) state = (state ^ byte) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state));
    return text;
}

void set_runtime_places(const RuntimePlaces& places) {
    MutexLock lock(g_places_mutex);
    g_places = places;
}

bool user_runtime_dir(std::string& dir, std::string& error) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/' && private_folder(xdg)) {
        dir = xdg;
        return true;
    }
    RuntimePlaces places;
    {
        MutexLock lock(g_places_mutex);
        places = g_places;
    }
    const std::string shared = places.shared_root + "/qev-connect-" + std::to_string(::geteuid());
    if (make_own_folder(shared, error)) {
        dir = shared;
        return true;
    }
    // Someone else holds the shared name: the configuration folder is ours
    // alone, and every program of this folder looks there next.
    if (places.own_folder.empty()) return false;
    if (!closed_to_others(places.own_folder)) {
        error += "; " + places.own_folder + " is not a folder of this user";
        return false;
    }
    const std::string own = places.own_folder + "/run";
    if (!make_own_folder(own, error)) return false;
    dir = own;
    return true;
}

SingleInstance::SingleInstance(std::string runtime_dir, InstanceTimings timings)
    : runtime_dir_(std::move(runtime_dir)), timings_(timings) {}

SingleInstance::~SingleInstance() {
    if (receiver_.joinable()) {
        const char stop = 1;
        if (::write(stop_pipe_[1], &stop, 1) != 1) {
            // The receiver also wakes when the pipe breaks below.
        }
        receiver_.join();
    }
    for (int& fd : stop_pipe_)
        if (fd >= 0) ::close(std::exchange(fd, -1));
    if (listen_fd_ >= 0) {
        // Still holding the lock: the socket is ours to remove.
        ::unlink(socket_path_.c_str());
        ::close(listen_fd_);
    }
    // The lock file stays; removing it would let two starts lock different files.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::take_lock() {
    Fd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    lock_fd_ = fd.release();
    return true;
}

bool SingleInstance::listen_socket() {
    sockaddr_un address{};
    if (!fill_address(socket_path_, address)) return false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    // We hold the lock, so a socket file left here belongs to an instance
    // that ended without removing it.
    ::unlink(socket_path_.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    if (::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
        ::unlink(socket_path_.c_str());
        return false;
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ::unlink(socket_path_.c_str());
        return false;
    }
    listen_fd_ = fd.release();
    receiver_ = std::thread([this] { receive_loop(); });
    return true;
}

int SingleInstance::hand_over(const std::string& message, bool& found) {
    found = false;
    sockaddr_un address{};
    if (!fill_address(socket_path_, address)) return -1;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    found = true;
    // Commands carry passwords: they go only to an instance of our own user.
    if (!peer_is_us(fd.get())) return -1;
    if (!send_all(fd.get(), message)) return -1;
    ::shutdown(fd.get(), SHUT_WR);
    if (!wait_readable(fd.get(), Clock::now() + std::chrono::milliseconds(timings_.answer_timeout_ms))) return -1;
    uint8_t answer = 0;
    if (::recv(fd.get(), &answer, 1, 0) != 1) return -1;
    return answer;
}

bool SingleInstance::start(const std::string& folder, const std::string& command, const std::string& build_tag,
                           const std::string& instance_name) {
    build_tag_ = build_tag;
    std::string error;
    if (runtime_dir_.empty() && !user_runtime_dir(runtime_dir_, error)) {
        std::fprintf(stderr, "single instance: %s\n", error.c_str());
        return true;  // primary, but nobody can find it
    }
    const std::string stem = runtime_dir_ + "/" + instance_name + "-" + folder_hash(folder);
    lock_path_ = stem + ".lock";
    socket_path_ = stem + ".sock";

    // The first to lock is the primary instance.
    if (!take_lock()) {
        if (errno != EWOULDBLOCK) {
            std::fprintf(stderr, "single instance: cannot lock %s: %s\n", lock_path_.c_str(), std::strerror(errno));
        } else if (!hand_over_and_wait(command + kTagSeparator + build_tag)) {
            return false;
        }
    }
    if (lock_fd_ >= 0 && !listen_socket())
        std::fprintf(stderr, "single instance: cannot listen on %s\n", socket_path_.c_str());
    return true;
}

bool SingleInstance::hand_over_and_wait(const std::string& message) {
    bool found = false;
    int answer = -1;
    for (int i = 0; i < timings_.find_tries && !found; ++i) {
        answer = hand_over(message, found);
        if (!found) pause_ms(timings_.pause_ms);
    }
    // Taken, refused, or no trustworthy answer: the running instance stays.
    if (found && answer != kHandOverReplacing) return false;
    // It gives way to this build, or never showed its socket: wait for it to end.
    for (int i = 0; i < timings_.wait_tries; ++i) {
        if (take_lock()) return true;
        pause_ms(timings_.pause_ms);
    }
    return false;
}

// One connected peer whose message is still coming.
struct SingleInstance::Waiting {
    explicit Waiting(int socket) : fd(socket) {}
    Fd fd;
    std::string message;
    Clock::time_point deadline;
};

void SingleInstance::receive_loop() {
    std::vector<std::unique_ptr<Waiting>> waiting;  // oldest first
    std::vector<pollfd> polled;
    for (;;) {
        polled.assign({{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}});
        auto next = Clock::time_point::max();
        for (const auto& peer : waiting) {
            polled.push_back({peer->fd.get(), POLLIN, 0});
            next = std::min(next, peer->deadline);
        }
        if (::poll(polled.data(), polled.size(), waiting.empty() ? -1 : remaining_ms(next)) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (polled[1].revents != 0) return;
        if (polled[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        // A peer still silent at its deadline is closed unanswered.
        const auto now = Clock::now();
        std::vector<std::unique_ptr<Waiting>> kept;
        for (size_t i = 0; i < waiting.size(); ++i) {
            const bool done = polled[2 + i].revents != 0 ? !read_peer(*waiting[i]) : now >= waiting[i]->deadline;
            if (!done) kept.push_back(std::move(waiting[i]));
        }
        waiting.swap(kept);
        if (polled[0].revents & POLLIN) accept_peer(waiting);
    }
}

void SingleInstance::accept_peer(std::vector<std::unique_ptr<Waiting>>& waiting) {
    auto peer = std::make_unique<Waiting>(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer->fd.get() < 0 || !peer_is_us(peer->fd.get())) return;  // closed unanswered
    peer->deadline = Clock::now() + std::chrono::milliseconds(timings_.receive_timeout_ms);
    // What came already is read at once; a peer that has all of it sent is
    // answered now.
    if (!read_peer(*peer)) return;
    if (waiting.size() >= kMaxWaitingPeers) waiting.erase(waiting.begin());
    waiting.push_back(std::move(peer));
}

bool SingleInstance::read_peer(Waiting& peer) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n < 0) return false;
        if (n == 0) {
            answer(peer);
            return false;
        }
        peer.message.append(buffer, static_cast<size_t>(n));
        if (peer.message.size() > kMaxHandOverBytes) {
            send_answer(peer.fd.get(), kHandOverRefused);
            return false;
        }
    }
}

// The whole message has come (the peer ended its sending side). An empty
// message is no command; and a command counts only while its sender waits
// for the answer: a start that went away, perhaps in the middle of its
// message, changes nothing.
void SingleInstance::answer(Waiting& peer) {
    if (peer.message.empty()) {
        send_answer(peer.fd.get(), kHandOverRefused);
        return;
    }
    const size_t separator = peer.message.rfind(kTagSeparator);
    const std::string command = separator == std::string::npos ? peer.message : peer.message.substr(0, separator);
    const std::string tag = separator == std::string::npos ? std::string() : peer.message.substr(separator + 1);
    if (peer_gone(peer.fd.get())) return;
    const bool same_build = tag == build_tag_;
    // Queued before the answer goes: a start that has its answer finds its
    // command waiting.
    queue(same_build ? command : "replace");
    send_answer(peer.fd.get(), same_build ? kHandOverTaken : kHandOverReplacing);
}

void SingleInstance::queue(std::string command) {
    {
        MutexLock lock(mutex_);
        queue_.push_back(std::move(command));
    }
    arrived_.notify_all();
    if (wake_) wake_();
}

// Called on every turn of the main loop: a look at the queue, without the
// condition variable's timed wait (a system call even when it expires at once).
bool SingleInstance::next_command(std::string& command) {
    MutexLock lock(mutex_);
    if (queue_.empty()) return false;
    command = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

bool SingleInstance::wait_command(std::string& command, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    MutexLock lock(mutex_);
    while (queue_.empty()) {
        if (arrived_.wait_until(lock.unique_lock(), deadline) == std::cv_status::timeout && queue_.empty())
            return false;
    }
    command = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

}  // namespace remote
