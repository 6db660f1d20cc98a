// What the viewer reads from an H.264 stream's sequence parameter sets before
// the decoder sees them: the picture size and the reference frames asked
// for, which decide how much memory the decoder takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace remote {

struct SequenceShape {
    uint32_t width_mbs = 0;   // coded width in macroblocks of 16 pixels
    uint32_t height_mbs = 0;  // coded frame height in macroblocks
    uint32_t max_ref_frames = 0;

    int64_t pixels() const { return int64_t(width_mbs) * height_mbs * 256; }
};

// The shape of one sequence parameter set: rbsp is the NAL unit's payload
// after its one-byte header, emulation prevention bytes still in. Nothing
// when it cannot be read.
std::optional<SequenceShape> parse_sequence_shape(const uint8_t* rbsp, size_t size);

// Calls check on the shape of every sequence parameter set in an Annex B
// packet; false when one cannot be read or check returns false for one.
template <typename Check>
bool every_sequence_shape(const uint8_t* data, size_t size, Check check);

// Where the next NAL unit of an Annex B packet starts at or after from (just
// past its start code); size when there is none.
size_t next_nal_unit(const uint8_t* data, size_t size, size_t from);

template <typename Check>
bool every_sequence_shape(const uint8_t* data, size_t size, Check check) {
    constexpr uint8_t kSequenceParameterSet = 7;
    for (size_t start = next_nal_unit(data, size, 0); start < size;) {
        const size_t next = next_nal_unit(data, size, start + 1);
        // The unit ends where the next start code (3 or 4 bytes, trailing
        // zeros included) begins; the parser stops long before that.
        const size_t end = next < size ? next - 3 : size;
        if ((data[start] & 0x1f) == kSequenceParameterSet) {
            const std::optional<SequenceShape> shape = parse_sequence_shape(data + start + 1, end - start - 1);
            if (!shape || !check(*shape)) return false;
        }
        start = next;
    }
    return true;
}

}  // namespace remote
