// The picture of one window, composed on the CPU: the remote screen's video
// (planar YUV 4:2:0, BT.601 limited range) in its place, black around it and
// the interface (ARGB with straight alpha) blended over all of it.
//
// Only what changed is drawn again: a new picture is compared with the one
// before it and only the area where they differ is converted, an interface
// refresh names its areas, and compose() hands back the rectangles it drew,
// so that the screen is updated there and nowhere else. A small change on a
// large remote screen then costs a small conversion and a small copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace remote::ui {

struct Rect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The smallest rectangle holding both; an empty rectangle adds nothing.
Rect unite(const Rect& a, const Rect& b);
// What both hold; empty (w and h 0) when nothing.
Rect intersect(const Rect& a, const Rect& b);

// A planar YUV 4:2:0 picture (chroma planes (width + 1) / 2 x (height + 1) / 2).
struct YuvPicture {
    const uint8_t* planes[3] = {};
    int strides[3] = {};
    int32_t width = 0;
    int32_t height = 0;
};

// Where two pictures of the same size differ, in tiles of `tile` x `tile`
// luma samples (an even number): rectangles of whole tiles, clipped to the
// picture, that hold every differing luma sample and the luma area of every
// differing chroma sample; none when the pictures are equal. Far apart
// changes stay apart (a small change and a refined area elsewhere do not
// make one large rectangle); past 32 rectangles, one holds them all.
std::vector<Rect> changed_tiles(const YuvPicture& before, const YuvPicture& now, int32_t tile = 32);

// Where a video_w x video_h picture goes in a window_w x window_h window:
// 1:1 when it fits with at most 4 px to spare on a side, else scaled to fit
// (up or down) and centred. No picture: the whole window.
Rect fit_video(int32_t window_w, int32_t window_h, int32_t video_w, int32_t video_h);

class Compositor {
public:
    // The window's size; all of it is drawn again.
    void resize(int32_t w, int32_t h);

    // A new picture. With `before` (the last picture, of the same size) only
    // where the two differ is drawn again; without it, all of it. The
    // picture's planes are read until the next set_picture or clear_picture.
    void set_picture(const YuvPicture& now, const YuvPicture* before);
    // No picture any more: black under the interface.
    void clear_picture();
    void set_video_shown(bool shown);
    bool video_shown() const { return video_shown_; }

    // The interface changed in `area` (window coordinates).
    void invalidate(const Rect& area);
    void invalidate_all();
    bool pending() const { return !pending_ui_.empty() || !pending_video_.empty(); }

    // Draws every pending area into the target (see set_target) from the
    // video and `ui` (the interface, width x height, 0xAARRGGBB with straight
    // alpha; only its `ui_bounds` are blended, the rest is taken as
    // transparent) and answers the rectangles it drew. Nothing is pending
    // afterwards.
    std::vector<Rect> compose(const std::vector<uint32_t>& ui, const Rect& ui_bounds);

    // Where compose() draws from now on: `pixels`, rows of `stride` pixels
    // for the window's size (the screen's own memory), or with null the
    // compositor's own frame(). All of it is drawn again there.
    void set_target(uint32_t* pixels, int32_t stride);
    // The picture composed without a target: width x height, 0xFFRRGGBB.
    const std::vector<uint32_t>& frame() const { return frame_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t video_width() const { return video_w_; }
    int32_t video_height() const { return video_h_; }
    // Where the video is drawn in the window.
    Rect video_rect() const { return fit_video(width_, height_, video_w_, video_h_); }

private:
    Rect window_area() const { return Rect{0, 0, width_, height_}; }
    // The picture is not shown 1:1.
    bool scaled() const;
    // Shown 1:1, an area grown to start on an even picture column and row
    // (whole chroma samples); else the area as it is.
    Rect align_to_picture(const Rect& area) const;
    // The window pixels that show picture pixels in `area` (picture coordinates).
    Rect picture_to_window(const Rect& area) const;
    // Converts an area of the picture (even left and top) into `out`, rows of
    // out_stride pixels that hold the whole picture.
    static void convert(const YuvPicture& picture, const Rect& area, uint32_t* out, int32_t out_stride);
    void add_pending_video(const Rect& area);
    void draw(const Rect& area, const std::vector<uint32_t>& ui, const Rect& ui_bounds);
    void draw_video(const Rect& area);
    void blend(const Rect& area, const std::vector<uint32_t>& ui);
    uint32_t* target_line(int32_t y) const { return target_ + static_cast<ptrdiff_t>(y) * stride_; }

    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<uint32_t> frame_;
    uint32_t* target_ = nullptr;  // frame_ or the screen's memory
    int32_t stride_ = 0;
    YuvPicture picture_;  // the caller's, see set_picture
    int32_t video_w_ = 0;
    int32_t video_h_ = 0;
    // The picture in ARGB, video_w_ x video_h_, for scaling; video_fresh_
    // when it holds all of the current picture.
    std::vector<uint32_t> video_;
    bool video_fresh_ = false;
    bool video_shown_ = false;
    // Window areas to draw again: what the interface and what the video changed.
    Rect pending_ui_;
    std::vector<Rect> pending_video_;
};

}  // namespace remote::ui
