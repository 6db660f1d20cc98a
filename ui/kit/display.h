// A display: a pixel buffer of the window's size, its screens and top layer,
// the invalidated areas still to redraw, and its pointer device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ui/kit/canvas.h"
#include "ui/kit/obj.h"

namespace remote::ui::kit {

class ShadowCache;

// The display's one pointer (LVGL's pointer input device), fed with
// synthetic or window events and processed at once.
class Pointer {
public:
    explicit Pointer(Display& d) : display_(d) {}
    void move(int32_t x, int32_t y);
    void press() { set(x_, y_, true); }
    void release() { set(x_, y_, false); }
    // One reading of the device: position and whether the button is down.
    void set(int32_t x, int32_t y, bool pressed);

    int32_t x() const { return x_; }
    int32_t y() const { return y_; }
    bool pressed() const { return down_; }
    Obj* active() const { return active_; }
    Obj* hovered() const { return hovered_; }
    // The object a drag is scrolling, if any.
    Obj* scrolling() const { return scroll_obj_; }
    // How far a press must move before it scrolls instead of clicking.
    static constexpr int32_t kScrollLimit = 10;
    // Called by the display when an object goes away.
    void forget(Obj* o);

private:
    void update_hover(Obj* found);
    void on_press(Obj* found);
    void on_release();
    void on_drag();

    Display& display_;
    int32_t x_ = 0, y_ = 0;
    bool down_ = false;
    Obj* active_ = nullptr;   // the object pressed, until release
    Obj* hovered_ = nullptr;
    Obj* scroll_obj_ = nullptr;  // scrolled by the current drag
    int32_t press_x_ = 0, press_y_ = 0, drag_y_ = 0;
    bool scrolled_ = false;   // this press became a scroll: no click
};

class Display {
public:
    Display(Kit& kit, int32_t width, int32_t height);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    Kit& kit() const { return kit_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Changes the size: the buffer is reallocated and everything redrawn.
    void set_resolution(int32_t width, int32_t height);

    // A new screen (not shown until loaded). The display owns it; del() deletes it.
    Obj* create_screen();
    void load_screen(Obj* screen);
    Obj* active_screen() const { return active_; }
    // Always above the active screen (LVGL's top layer).
    Obj* top_layer() const { return top_.get(); }

    // The object the pointer would reach at the point (clickable, topmost), or null.
    Obj* object_at(int32_t x, int32_t y) const;
    // The topmost visible object at the point, clickable or not.
    Obj* deepest_at(int32_t x, int32_t y) const;
    // From the object at the point up through its parents, the first
    // scrollable one that can still move its content by dy (dy > 0: towards
    // the top of the content), or null. The mouse wheel and drags use it.
    Obj* scroll_target(int32_t x, int32_t y, int32_t dy) const;
    Pointer& pointer() { return pointer_; }
    Obj* focused() const { return focused_; }
    void focus(Obj* o);

    // The frame (ARGB8888, straight alpha, stride = width); areas the screen
    // does not paint stay transparent.
    Canvas& canvas() { return canvas_; }
    const std::vector<uint32_t>& pixels() const { return buffer_; }

    void invalidate(const Area& a);
    void invalidate_all() { invalidate(Area{0, 0, width_ - 1, height_ - 1}); }
    const std::vector<Area>& invalid_areas() const { return invalid_; }
    bool layout_dirty() const { return layout_dirty_; }
    void mark_layout_dirty() { layout_dirty_ = true; }
    // Lays out what changed and redraws the invalidated areas; returns them.
    // The flush callback (when set) gets them too (LVGL's flush_cb, direct mode).
    std::vector<Area> refresh();
    void set_flush_cb(std::function<void(const std::vector<Area>&)> cb) { flush_ = std::move(cb); }
    // Refreshes from the kit's timer handler at this period (0 stops it).
    void set_refresh_period(uint32_t ms);

    void update_layout();
    ShadowCache& shadow_cache() { return *shadows_; }

private:
    friend class Obj;
    void object_deleted(Obj* o);
    void screen_deleted(Obj* screen);
    void render_area(const Area& a);

    Kit& kit_;
    int32_t width_, height_;
    std::vector<uint32_t> buffer_;
    Canvas canvas_;
    std::vector<std::unique_ptr<Obj>> screens_;
    std::unique_ptr<Obj> top_;
    Obj* active_ = nullptr;
    Obj* focused_ = nullptr;
    Pointer pointer_;
    std::vector<Area> invalid_;
    bool layout_dirty_ = true;
    bool in_layout_ = false;
    std::unique_ptr<ShadowCache> shadows_;
    std::function<void(const std::vector<Area>&)> flush_;
    Timer* refresh_timer_ = nullptr;
};

}  // namespace remote::ui::kit
