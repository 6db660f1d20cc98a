// The H.264 encoder and decoder on the real FFmpeg: pictures survive the
// round trip, key frames come where asked, sizes follow reopening, the
// candidate list and its fallback, and the decoder's answers to bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "session/ffmpeg_compat.h"
#include "session/h264_decoder.h"
#include "session/h264_encoder.h"
#include "tests/session/encoder_double.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace remote {
namespace {

// Every encoder name tried by default, hardware ones first; the tests compare tried lists against
// this exact order.
const std::vector<std::string> kAllCandidates = {"h264_nvenc", "h264_qsv", "h264_amf",
                                                 "h264_mf",    "libopenh264", "libx264"};

// True when this FFmpeg build includes the named encoder, whether or not its device works.
bool ffmpeg_has_encoder(const std::string& name) {
    return avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

// Sets QEV_SOFTWARE_ENCODER (or removes it) for the life of the guard.
class SoftwareSwitch {
public:
    // Remembers any earlier value so that the destructor can put it back; a null `value` removes
    // the variable.
    explicit SoftwareSwitch(const char* value) {
        const char* old = std::getenv("QEV_SOFTWARE_ENCODER");
        if (old != nullptr)
            saved_ = old;
        set(value);
    }
    // Restores the value seen at construction, or removes the variable if there was none.
    ~SoftwareSwitch() { set(saved_ ? saved_->c_str() : nullptr); }
    SoftwareSwitch(const SoftwareSwitch&) = delete;
    SoftwareSwitch& operator=(const SoftwareSwitch&) = delete;

private:
    // POSIX setenv with overwrite on, or unsetenv for null.
    static void set(const char* value) {
        if (value == nullptr)
            unsetenv("QEV_SOFTWARE_ENCODER");
        else
            setenv("QEV_SOFTWARE_ENCODER", value, 1);
    }
    std::optional<std::string> saved_;
};

// A BGRX picture whose rows are `stride` bytes apart (wider than the picture,
// so that the stride is honoured rather than assumed).
struct Picture {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<uint8_t> pixels;

    // Rows are `stride` bytes apart and pixels are four bytes wide, blue first, so pixel x, y
    // starts at y * stride + x * 4.
    uint8_t* at(int x, int y) { return &pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4]; }
    const uint8_t* at(int x, int y) const {
        return &pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
    }
};

// Flat 16x16 blocks whose colours depend on the block and the frame number,
// like windows and text blocks of a desktop.
uint8_t block_channel(int bx, int by, int frame, int channel) {
    // A different multiplier for each channel and each axis, so neighbouring blocks and
    // consecutive frames differ in every channel.
    static const int kX[3] = {37, 11, 29};
    static const int kY[3] = {13, 53, 29};
    static const int kF[3] = {13, 7, 11};
    // The result lies in 28..227 for the non-negative arguments used here; block (1, 0) of frame 0
    // has channel 0 at 28 + 37 = 65.
    return static_cast<uint8_t>(28 + (bx * kX[channel] + by * kY[channel] + frame * kF[channel]) % 200);
}

Picture block_picture(int width, int height, int frame) {
    Picture p;
    p.width = width;
    p.height = height;
    // 64 padding bytes per row, filled with 0xEE; if the encoder read past the picture width, they
    // would show up in the decoded picture.
    p.stride = width * 4 + 64;
    p.pixels.assign(static_cast<size_t>(p.stride) * height, 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p.at(x, y);
            for (int c = 0; c < 3; ++c)
                px[c] = block_channel(x / 16, y / 16, frame, c);
            px[3] = static_cast<uint8_t>(x * 7 + y);  // the fourth byte means nothing
        }
    }
    return p;
}

// Fine detail everywhere, moving from frame to frame: large P pictures.
Picture textured_picture(int width, int height, int frame) {
    Picture p;
    p.width = width;
    p.height = height;
    // Rows are packed with no padding. Values wrap at 256, and each channel moves by a different
    // step per frame, so every P picture has changes everywhere.
    p.stride = width * 4;
    p.pixels.resize(static_cast<size_t>(p.stride) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p.at(x, y);
            px[0] = static_cast<uint8_t>(x + frame * 3);
            px[1] = static_cast<uint8_t>(y * 2 - frame);
            px[2] = static_cast<uint8_t>((x ^ y) + frame * 5);
            px[3] = 0;
        }
    }
    return p;
}

// Owns the frames the decoder hands out and frees each one with av_frame_free when cleared or
// destroyed.
struct Frames {
    std::vector<AVFrame*> list;
    ~Frames() { clear(); }
    void clear() {
        for (AVFrame*& f : list)
            av_frame_free(&f);
        list.clear();
    }
    size_t size() const { return list.size(); }
    AVFrame* back() const { return list.back(); }
};

// A decoded picture turned back into BGRX (limited-range BT.601, as encoded).
Picture to_bgrx(const AVFrame* f) {
    Picture p;
    p.width = f->width;
    p.height = f->height;
    p.stride = f->width * 4;
    p.pixels.resize(static_cast<size_t>(p.stride) * f->height);
    // Same size; only the pixel format changes. It uses the same flags as swscale_planes.
    SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                     f->height, AV_PIX_FMT_BGR0, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr,
                                     nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    // If no context can be made, the failure is recorded and a zero-filled picture of the right
    // size comes back, so the comparisons fail instead of crashing.
    if (sws == nullptr)
        return p;
    uint8_t* planes[1] = {p.pixels.data()};
    const int strides[1] = {p.stride};
    sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides);
    sws_freeContext(sws);
    return p;
}

// Mean absolute difference of the colour channels of two pictures of one size.
double mean_difference(const Picture& a, const Picture& b) {
    double sum = 0;
    // Walks a's size, so b must be at least as large. It divides by three channels per pixel: a
    // difference of 3 in one channel of every pixel averages 1.
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
    return sum / (3.0 * a.width * a.height);
}

// Largest colour difference at the centre pixels of the 16x16 blocks of a
// block_picture(source_w, source_h, frame) shown at the decoded size.
int worst_block_centre(const Picture& decoded, int source_w, int source_h, int frame) {
    int worst = 0;
    // Scale factors from source to decoded size. 800 x 600 shown at 400 x 300 gives 0.5, so the
    // centre of block (2, 0), at 40, 8, is read at 20, 4.
    const double sx = double(decoded.width) / source_w;
    const double sy = double(decoded.height) / source_h;
    // Only whole 16 x 16 blocks count: a width of 321 gives 20 block columns.
    for (int by = 0; by < source_h / 16; ++by) {
        for (int bx = 0; bx < source_w / 16; ++bx) {
            const int x = static_cast<int>((bx * 16 + 8) * sx);
            const int y = static_cast<int>((by * 16 + 8) * sy);
            // Truncation of a scaled centre can land on the edge or past it; such blocks are
            // skipped.
            if (x >= decoded.width || y >= decoded.height)
                continue;
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int(decoded.at(x, y)[c]) - int(block_channel(bx, by, frame, c))));
        }
    }
    return worst;
}

// How far a block picture may come back from H.264 at the encoder's own
// bitrate, with every block changing colour in every picture.
constexpr double kMeanTolerance = 6.0;
constexpr int kCentreTolerance = 24;

// Only the source size and frame rate are set; every other field keeps EncoderParams' defaults.
EncoderParams params_for(int width, int height, int fps = 30) {
    EncoderParams p;
    p.source_width = width;
    p.source_height = height;
    p.fps = fps;
    return p;
}

// The tests run the real encoders of this FFmpeg build, in software-only mode
// unless they say otherwise.
class H264Test : public ::testing::Test {
protected:
    // Runs before each test body. By then the software_ member has already set
    // QEV_SOFTWARE_ENCODER to "1", since members are built before SetUp.
    void SetUp() override {
        if (!ffmpeg_has_encoder("libx264"))
            GTEST_SKIP() << "this FFmpeg build has no libx264";
    }

    // Software-only mode for every test of this fixture. A SoftwareSwitch inside a test body
    // overrides it and puts "1" back when the body ends.
    SoftwareSwitch software_{"1"};
};

// ---------------------------------------------------------------------------
// Candidate list and rate settings

TEST(H264Candidates, FollowThePreferredNameAndTheSoftwareSwitch) {
    const std::vector<std::string> hardware_first = kAllCandidates;
    struct Case {
        const char* env;  // null: not set
        std::string preferred;
        std::vector<std::string> expected;
    };
    std::vector<std::string> nvenc_first = hardware_first;
    std::vector<std::string> x264_first = {"libx264", "h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libopenh264"};
    std::vector<std::string> vaapi_first = {"h264_vaapi"};
    vaapi_first.insert(vaapi_first.end(), hardware_first.begin(), hardware_first.end());
    // Preferred names move to the front, and a name outside the list, such as h264_vaapi, is added
    // in front of it. Unset, empty or "0" leaves the switch off. Any other value ("1", "yes",
    // "00") offers only the two software encoders, with libx264 first only when it is preferred.
    const Case cases[] = {
        {nullptr, "", hardware_first},
        {nullptr, "h264_nvenc", nvenc_first},
        {nullptr, "libx264", x264_first},
        {nullptr, "h264_vaapi", vaapi_first},
        {"0", "h264_vaapi", vaapi_first},
        {"", "h264_vaapi", vaapi_first},
        {"1", "h264_nvenc", {"libopenh264", "libx264"}},
        {"1", "", {"libopenh264", "libx264"}},
        {"yes", "h264_vaapi", {"libopenh264", "libx264"}},
        {"1", "libx264", {"libx264", "libopenh264"}},
        {"1", "libopenh264", {"libopenh264", "libx264"}},
        {"00", "", {"libopenh264", "libx264"}},
    };
    for (const Case& c : cases) {
        SoftwareSwitch env(c.env);
        EXPECT_EQ(H264Encoder::candidates(c.preferred), c.expected)
            << "QEV_SOFTWARE_ENCODER=" << (c.env ? c.env : "(unset)") << " preferred=" << c.preferred;
    }
}

TEST(H264Rates, DerivedBitrateCapsAndBuffers) {
    struct Case {
        std::string name;
        int width, height, fps;
        int bitrate, rate_fps, cap;
        double bpp;
        int kbps;
        int64_t max_rate;
        int buffer;
        int qmax;
    };
    // With no bitrate given, kbps is width x height x rate x bits per pixel / 1000, truncated:
    // 1920 x 1080 x 30 x 0.1 = 6,220,800 bits, so 6220. A nonzero rate_fps takes the place of fps
    // there, so 15 instead of 5 gives 3110.
    const Case cases[] = {
        // Automatic bitrate from size, rate and bits per pixel.
        {"libx264", 1920, 1080, 30, 0, 0, 0, 0.1, 6220, 6220000, 1555000, 34},
        {"libx264", 1920, 1080, 60, 0, 0, 0, 0.1, 12441, 12441000, 3110250, 34},
        {"libx264", 1920, 1080, 5, 0, 15, 0, 0.1, 3110, 3110000, 1866000, 34},
        {"libx264", 640, 360, 5, 0, 0, 0, 0.1, 500, 500000, 300000, 34},   // raised from 282
        {"libx264", 1920, 1080, 30, 0, 0, 0, 0, 6220, 6220000, 1555000, 34}, // 0 bits per pixel = 0.1
        {"libx264", 3840, 2160, 60, 0, 0, 0, 0.18, 30000, 30000000, 7500000, 34},  // lowered to 30,000
        {"libx264", 1920, 1080, 0, 0, 0, 0, 0.1, 1135, 1135000, 3405000, 34},  // fps 0 counts as 1
        // An explicit bitrate wins.
        {"libx264", 1920, 1080, 30, 2500, 0, 0, 0.1, 2500, 2500000, 625000, 34},
        // Caps: three quarters for QSV, which also gets a wider rate and buffer.
        {"h264_qsv", 1920, 1080, 30, 0, 0, 4000, 0.1, 3000, 4000000, 6000000, 42},
        {"h264_nvenc", 1920, 1080, 30, 0, 0, 4000, 0.1, 4000, 4000000, 1000000, 42},
        {"h264_qsv", 1920, 1080, 30, 0, 0, 0, 0.1, 6220, 12440000, 12440000, 34},
        {"libx264", 1920, 1080, 30, 0, 0, 50, 0.1, 100, 100000, 25000, 42},  // never below 100
        // Three frames outweigh a quarter second below 12 fps.
        {"libx264", 1280, 720, 10, 2000, 0, 0, 0.1, 2000, 2000000, 600000, 34},
    };
    // Outside QSV, max_rate is kbps x 1000, and the buffer is the larger of a quarter second and
    // three frames. That is 6,220,000 / 4 = 1,555,000 at 30 fps, but 500,000 x 3 / 5 = 300,000 at
    // 5 fps. qmax is 42 in the rows whose cap lowers the rate and 34 elsewhere.
    for (const Case& c : cases) {
        EncoderParams p = params_for(c.width, c.height, c.fps);
        p.bitrate_kbps = c.bitrate;
        p.rate_fps = c.rate_fps;
        p.bitrate_cap_kbps = c.cap;
        p.bits_per_pixel = c.bpp;
        // The encoder name is an argument, so the same parameters give different figures for
        // h264_qsv.
        const EncoderRates r = H264Encoder::rates_for(c.name, p, c.width, c.height);
        SCOPED_TRACE(c.name + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " @" +
                     std::to_string(c.fps) + " cap " + std::to_string(c.cap));
        EXPECT_EQ(r.kbps, c.kbps);
        EXPECT_EQ(r.max_rate, c.max_rate);
        EXPECT_EQ(r.buffer_size, c.buffer);
        EXPECT_EQ(r.qmax, c.qmax);
    }
}

TEST(H264Rates, ExtremeInputsStayInRange) {
    // fps 1000 is held to 120, and an enormous bits-per-pixel value to the 30,000 kbps ceiling.
    EncoderParams p = params_for(1920, 1080, 1000);
    p.bits_per_pixel = 1e300;
    EncoderRates r = H264Encoder::rates_for("libx264", p, 1920, 1080);
    EXPECT_EQ(r.fps, 120);
    EXPECT_EQ(r.kbps, 30000);

    p.bits_per_pixel = std::nan("");  // not above 0: the default 0.1
    // At the held 120 fps, 1920 x 1080 x 120 x 0.1 = 24,883,200 bits, so 24883.
    EXPECT_EQ(H264Encoder::rates_for("libx264", p, 1920, 1080).kbps, 24883);

    p.bits_per_pixel = 0.1;
    // An explicit bitrate is not held to the ceiling. The doubled QSV peak, 2,000,000,000 x 2000
    // bits, fits only the 64-bit max_rate, and the buffer must not wrap negative.
    p.bitrate_kbps = 2000000000;
    r = H264Encoder::rates_for("h264_qsv", p, 1920, 1080);
    EXPECT_EQ(r.kbps, 2000000000);
    EXPECT_EQ(r.max_rate, int64_t{2000000000} * 2000);
    EXPECT_GT(r.buffer_size, 0);
}

// ---------------------------------------------------------------------------
// Encoding and decoding real pictures

TEST_F(H264Test, RoundTripKeepsThePictureWithOnePacketPerPicture) {
    std::unique_ptr<H264Encoder> encoder = default_encoder_factory()();
    std::string error;
    ASSERT_TRUE(encoder->open(params_for(640, 480), error)) << error;
    EXPECT_EQ(encoder->name, "libx264");
    EXPECT_EQ(encoder->width, 640);
    EXPECT_EQ(encoder->height, 480);
    // 640 x 480 x 30 x 0.1 / 1000 = 921.6, truncated to 921.
    EXPECT_EQ(encoder->bitrate_kbps, 921);

    H264Decoder decoder;
    ASSERT_TRUE(decoder.open(error)) << error;
    for (int i = 0; i < 8; ++i) {
        const Picture source = block_picture(640, 480, i);
        std::vector<EncodedPacket> packets;
        ASSERT_TRUE(encoder->encode(source.pixels.data(), source.stride, i * 33, false, packets, error)) << error;
        // Low latency: every picture leaves the encoder in its own call.
        ASSERT_EQ(packets.size(), 1u) << "picture " << i;
        // Only the first picture is a key frame, since none is forced.
        EXPECT_EQ(packets[0].key, i == 0) << "picture " << i;
        // Annex B with a start code.
        ASSERT_GE(packets[0].bytes.size(), 4u);
        EXPECT_TRUE((packets[0].bytes[0] == 0 && packets[0].bytes[1] == 0 && packets[0].bytes[2] == 1) ||
                    (packets[0].bytes[0] == 0 && packets[0].bytes[1] == 0 && packets[0].bytes[2] == 0 &&
                     packets[0].bytes[3] == 1));

        Frames frames;
        // The decoder stamps each picture with the pts passed to decode, not the encoder's, so
        // 1000 + i comes back below.
        ASSERT_TRUE(decoder.decode(packets[0].bytes.data(), static_cast<int>(packets[0].bytes.size()), 1000 + i,
                                   frames.list, error))
            << error;
        // ... and leaves the decoder in the call that delivered it.
        ASSERT_EQ(frames.size(), 1u) << "picture " << i;
        const AVFrame* f = frames.back();
        // Either 4:2:0 format is accepted; YUVJ420P is FFmpeg's full-range variant.
        EXPECT_TRUE(f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P);
        EXPECT_EQ(f->width, 640);
        EXPECT_EQ(f->height, 480);
        EXPECT_EQ(f->pts, 1000 + i);
        const Picture decoded = to_bgrx(f);
        // The colour conversions alone cost about 3 on average (block edges);
        // a swapped channel, a wrong range or a wrong stride costs far more.
        EXPECT_LT(mean_difference(source, decoded), kMeanTolerance) << "picture " << i;
        EXPECT_LE(worst_block_centre(decoded, 640, 480, i), kCentreTolerance) << "picture " << i;
    }
}

TEST_F(H264Test, KeyFramesComeWhereAskedAndRestartDecoding) {
    H264Encoder encoder;
    std::string error;
    ASSERT_TRUE(encoder.open(params_for(320, 240), error)) << error;
    std::vector<EncodedPacket> packets;
    // Key frames are forced at pictures 3 and 6; every other picture but the first must come out
    // as a predicted one.
    const std::vector<bool> forced = {false, false, false, true, false, false, true, false};
    for (size_t i = 0; i < forced.size(); ++i) {
        const Picture source = block_picture(320, 240, static_cast<int>(i));
        const size_t before = packets.size();
        ASSERT_TRUE(encoder.encode(source.pixels.data(), source.stride, static_cast<int64_t>(i) * 33, forced[i],
                                   packets, error))
            << error;
        ASSERT_EQ(packets.size(), before + 1);
    }
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_EQ(packets[i].key, i == 0 || forced[i]) << "packet " << i;

    // A decoder that joins at a forced key frame shows that picture.
    H264Decoder decoder;
    ASSERT_TRUE(decoder.open(error)) << error;
    // Starting at packet 3, the decoder has never seen packets 0 to 2, so the forced key frame
    // must carry everything needed to decode from there.
    for (size_t i = 3; i < packets.size(); ++i) {
        Frames frames;
        ASSERT_TRUE(decoder.decode(packets[i].bytes.data(), static_cast<int>(packets[i].bytes.size()),
                                   static_cast<int64_t>(i), frames.list, error))
            << error;
        ASSERT_EQ(frames.size(), 1u) << "packet " << i;
        EXPECT_LE(worst_block_centre(to_bgrx(frames.back()), 320, 240, static_cast<int>(i)), kCentreTolerance);
    }
}

TEST_F(H264Test, ReopeningFollowsNewSizesAndTheDecoderFollowsTheStream) {
    H264Encoder encoder;
    H264Decoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;

    struct Step {
        int source_w, source_h, out_w, out_h;
        int expect_w, expect_h;
    };
    // Each step reopens the same encoder. An output size of 0 keeps the source size, and 401 x 301
    // is encoded at 400 x 300.
    const Step steps[] = {
        {640, 480, 0, 0, 640, 480},
        {800, 600, 400, 300, 400, 300},  // scaled down
        {800, 600, 401, 301, 400, 300},  // odd output sizes round down
        {320, 240, 0, 0, 320, 240},
    };
    int frame = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.source_w) + "x" + std::to_string(s.source_h) + " -> " +
                     std::to_string(s.out_w) + "x" + std::to_string(s.out_h));
        EncoderParams p = params_for(s.source_w, s.source_h);
        p.width = s.out_w;
        p.height = s.out_h;
        // Every picture differs from the last: at the automatic rate how
        // sharp a scaled picture comes out depends on how many threads the
        // encoder runs, which follows the machine's cores.
        p.bitrate_kbps = 2000;
        ASSERT_TRUE(encoder.open(p, error)) << error;
        EXPECT_EQ(encoder.source_width, s.source_w);
        EXPECT_EQ(encoder.source_height, s.source_h);
        EXPECT_EQ(encoder.width, s.expect_w);
        EXPECT_EQ(encoder.height, s.expect_h);
        for (int i = 0; i < 3; ++i, ++frame) {
            const Picture source = block_picture(s.source_w, s.source_h, frame);
            std::vector<EncodedPacket> packets;
            ASSERT_TRUE(encoder.encode(source.pixels.data(), source.stride, frame * 33, false, packets, error))
                << error;
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0].key, i == 0);
            Frames frames;
            // One decoder, never reopened, must follow every size change from the stream alone.
            ASSERT_TRUE(decoder.decode(packets[0].bytes.data(), static_cast<int>(packets[0].bytes.size()), frame,
                                       frames.list, error))
                << error;
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames.back()->width, s.expect_w);
            EXPECT_EQ(frames.back()->height, s.expect_h);
            // Scaling blurs block edges but keeps their centres.
            EXPECT_LE(worst_block_centre(to_bgrx(frames.back()), s.source_w, s.source_h, frame), 40);
        }
    }

    // After close the name is cleared, but the last size and bitrate stay readable; encode then
    // fails with a fixed message and adds no packets.
    encoder.close();
    EXPECT_FALSE(encoder.is_open());
    EXPECT_EQ(encoder.name, "");
    EXPECT_EQ(encoder.width, 320);
    EXPECT_EQ(encoder.height, 240);
    EXPECT_GT(encoder.bitrate_kbps, 0);
    const Picture source = block_picture(320, 240, 0);
    std::vector<EncodedPacket> packets;
    EXPECT_FALSE(encoder.encode(source.pixels.data(), source.stride, 0, false, packets, error));
    EXPECT_EQ(error, "encoder is not open");
    EXPECT_TRUE(packets.empty());
}

TEST_F(H264Test, OddSourceSizesAreEncodedAtTheNextEvenSizeBelow) {
    struct Case {
        int w, h, expect_w, expect_h;
    };
    // Each size goes down to the even size below: 321 x 241 becomes 320 x 240, and 17 x 17 becomes
    // 16 x 16.
    for (const Case& c : {Case{321, 241, 320, 240}, Case{1921, 1081, 1920, 1080}, Case{17, 17, 16, 16}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        H264Encoder encoder;
        std::string error;
        ASSERT_TRUE(encoder.open(params_for(c.w, c.h), error)) << error;
        EXPECT_EQ(encoder.width, c.expect_w);
        EXPECT_EQ(encoder.height, c.expect_h);
        const Picture source = block_picture(c.w, c.h, 5);
        std::vector<EncodedPacket> packets;
        ASSERT_TRUE(encoder.encode(source.pixels.data(), source.stride, 0, false, packets, error)) << error;
        ASSERT_EQ(packets.size(), 1u);
        H264Decoder decoder;
        ASSERT_TRUE(decoder.open(error)) << error;
        Frames frames;
        ASSERT_TRUE(decoder.decode(packets[0].bytes.data(), static_cast<int>(packets[0].bytes.size()), 0,
                                   frames.list, error))
            << error;
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames.back()->width, c.expect_w);
        EXPECT_EQ(frames.back()->height, c.expect_h);
    }
}

TEST_F(H264Test, PicturesBelowSixteenPixelsAreRefused) {
    // libopenh264, where present, refuses them in the same words.
    const std::string other = ffmpeg_has_encoder("libopenh264") ? "libopenh264: picture too small; " : "";
    struct Case {
        int source_w, source_h, out_w, out_h;
    };
    // Each case has one output dimension below 16, either given directly or taken from the source
    // when the output size is 0. Under the fixture's switch only the software encoders are tried,
    // so the message lists them in that order.
    for (const Case& c : {Case{640, 480, 15, 0}, Case{640, 480, 0, 15}, Case{15, 480, 0, 0}, Case{640, 480, 640, 14}}) {
        H264Encoder encoder;
        EncoderParams p = params_for(c.source_w, c.source_h);
        p.width = c.out_w;
        p.height = c.out_h;
        std::string error;
        EXPECT_FALSE(encoder.open(p, error));
        EXPECT_EQ(error, "no usable H.264 encoder (" + other + "libx264: picture too small)");
        EXPECT_FALSE(encoder.is_open());
        EXPECT_EQ(encoder.name, "");
    }
}

TEST_F(H264Test, SoftwareSwitchKeepsHardwareEncodersUntried) {
    struct Case {
        const char* env;
        bool hardware_tried;
    };
    for (const Case& c : {Case{"1", false}, Case{"true", false}, Case{"0", true}, Case{"", true}, Case{nullptr, true}}) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        SoftwareSwitch env(c.env);
        // A fresh script per case records each candidate tried. A failure with an empty reason
        // still fails the open but adds nothing to the message.
        auto script = std::make_shared<test::EncoderScript>();
        // Hardware encoders fail here whether or not the machine has them.
        for (const char* hw : {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"})
            script->fail_open[hw] = "no device";
        script->fail_open["libopenh264"] = "";
        std::unique_ptr<H264Encoder> encoder = test::scripted_encoder_factory(script)();
        EncoderParams p = params_for(320, 240);
        p.preferred = "h264_nvenc";
        std::string error;
        ASSERT_TRUE(encoder->open(p, error)) << error;
        EXPECT_EQ(encoder->name, "libx264");
        const std::vector<std::string> tried = script->tried_copy();
        // With the switch on, h264_nvenc is never tried, although it is preferred.
        if (c.hardware_tried)
            EXPECT_EQ(tried, kAllCandidates);
        else
            EXPECT_EQ(tried, (std::vector<std::string>{"libopenh264", "libx264"}));
    }
}

TEST_F(H264Test, FailedCandidatesAreSkippedAndListed) {
    SoftwareSwitch env(nullptr);
    auto script = std::make_shared<test::EncoderScript>();
    // Reasons for the first five candidates; amf, mf and libopenh264 fail without text.
    script->fail_open = {{"h264_nvenc", "no device"}, {"h264_qsv", "unsupported"}, {"h264_amf", ""},
                         {"h264_mf", ""}, {"libopenh264", ""}};
    std::unique_ptr<H264Encoder> encoder = test::scripted_encoder_factory(script)();

    // The first candidate that opens wins.
    std::string error;
    ASSERT_TRUE(encoder->open(params_for(320, 240), error)) << error;
    EXPECT_EQ(encoder->name, "libx264");
    // All five earlier candidates were tried and failed, in the default order.
    EXPECT_EQ(script->tried_copy(), kAllCandidates);

    // When none opens, every reason that has a text is listed in order.
    script->fail_open["libx264"] = "broken";
    error.clear();
    EXPECT_FALSE(encoder->open(params_for(320, 240), error));
    EXPECT_EQ(error, "no usable H.264 encoder (h264_nvenc: no device; h264_qsv: unsupported; libx264: broken)");
    EXPECT_FALSE(encoder->is_open());
    EXPECT_EQ(encoder->name, "");

    // Excluded names are never offered, not even as the preferred one.
    {
        // The script is shared with the encoder and guarded by its mutex, so direct edits take the
        // lock.
        std::lock_guard<std::mutex> lock(script->mutex);
        script->tried.clear();
        script->fail_open.erase("libx264");
    }
    EncoderParams p = params_for(320, 240);
    p.preferred = "h264_nvenc";
    p.excluded = {"h264_nvenc", "h264_amf"};
    encoder = test::scripted_encoder_factory(script)();  // not remembering h264_qsv's failure at this size
    ASSERT_TRUE(encoder->open(p, error)) << error;
    // h264_nvenc and h264_amf are left out even though h264_nvenc is preferred; the rest keep
    // their order.
    EXPECT_EQ(script->tried_copy(), (std::vector<std::string>{"h264_qsv", "h264_mf", "libopenh264", "libx264"}));
}

TEST_F(H264Test, RealFailuresNameTheirReasons) {
    SoftwareSwitch env(nullptr);
    H264Encoder encoder;
    EncoderParams p = params_for(320, 240);
    // With every candidate excluded nothing is tried, and the list of reasons stays empty.
    p.excluded = kAllCandidates;
    std::string error;
    EXPECT_FALSE(encoder.open(p, error));
    EXPECT_EQ(error, "no usable H.264 encoder ()");

    // An encoder this build lacks leaves no reason.
    p.preferred = "h264_no_such_encoder";
    EXPECT_FALSE(encoder.open(p, error));
    EXPECT_EQ(error, "no usable H.264 encoder ()");

    // An encoder that takes only RGB input cannot be fed.
    if (ffmpeg_has_encoder("libx264rgb")) {
        p.preferred = "libx264rgb";
        EXPECT_FALSE(encoder.open(p, error));
        EXPECT_EQ(error, "no usable H.264 encoder (libx264rgb: no YUV420P/NV12 input)");
    }
}

// Collects what FFmpeg logs, at the level it logs it.
class LogCapture {
public:
    // One logged message: the item name of the logging context, FFmpeg's level for it, and the
    // formatted text.
    struct Line {
        std::string source;
        int level;
        std::string text;
    };
    // Only one capture can be active at a time. The constructor points the static instance at
    // itself and routes all FFmpeg logging to callback; the destructor restores FFmpeg's default
    // callback.
    LogCapture() {
        instance() = this;
        av_log_set_callback(&LogCapture::callback);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        instance() = nullptr;
    }
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    // A function-local static gives a single pointer that is shared by callback, the constructor
    // and the destructor.
    static LogCapture*& instance() {
        static LogCapture* current = nullptr;
        return current;
    }
    // Runs on whichever thread FFmpeg logs from, hence the lock around lines_.
    static void callback(void* avcl, int level, const char* format, va_list args) {
        LogCapture* self = instance();
        if (self == nullptr)
            return;
        char text[512];
        // Messages longer than 511 characters are cut; vsnprintf always terminates the buffer.
        vsnprintf(text, sizeof text, format, args);
        std::string source;
        if (avcl != nullptr) {
            // A context FFmpeg logs with begins with an AVClass pointer; its item_name gives the
            // source that the tests compare against encoder names.
            const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
            if (cls != nullptr && cls->item_name != nullptr)
                source = cls->item_name(avcl);
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({source, level, text});
    }
    std::mutex mutex_;
    std::vector<Line> lines_;
};

TEST_F(H264Test, HardwareEncodersThatFailAreQuietAndNotAskedAgain) {
    SoftwareSwitch env(nullptr);
    std::vector<std::string> present;
    for (const char* hw : {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"})
        if (ffmpeg_has_encoder(hw))
            present.push_back(hw);
    if (present.empty())
        GTEST_SKIP() << "this FFmpeg build has no hardware H.264 encoder";

    LogCapture log;
    H264Encoder encoder;
    std::string error;
    // With the switch off, present hardware encoders are tried first. If one really opens, no
    // failures can be observed and the test is skipped.
    ASSERT_TRUE(encoder.open(params_for(320, 240), error)) << error;
    if (encoder.name.rfind("lib", 0) != 0)
        GTEST_SKIP() << encoder.name << " opens on this machine";
    encoder.close();

    // Nothing reaches standard error at FFmpeg's default level.
    for (const LogCapture::Line& line : log.lines())
        EXPECT_GT(line.level, AV_LOG_INFO) << line.source << ": " << line.text;

    // Each present hardware encoder failed and is remembered with its reason
    // and the size.
    const std::vector<H264Encoder::OpenFailure> failed = encoder.open_failures();
    // One failure per present encoder, in candidate order, each recorded with the 320 x 240 size
    // at which it failed.
    ASSERT_EQ(failed.size(), present.size());
    for (size_t i = 0; i < present.size(); ++i) {
        EXPECT_EQ(failed[i].name, present[i]);
        EXPECT_EQ(failed[i].width, 320);
        EXPECT_EQ(failed[i].height, 240);
        EXPECT_FALSE(failed[i].error.empty());
    }

    // The next open for that size does not ask them again but reports them
    // the same way.
    EncoderParams p = params_for(320, 240);
    // Excluding both software encoders leaves only the remembered hardware failures. They must be
    // reported with their stored reasons, and those encoders must log nothing.
    p.excluded = {"libx264", "libopenh264"};
    std::string expected = "no usable H.264 encoder (";
    for (size_t i = 0; i < failed.size(); ++i)
        expected += (i ? "; " : "") + failed[i].name + ": " + failed[i].error;
    expected += ")";
    log.clear();
    EXPECT_FALSE(encoder.open(p, error));
    EXPECT_EQ(error, expected);
    for (const LogCapture::Line& line : log.lines())
        for (const std::string& hw : present)
            EXPECT_NE(line.source, hw) << line.text;

    // Software encoders are never remembered as failed.
    p = params_for(320, 240);
    // Width 8 makes the software encoders fail as too small. Those failures must not be stored, so
    // the next open at 320 x 240 still reaches libx264.
    p.width = 8;
    EXPECT_FALSE(encoder.open(p, error));
    for (const H264Encoder::OpenFailure& failure : encoder.open_failures())
        EXPECT_EQ(failure.name.rfind("lib", 0), std::string::npos) << failure.name;
    ASSERT_TRUE(encoder.open(params_for(320, 240), error)) << error;
    EXPECT_EQ(encoder.name, "libx264");
}

TEST_F(H264Test, FailedHardwareEncoderIsSkippedOnlyForThatSizeAndThatEncoder) {
    SoftwareSwitch env(nullptr);
    auto script = std::make_shared<test::EncoderScript>();
    // stand_in lets the script open libx264 under the name h264_nvenc, and fail_open_once fails
    // only its first open. The other candidates fail with no reason.
    script->stand_in["h264_nvenc"] = "libx264";
    script->fail_open_once["h264_nvenc"] = "device busy";
    for (const char* absent : {"h264_qsv", "h264_amf", "h264_mf", "libopenh264"}) script->fail_open[absent] = "";
    const EncoderFactory factory = test::scripted_encoder_factory(script);
    // Counts the h264_nvenc entries in the script's record of tries.
    auto tries = [&] {
        const std::vector<std::string> tried = script->tried_copy();
        return std::count(tried.begin(), tried.end(), "h264_nvenc");
    };
    EncoderParams small = params_for(320, 240);
    small.preferred = "h264_nvenc";
    EncoderParams large = params_for(640, 480);
    large.preferred = "h264_nvenc";

    std::unique_ptr<H264Encoder> encoder = factory();
    std::string error;
    struct Step {
        const char* what;
        // Held by reference; small and large outlive steps.
        const EncoderParams& params;
        const char* name;  // the encoder that opens
        long tries;        // of h264_nvenc so far
    };
    // A failure is remembered for its size only. The second 320 x 240 open skips h264_nvenc, 640 x
    // 480 tries it again and it opens, and 320 x 240 once more still skips it.
    const Step steps[] = {
        {"the failing open", small, "libx264", 1},
        {"the same size again", small, "libx264", 1},
        {"another size", large, "h264_nvenc", 2},
        {"the first size once more", small, "libx264", 2},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(encoder->open(s.params, error)) << s.what << ": " << error;
        EXPECT_EQ(encoder->name, s.name) << s.what;
        EXPECT_EQ(tries(), s.tries) << s.what;
    }
    ASSERT_EQ(encoder->open_failures().size(), 1u);
    EXPECT_EQ(encoder->open_failures()[0].error, "device busy");
    encoder->close();
    EXPECT_EQ(encoder->open_failures().size(), 1u);  // for the rest of the stream

    // The next stream's encoder asks again.
    std::unique_ptr<H264Encoder> next = factory();
    // A new encoder from the same factory starts with no remembered failures. h264_nvenc is tried
    // again at 320 x 240 and, its one failure spent, opens.
    ASSERT_TRUE(next->open(small, error)) << error;
    EXPECT_EQ(next->name, "h264_nvenc");
    EXPECT_TRUE(next->open_failures().empty());
}

TEST_F(H264Test, ScriptedEncoderCanGiveNothingUnderAHardwareName) {
    SoftwareSwitch env(nullptr);
    auto script = std::make_shared<test::EncoderScript>();
    script->stand_in["h264_nvenc"] = "libx264";
    // silent makes the scripted h264_nvenc accept each picture yet return no packets, even for the
    // forced key frame at i == 1.
    script->silent.insert("h264_nvenc");
    std::unique_ptr<H264Encoder> encoder = test::scripted_encoder_factory(script)();

    std::string error;
    ASSERT_TRUE(encoder->open(params_for(320, 240), error)) << error;
    EXPECT_EQ(encoder->name, "h264_nvenc");
    const Picture source = block_picture(320, 240, 1);
    std::vector<EncodedPacket> packets;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(encoder->encode(source.pixels.data(), source.stride, i * 33, i == 1, packets, error)) << error;
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(script->encode_count(), 3);

    EncoderParams p = params_for(320, 240);
    p.excluded = {"h264_nvenc"};
    // Reopening with h264_nvenc excluded gives a real encoder, whose first packet lands in the
    // still-empty vector.
    ASSERT_TRUE(encoder->open(p, error)) << error;
    EXPECT_EQ(encoder->name.rfind("h264_nvenc", 0), std::string::npos);
    ASSERT_TRUE(encoder->encode(source.pixels.data(), source.stride, 0, false, packets, error)) << error;
    EXPECT_EQ(packets.size(), 1u);
}

// ---------------------------------------------------------------------------
// Decoder

// Packets of `count` textured pictures from the product's encoder.
std::vector<EncodedPacket> textured_stream(int width, int height, int count, const std::vector<int>& forced = {}) {
    H264Encoder encoder;
    std::string error;
    EncoderParams params = params_for(width, height);
    // A fixed bitrate instead of the automatic one; `forced` lists the picture indices to be sent
    // as key frames.
    params.bitrate_kbps = 4000;
    EXPECT_TRUE(encoder.open(params, error)) << error;
    std::vector<EncodedPacket> packets;
    for (int i = 0; i < count; ++i) {
        const Picture p = textured_picture(width, height, i);
        const bool key = std::find(forced.begin(), forced.end(), i) != forced.end();
        EXPECT_TRUE(encoder.encode(p.pixels.data(), p.stride, i * 33, key, packets, error)) << error;
    }
    EXPECT_EQ(packets.size(), static_cast<size_t>(count));
    return packets;
}

TEST_F(H264Test, DecoderRefusesGarbageAndRecoversAfterFlush) {
    H264Decoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;
    // Fixed seed, so the same 1000 bytes every run.
    std::mt19937 random(7);
    std::vector<uint8_t> garbage(1000);
    for (uint8_t& b : garbage)
        b = static_cast<uint8_t>(random());
    Frames frames;
    EXPECT_FALSE(decoder.decode(garbage.data(), static_cast<int>(garbage.size()), 0, frames.list, error));
    EXPECT_EQ(error, "corrupt video packet");
    EXPECT_EQ(frames.size(), 0u);

    // A negative size is refused with the same message.
    EXPECT_FALSE(decoder.decode(garbage.data(), -5, 0, frames.list, error));
    EXPECT_EQ(error, "corrupt video packet");

    // Flush drops what the garbage left behind; the next stream then decodes, and its two pictures
    // join the empty list.
    decoder.flush();
    const std::vector<EncodedPacket> packets = textured_stream(160, 120, 2);
    for (const EncodedPacket& packet : packets)
        ASSERT_TRUE(decoder.decode(packet.bytes.data(), static_cast<int>(packet.bytes.size()), 1, frames.list, error))
            << error;
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(H264Test, DamagedPicturesAreNotHandedOutAndAKeyFrameRecovers) {
    const int kForcedKey = 7;
    const std::vector<EncodedPacket> packets = textured_stream(320, 240, 10, {kForcedKey});
    ASSERT_TRUE(packets[kForcedKey].key);

    H264Decoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;
    Frames frames;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(decoder.decode(packets[i].bytes.data(), static_cast<int>(packets[i].bytes.size()), i,
                                   frames.list, error))
            << error;
    ASSERT_EQ(frames.size(), 3u);

    // A picture cut in half: it must not come out as if it were whole.
    std::vector<uint8_t> cut = packets[3].bytes;
    ASSERT_GT(cut.size(), 200u);
    // Half of a predicted picture, sent after three whole pictures have decoded.
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(decoder.decode(cut.data(), static_cast<int>(cut.size()), 3, frames.list, error));
    EXPECT_TRUE(error == "damaged picture" || error == "corrupt video packet") << error;
    EXPECT_EQ(frames.size(), 3u);

    // After the flush the pictures that depend on lost ones show nothing...
    decoder.flush();
    // Pictures 4 to 6 refer back to the lost one: decode reports success yet hands out nothing.
    for (int i = 4; i < kForcedKey; ++i) {
        Frames after;
        EXPECT_TRUE(decoder.decode(packets[i].bytes.data(), static_cast<int>(packets[i].bytes.size()), i,
                                   after.list, error))
            << error;
        EXPECT_EQ(after.size(), 0u) << "packet " << i;
    }
    // ... until the key frame, from which on the stream is whole again.
    for (int i = kForcedKey; i < 10; ++i) {
        Frames after;
        ASSERT_TRUE(decoder.decode(packets[i].bytes.data(), static_cast<int>(packets[i].bytes.size()), i,
                                   after.list, error))
            << error;
        ASSERT_EQ(after.size(), 1u) << "packet " << i;
        const Picture expected = textured_picture(320, 240, i);
        // Textured pictures lose more detail than flat blocks, hence 12 rather than
        // kMeanTolerance.
        EXPECT_LT(mean_difference(expected, to_bgrx(after.back())), 12.0) << "packet " << i;
    }
}

TEST_F(H264Test, EmptyPacketsYieldNothingAndDoNotEndTheStream) {
    const std::vector<EncodedPacket> packets = textured_stream(160, 120, 3);
    H264Decoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;
    Frames frames;
    for (const EncodedPacket& packet : packets) {
        // A null pointer and a zero length are both accepted and give nothing. Neither ends the
        // stream, so the real packet after them still decodes.
        EXPECT_TRUE(decoder.decode(nullptr, 0, 0, frames.list, error));
        EXPECT_TRUE(decoder.decode(packet.bytes.data(), 0, 0, frames.list, error));
        ASSERT_TRUE(decoder.decode(packet.bytes.data(), static_cast<int>(packet.bytes.size()), 0, frames.list, error))
            << error;
    }
    EXPECT_EQ(frames.size(), 3u);
}

TEST_F(H264Test, PicturesLargerThanTheStreamAnnouncedAreRefused) {
    // The host announces 160 x 120 and sends 640 x 480: nothing comes out
    // and the decoder makes no room for it; streams within the announced
    // size decode after the flush, also at sizes FFmpeg pads (200 x 100).
    const std::vector<EncodedPacket> large = textured_stream(640, 480, 2);
    LogCapture log;
    H264Decoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;
    // Bounds the decoder to 160 x 120. Each refused packet is followed by a flush, so the next one
    // starts clean.
    decoder.limit_size(160, 120);
    Frames frames;
    for (const EncodedPacket& packet : large) {
        EXPECT_FALSE(decoder.decode(packet.bytes.data(), static_cast<int>(packet.bytes.size()), 0, frames.list, error));
        decoder.flush();
    }
    EXPECT_EQ(frames.size(), 0u);
    // FFmpeg's own bound turned the picture away before making room for it.
    const std::vector<LogCapture::Line> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogCapture::Line& line) {
        return line.text.find("max pixel count") != std::string::npos;
    }));

    const struct {
        int width, height;
    } fitting[] = {{160, 120}, {200, 100}, {96, 64}};
    // 200 x 120 admits all three sizes. 200 x 100 is coded as whole macroblocks, 208 x 112, wider
    // than the bound, yet it must pass.
    decoder.limit_size(200, 120);
    for (const auto& size : fitting) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        Frames good;
        for (const EncodedPacket& packet : textured_stream(size.width, size.height, 2))
            ASSERT_TRUE(decoder.decode(packet.bytes.data(), static_cast<int>(packet.bytes.size()), 1, good.list,
                                       error))
                << error;
        ASSERT_EQ(good.size(), 2u);
        EXPECT_EQ(good.back()->width, size.width);
        EXPECT_EQ(good.back()->height, size.height);
    }
}

TEST(H264DecoderState, DecodingBeforeOpenFails) {
    H264Decoder decoder;
    const uint8_t bytes[] = {0, 0, 0, 1, 0x65};
    std::vector<AVFrame*> frames;
    std::string error;
    // Before open there is no codec context: decode fails with some message and hands out nothing.
    EXPECT_FALSE(decoder.decode(bytes, sizeof bytes, 0, frames, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(frames.empty());
    decoder.flush();  // harmless without a context
}

// Packets from libx264 driven directly, for stream formats the product's
// encoder never makes.
std::vector<std::vector<uint8_t>> direct_stream(AVPixelFormat format, AVColorRange range, int width, int height,
                                                int count) {
    std::vector<std::vector<uint8_t>> out;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = format;
    ctx->color_range = range;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    // No B frames, so pictures leave the decoder in the order their packets arrive.
    ctx->max_b_frames = 0;
    ctx->gop_size = 30;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // Shifts libx264's messages by AV_LOG_DEBUG - AV_LOG_ERROR, so its errors are logged at debug
    // level.
    ctx->log_level_offset = AV_LOG_DEBUG - AV_LOG_ERROR;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        ADD_FAILURE() << "libx264 does not take pixel format " << format;
        avcodec_free_context(&ctx);
        return out;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    EXPECT_GE(av_frame_get_buffer(frame, 0), 0);
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    // Chroma planes are full size for 4:4:4 and half size in each direction otherwise; only 4:4:4
    // and 4:2:0 are handled.
    const int chroma_w = format == AV_PIX_FMT_YUV444P ? width : width / 2;
    const int chroma_h = format == AV_PIX_FMT_YUV444P ? height : height / 2;
    for (int i = 0; i < count; ++i) {
        // The encoder may still hold the previous picture's buffer; av_frame_make_writable gives
        // one that can be filled.
        EXPECT_GE(av_frame_make_writable(frame), 0);
        // A luma gradient that shifts by 4 per picture; chroma plane 1 varies by column and plane
        // 2 by row.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x * 2 + y + i * 4);
        for (int plane = 1; plane < 3; ++plane)
            for (int y = 0; y < chroma_h; ++y)
                for (int x = 0; x < chroma_w; ++x)
                    frame->data[plane][y * frame->linesize[plane] + x] =
                        static_cast<uint8_t>(plane == 1 ? 64 + x * 2 : 192 - y * 2);
        frame->pts = i;
        EXPECT_GE(avcodec_send_frame(ctx, frame), 0);
        drain();
    }
    // A null frame ends the stream, so drain collects the packets the encoder still holds.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// FFmpeg's own decoding of a stream, untouched, for comparison.
void plain_decode(const std::vector<std::vector<uint8_t>>& stream, Frames& frames) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // One thread, so no frame-threading delay; the final null packet drains whatever remains.
    ctx->thread_count = 1;
    ASSERT_GE(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    for (size_t i = 0; i <= stream.size(); ++i) {
        if (i < stream.size()) {
            // The packet only borrows the stream's bytes and is never unreferenced here.
            packet->data = const_cast<uint8_t*>(stream[i].data());
            packet->size = static_cast<int>(stream[i].size());
            avcodec_send_packet(ctx, packet);
        } else {
            avcodec_send_packet(ctx, nullptr);
        }
        for (;;) {
            AVFrame* f = av_frame_alloc();
            if (avcodec_receive_frame(ctx, f) < 0) {
                av_frame_free(&f);
                break;
            }
            frames.list.push_back(f);
        }
    }
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}

// Compares the first w bytes of each of the h rows, since the two frames' linesizes and padding
// may differ.
bool same_plane(const AVFrame* a, const AVFrame* b, int plane, int w, int h) {
    for (int y = 0; y < h; ++y)
        if (std::memcmp(a->data[plane] + y * a->linesize[plane], b->data[plane] + y * b->linesize[plane], w) != 0)
            return false;
    return true;
}

TEST_F(H264Test, FourFourFourStreamsComeOutAsFourTwoZero) {
    const auto stream = direct_stream(AV_PIX_FMT_YUV444P, AVCOL_RANGE_MPEG, 96, 64, 4);
    ASSERT_EQ(stream.size(), 4u);
    Frames reference;
    plain_decode(stream, reference);
    ASSERT_EQ(reference.size(), 4u);
    // FFmpeg's own decoding keeps 4:4:4; the product's decoder must hand out 4:2:0 instead.
    ASSERT_EQ(reference.list[0]->format, AV_PIX_FMT_YUV444P);

    H264Decoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;
    for (size_t i = 0; i < stream.size(); ++i) {
        Frames frames;
        ASSERT_TRUE(decoder.decode(stream[i].data(), static_cast<int>(stream[i].size()), 500 + static_cast<int>(i),
                                   frames.list, error))
            << error;
        ASSERT_EQ(frames.size(), 1u);
        const AVFrame* f = frames.back();
        EXPECT_EQ(f->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(f->width, 96);
        EXPECT_EQ(f->height, 64);
        EXPECT_EQ(f->pts, 500 + static_cast<int64_t>(i));  // the decoded picture's time stamp follows
        // Brightness passes unchanged; colour is subsampled.
        EXPECT_TRUE(same_plane(f, reference.list[i], 0, 96, 64));
        const AVFrame* r = reference.list[i];
        for (int plane = 1; plane < 3; ++plane) {
            // Samples every 7th row and 5th column of the 48 x 32 chroma plane. Each 4:2:0 sample
            // at x, y is compared with the 4:4:4 sample at 2x, 2y, within 12.
            for (int y = 0; y < 32; y += 7) {
                for (int x = 0; x < 48; x += 5) {
                    const int got = f->data[plane][y * f->linesize[plane] + x];
                    const int want = r->data[plane][2 * y * r->linesize[plane] + 2 * x];
                    EXPECT_LE(std::abs(got - want), 12) << "plane " << plane << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST_F(H264Test, FullRangeStreamsComeOutUnchanged) {
    const auto stream = direct_stream(AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 96, 64, 3);
    ASSERT_EQ(stream.size(), 3u);
    Frames reference;
    plain_decode(stream, reference);
    ASSERT_EQ(reference.size(), 3u);

    H264Decoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.open(error)) << error;
    for (size_t i = 0; i < stream.size(); ++i) {
        Frames frames;
        ASSERT_TRUE(decoder.decode(stream[i].data(), static_cast<int>(stream[i].size()), 0, frames.list, error))
            << error;
        ASSERT_EQ(frames.size(), 1u);
        const AVFrame* f = frames.back();
        const AVFrame* r = reference.list[i];
        // Full range must come through as FFmpeg decodes it: the same format and identical planes,
        // with no range conversion.
        EXPECT_EQ(f->format, r->format);
        EXPECT_TRUE(f->format == AV_PIX_FMT_YUVJ420P || f->format == AV_PIX_FMT_YUV420P);
        EXPECT_EQ(f->color_range, AVCOL_RANGE_JPEG);
        EXPECT_TRUE(same_plane(f, r, 0, 96, 64));
        EXPECT_TRUE(same_plane(f, r, 1, 48, 32));
        EXPECT_TRUE(same_plane(f, r, 2, 48, 32));
    }
}


// ---------------------------------------------------------------------------
// Colour conversion

namespace conversion {

// A picture of random colours (every value of every channel occurs), stride
// wider than the picture.
Picture random_picture(int width, int height, uint32_t seed) {
    // Every byte is random, the padding and fourth byte included; the seed fixes the picture.
    Picture p{width, height, width * 4 + 32, {}};
    p.pixels.resize(static_cast<size_t>(p.stride) * height);
    std::mt19937 random(seed);
    for (uint8_t& byte : p.pixels) byte = static_cast<uint8_t>(random());
    return p;
}

// The planes of a YUV 4:2:0 picture, rows back to back.
struct Planes {
    std::vector<uint8_t> y, u, v;
};

// Copies w bytes of each row, dropping linesize padding, with chroma at half width and half
// height; an odd size would lose its last chroma column and row.
Planes planes_of(const AVFrame* frame) {
    EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
    Planes out;
    auto copy = [](std::vector<uint8_t>& to, const uint8_t* from, int stride, int w, int h) {
        for (int row = 0; row < h; ++row) to.insert(to.end(), from + row * stride, from + row * stride + w);
    };
    copy(out.y, frame->data[0], frame->linesize[0], frame->width, frame->height);
    copy(out.u, frame->data[1], frame->linesize[1], frame->width / 2, frame->height / 2);
    copy(out.v, frame->data[2], frame->linesize[2], frame->width / 2, frame->height / 2);
    return out;
}

// The picture as libswscale converts it with the settings of a same-size encode.
Planes swscale_planes(const Picture& p) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = p.width;
    frame->height = p.height;
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    // The same flags as to_bgrx.
    SwsContext* sws = sws_getContext(p.width, p.height, AV_PIX_FMT_BGR0, p.width, p.height, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    const uint8_t* const source[1] = {p.pixels.data()};
    const int strides[1] = {p.stride};
    sws_scale(sws, source, strides, 0, p.height, frame->data, frame->linesize);
    Planes out = planes_of(frame);
    sws_freeContext(sws);
    av_frame_free(&frame);
    return out;
}

// A source size of 0 means the same as the output; libx264 is the preferred candidate.
bool open_at(H264Encoder& encoder, int width, int height, int source_width = 0, int source_height = 0) {
    EncoderParams params;
    params.source_width = source_width ? source_width : width;
    params.source_height = source_height ? source_height : height;
    params.width = width;
    params.height = height;
    params.fps = 30;
    params.preferred = "libx264";
    std::string error;
    const bool ok = encoder.open(params, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// The packets are thrown away; callers look only at the converted picture left in encoder.frame.
bool encode(H264Encoder& encoder, const Picture& p) {
    std::vector<EncodedPacket> packets;
    std::string error;
    const bool ok = encoder.encode(p.pixels.data(), p.stride, 0, false, packets, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

}  // namespace conversion

// BT.601 in limited range, as libswscale converts: a wrong matrix or a full
// range would be off by far more than rounding. The picture is flat blocks of
// random colours; the two libraries filter chroma across block edges
// differently, so the planes are compared inside the blocks.
TEST_F(H264Test, ConversionMatchesTheBt601LimitedRangeOfLibswscale) {
    using namespace conversion;
    constexpr int kBlock = 16;
    Picture picture = random_picture(320, 256, 7);
    // Each 16 x 16 block takes the colour of its top-left pixel, giving flat blocks of random
    // colours.
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            std::memcpy(picture.at(x, y), picture.at(x / kBlock * kBlock, y / kBlock * kBlock), 4);
    H264Encoder encoder;
    ASSERT_TRUE(open_at(encoder, 320, 256));
    ASSERT_TRUE(encode(encoder, picture));
    // encoder.frame holds the YUV picture that the last encode converted.
    const Planes ours = planes_of(encoder.frame);
    const Planes reference = swscale_planes(picture);
    int worst_y = 0;
    int worst_chroma = 0;
    for (int by = 0; by < picture.height / kBlock; ++by) {
        for (int bx = 0; bx < picture.width / kBlock; ++bx) {
            // The centre of block bx, by in the luma plane, and the matching chroma sample at half
            // resolution. Block (1, 0) gives luma row 8, column 24, and chroma row 4, column 12.
            const size_t y = static_cast<size_t>(by * kBlock + kBlock / 2) * picture.width + bx * kBlock + kBlock / 2;
            const size_t c = static_cast<size_t>(by * kBlock / 2 + kBlock / 4) * (picture.width / 2) +
                             bx * kBlock / 2 + kBlock / 4;
            worst_y = std::max(worst_y, std::abs(ours.y[y] - reference.y[y]));
            worst_chroma = std::max({worst_chroma, std::abs(ours.u[c] - reference.u[c]),
                                     std::abs(ours.v[c] - reference.v[c])});
        }
    }
    EXPECT_LE(worst_y, 1);
    EXPECT_LE(worst_chroma, 1);
    // Flat limited-range extremes.
    Picture black = picture;
    Picture white = picture;
    std::fill(black.pixels.begin(), black.pixels.end(), 0);
    std::fill(white.pixels.begin(), white.pixels.end(), 255);
    ASSERT_TRUE(encode(encoder, black));
    // Limited range puts black luma at 16 and white at 235, with neutral chroma at 128.
    EXPECT_EQ(encoder.frame->data[0][0], 16);
    EXPECT_EQ(encoder.frame->data[1][0], 128);
    ASSERT_TRUE(encode(encoder, white));
    EXPECT_EQ(encoder.frame->data[0][0], 235);
    EXPECT_EQ(encoder.frame->data[2][0], 128);
}

// Converting only the rows that changed gives the very planes that converting
// the whole picture gives, also when the rows start or end inside a pair of
// rows that share their chroma.
TEST_F(H264Test, ConvertingOnlyChangedRowsEqualsConvertingEverything) {
    using namespace conversion;
    struct Rows {
        int top, bottom;
    };
    // Rows are half open, [top, bottom). 5..9 starts at an odd row, 0..1 and 63..64 are the first
    // and last rows alone, 10..10 changes nothing, and 2..4 is one whole chroma pair.
    for (const Rows rows : {Rows{5, 9}, Rows{0, 1}, Rows{63, 64}, Rows{10, 10}, Rows{2, 4}}) {
        SCOPED_TRACE("rows " + std::to_string(rows.top) + " to " + std::to_string(rows.bottom));
        const Picture before = random_picture(96, 64, 1);
        Picture after = before;
        const Picture other = random_picture(96, 64, 2);
        for (int y = rows.top; y < rows.bottom; ++y)
            std::memcpy(after.at(0, y), other.at(0, y), static_cast<size_t>(after.width) * 4);

        H264Encoder partial;
        ASSERT_TRUE(open_at(partial, 96, 64));
        ASSERT_TRUE(encode(partial, before));
        // The hint says only these rows differ from the picture encoded before; the rest of the
        // planes must match a whole conversion of `after`.
        partial.set_changed_rows(rows.top, rows.bottom);
        ASSERT_TRUE(encode(partial, after));

        H264Encoder whole;
        ASSERT_TRUE(open_at(whole, 96, 64));
        ASSERT_TRUE(encode(whole, after));
        const Planes got = planes_of(partial.frame);
        const Planes want = planes_of(whole.frame);
        EXPECT_TRUE(got.y == want.y);
        EXPECT_TRUE(got.u == want.u);
        EXPECT_TRUE(got.v == want.v);
    }
}

// The hint holds for one encode only, and a reopened encoder converts the
// whole of its first picture whatever it was told before.
TEST_F(H264Test, ChangedRowsHoldForOneEncodeAndNotAcrossAnOpen) {
    using namespace conversion;
    const Picture first = random_picture(96, 64, 3);
    const Picture second = random_picture(96, 64, 4);
    H264Encoder encoder;
    ASSERT_TRUE(open_at(encoder, 96, 64));
    ASSERT_TRUE(encode(encoder, first));
    // 0..0 says nothing changed, which holds here since `first` is sent again.
    encoder.set_changed_rows(0, 0);
    ASSERT_TRUE(encode(encoder, first));
    ASSERT_TRUE(encode(encoder, second));  // no hint: everything
    H264Encoder whole;
    ASSERT_TRUE(open_at(whole, 96, 64));
    ASSERT_TRUE(encode(whole, second));
    EXPECT_TRUE(planes_of(encoder.frame).y == planes_of(whole.frame).y);

    // A hint given before an open must not survive it.
    encoder.set_changed_rows(0, 0);
    ASSERT_TRUE(open_at(encoder, 96, 64));
    ASSERT_TRUE(encode(encoder, second));
    EXPECT_TRUE(planes_of(encoder.frame).y == planes_of(whole.frame).y);
}

// A scaled picture is converted whole: the hint cannot say which rows of the
// smaller picture a changed source row reaches.
TEST_F(H264Test, ScaledPicturesIgnoreTheChangedRows) {
    using namespace conversion;
    const Picture first = random_picture(192, 128, 5);
    const Picture second = random_picture(192, 128, 6);
    H264Encoder hinted;
    // Encodes 192 x 128 sources at 96 x 64.
    ASSERT_TRUE(open_at(hinted, 96, 64, 192, 128));
    ASSERT_TRUE(encode(hinted, first));
    hinted.set_changed_rows(0, 2);
    ASSERT_TRUE(encode(hinted, second));
    H264Encoder plain;
    ASSERT_TRUE(open_at(plain, 96, 64, 192, 128));
    ASSERT_TRUE(encode(plain, second));
    EXPECT_TRUE(planes_of(hinted.frame).y == planes_of(plain.frame).y);
}

}  // namespace
}  // namespace remote
