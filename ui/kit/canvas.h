// The drawing surface of the interface: an ARGB8888 buffer (straight alpha,
// one uint32_t per pixel, 0xAARRGGBB) with a clip rectangle. Everything the
// kit paints goes through it; the window uploads the buffer as a texture that
// is blended over the video, so the alpha channel is kept exact.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace remote::ui::kit {

struct Color {
    uint8_t r = 0, g = 0, b = 0;

    static constexpr Color hex(uint32_t rgb) {
        return Color{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
    }
    constexpr uint32_t argb(uint8_t alpha = 255) const {
        return (uint32_t{alpha} << 24) | (uint32_t{r} << 16) | (uint32_t{g} << 8) | uint32_t{b};
    }
    friend constexpr bool operator==(Color a, Color b) = default;
};

// Opacity 0..255, as the styles give it.
using Opa = uint8_t;
constexpr Opa kOpaCover = 255;
constexpr Opa kOpaTransparent = 0;

// A rectangle with inclusive corners; empty when x2 < x1 or y2 < y1.
struct Area {
    int32_t x1 = 0, y1 = 0, x2 = -1, y2 = -1;

    constexpr int32_t width() const { return x2 - x1 + 1; }
    constexpr int32_t height() const { return y2 - y1 + 1; }
    constexpr bool empty() const { return x2 < x1 || y2 < y1; }
    constexpr bool contains(int32_t x, int32_t y) const { return x >= x1 && x <= x2 && y >= y1 && y <= y2; }
    constexpr Area intersect(const Area& o) const {
        return Area{std::max(x1, o.x1), std::max(y1, o.y1), std::min(x2, o.x2), std::min(y2, o.y2)};
    }
    constexpr Area moved(int32_t dx, int32_t dy) const { return Area{x1 + dx, y1 + dy, x2 + dx, y2 + dy}; }
    friend constexpr bool operator==(const Area& a, const Area& b) = default;
};

// An alpha-only image (coverage 0..255 per pixel), such as a rendered glyph
// or icon; it takes its colour when drawn.
struct ImageA8 {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> alpha;  // width x height, rows top to bottom
};

class Canvas {
public:
    // The buffer is not owned. stride is in pixels.
    Canvas(uint32_t* pixels, int32_t width, int32_t height, int32_t stride);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    Area bounds() const { return Area{0, 0, width_ - 1, height_ - 1}; }

    // Every drawing call is limited to the clip (always inside the bounds).
    void set_clip(const Area& clip);
    const Area& clip() const { return clip_; }

    // Sets the pixels of the area to the exact value (no blending).
    void clear(const Area& area, uint32_t argb);
    // Blends the colour at the opacity over the area ("source over").
    void fill(const Area& area, Color color, Opa opa);
    // Blends the colour over a rectangle of the mask whose top-left pixel
    // lands at (x, y); each pixel's opacity is opa x coverage / 255.
    void blend_mask(int32_t x, int32_t y, const uint8_t* mask, int32_t mask_width, int32_t mask_height,
                    int32_t mask_stride, Color color, Opa opa);
    void blend_image(int32_t x, int32_t y, const ImageA8& image, Color color, Opa opa) {
        blend_mask(x, y, image.alpha.data(), image.width, image.height, image.width, color, opa);
    }
    // Blends one pixel; outside the clip nothing happens.
    void blend_pixel(int32_t x, int32_t y, Color color, Opa opa);

    uint32_t pixel(int32_t x, int32_t y) const { return pixels_[static_cast<size_t>(y) * stride_ + x]; }

private:
    uint32_t* pixels_;
    int32_t width_;
    int32_t height_;
    int32_t stride_;
    Area clip_;
};

// "Source over" for one straight-alpha pixel.
uint32_t blend_over(uint32_t dst, Color color, Opa opa);

}  // namespace remote::ui::kit
