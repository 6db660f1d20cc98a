// Software drawing of the kit's shapes into a Canvas: rectangles with
// rounded corners, borders, outlines and shadows, arcs, and wrapped text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/canvas.h"
#include "ui/kit/shadow.h"
#include "ui/kit/style.h"

namespace remote::ui::kit {

class Font;
class Obj;

struct RectDesc {
    int32_t radius = 0;
    Color bg_color{};
    Opa bg_opa = 0;
    Color border_color{};
    int32_t border_width = 0;
    int32_t border_side = kBorderFull;
    Opa border_opa = kOpaCover;
    Color outline_color{};
    int32_t outline_width = 0;
    int32_t outline_pad = 0;
    Opa outline_opa = kOpaCover;
    Color shadow_color{};
    int32_t shadow_width = 0;
    int32_t shadow_ofs_x = 0, shadow_ofs_y = 0, shadow_spread = 0;
    Opa shadow_opa = kOpaCover;
};

// The rectangle styles of the object's part in its current state.
RectDesc rect_desc(const Obj& o, uint32_t part);

// Draws shadow, background, border and outline; opa scales them all.
void draw_rect(Canvas& c, const Area& a, const RectDesc& d, Opa opa, ShadowCache* shadows);
// Coverage 0..255 of the pixel by a rectangle with rounded corners (radius already fitted).
int32_t rounded_cover(const Area& a, int32_t r, int32_t x, int32_t y);
// A filled rectangle with rounded, anti-aliased corners.
void fill_rounded(Canvas& c, const Area& a, int32_t radius, Color color, Opa opa);
// The outer rounded rectangle minus the inner one (may be empty): borders, outlines.
void fill_ring(Canvas& c, const Area& outer, int32_t r_out, const Area& inner, int32_t r_in, Color color, Opa opa);
// A triangle with corners at pixel-grid points (a pixel (x, y) spans x..x+1),
// its edges anti-aliased; draw-main handlers cut corners with it.
struct Point {
    int32_t x = 0, y = 0;
};
void fill_triangle(Canvas& c, Point a, Point b, Point p, Color color, Opa opa);
// A straight line of the width between the centres of two pixels, with
// rounded ends, anti-aliased (LVGL's line with round start and end).
void draw_line(Canvas& c, Point a, Point b, int32_t width, Color color, Opa opa);
// An arc of a circle's ring centred at (cx, cy) with outer radius r, from the
// start angle to the end angle in degrees, clockwise, 0 at three o'clock.
void draw_arc(Canvas& c, int32_t cx, int32_t cy, int32_t r, int32_t width, int32_t start_deg, int32_t end_deg,
              Color color, Opa opa, bool rounded);

// Text broken into lines that fit the width (words, then characters when a
// word alone is too wide), at most max_lines of them; '\n' always breaks.
// Time and memory grow with the text's length alone: each paragraph is
// measured once.
std::vector<std::string_view> wrap_text(std::string_view text, const Font& font, int32_t letter_space,
                                        int32_t max_width, size_t max_lines = SIZE_MAX);
// The longest start of one line that fits the width with "..." after it,
// cut between characters (never inside one), the spaces before the dots
// dropped; just "..." when not even one character fits.
std::string cut_with_dots(std::string_view line, const Font& font, int32_t letter_space, int32_t max_width);
void draw_text(Canvas& c, const Area& a, std::string_view text, const Font& font, Color color, Opa opa,
               int32_t letter_space, int32_t line_space, TextAlign align, bool wrap);
// Lines already broken, with their widths, from the top of the area.
void draw_lines(Canvas& c, const Area& a, const std::vector<std::string_view>& lines, const std::vector<int32_t>& widths,
                const Font& font, Color color, Opa opa, int32_t letter_space, int32_t line_space, TextAlign align);

}  // namespace remote::ui::kit
