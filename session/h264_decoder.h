// The viewer's H.264 decoder on FFmpeg, tuned for low delay. Every picture it
// hands out is planar YUV 4:2:0 (AV_PIX_FMT_YUV420P, or AV_PIX_FMT_YUVJ420P as
// the decoder gives it); other formats are converted with libswscale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace remote {

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Called once before the first decode. Errors: "FFmpeg has no H.264
    // decoder", "cannot open H.264 decoder".
    bool open(std::string& error);

    // Decodes one packet (Annex B) and appends every picture it yields; the
    // caller owns them and frees them with av_frame_free, also after a failed
    // call. pts is stored with the packet and comes back on its picture. An
    // empty packet yields nothing and is not an error. Errors: "corrupt video
    // packet", "damaged picture", "video decode failed"; the caller then
    // flushes and waits for a key frame. kUnshowable: the stream cannot be
    // shown at all.
    bool decode(const uint8_t* data, int size, int64_t pts, std::vector<AVFrame*>& pictures,
                std::string& error);

    // Drops everything the decoder holds (after a failed decode).
    void flush();

    // Streams whose sequence asks for pictures of more pixels than this
    // (8192 x 4320, the largest H.264 level's frame) or more reference
    // frames than kMaxRefFrames are refused before the decoder makes room
    // for them, with kUnshowable as the error.
    static constexpr int64_t kMaxPixels = 8192LL * 4320;
    static constexpr uint32_t kMaxRefFrames = 4;
    static constexpr const char* kUnshowable = "the host sent a picture this viewer cannot show";
    // The size the host announced for its stream: from now on a picture
    // wider or higher is refused ("picture larger than the stream"), and
    // FFmpeg itself refuses to make room for much more than that. Works
    // before and after open.
    void limit_size(uint32_t width, uint32_t height);

private:
    // The picture in YUV 4:2:0, or null when no buffer could be had; takes
    // ownership of picture.
    AVFrame* to_yuv420p(AVFrame* picture);
    // Takes every picture the decoder has ready.
    bool receive_all(std::vector<AVFrame*>& pictures, std::string& error);

    // FFmpeg's own bound on the pixels of a picture for the current limit.
    int64_t max_pixels() const;

    bool limited = false;  // a size was announced
    uint32_t limit_width = 0;
    uint32_t limit_height = 0;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
};

}  // namespace remote
