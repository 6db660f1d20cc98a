// Pixels in memory with a canvas over them, for the drawing tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ui/kit/canvas.h"

namespace remote::ui::kit::testing {

struct Surface {
    std::vector<uint32_t> pixels;
    Canvas canvas;

    Surface(int32_t w, int32_t h, uint32_t fill = 0)
        : pixels(static_cast<size_t>(w) * h, fill), canvas(pixels.data(), w, h, w) {}
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    uint8_t alpha(int32_t x, int32_t y) const { return canvas.pixel(x, y) >> 24; }
    // The box of pixels at least half covered; empty when there are none.
    Area ink() const {
        Area box{canvas.width(), canvas.height(), -1, -1};
        for (int32_t y = 0; y < canvas.height(); ++y) {
            for (int32_t x = 0; x < canvas.width(); ++x) {
                if (alpha(x, y) < 128) continue;
                box = Area{std::min(box.x1, x), std::min(box.y1, y), std::max(box.x2, x), std::max(box.y2, y)};
            }
        }
        return box;
    }
};

}  // namespace remote::ui::kit::testing
