#include "app/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/fd.h"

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

bool user_runtime_dir(std::string& dir, std::string& error) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/' && private_folder(xdg)) {
        dir = xdg;
        return true;
    }
    const std::string fallback = "/tmp/qev-connect-" + std::to_string(::geteuid());
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + fallback + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        error = fallback + " is not a folder of this user";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(fallback.c_str(), 0700) != 0) {
        error = "cannot make " + fallback + " private";
        return false;
    }
    dir = fallback;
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

void SingleInstance::receive_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (p[0].revents & POLLIN) {
            Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() >= 0) serve_peer(peer.get());
        }
    }
}

void SingleInstance::serve_peer(int fd) {
    if (!peer_is_us(fd)) return;  // closed unanswered
    const auto deadline = Clock::now() + std::chrono::milliseconds(timings_.receive_timeout_ms);
    std::string message;
    char buffer[1024];
    bool complete = false;
    while (message.size() <= kMaxHandOverBytes && wait_readable(fd, deadline)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            complete = true;
            break;
        }
        message.append(buffer, static_cast<size_t>(n));
    }
    uint8_t answer = kHandOverRefused;
    if (complete && message.size() <= kMaxHandOverBytes) {
        const size_t separator = message.rfind(kTagSeparator);
        const std::string command = separator == std::string::npos ? message : message.substr(0, separator);
        const std::string tag = separator == std::string::npos ? std::string() : message.substr(separator + 1);
        if (tag == build_tag_) {
            queue(command);
            answer = kHandOverTaken;
        } else {
            queue("replace");
            answer = kHandOverReplacing;
        }
    }
    send_all(fd, std::string(1, static_cast<char>(answer)));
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
