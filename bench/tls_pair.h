// Pieces the transport-level benchmarks share: an in-memory identity, two
// ends of a TLS 1.3 session on loopback, and bytes moved through bare TLS
// streams as the baseline the product's paths are compared with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/identity.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

namespace remote::bench {

struct StreamPair {
    Socket a = kInvalidSocket, b = kInvalidSocket;
    std::unique_ptr<tls::Stream> sa, sb;  // a: client, b: server
};

inline std::shared_ptr<tls::Identity> make_identity() {
    std::string error;
    auto id = tls::Identity::load_or_create("", error, "");
    if (!id) {
        std::fprintf(stderr, "identity: %s\n", error.c_str());
        std::exit(1);
    }
    return id;
}

// TCP connect plus the two TLS 1.3 handshakes.
inline StreamPair tls_pair(Listener& listener, const std::shared_ptr<tls::Identity>& client_id,
                           const std::shared_ptr<tls::Identity>& server_id) {
    StreamPair p;
    std::string error, peer, server_error;
    std::thread server([&] {
        std::string accepted_peer;
        p.b = listener.accept(accepted_peer, server_error);
        if (p.b != kInvalidSocket) p.sb = tls::peer_handshake(p.b, 1, server_id, 10000, server_error, "");
    });
    p.a = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 47800, peer, error, 10000);
    if (p.a != kInvalidSocket) p.sa = tls::peer_handshake(p.a, 0, client_id, 10000, error, "");
    server.join();
    if (!p.sa || !p.sb) {
        std::fprintf(stderr, "handshake failed: %s / %s\n", error.c_str(), server_error.c_str());
        std::exit(1);
    }
    return p;
}

inline void close_pair(StreamPair& p) {
    p.sa.reset();
    p.sb.reset();
    close_socket(p.a);
    close_socket(p.b);
}

inline double seconds_since(int64_t start_us) { return double(now_us() - start_us) / 1e6; }

// Moves total bytes from one bare TLS stream to the other, in chunk-sized
// writes, waiting in poll() whenever a side would block.
inline double bare_stream_seconds(tls::Stream& writer, Socket writer_socket, tls::Stream& reader,
                                  Socket reader_socket, size_t total, size_t chunk) {
    std::vector<uint8_t> data(chunk, 0x5a);
    const int64_t start = now_us();
    std::thread read_all([&] {
        std::vector<uint8_t> buffer(64 * 1024);
        size_t got = 0;
        while (got < total) {
            int r = reader.read(buffer.data(), buffer.size());
            if (r > 0) {
                got += size_t(r);
            } else if (r == 0) {
                if (reader.pending() == 0) poll_socket(reader_socket, true, false, 1000);
            } else {
                std::fprintf(stderr, "bare read failed\n");
                std::exit(1);
            }
        }
    });
    size_t sent = 0;
    while (sent < total) {
        size_t offset = sent % chunk;
        int w = writer.write(data.data() + offset, std::min(chunk - offset, total - sent));
        if (w > 0) {
            sent += size_t(w);
        } else if (w == 0) {
            poll_socket(writer_socket, false, true, 1000);
        } else {
            std::fprintf(stderr, "bare write failed\n");
            std::exit(1);
        }
    }
    read_all.join();
    return seconds_since(start);
}

}  // namespace remote::bench
