// Cursor payload decoding, then scaling of the result by factors taken from
// the input: a raw double (any value, also NaN and infinities) and a tame one.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/input_event.h"

namespace {

void check_scaled(const remote::CursorImage& source, double factor) {
    const remote::CursorImage s = remote::scale_cursor(source, factor);
    if (s.shape_id != source.shape_id || s.visible != source.visible) std::abort();
    if (!s.visible) return;
    if (s.pixels.size() != static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 4) std::abort();
    if (s.width < 1 || s.width > remote::kMaxCursorSide || s.height < 1 || s.height > remote::kMaxCursorSide)
        std::abort();
    if (s.hot_x < 0 || s.hot_x >= s.width || s.hot_y < 0 || s.hot_y >= s.height) std::abort();
    // A scaled visible cursor always travels in full and comes back equal.
    remote::CursorImage back;
    back.shape_id = s.shape_id;
    if (!remote::decode_cursor(remote::encode_cursor(s), back)) std::abort();
    if (!(back == s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    double raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    const double tame = (data[8] + 1) / 64.0;  // 1/64 to 4
    data += 9;
    size -= 9;

    remote::CursorImage image;
    image.shape_id = 42;
    if (!remote::decode_cursor(data, size, image)) return 0;
    if (image.shape_id != 42) std::abort();
    check_scaled(image, raw);
    check_scaled(image, tame);
    return 0;
}
