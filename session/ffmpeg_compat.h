// The few places where FFmpeg's interface changed between the 5.1 series
// (libavcodec 59, Debian 12) and the 8.x series (libavcodec 62). Everything
// else the encoder and decoder use is the same in all of them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace remote::ffmpeg {

// H.264 profile numbers (AV_PROFILE_* since libavcodec 60.31, FF_PROFILE_*
// before, and only AV_PROFILE_* from libavcodec 62 on).
#ifdef AV_PROFILE_H264_HIGH
inline constexpr int kProfileH264High = AV_PROFILE_H264_HIGH;
inline constexpr int kProfileH264ConstrainedBaseline = AV_PROFILE_H264_CONSTRAINED_BASELINE;
#else
inline constexpr int kProfileH264High = FF_PROFILE_H264_HIGH;
inline constexpr int kProfileH264ConstrainedBaseline = FF_PROFILE_H264_CONSTRAINED_BASELINE;
#endif

// The pixel formats an encoder accepts. Returns a negative FFmpeg error when
// the query failed. Otherwise *formats points to the codec's list, which ends
// with AV_PIX_FMT_NONE, and *count is its number of entries; *formats is null
// when the codec does not restrict its input (no list at all).
inline int supported_pixel_formats(const AVCodec* codec, const AVPixelFormat** formats, int* count) {
    *formats = nullptr;
    *count = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* list = nullptr;
    int n = 0;
    const int result = avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &list, &n);
    if (result < 0)
        return result;
    *formats = static_cast<const AVPixelFormat*>(list);
    *count = *formats ? n : 0;
    return 0;
#else
    *formats = codec->pix_fmts;
    if (*formats)
        while ((*formats)[*count] != AV_PIX_FMT_NONE)
            ++*count;
    return 0;
#endif
}

// The key-frame mark of a picture (AVFrame::flags since libavutil 58.7,
// AVFrame::key_frame before; key_frame is gone from libavutil 60 on).
inline void set_key_frame(AVFrame* frame, bool key) {
#ifdef AV_FRAME_FLAG_KEY
    if (key)
        frame->flags |= AV_FRAME_FLAG_KEY;
    else
        frame->flags &= ~AV_FRAME_FLAG_KEY;
#else
    frame->key_frame = key ? 1 : 0;
#endif
}

inline bool is_key_frame(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_KEY
    return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame->key_frame != 0;
#endif
}

}  // namespace remote::ffmpeg
