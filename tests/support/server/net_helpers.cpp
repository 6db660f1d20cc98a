/*
 * Loopback helpers on the transport's socket calls. TcpPair connects a client to a listener that
 * lives only in its constructor. The send and receive helpers wrap send_all, recv_all and
 * recv_some with millisecond deadlines. read_raw_frame decodes one WebSocket frame, test_bytes and
 * digest_of make and check reproducible data, and wait_no_bridges polls a process-wide count.
 */
#include "tests/support/server/net_helpers.h"

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "link/websocket.h"
#include "transport/identity.h"

namespace remote::test {

namespace {

// Rounds up by one millisecond so a poll never wakes just before the deadline, and never returns
// below zero. Example: 2500 us left gives 2 + 1 = 3 ms.
int left_ms(int64_t deadline) {
    const int64_t ms = (deadline - now_us()) / 1000 + 1;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

TcpPair::TcpPair() {
    std::string error, peer;
    Listener listener;
    if (!listener.listen("127.0.0.1", 0, error)) {
        ADD_FAILURE() << error;
        return;
    }
    // The pending connection waits in the listener's backlog, so the accept below completes
    // without another thread.
    client = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, peer, error, kGenerousMs);
    if (client == kInvalidSocket) {
        ADD_FAILURE() << error;
        return;
    }
    server = listener.accept(peer, error);
    if (server == kInvalidSocket) ADD_FAILURE() << error;
    (void)set_nonblocking(server, true);
}

TcpPair::~TcpPair() {
    close_socket(client);
    close_socket(server);
}

// Leaves kInvalidSocket behind, so the destructor does not close the end handed over.
Socket TcpPair::take_client() {
    Socket s = client;
    client = kInvalidSocket;
    return s;
}

Socket TcpPair::take_server() {
    Socket s = server;
    server = kInvalidSocket;
    return s;
}

bool send_bytes(Socket s, const void* data, size_t length, int timeout_ms) {
    return send_all(s, data, length, timeout_ms);
}

bool send_text(Socket s, const std::string& text, int timeout_ms) {
    return send_all(s, text.data(), text.size(), timeout_ms);
}

bool recv_bytes(Socket s, std::vector<uint8_t>& out, size_t n, int timeout_ms) {
    out.resize(n);
    std::string error;
    return recv_all(s, out.data(), n, timeout_ms, error);
}

bool recv_until_closed(Socket s, std::vector<uint8_t>& out, int timeout_ms) {
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    uint8_t buffer[65536];
    for (;;) {
        const int n = recv_some(s, buffer, sizeof buffer);
        // A negative result is taken as the peer's close (or an error) and counts as success; zero
        // means nothing is ready yet.
        if (n < 0) return true;
        if (n > 0) {
            out.insert(out.end(), buffer, buffer + n);
            continue;
        }
        if (now_us() >= deadline) return false;
        // A poll error also ends the wait as a close.
        if (poll_socket(s, true, false, left_ms(deadline)) < 0) return true;
    }
}

bool wait_closed(Socket s, int timeout_ms) {
    std::vector<uint8_t> dropped;
    return recv_until_closed(s, dropped, timeout_ms);
}

bool read_raw_frame(Socket s, RawFrame& frame, int timeout_ms) {
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    std::vector<uint8_t> head;
    // The first byte holds FIN and the opcode, the second the mask bit and a 7-bit length.
    if (!recv_bytes(s, head, 2, left_ms(deadline))) return false;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0f;
    frame.masked = (head[1] & 0x80) != 0;
    uint64_t length = head[1] & 0x7f;
    std::vector<uint8_t> extra;
    // 126 and 127 mean that the real length follows as a 16-bit or 64-bit big-endian number.
    // Example: 126 followed by 0x01 0x00 gives 256.
    if (length == 126) {
        if (!recv_bytes(s, extra, 2, left_ms(deadline))) return false;
        length = (uint64_t{extra[0]} << 8) | extra[1];
    } else if (length == 127) {
        if (!recv_bytes(s, extra, 8, left_ms(deadline))) return false;
        length = 0;
        for (uint8_t b : extra) length = (length << 8) | b;
    }
    // Frames over 16 MiB are refused before the payload buffer is sized.
    if (length > (16u << 20)) return false;
    std::vector<uint8_t> key;
    if (frame.masked && !recv_bytes(s, key, 4, left_ms(deadline))) return false;
    if (!recv_bytes(s, frame.payload, static_cast<size_t>(length), left_ms(deadline))) return false;
    if (frame.masked) {
        // Unmasks by XOR with the 4-byte key, using the low two bits of the index to cycle through
        // it.
        for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i & 3];
    }
    return true;
}

std::string digest_of(const std::vector<uint8_t>& data) {
    return tls::to_hex(tls::sha256(data.data(), data.size()));
}

std::vector<uint8_t> test_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    // A xorshift generator seeded through a multiplication; the +1 makes seed 0 start from 1
    // rather than the all-zero state, which xorshift never leaves.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is the low 8 bits of the state after one step.
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

bool wait_no_bridges(int timeout_ms) {
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    while (bridge_count() != 0) {
        if (now_us() >= deadline) return false;
        std::this_thread::yield();
        ::poll(nullptr, 0, 5);  // polling a process-wide count; there is nothing to wait on
    }
    return true;
}

}  // namespace remote::test
