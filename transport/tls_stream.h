// One established TLS session over a connected, non-blocking TCP socket.
// The socket stays the caller's: destroying a stream never closes it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/socket.h"

namespace remote::tls {

class Identity;

class Stream {
public:
    struct Core;

    Stream();
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // > 0 bytes read, 0 nothing until the socket is ready again, -1 ended or failed.
    int read(void* buffer, size_t size);
    // > 0 bytes taken (maybe fewer than given), 0 would block, -1 failure. A
    // blocked write must be retried from the same first byte with the same or
    // a longer range; the stream then passes the blocked length again.
    int write(const void* data, size_t length);
    // Decrypted bytes already buffered inside the TLS layer.
    size_t pending() const;
    // Sends the TLS close alert; returns the mbedtls code.
    int close_notify();
    // Runs the handshake to its end within timeout_ms (one deadline for the
    // whole run). False with error set on failure or time-out, and with the
    // error "cancelled" soon after cancel (when given) is set.
    bool handshake(int timeout_ms, std::string& error, const std::atomic<bool>* cancel = nullptr);

    std::unique_ptr<Core> core;
    std::array<uint8_t, 32> peer_fingerprint{};
    uint64_t blocked_write_length = 0;
    // Whether the last write that would block waits for the socket to be
    // readable (TLS may have to read before it can write), not writable.
    bool blocked_write_wants_read = false;
};

// role: 0 client, 1 server. TLS 1.3 only, both sides present their identity;
// the stream keeps the SHA-256 of the peer's certificate.
// A cancel flag, when given, ends the handshake as Stream::handshake says.
std::unique_ptr<Stream> peer_handshake(Socket s, int role, std::shared_ptr<Identity> identity, int timeout_ms,
                                       std::string& error, const std::string& server_name,
                                       const std::atomic<bool>* cancel = nullptr);
// Which signature algorithms an outer client offers: mbedtls's usual list, or
// that list without RSA-PSS, which mbedtls offers under TLS 1.2 but then
// refuses when a server with an RSA key signs with it.
enum class OuterSignatures { standard, without_rsa_pss };

// Outer TLS 1.2/1.3 client without any certificate check.
std::unique_ptr<Stream> client_handshake(Socket s, const std::string& server_name, int timeout_ms,
                                         std::string& error, OuterSignatures signatures = OuterSignatures::standard);
// Such a client whose handshake has not started: the first read or write runs
// it, so even a write may have to wait for the socket to be readable.
std::unique_ptr<Stream> client_stream_before_handshake(Socket s, const std::string& server_name, std::string& error);
// Server side of such an outer session.
std::unique_ptr<Stream> server_handshake(Socket s, std::shared_ptr<Identity> identity, int timeout_ms,
                                         std::string& error);

void reset_stream(std::unique_ptr<Stream>& stream, std::unique_ptr<Stream> replacement = nullptr);

// Whether a client sends name as its server name indication: only names that
// are not empty, hold some character other than digits and ".", and no ":"
// (numeric IPv4 and IPv6 addresses and names with a port are not sent).
bool should_send_server_name(const std::string& name);

// Socket callbacks given to mbedtls; core is the stream's Stream::Core.
int bio_send(void* core, const unsigned char* data, size_t length);
int bio_recv(void* core, unsigned char* buffer, size_t size);

}  // namespace remote::tls
