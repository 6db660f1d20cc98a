// What one small change on a still 1920x1080 screen costs the codecs: a
// 64x64 square in the middle of the desktop-like picture changes colour, the
// host's encoder encodes the picture (only the changed rows converted) and
// the viewer's decoder decodes it. Each change comes after an idle gap, as on
// a real still screen, so that the caches and cores are as cold as they are
// then; the same without the gap (back to back) shows what the cold start
// costs. Besides remote::H264Encoder (its own thread choice) the bare
// libavcodec loop with the very same settings runs with 1 to 8 slice threads.
//
//   still_codec_bench [changes=60] [gap ms=100]
//
// QEV_SOFTWARE_ENCODER=1 is set: the software encoder, as on a machine
// without video hardware.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "bench/desktop_picture.h"
#include "bench/encoder_like.h"
#include "session/h264_decoder.h"
#include "session/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kSide = 64;
constexpr int kTop = kHeight / 2 - kSide / 2;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// The square's next colour.
void change(std::vector<uint8_t>& pixels, int i) {
    remote::bench::fill(pixels, kWidth * 4, kWidth / 2 - kSide / 2, kTop, kSide, kSide,
                        i % 2 != 0 ? 0x20e020 : 0xe020e0);
}

// The product's context settings and private options on a context of its
// own with another number of slice threads.
class BareEncoder {
public:
    ~BareEncoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        if (context_ != nullptr) context_->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
        avcodec_free_context(&context_);
    }

    bool open(const remote::H264Encoder& like, int threads) {
        const AVCodec* codec = avcodec_find_encoder_by_name(like.name.c_str());
        if (codec == nullptr || like.name != "libx264") return false;
        context_ = remote::bench::context_like(like, codec, threads);
        if (context_ == nullptr) return false;
        if (avcodec_open2(context_, codec, nullptr) < 0) return false;
        frame_ = av_frame_alloc();
        frame_->format = context_->pix_fmt;
        frame_->width = context_->width;
        frame_->height = context_->height;
        packet_ = av_packet_alloc();
        return av_frame_get_buffer(frame_, 0) >= 0 && packet_ != nullptr && frame_->format == AV_PIX_FMT_YUV420P;
    }

    // Converts rows top to bottom - 1 and encodes the picture.
    bool encode(const uint8_t* pixels, int top, int bottom, int64_t pts, bool key,
                std::vector<remote::EncodedPacket>& packets) {
        if (av_frame_make_writable(frame_) < 0) return false;
        libyuv::ARGBToI420(pixels + static_cast<ptrdiff_t>(top) * kWidth * 4, kWidth * 4,
                           frame_->data[0] + static_cast<ptrdiff_t>(top) * frame_->linesize[0], frame_->linesize[0],
                           frame_->data[1] + static_cast<ptrdiff_t>(top / 2) * frame_->linesize[1],
                           frame_->linesize[1], frame_->data[2] + static_cast<ptrdiff_t>(top / 2) * frame_->linesize[2],
                           frame_->linesize[2], kWidth, bottom - top);
        frame_->pts = pts;
        frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(context_, frame_) < 0) return false;
        while (avcodec_receive_packet(context_, packet_) == 0) {
            packets.emplace_back().bytes.assign(packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_);
        }
        return true;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

struct Figures {
    double encode_p50 = 0, encode_p90 = 0, decode_p50 = 0;
};

// Encodes the first picture whole (a key frame), then `changes` changes of
// the square, each after the gap; times encode and decode of the changes.
template <typename Encode>
bool run(int changes, int gap_ms, Encode&& encode, Figures& out) {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    remote::bench::draw_desktop(pixels, kWidth, kHeight, 0);
    remote::H264Decoder decoder;
    std::string error;
    if (!decoder.open(error)) {
        std::fprintf(stderr, "still_codec_bench: %s\n", error.c_str());
        return false;
    }
    std::vector<remote::EncodedPacket> packets;
    std::vector<AVFrame*> pictures;
    std::vector<double> encode_ms, decode_ms;
    const int warm_up = 5;
    for (int i = 0; i <= changes + warm_up; ++i) {
        if (i > 0) change(pixels, i);
        if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        packets.clear();
        const Clock::time_point start = Clock::now();
        if (!encode(pixels.data(), i == 0 ? 0 : kTop, i == 0 ? kHeight : kTop + kSide, i * 33, i == 0, packets)) {
            std::fprintf(stderr, "still_codec_bench: encoding failed\n");
            return false;
        }
        const double encoded = ms_since(start);
        const Clock::time_point decode_start = Clock::now();
        for (const remote::EncodedPacket& packet : packets)
            if (!decoder.decode(packet.bytes.data(), static_cast<int>(packet.bytes.size()), i, pictures, error)) {
                std::fprintf(stderr, "still_codec_bench: %s\n", error.c_str());
                return false;
            }
        const double decoded = ms_since(decode_start);
        for (AVFrame*& picture : pictures) av_frame_free(&picture);
        pictures.clear();
        if (i > warm_up) {
            encode_ms.push_back(encoded);
            decode_ms.push_back(decoded);
        }
    }
    out.encode_p50 = percentile(encode_ms, 0.5);
    out.encode_p90 = percentile(encode_ms, 0.9);
    out.decode_p50 = percentile(decode_ms, 0.5);
    return true;
}

void print(const char* name, const Figures& cold, const Figures& warm) {
    std::printf("%-22s encode p50 %5.2f p90 %5.2f ms, decode p50 %4.2f ms | back to back: encode %5.2f, decode %4.2f\n",
                name, cold.encode_p50, cold.encode_p90, cold.decode_p50, warm.encode_p50, warm.decode_p50);
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    const int gap_ms = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    setenv("QEV_SOFTWARE_ENCODER", "1", 1);

    remote::EncoderParams params;
    params.source_width = kWidth;
    params.source_height = kHeight;
    params.fps = 30;
    std::string error;
    remote::H264Encoder product;
    if (!product.open(params, error)) {
        std::fprintf(stderr, "still_codec_bench: %s\n", error.c_str());
        return 1;
    }
    std::printf("%dx%d, %s, %d changes of a %dx%d square, %d ms apart (back to back: without the gap); %u cores\n",
                kWidth, kHeight, product.name.c_str(), changes, kSide, kSide, gap_ms,
                std::thread::hardware_concurrency());

    auto product_encode = [&](remote::H264Encoder& encoder) {
        return [&encoder](const uint8_t* pixels, int top, int bottom, int64_t pts, bool key,
                          std::vector<remote::EncodedPacket>& packets) {
            std::string failure;
            encoder.set_changed_rows(top, bottom);
            return encoder.encode(pixels, kWidth * 4, pts, key, packets, failure);
        };
    };
    Figures cold, warm;
    if (!run(changes, gap_ms, product_encode(product), cold)) return 1;
    remote::H264Encoder again;
    if (!again.open(params, error) || !run(changes, 0, product_encode(again), warm)) return 1;
    const std::string name = "H264Encoder (" + std::to_string(product.context->thread_count) + " threads)";
    print(name.c_str(), cold, warm);

    for (int threads = 1; threads <= 8; ++threads) {
        BareEncoder bare_cold, bare_warm;
        if (!bare_cold.open(product, threads) || !bare_warm.open(product, threads)) {
            std::fprintf(stderr, "still_codec_bench: the bare loop needs libx264\n");
            return 1;
        }
        auto bare_encode = [](BareEncoder& bare) {
            return [&bare](const uint8_t* pixels, int top, int bottom, int64_t pts, bool key,
                           std::vector<remote::EncodedPacket>& packets) {
                return bare.encode(pixels, top, bottom, pts, key, packets);
            };
        };
        if (!run(changes, gap_ms, bare_encode(bare_cold), cold) || !run(changes, 0, bare_encode(bare_warm), warm))
            return 1;
        const std::string label = "bare, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
        print(label.c_str(), cold, warm);
    }
    return 0;
}
