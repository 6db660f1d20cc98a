/*
 * Finds where a new video picture differs from the last one, tile by tile, and keeps the window
 * areas still to draw: one united rectangle for interface changes and a list of at most 32 for
 * video changes. compose() takes and clears both, grows each area to whole chroma samples when the
 * picture is shown 1:1, and draws it with draw(). draw() fills black around the picture, draws the
 * video, then blends the interface over it. The video is drawn 1:1 by converting YUV straight into
 * the target, or scaled through an ARGB copy of the whole picture that is filled only when needed.
 * resize() also resets the target to the own frame, so set_target must be called again after it.
 */
#include "ui/compositor.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace remote::ui {

namespace {

// Opaque black; blend() also starts from it, so every blended pixel comes out with alpha 0xFF.
constexpr uint32_t kBlack = 0xFF000000;
// More changed areas than this are drawn as one that holds them all.
constexpr size_t kMostAreas = 32;

// The offset is computed in ptrdiff_t so that a large row times stride does not overflow int.
const uint8_t* row(const YuvPicture& p, int plane, int32_t y) {
    return p.planes[plane] + static_cast<ptrdiff_t>(y) * p.strides[plane];
}

// Which tiles of a picture changed: one mark per tile.
class TileMarks {
public:
    // Columns and rows round up, so edge tiles may stick out of the picture: width 100 with tile
    // 32 gives 4 columns, the last covering 4 samples.
    TileMarks(int32_t width, int32_t height, int32_t tile)
        : tile_(tile), columns_((width + tile - 1) / tile), rows_((height + tile - 1) / tile),
          marks_(static_cast<size_t>(columns_) * rows_, 0) {}

    // Marks the tiles of tile row `tile_row` where the rows a and b, of n
    // samples and `per_tile` samples a tile, differ.
    void compare(const uint8_t* a, const uint8_t* b, int32_t n, int32_t per_tile, int32_t tile_row) {
        // Tiles already marked are skipped without a memcmp; the last tile compares only what is
        // left, e.g. n 100, per_tile 32, tx 3 compares 4 samples.
        uint8_t* marks = &marks_[static_cast<size_t>(tile_row) * columns_];
        for (int32_t tx = 0; tx < columns_ && tx * per_tile < n; ++tx) {
            if (marks[tx]) continue;
            const int32_t x = tx * per_tile;
            if (std::memcmp(a + x, b + x, static_cast<size_t>(std::min(per_tile, n - x))) != 0) marks[tx] = 1;
        }
    }

    // The marked tiles as rectangles: runs along each tile row, a run
    // continued downwards while the next row has the same run.
    std::vector<Rect> areas() const {
        struct Run {
            int32_t first, last;  // tile columns
            Rect area;
        };
        std::vector<Rect> out;
        std::vector<Run> open, next;
        for (int32_t ty = 0; ty < rows_; ++ty) {
            next.clear();
            const uint8_t* marks = &marks_[static_cast<size_t>(ty) * columns_];
            for (int32_t tx = 0; tx < columns_; ++tx) {
                if (!marks[tx]) continue;
                const int32_t first = tx;
                while (tx + 1 < columns_ && marks[tx + 1]) ++tx;
                // A run continues a rectangle only with exactly the same columns: columns 2-4 on
                // two rows give one 3x2-tile rectangle, but 2-4 then 2-5 close the first and open
                // a new one.
                auto same = std::find_if(open.begin(), open.end(),
                                         [&](const Run& r) { return r.first == first && r.last == tx; });
                if (same != open.end()) {
                    same->area.h += tile_;
                    next.push_back(*same);
                    // Real runs start at a column of at least 0, so -1 can never be matched again
                    // and keeps the run from being emitted as closed below.
                    same->first = -1;  // taken
                } else {
                    next.push_back(Run{first, tx, Rect{first * tile_, ty * tile_, (tx - first + 1) * tile_, tile_}});
                }
            }
            // Runs of the row above that no run of this row continued end here.
            for (const Run& r : open)
                if (r.first >= 0) out.push_back(r.area);
            std::swap(open, next);
        }
        // Runs still open after the last tile row.
        for (const Run& r : open) out.push_back(r.area);
        return out;
    }

private:
    int32_t tile_, columns_, rows_;
    std::vector<uint8_t> marks_;
};

}  // namespace

Rect unite(const Rect& a, const Rect& b) {
    // Two empty inputs give a zeroed Rect, whatever their coordinates were.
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

std::vector<Rect> changed_tiles(const YuvPicture& before, const YuvPicture& now, int32_t tile) {
    const int32_t w = now.width, h = now.height;
    const int32_t chroma_w = (w + 1) / 2, chroma_h = (h + 1) / 2;
    // The tile is made even and at least 2 (33 becomes 32, 1 becomes 2) so that half a tile is a
    // whole number of chroma samples.
    tile = std::max(2, tile & ~1);
    TileMarks marks(w, h, tile);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* a = row(before, 0, y);
        const uint8_t* b = row(now, 0, y);
        // A whole-row memcmp first, so equal rows cost one compare instead of one per tile.
        if (std::memcmp(a, b, static_cast<size_t>(w)) != 0) marks.compare(a, b, w, tile, y / tile);
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int32_t cy = 0; cy < chroma_h; ++cy) {
            const uint8_t* a = row(before, plane, cy);
            const uint8_t* b = row(now, plane, cy);
            // Both luma rows of a chroma row are in one tile row: the tile is even.
            if (std::memcmp(a, b, static_cast<size_t>(chroma_w)) != 0)
                marks.compare(a, b, chroma_w, tile / 2, 2 * cy / tile);
        }
    }
    std::vector<Rect> areas = marks.areas();
    const Rect picture{0, 0, w, h};
    // Tiles that stick out of the picture are cut back to it.
    for (Rect& r : areas) r = intersect(r, picture);
    if (areas.size() > kMostAreas) {
        Rect all;
        for (const Rect& r : areas) all = unite(all, r);
        areas.assign(1, all);
    }
    return areas;
}

Rect fit_video(int32_t window_w, int32_t window_h, int32_t video_w, int32_t video_h) {
    // With no picture the whole window is the video area, so draw_video paints it all black.
    if (video_w == 0 || video_h == 0) return Rect{0, 0, window_w, window_h};
    bool fits = video_w <= window_w && video_h <= window_h;
    // One spare side within 4 px is enough: 1916x1080 in 1920x1080 sits 1:1 at x 2, but 1280x720
    // is scaled by 1.5 to fill it.
    if (fits && (window_w - video_w <= 4 || window_h - video_h <= 4)) {
        return Rect{(window_w - video_w) / 2, (window_h - video_h) / 2, video_w, video_h};
    }
    // The smaller ratio keeps the aspect: 2560x1440 in 1920x1080 gives scale 0.75 and 1920x1080 at
    // 0,0.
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
    // Any screen memory given earlier is dropped: the target is the own frame again.
    set_target(nullptr, 0);
}

void Compositor::set_picture(const YuvPicture& now, const YuvPicture* before) {
    // An empty picture is ignored; the previous one stays.
    if (now.width <= 0 || now.height <= 0) return;
    std::vector<Rect> areas{Rect{0, 0, now.width, now.height}};
    const bool same_size = now.width == video_w_ && now.height == video_h_;
    // Differences are looked for only when both the current size and `before` match; any other
    // same-size call redraws the whole picture.
    if (same_size && before && before->width == now.width && before->height == now.height) {
        areas = changed_tiles(*before, now);
    } else if (!same_size) {
        video_w_ = now.width;
        video_h_ = now.height;
        video_.clear();
        video_fresh_ = false;
        // The picture may sit elsewhere now.
        if (video_shown_) invalidate_all();
    }
    // Only the plane pointers are kept, so the caller's buffers must stay valid until the next
    // picture.
    picture_ = now;
    // Scaled, the filter reads the picture in ARGB: kept up to date while it
    // is whole; 1:1 the picture is converted straight into the target.
    if (scaled() && video_fresh_) {
        for (const Rect& area : areas) convert(picture_, area, video_.data(), video_w_);
    } else {
        video_fresh_ = false;
    }
    // While the video is hidden, nothing is queued; set_video_shown redraws everything anyway.
    if (video_shown_)
        for (const Rect& area : areas) add_pending_video(picture_to_window(area));
}

void Compositor::add_pending_video(const Rect& area) {
    pending_video_.push_back(area);
    // The 33rd area merges all of them into one.
    if (pending_video_.size() <= kMostAreas) return;
    Rect all;
    for (const Rect& r : pending_video_) all = unite(all, r);
    pending_video_.assign(1, all);
}

void Compositor::clear_picture() {
    picture_ = YuvPicture{};
    video_w_ = 0;
    video_h_ = 0;
    video_.clear();
    video_fresh_ = false;
    // With video_w_ at 0, draw_video paints black wherever it draws.
    if (video_shown_) invalidate_all();
}

void Compositor::set_video_shown(bool shown) {
    if (shown == video_shown_) return;
    video_shown_ = shown;
    invalidate_all();
}

// Changes are united into one rectangle, so two far-apart changes redraw everything between them.
void Compositor::invalidate(const Rect& area) { pending_ui_ = unite(pending_ui_, intersect(area, window_area())); }

void Compositor::invalidate_all() { pending_ui_ = window_area(); }

void Compositor::set_target(uint32_t* pixels, int32_t stride) {
    target_ = pixels ? pixels : frame_.data();
    stride_ = pixels ? stride : width_;
    invalidate_all();
}

bool Compositor::scaled() const {
    const Rect placed = video_rect();
    return placed.w != video_w_ || placed.h != video_h_;
}

Rect Compositor::align_to_picture(const Rect& area) const {
    if (video_w_ == 0 || scaled()) return area;
    const Rect placed = video_rect();
    // Down to an even picture column and row (x - (x & 1) rounds negative ones down too).
    const int32_t px = area.x - placed.x, py = area.y - placed.y;
    // Rounds down to even: placed.x 2 and area.x 5 give px 3 and x 4; area.x -1 gives px -3, and
    // -3 & 1 is 1, so x becomes -2. The right and bottom edges stay where they were.
    const int32_t x = placed.x + px - (px & 1), y = placed.y + py - (py & 1);
    return intersect(Rect{x, y, area.x + area.w - x, area.y + area.h - y}, window_area());
}

Rect Compositor::picture_to_window(const Rect& area) const {
    const Rect placed = video_rect();
    if (!scaled()) return Rect{placed.x + area.x, placed.y + area.y, area.w, area.h};
    // Scaled: the filter reads neighbours, so a margin of one source pixel
    // (in window pixels) and two more for rounding.
    const int32_t margin = placed.w / video_w_ + 2;
    // Multiplies in 64 bits so that v * to cannot overflow before the division.
    auto map = [](int32_t v, int32_t to, int32_t from) { return static_cast<int32_t>(int64_t{v} * to / from); };
    // With a 2560-wide picture in 1920 window pixels the margin is 0 + 2; picture x 64 maps to 48,
    // so the area starts at 46 past placed.x.
    const int32_t x0 = placed.x + map(area.x, placed.w, video_w_) - margin;
    const int32_t y0 = placed.y + map(area.y, placed.h, video_h_) - margin;
    const int32_t x1 = placed.x + map(area.x + area.w, placed.w, video_w_) + margin;
    const int32_t y1 = placed.y + map(area.y + area.h, placed.h, video_h_) + margin;
    // Clipping to the placed picture keeps the margin out of the black border.
    return intersect(Rect{x0, y0, x1 - x0, y1 - y0}, placed);
}

// ---------------------------------------------------------------- drawing

void Compositor::convert(const YuvPicture& p, const Rect& area, uint32_t* out, int32_t out_stride) {
    // The area's left and top are even: its chroma starts on a whole sample.
    const uint8_t* y = p.planes[0] + static_cast<ptrdiff_t>(area.y) * p.strides[0] + area.x;
    // Chroma is halved in both directions; the left and top must be even, or the chroma would
    // start half a sample off.
    const uint8_t* u = p.planes[1] + static_cast<ptrdiff_t>(area.y / 2) * p.strides[1] + area.x / 2;
    const uint8_t* v = p.planes[2] + static_cast<ptrdiff_t>(area.y / 2) * p.strides[2] + area.x / 2;
    // `out` holds a whole picture, so the area is found by its picture coordinates; libyuv takes
    // the stride in bytes.
    auto* to = reinterpret_cast<uint8_t*>(out + static_cast<ptrdiff_t>(area.y) * out_stride + area.x);
    libyuv::I420ToARGB(y, p.strides[0], u, p.strides[1], v, p.strides[2], to, out_stride * 4, area.w, area.h);
}

std::vector<Rect> Compositor::compose(const std::vector<uint32_t>& ui, const Rect& ui_bounds) {
    std::vector<Rect> areas;
    // Areas are not merged, so where interface and video areas overlap, pixels are drawn and
    // reported twice.
    if (!pending_ui_.empty()) areas.push_back(pending_ui_);
    areas.insert(areas.end(), pending_video_.begin(), pending_video_.end());
    pending_ui_ = Rect{};
    pending_video_.clear();
    std::vector<Rect> drawn;
    for (const Rect& area : areas) {
        const Rect inside = align_to_picture(intersect(area, window_area()));
        if (inside.empty()) continue;
        draw(inside, ui, ui_bounds);
        drawn.push_back(inside);
    }
    return drawn;
}

void Compositor::draw(const Rect& area, const std::vector<uint32_t>& ui, const Rect& ui_bounds) {
    draw_video(area);
    // An interface buffer of any other size is not blended at all; only the video is drawn.
    if (ui.size() == static_cast<size_t>(width_) * height_) blend(intersect(area, ui_bounds), ui);
}

void Compositor::draw_video(const Rect& area) {
    const Rect placed = video_rect();
    // With the video hidden or no picture, the whole area is painted black.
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
    if (!scaled()) {
        // Straight from the picture; compose() made the left and top even in it.
        const Rect in_picture{video.x - placed.x, video.y - placed.y, video.w, video.h};
        // The target pointer is moved to the picture's origin so that convert() can address it
        // like a picture-sized buffer with stride_.
        convert(picture_, in_picture, target_line(placed.y) + placed.x, stride_);
        return;
    }
    // The ARGB copy is converted whole only when a scaled draw needs it and it is stale.
    if (!video_fresh_) {
        video_.resize(static_cast<size_t>(video_w_) * video_h_);
        convert(picture_, Rect{0, 0, video_w_, video_h_}, video_.data(), video_w_);
        video_fresh_ = true;
    }
    auto* to = reinterpret_cast<uint8_t*>(target_line(placed.y) + placed.x);
    // The whole copy is scaled to the placed size, but only the clip rectangle, relative to
    // placed, is written.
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
            // Fully transparent pixels are skipped and opaque ones copied, so only partial alpha
            // pays for the arithmetic.
            if (a == 255) {
                to[i] = s;
                continue;
            }
            const uint32_t d = to[i];
            uint32_t out = kBlack;
            for (int shift = 0; shift <= 16; shift += 8) {
                // Adding 127 rounds to nearest: source 255 over 0 at alpha 128 gives (32640 + 127)
                // / 255 = 128. The loop covers the blue, green and red bytes; alpha comes from
                // kBlack.
                const uint32_t c = (((s >> shift) & 0xFF) * a + ((d >> shift) & 0xFF) * (255 - a) + 127) / 255;
                out |= c << shift;
            }
            to[i] = out;
        }
    }
}

}  // namespace remote::ui
