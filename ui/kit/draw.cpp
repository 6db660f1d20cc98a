/*
 * Rasterizes the kit's shapes into a Canvas in software, anti-aliased by coverage: each shape
 * works out how much of a pixel it covers (0..255), scales the drawing opacity by that, then
 * blends a pixel or fills a run. The core primitive is fill_ring, one rounded rectangle minus
 * another. fill_rounded is a ring with no hole, and draw_rect stacks shadow, background, border
 * and outline from the RectDesc that rect_desc reads from an object's styles. Every routine first
 * cuts its bounding box to the canvas clip, so no pixel outside the clip is touched. Text is
 * broken by wrap_text, then measured and drawn by the Font.
 */
#include "ui/kit/draw.h"

#include <algorithm>
#include <cmath>

#include "ui/kit/font.h"
#include "ui/kit/obj.h"

namespace remote::ui::kit {

namespace {

// Limits the radius to half the shorter side, so opposite corners never overlap, and never lets it
// go below zero; a 30 x 10 area with radius 8 gets 5, a pill.
int32_t clamp_radius(const Area& a, int32_t r) { return std::max(0, std::min({r, a.width() / 2, a.height() / 2})); }

// Coverage 0..255 of the pixel by a rectangle with rounded corners.
int32_t rrect_cover(const Area& a, int32_t r, int32_t x, int32_t y) {
    // Pixels outside the area get nothing; with no radius the rectangle is sharp, so any pixel
    // inside is fully covered.
    if (a.empty() || !a.contains(x, y)) return 0;
    if (r <= 0) return 255;
    // Samples at the pixel's centre; lx..rx and ty..by bound the inner rectangle on whose corners
    // the corner circles are centred, and dx, dy are how far the centre lies beyond it on each
    // axis.
    const float px = x + 0.5f, py = y + 0.5f;
    const float lx = static_cast<float>(a.x1 + r), rx = static_cast<float>(a.x2 + 1 - r);
    const float ty = static_cast<float>(a.y1 + r), by = static_cast<float>(a.y2 + 1 - r);
    const float dx = px < lx ? lx - px : (px > rx ? px - rx : 0.f);
    const float dy = py < ty ? ty - py : (py > by ? py - by : 0.f);
    // A zero distance on either axis means a straight band, not a corner. In a corner, coverage is
    // the radius minus the distance to the circle's centre plus half a pixel, a one-pixel ramp
    // across the arc: radius 4 and distance 3.8 give 0.7, stored as 179.
    if (dx == 0.f || dy == 0.f) return 255;
    const float cov = std::clamp(static_cast<float>(r) - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.f, 1.f);
    return static_cast<int32_t>(cov * 255.f + 0.5f);
}

// Multiplies two opacities as fractions of 255, rounded to nearest: 255 and 128 give 128, 128 and
// 128 give 64.
Opa scale(Opa a, Opa b) { return static_cast<Opa>((uint32_t{a} * b + 127) / 255); }

}  // namespace

int32_t rounded_cover(const Area& a, int32_t r, int32_t x, int32_t y) { return rrect_cover(a, r, x, y); }

// Works row by row. Breakpoints where the coverage may change (box edges, the limits of the outer
// corners, the hole's edges and the limits of its corners) split the row into spans. Spans that
// can hold curved corner pixels are drawn pixel by pixel. Every other span has one coverage
// throughout, so one sample at its start decides a single fill; inside the hole that sample is 0
// and nothing is drawn.
void fill_ring(Canvas& c, const Area& outer, int32_t r_out, const Area& inner, int32_t r_in, Color color, Opa opa) {
    if (opa == 0) return;
    const Area box = outer.intersect(c.clip());
    if (box.empty()) return;
    // An empty inner area means no hole, so the inner radius is 0 and rrect_cover of it is always
    // 0.
    r_out = clamp_radius(outer, r_out);
    r_in = inner.empty() ? 0 : clamp_radius(inner, r_in);
    const Area clip_row = c.clip();
    int32_t bps[10];
    for (int32_t y = box.y1; y <= box.y2; ++y) {
        // out_band marks the rows within the outer corners' height, whose ends are curved; in_rows
        // marks rows that cross the hole, and in_band the hole's curved rows.
        const bool out_band = y < outer.y1 + r_out || y > outer.y2 - r_out;
        const bool in_rows = !inner.empty() && y >= inner.y1 && y <= inner.y2;
        const bool in_band = in_rows && (y < inner.y1 + r_in || y > inner.y2 - r_in);
        int n = 0;
        bps[n++] = box.x1;
        bps[n++] = box.x2 + 1;
        if (out_band) bps[n++] = outer.x1 + r_out, bps[n++] = outer.x2 - r_out + 1;
        if (in_rows) bps[n++] = inner.x1, bps[n++] = inner.x2 + 1;
        if (in_band) bps[n++] = inner.x1 + r_in, bps[n++] = inner.x2 - r_in + 1;
        // Clamping keeps every span inside the clipped box; after sorting, equal breakpoints give
        // empty spans, which the xb < xa test skips.
        for (int i = 0; i < n; ++i) bps[i] = std::clamp(bps[i], box.x1, box.x2 + 1);
        std::sort(bps, bps + n);
        for (int i = 0; i + 1 < n; ++i) {
            const int32_t xa = bps[i], xb = bps[i + 1] - 1;
            if (xb < xa) continue;
            // Breakpoints sit on the corner limits, so a span that starts inside a corner's
            // horizontal range in a curved row lies wholly in that range and needs per-pixel
            // coverage.
            const bool out_aa = out_band && (xa < outer.x1 + r_out || xa > outer.x2 - r_out);
            const bool in_aa = in_band && xa >= inner.x1 && xa <= inner.x2 && (xa < inner.x1 + r_in || xa > inner.x2 - r_in);
            if (out_aa || in_aa) {
                for (int32_t x = xa; x <= xb; ++x) {
                    // The ring covers what the outer shape covers and the inner one leaves
                    // uncovered: 255 and 64 give 191.
                    const int32_t cov = rrect_cover(outer, r_out, x, y) * (255 - rrect_cover(inner, r_in, x, y)) / 255;
                    if (cov > 0) c.blend_pixel(x, y, color, scale(opa, static_cast<Opa>(cov)));
                }
                continue;
            }
            const int32_t cov = rrect_cover(outer, r_out, xa, y) * (255 - rrect_cover(inner, r_in, xa, y)) / 255;
            if (cov > 0) c.fill(Area{xa, y, xb, y}, color, scale(opa, static_cast<Opa>(cov)));
        }
    }
    (void)clip_row;
}

void fill_rounded(Canvas& c, const Area& a, int32_t radius, Color color, Opa opa) {
    fill_ring(c, a, radius, Area{}, 0, color, opa);
}

// Every style is read for the part in the object's current state. The colour, side, pad, offsets
// and opacity of the border, outline and shadow are looked up only when their width is positive;
// otherwise they keep RectDesc's defaults, which draw_rect does not read, because it tests the
// width first.
RectDesc rect_desc(const Obj& o, uint32_t part) {
    RectDesc d;
    d.radius = o.style<int32_t>(Prop::Radius, part);
    d.bg_color = o.style<Color>(Prop::BgColor, part);
    d.bg_opa = o.style<Opa>(Prop::BgOpa, part);
    d.border_width = o.style<int32_t>(Prop::BorderWidth, part);
    if (d.border_width > 0) {
        d.border_color = o.style<Color>(Prop::BorderColor, part);
        d.border_side = o.style<int32_t>(Prop::BorderSide, part);
        d.border_opa = o.style<Opa>(Prop::BorderOpa, part);
    }
    d.outline_width = o.style<int32_t>(Prop::OutlineWidth, part);
    if (d.outline_width > 0) {
        d.outline_color = o.style<Color>(Prop::OutlineColor, part);
        d.outline_pad = o.style<int32_t>(Prop::OutlinePad, part);
        d.outline_opa = o.style<Opa>(Prop::OutlineOpa, part);
    }
    d.shadow_width = o.style<int32_t>(Prop::ShadowWidth, part);
    if (d.shadow_width > 0) {
        d.shadow_color = o.style<Color>(Prop::ShadowColor, part);
        d.shadow_ofs_x = o.style<int32_t>(Prop::ShadowOffsetX, part);
        d.shadow_ofs_y = o.style<int32_t>(Prop::ShadowOffsetY, part);
        d.shadow_spread = o.style<int32_t>(Prop::ShadowSpread, part);
        d.shadow_opa = o.style<Opa>(Prop::ShadowOpa, part);
    }
    return d;
}

// The order is fixed: the shadow goes first so the background covers it, the border goes over the
// background, and the outline goes outside the area. The radius is fitted once and shared by all
// the layers.
void draw_rect(Canvas& c, const Area& a, const RectDesc& d, Opa opa, ShadowCache* shadows) {
    if (a.empty() || opa == 0) return;
    const int32_t r = clamp_radius(a, d.radius);
    if (d.shadow_width > 0 && d.shadow_opa > 0) {
        const int32_t sp = d.shadow_spread;
        // The shadow's area is the object's area grown by the spread on every side and moved by
        // the offset. It is only tested for emptiness and used by the fallback.
        const Area s{a.x1 - sp + d.shadow_ofs_x, a.y1 - sp + d.shadow_ofs_y, a.x2 + sp + d.shadow_ofs_x,
                     a.y2 + sp + d.shadow_ofs_y};
        if (!s.empty()) {
            const Opa so = scale(opa, d.shadow_opa);
            // With a cache, ShadowCache draws the shadow from the object's own area. Without one,
            // the spread area is filled flat, with its radius grown by the spread and no blur.
            if (shadows != nullptr) {
                shadows->draw(c, a, r,
                              BoxShadow{d.shadow_width, sp, d.shadow_ofs_x, d.shadow_ofs_y, d.shadow_color, so});
            } else {
                fill_rounded(c, s, r + sp, d.shadow_color, so);
            }
        }
    }
    fill_rounded(c, a, r, d.bg_color, scale(opa, d.bg_opa));
    if (d.border_width > 0 && d.border_side != kBorderNone && d.border_opa > 0) {
        // The border is a ring between the area and an inner area moved in by the width on each
        // side that has a border. Sides without one push the inner edge out by r + w + 1, past the
        // area, so the hole opens through that side and leaves no curve there. With only a left
        // border, w 2 and r 4, x1 moves in by 2 and the other three edges move 7 px beyond the
        // area.
        const int32_t w = d.border_width, far = r + w + 1;
        const Area in{a.x1 + ((d.border_side & kBorderLeft) ? w : -far), a.y1 + ((d.border_side & kBorderTop) ? w : -far),
                      a.x2 - ((d.border_side & kBorderRight) ? w : -far),
                      a.y2 - ((d.border_side & kBorderBottom) ? w : -far)};
        // An inner radius of r - w keeps the border's inner curve concentric with its outer one.
        fill_ring(c, a, r, in, std::max(0, r - w), d.border_color, scale(opa, d.border_opa));
    }
    if (d.outline_width > 0 && d.outline_opa > 0) {
        // The outline is a ring from pad outside the area to pad + width outside. Both radii grow
        // by the same amounts so the curves stay concentric, and a sharp rectangle keeps a sharp
        // outline.
        const int32_t p = d.outline_pad, w = d.outline_width;
        const Area in{a.x1 - p, a.y1 - p, a.x2 + p, a.y2 + p};
        const Area out{in.x1 - w, in.y1 - w, in.x2 + w, in.y2 + w};
        fill_ring(c, out, r > 0 ? r + p + w : 0, in, r > 0 ? r + p : 0, d.outline_color, scale(opa, d.outline_opa));
    }
}

void fill_triangle(Canvas& c, Point a, Point b, Point p, Color color, Opa opa) {
    if (opa == 0) return;
    // Corners are grid points, so the pixels touched run from the smallest corner coordinate to
    // the largest minus one.
    const Area box = Area{std::min({a.x, b.x, p.x}), std::min({a.y, b.y, p.y}), std::max({a.x, b.x, p.x}) - 1,
                          std::max({a.y, b.y, p.y}) - 1}.intersect(c.clip());
    // Edge functions, signed so that the inside is positive whatever the winding.
    const int64_t area2 = int64_t{b.x - a.x} * (p.y - a.y) - int64_t{b.y - a.y} * (p.x - a.x);
    // area2 is twice the signed area: 0 means a degenerate triangle with nothing to draw. Its sign
    // flips the edge functions so that the inside tests positive either way.
    if (area2 == 0 || box.empty()) return;
    const int sign = area2 > 0 ? 1 : -1;
    auto inside = [&](double x, double y) {
        auto edge = [&](Point u, Point v) { return ((v.x - u.x) * (y - u.y) - (v.y - u.y) * (x - u.x)) * sign; };
        return edge(a, b) >= 0 && edge(b, p) >= 0 && edge(p, a) >= 0;
    };
    // 4 x 4 samples per pixel: the cut corners are a few pixels, never large.
    for (int32_t y = box.y1; y <= box.y2; ++y) {
        for (int32_t x = box.x1; x <= box.x2; ++x) {
            int n = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) n += inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4) ? 1 : 0;
            // Coverage counts the 16 samples inside: all 16 give 255, half give 127.
            if (n > 0) c.blend_pixel(x, y, color, scale(opa, static_cast<Opa>(n * 255 / 16)));
        }
    }
}

void draw_line(Canvas& c, Point a, Point b, int32_t width, Color color, Opa opa) {
    if (width <= 0 || opa == 0) return;
    const float half = static_cast<float>(width) / 2;
    // The box reaches half the width, rounded up, plus one pixel for the anti-aliased rim: 4 px
    // for a width of 5.
    const int32_t reach = (width + 1) / 2 + 1;
    const Area box = Area{std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach, std::max(a.x, b.x) + reach,
                          std::max(a.y, b.y) + reach}
                         .intersect(c.clip());
    if (box.empty()) return;
    const float ax = static_cast<float>(a.x), ay = static_cast<float>(a.y);
    const float dx = static_cast<float>(b.x - a.x), dy = static_cast<float>(b.y - a.y);
    const float len2 = dx * dx + dy * dy;
    // Coverage from the distance of the pixel's centre to the segment: a
    // capsule, so the ends come out round.
    for (int32_t y = box.y1; y <= box.y2; ++y) {
        int32_t run_start = 0;
        Opa run_opa = 0;
        bool in_run = false;
        auto flush = [&](int32_t x_end) {
            if (in_run) c.fill(Area{run_start, y, x_end - 1, y}, color, run_opa);
            in_run = false;
        };
        for (int32_t x = box.x1; x <= box.x2; ++x) {
            const float px = x + 0.5f - ax, py = y + 0.5f - ay;
            // t projects the pixel's centre onto the segment, clamped to its ends; a zero-length
            // segment keeps t at 0 and draws a disc around a.
            const float t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.f, 1.f) : 0.f;
            const float ex = px - t * dx, ey = py - t * dy;
            // Coverage is half the width plus half a pixel minus the distance: with width 4, a
            // distance of 1.5 gives full coverage and 2.3 gives 0.2.
            const float cov = std::clamp(half + 0.5f - std::sqrt(ex * ex + ey * ey), 0.f, 1.f);
            const Opa o = scale(opa, static_cast<Opa>(cov * 255.f + 0.5f));
            // Runs of one opacity become one fill.
            if (in_run && o == run_opa) continue;
            // A change of opacity ends the current run at x - 1; a new run starts only if the
            // opacity is above 0, and the flush after the loop closes the row's last run.
            flush(x);
            if (o > 0) run_start = x, run_opa = o, in_run = true;
        }
        flush(box.x2 + 1);
    }
}

void draw_arc(Canvas& c, int32_t cx, int32_t cy, int32_t r, int32_t width, int32_t start_deg, int32_t end_deg,
              Color color, Opa opa, bool rounded) {
    if (r <= 0 || width <= 0 || opa == 0) return;
    // The width is capped at the radius so the inner radius never goes below 0.
    width = std::min(width, r);
    const Area box = Area{cx - r, cy - r, cx + r, cy + r}.intersect(c.clip());
    if (box.empty()) return;
    // The start is brought into 0..359 (-90 becomes 270). Any other span is taken modulo 360, so
    // the arc always runs clockwise from start to end: start 0 and end -90 give 270 degrees. A
    // difference of 360 or more either way draws the whole ring, and a zero span draws nothing.
    const int32_t start = ((start_deg % 360) + 360) % 360;
    int32_t span = end_deg - start_deg;
    const bool full = span >= 360 || span <= -360;
    span = ((span % 360) + 360) % 360;
    if (span == 0 && !full) return;
    constexpr float kPi = 3.14159265f;
    const float fr = static_cast<float>(r), inner = static_cast<float>(r - width);
    // The rounded caps are discs of half the width, centred on the middle circle at the start and
    // end angles.
    const float mid = (fr + inner) / 2, cap = static_cast<float>(width) / 2;
    const float ax = cx + mid * std::cos(start * kPi / 180), ay = cy + mid * std::sin(start * kPi / 180);
    const float ex = cx + mid * std::cos((start + span) * kPi / 180), ey = cy + mid * std::sin((start + span) * kPi / 180);
    for (int32_t y = box.y1; y <= box.y2; ++y) {
        for (int32_t x = box.x1; x <= box.x2; ++x) {
            const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
            const float d = std::sqrt(dx * dx + dy * dy);
            // Radial coverage is the outer edge's ramp times the inner edge's ramp.
            float cov = std::clamp(fr - d + 0.5f, 0.f, 1.f) * std::clamp(d - inner + 0.5f, 0.f, 1.f);
            if (cov <= 0.f) continue;
            if (!full) {
                // With y pointing down, atan2 grows clockwise; rel is how far past the start the
                // pixel lies, in 0..360.
                float ang = std::atan2(dy, dx) * 180 / kPi;
                if (ang < 0) ang += 360;
                float rel = ang - static_cast<float>(start);
                if (rel < 0) rel += 360;
                // A pixel outside the span keeps only what the end caps cover, and only if the arc
                // is rounded.
                if (rel > static_cast<float>(span)) {
                    cov = 0;
                    if (rounded) {
                        for (const auto& [px, py] : {std::pair{ax, ay}, std::pair{ex, ey}}) {
                            const float ddx = x + 0.5f - px, ddy = y + 0.5f - py;
                            cov = std::max(cov, std::clamp(cap - std::sqrt(ddx * ddx + ddy * ddy) + 0.5f, 0.f, 1.f));
                        }
                    }
                    if (cov <= 0.f) continue;
                }
            }
            c.blend_pixel(x, y, color, scale(opa, static_cast<Opa>(cov * 255.f + 0.5f)));
        }
    }
}

void draw_lines(Canvas& c, const Area& a, const std::vector<std::string_view>& lines, const std::vector<int32_t>& widths,
                const Font& font, Color color, Opa opa, int32_t letter_space, int32_t line_space, TextAlign align) {
    int32_t y = a.y1;
    const int32_t lh = font.line_height();
    for (size_t i = 0; i < lines.size(); ++i) {
        // Lines wholly above the clip are skipped and drawing stops below it, but y still advances
        // by the line height plus line_space, so the later lines keep their places.
        if (y > c.clip().y2) break;
        if (y + lh > c.clip().y1) {
            const int32_t w = widths[i];
            int32_t x = a.x1;
            // Centring a line wider than the area gives a negative offset, so the line overhangs
            // both sides equally.
            if (align == TextAlign::Center) x = a.x1 + (a.width() - w) / 2;
            else if (align == TextAlign::Right) x = a.x2 + 1 - w;
            font.draw(c, x, y, lines[i], color, opa, letter_space);
        }
        y += lh + line_space;
    }
}

void draw_text(Canvas& c, const Area& a, std::string_view text, const Font& font, Color color, Opa opa,
               int32_t letter_space, int32_t line_space, TextAlign align, bool wrap) {
    // Without wrapping, the width is kCoordMax, so only '\n' breaks lines; each line is measured
    // once here for alignment.
    const auto lines = wrap_text(text, font, letter_space, wrap ? a.width() : kCoordMax);
    std::vector<int32_t> widths;
    for (std::string_view l : lines) widths.push_back(font.text_width(l, letter_space));
    draw_lines(c, a, lines, widths, font, color, opa, letter_space, line_space, align);
}

}  // namespace remote::ui::kit
