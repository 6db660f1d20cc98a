// One top-level SDL window of the desktop application: the interface is drawn
// by the kit straight into a full-window ARGB8888 buffer, composed on the CPU
// over the remote screen's video and put on the screen through the window's
// own surface (shared memory on X11), only where something changed. The
// window also keeps a small thumbnail of the last picture for the device
// book.
//
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/compositor.h"
#include "ui/kit/canvas.h"
#include "ui/kit/display.h"

struct SDL_Window;
struct SDL_Surface;
struct AVFrame;

namespace remote::ui {

struct PointerSample {
    int32_t x = 0;
    int32_t y = 0;
    uint8_t pressed = 0;  // 1 = button down
    friend bool operator==(const PointerSample&, const PointerSample&) = default;
};

// Pointer samples waiting for the kit's next read. Motion is coalesced: of a
// run of samples with the same pressed state only the first and the newest
// are kept, so every press and release survives and a fast mouse does not
// grow the queue.
class PointerQueue {
public:
    // x and y are clamped into a width x height window.
    void push(int32_t x, int32_t y, bool pressed, int32_t width, int32_t height);
    // Makes the oldest queued sample the last one (when there is any) and
    // reports the last sample in out. True when more samples wait: read again.
    bool read(PointerSample& out);
    // After a resize: the last point is kept inside the new size and
    // whatever was queued is dropped.
    void fit(int32_t width, int32_t height);

    const std::vector<PointerSample>& queued() const { return queue_; }
    const PointerSample& last() const { return last_; }

private:
    std::vector<PointerSample> queue_;
    PointerSample last_;
};

// The smallest rectangle of a width x height ARGB buffer that holds every
// pixel whose alpha is not 0; w and h 0 when there is none.
Rect visible_bounds(const std::vector<uint32_t>& pixels, int32_t width, int32_t height);

// The thumbnail's size for a picture: at most 320 x 240 with the picture's
// aspect. False for pictures smaller than 16 in either direction.
bool thumbnail_size(int32_t picture_w, int32_t picture_h, int32_t& w, int32_t& h);

// A thumbnail: B, G, R, 255 per pixel, rows without padding.
struct Thumbnail {
    std::vector<uint8_t> bgra;
    int32_t width = 0;
    int32_t height = 0;
};

// Samples the picture into the thumbnail (BT.601 limited range, a rounded
// 2 x 2 luma mean at each sample). False, with the thumbnail unchanged, when
// the picture is too small.
bool make_thumbnail(const YuvPicture& picture, Thumbnail& thumbnail);

// When the thumbnail is taken again: at once when there is none, else once
// 2000 ms have passed since the last one (millisecond ticks that wrap).
class ThumbnailSchedule {
public:
    static constexpr uint32_t kPeriodMs = 2000;
    // True when a thumbnail is due now; the time is then remembered.
    bool take(bool have_thumbnail, uint32_t now_ms);

private:
    uint32_t last_ms_ = 0;
};

class Window {
public:
    // Millisecond ticks; SDL_GetTicks unless a test gives its own.
    using Clock = std::function<uint32_t()>;
    // Told when the interface's buffer was replaced (at creation and on every
    // resize), before the old buffer is freed: the kit's display draws into
    // canvas() from then on and redraws all of it.
    using SurfaceListener = std::function<void(Window&)>;

    explicit Window(Clock clock = {});
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // flags 0 means resizable. On failure error holds SDL's text; the SDL
    // window, if made, is released by the destructor.
    bool create(int32_t w, int32_t h, const char* title, std::string& error, uint32_t flags, int32_t x, int32_t y);
    // A window with its interface buffer and no SDL window: nothing of it
    // reaches the display, and it gets no events.
    void create_offscreen(int32_t w, int32_t h) { allocate_surface(w, h); }
    // On the window's size-change events; a zero size or the current size
    // changes nothing.
    void resize(int32_t w, int32_t h);
    void set_surface_listener(SurfaceListener listener) { surface_listener_ = std::move(listener); }

    // Gives the window its kit display (after create): the display draws the
    // interface, what it redraws is copied into the window's buffer, and it
    // follows the window's size. The kit's timer handler reads the pointer
    // queue and refreshes the display every refresh_ms.
    void attach(kit::Kit& kit, uint32_t refresh_ms = 16);
    kit::Display* display() const { return display_.get(); }
    // The kit's pointer read: every queued sample goes to the display's
    // pointer, oldest first (presses and releases one by one).
    void feed_pointer();

    // Mouse motion and buttons of this window, for the kit's pointer.
    void push_pointer(int32_t x, int32_t y, bool pressed);
    // The kit's pointer read: see PointerQueue::read.
    bool read_pointer(PointerSample& out) { return pointers_.read(out); }

    // The kit's drawing surface over the window's buffer.
    kit::Canvas canvas() { return kit::Canvas(pixels_.data(), width_, height_, width_); }
    // The kit finished drawing; last marks the end of a refresh. Without the
    // areas the kit names, all of the window is taken as redrawn.
    void on_flush(bool last);

    // Takes ownership of a decoded picture (planar YUV 4:2:0) and shows it
    // under the interface while video is shown. Pictures in any other form
    // are dropped.
    void show_frame(AVFrame* frame);
    bool copy_thumbnail(std::vector<uint8_t>& out, int32_t& w, int32_t& h) const;
    // The session ended: no picture, no thumbnail.
    void clear_video();
    void set_video_shown(bool shown);
    bool video_shown() const { return compositor_.video_shown(); }
    // Where the video is drawn in the window (also maps window points to the picture).
    Rect video_rect() const { return compositor_.video_rect(); }

    // Draws what changed since the last present and puts it on the screen;
    // false when nothing did.
    bool present();
    // The window was uncovered: the next present puts all of it on the screen.
    void expose() { expose_ = true; }
    // What the last present put on the screen.
    const std::vector<Rect>& presented_areas() const { return presented_; }

    SDL_Window* sdl_window() const { return window_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t video_width() const { return compositor_.video_width(); }
    int32_t video_height() const { return compositor_.video_height(); }
    const PointerQueue& pointers() const { return pointers_; }

private:
    struct FrameFree {
        void operator()(AVFrame* frame) const;
    };

    void allocate_surface(int32_t w, int32_t h);
    void update_thumbnail(const YuvPicture& picture);
    // Composes into this surface from now on: in its own memory when it
    // takes the picture as it is, else into the compositor's frame.
    void use_surface(SDL_Surface& surface);
    // Copies the areas of the compositor's frame to the surface.
    void copy_to_surface(SDL_Surface& surface, const std::vector<Rect>& areas);

    // What the composition was last set up for.
    struct SurfaceKey {
        const SDL_Surface* surface = nullptr;
        const void* pixels = nullptr;
        int32_t w = 0, h = 0;
        bool in_place = false;
        friend bool operator==(const SurfaceKey&, const SurfaceKey&) = default;
    };

    Clock clock_;
    SurfaceListener surface_listener_;
    SDL_Window* window_ = nullptr;
    SurfaceKey surface_key_;
    Thumbnail thumbnail_;
    ThumbnailSchedule thumbnail_schedule_;
    std::vector<uint32_t> pixels_;  // width x height, 0xAARRGGBB
    int32_t width_ = 0;
    int32_t height_ = 0;
    Compositor compositor_;
    // The last picture shown: the next one is compared with it.
    std::unique_ptr<AVFrame, FrameFree> last_frame_;
    bool ui_dirty_ = false;
    bool expose_ = false;
    std::vector<Rect> presented_;
    // The part of the interface's buffer that is not fully transparent: over
    // the video only that part is blended. Empty (w 0) when nothing shows.
    Rect ui_bounds_;
    PointerQueue pointers_;
    // Declared last: goes first, while the buffer it flushes into still exists.
    std::unique_ptr<kit::Display> display_;
    kit::Timer* pointer_timer_ = nullptr;  // the display's input read
};

// Asks the X11 window manager to keep a shown window above the others
// (_NET_WM_STATE_ABOVE), without activating it. Nothing for a hidden window
// or another video driver.
void keep_on_top(SDL_Window* window);

}  // namespace remote::ui
