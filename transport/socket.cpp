// POSIX implementation of the socket layer. Every socket is created with
// close-on-exec (shells are forked from this process), every send passes
// MSG_NOSIGNAL so a vanished peer never raises SIGPIPE, and calls that an
// interrupting signal can cut short are retried.
#include "transport/socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace remote {

namespace {

// True for the codes meaning "try again once the socket is ready"; callers wait or loop on these
// instead of failing.
bool would_block(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
}

// Milliseconds to wait for a deadline that has not passed yet: never 0, and
// never ending much before the deadline.
int wait_ms_until(int64_t deadline_us, int64_t now) {
    // Integer division rounds down, so 1 is added: 2,500 us left gives 2 + 1 = 3 ms, and 999 us
    // gives 0 + 1 = 1 ms, never a zero wait that would spin. Capped because poll takes an int.
    int64_t ms = (deadline_us - now) / 1000 + 1;
    if (ms > INT_MAX) ms = INT_MAX;
    return static_cast<int>(ms);
}

// poll() that resumes after an interrupting signal with the time that is left.
int poll_retry(pollfd* fds, nfds_t count, int timeout_ms) {
    // A negative timeout means wait without limit, so no deadline is kept; otherwise the deadline
    // lets a retry after EINTR wait only for the time still left.
    const int64_t deadline = timeout_ms < 0 ? 0 : now_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
        int r = ::poll(fds, count, timeout_ms);
        if (r >= 0 || errno != EINTR) return r;
        if (timeout_ms >= 0) {
            int64_t now = now_us();
            if (now >= deadline) return 0;
            // The time left is truncated to whole ms: 1,500 us left gives 1 ms, and under 1 ms
            // gives 0, which polls once and returns at once.
            timeout_ms = static_cast<int>((deadline - now) / 1000);
        }
    }
}

// The result of setsockopt is not looked at.
void set_int_option(Socket s, int level, int name, int value) {
    ::setsockopt(s, level, name, &value, sizeof value);
}

void set_tcp_options(Socket s) {
    // TCP_NODELAY sends small writes at once instead of holding them back, and SO_KEEPALIVE lets
    // the kernel notice a peer that vanished without closing.
    set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1);
}

// Errors of accept() that belong to one incoming connection (it was reset
// or its route went away before we took it), not to the listening socket.
bool transient_accept_error(int code) {
    switch (code) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

}  // namespace

// steady_clock is used, so changes to the wall clock never move a deadline.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Port gets the default and host is cleared first, so both hold defined values on every return.
// "[::1]:22" gives "::1" and "22"; "[::1]" keeps the default port; "box:80" gives "box" and "80";
// "fe80::1", with several colons and no brackets, is the whole host with the default port; "box:"
// and ":80" return false.
bool split_host_port(const std::string& text, uint16_t default_port, std::string& host, std::string& port) {
    port = std::to_string(default_port);
    host.clear();
    if (text.empty()) return false;
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            // Anything after the closing bracket other than ":port" makes the text invalid, as in
            // "[::1]x".
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
        }
        return !host.empty();
    }
    size_t colon = text.find(':');
    // Exactly one colon splits host from port; more than one means an IPv6 address without
    // brackets.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        host = text;
    }
    return !host.empty() && !port.empty();
}

// Falls back to the text unchanged when it cannot be parsed, whereas host_part returns empty.
std::string host_without_port(const std::string& text) {
    std::string host, port;
    if (split_host_port(text, 0, host, port)) return host;
    return text;
}

std::string host_part(const std::string& text) {
    std::string host, port;
    if (split_host_port(text, 0, host, port)) return host;
    return {};
}

// Gives "a.b.c.d:port" or "[v6]:port" and empty for other families. The record is copied by its
// family's size, so it must be at least that long. When inet_ntop fails the address part is empty
// but the port is still appended.
std::string address_text(const sockaddr* address) {
    if (address == nullptr) return {};
    // 65 bytes hold the longest IPv6 text and its terminator.
    char buffer[65] = {};
    if (address->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        if (!::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer)) buffer[0] = 0;
        return std::string(buffer) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    // Only an IPv6 address is read as one: a record of another family may be
    // shorter than sockaddr_in6.
    if (address->sa_family != AF_INET6) return {};
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer)) buffer[0] = 0;
    return "[" + std::string(buffer) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

void close_socket(Socket s) {
    // close() is never retried on EINTR: on Linux the descriptor is gone
    // either way, and a retry could close a descriptor reused by another thread.
    if (s != kInvalidSocket) ::close(s);
}

void shutdown_socket(Socket s) {
    if (s != kInvalidSocket) ::shutdown(s, SHUT_RDWR);
}

// Changes only O_NONBLOCK and skips the second fcntl when the flag already has the wanted state;
// false when either call fails.
bool set_nonblocking(Socket s, bool on) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return false;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags) return true;
    return ::fcntl(s, F_SETFL, wanted) == 0;
}

void set_stream_options(Socket s) {
    set_tcp_options(s);
}

int poll_socket(Socket s, bool want_read, bool want_write, int timeout_ms) {
    pollfd entry{};
    entry.fd = s;
    entry.events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    int r = poll_retry(&entry, 1, timeout_ms);
    if (r < 0) return -1;
    if (r == 0) return 0;
    // POLLIN alone gives 1, and so does POLLHUP alone, since neither POLLOUT nor POLLERR is set.
    // POLLOUT alone gives 2, and POLLOUT with POLLIN gives 3. POLLERR alone gives 3, because it is
    // in both masks.
    short ev = entry.revents;
    // POLLNVAL means s is not an open descriptor.
    if (ev & POLLNVAL) return -1;
    if (!(ev & (POLLOUT | POLLERR))) return 1;
    if (ev & (POLLIN | POLLPRI | POLLERR | POLLHUP)) return 3;
    return 2;
}

int poll_socket_cancellable(Socket s, bool want_read, bool want_write, int timeout_ms,
                            const std::atomic<bool>* cancel) {
    if (cancel == nullptr) return poll_socket(s, want_read, want_write, timeout_ms);
    // A negative timeout is taken as 0: one poll without waiting, then its result.
    const int64_t deadline = now_us() + int64_t{timeout_ms < 0 ? 0 : timeout_ms} * 1000;
    for (;;) {
        if (cancel->load()) return -2;
        // left_ms rounds up and each slice is at most kCancelSliceMs. For 120 ms this polls 50 ms,
        // then 50 ms, then about 20 ms, which fits one slice, so that poll's result is returned
        // whatever it is.
        const int64_t left_ms = (deadline - now_us() + 999) / 1000;
        const int r = poll_socket(s, want_read, want_write,
                                  static_cast<int>(std::clamp<int64_t>(left_ms, 0, kCancelSliceMs)));
        // Cancel is checked after every poll too, so a cancel that arrived during the last slice
        // wins over a ready socket.
        if (r != 0 || left_ms <= kCancelSliceMs) return cancel->load() ? -2 : r;
    }
}

int send_some(Socket s, const void* data, size_t length) {
    // Capped so that the byte count fits the int result; the caller sends the rest later.
    if (length > static_cast<size_t>(INT_MAX)) length = INT_MAX;
    for (;;) {
        ssize_t n = ::send(s, data, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        return would_block(errno) ? 0 : -1;
    }
}

int recv_some(Socket s, void* buffer, size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
    for (;;) {
        ssize_t n = ::recv(s, buffer, size, 0);
        if (n > 0) return static_cast<int>(n);
        // For a size above zero, recv returns 0 only when the peer closed its side, and that is
        // reported as -1 like a failure.
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        return would_block(errno) ? 0 : -1;
    }
}

// Zero length returns true without touching the socket. One deadline covers the whole transfer, so
// with a timeout of 0 or below only what goes out without blocking succeeds.
bool send_all(Socket s, const void* data, size_t length, int timeout_ms) {
    if (length == 0) return true;
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        size_t chunk = length - done;
        ssize_t n = ::send(s, p + done, chunk, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!would_block(errno)) return false;
            n = 0;
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // Reached only when the socket would block: give up once the deadline has passed, else
        // wait until writable. A poll time-out returns 0, so the loop retries send and then finds
        // the deadline past.
        int64_t now = now_us();
        if (now >= deadline) return false;
        pollfd entry{s, POLLOUT, 0};
        if (poll_retry(&entry, 1, wait_ms_until(deadline, now)) < 0) return false;
    }
    return true;
}

// Like send_all, with one deadline for all n bytes and error naming the cause. The peer closing
// early and any recv failure other than would-block both give "connection closed".
bool recv_all(Socket s, void* buffer, size_t n, int timeout_ms, std::string& error) {
    if (n == 0) return true;
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::recv(s, p + done, n - done, 0);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && would_block(errno)) {
            int64_t now = now_us();
            if (now >= deadline) {
                error = "timed out";
                return false;
            }
            pollfd entry{s, POLLIN, 0};
            if (poll_retry(&entry, 1, wait_ms_until(deadline, now)) < 0) {
                error = "poll failed";
                return false;
            }
            continue;
        }
        error = "connection closed";
        return false;
    }
    return true;
}

// Tries each getaddrinfo result in order until one connects. error keeps the reason from the last
// address that failed, and success clears it. The returned socket stays non-blocking, as it was
// created.
Socket connect_tcp(const std::string& address, uint16_t default_port, std::string& peer, std::string& error,
                   int timeout_ms, const std::atomic<bool>* cancel) {
    std::string host, port;
    if (!split_host_port(address, default_port, host, port)) {
        error = "invalid address: " + address;
        return kInvalidSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &results) != 0 || results == nullptr) {
        if (results) ::freeaddrinfo(results);
        error = "cannot resolve " + host;
        return kInvalidSocket;
    }
    // Preset for the case where no socket could be created for any result.
    error = "cannot connect to " + address;
    Socket chosen = kInvalidSocket;
    for (addrinfo* ai = results; ai != nullptr && chosen == kInvalidSocket; ai = ai->ai_next) {
        Socket s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (s < 0) continue;
        int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
        if (r == 0) {
            chosen = s;
            break;
        }
        // An interrupted non-blocking connect goes on in the background like
        // one in progress.
        if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
            error = "cannot connect to " + address + ": " + socket_error_text(errno);
            close_socket(s);
            continue;
        }
        // A negative timeout becomes 0, so only a connection that is ready immediately succeeds.
        const int ready = poll_socket_cancellable(s, false, true, timeout_ms < 0 ? 0 : timeout_ms, cancel);
        // Cancellation ends the whole attempt instead of moving on to the next address.
        if (ready == -2) {
            error = "cancelled";
            close_socket(s);
            break;
        }
        if (ready <= 0) {
            error = "cannot connect to " + address + ": timed out";
            close_socket(s);
            continue;
        }
        // Writability only says the connect finished; SO_ERROR tells whether it succeeded, for
        // example a refused connection shows up here.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        if (so_error != 0) {
            error = "cannot connect to " + address + ": " + socket_error_text(so_error);
            close_socket(s);
            continue;
        }
        chosen = s;
    }
    ::freeaddrinfo(results);
    if (chosen == kInvalidSocket) return kInvalidSocket;

    // peer is the address actually reached, which matters when a name resolved to several; it is
    // empty when getpeername fails.
    sockaddr_storage remote_address{};
    socklen_t len = sizeof remote_address;
    if (::getpeername(chosen, reinterpret_cast<sockaddr*>(&remote_address), &len) == 0)
        peer = address_text(reinterpret_cast<const sockaddr*>(&remote_address));
    else
        peer.clear();
    set_tcp_options(chosen);
    error.clear();
    return chosen;
}

// Fixed English texts for the common codes; any other code gives "socket error N".
std::string socket_error_text(int code) {
    switch (code) {
    case EACCES: return "Permission denied";
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case ENETDOWN: return "Network is down";
    case ENETUNREACH: return "Network is unreachable";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNRESET: return "Connection reset by peer";
    case ETIMEDOUT: return "Connection timed out";
    case ECONNREFUSED: return "Connection refused";
    case EHOSTUNREACH: return "No route to host";
    default: return "socket error " + std::to_string(code);
    }
}

bool make_socket_pair(Socket& a, Socket& b) {
    int ends[2];
    // On failure both ends are set to kInvalidSocket, so a caller may pass them to close_socket
    // without checking.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        a = kInvalidSocket;
        b = kInvalidSocket;
        return false;
    }
    a = ends[0];
    b = ends[1];
    return true;
}

Listener::~Listener() {
    close_socket(socket);
    socket = kInvalidSocket;
}

// Any open socket is closed first, so listen may be called again to rebind. Only the first
// getaddrinfo result is used. AI_NUMERICHOST means bind_address must be a literal address, with no
// name lookup. A port of 0 lets the system choose, and the chosen port is read back into port.
bool Listener::listen(const std::string& bind_address, uint16_t port_wanted, std::string& error) {
    if (socket != kInvalidSocket) {
        close_socket(socket);
        socket = kInvalidSocket;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port_wanted);
    if (::getaddrinfo(bind_address.c_str(), service.c_str(), &hints, &results) != 0 || results == nullptr) {
        if (results) ::freeaddrinfo(results);
        error = "invalid bind address " + bind_address;
        return false;
    }
    addrinfo* ai = results;
    // Non-blocking, so that accept() after a readiness report never hangs
    // when the waiting connection was reset in between.
    Socket s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
        ::freeaddrinfo(results);
        error = "socket() failed";
        return false;
    }
    // SO_REUSEADDR lets a restarted process bind while old connections on the port sit in
    // TIME_WAIT; IPV6_V6ONLY keeps an IPv6 listener from also taking IPv4 connections.
    set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    if (ai->ai_family == AF_INET6) set_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s, 16) != 0) {
        // errno is saved before freeaddrinfo and close_socket can change it.
        int code = errno;
        ::freeaddrinfo(results);
        close_socket(s);
        error = "cannot listen on " + bind_address + ":" + service + ": " + socket_error_text(code);
        return false;
    }
    ::freeaddrinfo(results);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        if (bound.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        else if (bound.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
    // socket is set only on success, so a failed listen leaves kInvalidSocket.
    socket = s;
    return true;
}

bool accept_resource_error(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

Socket Listener::accept(std::string& peer, std::string& error, int* code_out) {
    if (code_out) *code_out = 0;
    const Socket s = socket;
    // Each wait lasts at most kAcceptWaitMs, so a close or stop from another thread is noticed
    // within one slice.
    while (!closed.load()) {
        if (s != kInvalidSocket) {
            pollfd entry{s, POLLIN, 0};
            const int r = wait_readable ? wait_readable(s, kAcceptWaitMs) : ::poll(&entry, 1, kAcceptWaitMs);
            if (r <= 0) continue;  // time-out or failure: look at closed again
        }
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        // Only SOCK_CLOEXEC is requested, so on Linux the accepted socket is blocking even though
        // the listener is not.
        Socket c = ::accept4(s, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c >= 0) {
            peer = address_text(reinterpret_cast<const sockaddr*>(&from));
            set_tcp_options(c);
            return c;
        }
        int code = errno;
        // A failure that comes after close or stop is reported as "listener closed" rather than as
        // an accept error.
        if (closed.load()) break;
        // Interrupts, a connection that vanished after the readiness report, and errors of a
        // single connection all go back to waiting.
        if (code == EINTR || would_block(code) || transient_accept_error(code)) continue;
        error = "accept failed: " + socket_error_text(code);
        if (code_out) *code_out = code;
        return kInvalidSocket;
    }
    error = "listener closed";
    return kInvalidSocket;
}

// close also releases the descriptor, while stop only sets the flag and leaves the socket to close
// or the destructor.
void Listener::close() {
    closed.store(true);
    if (socket != kInvalidSocket) {
        close_socket(socket);
        socket = kInvalidSocket;
    }
}

void Listener::stop() {
    closed.store(true);
}

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP)) continue;
        std::string text = address_text(it->ifa_addr);
        // address_text appended ":port", and this cuts at the last colon; IPv4 texts contain no
        // other.
        size_t colon = text.rfind(':');
        if (colon != std::string::npos) text.resize(colon);
        // Loopback (127.*) and link-local (169.254.*) addresses are left out.
        if (text.empty() || text.rfind("127.", 0) == 0 || text.rfind("169.254.", 0) == 0) continue;
        out.push_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

std::string computer_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even when
    // the name is truncated.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
    std::string name(buffer);
    // Only the first label is kept: "alpha.lan" becomes "alpha".
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

}  // namespace remote
