/*
 * Converts local SDL input into what the wire carries, without keeping any state. Scancodes are
 * filtered to the keyboard page, and a text-key test picks out the keys the host receives as typed
 * text instead. Window points are scaled into picture pixels, and wheel steps are clamped to 16
 * bits.
 */
#include "ui/input_map.h"

#include <SDL.h>

#include <algorithm>
#include <limits>

namespace remote::ui {

namespace {

// The first and last usage of the keyboard page SDL numbers the same way.
constexpr int kFirstKey = SDL_SCANCODE_A;     // 4
constexpr int kLastKey = SDL_SCANCODE_RGUI;   // 231

bool in(int value, int first, int last) { return value >= first && value <= last; }

// Saturates rather than wraps: 40000 becomes 32767 and -40000 becomes -32768.
int16_t clamp16(int64_t v) {
    return static_cast<int16_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

}  // namespace

uint16_t key_code(int scancode) { return in(scancode, kFirstKey, kLastKey) ? static_cast<uint16_t>(scancode) : 0; }

bool key_goes_as_text(int scancode, uint16_t modifiers) {
    if ((modifiers & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) != 0) return false;
    if (in(scancode, SDL_SCANCODE_A, SDL_SCANCODE_0)) return true;               // 4..39: letters, digits
    if (in(scancode, SDL_SCANCODE_SPACE, SDL_SCANCODE_SLASH)) return true;       // 44..56
    if (in(scancode, SDL_SCANCODE_KP_DIVIDE, SDL_SCANCODE_KP_PLUS)) return true; // 84..87
    if (scancode == SDL_SCANCODE_NONUSBACKSLASH) return true;                    // 100
    return (modifiers & KMOD_NUM) != 0 && in(scancode, SDL_SCANCODE_KP_1, SDL_SCANCODE_KP_PERIOD);  // 89..99
}

PicturePoint picture_point(const Rect& video, int32_t video_width, int32_t video_height, int32_t x, int32_t y) {
    PicturePoint p;
    // With no picture or an empty video rectangle the result stays unmapped, which also keeps the
    // divisions below from dividing by zero.
    if (video_width <= 0 || video_height <= 0 || video.w <= 0 || video.h <= 0) return p;
    p.mapped = true;
    // 64-bit arithmetic; the division truncates toward zero.
    const int64_t px = (static_cast<int64_t>(x) - video.x) * video_width / video.w;
    const int64_t py = (static_cast<int64_t>(y) - video.y) * video_height / video.h;
    // Example: video at x 100, y 50, drawn 960 x 540 for a 1920 x 1080 picture; window point (580,
    // 320) gives px (580-100)*1920/960 = 960 and py (320-50)*1080/540 = 540, inside.
    p.inside = px >= 0 && px < video_width && py >= 0 && py < video_height;
    // The clamp also keeps the cast to uint16_t from wrapping for pictures wider or taller than
    // 65536 pixels.
    const int64_t max_x = std::min<int64_t>(video_width - 1, std::numeric_limits<uint16_t>::max());
    const int64_t max_y = std::min<int64_t>(video_height - 1, std::numeric_limits<uint16_t>::max());
    p.x = static_cast<uint16_t>(std::clamp<int64_t>(px, 0, max_x));
    p.y = static_cast<uint16_t>(std::clamp<int64_t>(py, 0, max_y));
    return p;
}

WheelSteps wheel_steps(int32_t x, int32_t y, bool flipped) {
    // d is 64-bit, so x * d is computed in 64 bits and negating INT32_MIN cannot overflow.
    const int64_t d = flipped ? -1 : 1;
    return WheelSteps{clamp16(x * d), clamp16(y * d)};
}

std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

}  // namespace remote::ui
