// Small socket helpers for the server-link tests: a TCP pair on loopback,
// whole transfers on non-blocking sockets with deadlines, and a raw
// WebSocket peer's frame reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/socket.h"

namespace remote::test {

inline constexpr int kGenerousMs = 10000;  // a deadline that only a hung test reaches

// A connected TCP pair on 127.0.0.1 (both ends non-blocking), closed at the end.
struct TcpPair {
    TcpPair();
    ~TcpPair();
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    // Hands one end over (the pair no longer closes it).
    Socket take_client();
    Socket take_server();

    Socket client = kInvalidSocket;
    Socket server = kInvalidSocket;
};

// Writes every byte before the deadline (milliseconds from now).
bool send_bytes(Socket s, const void* data, size_t length, int timeout_ms = kGenerousMs);
bool send_text(Socket s, const std::string& text, int timeout_ms = kGenerousMs);
// Reads exactly n bytes.
bool recv_bytes(Socket s, std::vector<uint8_t>& out, size_t n, int timeout_ms = kGenerousMs);
// Reads until the peer closes (true) or the deadline passes (false).
bool recv_until_closed(Socket s, std::vector<uint8_t>& out, int timeout_ms = kGenerousMs);
// True when the peer closes (or resets) before the deadline; bytes that still
// arrive are dropped.
bool wait_closed(Socket s, int timeout_ms = kGenerousMs);

// One frame as a raw WebSocket peer sees it.
struct RawFrame {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::vector<uint8_t> payload;  // unmasked
};

// Reads one whole frame (of at most 16 MiB); false on end or time-out.
bool read_raw_frame(Socket s, RawFrame& frame, int timeout_ms = kGenerousMs);

// Counts the given bytes into a SHA-256 hex text.
std::string digest_of(const std::vector<uint8_t>& data);

// Pseudo-random test bytes (fixed per seed).
std::vector<uint8_t> test_bytes(size_t n, uint32_t seed);

// Waits until no bridge thread runs in this process.
bool wait_no_bridges(int timeout_ms = 20000);

}  // namespace remote::test
