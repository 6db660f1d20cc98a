/*
 * Reads just enough of an H.264 sequence parameter set to learn its coded size in macroblocks and
 * the reference frames it asks for, and finds the start codes that split an Annex B packet into
 * NAL units. BitReader walks the payload bit by bit, drops emulation prevention bytes, and latches
 * a failure flag once the data runs out. parse_sequence_shape skips the high-profile and
 * picture-order fields through helpers that reject out-of-range values, then reads the fields it
 * keeps. Any failed read or out-of-range field gives no shape at all rather than a partial one.
 */
#include "session/h264_sps.h"

namespace remote {

namespace {

// Reads bits of an RBSP, skipping the emulation prevention bytes (0x03 after
// two zero bytes) of the NAL unit.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool ok() const { return ok_; }

    // When the current byte is used up the next one is loaded. Past the end it returns 0 and ok()
    // turns false, so callers read on and check ok() once after a run of reads.
    uint32_t bit() {
        if (bit_ == 0 && !next_byte()) return 0;
        --bit_;
        return (current_ >> bit_) & 1u;
    }
    uint32_t bits(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
    // Exp-Golomb: at most 31 leading zeros (values below 2^32 - 1).
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        return static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + bits(zeros));
    }
    int32_t se() {
        // Odd codes map to positive values and even codes to negative ones: 1 → 1, 2 → -1, 3 → 2,
        // 4 → -2, and 0 → 0.
        const uint32_t code = ue();
        return (code & 1u) ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
    }

private:
    bool next_byte() {
        if (pos_ >= size_) {
            ok_ = false;
            return false;
        }
        // The escape byte after two zeros is dropped and the zero count restarts, so the byte that
        // follows is read as plain data.
        if (zeros_ >= 2 && data_[pos_] == 3) {
            zeros_ = 0;
            if (++pos_ >= size_) {
                ok_ = false;
                return false;
            }
        }
        current_ = data_[pos_++];
        zeros_ = current_ == 0 ? zeros_ + 1 : 0;
        bit_ = 8;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    int zeros_ = 0;
    uint8_t current_ = 0;
    int bit_ = 0;
    bool ok_ = true;
};

bool high_profile(uint32_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

void skip_scaling_list(BitReader& in, int entries) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < entries && in.ok(); ++j) {
        // Once next reaches 0, the remaining entries carry no bits, so the loop reads nothing more
        // for them.
        if (next != 0) next = (last + in.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// The chroma and scaling part of the high profiles.
bool skip_high_profile_fields(BitReader& in) {
    const uint32_t chroma_format = in.ue();
    if (chroma_format > 3) return false;
    if (chroma_format == 3) in.bit();  // separate_colour_plane_flag
    // Both bit depths are always read, luma first; either one above 6 rejects the set.
    if (in.ue() > 6 || in.ue() > 6) return false;  // bit depths - 8
    in.bit();  // qpprime_y_zero_transform_bypass_flag
    if (in.bit() != 0) {  // seq_scaling_matrix_present_flag
        // 4:4:4 has 12 lists and every other chroma format has 8. The first six lists have 16
        // entries (4x4) and the rest have 64 (8x8).
        const int lists = chroma_format == 3 ? 12 : 8;
        for (int i = 0; i < lists && in.ok(); ++i)
            if (in.bit() != 0) skip_scaling_list(in, i < 6 ? 16 : 64);
    }
    return in.ok();
}

bool skip_picture_order_fields(BitReader& in) {
    if (in.ue() > 12) return false;  // log2_max_frame_num_minus4
    const uint32_t order_type = in.ue();
    if (order_type == 0) {
        if (in.ue() > 12) return false;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (order_type == 1) {
        in.bit();  // delta_pic_order_always_zero_flag
        in.se();   // offset_for_non_ref_pic
        in.se();   // offset_for_top_to_bottom_field
        const uint32_t cycle = in.ue();
        if (cycle > 255) return false;
        // The offsets for the reference frames in the cycle are read and thrown away, at most 255
        // of them.
        for (uint32_t i = 0; i < cycle && in.ok(); ++i) in.se();
    } else if (order_type != 2) {
        return false;
    }
    return in.ok();
}

}  // namespace

std::optional<SequenceShape> parse_sequence_shape(const uint8_t* rbsp, size_t size) {
    BitReader in(rbsp, size);
    // profile_idc. It decides whether the high-profile fields sit between the id and the
    // picture-order fields.
    const uint32_t profile = in.bits(8);
    in.bits(16);  // constraint flags, level
    if (in.ue() > 31) return std::nullopt;  // seq_parameter_set_id
    if (high_profile(profile) && !skip_high_profile_fields(in)) return std::nullopt;
    if (!skip_picture_order_fields(in)) return std::nullopt;
    SequenceShape shape;
    shape.max_ref_frames = in.ue();
    in.bit();  // gaps_in_frame_num_value_allowed_flag
    const uint32_t width_mbs = in.ue();
    const uint32_t height_map_units = in.ue();
    const uint32_t frame_mbs_only = in.bit();
    // The 2^16 bounds keep the +1 and the doubling far from overflow, and pixels() multiplies in
    // 64 bits.
    if (!in.ok() || width_mbs >= (1u << 16) || height_map_units >= (1u << 16)) return std::nullopt;
    shape.width_mbs = width_mbs + 1;
    // Without frame_mbs_only the map units are field pairs, so the count doubles. For example, 33
    // map units give 34 × 2 = 68 macroblock rows, and 67 frame-only map units also give 68.
    shape.height_mbs = (height_map_units + 1) * (frame_mbs_only ? 1 : 2);
    return shape;
}

size_t next_nal_unit(const uint8_t* data, size_t size, size_t from) {
    // Only the three-byte pattern 00 00 01 is matched. A four-byte start code is found by its last
    // three bytes, and its leading zero stays at the end of the previous unit.
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
    }
    return size;
}

}  // namespace remote
