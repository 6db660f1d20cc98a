// The host's H.264 encoder on FFmpeg: picks an encoder from an ordered list of
// candidates (hardware first), sets it up for low latency, converts the
// captured BGRX pictures with libyuv and collects the packets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;

namespace remote {

// What the stream thread asks of the encoder when it opens it.
struct EncoderParams {
    int32_t source_width = 0;     // size of the captured picture
    int32_t source_height = 0;
    int32_t width = 0;            // size to encode; 0 = the source size; rounded down to even
    int32_t height = 0;
    int32_t fps = 0;              // clamped to 1..120
    int32_t bitrate_kbps = 0;     // 0 or less: derived from the size and frame rate
    double bits_per_pixel = 0;    // for the derived bitrate; 0 or less means 0.1
    int32_t rate_fps = 0;         // frame rate the derived bitrate assumes; 0 or less: from fps
    int32_t bitrate_cap_kbps = 0; // 0 or less: no upper bound
    std::string preferred;        // encoder tried first; empty for none
    std::vector<std::string> excluded;  // encoders never tried
};

// One packet of encoder output: Annex B with start codes and in-band
// parameter sets.
struct EncodedPacket {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// Rate-control figures for one encoder and encoded size, as open() applies them.
struct EncoderRates {
    int fps = 0;                 // frame rate in use (1..120)
    int kbps = 0;                // target bitrate
    int64_t max_rate = 0;        // rc_max_rate, bit/s
    int buffer_size = 0;         // rc_buffer_size, bits
    int qmax = 0;                // quantiser ceiling: 34, or 42 with a cap
};

class H264Encoder {
public:
    H264Encoder();
    virtual ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Encoder names to try, in order, for a preferred name (may be empty).
    // QEV_SOFTWARE_ENCODER (set, not empty, not "0") keeps only the software
    // encoders; it is read on every call.
    static std::vector<std::string> candidates(const std::string& preferred);

    // Bitrate, buffer and quantiser settings for encoder `name` at the encoded
    // size width x height.
    static EncoderRates rates_for(const std::string& name, const EncoderParams& params, int width, int height);

    // Closes what is open, then opens the first candidate that works. False
    // with "no usable H.264 encoder (" + reasons + ")" when none does.
    virtual bool open(const EncoderParams& params, std::string& error);

    // Encodes one source picture (source_width x source_height, 4 bytes per
    // pixel BGRX, rows `stride` bytes apart) with a presentation time in
    // milliseconds, and appends every packet the encoder has ready. A failure
    // leaves the encoder open.
    virtual bool encode(const uint8_t* pixels, int stride, int64_t time_ms, bool force_key,
                        std::vector<EncodedPacket>& packets, std::string& error);

    // Frees the encoder; name becomes empty, the sizes and bitrate stay.
    virtual void close();

    // Tells the next encode that only source rows top to bottom - 1 may
    // differ from the picture the previous encode was given. When the picture
    // is not scaled, only those rows are converted again; everything else of
    // the previous conversion is kept. Holds for one encode; without it (or
    // after an open) the whole picture is converted.
    void set_changed_rows(int32_t top, int32_t bottom);

    // Slice threads of libx264 for a picture of the given height on a machine
    // with the given number of cores: enough to cut the encode time, few
    // enough that handing out the slices does not eat the gain.
    static int encoder_threads(int cores, int height);

    bool is_open() const { return context != nullptr; }

    // A hardware encoder that failed to open for one encoded size. Probing a
    // hardware encoder can be slow, so open() does not ask it again for that
    // size and reports the remembered error instead. The memory belongs to
    // this encoder, that is to one stream, and survives close(): another
    // size, or the next session, tries the encoder again.
    struct OpenFailure {
        std::string name;
        int32_t width = 0;
        int32_t height = 0;
        std::string error;
    };
    const std::vector<OpenFailure>& open_failures() const { return open_failures_; }

    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    std::string name;
    int32_t source_width = 0;
    int32_t source_height = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitrate_kbps = 0;

protected:
    // Opens one candidate. An encoder this FFmpeg build lacks fails with an
    // empty error. Test doubles override this to fail or rename candidates.
    virtual bool try_open(const std::string& candidate, const EncoderParams& params, std::string& error);

private:
    // The steps of try_open().
    bool set_sizes(const EncoderParams& params, std::string& error);
    bool allocate_context(const AVCodec* codec, std::string& error);
    bool allocate_frame(int format, std::string& error);  // format: an AVPixelFormat
    void prepare_scaling();

    void release();
    const OpenFailure* recall_failure(const std::string& candidate, const EncoderParams& params) const;
    void remember_failure(const std::string& candidate, const EncoderParams& params, const std::string& error);

    std::vector<OpenFailure> open_failures_;
    void convert(const uint8_t* pixels, int stride);

    std::vector<uint8_t> scaled_;    // the source scaled to the encoded size, BGRX
    bool frame_holds_picture_ = false; // frame holds the previous conversion
    int32_t changed_top_ = 0;          // rows that changed since the previous encode
    int32_t changed_bottom_ = -1;      // -1: unknown, convert everything
};

// True for the names of hardware encoders: not empty and not beginning with
// "lib".
bool is_hardware_encoder(const std::string& name);

// Makes the encoder of one stream thread. The host takes it from its options;
// tests substitute a double derived from H264Encoder (for an encoder that
// fails to open or gives no packets).
using EncoderFactory = std::function<std::unique_ptr<H264Encoder>()>;

// The factory of the real encoder.
EncoderFactory default_encoder_factory();

}  // namespace remote
