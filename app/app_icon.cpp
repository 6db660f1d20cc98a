/*
 * Draws the application icon from geometry. draw_source rasterises a 64 x 64 source with 4 x 4
 * supersampling, testing each sample against the chamfered square and the ring-and-tail mark;
 * app_icon_source caches that picture in a function-local static. render_app_icon box-filters the
 * source to the requested size through sample and then paints the badge directly at that size.
 */
#include "app/app_icon.h"

#include <algorithm>
#include <cmath>

#include "ui/kit/canvas.h"
#include "ui/theme.h"

namespace remote {

namespace {

constexpr int kSrc = kAppIconSourceSize;
// The square's top-left and bottom-right corners are cut at 45 degrees.
constexpr double kCut = 14.0;
// The "Q": a ring with a tail towards the lower right.
constexpr double kRingX = 31.0, kRingY = 30.0;
constexpr double kRingOuter = 17.0, kRingInner = 10.0;
constexpr double kTailX1 = 35.0, kTailY1 = 35.0, kTailX2 = 47.0, kTailY2 = 47.0;
constexpr double kTailHalfWidth = 3.5;

bool inside_square(double x, double y) {
    const double max = kSrc;
    if (x < 0 || y < 0 || x >= max || y >= max) return false;
    // x + y >= kCut drops the top-left triangle and the mirrored sum drops the bottom-right one; a
    // sample at (0.5, 0.5) sums to 1, below 14, so it lies outside.
    return x + y >= kCut && (max - x) + (max - y) >= kCut;
}

double distance_to_segment(double x, double y, double x1, double y1, double x2, double y2) {
    const double dx = x2 - x1, dy = y2 - y1;
    // t is the point's projection onto the segment, clamped so that points beyond either end
    // measure to that end, which gives the tail round caps; the two end points must differ or the
    // division is by zero.
    const double t = std::clamp(((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - (x1 + t * dx), y - (y1 + t * dy));
}

bool inside_mark(double x, double y) {
    const double d = std::hypot(x - kRingX, y - kRingY);
    if (d >= kRingInner && d <= kRingOuter) return true;
    return distance_to_segment(x, y, kTailX1, kTailY1, kTailX2, kTailY2) <= kTailHalfWidth;
}

// t from 0 to 1 moves from a to b, and the 0.5 rounds to nearest, so mix(0, 255, 0.5) gives 128.
uint8_t mix(uint8_t a, uint8_t b, double t) { return static_cast<uint8_t>(a + (b - a) * t + 0.5); }

// Each source pixel is sampled 4 x 4 times for smooth edges.
std::vector<uint32_t> draw_source() {
    constexpr int kSamples = 4;
    const ui::kit::Color body = ui::theme::green;
    const ui::kit::Color mark = ui::theme::on_accent;
    std::vector<uint32_t> pixels(static_cast<size_t>(kSrc) * kSrc);
    for (int y = 0; y < kSrc; ++y) {
        for (int x = 0; x < kSrc; ++x) {
            int covered = 0, marked = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
                    if (!inside_square(px, py)) continue;
                    ++covered;
                    if (inside_mark(px, py)) ++marked;
                }
            }
            // Pixels with no sample in the square stay 0, fully transparent. Otherwise alpha is
            // the covered share, for example 8 of 16 samples give 8 * 255 / 16 = 127, and the
            // colour uses only the marked share of covered samples.
            if (covered == 0) continue;
            const double t = static_cast<double>(marked) / covered;
            const auto alpha = static_cast<uint8_t>(covered * 255 / (kSamples * kSamples));
            const ui::kit::Color c{mix(body.r, mark.r, t), mix(body.g, mark.g, t), mix(body.b, mark.b, t)};
            pixels[static_cast<size_t>(y) * kSrc + x] = c.argb(alpha);
        }
    }
    return pixels;
}

uint32_t channel(uint32_t argb, int shift) { return (argb >> shift) & 0xffu; }

// The alpha-weighted area average of the source pixels under output pixel
// (x, y) of a size x size icon.
uint32_t sample(const std::vector<uint32_t>& src, int size, int x, int y) {
    // Output pixel x covers source columns [x * scale, (x + 1) * scale). At size 48 the scale is
    // 4/3, so x = 1 spans 1.333 to 2.667 and takes columns 1 and 2 at weight 0.667 each. At size
    // 128, x = 1 spans 0.5 to 1.0 and takes half of column 0.
    const double scale = static_cast<double>(kSrc) / size;
    const double x0 = x * scale, x1 = (x + 1) * scale;
    const double y0 = y * scale, y1 = (y + 1) * scale;
    double sum_w = 0, sum_aw = 0, sum_r = 0, sum_g = 0, sum_b = 0;
    const int last_x = std::min(static_cast<int>(std::ceil(x1)) - 1, kSrc - 1);
    const int last_y = std::min(static_cast<int>(std::ceil(y1)) - 1, kSrc - 1);
    for (int sy = static_cast<int>(y0); sy <= last_y; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        if (wy <= 0) continue;
        for (int sx = static_cast<int>(x0); sx <= last_x; ++sx) {
            const double wx = std::min<double>(sx + 1, x1) - std::max<double>(sx, x0);
            if (wx <= 0) continue;
            const double w = wx * wy;
            const uint32_t p = src[static_cast<size_t>(sy) * kSrc + sx];
            const double aw = channel(p, 24) / 255.0 * w;
            sum_w += w;
            sum_aw += aw;
            // Colour sums are weighted by alpha as well as area, so transparent source pixels add
            // coverage but no colour and do not darken edges.
            sum_r += channel(p, 16) * aw;
            sum_g += channel(p, 8) * aw;
            sum_b += channel(p, 0) * aw;
        }
    }
    // A span with no opaque coverage gives 0 instead of dividing by zero.
    if (sum_w <= 0 || sum_aw <= 0) return 0;
    const auto out = [](double v) { return static_cast<uint32_t>(std::min(v, 255.0)); };
    return out(sum_aw / sum_w * 255) << 24 | out(sum_r / sum_aw) << 16 | out(sum_g / sum_aw) << 8 | out(sum_b / sum_aw);
}

// An orange disc with a dark rim over the lower-right corner, its edge
// softened over one pixel.
void paint_badge(std::vector<uint32_t>& pixels, int size) {
    // The centre sits r in from the right and bottom edges, so the disc touches both; at size 32,
    // r = 7.68, the centre is 24.32 and the rim is 2 pixels wide.
    const double r = 0.24 * size;
    const double ring = std::max(size / 16.0, 1.0);
    const double centre = size - r;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
            if (d > r + 1.5) continue;
            // t is 1 up to r + 0.5 from the centre and falls to 0 at r + 1.5, which gives the
            // one-pixel soft edge.
            const double t = std::clamp(r + 1.5 - d, 0.0, 1.0);
            const bool rim = d > r - ring;
            const double mark[3] = {rim ? 28.0 : 255.0, rim ? 23.0 : 181.0, rim ? 20.0 : 71.0};
            uint32_t& p = pixels[static_cast<size_t>(y) * size + x];
            const auto blend = [&](int shift, double m) {
                return static_cast<uint32_t>(channel(p, shift) * (1 - t) + m * t) << shift;
            };
            // Alpha only grows, so the badge never makes the icon more transparent beneath it.
            const uint32_t alpha = std::max(channel(p, 24), static_cast<uint32_t>(t * 255));
            p = alpha << 24 | blend(16, mark[0]) | blend(8, mark[1]) | blend(0, mark[2]);
        }
    }
}

}  // namespace

const std::vector<uint32_t>& app_icon_source() {
    // Built on the first call only; a function-local static is initialised once, even with
    // concurrent callers.
    static const std::vector<uint32_t> source = draw_source();
    return source;
}

std::vector<uint32_t> render_app_icon(int size, bool badge) {
    if (size < 1) return {};
    const std::vector<uint32_t>& src = app_icon_source();
    std::vector<uint32_t> pixels(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) pixels[static_cast<size_t>(y) * size + x] = sample(src, size, x, y);
    if (badge) paint_badge(pixels, size);
    return pixels;
}

}  // namespace remote
