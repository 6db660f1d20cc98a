// A TCP listener on 127.0.0.1 (any free port) for the test servers: every
// accepted stream is served on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/socket.h"

namespace remote::test {

class LoopbackAcceptor {
public:
    LoopbackAcceptor() = default;
    // Joins everything (see join).
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    // Listens and starts accepting; serve gets each accepted stream (its own
    // to close) on a new thread. False with error when nothing listens.
    bool start(std::function<void(Socket)> serve, std::string& error);
    uint16_t port() const { return listener_.port; }

    // Takes no more streams; the threads serving earlier ones go on.
    void stop();
    // stop, then waits for every serving thread.
    void join();

private:
    void accept_loop();

    std::function<void(Socket)> serve_;
    Listener listener_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

}  // namespace remote::test
