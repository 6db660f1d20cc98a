#include "ui/kit/shadow.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace remote::ui::kit {
namespace {

// Coverage (0..1) of each pixel of a field of fw x fh pixels by a w x h
// rounded rectangle with radius r whose top-left corner is at (ox, oy).
std::vector<float> rounded_rect(int32_t fw, int32_t fh, int32_t ox, int32_t oy, int32_t w, int32_t h, int32_t r) {
    std::vector<float> cov(static_cast<size_t>(fw) * fh, 0.0f);
    const int32_t x0 = std::max(0, ox), x1 = std::min(fw, ox + w);
    const int32_t y0 = std::max(0, oy), y1 = std::min(fh, oy + h);
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            // Distance of the pixel's centre from the nearest corner circle's
            // centre, when it lies in a corner square.
            const float px = x - ox + 0.5f, py = y - oy + 0.5f;
            float dx = 0, dy = 0;
            if (px < r) dx = r - px;
            else if (px > w - r) dx = px - (w - r);
            if (py < r) dy = r - py;
            else if (py > h - r) dy = py - (h - r);
            float c = 1.0f;
            if (dx > 0 && dy > 0) c = std::clamp(r + 0.5f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
            cov[static_cast<size_t>(y) * fw + x] = c;
        }
    }
    return cov;
}

// One box blur of radius k along rows (step 1) or columns (step = width),
// for `lines` lines of `length` values; values beyond the ends count as 0.
void box_blur(std::vector<float>& v, int32_t lines, int32_t length, size_t line_step, size_t step, int32_t k) {
    if (k <= 0) return;
    std::vector<float> line(length);
    const float scale = 1.0f / static_cast<float>(2 * k + 1);
    for (int32_t l = 0; l < lines; ++l) {
        float* base = v.data() + l * line_step;
        for (int32_t i = 0; i < length; ++i) line[i] = base[i * step];
        float sum = 0;
        for (int32_t i = 0; i <= std::min(k, length - 1); ++i) sum += line[i];
        for (int32_t i = 0; i < length; ++i) {
            base[i * step] = sum * scale;
            if (i + k + 1 < length) sum += line[i + k + 1];
            if (i - k >= 0) sum -= line[i - k];
        }
    }
}

}  // namespace

ShadowMask make_shadow_mask(const ShadowGeometry& g) {
    ShadowMask mask;
    const int32_t sw = g.width + 2 * g.spread, sh = g.height + 2 * g.spread;
    if (sw <= 0 || sh <= 0 || g.width <= 0 || g.height <= 0) return mask;
    // Spread rounds the corners further, but square corners stay square.
    const int32_t sr = g.radius == 0 ? 0 : std::clamp(g.radius + g.spread, 0, std::min(sw, sh) / 2);
    const int32_t blur = std::max(0, g.blur);
    const int32_t pad = (blur + 1) / 2;  // the fade reaches this far outside the shape
    const int32_t fw = sw + 2 * pad, fh = sh + 2 * pad;

    std::vector<float> v = rounded_rect(fw, fh, pad, pad, sw, sh, sr);
    // Two box blurs make a smooth fall-off about `blur` pixels wide.
    const int32_t k = pad / 2;
    for (int pass = 0; pass < 2; ++pass) {
        box_blur(v, fh, fw, static_cast<size_t>(fw), 1, k);
        box_blur(v, fw, fh, 1, static_cast<size_t>(fw), k);
    }

    // The object's own shape, where the mask lies relative to it.
    mask.x = g.offset_x - g.spread - pad;
    mask.y = g.offset_y - g.spread - pad;
    const std::vector<float> object = rounded_rect(fw, fh, -mask.x, -mask.y, g.width, g.height, g.radius);

    mask.image.width = fw;
    mask.image.height = fh;
    mask.image.alpha.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        const float a = std::clamp(v[i], 0.0f, 1.0f) * (1.0f - object[i]);
        mask.image.alpha[i] = static_cast<uint8_t>(std::lround(a * 255.0f));
    }
    return mask;
}

ShadowCache::ShadowCache(size_t max_bytes) : max_bytes_(max_bytes) {}

const ShadowMask& ShadowCache::mask_for(const ShadowGeometry& geometry) {
    for (auto it = masks_.begin(); it != masks_.end(); ++it) {
        if (it->geometry == geometry) {
            masks_.splice(masks_.begin(), masks_, it);
            return masks_.front().mask;
        }
    }
    ++renders_;
    masks_.push_front(Entry{geometry, make_shadow_mask(geometry)});
    bytes_ += masks_.front().mask.image.alpha.size();
    // Keep the newest mask even when it alone is over the budget.
    while (bytes_ > max_bytes_ && masks_.size() > 1) {
        bytes_ -= masks_.back().mask.image.alpha.size();
        masks_.pop_back();
    }
    return masks_.front().mask;
}

void ShadowCache::draw(Canvas& canvas, const Area& area, int32_t radius, const BoxShadow& shadow) {
    if (shadow.opa == 0 || area.empty()) return;
    if (shadow.width <= 0 && shadow.spread <= 0 && shadow.offset_x == 0 && shadow.offset_y == 0) return;
    ShadowGeometry g;
    g.width = area.width();
    g.height = area.height();
    g.radius = std::clamp(radius, 0, std::min(g.width, g.height) / 2);
    g.blur = std::max(0, shadow.width);
    g.spread = shadow.spread;
    g.offset_x = shadow.offset_x;
    g.offset_y = shadow.offset_y;
    // Leave the work out when the shadow cannot reach the clip.
    const int32_t reach = (g.blur + 1) / 2 + std::max(0, g.spread);
    const Area bounds{area.x1 + g.offset_x - reach, area.y1 + g.offset_y - reach, area.x2 + g.offset_x + reach,
                      area.y2 + g.offset_y + reach};
    if (bounds.intersect(canvas.clip()).empty()) return;
    const ShadowMask& m = mask_for(g);
    canvas.blend_image(area.x1 + m.x, area.y1 + m.y, m.image, shadow.color, shadow.opa);
}

ShadowCache& shadow_cache() {
    static ShadowCache cache;
    return cache;
}

}  // namespace remote::ui::kit
