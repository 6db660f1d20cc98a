/*
 * Holds the pixel buffer and its Canvas, the screens, and a top layer drawn above whichever screen
 * is active. invalidate gathers dirty rectangles. refresh first settles the layout, then Renderer
 * draws the active screen and then the top layer into each rectangle, and the list goes to the
 * flush callback. Pointer turns positions into pressed, hovered and checked states and press,
 * release and click events, finding targets with object_at and scroll_target. Dying objects report
 * to object_deleted, which clears them from the focus and the pointer.
 */
#include "ui/kit/display.h"

#include <algorithm>

#include "ui/kit/draw.h"
#include "ui/kit/font.h"
#include "ui/kit/layout.h"

namespace remote::ui::kit {

namespace {

class Screen : public Obj {
public:
    // Clicking bare screen space never takes the focus, because on_release focuses only objects
    // with kFlagClickFocusable.
    explicit Screen(Display* d) : Obj(nullptr, d) { flags_ &= ~kFlagClickFocusable; }
    ClassId class_id() const override { return ClassId::Screen; }
};

// Past this many separate dirty rectangles, invalidate repaints the whole display instead, which
// bounds both the join loop and the render passes.
constexpr size_t kMaxInvalidAreas = 32;

int64_t area_size(const Area& a) { return a.empty() ? 0 : int64_t{a.width()} * a.height(); }

Area join(const Area& a, const Area& b) {
    return Area{std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
}

}  // namespace

// ---------------------------------------------------------------- rendering

// Rounded corners that clip the children (clip_corner): the corner squares
// are kept before the children draw and put back afterwards where the
// object's rounded shape does not cover them.
class CornerClip {
public:
    // Must be built before the children draw, since it saves the untouched pixels. The radius is
    // capped at half the shorter side: radius 12 on a 20 x 40 object becomes 10. Only the part of
    // each corner square inside the clip is kept, row by row, in the order apply walks it.
    CornerClip(Canvas& c, const Obj& o, const Area& clip) : canvas_(c), coords_(o.coords()) {
        if (!o.style<bool>(Prop::ClipCorner)) return;
        radius_ = std::min({o.style<int32_t>(Prop::Radius), coords_.width() / 2, coords_.height() / 2});
        if (radius_ <= 0) return;
        const int32_t r = radius_;
        const Area squares[4] = {{coords_.x1, coords_.y1, coords_.x1 + r - 1, coords_.y1 + r - 1},
                                 {coords_.x2 - r + 1, coords_.y1, coords_.x2, coords_.y1 + r - 1},
                                 {coords_.x1, coords_.y2 - r + 1, coords_.x1 + r - 1, coords_.y2},
                                 {coords_.x2 - r + 1, coords_.y2 - r + 1, coords_.x2, coords_.y2}};
        for (const Area& sq : squares) {
            const Area a = sq.intersect(clip);
            if (a.empty()) continue;
            Saved s{a, {}};
            for (int32_t y = a.y1; y <= a.y2; ++y)
                for (int32_t x = a.x1; x <= a.x2; ++x) s.pixels.push_back(c.pixel(x, y));
            saved_.push_back(std::move(s));
        }
    }

    // Mixes each saved pixel with what the children drew by the shape's coverage, every channel
    // including alpha. For example, cover 128 over now 200 and before 0 gives (200*128 + 127)/255
    // = 100. The clip is left on the last square, so the caller must set it again.
    void apply() {
        for (const Saved& s : saved_) {
            canvas_.set_clip(s.area);
            size_t i = 0;
            for (int32_t y = s.area.y1; y <= s.area.y2; ++y) {
                for (int32_t x = s.area.x1; x <= s.area.x2; ++x, ++i) {
                    const uint32_t cover = rounded_cover(coords_, radius_, x, y);
                    if (cover == 255) continue;
                    const uint32_t now = canvas_.pixel(x, y), before = s.pixels[i];
                    uint32_t out = 0;
                    for (int shift = 0; shift < 32; shift += 8) {
                        const uint32_t n = (now >> shift) & 0xFF, b = (before >> shift) & 0xFF;
                        out |= ((n * cover + b * (255 - cover) + 127) / 255) << shift;
                    }
                    canvas_.clear(Area{x, y, x, y}, out);
                }
            }
        }
    }

private:
    struct Saved {
        Area area;
        std::vector<uint32_t> pixels;
    };
    Canvas& canvas_;
    Area coords_;
    int32_t radius_ = 0;
    std::vector<Saved> saved_;
};

class Renderer {
public:
    explicit Renderer(Canvas& c) : canvas_(c) {}

    // Draws the object and then its children in index order, so later children lie on top. The
    // object is culled when its box, widened by ext_draw_size, misses the clip, unless its
    // overflow is visible.
    void draw_tree(Obj* o, const Area& clip, uint32_t parent_opa) {
        if (o->has_flag(kFlagHidden)) return;
        const int32_t e = o->ext_draw_size();
        const Area& co = o->coords_;
        const Area vis{co.x1 - e, co.y1 - e, co.x2 + e, co.y2 + e};
        if (vis.intersect(clip).empty() && !o->has_flag(kFlagOverflowVisible)) return;
        // Opacity multiplies down the tree: 128 under 255 gives 128, and a child at 128 under that
        // gives 128*128/255 = 64. At 2 or less the whole subtree is skipped.
        const uint32_t opa = parent_opa * o->style<Opa>(Prop::Opa) / 255;
        if (opa <= 2) return;  // invisible: skip the subtree
        DrawContext ctx{&canvas_, clip, static_cast<Opa>(opa)};
        canvas_.set_clip(clip);
        o->draw_main(ctx);
        canvas_.set_clip(clip);
        // A false result ends this object's drawing here, children and scrollbar included.
        if (!o->send_event(EventCode::DrawMain, &ctx)) return;
        const Area child_clip = o->has_flag(kFlagOverflowVisible) ? clip : clip.intersect(co);
        if (!child_clip.empty() && !o->children_.empty()) {
            // Built before the children and applied after them, so rounded corners cut the whole
            // subtree.
            CornerClip corners(canvas_, *o, child_clip);
            for (size_t i = 0; i < o->children_.size(); ++i) draw_tree(o->children_[i].get(), child_clip, opa);
            corners.apply();
        }
        canvas_.set_clip(clip);
        draw_scrollbar(o, static_cast<Opa>(opa));
    }

private:
    void draw_scrollbar(Obj* o, Opa opa) {
        if (!o->has_flag(kFlagScrollable)) return;
        const int32_t total = o->scroll_height();
        const int32_t h = o->height();
        if (total <= h || h <= 0) return;
        const int32_t w = o->style<int32_t>(Prop::Width, kPartScrollbar);
        if (w <= 0) return;
        const RectDesc d = rect_desc(*o, kPartScrollbar);
        const int32_t side = o->style<int32_t>(Prop::PadRight, kPartScrollbar);
        const int32_t top = o->style<int32_t>(Prop::PadTop, kPartScrollbar);
        const int32_t bottom = o->style<int32_t>(Prop::PadBottom, kPartScrollbar);
        const int32_t track = h - top - bottom;
        const int32_t len = std::max<int32_t>(w * 2, static_cast<int32_t>(int64_t{track} * h / total));
        const int32_t max_scroll = total - h;
        // Example: height 400, content 1000, pads 4 and 4, width 4. The track is 392 and the
        // length max(8, 392*400/1000 = 156) = 156. At scroll_y 300 of 600, the bar starts 4 +
        // (392-156)*300/600 = 122 below the top.
        const int32_t pos = static_cast<int32_t>(int64_t{track - len} * o->scroll_y_ / std::max(1, max_scroll));
        const Area& c = o->coords_;
        const Area bar{c.x2 - side - w + 1, c.y1 + top + pos, c.x2 - side, c.y1 + top + pos + len - 1};
        draw_rect(canvas_, bar, d, static_cast<Opa>(opa * o->style<Opa>(Prop::Opa, kPartScrollbar) / 255), nullptr);
    }

    Canvas& canvas_;
};

// Default look of any object: its main part's rectangle, with shadows taken from the display's
// shared cache.
void Obj::draw_main(DrawContext& ctx) {
    draw_rect(*ctx.canvas, coords_, rect_desc(*this, kPartMain), ctx.opa, &display_->shadow_cache());
}

// Width of the widest wrapped line; height of n lines plus n-1 gaps, so 3 lines of 20 with
// line_space 4 give 68. A null font gives an empty size.
Size text_size(std::string_view text, const Font* font, int32_t letter_space, int32_t line_space, int32_t max_width) {
    if (font == nullptr) return {};
    const auto lines = wrap_text(text, *font, letter_space, max_width);
    Size s;
    for (std::string_view l : lines) s.w = std::max(s.w, font->text_width(l, letter_space));
    const int32_t n = static_cast<int32_t>(lines.size());
    s.h = n * font->line_height() + std::max(0, n - 1) * line_space;
    return s;
}

// ---------------------------------------------------------------- display

Display::Display(Kit& kit, int32_t width, int32_t height)
    : kit_(kit),
      width_(width),
      height_(height),
      buffer_(static_cast<size_t>(width) * height, 0),
      canvas_(buffer_.data(), width, height, width),
      pointer_(*this),
      shadows_(std::make_unique<ShadowCache>()) {
    // The top layer is not in screens_, takes no clicks or scrolls itself, and is drawn after the
    // active screen in every area.
    top_ = std::make_unique<Screen>(this);
    top_->flags_ &= ~(kFlagClickable | kFlagScrollable);
    top_->coords_ = Area{0, 0, width - 1, height - 1};
    // A new display starts with one empty active screen, fully invalid.
    active_ = create_screen();
    invalidate_all();
}

Display::~Display() {
    // The timer's callback captures this, so the timer goes before the display does.
    if (refresh_timer_ != nullptr) kit_.timer_delete(refresh_timer_);
    // Objects tell the display when they go: empty everything first.
    top_.reset();
    screens_.clear();
}

void Display::set_resolution(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
    buffer_.assign(static_cast<size_t>(width) * height, 0);
    // The canvas is rebuilt because assign may move the buffer; the old dirty areas are dropped
    // since they were clipped to the old size.
    canvas_ = Canvas(buffer_.data(), width, height, width);
    invalid_.clear();
    invalidate_all();
    mark_layout_dirty();
}

Obj* Display::create_screen() {
    screens_.push_back(std::make_unique<Screen>(this));
    Obj* s = screens_.back().get();
    s->coords_ = Area{0, 0, width_ - 1, height_ - 1};
    mark_layout_dirty();
    return s;
}

void Display::load_screen(Obj* screen) {
    if (screen == active_) return;
    active_ = screen;
    // The focus survives only on the new screen or on the top layer.
    if (focused_ != nullptr && focused_->screen() != screen && focused_->screen() != top_.get()) focus(nullptr);
    mark_layout_dirty();
    invalidate_all();
}

void Display::screen_deleted(Obj* screen) {
    if (screen == top_.get()) return;
    if (screen == active_) active_ = nullptr;
    auto it = std::find_if(screens_.begin(), screens_.end(), [screen](const auto& p) { return p.get() == screen; });
    if (it == screens_.end()) return;
    // The screen leaves screens_ before it is destroyed, so calls its destruction makes into the
    // display find the list without it.
    std::unique_ptr<Obj> s = std::move(*it);
    screens_.erase(it);
    invalidate_all();
    s.reset();
}

void Display::object_deleted(Obj* o) {
    pointer_.forget(o);
    if (focused_ == o) focused_ = nullptr;
}

// The old object loses its focus states and hears on_focus_changed before Defocused; the new one
// gains kStateFocused and hears on_focus_changed, then Focused. A handler that moves the focus
// elsewhere cuts the rest short.
void Display::focus(Obj* o) {
    if (o == focused_) return;
    Obj* old = focused_;
    focused_ = o;
    if (old != nullptr) {
        old->remove_state(kStateFocused | kStateFocusKey);
        old->on_focus_changed();
        if (focused_ != o) return;  // a handler moved the focus on
        old->send_event(EventCode::Defocused);
    }
    if (o != nullptr && focused_ == o) {
        o->add_state(kStateFocused);
        o->on_focus_changed();
        auto alive = o->handle();
        o->send_event(EventCode::Focused);
        // The handle tells whether the Focused handler deleted the object before it is scrolled
        // into view.
        if (!alive.expired() && focused_ == o && o->has_flag(kFlagScrollOnFocus)) o->scroll_to_view();
    }
}

void Display::invalidate(const Area& area) {
    // Parts off the display are cut away, and an area already inside a kept one adds nothing.
    const Area a = area.intersect(Area{0, 0, width_ - 1, height_ - 1});
    if (a.empty()) return;
    for (const Area& old : invalid_)
        if (old.intersect(a) == a) return;  // already covered
    invalid_.push_back(a);
    // Join areas while the joined one costs no more than the two apart.
    bool joined = true;
    // Restarts after every join because erasing shifts the indices. {0,0,9,9} and {10,0,19,9} join
    // into {0,0,19,9}, 200 pixels for 100 + 100. {0,0,9,9} and {50,50,59,59} stay apart, since
    // their box of 3600 costs more than 200.
    while (joined) {
        joined = false;
        for (size_t i = 0; i < invalid_.size() && !joined; ++i) {
            for (size_t j = i + 1; j < invalid_.size() && !joined; ++j) {
                const Area u = join(invalid_[i], invalid_[j]);
                if (area_size(u) <= area_size(invalid_[i]) + area_size(invalid_[j])) {
                    invalid_[i] = u;
                    invalid_.erase(invalid_.begin() + static_cast<ptrdiff_t>(j));
                    joined = true;
                }
            }
        }
    }
    if (invalid_.size() > kMaxInvalidAreas) {
        invalid_.clear();
        invalid_.push_back(Area{0, 0, width_ - 1, height_ - 1});
    }
}

void Display::update_layout() {
    // in_layout_ keeps a handler that calls update_layout from starting a nested pass.
    if (!layout_dirty_ || in_layout_) return;
    in_layout_ = true;
    // Size-changed handlers may change the layout again; a few rounds settle
    // any sane page, and a handler that keeps resizing cannot hang the loop.
    for (int round = 0; round < 4 && layout_dirty_; ++round) {
        layout_dirty_ = false;
        // Weak handles, so an object deleted by an earlier size handler is skipped rather than
        // called.
        std::vector<std::weak_ptr<Obj*>> resized;
        // Screens and the top layer take the display's size; a new size is
        // a size change of theirs too (pages that reflow by window width).
        const Area full{0, 0, width_ - 1, height_ - 1};
        auto fit = [&](Obj* s) {
            if (s->coords_.width() != full.width() || s->coords_.height() != full.height())
                resized.push_back(s->alive_);
            s->coords_ = full;
            Layout::arrange(s, resized);
        };
        for (auto& s : screens_) fit(s.get());
        fit(top_.get());
        // Handlers run only after every screen and the top layer are arranged, so they see
        // finished coordinates.
        for (auto& h : resized) {
            if (auto p = h.lock()) {
                (*p)->on_size_changed();
                (*p)->send_event(EventCode::SizeChanged);
            }
        }
    }
    // After the fourth round, any layout still marked dirty is dropped until the next
    // mark_layout_dirty.
    layout_dirty_ = false;
    in_layout_ = false;
}

std::vector<Area> Display::refresh() {
    update_layout();
    // Taking the list first sends invalidations made while drawing to the next refresh. The clear
    // is needed because a moved-from vector's contents are unspecified.
    std::vector<Area> areas = std::move(invalid_);
    invalid_.clear();
    for (const Area& a : areas) render_area(a);
    canvas_.set_clip(canvas_.bounds());
    // The flush callback is called only when something was drawn; the areas also go back to the
    // caller.
    if (flush_ && !areas.empty()) flush_(areas);
    return areas;
}

// Whether the screen paints every pixel of the area opaquely with its own
// background, so that clearing the area first would be wasted.
static bool covers_opaquely(const Obj* screen, const Area& a) {
    // A rounded or translucent screen leaves pixels unpainted or partly painted, so it does not
    // count.
    return screen != nullptr && !screen->has_flag(kFlagHidden) && screen->style<Opa>(Prop::Opa) == kOpaCover &&
           screen->style<Opa>(Prop::BgOpa) == kOpaCover && screen->style<int32_t>(Prop::Radius) == 0 &&
           screen->coords().intersect(a) == a;
}

void Display::render_area(const Area& a) {
    canvas_.set_clip(a);
    // Otherwise the area starts as transparent 0, so nothing drawn means see-through.
    if (!covers_opaquely(active_, a)) canvas_.clear(a, 0);
    Renderer r(canvas_);
    if (active_ != nullptr) r.draw_tree(active_, a, 255);
    r.draw_tree(top_.get(), a, 255);
}

void Display::set_refresh_period(uint32_t ms) {
    if (refresh_timer_ != nullptr) kit_.timer_delete(refresh_timer_);
    refresh_timer_ = nullptr;
    if (ms > 0) refresh_timer_ = kit_.timer_create([this](Timer*) { refresh(); }, ms);
}

namespace {
bool hit(const Obj* o, int32_t x, int32_t y, int32_t ext) {
    const Area& c = o->coords();
    return Area{c.x1 - ext, c.y1 - ext, c.x2 + ext, c.y2 + ext}.contains(x, y);
}

// Children are tried last to first, the reverse of drawing order, so the topmost wins. The object
// itself counts only when clickable, enabled and not a root, and its widened click area is tried
// only after all its children missed.
Obj* search(Obj* o, int32_t x, int32_t y) {
    if (o->has_flag(kFlagHidden)) return nullptr;
    const bool inside = hit(o, x, y, 0);
    // Children outside the object are cut off unless it lets them overflow.
    if (inside || o->has_flag(kFlagOverflowVisible)) {
        for (int32_t i = static_cast<int32_t>(o->child_count()) - 1; i >= 0; --i)
            if (Obj* f = search(o->child(i), x, y)) return f;
    }
    if (o->has_flag(kFlagClickable) && !o->has_state(kStateDisabled) && o->parent() != nullptr &&
        hit(o, x, y, o->ext_click_area()))
        return o;
    return nullptr;
}

Obj* deepest(Obj* o, int32_t x, int32_t y) {
    if (o->has_flag(kFlagHidden)) return nullptr;
    const bool inside = hit(o, x, y, 0);
    if (inside || o->has_flag(kFlagOverflowVisible)) {
        for (int32_t i = static_cast<int32_t>(o->child_count()) - 1; i >= 0; --i)
            if (Obj* f = deepest(o->child(i), x, y)) return f;
    }
    return inside ? o : nullptr;
}
}  // namespace

Obj* Display::deepest_at(int32_t x, int32_t y) const {
    // The top layer itself is see-through: only its children count.
    for (int32_t i = static_cast<int32_t>(top_->child_count()) - 1; i >= 0; --i)
        if (Obj* f = deepest(top_->child(i), x, y)) return f;
    return active_ != nullptr ? deepest(active_, x, y) : nullptr;
}

// Walks up from the innermost object to the first scrollable ancestor that can still move the way
// the drag goes. Dragging down (dy > 0) needs content above; dragging up needs content below. A dy
// of 0 finds nothing.
Obj* Display::scroll_target(int32_t x, int32_t y, int32_t dy) const {
    for (Obj* o = deepest_at(x, y); o != nullptr && dy != 0; o = o->parent()) {
        if (!o->has_flag(kFlagScrollable)) continue;
        if (dy > 0 ? o->scroll_top() > 0 : o->scroll_bottom() > 0) return o;
    }
    return nullptr;
}

Obj* Display::object_at(int32_t x, int32_t y) const {
    // The widened click areas count too: try them after the plain search.
    if (Obj* f = search(top_.get(), x, y)) return f;
    if (active_ != nullptr) {
        if (Obj* f = search(active_, x, y)) return f;
        // search never returns a root, so the active screen is checked here, within its plain box
        // only.
        if (active_->has_flag(kFlagClickable) && hit(active_, x, y, 0)) return active_;
    }
    return nullptr;
}

// ---------------------------------------------------------------- pointer

void Pointer::forget(Obj* o) {
    if (scroll_obj_ == o) scroll_obj_ = nullptr;
    if (active_ == o) active_ = nullptr;
    if (hovered_ == o) hovered_ = nullptr;
}

void Pointer::move(int32_t x, int32_t y) { set(x, y, down_); }

// Layout is settled before any hit test so coordinates are current. A change of the held state is
// a press or a release, and a move while held is a drag. Hover changes only while nothing is held.
void Pointer::set(int32_t x, int32_t y, bool pressed) {
    const bool moved = x != x_ || y != y_;
    x_ = x;
    y_ = y;
    display_.update_layout();
    if (pressed && !down_) {
        down_ = true;
        on_press(display_.object_at(x, y));
    } else if (!pressed && down_) {
        down_ = false;
        on_release();
    } else if (pressed && moved) {
        on_drag();
    }
    if (!down_) update_hover(display_.object_at(x, y));
}

void Pointer::update_hover(Obj* found) {
    if (found == hovered_) return;
    if (hovered_ != nullptr) hovered_->remove_state(kStateHovered);
    hovered_ = found;
    if (hovered_ != nullptr) hovered_->add_state(kStateHovered);
}

void Pointer::on_press(Obj* found) {
    active_ = found;
    press_x_ = x_;
    press_y_ = y_;
    scroll_obj_ = nullptr;
    scrolled_ = false;
    if (found == nullptr) return;
    found->add_state(kStatePressed);
    found->send_event(EventCode::Pressed);
}

void Pointer::on_drag() {
    // Far enough vertically, a press on scrollable content scrolls it
    // (the content follows the pointer) and will not click.
    if (!scrolled_ && std::abs(y_ - press_y_) >= kScrollLimit) {
        scroll_obj_ = display_.scroll_target(press_x_, press_y_, y_ - press_y_);
        if (scroll_obj_ != nullptr) {
            scrolled_ = true;
            drag_y_ = press_y_;
            if (active_ != nullptr && active_->has_state(kStatePressed)) {
                active_->remove_state(kStatePressed);
                Obj* a = active_;
                if (!a->send_event(EventCode::PressLost)) return;
            }
        }
    }
    if (scroll_obj_ != nullptr) {
        scroll_obj_->scroll_by(0, y_ - drag_y_);
        drag_y_ = y_;
        return;
    }
    if (active_ == nullptr || scrolled_) return;
    const bool inside = hit(active_, x_, y_, active_->ext_click_area());
    // Only crossing the click area's edge changes anything; moving back in sets pressed again
    // without an event.
    if (inside == active_->has_state(kStatePressed)) return;
    active_->set_state(kStatePressed, inside);
    if (!inside) active_->send_event(EventCode::PressLost);
}

// On a click the order is Released, then focus, then for checkable objects the toggled state and
// ValueChanged, then on_clicked and Clicked. A false event result or a deleted object stops the
// chain.
void Pointer::on_release() {
    Obj* o = active_;
    active_ = nullptr;
    scroll_obj_ = nullptr;
    if (o == nullptr) return;
    // A click needs the release inside the object that was pressed, and no scrolling.
    const bool inside = hit(o, x_, y_, o->ext_click_area()) && !scrolled_;
    o->remove_state(kStatePressed);
    auto alive = o->handle();
    if (!o->send_event(EventCode::Released) || !inside) return;
    if (o->has_flag(kFlagClickFocusable)) display_.focus(o);
    if (alive.expired()) return;
    if (o->has_flag(kFlagCheckable)) {
        o->set_state(kStateChecked, !o->has_state(kStateChecked));
        if (!o->send_event(EventCode::ValueChanged)) return;
    }
    o->on_clicked();
    if (alive.expired()) return;
    o->send_event(EventCode::Clicked);
}

}  // namespace remote::ui::kit
