// Thin layer over POSIX sockets: the monotonic clock, address texts,
// non-blocking connect and whole transfers with deadlines, the wake-up pair,
// the TCP listener and a few facts about this computer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sockaddr;

namespace remote {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// Monotonic clock in whole microseconds; the time base of every deadline.
int64_t now_us();

// Address texts. "host:port", "[v6]:port", or a host alone (port = default).
bool split_host_port(const std::string& text, uint16_t default_port, std::string& host, std::string& port);
std::string host_without_port(const std::string& text);
std::string host_part(const std::string& text);
std::string address_text(const sockaddr* address);

void close_socket(Socket s);
void shutdown_socket(Socket s);
bool set_nonblocking(Socket s, bool on);
void set_stream_options(Socket s);

// -1 poll failure, 0 time-out, 1 readable, 2 writable,
// 3 writable (or in error) and at the same time readable, hung up or in error.
int poll_socket(Socket s, bool want_read, bool want_write, int timeout_ms);

// One send/recv: > 0 bytes, 0 would block, -1 failure (for recv also peer closed).
int send_some(Socket s, const void* data, size_t length);
int recv_some(Socket s, void* buffer, size_t size);

bool send_all(Socket s, const void* data, size_t length, int timeout_ms);
bool recv_all(Socket s, void* buffer, size_t n, int timeout_ms, std::string& error);

// Connects within timeout_ms per address tried. A cancel flag, when given,
// is looked at every kCancelSliceMs while the connection is under way; once
// it is set the attempt ends with the error "cancelled".
Socket connect_tcp(const std::string& address, uint16_t default_port, std::string& peer, std::string& error,
                   int timeout_ms, const std::atomic<bool>* cancel = nullptr);

// How often the waits that take a cancel flag look at it.
inline constexpr int kCancelSliceMs = 50;

// Waits like poll_socket for at most timeout_ms, in slices of kCancelSliceMs
// while cancel (when given) is not set; -2 once it is set.
int poll_socket_cancellable(Socket s, bool want_read, bool want_write, int timeout_ms,
                            const std::atomic<bool>* cancel);

// English text of a socket error code (errno value).
std::string socket_error_text(int code);

// Two connected, non-blocking ends; writing a byte to one wakes a poll on the other.
bool make_socket_pair(Socket& a, Socket& b);

class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listen(const std::string& bind_address, uint16_t port, std::string& error);
    // The next connection; kInvalidSocket with an error text (and its errno
    // value in code, when given) when accept failed or the listener closed.
    Socket accept(std::string& peer, std::string& error, int* code = nullptr);
    void close();
    void stop();

    // accept waits for a connection in slices of this length and looks at
    // closed after each, so a stop is noticed within one slice.
    static constexpr int kAcceptWaitMs = 200;

    Socket socket = kInvalidSocket;
    uint16_t port = 0;
    std::atomic<bool> closed{false};
    // How accept waits for a connection (socket, milliseconds; above 0:
    // readable, else look at closed again); null: poll(2). Tests substitute
    // one that records.
    std::function<int(Socket, int)> wait_readable;
};

// accept() failed for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM): the listener is fine and may be tried again later.
bool accept_resource_error(int code);

std::vector<std::string> local_ipv4_addresses();
std::string computer_name();

}  // namespace remote
