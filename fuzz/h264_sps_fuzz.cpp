// The viewer's reading of a host's H.264 packets before the decoder sees
// them: every sequence parameter set of an Annex B packet, and one taken
// alone. Whatever the bytes, the reader stays inside them, and a shape it
// accepts describes a picture that a coded size can have.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "session/h264_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so that any read past them is caught.
    const std::vector<uint8_t> packet(data, data + size);
    remote::every_sequence_shape(packet.data(), packet.size(), [](const remote::SequenceShape& shape) {
        if (shape.pixels() < 0) std::abort();
        return true;
    });
    if (const auto shape = remote::parse_sequence_shape(packet.data(), packet.size())) {
        if (shape->pixels() < 0) std::abort();
    }
    size_t at = 0;
    while ((at = remote::next_nal_unit(packet.data(), packet.size(), at)) < packet.size()) ++at;
    return 0;
}
