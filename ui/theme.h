// The interface's look: one dark palette, the twelve fonts, and the drawing
// and text rules the kit's shapes and labels share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/kit/canvas.h"
#include "ui/kit/ft_font.h"

namespace remote::ui::theme {

using kit::Color;

inline constexpr Color bg = Color::hex(0x121417);
inline constexpr Color bg_deep = Color::hex(0x0b0c0e);
inline constexpr Color bg_side = Color::hex(0x0f1113);
inline constexpr Color line = Color::hex(0x22262b);
inline constexpr Color panel = Color::hex(0x181b1f);
inline constexpr Color panel_hi = Color::hex(0x202328);
inline constexpr Color field = Color::hex(0x0e1013);
inline constexpr Color line_hi = Color::hex(0x2a2e33);
inline constexpr Color line_strong = Color::hex(0x3a3f46);
inline constexpr Color text = Color::hex(0xf6f2ea);
inline constexpr Color text_2 = Color::hex(0xd9d5cc);
inline constexpr Color text_3 = Color::hex(0xa9acb0);
inline constexpr Color text_4 = Color::hex(0x858a91);
inline constexpr Color text_5 = Color::hex(0x656b74);
inline constexpr Color icon = Color::hex(0xa9acb0);
inline constexpr Color hover = Color::hex(0x1c1f23);
inline constexpr Color green = Color::hex(0x93df56);
inline constexpr Color on_accent = Color::hex(0x121417);
inline constexpr Color green_text = Color::hex(0xc6eba5);
inline constexpr Color green_bg = Color::hex(0x1a2216);
inline constexpr Color green_line = Color::hex(0x37502a);
inline constexpr Color amber = Color::hex(0xe8a317);
inline constexpr Color amber_text = Color::hex(0xf0c670);
inline constexpr Color amber_bg = Color::hex(0x1d180d);
inline constexpr Color amber_line = Color::hex(0x5a4416);
inline constexpr Color red = Color::hex(0xe5484d);
inline constexpr Color red_text = Color::hex(0xf2a0a2);
inline constexpr Color red_bg = Color::hex(0x211416);
inline constexpr Color red_line = Color::hex(0x4e2427);

// Outside the palette: pressed overlays, and the primary button while pressed.
inline constexpr Color white = Color::hex(0xffffff);
inline constexpr Color green_pressed = Color::hex(0xa7e873);

// The fonts, loaded together on the first call of any of them (each face at
// the pixel size that gives its cap height, with its line height set).
// Throws std::runtime_error when a font file cannot be read.
const kit::FtFont& font_small();          // bold, line 14, cap 8
const kit::FtFont& font_body();           // regular, 16 / 9
const kit::FtFont& font_body_medium();    // medium, 16 / 9
const kit::FtFont& font_body_semibold();  // semibold, 16 / 9
const kit::FtFont& font_default();        // regular, 20 / 12; the kit's default font
const kit::FtFont& font_title();          // medium, 21 / 12
const kit::FtFont& font_large();          // bold, 24 / 14
const kit::FtFont& font_xl();             // bold, 29 / 17
const kit::FtFont& font_display();        // bold, 43 / 31
const kit::FtFont& font_page_title();     // wide heavy face, 23 / 13
const kit::FtFont& font_brand();          // wide heavy face, 16 / 10
const kit::FtFont& font_mono();           // monospaced, 18 / 9, advance 7.8, no kerning

}  // namespace remote::ui::theme

namespace remote::ui {

// Fills the area with its top-left and bottom-right corners cut at 45
// degrees by `cut` pixels (less when the area is too small); the other two
// corners stay square. A cut of 0 or below, or a one-pixel-high or -wide
// area, fills plainly. Pixels on the cut's diagonal get half the opacity.
// Five fills at most.
void draw_chamfered(kit::Canvas& canvas, const kit::Area& area, int32_t cut, kit::Color color, kit::Opa opa);

// The cuts of the kit's chamfered shapes for their size in pixels.
int32_t dot_cut(int32_t size);     // status dots: at least 2
int32_t avatar_cut(int32_t size);  // avatars

// Upper-cases UTF-8 text the Turkish way (i becomes İ, ı becomes I), for
// headings in every language: other ASCII letters, ğ, ş and the Latin-1
// letters à to þ (not ÷) get their capitals; everything else stays.
std::string upper_tr(std::string_view text);

// Up to two capitals from the starts of a name's words (words are split by
// blanks, "-", "." and "_"; only a word starting with an ASCII letter or
// digit counts); "?" when none.
std::string initials(std::string_view name);

}  // namespace remote::ui
