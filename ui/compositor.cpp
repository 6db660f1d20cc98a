#include "ui/compositor.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace remote::ui {

namespace {

constexpr uint32_t kBlack = 0xFF000000;

const uint8_t* row(const YuvPicture& p, int plane, int32_t y) {
    return p.planes[plane] + static_cast<ptrdiff_t>(y) * p.strides[plane];
}

bool same8(const uint8_t* a, const uint8_t* b) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x == y;
}

// The first index below `limit` where a and b differ, else limit. Eight
// samples at a time: most of a row is equal.
int32_t first_difference(const uint8_t* a, const uint8_t* b, int32_t limit) {
    int32_t i = 0;
    while (i + 8 <= limit && same8(a + i, b + i)) i += 8;
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

// The last index above `limit` (of n) where a and b differ, else limit.
int32_t last_difference(const uint8_t* a, const uint8_t* b, int32_t n, int32_t limit) {
    int32_t end = n;  // a[end..n) are equal
    while (end - 8 > limit && same8(a + end - 8, b + end - 8)) end -= 8;
    int32_t i = end - 1;
    while (i > limit && a[i] == b[i]) --i;
    return i;
}

// The growing rectangle of differences, in luma samples.
struct Extent {
    int32_t top = -1, bottom = -1, left = 0, right = -1;

    explicit Extent(int32_t width) : left(width) {}

    // Rows y0..y1 differ in columns found from the two rows a and b of n
    // samples, each `scale` luma samples wide (1 luma, 2 chroma), clipped to
    // the picture's `width`.
    void add(const uint8_t* a, const uint8_t* b, int32_t n, int32_t scale, int32_t width, int32_t y0, int32_t y1) {
        const int32_t first = first_difference(a, b, std::min(n, (left + scale - 1) / scale));
        // Samples wholly inside left..right need no look.
        const int32_t last = last_difference(a, b, n, right < scale - 1 ? -1 : (right - scale + 1) / scale);
        left = std::min(left, first * scale);
        right = std::max(right, std::min(width - 1, last * scale + scale - 1));
        if (top < 0) top = y0;
        bottom = std::max(bottom, y1);
    }
};

}  // namespace

Rect unite(const Rect& a, const Rect& b) {
    if (a.empty()) return b.empty() ? Rect{} : b;
    if (b.empty()) return a;
    const int32_t x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect intersect(const Rect& a, const Rect& b) {
    const int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int32_t x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    if (x1 <= x0 || y1 <= y0) return Rect{};
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect changed_area(const YuvPicture& before, const YuvPicture& now) {
    const int32_t w = now.width, h = now.height;
    const int32_t chroma_w = (w + 1) / 2, chroma_h = (h + 1) / 2;
    Extent e(w);
    for (int32_t cy = 0; cy < chroma_h; ++cy) {
        const int32_t y0 = 2 * cy, y1 = std::min(h - 1, y0 + 1);
        for (int32_t y = y0; y <= y1; ++y) {
            const uint8_t* a = row(before, 0, y);
            const uint8_t* b = row(now, 0, y);
            if (std::memcmp(a, b, static_cast<size_t>(w)) != 0) e.add(a, b, w, 1, w, y, y);
        }
        for (int plane = 1; plane <= 2; ++plane) {
            const uint8_t* a = row(before, plane, cy);
            const uint8_t* b = row(now, plane, cy);
            if (std::memcmp(a, b, static_cast<size_t>(chroma_w)) != 0) e.add(a, b, chroma_w, 2, w, y0, y1);
        }
    }
    if (e.top < 0) return Rect{};
    const int32_t left = e.left & ~1, top = e.top & ~1;
    return Rect{left, top, e.right - left + 1, e.bottom - top + 1};
}

Rect fit_video(int32_t window_w, int32_t window_h, int32_t video_w, int32_t video_h) {
    if (video_w == 0 || video_h == 0) return Rect{0, 0, window_w, window_h};
    bool fits = video_w <= window_w && video_h <= window_h;
    if (fits && (window_w - video_w <= 4 || window_h - video_h <= 4)) {
        return Rect{(window_w - video_w) / 2, (window_h - video_h) / 2, video_w, video_h};
    }
    double scale = std::min(static_cast<double>(window_w) / video_w, static_cast<double>(window_h) / video_h);
    auto sw = static_cast<int32_t>(scale * video_w + 0.5);
    auto sh = static_cast<int32_t>(scale * video_h + 0.5);
    return Rect{(window_w - sw) / 2, (window_h - sh) / 2, sw, sh};
}

// ---------------------------------------------------------------- state

void Compositor::resize(int32_t w, int32_t h) {
    width_ = std::max(w, 0);
    height_ = std::max(h, 0);
    frame_.assign(static_cast<size_t>(width_) * height_, kBlack);
    set_target(nullptr, 0);
}

void Compositor::set_picture(const YuvPicture& now, const YuvPicture* before) {
    if (now.width <= 0 || now.height <= 0) return;
    Rect area{0, 0, now.width, now.height};
    const bool same_size = now.width == video_w_ && now.height == video_h_;
    if (same_size && before && before->width == now.width && before->height == now.height) {
        area = changed_area(*before, now);
    } else if (!same_size) {
        video_w_ = now.width;
        video_h_ = now.height;
        video_.assign(static_cast<size_t>(video_w_) * video_h_, kBlack);
        // The picture may sit elsewhere now.
        if (video_shown_) invalidate_all();
    }
    if (area.empty()) return;
    convert(now, area);
    if (video_shown_) pending_video_ = unite(pending_video_, picture_to_window(area));
}

void Compositor::clear_picture() {
    video_w_ = 0;
    video_h_ = 0;
    video_.clear();
    if (video_shown_) invalidate_all();
}

void Compositor::set_video_shown(bool shown) {
    if (shown == video_shown_) return;
    video_shown_ = shown;
    invalidate_all();
}

void Compositor::invalidate(const Rect& area) { pending_ui_ = unite(pending_ui_, intersect(area, window_area())); }

void Compositor::invalidate_all() { pending_ui_ = window_area(); }

void Compositor::set_target(uint32_t* pixels, int32_t stride) {
    target_ = pixels ? pixels : frame_.data();
    stride_ = pixels ? stride : width_;
    invalidate_all();
}

Rect Compositor::picture_to_window(const Rect& area) const {
    const Rect placed = video_rect();
    if (placed.w == video_w_ && placed.h == video_h_)
        return Rect{placed.x + area.x, placed.y + area.y, area.w, area.h};
    // Scaled: the filter reads neighbours, so a margin of one source pixel
    // (in window pixels) and two more for rounding.
    const int32_t margin = placed.w / video_w_ + 2;
    auto map = [](int32_t v, int32_t to, int32_t from) { return static_cast<int32_t>(int64_t{v} * to / from); };
    const int32_t x0 = placed.x + map(area.x, placed.w, video_w_) - margin;
    const int32_t y0 = placed.y + map(area.y, placed.h, video_h_) - margin;
    const int32_t x1 = placed.x + map(area.x + area.w, placed.w, video_w_) + margin;
    const int32_t y1 = placed.y + map(area.y + area.h, placed.h, video_h_) + margin;
    return intersect(Rect{x0, y0, x1 - x0, y1 - y0}, placed);
}

// ---------------------------------------------------------------- drawing

void Compositor::convert(const YuvPicture& p, const Rect& area) {
    // The area's left and top are even: its chroma starts on a whole sample.
    const uint8_t* y = p.planes[0] + static_cast<ptrdiff_t>(area.y) * p.strides[0] + area.x;
    const uint8_t* u = p.planes[1] + static_cast<ptrdiff_t>(area.y / 2) * p.strides[1] + area.x / 2;
    const uint8_t* v = p.planes[2] + static_cast<ptrdiff_t>(area.y / 2) * p.strides[2] + area.x / 2;
    auto* out = reinterpret_cast<uint8_t*>(&video_[static_cast<size_t>(area.y) * video_w_ + area.x]);
    libyuv::I420ToARGB(y, p.strides[0], u, p.strides[1], v, p.strides[2], out, video_w_ * 4, area.w, area.h);
}

std::vector<Rect> Compositor::compose(const std::vector<uint32_t>& ui, const Rect& ui_bounds) {
    Rect first = pending_ui_, second = pending_video_;
    pending_ui_ = Rect{};
    pending_video_ = Rect{};
    if (!first.empty() && !second.empty() && !intersect(first, second).empty()) {
        first = unite(first, second);
        second = Rect{};
    }
    std::vector<Rect> drawn;
    for (const Rect& area : {first, second}) {
        const Rect inside = intersect(area, window_area());
        if (inside.empty()) continue;
        draw(inside, ui, ui_bounds);
        drawn.push_back(inside);
    }
    return drawn;
}

void Compositor::draw(const Rect& area, const std::vector<uint32_t>& ui, const Rect& ui_bounds) {
    draw_video(area);
    if (ui.size() == static_cast<size_t>(width_) * height_) blend(intersect(area, ui_bounds), ui);
}

void Compositor::draw_video(const Rect& area) {
    const Rect placed = video_rect();
    const Rect video = video_shown_ && video_w_ > 0 ? intersect(area, placed) : Rect{};
    // Black around the picture.
    for (int32_t y = area.y; y < area.y + area.h; ++y) {
        uint32_t* line = target_line(y);
        if (video.empty() || y < video.y || y >= video.y + video.h) {
            std::fill(line + area.x, line + area.x + area.w, kBlack);
            continue;
        }
        std::fill(line + area.x, line + video.x, kBlack);
        std::fill(line + video.x + video.w, line + area.x + area.w, kBlack);
    }
    if (video.empty()) return;
    if (placed.w == video_w_ && placed.h == video_h_) {
        for (int32_t y = video.y; y < video.y + video.h; ++y) {
            const uint32_t* from = &video_[static_cast<size_t>(y - placed.y) * video_w_ + (video.x - placed.x)];
            std::memcpy(target_line(y) + video.x, from, static_cast<size_t>(video.w) * 4);
        }
        return;
    }
    auto* to = reinterpret_cast<uint8_t*>(target_line(placed.y) + placed.x);
    libyuv::ARGBScaleClip(reinterpret_cast<const uint8_t*>(video_.data()), video_w_ * 4, video_w_, video_h_, to,
                          stride_ * 4, placed.w, placed.h, video.x - placed.x, video.y - placed.y, video.w, video.h,
                          libyuv::kFilterBox);
}

void Compositor::blend(const Rect& area, const std::vector<uint32_t>& ui) {
    for (int32_t y = area.y; y < area.y + area.h; ++y) {
        const uint32_t* from = &ui[static_cast<size_t>(y) * width_ + area.x];
        uint32_t* to = target_line(y) + area.x;
        for (int32_t i = 0; i < area.w; ++i) {
            const uint32_t s = from[i];
            const uint32_t a = s >> 24;
            if (a == 0) continue;
            if (a == 255) {
                to[i] = s;
                continue;
            }
            const uint32_t d = to[i];
            uint32_t out = kBlack;
            for (int shift = 0; shift <= 16; shift += 8) {
                const uint32_t c = (((s >> shift) & 0xFF) * a + ((d >> shift) & 0xFF) * (255 - a) + 127) / 255;
                out |= c << shift;
            }
            to[i] = out;
        }
    }
}

}  // namespace remote::ui
