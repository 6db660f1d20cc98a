/*
 * Maps keyboard usages to evdev codes and US keysyms through one fixed table, and decodes UTF-8
 * text into code points. Both lookups go through find_row, a linear scan that returns the first
 * row with the usage; an absent usage gives 0, and one row itself holds keysym 0. The decoder
 * stands alone: one pass that emits a code point for each valid sequence and U+FFFD for each byte
 * that cannot start one.
 */
#include "session/x11/x11_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace remote {

namespace {

// keysym is an unsigned long to hold X keysym values; 0 there means the key has none.
struct KeyRow {
    uint16_t usage;
    uint16_t evdev;
    unsigned long keysym;
};

// Usages 0x04..0x65 without gaps, then the keypad equals sign, F13..F16, the
// volume keys, the international keys and the modifiers. Evdev codes as
// <linux/input-event-codes.h> numbers them.
constexpr KeyRow kKeys[] = {
    {0x04, 30, XK_a},  {0x05, 48, XK_b},  {0x06, 46, XK_c},  {0x07, 32, XK_d},
    {0x08, 18, XK_e},  {0x09, 33, XK_f},  {0x0A, 34, XK_g},  {0x0B, 35, XK_h},
    {0x0C, 23, XK_i},  {0x0D, 36, XK_j},  {0x0E, 37, XK_k},  {0x0F, 38, XK_l},
    {0x10, 50, XK_m},  {0x11, 49, XK_n},  {0x12, 24, XK_o},  {0x13, 25, XK_p},
    {0x14, 16, XK_q},  {0x15, 19, XK_r},  {0x16, 31, XK_s},  {0x17, 20, XK_t},
    {0x18, 22, XK_u},  {0x19, 47, XK_v},  {0x1A, 17, XK_w},  {0x1B, 45, XK_x},
    {0x1C, 21, XK_y},  {0x1D, 44, XK_z},
    {0x1E, 2, XK_1},   {0x1F, 3, XK_2},   {0x20, 4, XK_3},   {0x21, 5, XK_4},
    {0x22, 6, XK_5},   {0x23, 7, XK_6},   {0x24, 8, XK_7},   {0x25, 9, XK_8},
    {0x26, 10, XK_9},  {0x27, 11, XK_0},
    {0x28, 28, XK_Return},
    {0x29, 1, XK_Escape},
    {0x2A, 14, XK_BackSpace},
    {0x2B, 15, XK_Tab},
    {0x2C, 57, XK_space},
    {0x2D, 12, XK_minus},
    {0x2E, 13, XK_equal},
    {0x2F, 26, XK_bracketleft},
    {0x30, 27, XK_bracketright},
    {0x31, 43, XK_backslash},
    {0x32, 43, XK_backslash},  // non-US hash and tilde: the same key position
    {0x33, 39, XK_semicolon},
    {0x34, 40, XK_apostrophe},
    {0x35, 41, XK_grave},
    {0x36, 51, XK_comma},
    {0x37, 52, XK_period},
    {0x38, 53, XK_slash},
    {0x39, 58, XK_Caps_Lock},
    {0x3A, 59, XK_F1},   {0x3B, 60, XK_F2},   {0x3C, 61, XK_F3},   {0x3D, 62, XK_F4},
    {0x3E, 63, XK_F5},   {0x3F, 64, XK_F6},   {0x40, 65, XK_F7},   {0x41, 66, XK_F8},
    {0x42, 67, XK_F9},   {0x43, 68, XK_F10},  {0x44, 87, XK_F11},  {0x45, 88, XK_F12},
    {0x46, 99, XK_Print},
    {0x47, 70, XK_Scroll_Lock},
    {0x48, 119, XK_Pause},
    {0x49, 110, XK_Insert},
    {0x4A, 102, XK_Home},
    {0x4B, 104, XK_Prior},
    {0x4C, 111, XK_Delete},
    {0x4D, 107, XK_End},
    {0x4E, 109, XK_Next},
    {0x4F, 106, XK_Right},
    {0x50, 105, XK_Left},
    {0x51, 108, XK_Down},
    {0x52, 103, XK_Up},
    {0x53, 69, XK_Num_Lock},
    {0x54, 98, XK_KP_Divide},
    {0x55, 55, XK_KP_Multiply},
    {0x56, 74, XK_KP_Subtract},
    {0x57, 78, XK_KP_Add},
    {0x58, 96, XK_KP_Enter},
    {0x59, 79, XK_KP_End},    // keypad 1
    {0x5A, 80, XK_KP_Down},   // keypad 2
    {0x5B, 81, XK_KP_Next},   // keypad 3
    {0x5C, 75, XK_KP_Left},   // keypad 4
    {0x5D, 76, XK_KP_Begin},  // keypad 5
    {0x5E, 77, XK_KP_Right},  // keypad 6
    {0x5F, 71, XK_KP_Home},   // keypad 7
    {0x60, 72, XK_KP_Up},     // keypad 8
    {0x61, 73, XK_KP_Prior},  // keypad 9
    {0x62, 82, XK_KP_Insert}, // keypad 0
    {0x63, 83, XK_KP_Delete}, // keypad period
    {0x64, 86, XK_less},      // non-US backslash
    {0x65, 127, XK_Menu},     // application
    {0x67, 117, XK_KP_Equal},
    {0x68, 183, XK_F13}, {0x69, 184, XK_F14}, {0x6A, 185, XK_F15}, {0x6B, 186, XK_F16},
    {0x7F, 113, XF86XK_AudioMute},
    {0x80, 115, XF86XK_AudioRaiseVolume},
    {0x81, 114, XF86XK_AudioLowerVolume},
    {0x87, 89, 0},                      // international 1 (ro): no keysym of its own
    {0x88, 93, XK_Hiragana_Katakana},   // international 2
    {0x89, 124, XK_yen},                // international 3
    {0x8A, 92, XK_Henkan},              // international 4
    {0x8B, 94, XK_Muhenkan},            // international 5
    {0xE0, 29, XK_Control_L},
    {0xE1, 42, XK_Shift_L},
    {0xE2, 56, XK_Alt_L},
    {0xE3, 125, XK_Super_L},
    {0xE4, 97, XK_Control_R},
    {0xE5, 54, XK_Shift_R},
    {0xE6, 100, XK_Alt_R},
    {0xE7, 126, XK_Super_R},
};

// Linear search over the table; usages are unique in it, so the first match is the only one.
const KeyRow* find_row(uint16_t usage) {
    for (const KeyRow& row : kKeys) {
        if (row.usage == usage) return &row;
    }
    return nullptr;
}

}  // namespace

uint16_t usage_to_evdev(uint16_t usage) {
    const KeyRow* row = find_row(usage);
    return row ? row->evdev : 0;
}

unsigned long usage_to_keysym(uint16_t usage) {
    const KeyRow* row = find_row(usage);
    return row ? row->keysym : 0;
}

std::u32string utf8_to_utf32(const std::string& text) {
    std::u32string out;
    // Each byte gives at most one code point, so the byte count bounds the output.
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t value = 0;
        // Leads of the form 110xxxxx, 1110xxxx and 11110xxx give lengths 2, 3 and 4. Stray
        // continuation bytes and leads 0xF8 to 0xFF leave length 0 and become U+FFFD.
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        }
        bool ok = length != 0 && i + length <= n;
        for (size_t k = 1; ok && k < length; ++k) {
            const uint8_t next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                ok = false;
            } else {
                // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29
                // = 0xE9.
                value = (value << 6) | (next & 0x3F);
            }
        }
        // A four-byte form can reach 0x1FFFFF, so values above U+10FFFF are rejected along with
        // surrogates.
        if (ok && (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(value);
            i += length;
        } else {
            out.push_back(0xFFFD);
            // Only one byte is skipped, so the bytes of a broken sequence are read again. A
            // trailing E2 82 gives two U+FFFD: E2 fails for lack of room, then 82 has no valid
            // lead.
            ++i;
        }
    }
    return out;
}

}  // namespace remote
