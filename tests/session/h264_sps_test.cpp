// The sequence parameter sets the viewer reads before its decoder: hand-made
// ones of every layout the reader must walk through, and libx264's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/h264_decoder.h"
#include "session/h264_sps.h"
#include "tests/session/x264_stream.h"

namespace remote {
namespace {

// Writes the fields of a sequence parameter set, then the NAL unit with its
// emulation prevention bytes.
class SpsWriter {
public:
    // Appends the low `count` bits of `value`, most significant first, and returns the writer so
    // that fields chain in stream order.
    SpsWriter& bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1u) != 0);
        return *this;
    }
    // Unsigned exp-Golomb: `length` zero bits, then value + 1 in length + 1 bits, where length is
    // the position of the top bit of value + 1. For 3 the code is 4, length 2, written 00100; 0
    // gives the single bit 1. The 64-bit code keeps 0xFFFFFFFF + 1 from wrapping.
    SpsWriter& ue(uint32_t value) {
        const uint64_t code = uint64_t(value) + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        // The leading zeros; the loop below then writes the code itself, whose top bit is the 1
        // that ends the zero run.
        bits(0, length);
        for (int i = length; i >= 0; --i) bits_.push_back(((code >> i) & 1u) != 0);
        return *this;
    }
    // Signed exp-Golomb maps a positive v to 2v - 1 and zero or a negative v to -2v, so 5 is
    // written as ue(9) and -2 as ue(4).
    SpsWriter& se(int32_t value) { return ue(value > 0 ? uint32_t(value) * 2 - 1 : uint32_t(-value) * 2); }
    // Start code, header, payload with emulation prevention, stop bit.
    std::vector<uint8_t> nal() const {
        std::vector<bool> all = bits_;
        // The stop bit, then zero bits up to the next byte boundary.
        all.push_back(true);
        while (all.size() % 8 != 0) all.push_back(false);
        // Four-byte start code and the one-byte NAL header; callers skip these five bytes to reach
        // the payload.
        std::vector<uint8_t> out = {0, 0, 0, 1, 0x67};
        int zeros = 0;
        for (size_t i = 0; i < all.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t j = 0; j < 8; ++j) byte = static_cast<uint8_t>(byte << 1 | all[i + j]);
            // After two zero bytes in a row, any byte from 0 to 3 gets a 3 in front of it. The
            // count restarts at the inserted 3, so the bytes 00 00 00 come out as 00 00 03 00.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

// The fields that change which syntax elements a set carries; the defaults give a profile 66 set
// of 10 x 6 macroblocks with one reference frame.
struct Layout {
    uint32_t profile = 66;
    bool scaling_lists = false;  // high profiles: a 4x4 and an 8x8 list sent
    uint32_t chroma_format = 1;
    uint32_t order_type = 0;
    uint32_t refs = 1;
    uint32_t width_mbs = 10;
    // Written as the map-unit count; when frame_mbs_only is false the tests expect twice as many
    // macroblock rows.
    uint32_t height_units = 6;
    bool frame_mbs_only = true;
};

// Builds a set in syntax order: profile, a zero constraint byte, level 40 and set id 0. Then come
// the chroma and scaling fields, only for profiles 100 and 244, then the picture order fields and
// finally the size.
std::vector<uint8_t> sps(const Layout& l) {
    SpsWriter w;
    w.bits(l.profile, 8).bits(0, 8).bits(40, 8).ue(0);
    if (l.profile == 100 || l.profile == 244) {
        w.ue(l.chroma_format);
        if (l.chroma_format == 3) w.bits(0, 1);
        // Bit depths 8 for luma and chroma, no transform bypass, then the scaling matrix flag.
        w.ue(0).ue(0).bits(0, 1).bits(l.scaling_lists ? 1 : 0, 1);
        if (l.scaling_lists) {
            // 4:4:4 carries twelve list flags instead of eight. Only list 0 (16 deltas) and list 6
            // (64 deltas) are sent, so the reader must skip absent lists and walk both list sizes.
            const int lists = l.chroma_format == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                const bool sent = i == 0 || i == 6;
                w.bits(sent ? 1 : 0, 1);
                if (sent)
                    for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.se(j % 3 == 0 ? 5 : -2);
            }
        }
    }
    w.ue(0).ue(l.order_type);  // log2_max_frame_num_minus4, pic_order_cnt_type
    if (l.order_type == 0) w.ue(2);
    // Order type 1: delta_pic_order_always_zero off, two offsets, a cycle of 3 and its three
    // signed offsets, all of which a reader must consume before the reference count.
    if (l.order_type == 1) w.bits(0, 1).se(-3).se(1).ue(3).se(2).se(-2).se(7);
    // Max reference frames, gaps not allowed, then width and height, each written minus one.
    w.ue(l.refs).bits(0, 1).ue(l.width_mbs - 1).ue(l.height_units - 1).bits(l.frame_mbs_only ? 1 : 0, 1);
    w.bits(1, 1).bits(0, 1).bits(0, 1);  // direct_8x8_inference, no cropping, no VUI
    return w.nal();
}

// Each case gives the macroblock width, macroblock height and reference count the reader must
// report; as fields, 135 map units give 270 macroblock rows.
TEST(SequenceShape, EveryLayoutGivesItsSizeAndReferenceFrames) {
    const struct {
        const char* what;
        Layout layout;
        uint32_t width_mbs, height_mbs, refs;
    } cases[] = {
        {"baseline", {}, 10, 6, 1},
        {"high, 16 references", {100, false, 1, 0, 16, 512, 512, true}, 512, 512, 16},
        {"high with scaling lists", {100, true, 1, 0, 3, 120, 68, true}, 120, 68, 3},
        {"4:4:4 with scaling lists", {244, true, 3, 0, 2, 80, 45, true}, 80, 45, 2},
        {"order type 1", {100, false, 1, 1, 4, 40, 30, true}, 40, 30, 4},
        {"order type 2, fields", {66, false, 1, 2, 1, 512, 135, false}, 512, 270, 1},
        // Zero bytes in the payload need emulation prevention bytes.
        {"large sizes", {66, false, 1, 2, 0, 65536, 65536, true}, 65536, 65536, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> unit = sps(c.layout);
        // Skips the start code and NAL header that SpsWriter::nal puts in front of the payload.
        const auto shape = parse_sequence_shape(unit.data() + 5, unit.size() - 5);
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->width_mbs, c.width_mbs);
        EXPECT_EQ(shape->height_mbs, c.height_mbs);
        EXPECT_EQ(shape->max_ref_frames, c.refs);
    }
}

TEST(SequenceShape, CutOrImpossibleSetsAreNotRead) {
    const std::vector<uint8_t> whole = sps({100, true, 1, 1, 4, 40, 30, true});
    // Each cut passes a payload that lacks at least its last three bytes, starting from an empty
    // one. For a 20-byte unit the lengths run from 0 to 12 of the 15 payload bytes.
    for (size_t cut = 5; cut + 2 < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(parse_sequence_shape(whole.data() + 5, cut - 5));
    }
    const struct {
        const char* what;
        std::vector<uint8_t> unit;
    } impossible[] = {
        {"chroma format 4", sps({100, false, 4, 0, 1, 10, 6, true})},
        {"order type 3", sps({66, false, 1, 3, 1, 10, 6, true})},
        {"a 32-bit exp-Golomb run", {0, 0, 0, 1, 0x67, 66, 0, 40, 0, 0, 0, 0, 0x01}},
    };
    // Values outside what the syntax allows, and a hand-made payload with a 32-bit exp-Golomb run,
    // must all be refused rather than read.
    for (const auto& c : impossible) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parse_sequence_shape(c.unit.data() + 5, c.unit.size() - 5));
    }
}

// What the decoder takes and what it refuses before it makes room: each
// stream has its sequence parameter set in the first packet.
TEST(SequenceShape, TheDecoderRefusesLargePicturesAndManyReferencesBeforeDecoding) {
    // The x264 cases need libx264 to make real streams, so the whole test is skipped where the
    // build lacks it.
    if (avcodec_find_encoder_by_name("libx264") == nullptr) GTEST_SKIP() << "this FFmpeg build has no libx264";
    // A sixteen-reference stream is refused although its pictures are only 64 x 48. 512 x 271
    // macroblocks, one row more than the accepted 512 x 270, is refused, while 4320 x 8192 as
    // fields has the same macroblock count as the accepted 8192 x 4320.
    const struct {
        const char* what;
        std::vector<uint8_t> first;
        bool shown;
    } cases[] = {
        {"one reference (ours)", test::x264_stream(64, 48, 1, 1).at(0), true},
        {"four references", test::x264_stream(64, 48, 4, 1).at(0), true},
        {"sixteen references", test::x264_stream(64, 48, 16, 1).at(0), false},
        {"8192 x 4320 in its parameter set", sps({66, false, 1, 2, 1, 512, 270, true}), true},
        {"8192 x 4336", sps({66, false, 1, 2, 1, 512, 271, true}), false},
        {"8192 x 8192", sps({100, false, 1, 0, 16, 512, 512, true}), false},
        {"4320 x 8192 as fields", sps({66, false, 1, 2, 1, 270, 256, false}), true},
        {"unreadable", {0, 0, 0, 1, 0x67, 66, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H264Decoder decoder;
        std::string error;
        ASSERT_TRUE(decoder.open(error)) << error;
        std::vector<AVFrame*> pictures;
        const bool ok = decoder.decode(c.first.data(), static_cast<int>(c.first.size()), 0, pictures, error);
        // The decoder hands its frames to the caller, who must free them; only the answer matters
        // here.
        for (AVFrame*& picture : pictures) av_frame_free(&picture);
        // A set on its own may yield no picture, so the accepted cases check only that the refusal
        // message did not come. The refused cases must fail with exactly H264Decoder::kUnshowable.
        if (c.shown) {
            EXPECT_NE(error, H264Decoder::kUnshowable);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, H264Decoder::kUnshowable);
        }
    }
}

}  // namespace
}  // namespace remote
