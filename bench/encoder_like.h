// A libavcodec encoder context set up like the product's encoder (its
// context settings and private options), for benchmarks that drive the
// encoder directly beside it.
#pragma once

#include "session/h264_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace remote::bench {

// A new, unopened context for `codec` with like's settings and, for
// libx264, its private options; thread_type and thread_count are like's
// unless threads is above 0 (then slice threads of that number). Quiet: the
// encoder's messages are taken down to debug level.
inline AVCodecContext* context_like(const remote::H264Encoder& like, const AVCodec* codec, int threads = 0) {
    const AVCodecContext* o = like.context;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (c == nullptr) return nullptr;
    c->width = o->width;
    c->height = o->height;
    c->pix_fmt = o->pix_fmt;
    c->time_base = o->time_base;
    c->framerate = o->framerate;
    c->bit_rate = o->bit_rate;
    c->rc_max_rate = o->rc_max_rate;
    c->rc_buffer_size = o->rc_buffer_size;
    c->qmin = o->qmin;
    c->qmax = o->qmax;
    c->gop_size = o->gop_size;
    c->max_b_frames = o->max_b_frames;
    c->flags = o->flags;
    c->colorspace = o->colorspace;
    c->color_range = o->color_range;
    c->profile = o->profile;
    c->thread_type = threads > 0 ? FF_THREAD_SLICE : o->thread_type;
    c->thread_count = threads > 0 ? threads : o->thread_count;
    if (like.name == "libx264") {
        av_opt_set(c->priv_data, "preset", "superfast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "forced-idr", "1", 0);
    }
    c->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    return c;
}

}  // namespace remote::bench
