// Transport benchmarks on loopback, each measured side by side with its bare
// counterpart in one run and printed as a ratio:
//  - message throughput of a Connection over TLS vs a bare TLS 1.3 stream
//    moving the same bytes (both sides of both runs come from the same
//    handshake code, so they negotiate the same cipher suite) (goal: at least 0.8);
//  - a full connect (TCP + TLS 1.3 + password proof with confirmation) vs a
//    bare TLS 1.3 handshake (goal: at most 3x).
// Usage: transport_bench [megabytes per round=256] [connects=40]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proof_exchange.h"
#include "transport/connection.h"
#include "transport/identity.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

using namespace remote;

namespace {

struct StreamPair {
    Socket a = kInvalidSocket, b = kInvalidSocket;
    std::unique_ptr<tls::Stream> sa, sb;  // a: client, b: server
};

std::shared_ptr<tls::Identity> make_identity() {
    std::string error;
    auto id = tls::Identity::load_or_create("", error, "");
    if (!id) {
        std::fprintf(stderr, "identity: %s\n", error.c_str());
        std::exit(1);
    }
    return id;
}

// TCP connect plus the two TLS 1.3 handshakes.
StreamPair tls_pair(Listener& listener, const std::shared_ptr<tls::Identity>& client_id,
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

double seconds_since(int64_t start_us) { return double(now_us() - start_us) / 1e6; }

// Moves total bytes from pair.sa to pair.sb through the bare streams, in
// chunk-sized writes, waiting in poll() whenever a side would block.
double bare_stream_seconds(StreamPair& p, size_t total, size_t chunk) {
    std::vector<uint8_t> data(chunk, 0x5a);
    const int64_t start = now_us();
    std::thread reader([&] {
        std::vector<uint8_t> buffer(64 * 1024);
        size_t got = 0;
        while (got < total) {
            int r = p.sb->read(buffer.data(), buffer.size());
            if (r > 0) {
                got += size_t(r);
            } else if (r == 0) {
                if (p.sb->pending() == 0) poll_socket(p.b, true, false, 1000);
            } else {
                std::fprintf(stderr, "bare read failed\n");
                std::exit(1);
            }
        }
    });
    size_t sent = 0;
    while (sent < total) {
        size_t offset = sent % chunk;
        int w = p.sa->write(data.data() + offset, std::min(chunk - offset, total - sent));
        if (w > 0) {
            sent += size_t(w);
        } else if (w == 0) {
            poll_socket(p.a, false, true, 1000);
        } else {
            std::fprintf(stderr, "bare write failed\n");
            std::exit(1);
        }
    }
    reader.join();
    return seconds_since(start);
}

// Moves the same bytes as messages of chunk bytes through two Connections.
// The sender keeps at most 4 MiB queued, as the file senders do.
double connection_seconds(StreamPair& p, size_t total, size_t chunk) {
    Connection sender(p.a, "a", std::move(p.sa));
    Connection receiver(p.b, "b", std::move(p.sb));
    std::vector<uint8_t> payload(chunk, 0x5a);
    const size_t messages = total / chunk;
    const int64_t start = now_us();
    std::thread reader([&] {
        Message m;
        std::string error;
        for (size_t i = 0; i < messages; ++i) {
            if (!receiver.receive(m, error)) {
                std::fprintf(stderr, "receive failed: %s\n", error.c_str());
                std::exit(1);
            }
        }
    });
    for (size_t i = 0; i < messages; ++i) {
        while (sender.queued_bytes.load() > 4 * 1024 * 1024) std::this_thread::sleep_for(std::chrono::microseconds(200));
        sender.send(static_cast<uint8_t>(MessageType::FileData), 0, payload.data(), payload.size());
    }
    reader.join();
    return seconds_since(start);
}

// Median seconds of one round of fn over count rounds (after one warm-up).
double median_seconds(int count, const std::function<void()>& fn) {
    fn();
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const int64_t start = now_us();
        fn();
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int connects = argc > 2 ? std::atoi(argv[2]) : 40;
    const size_t chunk = 64 * 1024;
    const size_t total = megabytes * 1024 * 1024 / chunk * chunk;

    auto client_id = make_identity();
    auto server_id = make_identity();
    Listener listener;
    std::string error;
    if (!listener.listen("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "listen: %s\n", error.c_str());
        return 1;
    }

    // Throughput, alternating the two so that both see the same machine
    // state; the best of five rounds each, which is the least disturbed by
    // whatever else runs on the machine.
    double bare = 1e9, framed = 1e9;
    for (int round = 0; round < 5; ++round) {
        StreamPair p1 = tls_pair(listener, client_id, server_id);
        bare = std::min(bare, bare_stream_seconds(p1, total, chunk));
        p1.sa.reset();
        p1.sb.reset();
        close_socket(p1.a);
        close_socket(p1.b);
        StreamPair p2 = tls_pair(listener, client_id, server_id);
        framed = std::min(framed, connection_seconds(p2, total, chunk));
    }
    const double mb = double(total) / (1024 * 1024);
    std::printf("throughput: bare TLS stream %.0f MiB/s, Connection over TLS %.0f MiB/s, ratio %.2f (goal >= 0.8)\n",
                mb / bare, mb / framed, bare / framed);

    // Connect cost.
    const double handshake = median_seconds(connects, [&] {
        StreamPair p = tls_pair(listener, client_id, server_id);
        p.sa.reset();
        p.sb.reset();
        close_socket(p.a);
        close_socket(p.b);
    });
    const double full = median_seconds(connects, [&] {
        StreamPair p = tls_pair(listener, client_id, server_id);
        auto host_fp = server_id->fingerprint;
        auto viewer_fp = client_id->fingerprint;
        Connection viewer(p.a, "host", std::move(p.sa));
        Connection host(p.b, "viewer", std::move(p.sb));
        viewer.receive_timeout_ms = 10000;
        host.receive_timeout_ms = 10000;
        test::ProofResult host_result;
        std::thread h([&] { host_result = test::host_proof(host, "123456", host_fp); });
        test::ProofResult viewer_result = test::viewer_proof(viewer, "123456", viewer_fp);
        h.join();
        if (!host_result.ok || !viewer_result.ok) {
            std::fprintf(stderr, "proof failed: %s / %s\n", host_result.error.c_str(), viewer_result.error.c_str());
            std::exit(1);
        }
    });
    std::printf("connect: bare TLS 1.3 handshake %.2f ms, full connect with password proof %.2f ms, ratio %.2f "
                "(goal <= 3)\n",
                handshake * 1000, full * 1000, full / handshake);
    return 0;
}
