/*
 * Serves each accepted connection on its own thread. serve reads the HTTP header block, records
 * it, optionally waits for release(), and answers by mode. For a CONNECT that passes the login
 * check, it dials the target (or the fixed backend) and splices bytes both ways. requests_ and
 * released_ are shared under mutex_, and changed_ wakes the waiters. Every loop checks stopping_
 * at least every 50 ms, so the destructor's join can finish.
 */
#include "tests/support/server/test_proxy.h"

#include <poll.h>

#include <chrono>

#include <gtest/gtest.h>

#include "link/server_address.h"
#include "tests/support/server/net_helpers.h"

namespace remote::test {

TestProxy::TestProxy() : TestProxy(Options()) {}

TestProxy::TestProxy(Options options) : options_(std::move(options)) {
    std::string error;
    if (!acceptor_.start(
            [this](Socket client) {
                serve(client);
                // serve never closes the client itself, so the callback does once serve returns.
                close_socket(client);
            },
            error))
        ADD_FAILURE() << error;
}

TestProxy::~TestProxy() {
    // Set before joining: held, silent and splicing threads see it within 50 ms and would
    // otherwise keep join waiting.
    stopping_.store(true);
    acceptor_.join();
}

std::string TestProxy::url(const std::string& credentials) const {
    return "http://" + (credentials.empty() ? std::string() : credentials + "@") + address();
}

std::vector<std::string> TestProxy::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool TestProxy::wait_requests(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate returns at once when enough requests are already counted, and it covers
    // spurious wakeups.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void TestProxy::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void TestProxy::serve(Socket client) {
    (void)set_nonblocking(client, true);
    TunnelLink link;
    link.socket = client;
    std::string header;
    std::vector<uint8_t> rest;
    // rest is sent upstream once the tunnel is up, before splicing begins.
    if (!read_http_header(link, header, rest, now_us() + int64_t{kGenerousMs} * 1000)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(header);
    }
    changed_.notify_all();
    // Waits in 50 ms steps because the destructor sets stopping_ without notifying, so only a
    // timed wait sees it.
    if (options_.hold) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!released_ && !stopping_.load()) changed_.wait_for(lock, std::chrono::milliseconds(50));
    }

    const std::string line = http_status_line(header);
    std::string target;
    // Example: "CONNECT backend:443 HTTP/1.1" gives target "backend:443"; other methods leave
    // target empty and get 405 later.
    if (line.rfind("CONNECT ", 0) == 0) target = line.substr(8, line.find(' ', 8) - 8);

    if (options_.mode == Mode::silent) {
        // Keep the connection open and quiet until the client goes or the proxy stops.
        while (!stopping_.load()) {
            // Drops whatever arrives so the readable socket does not spin the loop; a negative
            // recv means the client left.
            if (poll_socket(client, true, false, 50) != 0) {
                char scratch[256];
                if (recv_some(client, scratch, sizeof scratch) < 0) return;
            }
        }
        return;
    }
    // The login check comes after silent mode and before error_status, so an error status is sent
    // only to a request that logged in.
    if (!options_.user.empty()) {
        const std::string credentials = options_.user + ":" + options_.password;
        const std::string expected = "Basic " + base64(credentials.data(), credentials.size());
        if (http_header(header, "Proxy-Authorization") != expected) {
            // After the 407 the connection ends; the client must retry on a new one.
            send_text(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                                  options_.challenge + "\r\nContent-Length: 0\r\n\r\n");
            return;
        }
    }
    if (options_.mode == Mode::error_status) {
        send_text(client, options_.status + "\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    if (target.empty()) {
        send_text(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    std::string peer, error;
    Socket upstream =
        connect_tcp(options_.backend.empty() ? target : options_.backend, 443, peer, error, kGenerousMs);
    if (upstream == kInvalidSocket) {
        send_text(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The extra bytes go in the same send, right after the blank line that ends the 200 reply.
    if (options_.mode == Mode::extra_bytes) reply += "surprise";
    // Bytes the client sent behind its header reach upstream before the splice starts.
    if (send_text(client, reply) && (rest.empty() || send_bytes(upstream, rest.data(), rest.size())))
        splice(client, upstream);
    // Only upstream is closed here; the acceptor callback closes the client.
    close_socket(upstream);
}

void TestProxy::splice(Socket a, Socket b) {
    uint8_t buffer[65536];
    while (!stopping_.load()) {
        pollfd entries[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 50 ms timeout lets the loop notice stopping_ while both sides are quiet.
        const int r = ::poll(entries, 2, 50);
        if (r < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (entries[i].revents == 0) continue;
            const Socket from = i == 0 ? a : b;
            const Socket to = i == 0 ? b : a;
            const int n = recv_some(from, buffer, sizeof buffer);
            // A close or error on either side ends the whole tunnel.
            if (n < 0) return;
            // send_bytes gives a slow receiver up to kGenerousMs before the tunnel ends.
            if (n > 0 && !send_bytes(to, buffer, static_cast<size_t>(n))) return;
        }
    }
}

}  // namespace remote::test
