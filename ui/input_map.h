// What the viewer's keyboard and mouse become on the wire: keys go by their
// position on the keyboard (whatever the local layout makes of them), window
// points are mapped into the host's picture, wheel turns into signed steps.
#pragma once

#include <cstdint>
#include <string>

#include "ui/window.h"

namespace remote::ui {

// The wire's key code of an SDL scancode. SDL numbers the keys of the USB
// keyboard page by their usage, so the code is the scancode for every key of
// that page (4 to 231). Keys SDL numbers beyond it (its own media and
// application keys) have no usage: 0, and they are not sent.
uint16_t key_code(int scancode);

// Whether a key is left out because the host types text itself ("touch"):
// the keys that produce text (letters, digits, space and punctuation, the
// keypad's operators, the extra key of non-US keyboards, and the keypad's
// digits and point while Num Lock is on) arrive again as typed text. With
// Ctrl, Alt or GUI held they are shortcuts and go as keys.
bool key_goes_as_text(int scancode, uint16_t modifiers);

// A window point in the host's picture. mapped: there is a picture and a
// video rectangle to map through; inside: the point lies on the picture;
// x, y: the picture pixel, clamped to the picture's edge.
struct PicturePoint {
    bool mapped = false;
    bool inside = false;
    uint16_t x = 0;
    uint16_t y = 0;
    friend bool operator==(const PicturePoint&, const PicturePoint&) = default;
};
// video: where the picture of video_width x video_height is drawn in the window.
PicturePoint picture_point(const Rect& video, int32_t video_width, int32_t video_height, int32_t x, int32_t y);

// Wheel steps as sent: SDL's steps, turned round for a flipped wheel and
// kept within the wire's 16 bits.
struct WheelSteps {
    int16_t dx = 0;
    int16_t dy = 0;
    friend bool operator==(const WheelSteps&, const WheelSteps&) = default;
};
WheelSteps wheel_steps(int32_t x, int32_t y, bool flipped);

// The text without carriage returns (line ends as this system writes them).
std::string without_carriage_returns(std::string text);

}  // namespace remote::ui
