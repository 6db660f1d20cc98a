#include "session/h264_decoder.h"

#include "session/ffmpeg_compat.h"
#include "session/h264_sps.h"

#include <algorithm>

extern "C" {
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace remote {

H264Decoder::H264Decoder() = default;

H264Decoder::~H264Decoder() {
    if (context != nullptr)
        avcodec_free_context(&context);
    if (packet != nullptr)
        av_packet_free(&packet);
    if (scaler != nullptr)
        sws_freeContext(scaler);
}

bool H264Decoder::open(std::string& error) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        error = "FFmpeg has no H.264 decoder";
        return false;
    }
    // A second call starts again from a fresh context. The packet exists only
    // while the context is open.
    avcodec_free_context(&context);
    av_packet_free(&packet);
    context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        error = "cannot open H.264 decoder";
        return false;
    }
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // One thread: no frame threads, which would hold pictures back, and no
    // slice threads either. With slice threads FFmpeg's H.264 decoder switches
    // its error detection off, so a damaged picture would come out unmarked
    // and the viewer would never ask for a key frame. (Slice threads would
    // decode libx264's several slices per picture faster.)
    context->thread_count = 1;
    context->thread_type = FF_THREAD_SLICE;
    context->max_pixels = max_pixels();
    if (avcodec_open2(context, codec, nullptr) < 0) {
        error = "cannot open H.264 decoder";
        return false;
    }
    packet = av_packet_alloc();
    if (packet == nullptr) {
        error = "cannot open H.264 decoder";
        return false;
    }
    return true;
}

bool H264Decoder::decode(const uint8_t* data, int size, int64_t pts, std::vector<AVFrame*>& pictures,
                         std::string& error) {
    if (context == nullptr || packet == nullptr) {
        error = "H.264 decoder is not open";
        return false;
    }
    if (size < 0) {
        error = "corrupt video packet";
        return false;
    }
    // An empty packet would tell the decoder that the stream ended; there is
    // nothing in it to decode.
    if (data == nullptr || size == 0)
        return true;
    // The sequence's size and reference frames decide the decoder's memory:
    // read before it sees them.
    const bool showable = every_sequence_shape(data, static_cast<size_t>(size), [](const SequenceShape& shape) {
        return shape.pixels() <= kMaxPixels && shape.max_ref_frames <= kMaxRefFrames;
    });
    if (!showable) {
        error = kUnshowable;
        return false;
    }

    // The packet only points at the caller's bytes; FFmpeg copies them (with
    // the padding it needs) because the packet holds no buffer reference.
    packet->data = const_cast<uint8_t*>(data);
    packet->size = size;
    packet->pts = pts;
    int sent = avcodec_send_packet(context, packet);
    bool again = sent == AVERROR(EAGAIN);
    if (again) {
        // The decoder is full: take what it has, then offer the packet once more.
        if (!receive_all(pictures, error)) {
            packet->data = nullptr;
            packet->size = 0;
            return false;
        }
        sent = avcodec_send_packet(context, packet);
    }
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        error = "corrupt video packet";
        return false;
    }
    return receive_all(pictures, error);
}

bool H264Decoder::receive_all(std::vector<AVFrame*>& pictures, std::string& error) {
    for (;;) {
        AVFrame* picture = av_frame_alloc();
        if (picture == nullptr) {
            error = "video decode failed";
            return false;
        }
        const int received = avcodec_receive_frame(context, picture);
        if (received < 0) {
            av_frame_free(&picture);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return true;
            error = "video decode failed";
            return false;
        }
        if (picture->decode_error_flags != 0) {
            av_frame_free(&picture);
            error = "damaged picture";
            return false;
        }
        if (limited && (static_cast<uint32_t>(picture->width) > limit_width ||
                        static_cast<uint32_t>(picture->height) > limit_height)) {
            av_frame_free(&picture);
            error = "picture larger than the stream";
            return false;
        }
        AVFrame* out = to_yuv420p(picture);
        if (out != nullptr)
            pictures.push_back(out);
    }
}

void H264Decoder::limit_size(uint32_t width, uint32_t height) {
    limited = true;
    limit_width = width;
    limit_height = height;
    // FFmpeg reads the bound whenever a picture's size is set up.
    if (context != nullptr)
        context->max_pixels = max_pixels();
}

int64_t H264Decoder::max_pixels() const {
    // FFmpeg counts whole macroblocks and rows padded to its memory
    // alignment (up to 64 pixels), so the bound leaves room for both; the
    // sequence's own size was checked exactly before.
    const int64_t most = kMaxPixels + kMaxPixels / 32;
    if (!limited)
        return most;
    const int64_t pixels = (int64_t(limit_width) + 64) * (int64_t(limit_height) + 16);
    return std::min(pixels, most);
}

void H264Decoder::flush() {
    if (context != nullptr && packet != nullptr)
        avcodec_flush_buffers(context);
}

AVFrame* H264Decoder::to_yuv420p(AVFrame* picture) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(picture->format);
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P)
        return picture;

    AVFrame* converted = av_frame_alloc();
    if (converted != nullptr) {
        converted->format = AV_PIX_FMT_YUV420P;
        converted->width = picture->width;
        converted->height = picture->height;
        if (av_frame_get_buffer(converted, 0) < 0)
            av_frame_free(&converted);
    }
    if (converted != nullptr) {
        scaler = sws_getCachedContext(scaler, picture->width, picture->height, format, picture->width,
                                      picture->height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr,
                                      nullptr);
        if (scaler == nullptr)
            av_frame_free(&converted);
    }
    if (converted == nullptr) {
        av_frame_free(&picture);
        return nullptr;
    }
    sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, converted->data,
              converted->linesize);
    av_frame_copy_props(converted, picture);
    av_frame_free(&picture);
    return converted;
}

}  // namespace remote
