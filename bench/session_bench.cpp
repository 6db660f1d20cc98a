// A whole remote session on loopback, host and viewer in one process, at
// 1920x1080 with a desktop-like picture that changes 60 times a second on its
// own clock:
//  - achieved frame rate at presets 0, 1 and 2 against their nominal rates;
//  - the latency from a change on the screen to the decoded picture (the wait
//    until a grab takes the change, then conversion, encode, transfer and
//    decode) against the bare conversion + encode + decode time of the same
//    pictures.
// The software encoder is used, as on a machine without video hardware.
//
//   session_bench [seconds per preset=6]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "bench/desktop_session.h"
#include "session/h264_decoder.h"
#include "session/h264_encoder.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "transport/identity.h"
#include "transport/socket.h"

using namespace remote;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

using bench::percentile;

// Conversion + encode + decode of the same pictures, per frame, in ms.
std::vector<double> bare_pipeline_ms(int frames) {
    H264Encoder encoder;
    H264Decoder decoder;
    std::string error;
    EncoderParams params;
    params.source_width = kWidth;
    params.source_height = kHeight;
    params.fps = 30;
    if (!encoder.open(params, error) || !decoder.open(error)) {
        std::fprintf(stderr, "codec: %s\n", error.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    std::vector<EncodedPacket> packets;
    std::vector<AVFrame*> pictures;
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        bench::draw_desktop(pixels, kWidth, kHeight, i);
        const int64_t start = now_us();
        packets.clear();
        encoder.encode(pixels.data(), kWidth * 4, i * 33, i == 0, packets, error);
        for (const auto& p : packets) decoder.decode(p.bytes.data(), int(p.bytes.size()), i, pictures, error);
        times.push_back(double(now_us() - start) / 1000.0);
        for (AVFrame* f : pictures) av_frame_free(&f);
        pictures.clear();
    }
    return times;
}

struct PresetResult {
    double fps = 0;
    double latency_ms = 0;
};

PresetResult run_preset(int preset, int seconds, const std::shared_ptr<tls::Identity>& identity) {
    HostOptions options;
    options.identity = identity;
    options.port = 0;
    options.password = "271828";
    options.quality = preset;
    auto waits = std::make_shared<bench::ChangeWaits>();
    std::unique_ptr<HostSession> host = bench::start_desktop_host(std::move(options), kWidth, kHeight, waits);
    std::string error;
    ViewerSession viewer;
    if (!viewer.connect("127.0.0.1:" + std::to_string(host->status().port), "271828", identity, ServerEndpoint{},
                        error)) {
        std::fprintf(stderr, "viewer: %s\n", error.c_str());
        std::exit(1);
    }
    // Let the encoder settle, then read the statistics once a second.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t first = viewer.stats().frames;
    const int64_t start = now_us();
    const std::vector<double> latencies = bench::latency_each_second(viewer, seconds, waits);
    PresetResult r;
    r.fps = double(viewer.stats().frames - first) / (double(now_us() - start) / 1e6);
    r.latency_ms = percentile(latencies, 0.5);
    viewer.disconnect("benchmark done");
    host->stop();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
    setenv("QEV_SOFTWARE_ENCODER", "1", 1);
    std::string error;
    auto identity = tls::Identity::load_or_create("", error, "");
    if (!identity) {
        std::fprintf(stderr, "identity: %s\n", error.c_str());
        return 1;
    }
    const std::vector<double> bare = bare_pipeline_ms(120);
    const double bare_p50 = percentile(bare, 0.5);
    std::printf("bare convert+encode+decode at %dx%d: p50 %.1f ms, p95 %.1f ms\n", kWidth, kHeight, bare_p50,
                percentile(bare, 0.95));
    const int nominal[] = {5, 30, 60};
    for (int preset = 0; preset <= 2; ++preset) {
        PresetResult r = run_preset(preset, seconds, identity);
        std::printf("preset %d: %.1f of %d fps (%.0f %%), change-to-decoded latency p50 of 1 s means %.1f ms "
                    "(%.1f ms above the bare pipeline)\n",
                    preset, r.fps, nominal[preset], 100.0 * r.fps / nominal[preset], r.latency_ms,
                    r.latency_ms - bare_p50);
    }
    return 0;
}
