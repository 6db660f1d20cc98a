/*
 * Encodes BGRX pictures to H.264 with FFmpeg. open walks a candidate list, hardware encoders
 * before libopenh264 and libx264 (software only when QEV_SOFTWARE_ENCODER is set), skipping
 * excluded names and hardware failures remembered for the same encoded size, and keeps the first
 * that opens. try_open chooses the input format, encoded size, rates, context settings and private
 * options, then allocates one reusable frame and, when the encoded size differs from the source, a
 * BGRX scale buffer. encode converts the pixels into that frame with libyuv (only the changed rows
 * when set_changed_rows gave them and the frame already holds a picture), sends it and collects
 * every packet that is ready. release frees context and frame and resets the row state; close also
 * clears the name.
 */
#include "session/h264_encoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "session/ffmpeg_compat.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace remote {
namespace {

// Added to the level of everything FFmpeg logs for an encoder context while it
// is opened and freed: errors become debug messages. Probing hardware encoders
// that are not there, and the encoders' banners and closing statistics, would
// otherwise fill standard error at every reopen; what matters comes back in
// the error text.
constexpr int kQuietLogOffset = AV_LOG_DEBUG - AV_LOG_ERROR;

// av_strerror writes FFmpeg's text for the code into the buffer, cut to 63 characters.
std::string ffmpeg_text(int code) {
    char buffer[64] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// Any non-empty value other than "0" switches to software only: "1" or "yes" do, "" and "0" do
// not.
bool software_only() {
    const char* value = std::getenv("QEV_SOFTWARE_ENCODER");
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

// Exactly these two names; is_hardware_encoder below goes by the "lib" prefix instead.
bool is_software(const std::string& name) { return name == "libx264" || name == "libopenh264"; }

// Keeps 64-bit rate products from wrapping when stored in int fields.
int clamp_int(int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// Freeing with the quiet offset keeps the encoders' closing statistics out of standard error; a
// null context is left alone.
void free_context(AVCodecContext*& context) {
    if (context == nullptr)
        return;
    context->log_level_offset = kQuietLogOffset;
    avcodec_free_context(&context);
}

// Sets one private option; an option this encoder does not know is skipped.
bool set_option(AVCodecContext* context, const char* key, const std::string& value, std::string& error) {
    // A context without private data has no options to set, so every option counts as set.
    if (context->priv_data == nullptr)
        return true;
    const int result = av_opt_set(context->priv_data, key, value.c_str(), 0);
    if (result >= 0 || result == AVERROR_OPTION_NOT_FOUND)
        return true;
    error = std::string(key) + ": " + ffmpeg_text(result);
    return false;
}

// Each known encoder gets a fixed list of low-latency options; any other name gets none. qmax only
// reaches the QP caps of h264_qsv and h264_amf.
bool set_private_options(AVCodecContext* context, const std::string& name, int qmax, std::string& error) {
    struct Option {
        const char* key;
        std::string value;
    };
    const std::string q = std::to_string(qmax);
    std::vector<Option> options;
    if (name == "h264_nvenc") {
        options = {{"preset", "p2"}, {"tune", "ull"}, {"rc", "cbr"}, {"zerolatency", "1"},
                   {"delay", "0"}, {"rc-lookahead", "0"}, {"forced-idr", "1"}};
    } else if (name == "h264_qsv") {
        options = {{"preset", "veryfast"}, {"async_depth", "1"}, {"look_ahead", "0"},
                   {"forced_idr", "1"}, {"max_qp_i", q}, {"max_qp_p", q}};
    } else if (name == "h264_amf") {
        options = {{"usage", "ultralowlatency"}, {"quality", "speed"}, {"rc", "cbr"},
                   {"frame_skipping", "0"}, {"max_qp_i", q}, {"max_qp_p", q}};
    } else if (name == "h264_mf") {
        options = {{"hw_encoding", "1"}, {"scenario", "display_remoting"}, {"rate_control", "cbr"}};
    } else if (name == "libx264") {
        options = {{"preset", "superfast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}};
    } else if (name == "libopenh264") {
        options = {{"allow_skip_frames", "0"}};
    }
    for (const Option& option : options)
        if (!set_option(context, option.key, option.value, error))
            return false;
    return true;
}

}  // namespace

H264Encoder::H264Encoder() = default;

H264Encoder::~H264Encoder() { release(); }

void H264Encoder::release() {
    free_context(context);
    av_frame_free(&frame);
    scaled_.clear();
    scaled_.shrink_to_fit();
    frame_holds_picture_ = false;
    changed_top_ = 0;
    changed_bottom_ = -1;
}

void H264Encoder::close() {
    release();
    name.clear();
}

// Example: preferred "h264_qsv" without software-only gives qsv, nvenc, amf, mf, libopenh264,
// libx264, with no duplicate; with software-only, a preferred "h264_nvenc" is dropped and only
// libopenh264, libx264 remain.
std::vector<std::string> H264Encoder::candidates(const std::string& preferred) {
    const bool software = software_only();
    std::vector<std::string> list;
    if (!preferred.empty() && (!software || is_software(preferred)))
        list.push_back(preferred);
    for (const char* candidate : {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libopenh264", "libx264"}) {
        if (software && !is_software(candidate))
            continue;
        if (std::find(list.begin(), list.end(), candidate) == list.end())
            list.push_back(candidate);
    }
    return list;
}

// Example without a fixed bitrate: bits_per_pixel 0 becomes 0.1; at 1920x1080 and 60 fps t is 60,
// so 0.1 * 2073600 * 60 / 1000 = 12441 kbps; at 10 fps t is sqrt(300) = 17.32, giving 3591 kbps.
EncoderRates H264Encoder::rates_for(const std::string& name, const EncoderParams& params, int width,
                                    int height) {
    EncoderRates rates;
    const int f = std::clamp(params.fps, 1, 120);
    rates.fps = f;

    int64_t kbps = 0;
    if (params.bitrate_kbps > 0) {
        kbps = params.bitrate_kbps;
    } else {
        const double b = params.bits_per_pixel > 0 ? params.bits_per_pixel : 0.1;
        double t;
        if (params.rate_fps > 0)
            t = params.rate_fps;
        else if (params.fps >= 30)
            t = f;
        else
            t = std::sqrt(30.0 * f);
        double value = b * width * height * t / 1000.0;
        // Clamping before the conversion keeps huge or undefined products in range.
        if (!(value >= 500))
            value = 500;
        if (value > 30000)
            value = 30000;
        kbps = static_cast<int64_t>(value);
    }

    const bool qsv = name == "h264_qsv";
    const int64_t cap = params.bitrate_cap_kbps;
    // Example with cap 4000: h264_qsv is limited to 3000, others to 4000, never below 100; a cap
    // also lets the quantizer go up to 42 instead of 34.
    if (cap > 0) {
        const int64_t limit = qsv ? cap * 3 / 4 : cap;
        kbps = std::max<int64_t>(100, std::min(limit, kbps));
        rates.qmax = 42;
    } else {
        rates.qmax = 34;
    }
    rates.kbps = clamp_int(kbps);

    // Bits per second. For h264_qsv twice the rate, but within the cap: kbps 3000 with cap 4000
    // gives 4000000 rather than 6000000.
    rates.max_rate = kbps * 1000;
    if (qsv) {
        rates.max_rate = kbps * 2000;
        if (cap > 0)
            rates.max_rate = std::min(cap * 1000, kbps * 2000);
    }

    // At least a quarter second of data or three frames' worth, whichever is larger: 3000 kbps at
    // 60 fps gives 750000 bits, at 5 fps 1800000; h264_qsv gets at least two seconds (6000000).
    int64_t buffer = std::max(kbps * 250, kbps * 3000 / f);
    if (qsv)
        buffer = std::max(buffer, kbps * 2000);
    rates.buffer_size = clamp_int(buffer);
    return rates;
}

// Reasons are joined as "name: reason; ..."; an encoder missing from this FFmpeg build adds
// nothing, so the parentheses can end up empty.
bool H264Encoder::open(const EncoderParams& params, std::string& error) {
    release();
    name.clear();
    std::string reasons;
    for (const std::string& candidate : candidates(params.preferred)) {
        if (std::find(params.excluded.begin(), params.excluded.end(), candidate) != params.excluded.end())
            continue;
        std::string reason;
        // A hardware encoder that failed before at the same encoded size is not opened again; its
        // earlier error is reported in its place.
        const OpenFailure* failed = recall_failure(candidate, params);
        if (failed != nullptr) {
            reason = failed->error;
        } else if (try_open(candidate, params, reason)) {
            return true;
        } else {
            // try_open may leave a context or frame half made; they go before the next candidate
            // reuses the members.
            release();
            name.clear();
            remember_failure(candidate, params, reason);
        }
        if (!reason.empty()) {
            if (!reasons.empty())
                reasons += "; ";
            reasons += candidate + ": " + reason;
        }
    }
    error = "no usable H.264 encoder (" + reasons + ")";
    return false;
}

namespace {

// The picture format the encoder takes: YUV420P if it can, else NV12, else
// none.
AVPixelFormat input_format(const AVCodec* codec) {
    // A query failure makes the encoder unusable; a codec without a list takes any format, so
    // YUV420P.
    const AVPixelFormat* formats = nullptr;
    int count = 0;
    if (ffmpeg::supported_pixel_formats(codec, &formats, &count) < 0)
        return AV_PIX_FMT_NONE;
    if (formats == nullptr)
        return AV_PIX_FMT_YUV420P;
    const AVPixelFormat* end = formats + count;
    if (std::find(formats, end, AV_PIX_FMT_YUV420P) != end)
        return AV_PIX_FMT_YUV420P;
    if (std::find(formats, end, AV_PIX_FMT_NV12) != end)
        return AV_PIX_FMT_NV12;
    return AV_PIX_FMT_NONE;
}

// The codec-independent settings: size, rates, low delay, BT.601 limited
// range, and the profile and threads that depend on the encoder.
void fill_context(AVCodecContext* context, const std::string& candidate, int32_t width, int32_t height,
                  AVPixelFormat format, const EncoderRates& rates) {
    // Kept quiet only through avcodec_open2; open_context sets the offset back to 0 on success.
    context->log_level_offset = kQuietLogOffset;
    context->width = width;
    context->height = height;
    context->pix_fmt = format;
    // Millisecond time base, matching the time_ms that encode stores as pts.
    context->time_base = AVRational{1, 1000};
    context->framerate = AVRational{rates.fps, 1};
    context->bit_rate = static_cast<int64_t>(rates.kbps) * 1000;
    context->rc_max_rate = rates.max_rate;
    context->rc_buffer_size = rates.buffer_size;
    context->qmin = 10;
    context->qmax = rates.qmax;
    // A key frame at least every 30 * fps frames; encode's force_key asks for one earlier.
    context->gop_size = 30 * rates.fps;
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->colorspace = AVCOL_SPC_BT470BG;
    context->color_range = AVCOL_RANGE_MPEG;
    // libopenh264 gets Constrained Baseline, every other encoder High.
    context->profile = candidate == "libopenh264" ? ffmpeg::kProfileH264ConstrainedBaseline
                                                  : ffmpeg::kProfileH264High;
    if (candidate == "libx264") {
        context->thread_type = FF_THREAD_SLICE;
        context->thread_count = H264Encoder::encoder_threads(
            static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), height);
    }
}

bool open_context(AVCodecContext* context, const AVCodec* codec, std::string& error) {
    const int opened = avcodec_open2(context, codec, nullptr);
    if (opened < 0) {
        error = ffmpeg_text(opened);
        return false;
    }
    // Problems while encoding are worth seeing again.
    context->log_level_offset = 0;
    return true;
}

}  // namespace

bool H264Encoder::try_open(const std::string& candidate, const EncoderParams& params, std::string& error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(candidate.c_str());
    if (codec == nullptr) {
        // An empty error marks an encoder this build lacks: open lists no reason for it and
        // remember_failure records nothing.
        error.clear();
        return false;
    }
    const AVPixelFormat format = input_format(codec);
    if (format == AV_PIX_FMT_NONE) {
        error = "no YUV420P/NV12 input";
        return false;
    }
    if (!set_sizes(params, error))
        return false;
    const EncoderRates rates = rates_for(candidate, params, width, height);
    // Stored before the context is allocated, so a later failure can leave it set for a candidate
    // that did not open.
    bitrate_kbps = rates.kbps;
    if (!allocate_context(codec, error))
        return false;
    fill_context(context, candidate, width, height, format, rates);
    if (!set_private_options(context, candidate, rates.qmax, error))
        return false;
    if (!open_context(context, codec, error))
        return false;
    if (!allocate_frame(format, error))
        return false;
    prepare_scaling();
    name = candidate;
    return true;
}

bool H264Encoder::set_sizes(const EncoderParams& params, std::string& error) {
    source_width = params.source_width;
    source_height = params.source_height;
    // A zero size means the source's; odd sizes round down to even (1365 becomes 1364), since
    // 4:2:0 chroma covers two rows and columns.
    width = (params.width != 0 ? params.width : params.source_width) & ~1;
    height = (params.height != 0 ? params.height : params.source_height) & ~1;
    if (width < 16 || height < 16) {
        error = "picture too small";
        return false;
    }
    return true;
}

bool H264Encoder::allocate_context(const AVCodec* codec, std::string& error) {
    context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        error = ffmpeg_text(AVERROR(ENOMEM));
        return false;
    }
    return true;
}

bool H264Encoder::allocate_frame(int format, std::string& error) {
    frame = av_frame_alloc();
    if (frame == nullptr) {
        error = ffmpeg_text(AVERROR(ENOMEM));
        return false;
    }
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // Alignment 0 lets FFmpeg choose it; linesize can therefore exceed width.
    const int buffered = av_frame_get_buffer(frame, 0);
    if (buffered < 0) {
        error = ffmpeg_text(buffered);
        return false;
    }
    return true;
}

void H264Encoder::prepare_scaling() {
    // The colour conversion (BT.601, limited range, as the context says) and
    // any scaling are libyuv's; a scaled picture goes through a BGRX buffer of
    // the encoded size first.
    if (width != source_width || height != source_height)
        scaled_.assign(static_cast<size_t>(width) * height * 4, 0);
}

bool H264Encoder::encode(const uint8_t* pixels, int stride, int64_t time_ms, bool force_key,
                         std::vector<EncodedPacket>& packets, std::string& error) {
    if (context == nullptr || frame == nullptr) {
        error = "encoder is not open";
        return false;
    }
    if (pixels == nullptr) {
        error = "no picture to encode";
        return false;
    }

    // The encoder may still reference the frame's buffers from the last send; FFmpeg then gives
    // the frame new buffers holding a copy of the old content, which the partial conversion relies
    // on.
    const int writable = av_frame_make_writable(frame);
    if (writable < 0) {
        error = ffmpeg_text(writable);
        return false;
    }

    convert(pixels, stride);

    frame->pts = time_ms;
    // Setting both the picture type and the key mark asks the encoder for a key frame; without
    // force_key it decides itself.
    frame->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    ffmpeg::set_key_frame(frame, force_key);

    const int sent = avcodec_send_frame(context, frame);
    if (sent < 0) {
        error = "encode: " + ffmpeg_text(sent);
        return false;
    }

    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        error = "encode: " + ffmpeg_text(AVERROR(ENOMEM));
        return false;
    }
    bool ok = true;
    // Takes packets until the encoder wants more input; each is copied out and unreferenced before
    // the next receive reuses the packet.
    for (;;) {
        const int received = avcodec_receive_packet(context, packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            break;
        if (received < 0) {
            error = "encode: " + ffmpeg_text(received);
            ok = false;
            break;
        }
        EncodedPacket& out = packets.emplace_back();
        out.bytes.assign(packet->data, packet->data + packet->size);
        out.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return ok;
}

// Applies to the next convert only, which resets the rows to "unknown".
void H264Encoder::set_changed_rows(int32_t top, int32_t bottom) {
    changed_top_ = top;
    changed_bottom_ = bottom;
}

// Examples: 8 cores at 1080 rows give min(4, 4) = 4 slices; 2 cores give 2; 8 cores at 720 rows
// give 3; below 240 rows always 1.
int H264Encoder::encoder_threads(int cores, int height) {
    // Measured at 1920x1080 with superfast and zero latency: 8 cores encode
    // fastest with 3 or 4 slices (6 and more are slower again), 2 cores with
    // 2 or 3; below about 240 rows per slice the split costs more than it saves.
    if (cores <= 1)
        return 1;
    const int by_cores = std::clamp(cores / 2, 2, 4);
    return std::max(1, std::min(by_cores, height / 240));
}

void H264Encoder::convert(const uint8_t* pixels, int stride) {
    const bool nv12 = frame->format == AV_PIX_FMT_NV12;
    const uint8_t* source = pixels;
    int source_stride = stride;
    int top = 0;
    int bottom = height;
    // Scaled pictures are converted whole, since changed source rows do not map to single encoded
    // rows.
    if (!scaled_.empty()) {
        libyuv::ARGBScale(pixels, stride, source_width, source_height, scaled_.data(), width * 4, width, height,
                          libyuv::kFilterBox);
        source = scaled_.data();
        source_stride = width * 4;
    } else if (frame_holds_picture_ && changed_bottom_ >= 0) {
        // Whole chroma rows: from an even row to an even row.
        top = std::clamp(changed_top_, 0, height) & ~1;
        // Example: rows 5 to 10 become 4 to 10, rows 5 to 11 become 4 to 12, so the chroma row
        // shared by both lines is written.
        bottom = std::min(height, (std::clamp(changed_bottom_, 0, height) + 1) & ~1);
    }
    changed_top_ = 0;
    changed_bottom_ = -1;
    // The first convert after open has no earlier picture in the frame, so it always converts
    // every row.
    frame_holds_picture_ = true;
    if (bottom <= top)
        return;
    const uint8_t* rows = source + static_cast<ptrdiff_t>(top) * source_stride;
    uint8_t* y = frame->data[0] + static_cast<ptrdiff_t>(top) * frame->linesize[0];
    // Chroma has half the rows, so its start row is top / 2; for NV12 data[1] is the interleaved
    // UV plane.
    uint8_t* u = frame->data[1] + static_cast<ptrdiff_t>(top / 2) * frame->linesize[1];
    if (nv12) {
        libyuv::ARGBToNV12(rows, source_stride, y, frame->linesize[0], u, frame->linesize[1], width, bottom - top);
    } else {
        uint8_t* v = frame->data[2] + static_cast<ptrdiff_t>(top / 2) * frame->linesize[2];
        libyuv::ARGBToI420(rows, source_stride, y, frame->linesize[0], u, frame->linesize[1], v, frame->linesize[2],
                           width, bottom - top);
    }
}

namespace {

// The size an open encodes for these parameters.
std::pair<int32_t, int32_t> encoded_size(const EncoderParams& params) {
    // Same rule as set_sizes, so remembered failures match the size actually encoded.
    return {(params.width != 0 ? params.width : params.source_width) & ~1,
            (params.height != 0 ? params.height : params.source_height) & ~1};
}

}  // namespace

const H264Encoder::OpenFailure* H264Encoder::recall_failure(const std::string& candidate,
                                                            const EncoderParams& params) const {
    const auto [w, h] = encoded_size(params);
    for (const OpenFailure& failure : open_failures_)
        if (failure.name == candidate && failure.width == w && failure.height == h)
            return &failure;
    return nullptr;
}

void H264Encoder::remember_failure(const std::string& candidate, const EncoderParams& params,
                                   const std::string& error) {
    // Software encoders fail fast; an encoder this build lacks (no error)
    // costs nothing to look for.
    if (!is_hardware_encoder(candidate) || error.empty())
        return;
    const auto [w, h] = encoded_size(params);
    // The list only grows and survives release and close, so a failure stays remembered for this
    // encoder object's lifetime.
    open_failures_.push_back(OpenFailure{candidate, w, h, error});
}

// libx264 and libopenh264 count as software; an empty name counts as neither.
bool is_hardware_encoder(const std::string& name) { return !name.empty() && name.rfind("lib", 0) != 0; }

EncoderFactory default_encoder_factory() {
    // Each call makes a new encoder that is not open; the caller must call open before encode.
    return [] { return std::make_unique<H264Encoder>(); };
}

}  // namespace remote
