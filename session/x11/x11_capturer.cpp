// Screen capture on X11: MIT-SHM pictures of the root window (XGetImage when
// shared memory cannot be used), XDamage for the change hint, XFixes for the
// cursor and XRandR events for monitor changes.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "session/x11/x11_display.h"
#include "session/x11/x11_layer.h"
#include "session/x11/x11_pixels.h"
#include "transport/input_event.h"

namespace remote {

namespace {

class X11Capturer final : public Capturer {
public:
    explicit X11Capturer(Display* display);
    ~X11Capturer() override;
    X11Capturer(const X11Capturer&) = delete;
    X11Capturer& operator=(const X11Capturer&) = delete;

    bool start(std::string& error);

    bool grab(CaptureFrame& out, std::string& error) override;
    bool grab_until(CaptureFrame& out, std::string& error, std::chrono::steady_clock::time_point deadline) override;
    void set_draw_cursor(bool on) override { draw_cursor_ = on; }
    const CursorImage& cursor() const override { return cursor_; }
    std::vector<Monitor> monitors() const override { return monitors_; }
    bool select_monitor(int index, std::string& error) override;
    int monitor_index() const override { return selected_index_; }
    Monitor monitor() const override { return selected_; }
    uint64_t screen_changes() const override { return screen_changes_; }

private:
    bool open(std::string& error);
    bool make_picture(int width, int height, std::string& error);
    void drop_shm_image();
    bool make_shm_image(int width, int height);
    void drain_events();
    void follow_screen_change();
    void collect_damage();
    bool wait_for_event(std::chrono::steady_clock::time_point until);
    void wait_for_damage(std::chrono::steady_clock::time_point deadline);
    bool copy_screen(std::string& error);
    bool copy_rows(int top, int bottom);
    void update_cursor_image();
    bool place_cursor(bool fresh_picture);
    void restore_under_cursor();
    bool fail_if_lost(std::string& error);

    Display* display_;
    Window root_;
    Visual* visual_;
    int depth_;

    bool shm_usable_ = false;
    XShmSegmentInfo shm_{};
    XImage* shm_image_ = nullptr;
    bool shm_direct_ = false;  // the shared image itself is the picture

    std::vector<uint8_t> buffer_;  // the picture when the shared image is not
    uint8_t* picture_ = nullptr;
    int picture_width_ = 0;
    int picture_height_ = 0;

    int damage_event_ = 0;
    Damage damage_ = 0;
    XserverRegion damage_parts_ = 0;
    bool fixes_ = false;
    int fixes_event_ = 0;
    bool randr_ = false;
    int randr_event_ = 0;

    // Damage taken from the server and not yet copied: whether it touches the
    // picture, and the rows it spans there.
    bool damage_hit_ = false;
    int damage_top_ = 0;
    int damage_bottom_ = 0;
    bool damage_noticed_ = false;  // a damage event came since the last collect_damage

    bool need_copy_ = true;       // the picture does not hold the screen yet
    bool screen_changed_ = false; // monitors or screen size may have changed
    bool cursor_changed_ = true;  // the cursor shape must be read again
    unsigned long cursor_serial_ = 0;
    bool cursor_read_ = false;

    bool draw_cursor_ = true;
    CursorImage cursor_;

    // The cursor as drawn into the picture, with the pixels it covers.
    bool drawn_ = false;
    int drawn_left_ = 0;
    int drawn_top_ = 0;
    int drawn_width_ = 0;
    int drawn_height_ = 0;
    uint64_t drawn_shape_ = 0;
    std::vector<uint8_t> under_;

    std::vector<Monitor> monitors_;
    Monitor selected_;
    int selected_index_ = 0;
    uint64_t screen_changes_ = 0;  // times follow_screen_change changed the list or the selection
};

X11Capturer::X11Capturer(Display* display)
    : display_(display),
      root_(DefaultRootWindow(display)),
      visual_(DefaultVisual(display, DefaultScreen(display))),
      depth_(DefaultDepth(display, DefaultScreen(display))) {}

X11Capturer::~X11Capturer() {
    drop_shm_image();
    if (!x11::display_lost(display_)) {
        if (damage_) XDamageDestroy(display_, damage_);
        if (damage_parts_) XFixesDestroyRegion(display_, damage_parts_);
    }
    x11::close_display(display_);
}

bool X11Capturer::start(std::string& error) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    shm_usable_ = x11::has_extension(display_, "MIT-SHM") && XShmQueryExtension(display_) &&
                  XShmQueryVersion(display_, &major, &minor, &pixmaps);

    if (x11::has_extension(display_, "XFIXES") && XFixesQueryExtension(display_, &event_base, &error_base)) {
        major = 2;
        minor = 0;
        XFixesQueryVersion(display_, &major, &minor);
        if (major >= 2) {
            fixes_ = true;
            fixes_event_ = event_base;
            XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
        }
    }
    if (fixes_ && x11::has_extension(display_, "DAMAGE") && XDamageQueryExtension(display_, &event_base, &error_base)) {
        x11::clear_errors(display_);
        damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
        damage_parts_ = XFixesCreateRegion(display_, nullptr, 0);
        damage_event_ = event_base;
        std::string ignored;
        if (!x11::sync_ok(display_, ignored)) {
            damage_ = 0;
            damage_parts_ = 0;
        }
    }
    if (x11::has_extension(display_, "RANDR") && XRRQueryExtension(display_, &event_base, &error_base)) {
        randr_ = true;
        randr_event_ = event_base;
        XRRSelectInput(display_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    XSelectInput(display_, root_, StructureNotifyMask);

    monitors_ = x11::list_monitors(display_);
    if (monitors_.empty() || fail_if_lost(error)) {
        error = x11::kLostText;
        return false;
    }
    selected_index_ = 0;
    for (size_t i = 0; i < monitors_.size(); ++i) {
        if (monitors_[i].primary) {
            selected_index_ = static_cast<int>(i);
            break;
        }
    }
    selected_ = monitors_[selected_index_];
    if (!open(error)) return false;
    return !fail_if_lost(error);
}

bool X11Capturer::fail_if_lost(std::string& error) {
    if (!x11::display_lost(display_)) return false;
    error = x11::kLostText;
    return true;
}

bool X11Capturer::select_monitor(int index, std::string& error) {
    if (fail_if_lost(error)) return false;
    monitors_ = x11::list_monitors(display_);
    if (index >= static_cast<int>(monitors_.size())) {
        error = "no such monitor";
        return false;
    }
    if (index < 0) {
        selected_index_ = -1;
        selected_ = Monitor{0, 0, 0, 0, false, "all"};
        x11::root_size(display_, selected_.width, selected_.height);
    } else {
        selected_index_ = index;
        selected_ = monitors_[index];
    }
    return open(error);
}

bool X11Capturer::open(std::string& error) {
    need_copy_ = true;
    drawn_ = false;
    return make_picture(selected_.width & ~1, selected_.height & ~1, error);
}

void X11Capturer::drop_shm_image() {
    if (!shm_image_) return;
    if (!x11::display_lost(display_)) {
        XShmDetach(display_, &shm_);
        XSync(display_, False);
    }
    shm_image_->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
    shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{};
    shm_direct_ = false;
}

bool X11Capturer::make_shm_image(int width, int height) {
    XImage* image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return false;
    const size_t size = static_cast<size_t>(image->bytes_per_line) * image->height;
    shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        XDestroyImage(image);
        return false;
    }
    void* address = shmat(shm_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        XDestroyImage(image);
        return false;
    }
    shm_.shmaddr = image->data = static_cast<char*>(address);
    shm_.readOnly = False;
    x11::clear_errors(display_);
    XShmAttach(display_, &shm_);
    std::string ignored;
    const bool attached = x11::sync_ok(display_, ignored);
    // The segment goes away by itself once both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
        image->data = nullptr;
        XDestroyImage(image);
        shmdt(address);
        shm_ = XShmSegmentInfo{};
        return false;
    }
    shm_image_ = image;
    shm_direct_ = x11::is_bgrx(image);
    return true;
}

bool X11Capturer::make_picture(int width, int height, std::string& error) {
    if (width < 2 || height < 2) {
        error = "the monitor is too small to capture";
        return false;
    }
    if (picture_ && width == picture_width_ && height == picture_height_) return true;
    drop_shm_image();
    picture_ = nullptr;
    if (shm_usable_ && !make_shm_image(width, height)) shm_usable_ = false;  // XGetImage from now on
    if (shm_image_ && shm_direct_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        picture_ = reinterpret_cast<uint8_t*>(shm_image_->data);
    } else {
        buffer_.assign(static_cast<size_t>(width) * height * 4, 0);
        picture_ = buffer_.data();
    }
    picture_width_ = width;
    picture_height_ = height;
    return true;
}

void X11Capturer::drain_events() {
    while (!x11::display_lost(display_) && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (fixes_ && event.type == fixes_event_ + XFixesCursorNotify) {
            cursor_changed_ = true;
        } else if (randr_ && (event.type == randr_event_ + RRScreenChangeNotify ||
                              event.type == randr_event_ + RRNotify)) {
            XRRUpdateConfiguration(&event);
            screen_changed_ = true;
        } else if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
            XRRUpdateConfiguration(&event);
            screen_changed_ = true;
        } else if (damage_ && event.type == damage_event_ + XDamageNotify) {
            // Damage notices only say that something changed; the damaged
            // parts are read in collect_damage.
            damage_noticed_ = true;
        }
    }
}

void X11Capturer::follow_screen_change() {
    screen_changed_ = false;
    std::vector<Monitor> list = x11::list_monitors(display_);
    if (list.empty() || x11::display_lost(display_)) return;
    Monitor next = selected_;
    int next_index = selected_index_;
    if (selected_index_ < 0) {
        x11::root_size(display_, next.width, next.height);
    } else {
        // Keep following the same monitor (by name, else by place in the list).
        int found = -1;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].name == selected_.name) {
                found = static_cast<int>(i);
                break;
            }
        }
        if (found < 0) found = std::min<int>(selected_index_, static_cast<int>(list.size()) - 1);
        next_index = found;
        next = list[found];
    }
    const bool same_list = list == monitors_;
    monitors_ = std::move(list);
    if (next == selected_ && next_index == selected_index_) {
        if (!same_list) ++screen_changes_;
        return;
    }
    ++screen_changes_;
    selected_ = next;
    selected_index_ = next_index;
    std::string ignored;
    open(ignored);
}

// Takes what the server has recorded as damaged since the last call and adds
// the part that falls into the picture to damage_hit_ and its rows.
void X11Capturer::collect_damage() {
    damage_noticed_ = false;
    if (!damage_) return;
    XDamageSubtract(display_, damage_, None, damage_parts_);
    int count = 0;
    XRectangle bounds{};
    XRectangle* parts = XFixesFetchRegionAndBounds(display_, damage_parts_, &count, &bounds);
    for (int i = 0; parts && i < count; ++i) {
        const int left = std::max<int>(parts[i].x - selected_.x, 0);
        const int top = std::max<int>(parts[i].y - selected_.y, 0);
        const int right = std::min<int>(parts[i].x + parts[i].width - selected_.x, picture_width_);
        const int bottom = std::min<int>(parts[i].y + parts[i].height - selected_.y, picture_height_);
        if (right <= left || bottom <= top) continue;
        damage_top_ = damage_hit_ ? std::min(damage_top_, top) : top;
        damage_bottom_ = damage_hit_ ? std::max(damage_bottom_, bottom) : bottom;
        damage_hit_ = true;
    }
    if (parts) XFree(parts);
}

// Waits until an event is queued or the time has come; false at the time.
bool X11Capturer::wait_for_event(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    for (;;) {
        if (x11::display_lost(display_)) return false;
        if (XPending(display_) > 0) return true;
        const auto left = until - steady_clock::now();
        if (left <= nanoseconds(0)) return false;
        const auto wait = std::min<nanoseconds>(left, seconds(60));
        const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                               static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::ppoll(&fd, 1, &timeout, nullptr);
    }
}

// Waits for damage that touches the picture, at most until the deadline, and
// then for the burst it belongs to to settle: until no further damage comes
// for a short while, or a little later at most. The server sends the damage
// of what one client sent in one go together, so the quiet time only has to
// cover a client that draws in several flushes; every microsecond of it is
// added to the latency of a single change (500 us took a third of the time
// from a change to the grab on a still screen).
void X11Capturer::wait_for_damage(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    constexpr auto kQuiet = microseconds(150);
    constexpr auto kSettleAtMost = microseconds(4000);
    while (!damage_hit_ && !screen_changed_) {
        if (!wait_for_event(deadline)) return;
        drain_events();
        if (damage_noticed_) collect_damage();
    }
    if (!damage_hit_) return;
    const auto settled_by = std::min(deadline, steady_clock::now() + kSettleAtMost);
    for (;;) {
        const auto quiet_until = std::min(settled_by, steady_clock::now() + kQuiet);
        if (!wait_for_event(quiet_until)) return;
        drain_events();
        if (damage_noticed_) collect_damage();
        if (steady_clock::now() >= settled_by) return;
    }
}

bool X11Capturer::grab_until(CaptureFrame& out, std::string& error, std::chrono::steady_clock::time_point deadline) {
    if (fail_if_lost(error)) return false;
    drain_events();
    if (damage_ && picture_ && !need_copy_ && !screen_changed_) {
        collect_damage();
        wait_for_damage(deadline);
    }
    return grab(out, error);
}

// Copies rows top to bottom - 1 of the monitor into the same rows of the
// shared picture: the server writes into the segment at the offset of the
// image's data. Only where the shared image is the picture itself; false
// when that cannot be done (the caller copies everything instead).
bool X11Capturer::copy_rows(int top, int bottom) {
    if (!shm_image_ || !shm_direct_ || top < 0 || bottom > picture_height_ || bottom <= top) return false;
    XImage band = *shm_image_;
    band.height = bottom - top;
    band.data = shm_image_->data + static_cast<size_t>(top) * shm_image_->bytes_per_line;
    x11::clear_errors(display_);
    return XShmGetImage(display_, root_, &band, selected_.x, selected_.y + top, AllPlanes) && !x11::display_lost(display_);
}

bool X11Capturer::copy_screen(std::string& error) {
    x11::clear_errors(display_);
    if (shm_image_) {
        if (XShmGetImage(display_, root_, shm_image_, selected_.x, selected_.y, AllPlanes)) {
            if (!shm_direct_) x11::convert_to_bgrx(shm_image_, picture_);
            return true;
        }
        if (fail_if_lost(error)) return false;
        std::string text;
        if (!x11::take_error(display_, text)) text = "no reply";
        error = "XShmGetImage failed: " + text;
        screen_changed_ = true;  // most likely the screen shrank under the monitor
        return false;
    }
    XImage* image = XGetImage(display_, root_, selected_.x, selected_.y, static_cast<unsigned>(picture_width_),
                              static_cast<unsigned>(picture_height_), AllPlanes, ZPixmap);
    if (!image) {
        if (fail_if_lost(error)) return false;
        std::string text;
        if (!x11::take_error(display_, text)) text = "no reply";
        error = "XGetImage failed: " + text;
        screen_changed_ = true;
        return false;
    }
    x11::convert_to_bgrx(image, picture_);
    XDestroyImage(image);
    return true;
}

void X11Capturer::update_cursor_image() {
    cursor_changed_ = false;
    if (!fixes_) return;
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    if (!image) {
        cursor_read_ = false;
        cursor_.shape_id = 0;
        cursor_.visible = false;
        return;
    }
    if (cursor_read_ && image->cursor_serial == cursor_serial_) {
        XFree(image);
        return;
    }
    cursor_read_ = true;
    cursor_serial_ = image->cursor_serial;
    const int width = image->width;
    const int height = image->height;
    cursor_.shape_id = image->cursor_serial;
    cursor_.visible = false;
    if (width >= 1 && width <= kMaxCursorSide && height >= 1 && height <= kMaxCursorSide) {
        cursor_.width = width;
        cursor_.height = height;
        cursor_.hot_x = std::min<int>(image->xhot, width - 1);
        cursor_.hot_y = std::min<int>(image->yhot, height - 1);
        if (x11::cursor_pixels_to_bgra(image->pixels, static_cast<size_t>(width) * height, cursor_.pixels)) {
            cursor_.visible = true;
        } else {
            // An all-transparent cursor is how X clients hide the pointer.
            cursor_.shape_id = 0;
            cursor_.pixels.clear();
        }
    }
    XFree(image);
}

void X11Capturer::restore_under_cursor() {
    if (!drawn_) return;
    drawn_ = false;
    const size_t row = static_cast<size_t>(drawn_width_) * 4;
    for (int y = 0; y < drawn_height_; ++y) {
        std::memcpy(picture_ + (static_cast<size_t>(drawn_top_ + y) * picture_width_ + drawn_left_) * 4,
                    under_.data() + y * row, row);
    }
}

// Puts the cursor into the picture at the pointer's place (or takes it out);
// returns true when the picture changed.
bool X11Capturer::place_cursor(bool fresh_picture) {
    if (fresh_picture) drawn_ = false;  // the copy holds no cursor
    bool show = draw_cursor_ && cursor_.visible;
    int left = 0;
    int top = 0;
    if (show) {
        Window root_return = 0;
        Window child = 0;
        int root_x = 0;
        int root_y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display_, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
            show = false;  // the pointer is on another screen
        } else {
            left = root_x - cursor_.hot_x - selected_.x;
            top = root_y - cursor_.hot_y - selected_.y;
        }
    }
    // The visible part of the cursor inside the picture.
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    if (show) {
        x0 = std::max(left, 0);
        y0 = std::max(top, 0);
        x1 = std::min(left + cursor_.width, picture_width_);
        y1 = std::min(top + cursor_.height, picture_height_);
        if (x1 <= x0 || y1 <= y0) show = false;
    }
    if (!show) {
        if (!drawn_) return false;
        restore_under_cursor();
        return true;
    }
    if (drawn_ && drawn_shape_ == cursor_.shape_id && drawn_left_ == x0 && drawn_top_ == y0 &&
        drawn_width_ == x1 - x0 && drawn_height_ == y1 - y0 && !fresh_picture) {
        return false;
    }
    restore_under_cursor();
    drawn_left_ = x0;
    drawn_top_ = y0;
    drawn_width_ = x1 - x0;
    drawn_height_ = y1 - y0;
    drawn_shape_ = cursor_.shape_id;
    const size_t row = static_cast<size_t>(drawn_width_) * 4;
    under_.resize(row * drawn_height_);
    for (int y = 0; y < drawn_height_; ++y) {
        std::memcpy(under_.data() + y * row,
                    picture_ + (static_cast<size_t>(drawn_top_ + y) * picture_width_ + drawn_left_) * 4, row);
    }
    x11::blend_bgra(cursor_.pixels.data(), cursor_.width, cursor_.height, left, top, picture_, picture_width_,
                    picture_height_);
    drawn_ = true;
    return true;
}

bool X11Capturer::grab(CaptureFrame& out, std::string& error) {
    if (fail_if_lost(error)) return false;
    drain_events();
    if (screen_changed_) follow_screen_change();
    if (fail_if_lost(error)) return false;
    if (!picture_) {
        if (!open(error)) return false;
    }

    // Take the damaged parts before copying: a change that lands between the
    // two is in this picture and is reported again by the next grab.
    collect_damage();
    const bool whole = need_copy_ || !damage_;
    const bool damaged = damage_hit_;
    int top = damage_hit_ ? damage_top_ : picture_height_;
    int bottom = damage_hit_ ? damage_bottom_ : 0;
    damage_hit_ = false;
    bool changed = false;
    if (!whole && damaged) {
        // Only the damaged rows and those under the cursor, which comes out
        // first since the rows copied anew may not cover all of it.
        if (drawn_) {
            top = std::min(top, drawn_top_);
            bottom = std::max(bottom, drawn_top_ + drawn_height_);
        }
        restore_under_cursor();
        changed = copy_rows(top, bottom);
    }
    if ((whole || damaged) && !changed) {
        if (!copy_screen(error)) {
            need_copy_ = true;
            return false;
        }
        changed = true;
    }
    const bool fresh = changed;
    need_copy_ = false;
    if (cursor_changed_) update_cursor_image();
    // The cursor's rows before and after placing it.
    if (drawn_) {
        top = std::min(top, drawn_top_);
        bottom = std::max(bottom, drawn_top_ + drawn_height_);
    }
    if (place_cursor(fresh)) changed = true;
    if (drawn_) {
        top = std::min(top, drawn_top_);
        bottom = std::max(bottom, drawn_top_ + drawn_height_);
    }
    if (fail_if_lost(error)) {
        need_copy_ = true;
        return false;
    }

    out.pixels = picture_;
    out.width = picture_width_;
    out.height = picture_height_;
    out.stride = picture_width_ * 4;
    if (damage_) out.dirty = changed ? 1 : 0;
    if (changed && !whole && bottom > top) {
        out.changed_top = top;
        out.changed_bottom = bottom;
    } else {
        out.changed_top = 0;
        out.changed_bottom = -1;
    }
    return true;
}

}  // namespace

std::unique_ptr<Capturer> make_x11_capturer(const std::string& display_name, std::string& error) {
    Display* display = x11::open_display(display_name, error);
    if (!display) return nullptr;
    auto capturer = std::make_unique<X11Capturer>(display);
    if (!capturer->start(error)) return nullptr;
    return capturer;
}

std::unique_ptr<Capturer> make_x11_capturer(std::string& error) { return make_x11_capturer(std::string(), error); }

}  // namespace remote
