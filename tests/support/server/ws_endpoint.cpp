/*
 * Serves each accepted loopback connection for the tests: a TLS handshake under a fresh identity,
 * then either accept_websocket or a hand-written answer to the upgrade request, chosen by the
 * mode, and, once upgraded, an echo of every byte through the bridge's program end. Request
 * headers and server errors are kept under mutex_, and wait_requests wakes through changed_ each
 * time a header is recorded. The destructor sets stopping_ before joining the acceptor, so the
 * echo loop and the endless-header wait end within about 50 ms.
 */
#include "tests/support/server/ws_endpoint.h"

#include <poll.h>

#include <chrono>

#include <gtest/gtest.h>

#include "link/server_address.h"
#include "link/websocket.h"
#include "tests/support/server/net_helpers.h"
#include "transport/tls_stream.h"

namespace remote::test {

WsEndpoint::WsEndpoint(Options options) : options_(std::move(options)) {
    std::string error;
    identity_ = tls::Identity::load_or_create("", error, "");
    // Returns before the acceptor starts, so no connection is ever served.
    if (!identity_) {
        ADD_FAILURE() << error;
        return;
    }
    if (!acceptor_.start([this](Socket client) { serve(client); }, error)) ADD_FAILURE() << error;
}

WsEndpoint::~WsEndpoint() {
    stopping_.store(true);
    acceptor_.join();
}

std::vector<std::string> WsEndpoint::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> WsEndpoint::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

bool WsEndpoint::wait_requests(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void WsEndpoint::serve(Socket client) {
    (void)set_nonblocking(client, true);
    if (options_.mode == Mode::plain_tcp) {
        // Closes before any TLS byte, so the client's handshake fails.
        close_socket(client);
        return;
    }
    std::string error;
    TunnelLink link;
    link.socket = client;
    link.tls = tls::server_handshake(client, identity_, kGenerousMs, error);
    if (!link.tls) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(error);
        close_socket(client);
        return;
    }
    if (options_.mode == Mode::accept_echo) {
        std::string peer = "client";
        Socket program_end = accept_websocket(link, peer, error);
        if (program_end == kInvalidSocket) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(error);
            return;
        }
        echo(program_end);
        return;
    }

    std::string header;
    std::vector<uint8_t> rest;
    // rest keeps any bytes read past the end of the header block; they go to start_bridge so they
    // are not lost.
    if (!read_http_header(link, header, rest, now_us() + int64_t{kGenerousMs} * 1000)) {
        close_socket(client);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(header);
    }
    // Notified after the lock is released; wait_requests re-checks the size under the lock.
    changed_.notify_all();
    const int64_t deadline = now_us() + int64_t{kGenerousMs} * 1000;
    // wrong_accept prefixes this correct value with "x", so it can never match what the client
    // expects.
    const std::string accept = websocket_accept(http_header(header, "Sec-WebSocket-Key"));
    switch (options_.mode) {
    case Mode::reply_200:
        send_all_until(link, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", deadline);
        break;
    case Mode::wrong_accept:
        send_all_until(link,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: x" + accept + "\r\n\r\n",
                       deadline);
        break;
    case Mode::endless_header:
        // 30000 bytes with no blank line, so the header block never ends.
        send_all_until(link, "HTTP/1.1 101 Switching Protocols\r\n" + std::string(30000, 'h'), deadline);
        // Keep the connection until the client gives up.
        while (!stopping_.load() && poll_socket(client, true, false, 50) == 0) {
        }
        break;
    default: {
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
        std::vector<uint8_t> frame;
        // The greeting frame shares one write with the 101 reply, so the client gets frame bytes
        // right after the header.
        if (!options_.greeting.empty())
            ws_write_frame(frame, kWsBinary, reinterpret_cast<const uint8_t*>(options_.greeting.data()),
                           options_.greeting.size(), false);
        reply.append(frame.begin(), frame.end());
        if (!send_all_until(link, reply, deadline)) break;
        Socket program_end = start_bridge(link, false, std::move(rest), error);
        if (program_end != kInvalidSocket) echo(program_end);
        return;
    }
    }
    link.tls.reset();
    close_socket(client);
}

void WsEndpoint::echo(Socket program_end) {
    uint8_t buffer[65536];
    while (!stopping_.load()) {
        // Polls in 50 ms steps so stopping_ is checked often; a negative result or a failed send
        // ends the loop.
        const int ready = poll_socket(program_end, true, false, 50);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int n = recv_some(program_end, buffer, sizeof buffer);
        if (n < 0) break;
        if (n > 0 && !send_bytes(program_end, buffer, static_cast<size_t>(n))) break;
    }
    close_socket(program_end);
}

}  // namespace remote::test
