/*
 * Pointer samples are clamped and coalesced in a queue that the kit's timer drains into the
 * display's pointer, oldest first. Decoded 4:2:0 frames go to the compositor along with the
 * previous frame for comparison, and on a schedule a BGRA thumbnail at most 320 x 240 is sampled
 * from them. The kit's display draws the interface into its own buffer; its flush callback copies
 * the redrawn areas into pixels_, invalidates them in the compositor and marks the interface
 * dirty. present then recomputes the interface's visible bounds, binds the compositor to the
 * window surface or to its own frame, composes, and sends SDL only the changed rectangles clipped
 * to the surface. attach needs a sized buffer from create or create_offscreen, and
 * allocate_surface calls the listener so the display follows every resize.
 */
#include "ui/window.h"

#include <cstring>

#include <SDL.h>

#include <algorithm>
#include <cstddef>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace remote::ui {

// ---------------------------------------------------------------- pointer

void PointerQueue::push(int32_t x, int32_t y, bool pressed, int32_t width, int32_t height) {
    // max(width, 1) - 1 keeps the clamp range valid for a zero size; with width 800, x = -5
    // becomes 0 and x = 900 becomes 799.
    PointerSample sample{std::clamp(x, 0, std::max(width, 1) - 1), std::clamp(y, 0, std::max(height, 1) - 1),
                         static_cast<uint8_t>(pressed ? 1 : 0)};
    if (!queue_.empty()) {
        // With one sample queued, the one before it is last_, the sample already read, so a run of
        // equal states is judged across reads too.
        uint8_t before_last = queue_.size() >= 2 ? queue_[queue_.size() - 2].pressed : last_.pressed;
        // Queue [up A, up B] plus up C becomes [up A, up C]; queue [down, up] plus up is appended,
        // since the run of ups has just begun, so every change of state keeps its own sample.
        if (sample.pressed == queue_.back().pressed && sample.pressed == before_last) {
            queue_.back() = sample;
            return;
        }
    }
    queue_.push_back(sample);
}

// An empty queue leaves last_ as it was, so out repeats the previous sample and false is returned.
bool PointerQueue::read(PointerSample& out) {
    if (!queue_.empty()) {
        last_ = queue_.front();
        queue_.erase(queue_.begin());
    }
    out = last_;
    return !queue_.empty();
}

// Only clamped from above: resize calls this only with positive sizes.
void PointerQueue::fit(int32_t width, int32_t height) {
    last_.x = std::min(last_.x, width - 1);
    last_.y = std::min(last_.y, height - 1);
    queue_.clear();
}

// ---------------------------------------------------------------- thumbnail

bool thumbnail_size(int32_t picture_w, int32_t picture_h, int32_t& w, int32_t& h) {
    if (picture_w < 16 || picture_h < 16) return false;
    // c is the height at width 320, in 64 bits against overflow: 1920 x 1080 gives 180, so 320 x
    // 180; 1080 x 1920 gives 568, so the width becomes 1080 * 240 / 1920 = 135 and the size 135 x
    // 240.
    int64_t c = int64_t{picture_h} * 320 / picture_w;
    if (c <= 240) {
        w = 320;
        h = static_cast<int32_t>(std::max<int64_t>(1, c));
    } else {
        w = static_cast<int32_t>(std::max<int64_t>(1, int64_t{picture_w} * 240 / picture_h));
        h = 240;
    }
    return true;
}

namespace {

uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

uint8_t sample(const YuvPicture& p, int plane, int32_t x, int32_t y) {
    return p.planes[plane][static_cast<ptrdiff_t>(y) * p.strides[plane] + x];
}

// Source row or column of thumbnail sample i of n over a size of `size`,
// leaving room for the 2 x 2 mean.
int32_t source_index(int32_t size, int32_t i, int32_t n) {
    // The centre of cell i: size 1080, n 180, i 0 gives 3; the min keeps s + 1 inside the plane.
    auto s = static_cast<int32_t>(size * (i + 0.5) / n);
    return std::min(s, size - 2);
}

}  // namespace

bool make_thumbnail(const YuvPicture& picture, Thumbnail& thumbnail) {
    int32_t w = 0, h = 0;
    if (!thumbnail_size(picture.width, picture.height, w, h)) return false;
    thumbnail.bgra.resize(static_cast<size_t>(w) * h * 4);
    uint8_t* out = thumbnail.bgra.data();
    for (int32_t i = 0; i < h; ++i) {
        int32_t sy = source_index(picture.height, i, h);
        for (int32_t j = 0; j < w; ++j) {
            int32_t sx = source_index(picture.width, j, w);
            // Adding 2 before the shift by 2 rounds the mean to nearest.
            int32_t luma = (sample(picture, 0, sx, sy) + sample(picture, 0, sx + 1, sy) + sample(picture, 0, sx, sy + 1) +
                            sample(picture, 0, sx + 1, sy + 1) + 2) >>
                           2;
            // Coefficients scaled by 256, with 128 added before each shift by 8 to round: luma 235
            // with neutral chroma gives (65262 + 128) >> 8 = 255.
            int32_t y = 298 * (luma - 16);
            // The chroma planes have half the resolution, so the sample's own chroma sits at half
            // its coordinates.
            int32_t u = sample(picture, 1, sx / 2, sy / 2) - 128;
            int32_t v = sample(picture, 2, sx / 2, sy / 2) - 128;
            *out++ = clamp_byte((y + 516 * u + 128) >> 8);
            *out++ = clamp_byte((y - 100 * u - 208 * v + 128) >> 8);
            *out++ = clamp_byte((y + 409 * v + 128) >> 8);
            *out++ = 255;
        }
    }
    thumbnail.width = w;
    thumbnail.height = h;
    return true;
}

bool ThumbnailSchedule::take(bool have_thumbnail, uint32_t now_ms) {
    // Unsigned subtraction survives the tick counter wrapping: last 4294967000, now 100 gives 396,
    // not yet due.
    if (have_thumbnail && now_ms - last_ms_ < kPeriodMs) return false;
    last_ms_ = now_ms;
    return true;
}

// ---------------------------------------------------------------- window

Window::Window(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return static_cast<uint32_t>(SDL_GetTicks()); };
}

void Window::FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

Window::~Window() {
    // The timer's callback captures this, so it goes first; the display then goes before the SDL
    // window.
    if (pointer_timer_) display_->kit().timer_delete(pointer_timer_);
    display_.reset();
    if (window_) SDL_DestroyWindow(window_);
}

bool Window::create(int32_t w, int32_t h, const char* title, std::string& error, uint32_t flags, int32_t x,
                    int32_t y) {
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // The window's own surface, never a texture behind it: on X11 that is an
    // image in shared memory, of which a present sends only what changed.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");

    // flags 0 means a resizable window.
    window_ = SDL_CreateWindow(title, x, y, w, h, flags ? flags : static_cast<uint32_t>(SDL_WINDOW_RESIZABLE));
    if (!window_) {
        error = SDL_GetError();
        return false;
    }
    // The surface is asked for once here so that its failure is reported by create.
    if (!SDL_GetWindowSurface(window_)) {
        error = SDL_GetError();
        return false;
    }
    allocate_surface(w, h);
    return true;
}

void Window::allocate_surface(int32_t w, int32_t h) {
    std::vector<uint32_t> old = std::move(pixels_);
    pixels_.assign(static_cast<size_t>(w) * h, 0);
    width_ = w;
    height_ = h;
    compositor_.resize(w, h);
    // A cleared key makes the next present rebind the compositor; the bounds return when a redraw
    // sets ui_dirty_.
    surface_key_ = SurfaceKey{};
    ui_bounds_ = Rect{};
    // The kit takes the new buffer (and redraws it whole) before the old one goes.
    if (surface_listener_) surface_listener_(*this);
}

void Window::resize(int32_t w, int32_t h) {
    if (w <= 0 || h <= 0 || (w == width_ && h == height_)) return;
    allocate_surface(w, h);
    // Pointers are fitted after the buffer so queued points from the old size are dropped.
    pointers_.fit(w, h);
}

void Window::attach(kit::Kit& kit, uint32_t refresh_ms) {
    // The display starts at the buffer's current size, which needs create or create_offscreen
    // first.
    display_ = std::make_unique<kit::Display>(kit, width_, height_);
    display_->set_flush_cb([this](const std::vector<kit::Area>& areas) {
        const std::vector<uint32_t>& from = display_->pixels();
        const int32_t w = display_->width();
        for (const kit::Area& a : areas) {
            // Clipped to both sizes, which differ between a resize and set_resolution: x2 1000
            // with display width 1280 and window width 800 becomes 799.
            const int32_t x1 = std::max(a.x1, 0), x2 = std::min(a.x2, std::min(w, width_) - 1);
            const int32_t y1 = std::max(a.y1, 0), y2 = std::min(a.y2, std::min(display_->height(), height_) - 1);
            if (x2 < x1 || y2 < y1) continue;
            for (int32_t y = y1; y <= y2; ++y)
                std::memcpy(&pixels_[static_cast<size_t>(y) * width_ + x1], &from[static_cast<size_t>(y) * w + x1],
                            static_cast<size_t>(x2 - x1 + 1) * 4);
            compositor_.invalidate(Rect{x1, y1, x2 - x1 + 1, y2 - y1 + 1});
        }
        ui_dirty_ = true;
    });
    display_->set_refresh_period(refresh_ms);
    pointer_timer_ = kit.timer_create([this](kit::Timer*) { feed_pointer(); }, refresh_ms);
    // Replaces any listener set before, so display resolution follows every later buffer change.
    set_surface_listener([this](Window&) {
        if (display_) display_->set_resolution(width_, height_);
    });
}

void Window::feed_pointer() {
    if (!display_ || pointers_.queued().empty()) return;
    PointerSample s;
    bool more = true;
    // read returns true while samples remain; queue [press, release] gives two calls, so both
    // reach the display in order.
    while (more) {
        more = pointers_.read(s);
        display_->pointer().set(s.x, s.y, s.pressed != 0);
    }
}

void Window::push_pointer(int32_t x, int32_t y, bool pressed) { pointers_.push(x, y, pressed, width_, height_); }

void Window::on_flush(bool last) {
    if (!last) return;
    ui_dirty_ = true;
    // The kit names no areas here, so the whole window is composed again.
    compositor_.invalidate_all();
}

void Window::update_thumbnail(const YuvPicture& picture) {
    if (thumbnail_schedule_.take(!thumbnail_.bgra.empty(), clock_())) make_thumbnail(picture, thumbnail_);
}

namespace {

YuvPicture picture_of(const AVFrame& frame) {
    YuvPicture picture;
    for (int p = 0; p < 3; ++p) {
        picture.planes[p] = frame.data[p];
        picture.strides[p] = frame.linesize[p];
    }
    picture.width = frame.width;
    picture.height = frame.height;
    return picture;
}

}  // namespace

void Window::show_frame(AVFrame* frame) {
    // Owned before the checks, so every early return frees the frame.
    std::unique_ptr<AVFrame, FrameFree> owned(frame);
    if (!frame) return;
    // Only planar 4:2:0 with all three planes is read; anything else (a
    // hardware frame, another layout) would be read out of its bounds.
    bool planar420 = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
    if (!planar420 || frame->width <= 0 || frame->height <= 0 || !frame->data[0] || !frame->data[1] ||
        !frame->data[2])
        return;
    const YuvPicture picture = picture_of(*frame);
    if (last_frame_) {
        const YuvPicture before = picture_of(*last_frame_);
        // before points into last_frame_'s planes, which stay alive until owned replaces it below.
        compositor_.set_picture(picture, &before);
    } else {
        compositor_.set_picture(picture, nullptr);
    }
    update_thumbnail(picture);
    last_frame_ = std::move(owned);
}

bool Window::copy_thumbnail(std::vector<uint8_t>& out, int32_t& w, int32_t& h) const {
    if (thumbnail_.bgra.empty()) return false;
    out = thumbnail_.bgra;
    w = thumbnail_.width;
    h = thumbnail_.height;
    return true;
}

void Window::clear_video() {
    last_frame_.reset();
    compositor_.clear_picture();
    // With the thumbnail empty, the schedule takes the next picture's at once.
    thumbnail_ = Thumbnail{};
}

void Window::set_video_shown(bool shown) {
    compositor_.set_video_shown(shown);
}

Rect visible_bounds(const std::vector<uint32_t>& pixels, int32_t width, int32_t height) {
    // top -1 marks that no visible row was found yet.
    int32_t top = -1, bottom = -1, left = width, right = -1;
    for (int32_t y = 0; y < height; ++y) {
        const uint32_t* row = &pixels[static_cast<size_t>(y) * width];
        int32_t first = 0;
        while (first < width && (row[first] >> 24) == 0) ++first;
        if (first == width) continue;
        int32_t last = width - 1;
        while ((row[last] >> 24) == 0) --last;
        if (top < 0) top = y;
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    if (top < 0) return Rect{};
    // Visible rows 10 to 19 and columns 5 to 24 give {5, 10, 20, 10}.
    return Rect{left, top, right - left + 1, bottom - top + 1};
}

bool Window::present() {
    // Cleared first so that every false return reports nothing presented.
    presented_.clear();
    if (!window_) return false;
    if (ui_dirty_) {
        ui_dirty_ = false;
        // Scanning the whole buffer is only needed after the kit redrew something.
        ui_bounds_ = visible_bounds(pixels_, width_, height_);
    }
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) return false;
    // Bound before the pending check so a new or resized surface is in use before any compose.
    use_surface(*surface);
    if (!compositor_.pending() && !expose_) return false;
    std::vector<Rect> areas = compositor_.compose(pixels_, ui_bounds_);
    // In-place composition already wrote the surface; otherwise the compositor's own frame is
    // copied into it.
    if (!surface_key_.in_place) copy_to_surface(*surface, areas);
    // After an expose the whole window is sent, as the surface already holds every pixel.
    if (expose_) areas.assign(1, Rect{0, 0, width_, height_});
    expose_ = false;
    // The surface follows the window's real size, which may be ahead of the
    // last size change this window was told of.
    const Rect bounds{0, 0, std::min(width_, surface->w), std::min(height_, surface->h)};
    std::vector<SDL_Rect> rects;
    for (const Rect& area : areas) {
        const Rect r = intersect(area, bounds);
        if (r.empty()) continue;
        rects.push_back(SDL_Rect{r.x, r.y, r.w, r.h});
        presented_.push_back(r);
    }
    if (!rects.empty()) SDL_UpdateWindowSurfaceRects(window_, rects.data(), static_cast<int>(rects.size()));
    return !presented_.empty();
}

void Window::use_surface(SDL_Surface& surface) {
    // The common case: the surface holds 32-bit pixels in the interface's
    // order (the fourth byte unused or alpha) at the window's size, and the
    // picture is composed right there, with no copy.
    const bool in_place = (surface.format->format == SDL_PIXELFORMAT_RGB888 ||
                           surface.format->format == SDL_PIXELFORMAT_ARGB8888) &&
                          surface.w == width_ && surface.h == height_ && surface.pitch % 4 == 0 &&
                          !SDL_MUSTLOCK(&surface);
    // The pixels pointer and size are in the key, so a surface recreated at the same address still
    // rebinds.
    const SurfaceKey key{&surface, surface.pixels, surface.w, surface.h, in_place};
    if (key == surface_key_) return;
    surface_key_ = key;
    // The stride is in pixels; in_place guarantees the pitch divides by 4.
    compositor_.set_target(in_place ? static_cast<uint32_t*>(surface.pixels) : nullptr, surface.pitch / 4);
}

void Window::copy_to_surface(SDL_Surface& surface, const std::vector<Rect>& areas) {
    const Rect bounds{0, 0, std::min(width_, surface.w), std::min(height_, surface.h)};
    // If locking fails nothing is copied, though present still sends the rectangles.
    if (SDL_MUSTLOCK(&surface) && SDL_LockSurface(&surface) != 0) return;
    const std::vector<uint32_t>& frame = compositor_.frame();
    for (const Rect& area : areas) {
        const Rect r = intersect(area, bounds);
        if (r.empty()) continue;
        // The compositor's frame is width_ pixels wide, hence the source pitch of width_ * 4
        // below.
        const uint32_t* from = &frame[static_cast<size_t>(r.y) * width_ + r.x];
        auto* to = static_cast<uint8_t*>(surface.pixels) + static_cast<ptrdiff_t>(r.y) * surface.pitch +
                   static_cast<ptrdiff_t>(r.x) * surface.format->BytesPerPixel;
        SDL_ConvertPixels(r.w, r.h, SDL_PIXELFORMAT_ARGB8888, from, width_ * 4, surface.format->format, to,
                          surface.pitch);
    }
    if (SDL_MUSTLOCK(&surface)) SDL_UnlockSurface(&surface);
}

}  // namespace remote::ui
