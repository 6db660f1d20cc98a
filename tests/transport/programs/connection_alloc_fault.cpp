// Helper program for the connection tests: every allocation above 4 MiB
// fails once the fault is armed. A peer then sends a small frame and a 16 MiB
// one; the connection must deliver the first and end with an error text for
// the second instead of letting the exception escape its I/O thread.
// Prints "first: ok" and "second: <error text>", exits 0 when it got that far.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/socket.h"

namespace {

std::atomic<size_t> g_fail_above{0};

void* allocate(size_t n) {
    const size_t limit = g_fail_above.load(std::memory_order_relaxed);
    if (limit != 0 && n > limit) throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocate_nothrow(size_t n) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

int main() {
    using namespace remote;
    Listener listener;
    std::string error, peer;
    if (!listener.listen("127.0.0.1", 0, error)) {
        std::printf("listen: %s\n", error.c_str());
        return 1;
    }
    Socket writer = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, peer, error, 5000);
    Socket accepted = listener.accept(peer, error);
    if (writer == kInvalidSocket || accepted == kInvalidSocket) {
        std::printf("connect: %s\n", error.c_str());
        return 1;
    }

    // The peer's bytes come from malloc, which the armed fault leaves alone.
    const uint32_t big = kMaxPayload;
    const size_t total = 2 * sizeof(FrameHeader) + 5 + big;
    auto* bytes = static_cast<uint8_t*>(std::malloc(total));
    if (!bytes) return 1;
    std::memset(bytes, 0x11, total);
    FrameHeader first = make_frame_header(8, 0, 5);
    std::memcpy(bytes, first.bytes(), sizeof first);
    FrameHeader second = make_frame_header(35, 0, big);
    std::memcpy(bytes + sizeof first + 5, second.bytes(), sizeof second);

    int code = 1;
    {
        Connection connection(accepted, peer, nullptr);
        connection.receive_timeout_ms = 30000;
        g_fail_above = 4 * 1024 * 1024;
        std::thread sender([&] { send_all(writer, bytes, total, 30000); });

        Message m;
        std::string text;
        std::printf("first: %s\n", connection.receive(m, text) ? "ok" : text.c_str());
        std::fflush(stdout);
        const bool got = connection.receive(m, text);
        std::printf("second: %s\n", got ? "message" : text.c_str());
        std::fflush(stdout);
        code = got ? 1 : 0;
        shutdown_socket(writer);
        sender.join();
        g_fail_above = 0;
    }
    close_socket(writer);
    std::free(bytes);
    return code;
}
