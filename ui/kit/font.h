// What the kit needs of a font: metrics, measuring and drawing one line of
// UTF-8 text. Labels wrap and align text themselves with these calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/kit/canvas.h"

namespace remote::ui::kit {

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
};

}  // namespace remote::ui::kit
