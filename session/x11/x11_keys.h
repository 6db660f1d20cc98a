// Keyboard tables of the X11 injector: USB HID keyboard usages (page 7) to
// Linux evdev key codes (the X keycode is the evdev code + 8 on servers with
// an evdev keymap) and to keysyms for servers with another keymap, and the
// UTF-8 decoder for typed text.
#pragma once

#include <cstdint>
#include <string>

namespace remote {

// The evdev key code of a keyboard usage; 0 when the usage is not in the table.
uint16_t usage_to_evdev(uint16_t usage);
// The unshifted keysym of a keyboard usage on a US layout; 0 when there is none.
unsigned long usage_to_keysym(uint16_t usage);

// Decodes UTF-8 into code points. A byte that does not start a complete,
// valid sequence (at most U+10FFFF, no surrogates) gives U+FFFD and decoding
// resumes at the next byte; over-long forms are taken as their value.
std::u32string utf8_to_utf32(const std::string& text);

}  // namespace remote
