// Sessions through the ID/relay server against direct ones, on loopback, in
// one run: one host session (a desktop-like picture that changes every
// frame) listens on 127.0.0.1 and is registered at the test ID/relay server,
// which also serves as the relay. Viewers reach it alternately by address
// and by ID, and the two paths are printed side by side:
//  - connect time, ViewerSession::connect until admitted, median of N rounds
//    per path (goal: through the relay at most 1.5x the direct time);
//  - video latency p50, from the viewer's own statistics as session_bench
//    reads them, pooled over alternating rounds per path (goal: through the
//    relay at most 2 ms above direct).
// The viewer asks the server at once for the ID: the LAN lookup that comes
// first otherwise is a fixed wait, and no host answers it on loopback.
// The software encoder is used, as on a machine without video hardware.
//
//   relay_bench [connect rounds=25] [seconds of video per round=5] [video rounds=2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/desktop_session.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "tests/support/server/test_server.h"
#include "transport/identity.h"
#include "transport/socket.h"

using namespace remote;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
const char* const kPassword = "271828";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
    std::exit(1);
}

std::shared_ptr<tls::Identity> make_identity() {
    std::string error;
    auto identity = tls::Identity::load_or_create("", error, "");
    if (!identity) fail("identity: " + error);
    return identity;
}

// Waits until cond holds; the benchmark ends when it does not within 20 s.
template <typename Cond>
void wait_for(Cond cond, const char* what) {
    const int64_t deadline = now_us() + 20'000'000;
    while (!cond()) {
        if (now_us() > deadline) fail(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

enum class Path { Direct, Relay };

struct Target {
    std::string address;  // 127.0.0.1:port
    std::string id;       // the ID the server gave the host
    ServerEndpoint server;
};

// Milliseconds from the start of connect to each stage it reports
// (Reached, Encrypted, Authenticated) and to its return (admitted).
struct ConnectTimes {
    double stage_ms[3] = {0, 0, 0};
    double admitted_ms = 0;
};

// Connects one viewer by the path and times it.
ConnectTimes connect_viewer(ViewerSession& viewer, Path path, const Target& target,
                            const std::shared_ptr<tls::Identity>& identity) {
    viewer.lan_lookup = false;
    ConnectTimes times;
    std::string error;
    const int64_t start = now_us();
    viewer.on_stage = [&times, start](ConnectStage stage, int) {
        const int index = static_cast<int>(stage);
        if (index >= 0 && index < 3) times.stage_ms[index] = double(now_us() - start) / 1000.0;
    };
    const bool ok = path == Path::Direct
                        ? viewer.connect(target.address, kPassword, identity, ServerEndpoint{}, error)
                        : viewer.connect(target.id, kPassword, identity, target.server, error);
    times.admitted_ms = double(now_us() - start) / 1000.0;
    viewer.on_stage = nullptr;  // the stages are over; times goes away with this call
    if (!ok) fail(std::string(path == Path::Direct ? "direct" : "relay") + " connect: " + error);
    if (viewer.via_server.load() != (path == Path::Relay)) fail("the viewer took the other path");
    return times;
}

// Ends the viewer's session and waits until the host has let it go, so that
// the next viewer never waits for the host's one-viewer slot.
void end_viewer(std::unique_ptr<ViewerSession>& viewer, HostSession& host) {
    viewer->disconnect("benchmark round done");
    viewer.reset();
    wait_for([&] { return !host.status().viewer_connected; }, "the host to end the session");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

const char* name(Path path) { return path == Path::Direct ? "direct" : "relay"; }

}  // namespace

int main(int argc, char** argv) {
    const int connect_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5;
    const int video_rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    setenv("QEV_SOFTWARE_ENCODER", "1", 1);

    test::TestServer server;
    HostOptions options;
    options.identity = make_identity();
    options.port = 0;
    options.password = kPassword;
    options.server = server.address();
    options.server_fingerprint = server.fingerprint();
    std::unique_ptr<HostSession> host = bench::start_desktop_host(std::move(options), kWidth, kHeight);
    wait_for([&] { return !host->status().id.empty(); }, "the host's registration");

    Target target;
    target.address = "127.0.0.1:" + std::to_string(host->status().port);
    target.id = host->status().id;
    target.server = server.endpoint();
    const std::shared_ptr<tls::Identity> viewer_identity = make_identity();
    std::printf("host %dx%d on %s, ID %s at the test server %s (also the relay)\n", kWidth, kHeight,
                target.address.c_str(), target.id.c_str(), server.address().c_str());

    // (a) Connect time, the paths alternating round by round.
    std::vector<double> connect_ms[2];
    std::vector<double> stage_ms[2][3];
    for (int round = 0; round < connect_rounds; ++round) {
        for (Path path : {Path::Direct, Path::Relay}) {
            auto viewer = std::make_unique<ViewerSession>();
            const ConnectTimes times = connect_viewer(*viewer, path, target, viewer_identity);
            const int p = static_cast<int>(path);
            connect_ms[p].push_back(times.admitted_ms);
            for (int stage = 0; stage < 3; ++stage) stage_ms[p][stage].push_back(times.stage_ms[stage]);
            end_viewer(viewer, *host);
        }
    }
    const double direct_connect = bench::percentile(connect_ms[0], 0.5);
    const double relay_connect = bench::percentile(connect_ms[1], 0.5);
    for (Path path : {Path::Direct, Path::Relay}) {
        const int p = static_cast<int>(path);
        std::printf("  %-6s medians: stream ready %.1f ms, peer TLS done %.1f ms, password proven %.1f ms, "
                    "admitted %.1f ms\n",
                    name(path), bench::percentile(stage_ms[p][0], 0.5), bench::percentile(stage_ms[p][1], 0.5),
                    bench::percentile(stage_ms[p][2], 0.5), bench::percentile(connect_ms[p], 0.5));
    }
    std::printf("connect until admitted, median of %d: direct %.1f ms, relay %.1f ms (min %.1f / %.1f)\n",
                connect_rounds, direct_connect, relay_connect,
                *std::min_element(connect_ms[0].begin(), connect_ms[0].end()),
                *std::min_element(connect_ms[1].begin(), connect_ms[1].end()));
    std::printf("  relay / direct = %.2fx (goal <= 1.5x): %s\n", relay_connect / direct_connect,
                relay_connect <= 1.5 * direct_connect ? "met" : "NOT met");

    // (b) Video latency: rounds of each path in turn, the once-a-second
    // latency figures of each path pooled.
    std::vector<double> latency_ms[2];
    std::vector<double> rtt_ms[2];
    for (int round = 0; round < video_rounds; ++round) {
        for (Path path : {Path::Direct, Path::Relay}) {
            auto viewer = std::make_unique<ViewerSession>();
            connect_viewer(*viewer, path, target, viewer_identity);
            // Let the encoder settle first, as session_bench does.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const uint64_t first = viewer->stats().frames;
            const std::vector<double> figures = bench::latency_each_second(*viewer, seconds);
            const ViewerStats stats = viewer->stats();
            if (stats.frames == first) fail(std::string("no pictures arrived ") + name(path));
            std::vector<double>& pool = latency_ms[static_cast<int>(path)];
            pool.insert(pool.end(), figures.begin(), figures.end());
            rtt_ms[static_cast<int>(path)].push_back(stats.rtt_ms);
            std::printf("  video round %d %-6s: %.1f fps, latency p50 %.2f ms, rtt %.2f ms\n", round + 1, name(path),
                        double(stats.frames - first) / seconds, bench::percentile(figures, 0.5), stats.rtt_ms);
            end_viewer(viewer, *host);
        }
    }
    const double direct_latency = bench::percentile(latency_ms[0], 0.5);
    const double relay_latency = bench::percentile(latency_ms[1], 0.5);
    std::printf("video latency p50 of %zu one-second means: direct %.2f ms, relay %.2f ms (rtt %.2f / %.2f ms)\n",
                latency_ms[0].size(), direct_latency, relay_latency, bench::percentile(rtt_ms[0], 0.5),
                bench::percentile(rtt_ms[1], 0.5));
    std::printf("  relay - direct = %+.2f ms, relay / direct = %.2fx (goal <= +2 ms): %s\n",
                relay_latency - direct_latency, relay_latency / direct_latency,
                relay_latency - direct_latency <= 2.0 ? "met" : "NOT met");

    host->stop();
    return 0;
}
