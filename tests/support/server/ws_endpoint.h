// A TLS WebSocket endpoint on 127.0.0.1 for the tests: it runs the server
// side of the outer TLS session and of the "/ws-connect" upgrade, then echoes
// every byte back through a server bridge. Other modes give the wrong answers
// a client must refuse.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server/acceptor.h"
#include "transport/identity.h"
#include "transport/socket.h"

namespace remote::test {

class WsEndpoint {
public:
    enum class Mode {
        accept_echo,    // upgrade by accept_websocket, then echo
        manual_echo,    // the endpoint answers the upgrade itself (and records it), then echo
        reply_200,      // answers "HTTP/1.1 200 OK"
        wrong_accept,   // answers 101 with a wrong accept value
        endless_header, // answers with a header block that never ends
        plain_tcp,      // speaks no TLS: closes at once
    };
    struct Options {
        Mode mode = Mode::manual_echo;
        // manual_echo: payload of a binary frame sent in the same write as the 101 reply
        std::string greeting;
    };

    explicit WsEndpoint(Options options);
    ~WsEndpoint();
    WsEndpoint(const WsEndpoint&) = delete;
    WsEndpoint& operator=(const WsEndpoint&) = delete;

    uint16_t port() const { return acceptor_.port(); }
    std::string address() const { return "wss://127.0.0.1:" + std::to_string(port()); }

    // Upgrade request headers received (manual modes).
    std::vector<std::string> requests() const;
    bool wait_requests(size_t n, int timeout_ms);
    // Errors of the server side (accept_echo), for failing tests to show.
    std::vector<std::string> errors() const;

private:
    void serve(Socket client);
    void echo(Socket program_end);

    Options options_;
    std::shared_ptr<tls::Identity> identity_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::vector<std::string> errors_;
    LoopbackAcceptor acceptor_;  // last: its threads use everything above
};

}  // namespace remote::test
