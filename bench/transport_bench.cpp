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

#include "bench/tls_pair.h"
#include "tests/support/proof_exchange.h"
#include "transport/connection.h"
#include "transport/identity.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

using namespace remote;

namespace {

using bench::StreamPair;
using bench::bare_stream_seconds;
using bench::close_pair;
using bench::make_identity;
using bench::seconds_since;
using bench::tls_pair;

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
        bare = std::min(bare, bare_stream_seconds(*p1.sa, p1.a, *p1.sb, p1.b, total, chunk));
        close_pair(p1);
        StreamPair p2 = tls_pair(listener, client_id, server_id);
        framed = std::min(framed, connection_seconds(p2, total, chunk));
    }
    const double mb = double(total) / (1024 * 1024);
    std::printf("throughput: bare TLS stream %.0f MiB/s, Connection over TLS %.0f MiB/s, ratio %.2f (goal >= 0.8)\n",
                mb / bare, mb / framed, bare / framed);

    // Connect cost.
    const double handshake = median_seconds(connects, [&] {
        StreamPair p = tls_pair(listener, client_id, server_id);
        close_pair(p);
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
