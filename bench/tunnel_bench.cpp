// Tunnel throughput on loopback: the same peer TLS 1.3 session moving the
// same bytes once over a direct TCP connection and once through the
// WebSocket tunnel (outer TLS, WebSocket frames, a bridge thread at each
// end), measured side by side in one run and printed as a ratio (goal: the
// tunnel reaches at least 0.7 of the direct throughput).
// Usage: tunnel_bench [megabytes per round=256] [rounds=3]
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/server_address.h"
#include "link/stream_opener.h"
#include "link/websocket.h"
#include "transport/identity.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

using namespace remote;

namespace {

// Prints the failure with the benchmark's prefix and exits with status 1, so any setup or transfer
// error ends the run instead of producing a figure.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tunnel_bench: %s\n", what.c_str());
    std::exit(1);
}

std::shared_ptr<tls::Identity> make_identity() {
    std::string error;
    auto id = tls::Identity::load_or_create("", error, "");
    if (!id) fail("identity: " + error);
    return id;
}

// Turns a deadline in microseconds into a poll timeout in milliseconds, rounding up by one so poll
// does not wake just short of the deadline; for example, 2500 us ahead gives 2500 / 1000 + 1 = 3
// ms, and a deadline far in the past clamps to 0.
int wait_ms(int64_t deadline) {
    const int64_t ms = (deadline - now_us()) / 1000 + 1;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// Writes until all length bytes are accepted; a zero write means the stream would block, so it
// waits for writability in poll, giving up with false on a negative write, a poll error or the
// 120-second deadline.
bool stream_send(tls::Stream& stream, Socket s, const uint8_t* data, size_t length) {
    const int64_t deadline = now_us() + 120'000'000;
    size_t done = 0;
    while (done < length) {
        const int n = stream.write(data + done, length - done);
        if (n < 0) return false;
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (now_us() >= deadline || poll_socket(s, false, true, wait_ms(deadline)) < 0) return false;
    }
    return true;
}

// Reads and discards length bytes in reads of at most 64 KiB, with the same 120-second deadline
// and failure rules as stream_send.
bool stream_recv(tls::Stream& stream, Socket s, size_t length) {
    const int64_t deadline = now_us() + 120'000'000;
    std::vector<uint8_t> buffer(65536);
    size_t done = 0;
    while (done < length) {
        const int n = stream.read(buffer.data(), std::min(buffer.size(), length - done));
        if (n < 0) return false;
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // Bytes already pending in the stream sit above the socket, so polling the socket here
        // could wait for data that has already arrived; the read is retried at once instead.
        if (stream.pending() > 0) continue;
        if (now_us() >= deadline || poll_socket(s, true, false, wait_ms(deadline)) < 0) return false;
    }
    return true;
}

// Runs the peer TLS handshake over a connected socket pair and moves bytes
// from a to b; returns megabytes per second.
double peer_throughput(Socket a, Socket b, const std::shared_ptr<tls::Identity>& id_a,
                       const std::shared_ptr<tls::Identity>& id_b, const std::vector<uint8_t>& chunk,
                       size_t total) {
    std::unique_ptr<tls::Stream> sa, sb;
    std::string error_a, error_b;
    {
        // The two handshakes run at the same time, one on a thread, because each side waits for
        // the other's messages and one thread alone would block.
        std::thread server([&] { sb = tls::peer_handshake(b, 1, id_b, 10000, error_b, ""); });
        sa = tls::peer_handshake(a, 0, id_a, 10000, error_a, "");
        server.join();
    }
    if (!sa || !sb) fail("peer handshake: " + error_a + " / " + error_b);
    bool received = false;
    // The clock starts after the handshakes, so the figure covers only the transfer.
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] { received = stream_recv(*sb, b, total); });
    bool sent = true;
    // Sending stops at the first failed write; the last piece is cut to total - done, though with
    // totals in whole MiB and 256 KiB chunks every piece is full.
    for (size_t done = 0; done < total && sent; done += chunk.size())
        sent = stream_send(*sa, a, chunk.data(), std::min(chunk.size(), total - done));
    reader.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!sent || !received) fail("transfer failed");
    // MiB per second, e.g. 256 MiB in 0.5 s gives 512.
    return static_cast<double>(total) / (1 << 20) / seconds;
}

double direct_round(const std::shared_ptr<tls::Identity>& id_a, const std::shared_ptr<tls::Identity>& id_b,
                    const std::vector<uint8_t>& chunk, size_t total) {
    Listener listener;
    std::string error, peer;
    if (!listener.listen("127.0.0.1", 0, error)) fail(error);
    // Connecting before accept works on one thread because the listening socket's backlog
    // completes the TCP connection before accept is called.
    Socket a = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, peer, error, 10000);
    if (a == kInvalidSocket) fail(error);
    Socket b = listener.accept(peer, error);
    if (b == kInvalidSocket) fail(error);
    const double mbps = peer_throughput(a, b, id_a, id_b, chunk, total);
    close_socket(a);
    close_socket(b);
    return mbps;
}

double tunnel_round(const std::shared_ptr<tls::Identity>& id_a, const std::shared_ptr<tls::Identity>& id_b,
                    const std::shared_ptr<tls::Identity>& endpoint_id, const std::vector<uint8_t>& chunk,
                    size_t total) {
    Listener listener;
    std::string error, peer, server_error;
    if (!listener.listen("127.0.0.1", 0, error)) fail(error);
    Socket b = kInvalidSocket;
    // Plays the tunnel's far end: accepts, runs the outer TLS server handshake with the endpoint
    // identity, then the WebSocket accept, whose result becomes b.
    std::thread endpoint([&] {
        std::string accepted_peer;
        Socket s = listener.accept(accepted_peer, server_error);
        if (s == kInvalidSocket) return;
        TunnelLink link;
        link.socket = s;
        link.tls = tls::server_handshake(s, endpoint_id, 10000, server_error);
        // On a failed handshake b stays invalid, which the main thread turns into a failure after
        // the join.
        if (!link.tls) {
            close_socket(s);
            return;
        }
        b = accept_websocket(link, accepted_peer, server_error);
    });
    Socket a = open_tunnel("wss://127.0.0.1:" + std::to_string(listener.port), peer, error, 10000);
    // b is written by the endpoint thread, so it may only be read after this join.
    endpoint.join();
    if (a == kInvalidSocket || b == kInvalidSocket) fail("tunnel: " + error + " / " + server_error);
    const double mbps = peer_throughput(a, b, id_a, id_b, chunk, total);
    close_socket(a);
    close_socket(b);
    return mbps;
}

}  // namespace

int main(int argc, char** argv) {
    // Both arguments are clamped to at least 1.
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 256;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const size_t total = megabytes << 20;
    const auto viewer = make_identity();
    const auto host = make_identity();
    const auto endpoint = make_identity();
    std::vector<uint8_t> chunk(256 * 1024);
    // Fills the chunk with a varying byte pattern: 7, 138, 13 and so on, modulo 256.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131 + 7);

    // Each round measures the direct path and then the tunnel, so both see similar machine state;
    // the best of each is kept.
    double best_direct = 0, best_tunnel = 0;
    for (int r = 0; r < rounds; ++r) {
        const double direct = direct_round(viewer, host, chunk, total);
        const double tunnel = tunnel_round(viewer, host, endpoint, chunk, total);
        std::printf("round %d: direct TLS %.1f MB/s, through the tunnel %.1f MB/s\n", r + 1, direct, tunnel);
        best_direct = std::max(best_direct, direct);
        best_tunnel = std::max(best_tunnel, tunnel);
    }
    // The ratio of the two best rounds is compared with the 0.7 goal.
    const double ratio = best_tunnel / best_direct;
    std::printf("tunnel throughput / direct TLS: %.2f (goal >= 0.70) %s\n", ratio, ratio >= 0.7 ? "ok" : "MISSED");
    return 0;
}
