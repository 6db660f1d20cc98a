/*
 * Implements the object tree that widgets are built on. Each object owns its children through
 * unique_ptr, keeps the display it belongs to, and holds its flags, states, styles, event
 * handlers, coordinates and vertical scroll offset. Changes that may move or resize something call
 * mark_layout_dirty on the display. Visual changes call invalidate, which only reaches the display
 * for an object on the active screen or top layer, often once before and once after the change, so
 * both the old and new look are redrawn. alive_ is a shared pointer to the object; weak handles to
 * it expire on destruction, and event dispatch and async deletion use them to detect objects
 * destroyed underneath them.
 */
#include "ui/kit/obj.h"

#include <algorithm>
#include <cstdio>

#include "ui/kit/display.h"
#include "ui/kit/font.h"

namespace remote::ui::kit {

// A child always takes its parent's display, so the display argument only counts for parent-less
// objects; alive_ stays valid until the destructor resets it.
Obj::Obj(Obj* parent, Display* display)
    : parent_(parent), display_(parent != nullptr ? parent->display_ : display), alive_(std::make_shared<Obj*>(this)) {}

// The display argument is nullptr here, so the object gets its display from the parent.
Obj* Obj::create(Obj* parent) { return adopt(parent, new Obj(parent, nullptr)); }

// A plain container: all styles dropped, sized to its content, and neither clickable nor
// scrollable.
Obj* Obj::create_bare(Obj* parent) {
    Obj* o = create(parent);
    o->remove_style_all();
    o->set_size(kSizeContent, kSizeContent);
    o->remove_flag(kFlagClickable | kFlagScrollable);
    return o;
}

// Children are destroyed without Delete events here; alive_ is reset last, so handles to this
// object stay valid while the children are torn down.
Obj::~Obj() {
    // Children first, while this object is still whole.
    delete_children_now();
    if (display_ != nullptr) display_->object_deleted(this);
    kit().anim_delete(this);
    alive_.reset();
}

Kit& Obj::kit() const { return display_->kit(); }

// Used for dump output; an id outside the switch gives "?".
const char* Obj::class_name() const {
    switch (class_id()) {
        case ClassId::Obj: return "obj";
        case ClassId::Screen: return "screen";
        case ClassId::Label: return "label";
        case ClassId::Image: return "image";
        case ClassId::Switch: return "switch";
        case ClassId::Textarea: return "textarea";
        case ClassId::Spinner: return "spinner";
        case ClassId::Arc: return "arc";
        case ClassId::Bar: return "bar";
    }
    return "?";
}

// ---------------------------------------------------------------- tree

Obj* Obj::screen() {
    Obj* o = this;
    while (o->parent_ != nullptr) o = o->parent_;
    return o;
}

// A negative index counts from the end, e.g. -1 with 3 children gives 2; anything out of range
// gives nullptr.
Obj* Obj::child(int32_t index) const {
    const int32_t n = static_cast<int32_t>(children_.size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) return nullptr;
    return children_[static_cast<size_t>(index)].get();
}

// 0 for a root, -1 if the parent's list does not hold this object.
int32_t Obj::index() const {
    if (parent_ == nullptr) return 0;
    const auto& c = parent_->children_;
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].get() == this) return static_cast<int32_t>(i);
    return -1;
}

namespace {
// Delete handlers run for the object, then its descendants (LVGL's order).
void send_delete_events(Obj* o) {
    // The handle is taken first so that, if a Delete handler destroys o, the walk stops instead of
    // touching its children; child_count is re-read each step for the same reason.
    auto handle = o->handle();
    o->send_event(EventCode::Delete);
    if (handle.expired()) return;
    for (int32_t i = 0; i < static_cast<int32_t>(o->child_count()); ++i) send_delete_events(o->child(i));
}
}  // namespace

// Setting deleting_ makes a del() reached during destruction return at once.
void Obj::delete_children_now() {
    // Taken out first: handlers must not see half-deleted siblings in the list.
    std::vector<std::unique_ptr<Obj>> kids = std::move(children_);
    children_.clear();
    for (auto& k : kids) k->deleting_ = true;
    kids.clear();
}

// Unlike delete_children_now, each removed child gets its Delete events; the invalidate comes
// first, while the children still occupy the screen area.
void Obj::clean() {
    invalidate();
    std::vector<std::unique_ptr<Obj>> kids = std::move(children_);
    children_.clear();
    for (auto& k : kids) {
        k->deleting_ = true;
        send_delete_events(k.get());
    }
    kids.clear();
    mark_layout_dirty();
}

// deleting_ turns repeated or re-entrant calls into no-ops. The object is moved out of its
// parent's list before the events, so handlers already see it detached; self.reset() then runs the
// destructor, which removes the descendants.
void Obj::del() {
    if (deleting_ || this == display_->top_layer()) return;  // the top layer lives as long as the display
    deleting_ = true;
    invalidate();
    if (parent_ == nullptr) {
        send_delete_events(this);
        display_->screen_deleted(this);  // destroys this
        return;
    }
    auto& siblings = parent_->children_;
    auto it = std::find_if(siblings.begin(), siblings.end(), [this](const auto& p) { return p.get() == this; });
    std::unique_ptr<Obj> self = std::move(*it);
    siblings.erase(it);
    parent_->mark_layout_dirty();
    send_delete_events(this);
    self.reset();
}

// If the object is destroyed before the queued call runs, lock() fails and nothing happens.
void Obj::delete_async() {
    std::weak_ptr<Obj*> h = alive_;
    kit().async_call([h] {
        if (auto p = h.lock()) (*p)->del();
    });
}

// Negative indexes count from the end, and the result is clamped into the list: with 4 children,
// -1 and 10 both give 3. Erasing and then inserting into the shortened list leaves the object
// exactly at that index.
void Obj::move_to_index(int32_t index) {
    if (parent_ == nullptr) return;
    auto& c = parent_->children_;
    const int32_t n = static_cast<int32_t>(c.size());
    if (index < 0) index += n;
    index = std::clamp(index, 0, n - 1);
    const int32_t from = this->index();
    if (from == index) return;
    std::unique_ptr<Obj> self = std::move(c[static_cast<size_t>(from)]);
    c.erase(c.begin() + from);
    c.insert(c.begin() + index, std::move(self));
    invalidate();
    parent_->mark_layout_dirty();
}

// No-op for a null target, the current parent, or a screen; the object is appended as the new
// parent's last child.
void Obj::set_parent(Obj* parent) {
    if (parent == nullptr || parent == parent_ || parent_ == nullptr) return;
    invalidate();
    auto& c = parent_->children_;
    auto it = std::find_if(c.begin(), c.end(), [this](const auto& p) { return p.get() == this; });
    std::unique_ptr<Obj> self = std::move(*it);
    c.erase(it);
    parent_->mark_layout_dirty();
    parent_ = parent;
    parent->children_.push_back(std::move(self));
    parent->mark_layout_dirty();
}

// ---------------------------------------------------------------- flags and states

void Obj::add_flag(uint32_t f) {
    if (has_flag(f)) return;
    // Hidden is invalidated before it is set, because invalidate does nothing for a hidden object;
    // remove_flag invalidates only after clearing it for the same reason.
    if ((f & kFlagHidden) != 0) invalidate();
    flags_ |= f;
    mark_layout_dirty();
}

void Obj::remove_flag(uint32_t f) {
    if ((flags_ & f) == 0) return;
    flags_ &= ~f;
    if ((f & kFlagHidden) != 0) invalidate();
    mark_layout_dirty();
}

// Pointer moves change hovered and pressed states often; the layout is only
// redone when a style for the changed states can move or resize something.
bool Obj::states_affect_layout(uint16_t changed) const {
    for (const LocalStyle& l : local_styles_)
        if ((selector_state(l.sel) & changed) != 0 && l.style.affects_layout()) return true;
    for (const AddedStyle& a : added_styles_)
        if ((selector_state(a.sel) & changed) != 0 && a.style->affects_layout()) return true;
    return false;
}

void Obj::add_state(uint16_t s) {
    if (has_state(s)) return;
    // changed holds only the newly set bits: state pressed plus s = pressed|hovered gives hovered.
    const uint16_t changed = static_cast<uint16_t>(s & ~state_);
    invalidate();
    state_ = static_cast<uint16_t>(state_ | s);
    invalidate();
    if (states_affect_layout(changed)) mark_layout_dirty();
}

void Obj::remove_state(uint16_t s) {
    if ((state_ & s) == 0) return;
    // changed holds only the bits that are really being cleared.
    const uint16_t changed = static_cast<uint16_t>(s & state_);
    invalidate();
    state_ = static_cast<uint16_t>(state_ & ~s);
    invalidate();
    if (states_affect_layout(changed)) mark_layout_dirty();
}

// ---------------------------------------------------------------- events

void Obj::add_event_cb(EventCb cb, EventCode code, void* user_data) {
    // Handlers run in the order they were added.
    handlers_.push_back(Handler{std::move(cb), code, user_data});
}

// Matching handlers (same code or All) run on the target, then on each ancestor while the current
// object has kFlagEventBubble; Delete and DrawMain never bubble. Returns false if a handler
// destroyed the object being processed, and true otherwise, including when a handler set stop.
bool Obj::send_event(EventCode code, void* param) {
    Event e;
    e.code = code;
    e.target = this;
    e.param = param;
    Obj* cur = this;
    while (cur != nullptr) {
        std::weak_ptr<Obj*> alive = cur->alive_;
        e.current_target = cur;
        // By index: a handler may add handlers.
        for (size_t i = 0; i < cur->handlers_.size(); ++i) {
            const Handler& h = cur->handlers_[i];
            if (h.code != code && h.code != EventCode::All) continue;
            e.user_data = h.user_data;
            // Copied before the call, since the handler list may be destroyed with its object
            // during the call.
            EventCb cb = h.cb;  // the handler may be destroyed with its object
            cb(e);
            if (alive.expired()) return false;
            if (e.stop) return true;
        }
        if (!cur->has_flag(kFlagEventBubble) || code == EventCode::Delete || code == EventCode::DrawMain) break;
        cur = cur->parent_;
    }
    return true;
}

// ---------------------------------------------------------------- styles

void Obj::add_style(const Style* style, Selector sel) {
    invalidate();
    added_styles_.push_back(AddedStyle{style, sel});
    invalidate();
    mark_layout_dirty();
}

void Obj::remove_style(const Style* style, Selector sel) {
    invalidate();
    // Removes every entry with this style and selector, duplicates included.
    std::erase_if(added_styles_, [&](const AddedStyle& a) { return a.style == style && a.sel == sel; });
    mark_layout_dirty();
}

void Obj::remove_style_all() {
    invalidate();
    added_styles_.clear();
    local_styles_.clear();
    mark_layout_dirty();
}

void Obj::set_local_style(Prop p, StyleValue v, Selector sel) {
    invalidate();
    // There is one local style per selector; new properties merge into it.
    auto it = std::find_if(local_styles_.begin(), local_styles_.end(), [sel](const LocalStyle& l) { return l.sel == sel; });
    if (it == local_styles_.end()) {
        local_styles_.push_back(LocalStyle{sel, Style{}});
        it = local_styles_.end() - 1;
    }
    it->style.set(p, v);
    invalidate();
    mark_layout_dirty();
}

StyleValue Obj::style_get(Prop p, uint32_t part) const { return style_get_in(p, part, state_); }

// A style applies only for the exact part and when its state bits are a subset of the given state.
// Specificity is the numeric value of the state bits, and the strict comparison keeps the first
// match on a tie, so local styles are scanned first and added ones from newest to oldest. Example:
// in state pressed|checked, a pressed style beats a state-0 style. Without a match, inheriting
// properties come from the parent's main part in the parent's own state, then from the per-object
// and kit defaults.
StyleValue Obj::style_get_in(Prop p, uint32_t part, uint16_t state) const {
    // The style whose state set is the most specific one the object has wins;
    // on equal states a local style beats added ones, a later added one an earlier.
    int32_t best = -1;
    StyleValue out;
    auto consider = [&](Selector sel, const Style& s) {
        const uint16_t st = selector_state(sel);
        if (selector_part(sel) != part || (st & ~state) != 0 || static_cast<int32_t>(st) <= best) return;
        StyleValue v;
        if (!s.get(p, &v)) return;
        best = st;
        out = v;
    };
    for (const LocalStyle& l : local_styles_) consider(l.sel, l.style);
    for (auto it = added_styles_.rbegin(); it != added_styles_.rend(); ++it) consider(it->sel, *it->style);
    if (best >= 0) return out;
    if (prop_inherits(p) && parent_ != nullptr) return parent_->style_get(p, kPartMain);
    if (part == kPartMain && p == Prop::Width) return StyleValue::of(default_width());
    if (part == kPartMain && p == Prop::Height) return StyleValue::of(default_height());
    if (p == Prop::TextFont && display_ != nullptr) return StyleValue::of(kit().default_font());
    return prop_default(p);
}

// Each ancestor's main-part opacity scales the result: 255 under two parents of 128 gives 128,
// then 128*128/255 = 64; the loop stops once it reaches 0.
Opa Obj::opa_recursive(uint32_t part) const {
    uint32_t opa = style<Opa>(Prop::Opa, part);
    for (const Obj* o = parent_; o != nullptr && opa > 0; o = o->parent_) opa = opa * o->style<Opa>(Prop::Opa) / 255;
    return static_cast<Opa>(opa);
}

void Obj::set_style_pad_all(int32_t v, Selector sel) {
    set_style_pad_top(v, sel), set_style_pad_bottom(v, sel), set_style_pad_left(v, sel), set_style_pad_right(v, sel);
}
void Obj::set_style_pad_hor(int32_t v, Selector sel) { set_style_pad_left(v, sel), set_style_pad_right(v, sel); }
void Obj::set_style_pad_ver(int32_t v, Selector sel) { set_style_pad_top(v, sel), set_style_pad_bottom(v, sel); }
void Obj::set_style_pad_gap(int32_t v, Selector sel) { set_style_pad_row(v, sel), set_style_pad_column(v, sel); }
void Obj::set_style_margin_all(int32_t v, Selector sel) {
    set_style_margin_top(v, sel), set_style_margin_bottom(v, sel), set_style_margin_left(v, sel),
        set_style_margin_right(v, sel);
}

void Obj::set_flex_align(FlexAlign main, FlexAlign cross, FlexAlign track) {
    set_style_flex_main_place(main), set_style_flex_cross_place(cross), set_style_flex_track_place(track);
}

// ---------------------------------------------------------------- coordinates

int32_t Obj::space(Prop pad, BorderSide side, uint32_t part) const {
    // Padding, plus the border width when the border covers this side; a negative border width
    // counts as 0.
    const int32_t p = style<int32_t>(pad, part);
    if ((style<int32_t>(Prop::BorderSide, part) & side) == 0) return p;
    return p + std::max(0, style<int32_t>(Prop::BorderWidth, part));
}

Area Obj::content_area() const {
    return Area{coords_.x1 + space_left(), coords_.y1 + space_top(), coords_.x2 - space_right(),
                coords_.y2 - space_bottom()};
}

// Relative to the parent's content box; a root gives absolute coordinates.
int32_t Obj::x() const { return parent_ == nullptr ? coords_.x1 : coords_.x1 - parent_->content_area().x1; }
int32_t Obj::y() const { return parent_ == nullptr ? coords_.y1 : coords_.y1 - parent_->content_area().y1; }

void Obj::update_layout() { display_->update_layout(); }

void Obj::mark_layout_dirty() {
    if (display_ != nullptr) display_->mark_layout_dirty();
}

// The layout is brought up to date first, so both sizes and the base coordinates are current.
void Obj::align_to(Obj* base, Align a, int32_t x_ofs, int32_t y_ofs) {
    update_layout();
    const Area b = base->coords();
    const int32_t w = width(), h = height();
    int32_t x = 0, y = 0;
    switch (a) {
        // Areas are inclusive (x2 = x1 + width - 1), hence the +1 for placing just outside an
        // edge; Center with base x1=10, width 100 and w=40 gives x=40.
        case Align::OutBottomMid: x = b.x1 + (b.width() - w) / 2, y = b.y2 + 1; break;
        case Align::OutBottomLeft: x = b.x1, y = b.y2 + 1; break;
        case Align::OutBottomRight: x = b.x2 - w + 1, y = b.y2 + 1; break;
        case Align::OutTopMid: x = b.x1 + (b.width() - w) / 2, y = b.y1 - h; break;
        case Align::OutTopLeft: x = b.x1, y = b.y1 - h; break;
        case Align::OutTopRight: x = b.x2 - w + 1, y = b.y1 - h; break;
        case Align::OutLeftMid: x = b.x1 - w, y = b.y1 + (b.height() - h) / 2; break;
        case Align::OutRightMid: x = b.x2 + 1, y = b.y1 + (b.height() - h) / 2; break;
        case Align::Center: x = b.x1 + (b.width() - w) / 2, y = b.y1 + (b.height() - h) / 2; break;
        // Any other alignment puts the object at the base's top-left corner.
        default: x = b.x1, y = b.y1; break;
    }
    // Stored relative to the parent's content box, like set_pos.
    const Area pc = parent_ != nullptr ? parent_->content_area() : Area{};
    // Adding the parent's scroll offset expresses the position in the parent's unscrolled content
    // coordinates.
    const int32_t scroll = parent_ != nullptr ? parent_->scroll_y_ : 0;
    set_align(Align::TopLeft);
    set_pos(x + x_ofs - pc.x1, y + y_ofs - pc.y1 + scroll);
}

// ---------------------------------------------------------------- scrolling

void Obj::scroll_to_y(int32_t y) {
    update_layout();
    // Only vertical scrolling is kept: with scroll_height 500 and height 200, y = 400 is clamped
    // to 300.
    const int32_t max_scroll = std::max(0, scroll_height() - height());
    const int32_t v = std::clamp(y, 0, max_scroll);
    if (v == scroll_y_) return;
    scroll_y_ = v;
    invalidate();
    mark_layout_dirty();
}

// A positive dy lowers scroll_y_, moving the content down; dx is ignored.
void Obj::scroll_by(int32_t /*dx*/, int32_t dy) { scroll_to_y(scroll_y_ - dy); }

int32_t Obj::scroll_bottom() const {
    // The distance still left to scroll downward, never below 0.
    return std::max(0, scroll_height() - height() - scroll_y_);
}

// Every scrollable ancestor is adjusted in turn, and the layout is redone after each scroll so
// coords_ are current for the next one.
void Obj::scroll_to_view() {
    update_layout();
    for (Obj* p = parent_; p != nullptr; p = p->parent_) {
        if (!p->has_flag(kFlagScrollable)) continue;
        const Area view = p->content_area();
        int32_t dy = 0;
        if (coords_.y1 < view.y1) dy = view.y1 - coords_.y1;
        else if (coords_.y2 > view.y2) dy = -std::min(coords_.y2 - view.y2, coords_.y1 - view.y1);
        if (dy != 0) {
            p->scroll_by(0, dy);
            update_layout();
        }
    }
}

// ---------------------------------------------------------------- drawing

int32_t Obj::ext_draw_size() const {
    // The margin drawn outside coords_ by shadow and outline: shadow width 10, offsets 3 and -5,
    // spread 2 give 5 + 1 + 5 + 2 = 13.
    int32_t ext = 0;
    const int32_t sw = style<int32_t>(Prop::ShadowWidth);
    if (sw > 0) {
        const int32_t ox = std::abs(style<int32_t>(Prop::ShadowOffsetX));
        const int32_t oy = std::abs(style<int32_t>(Prop::ShadowOffsetY));
        ext = std::max(ext, sw / 2 + 1 + std::max(ox, oy) + std::max(0, style<int32_t>(Prop::ShadowSpread)));
    }
    const int32_t ow = style<int32_t>(Prop::OutlineWidth);
    if (ow > 0) ext = std::max(ext, ow + std::max(0, style<int32_t>(Prop::OutlinePad)));
    return ext + extra_draw_size();
}

// Only an object with no hidden ancestor below the root, whose root is the active screen or the
// top layer, is visible.
bool Obj::visible_on_display() const {
    if (display_ == nullptr) return false;
    const Obj* o = this;
    for (; o->parent_ != nullptr; o = o->parent_)
        if (o->has_flag(kFlagHidden)) return false;
    return o == display_->active_screen() || o == display_->top_layer();
}

// The area grows by the draw margin and is clipped by each ancestor that lacks
// kFlagOverflowVisible.
void Obj::invalidate() {
    if (coords_.empty() || !visible_on_display()) return;
    const int32_t e = ext_draw_size();
    Area a{coords_.x1 - e, coords_.y1 - e, coords_.x2 + e, coords_.y2 + e};
    for (const Obj* p = parent_; p != nullptr && !a.empty(); p = p->parent_)
        if (!p->has_flag(kFlagOverflowVisible)) a = a.intersect(p->coords_);
    if (!a.empty()) display_->invalidate(a);
}

// ---------------------------------------------------------------- dump

void Obj::dump_into(std::string& out, int depth) const {
    // One line per object, two spaces per depth level, e.g. `  label "Hi" (10,20 100x30)
    // [clickable] {pressed}`; children follow in list order.
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += class_name();
    const std::string text = text_for_dump();
    if (!text.empty()) out += " \"" + text + "\"";
    char buf[96];
    std::snprintf(buf, sizeof buf, " (%d,%d %dx%d)", coords_.x1, coords_.y1, coords_.width(), coords_.height());
    out += buf;
    static const std::pair<uint32_t, const char*> flag_names[] = {
        {kFlagHidden, "hidden"},       {kFlagClickable, "clickable"}, {kFlagCheckable, "checkable"},
        {kFlagScrollable, "scrollable"}, {kFlagFloating, "floating"},   {kFlagOverflowVisible, "overflow-visible"},
    };
    std::string f;
    for (const auto& [bit, name] : flag_names)
        if ((flags_ & bit) != 0) f += (f.empty() ? "" : ",") + std::string(name);
    if (!f.empty()) out += " [" + f + "]";
    static const std::pair<uint16_t, const char*> state_names[] = {
        {kStateChecked, "checked"}, {kStateFocused, "focused"}, {kStateFocusKey, "focus-key"},
        {kStateHovered, "hovered"}, {kStatePressed, "pressed"}, {kStateDisabled, "disabled"},
    };
    std::string s;
    for (const auto& [bit, name] : state_names)
        if ((state_ & bit) != 0) s += (s.empty() ? "" : ",") + std::string(name);
    if (!s.empty()) out += " {" + s + "}";
    out += '\n';
    for (const auto& c : children_) c->dump_into(out, depth + 1);
}

std::string Obj::dump() const {
    std::string out;
    dump_into(out, 0);
    return out;
}

}  // namespace remote::ui::kit
