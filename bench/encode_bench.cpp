// Per-picture cost of remote::H264Encoder (conversion + encode + packet copy)
// at 1920x1080 against a bare libavcodec loop (conversion + encode) with the
// very same settings, on a desktop-like picture that changes every frame: a
// terminal window that scrolls by one text line per frame, a moving window
// and a ticking clock. Both encode the same pictures, interleaved, so that
// clock-speed changes hit both alike.
//
//   encode_bench [frames] [width] [height]      (defaults 300 1920 1080)
//
// QEV_SOFTWARE_ENCODER=1 keeps hardware encoders out, as in the product.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/desktop_picture.h"
#include "bench/encoder_like.h"
#include "session/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using remote::bench::draw_desktop;
using Clock = std::chrono::steady_clock;

// Elapsed time since start in milliseconds as a double, so sub-millisecond encode times keep their
// fraction.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy and takes index q·(n−1), truncated: for 300 figures, q = 0.95 gives index 284. main
// always passes at least 10 figures, because frames is at least 10.
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

// The reference: the same context settings and private options as the
// product's encoder, driven directly.
struct BareEncoder {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    // Rows of the source picture, which sws_scale reads on every encode.
    int source_height = 0;
    // Running total of the sizes of all packets drained from this encoder.
    size_t bytes = 0;

    // Builds the encoder from the product encoder's own context, so the codec, output size and
    // rate settings match it. Returns false at the first step that fails; the destructor frees
    // whatever was already made.
    bool open(const remote::H264Encoder& like, int source_width, int source_height_) {
        source_height = source_height_;
        const AVCodec* codec = avcodec_find_encoder_by_name(like.name.c_str());
        if (codec == nullptr)
            return false;
        ctx = remote::bench::context_like(like, codec);
        if (ctx == nullptr)
            return false;
        if (avcodec_open2(ctx, codec, nullptr) < 0)
            return false;
        frame = av_frame_alloc();
        frame->format = ctx->pix_fmt;
        frame->width = ctx->width;
        frame->height = ctx->height;
        if (av_frame_get_buffer(frame, 0) < 0)
            return false;
        packet = av_packet_alloc();
        // Bilinear when the encoder keeps the source size, so that only the colour conversion
        // happens. Bicubic when it scales, with accurate rounding in both cases.
        const bool same = ctx->width == source_width && ctx->height == source_height;
        sws = sws_getContext(source_width, source_height, AV_PIX_FMT_BGR0, ctx->width, ctx->height, ctx->pix_fmt,
                             (same ? SWS_BILINEAR : SWS_BICUBIC) | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        return sws != nullptr;
    }
    // Makes the frame writable first, because the encoder may still hold the previous picture's
    // buffers. It then converts the whole BGRX picture, sends it, and drains every packet ready
    // now. The loop ends on the first nonzero return, such as "needs more input".
    bool encode(const uint8_t* pixels, int stride, int64_t pts) {
        if (av_frame_make_writable(frame) < 0)
            return false;
        const uint8_t* planes[1] = {pixels};
        const int strides[1] = {stride};
        sws_scale(sws, planes, strides, 0, source_height, frame->data, frame->linesize);
        frame->pts = pts;
        if (avcodec_send_frame(ctx, frame) < 0)
            return false;
        while (avcodec_receive_packet(ctx, packet) == 0) {
            bytes += static_cast<size_t>(packet->size);
            av_packet_unref(packet);
        }
        return true;
    }
    ~BareEncoder() {
        sws_freeContext(sws);
        av_packet_free(&packet);
        av_frame_free(&frame);
        // Takes messages logged while the context is freed down to debug level.
        if (ctx != nullptr)
            ctx->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
        avcodec_free_context(&ctx);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric count gives atoi 0, which becomes the floor of 10 pictures.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const int width = argc > 2 ? std::atoi(argv[2]) : 1920;
    const int height = argc > 3 ? std::atoi(argv[3]) : 1080;
    if (width < 320 || height < 240) {
        std::fprintf(stderr, "encode_bench: the picture must be at least 320x240\n");
        return 2;
    }

    // The encoder derives its own output size and bitrate from these parameters, and the header
    // line prints them.
    remote::EncoderParams params;
    params.source_width = width;
    params.source_height = height;
    params.fps = 30;
    params.bits_per_pixel = 0.1;

    remote::H264Encoder encoder;
    std::string error;
    if (!encoder.open(params, error)) {
        std::fprintf(stderr, "encode_bench: %s\n", error.c_str());
        return 1;
    }
    BareEncoder bare;
    // Opened from the product encoder, so both scale to the same output size.
    if (!bare.open(encoder, width, height)) {
        std::fprintf(stderr, "encode_bench: the bare %s loop cannot be opened\n", encoder.name.c_str());
        return 1;
    }
    std::printf("encoder %s %dx%d, %d kbit/s, %d frames of a desktop that changes every frame\n",
                encoder.name.c_str(), encoder.width, encoder.height, encoder.bitrate_kbps, frames);

    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    std::vector<remote::EncodedPacket> packets;
    std::vector<double> ours, theirs;
    size_t our_bytes = 0;
    // The first 10 pictures go through both encoders but are not recorded, so start-up costs stay
    // out of the figures.
    const int warm_up = 10;
    for (int i = 0; i < frames + warm_up; ++i) {
        draw_desktop(pixels, width, height, i);
        // The pts steps by 33 per picture: picture 3 gets 99.
        const int64_t pts = static_cast<int64_t>(i) * 33;
        // Alternate which one goes first.
        for (int turn = 0; turn < 2; ++turn) {
            // On even pictures the product encoder goes first, and on odd ones the bare loop does.
            // For i = 1, turn 0: (true) == (false) is false, so the bare loop runs first.
            const bool product = (turn == 0) == (i % 2 == 0);
            const Clock::time_point start = Clock::now();
            if (product) {
                // Cleared so that only this picture's packets are counted.
                packets.clear();
                if (!encoder.encode(pixels.data(), width * 4, pts, false, packets, error)) {
                    std::fprintf(stderr, "encode_bench: %s\n", error.c_str());
                    return 1;
                }
                const double ms = ms_since(start);
                if (i >= warm_up) {
                    ours.push_back(ms);
                    for (const auto& p : packets)
                        our_bytes += p.bytes.size();
                }
            } else {
                if (!bare.encode(pixels.data(), width * 4, pts)) {
                    std::fprintf(stderr, "encode_bench: the bare loop failed\n");
                    return 1;
                }
                if (i >= warm_up)
                    theirs.push_back(ms_since(start));
            }
        }
    }

    double our_sum = 0, their_sum = 0;
    for (double v : ours)
        our_sum += v;
    for (double v : theirs)
        their_sum += v;
    // Each mean is over exactly `frames` timings, since warm-up pictures were skipped.
    const double our_mean = our_sum / static_cast<double>(ours.size());
    const double their_mean = their_sum / static_cast<double>(theirs.size());
    std::printf("H264Encoder: mean %.2f ms, p50 %.2f ms, p95 %.2f ms per frame, %.1f kB per frame\n", our_mean,
                percentile(ours, 0.5), percentile(ours, 0.95),
                static_cast<double>(our_bytes) / 1024.0 / static_cast<double>(ours.size()));
    std::printf("bare loop:   mean %.2f ms, p50 %.2f ms, p95 %.2f ms per frame\n", their_mean,
                percentile(theirs, 0.5), percentile(theirs, 0.95));
    // A ratio above 1 means the product encoder's extra work (the packet copy) costs more per
    // picture than the bare loop.
    std::printf("ratio (H264Encoder / bare): %.3f\n", our_mean / their_mean);
    return 0;
}
