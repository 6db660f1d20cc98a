/*
 * Builds, encodes and decodes the input events and cursor pictures carried on the peer link, and
 * resizes cursor pictures. The input_* helpers each set a kind and its fields on a default event.
 * encode_input_event writes the kind byte and then that kind's fields through PayloadWriter.
 * decode_input_event reads them back by hand with read_u16, filling whatever fields the payload
 * reaches before it reports whether the event is complete. The cursor codec pairs PayloadWriter
 * with PayloadReader in the same way, and scale_cursor builds a new image from an existing one.
 */
#include "transport/input_event.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "transport/frame.h"

namespace remote {

namespace {

// Low byte first: the bytes 0x34, 0x12 give 0x1234.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

InputEvent input_move(uint16_t x, uint16_t y) {
    InputEvent event;
    event.kind = InputKind::MouseMove;
    event.x = x;
    event.y = y;
    return event;
}

InputEvent input_button(uint8_t button, bool down) {
    InputEvent event;
    event.kind = InputKind::MouseButton;
    event.button = button;
    event.down = down;
    return event;
}

InputEvent input_wheel(int16_t dx, int16_t dy) {
    InputEvent event;
    event.kind = InputKind::Wheel;
    event.wheel_dx = dx;
    event.wheel_dy = dy;
    return event;
}

InputEvent input_key(uint16_t usage, bool down) {
    InputEvent event;
    event.kind = InputKind::Key;
    event.key = usage;
    event.down = down;
    return event;
}

InputEvent input_release_keys() {
    InputEvent event;
    event.kind = InputKind::ReleaseKeys;
    return event;
}

InputEvent input_text(std::string text) {
    InputEvent event;
    event.kind = InputKind::Text;
    event.text = std::move(text);
    return event;
}

std::vector<uint8_t> encode_input_event(const InputEvent& event) {
    PayloadWriter w;
    w.put_u8(static_cast<uint8_t>(event.kind));
    switch (event.kind) {
        case InputKind::MouseMove:
            w.put_u16(event.x).put_u16(event.y);
            break;
        case InputKind::MouseButton:
            w.put_u8(event.button).put_u8(event.down ? 1 : 0);
            break;
        case InputKind::Wheel:
            // Deltas travel as their 16-bit pattern, so -1 is sent as 0xFFFF; the decoder casts
            // the value back to int16_t.
            w.put_u16(static_cast<uint16_t>(event.wheel_dx)).put_u16(static_cast<uint16_t>(event.wheel_dy));
            break;
        case InputKind::Key:
            w.put_u16(event.key).put_u8(event.down ? 1 : 0);
            break;
        case InputKind::ReleaseKeys:
            break;
        case InputKind::Text: {
            // n is at most kMaxInputText (256), so it always fits the u16 length field.
            const size_t n = utf8_cut(event.text, kMaxInputText);
            w.put_u16(static_cast<uint16_t>(n)).put_bytes(event.text.data(), n);
            break;
        }
        default:
            break;  // unknown kinds travel as the kind byte alone
    }
    return std::move(w.bytes);
}

bool decode_input_event(const uint8_t* data, size_t size, InputEvent& event) {
    // Resetting first means any field the payload does not reach stays zero, even when false is
    // returned.
    event = InputEvent{};
    if (size == 0) {
        // Kind 0 matches no enumerator, so an empty payload cannot pass for a move to (0, 0),
        // which the default kind would suggest.
        event.kind = static_cast<InputKind>(0);
        return false;
    }
    event.kind = static_cast<InputKind>(data[0]);
    switch (event.kind) {
        case InputKind::MouseMove:
        case InputKind::Wheel: {
            uint16_t a = 0, b = 0;
            // Partial payloads still fill what they hold: a 3-byte move sets x, leaves y at 0 and
            // returns false.
            if (size >= 3) a = read_u16(data + 1);
            if (size >= 5) b = read_u16(data + 3);
            if (event.kind == InputKind::MouseMove) {
                event.x = a;
                event.y = b;
            } else {
                event.wheel_dx = static_cast<int16_t>(a);
                event.wheel_dy = static_cast<int16_t>(b);
            }
            // A complete event is the kind byte plus two u16 values, 5 bytes; any bytes after them
            // are ignored.
            return size >= 5;
        }
        case InputKind::MouseButton:
            if (size >= 2) event.button = data[1];
            if (size < 3) return false;
            event.down = data[2] != 0;
            // A button outside 1..5 is still stored in the event but reported as invalid.
            return event.button >= 1 && event.button <= 5;
        case InputKind::Key:
            if (size >= 3) event.key = read_u16(data + 1);
            if (size < 4) return false;
            event.down = data[3] != 0;
            return true;
        case InputKind::ReleaseKeys:
            return true;
        case InputKind::Text: {
            if (size < 3) return false;
            const size_t n = read_u16(data + 1);
            // size is at least 3 here, so size - 3 cannot wrap; for example, size 10 with n 8
            // leaves 7 bytes, and the check fails.
            if (size - 3 < n) return false;
            event.text.assign(reinterpret_cast<const char*>(data + 3), n);
            // Text longer than 256 bytes is still copied but reported invalid.
            return n <= kMaxInputText;
        }
        default:
            return false;
    }
}

std::vector<uint8_t> encode_cursor(const CursorImage& image) {
    PayloadWriter w;
    const bool full = image.visible && image.width >= 1 && image.width <= kMaxCursorSide && image.height >= 1 &&
                      image.height <= kMaxCursorSide &&
                      image.pixels.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
    if (!full) {
        // The hidden form is 9 zero bytes: visible 0 and four zero u16 fields.
        w.bytes.assign(kCursorHeadSize, 0);
        return std::move(w.bytes);
    }
    w.bytes.reserve(kCursorHeadSize + image.pixels.size());
    // Head layout: visible byte, width, height, hot_x, hot_y, giving 1 + 4 * 2 = kCursorHeadSize,
    // followed by width * height * 4 pixel bytes.
    w.put_u8(1)
        .put_u16(static_cast<uint16_t>(image.width))
        .put_u16(static_cast<uint16_t>(image.height))
        .put_u16(static_cast<uint16_t>(image.hot_x))
        .put_u16(static_cast<uint16_t>(image.hot_y))
        .put_bytes(image.pixels.data(), image.pixels.size());
    return std::move(w.bytes);
}

bool decode_cursor(const uint8_t* data, size_t size, CursorImage& image) {
    PayloadReader r(data, size);
    image.visible = r.get_u8() != 0;
    image.width = r.get_u16();
    image.height = r.get_u16();
    image.hot_x = r.get_u16();
    image.hot_y = r.get_u16();
    // A payload shorter than the head leaves r.ok false, and the old pixels stay untouched.
    if (!r.ok) return false;
    image.pixels.clear();
    if (!image.visible) return true;
    if (image.width == 0 || image.width > kMaxCursorSide || image.height == 0 || image.height > kMaxCursorSide)
        return false;
    const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
    image.pixels.assign(count, 0);
    // Too few bytes leaves a zero-filled pixel vector and false; nothing checks for bytes after
    // the pixels.
    if (!r.get_bytes(image.pixels.data(), count)) return false;
    // The hot spot is pulled inside the picture: width 32 with hot_x 40 gives 31. Values read from
    // a u16 are never negative.
    image.hot_x = std::min(image.hot_x, image.width - 1);
    image.hot_y = std::min(image.hot_y, image.height - 1);
    return true;
}

CursorImage scale_cursor(const CursorImage& source, double factor) {
    // Nothing to scale: hidden, empty, a factor that is no size at all, or
    // close enough to 1. A pixel vector that does not match the size cannot be
    // sampled safely and is passed on as it is (it then travels as hidden).
    if (!source.visible || source.width <= 0 || source.height <= 0 || !std::isfinite(factor) || factor <= 0.0 ||
        std::fabs(factor - 1.0) < 0.02 ||
        source.pixels.size() != static_cast<size_t>(source.width) * static_cast<size_t>(source.height) * 4)
        return source;

    const int width = source.width;
    const int height = source.height;
    // Clamp in floating point before converting, so no factor can overflow.
    auto side = [&](int n) {
        // Rounds half up, then clamps to 4..kMaxCursorSide. Width 32 at factor 1.5 gives 48; width
        // 10 at 0.3 gives 3, which is raised to 4.
        return static_cast<int>(std::clamp(std::trunc(n * factor + 0.5), 4.0, static_cast<double>(kMaxCursorSide)));
    };
    const int new_w = side(width);
    const int new_h = side(height);
    // Truncates, with the upper bound one less than the new side. Hot spot 10 at factor 1.5 gives
    // 15.
    auto hot = [&](int h, int limit) {
        return static_cast<int>(std::clamp(std::trunc(h * factor), static_cast<double>(INT32_MIN),
                                           static_cast<double>(limit)));
    };

    CursorImage out;
    out.shape_id = source.shape_id;
    out.visible = source.visible;
    out.width = new_w;
    out.height = new_h;
    out.hot_x = hot(source.hot_x, new_w - 1);
    out.hot_y = hot(source.hot_y, new_h - 1);
    out.pixels.assign(static_cast<size_t>(new_w) * new_h * 4, 0);

    // Derived from the clamped sizes rather than the factor, so sampling still spans the whole
    // source: 32 to 48 gives rx of about 0.667.
    const double rx = static_cast<double>(width) / new_w;
    const double ry = static_cast<double>(height) / new_h;
    const uint8_t* src = source.pixels.data();
    uint8_t* dst = out.pixels.data();

    // Enlarging uses nearest neighbour: each target pixel copies the source pixel at floor(dx *
    // rx). The min guards the last column and row against rounding up.
    if (factor > 1.0) {
        for (int dy = 0; dy < new_h; ++dy) {
            const int sy = std::min(static_cast<int>(dy * ry), height - 1);
            for (int dx = 0; dx < new_w; ++dx) {
                const int sx = std::min(static_cast<int>(dx * rx), width - 1);
                std::memcpy(dst + (static_cast<size_t>(dy) * new_w + dx) * 4,
                            src + (static_cast<size_t>(sy) * width + sx) * 4, 4);
            }
        }
        return out;
    }

    // Shrinking averages the source rectangle [x0, x1) by [y0, y1) that each target pixel covers.
    // Every overlapping source pixel is weighted by its overlap area, and edge pixels count
    // fractionally.
    for (int dy = 0; dy < new_h; ++dy) {
        const double y0 = dy * ry;
        const double y1 = (dy + 1) * ry;
        for (int dx = 0; dx < new_w; ++dx) {
            const double x0 = dx * rx;
            const double x1 = (dx + 1) * rx;
            double sum_w = 0, sum_a = 0, sum_b = 0, sum_g = 0, sum_r = 0;
            for (int r = static_cast<int>(y0); r < height && r < y1; ++r) {
                const double wy = std::min(y1, r + 1.0) - std::max(y0, static_cast<double>(r));
                for (int c = static_cast<int>(x0); c < width && c < x1; ++c) {
                    const double w = (std::min(x1, c + 1.0) - std::max(x0, static_cast<double>(c))) * wy;
                    const uint8_t* p = src + (static_cast<size_t>(r) * width + c) * 4;
                    // Colours are summed weighted by alpha so that transparent pixels add no
                    // colour, and dividing by sum_a undoes that weighting. An opaque white pixel
                    // and a transparent one with equal weight give white at alpha 128.
                    const double a = p[3] / 255.0;
                    sum_w += w;
                    sum_a += a * w;
                    sum_b += a * p[0] * w;
                    sum_g += a * p[1] * w;
                    sum_r += a * p[2] * w;
                }
            }
            // The pixel keeps the zeros written by assign.
            if (sum_w <= 0 || sum_a <= 0) continue;  // transparent black
            uint8_t* q = dst + (static_cast<size_t>(dy) * new_w + dx) * 4;
            // Colour channels truncate, while alpha is rounded by its + 0.5.
            auto level = [](double v) { return static_cast<uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0)); };
            q[0] = level(sum_b / sum_a);
            q[1] = level(sum_g / sum_a);
            q[2] = level(sum_r / sum_a);
            q[3] = level(sum_a / sum_w * 255.0 + 0.5);
        }
    }
    return out;
}

}  // namespace remote
