// What the kit needs of a font: metrics, measuring and drawing one line of
// UTF-8 text. Labels wrap and align text themselves with these calls.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ui/kit/canvas.h"

namespace remote::ui::kit {

// Where one character of a line starts: its first byte and the pen's
// position there, in 1/64 px from the line's start. A character here is what
// the font draws as one (a letter with its marks, a ligature); a line may be
// broken or cut only between them.
struct ClusterStop {
    uint32_t byte = 0;
    int64_t x = 0;
};

class Font {
public:
    virtual ~Font() = default;

    // Height of one line, and the baseline's distance from the line's top.
    virtual int32_t line_height() const = 0;
    virtual int32_t baseline() const = 0;
    // Width in pixels of one line of text (no line breaks), with the extra
    // letter spacing added after every character but the last.
    virtual int32_t text_width(std::string_view utf8, int32_t letter_space = 0) const = 0;
    // Draws one line whose top-left corner is (x, y), limited to the canvas's clip.
    virtual void draw(Canvas& canvas, int32_t x, int32_t y, std::string_view utf8, Color color, Opa opa,
                      int32_t letter_space = 0) const = 0;
    // The stops of every character of one line of text, in the text's
    // order, and a last one at its end (byte utf8.size(), x its advance):
    // measured once, so that breaking a paragraph costs time in proportion
    // to its length. A piece from stop i to stop j is as wide as
    // text_width(piece) up to the pairs kerned across its ends. This
    // fallback measures each UTF-8 character alone.
    virtual void cluster_stops(std::string_view utf8, std::vector<ClusterStop>& out) const;
};

// Pixels from stop i to stop j (i < j) of the stops, letter spacing included
// as text_width counts it.
int32_t stops_width(const std::vector<ClusterStop>& stops, size_t i, size_t j, int32_t letter_space);

}  // namespace remote::ui::kit
