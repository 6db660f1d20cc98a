// The two records that cross the peer link most often: one input event
// (mouse, wheel, keyboard, text) sent in Input messages, and the host's cursor
// picture sent in CursorShape messages, each with its payload codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace remote {

enum class InputKind : uint8_t {
    MouseMove = 1,
    MouseButton = 2,
    Wheel = 3,
    Key = 4,
    ReleaseKeys = 5,  // let go of every key the injector holds down
    Text = 6,         // type Unicode text (not keys)
};

// Most text bytes one Text event carries.
inline constexpr size_t kMaxInputText = 256;

struct InputEvent {
    // Any byte may arrive on the wire, so kind may hold a value outside the enumerators.
    InputKind kind = InputKind::MouseMove;
    uint16_t x = 0;  // pointer position in pixels of the picture as streamed
    uint16_t y = 0;
    uint8_t button = 0;  // 1..5
    bool down = false;   // MouseButton and Key: pressed or released
    int16_t wheel_dx = 0;
    int16_t wheel_dy = 0;
    uint16_t key = 0;  // USB HID keyboard usage code
    std::string text;  // UTF-8; at most 256 bytes travel

    bool operator==(const InputEvent&) const = default;
};

// One event of each kind, with the other fields left at zero.
InputEvent input_move(uint16_t x, uint16_t y);
InputEvent input_button(uint8_t button, bool down);
InputEvent input_wheel(int16_t dx, int16_t dy);
InputEvent input_key(uint16_t usage, bool down);
InputEvent input_release_keys();
InputEvent input_text(std::string text);

// Input payload: the kind byte, then the fields of that kind. A Text event's
// text is cut to at most 256 bytes at a UTF-8 character boundary.
std::vector<uint8_t> encode_input_event(const InputEvent& event);
// Resets the event, then fills what the payload holds; true when the event is
// complete and valid. Never reads past size.
bool decode_input_event(const uint8_t* data, size_t size, InputEvent& event);
inline bool decode_input_event(const std::vector<uint8_t>& payload, InputEvent& event) {
    return decode_input_event(payload.data(), payload.size(), event);
}

// Largest cursor picture that travels in full (pixels per side).
inline constexpr int kMaxCursorSide = 256;
// Size of the CursorShape head, and of the whole payload of a hidden cursor.
inline constexpr size_t kCursorHeadSize = 9;

struct CursorImage {
    uint64_t shape_id = 0;  // changes whenever the shape changes; not sent
    bool visible = false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t hot_x = 0;
    int32_t hot_y = 0;
    // width * height * 4 bytes, rows top-down, each pixel blue, green, red,
    // alpha (not premultiplied).
    std::vector<uint8_t> pixels;

    bool operator==(const CursorImage&) const = default;
};

// CursorShape payload: the full form for a visible image of 1..256 pixels per
// side whose pixel vector matches its size, otherwise the 9-byte hidden form.
std::vector<uint8_t> encode_cursor(const CursorImage& image);
// Fills the image (shape_id is left alone); true when it is usable.
bool decode_cursor(const uint8_t* data, size_t size, CursorImage& image);
inline bool decode_cursor(const std::vector<uint8_t>& payload, CursorImage& image) {
    return decode_cursor(payload.data(), payload.size(), image);
}

// Resizes a cursor picture by factor (nearest neighbour when enlarging,
// alpha-weighted box filter when shrinking); the result is 4..256 pixels per
// side. Returns an unchanged copy when there is nothing sensible to scale.
CursorImage scale_cursor(const CursorImage& source, double factor);

}  // namespace remote
