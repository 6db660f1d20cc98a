// Box shadows: the blurred shape of a rounded rectangle drawn around it.
// The blur is the costly part, so the shape's alpha mask is made once per
// geometry and kept; drawing the same shadow again is one masked blend.
//
// Shadows are drawn on the interface's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "ui/kit/canvas.h"

namespace remote::ui::kit {

struct BoxShadow {
    int32_t width = 0;  // the blur: the edge fades over this many pixels, half of them outside the shape
    int32_t spread = 0;  // grows (or with a negative value shrinks) the shape on every side
    int32_t offset_x = 0;
    int32_t offset_y = 0;
    Color color{};
    Opa opa = kOpaCover;
};

// The cache key: everything that shapes the mask.
struct ShadowGeometry {
    int32_t width = 0, height = 0;  // of the object
    int32_t radius = 0;             // of the object, already limited to half its shorter side
    int32_t blur = 0, spread = 0, offset_x = 0, offset_y = 0;
    friend bool operator==(const ShadowGeometry&, const ShadowGeometry&) = default;
};

// An alpha mask and where its top-left pixel lies relative to the object's.
struct ShadowMask {
    int32_t x = 0, y = 0;
    ImageA8 image;
};

// Makes the mask of a shadow: the shape blurred, with the object's own
// rounded rectangle left out (a shadow shows only around its object).
ShadowMask make_shadow_mask(const ShadowGeometry& geometry);

class ShadowCache {
public:
    explicit ShadowCache(size_t max_bytes = 8u << 20);

    // Draws the shadow of the object at `area` with corner radius `radius`.
    void draw(Canvas& canvas, const Area& area, int32_t radius, const BoxShadow& shadow);
    // The masks kept now.
    size_t entries() const { return masks_.size(); }
    // Masks made so far (a cache hit makes none).
    size_t renders() const { return renders_; }

private:
    struct Entry {
        ShadowGeometry geometry;
        ShadowMask mask;
    };
    const ShadowMask& mask_for(const ShadowGeometry& geometry);

    size_t max_bytes_;
    size_t bytes_ = 0;
    size_t renders_ = 0;
    std::list<Entry> masks_;  // most recently used first
};

// The process's shadow cache.
ShadowCache& shadow_cache();
inline void draw_box_shadow(Canvas& canvas, const Area& area, int32_t radius, const BoxShadow& shadow) {
    shadow_cache().draw(canvas, area, radius, shadow);
}

}  // namespace remote::ui::kit
