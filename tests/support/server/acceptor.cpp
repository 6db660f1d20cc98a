/*
 * One accept thread takes streams from a loopback listener on a kernel-chosen port and starts a
 * worker thread per stream that runs the serve callback. stop() stops the listener and joins the
 * accept thread; join() must follow it, because only then does the worker list stop growing.
 */
#include "tests/support/server/acceptor.h"

namespace remote::test {

LoopbackAcceptor::~LoopbackAcceptor() { join(); }

bool LoopbackAcceptor::start(std::function<void(Socket)> serve, std::string& error) {
    serve_ = std::move(serve);
    if (!listener_.listen("127.0.0.1", 0, error)) return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void LoopbackAcceptor::stop() {
    listener_.stop();
    if (acceptor_.joinable()) acceptor_.join();
}

void LoopbackAcceptor::join() {
    stop();
    // The accept thread has ended: no serving thread starts any more.
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    listener_.close();
}

void LoopbackAcceptor::accept_loop() {
    for (;;) {
        std::string peer, error;
        const Socket client = listener_.accept(peer, error);
        if (client == kInvalidSocket) {
            // Only a closed listener ends the loop; any other failed accept is retried.
            if (listener_.closed.load()) return;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, client] { serve_(client); });
    }
}

}  // namespace remote::test
