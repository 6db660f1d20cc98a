// Annex B streams straight from libx264 through libavcodec, with the encoder
// options the product's own encoder never uses (many reference frames),
// as a hostile host could send them.
#pragma once

#include <cstdint>
#include <vector>

#include "session/ffmpeg_compat.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace remote::test {

// `count` pictures of width x height (even sizes), one packet each, the
// sequence asking for `refs` reference frames; empty when libx264 is missing.
inline std::vector<std::vector<uint8_t>> x264_stream(int width, int height, int refs, int count) {
    std::vector<std::vector<uint8_t>> packets;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return packets;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 30};
    context->max_b_frames = 0;
    context->gop_size = 250;  // not intra-only: that needs no reference frames
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    context->refs = refs;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(context, codec, nullptr) == 0) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        for (int i = 0; i <= count; ++i) {
            if (i < count) {
                av_frame_make_writable(frame);
                for (int plane = 0; plane < 3; ++plane) {
                    const int rows = plane == 0 ? height : height / 2;
                    for (int y = 0; y < rows; ++y)
                        for (int x = 0; x < frame->linesize[plane]; ++x)
                            frame->data[plane][y * frame->linesize[plane] + x] =
                                static_cast<uint8_t>(plane == 0 ? (x / 16 + y / 16 + i) * 40 : 128);
                }
                frame->pts = i;
            }
            avcodec_send_frame(context, i < count ? frame : nullptr);
            while (avcodec_receive_packet(context, packet) == 0) {
                packets.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return packets;
}

}  // namespace remote::test
