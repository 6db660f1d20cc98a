// A small HTTP CONNECT proxy on 127.0.0.1 for the tests: optional Basic
// login with 407 challenges, forwarding to the requested target or to one
// fixed backend, and the faults the client must survive (silence, an error
// status, bytes right behind the 200 reply).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server/acceptor.h"
#include "transport/socket.h"

namespace remote::test {

class TestProxy {
public:
    enum class Mode {
        tunnel,        // 200, then bytes both ways
        silent,        // reads the request and never answers
        error_status,  // answers with options.status
        extra_bytes,   // 200 followed at once by more bytes
    };
    struct Options {
        Mode mode = Mode::tunnel;
        std::string user;  // when not empty, a Basic login with user:password is required
        std::string password;
        std::string challenge = "Basic realm=\"test proxy\"";  // Proxy-Authenticate of the 407
        std::string backend;  // when not empty, every tunnel goes here instead of its target
        std::string status = "HTTP/1.1 502 Bad Gateway";
        bool hold = false;  // each request waits for release() before it is answered
    };

    TestProxy();
    explicit TestProxy(Options options);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    uint16_t port() const { return acceptor_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // "http://[user:password@]127.0.0.1:port"
    std::string url(const std::string& credentials = "") const;

    // Header blocks of the requests received so far.
    std::vector<std::string> requests() const;
    // Waits until at least n requests have arrived.
    bool wait_requests(size_t n, int timeout_ms);
    // Lets held requests (and later ones) be answered.
    void release();

private:
    void serve(Socket client);
    void splice(Socket a, Socket b);

    Options options_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;  // guards requests_ and released_
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    bool released_ = false;
    LoopbackAcceptor acceptor_;  // last: its threads use everything above
};

}  // namespace remote::test
