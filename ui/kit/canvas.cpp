#include "ui/kit/canvas.h"

namespace remote::ui::kit {

Canvas::Canvas(uint32_t* pixels, int32_t width, int32_t height, int32_t stride)
    : pixels_(pixels), width_(width), height_(height), stride_(stride), clip_(bounds()) {}

void Canvas::set_clip(const Area& clip) { clip_ = clip.intersect(bounds()); }

void Canvas::clear(const Area& area, uint32_t argb) {
    const Area a = area.intersect(clip_);
    if (a.empty()) return;  // beside the clip the corners cross over
    for (int32_t y = a.y1; y <= a.y2; ++y) {
        uint32_t* row = pixels_ + static_cast<size_t>(y) * stride_;
        std::fill(row + a.x1, row + a.x2 + 1, argb);
    }
}

uint32_t blend_over(uint32_t dst, Color color, Opa opa) {
    if (opa == 0) return dst;
    if (opa == 255) return color.argb();
    const uint32_t da = dst >> 24;
    if (da == 255) {
        // Over an opaque pixel the result stays opaque: no division by a
        // variable alpha (the same values as the general form below).
        const uint32_t keep = 255u - opa;
        auto mix = [&](uint32_t src, uint32_t d) { return (src * opa + d * keep + 127) / 255; };
        return 0xFF000000u | (mix(color.r, (dst >> 16) & 0xFF) << 16) | (mix(color.g, (dst >> 8) & 0xFF) << 8) |
               mix(color.b, dst & 0xFF);
    }
    // Resulting alpha: a + d (1 - a), all in 0..255.
    const uint32_t out_a = opa + (da * (255 - opa) + 127) / 255;
    if (out_a == 0) return 0;
    const uint32_t dw = out_a - opa;  // weight the old colour keeps
    auto mix = [&](uint32_t src, uint32_t d) { return (src * opa + d * dw + out_a / 2) / out_a; };
    const uint32_t r = mix(color.r, (dst >> 16) & 0xFF);
    const uint32_t g = mix(color.g, (dst >> 8) & 0xFF);
    const uint32_t b = mix(color.b, dst & 0xFF);
    return (out_a << 24) | (std::min<uint32_t>(r, 255) << 16) | (std::min<uint32_t>(g, 255) << 8) |
           std::min<uint32_t>(b, 255);
}

void Canvas::fill(const Area& area, Color color, Opa opa) {
    if (opa == 0) return;
    const Area a = area.intersect(clip_);
    if (opa == 255) {
        clear(a, color.argb());
        return;
    }
    if (a.empty()) return;
    // Over an opaque pixel "source over" stays opaque and needs no division
    // by the resulting alpha: (src x opa + dst x (255 - opa) + 127) / 255 per channel.
    const uint32_t keep = 255u - opa;
    const uint32_t sr = uint32_t{color.r} * opa + 127, sg = uint32_t{color.g} * opa + 127,
                   sb = uint32_t{color.b} * opa + 127;
    auto div255 = [](uint32_t v) { return (v + 1 + (v >> 8)) >> 8; };  // exact for v < 65281
    auto blend = [&](uint32_t d) {
        if ((d >> 24) != 255) return blend_over(d, color, opa);
        return 0xFF000000u | (div255(sr + ((d >> 16) & 0xFF) * keep) << 16) |
               (div255(sg + ((d >> 8) & 0xFF) * keep) << 8) | div255(sb + (d & 0xFF) * keep);
    };
    // What lies under a translucent fill is mostly flat surfaces: a pixel
    // equal to the one before gets the same result without blending again.
    uint32_t last_in = pixels_[static_cast<size_t>(a.y1) * stride_ + a.x1], last_out = blend(last_in);
    for (int32_t y = a.y1; y <= a.y2; ++y) {
        uint32_t* row = pixels_ + static_cast<size_t>(y) * stride_;
        for (int32_t x = a.x1; x <= a.x2; ++x) {
            const uint32_t d = row[x];
            if (d != last_in) last_in = d, last_out = blend(d);
            row[x] = last_out;
        }
    }
}

void Canvas::blend_mask(int32_t x, int32_t y, const uint8_t* mask, int32_t mask_width, int32_t mask_height,
                        int32_t mask_stride, Color color, Opa opa) {
    if (opa == 0 || mask == nullptr) return;
    const Area a = Area{x, y, x + mask_width - 1, y + mask_height - 1}.intersect(clip_);
    for (int32_t py = a.y1; py <= a.y2; ++py) {
        const uint8_t* m = mask + static_cast<size_t>(py - y) * mask_stride - x;
        uint32_t* row = pixels_ + static_cast<size_t>(py) * stride_;
        for (int32_t px = a.x1; px <= a.x2; ++px) {
            const uint32_t cover = m[px];
            if (cover == 0) continue;
            row[px] = blend_over(row[px], color, static_cast<Opa>((cover * opa + 127) / 255));
        }
    }
}

void Canvas::blend_pixel(int32_t x, int32_t y, Color color, Opa opa) {
    if (!clip_.contains(x, y)) return;
    uint32_t& p = pixels_[static_cast<size_t>(y) * stride_ + x];
    p = blend_over(p, color, opa);
}

}  // namespace remote::ui::kit
