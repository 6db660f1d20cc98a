#include "ui/kit/layout.h"

#include <algorithm>

namespace remote::ui::kit {

namespace {

int32_t resolve(int32_t v, int32_t base) {
    if (is_pct(v)) return static_cast<int32_t>(int64_t{std::max(0, base)} * pct_value(v) / 100);
    if (v == kSizeContent) return 0;
    return v;
}

int32_t get(const Obj* o, Prop p) { return o->style<int32_t>(p); }

bool in_flow(const Obj* c) { return !c->has_flag(kFlagHidden) && !c->has_flag(kFlagFloating); }

bool is_row(FlexFlow f) { return f == FlexFlow::Row || f == FlexFlow::RowWrap; }

// Offsets of n items of total size used in a space of size avail: position of
// the first and the extra gap between items.
void place(FlexAlign a, int32_t avail, int32_t used, int32_t n, int32_t* first, int32_t* extra) {
    const int32_t free = std::max(0, avail - used);
    *first = 0;
    *extra = 0;
    switch (a) {
        case FlexAlign::Start: break;
        case FlexAlign::End: *first = avail - used; break;
        case FlexAlign::Center: *first = (avail - used) / 2; break;
        case FlexAlign::SpaceBetween:
            if (n > 1) *extra = free / (n - 1);
            else *first = 0;
            break;
        case FlexAlign::SpaceAround:
            *extra = free / std::max(1, n);
            *first = *extra / 2;
            break;
        case FlexAlign::SpaceEvenly:
            *extra = free / (n + 1);
            *first = *extra;
            break;
    }
}

int32_t cross_offset(FlexAlign a, int32_t track, int32_t size) {
    if (a == FlexAlign::End) return track - size;
    if (a == FlexAlign::Center) return (track - size) / 2;
    return 0;
}

}  // namespace

int32_t Layout::width_of(const Obj* o, int32_t parent_w) {
    const int32_t ws = get(o, Prop::Width);
    int32_t w = ws == kSizeContent ? content_width(o) : resolve(ws, parent_w);
    const int32_t maxw = resolve(get(o, Prop::MaxWidth), parent_w);
    const int32_t minw = resolve(get(o, Prop::MinWidth), parent_w);
    return std::max({0, minw, std::min(w, maxw)});
}

int32_t Layout::height_of(const Obj* o, int32_t width, int32_t parent_h) {
    const int32_t hs = get(o, Prop::Height);
    int32_t h = hs == kSizeContent ? content_height(o, width) : resolve(hs, parent_h);
    const int32_t maxh = resolve(get(o, Prop::MaxHeight), parent_h);
    const int32_t minh = resolve(get(o, Prop::MinHeight), parent_h);
    return std::max({0, minh, std::min(h, maxh)});
}

// A child sized in percent of its parent adds nothing to the parent's content
// size (it would be circular): it takes its share of what the others make.
int32_t Layout::content_width(const Obj* o) {
    const int32_t pads = o->space_left() + o->space_right();
    const FlexFlow flow = o->style<FlexFlow>(Prop::FlexFlow);
    int32_t kids = 0, count = 0;
    for (const auto& cp : o->children_) {
        const Obj* c = cp.get();
        if (!in_flow(c)) continue;
        const int32_t ws = get(c, Prop::Width);
        int32_t w = is_pct(ws) ? std::max(0, resolve(get(c, Prop::MinWidth), 0)) : width_of(c, 0);
        if (flow != FlexFlow::None) w += get(c, Prop::MarginLeft) + get(c, Prop::MarginRight);
        if (is_row(flow)) {
            kids += w + (count > 0 ? get(o, Prop::PadColumn) : 0);
        } else if (flow == FlexFlow::None) {
            const Align al = c->style<Align>(Prop::Align);
            const int32_t x = (al == Align::Default || al == Align::TopLeft || al == Align::LeftMid ||
                               al == Align::BottomLeft) ? std::max(0, get(c, Prop::X)) : 0;
            kids = std::max(kids, x + w);
        } else {
            kids = std::max(kids, w);
        }
        ++count;
    }
    return pads + std::max(kids, o->self_content_width());
}

int32_t Layout::content_height(const Obj* o, int32_t width) {
    const int32_t pads = o->space_top() + o->space_bottom();
    const int32_t inner_w = std::max(0, width - o->space_left() - o->space_right());
    const FlexFlow flow = o->style<FlexFlow>(Prop::FlexFlow);
    int32_t kids = 0;
    if (flow != FlexFlow::None) {
        std::vector<Item> items = flow_items(o);
        const bool main_fixed = is_row(flow) ? get(o, Prop::Width) != kSizeContent : false;
        kids = flex(o, items, inner_w, -1, main_fixed);
    } else {
        for (const auto& cp : o->children_) {
            const Obj* c = cp.get();
            if (!in_flow(c)) continue;
            const int32_t hs = get(c, Prop::Height);
            const int32_t w = width_of(c, inner_w);
            const int32_t h = is_pct(hs) ? std::max(0, resolve(get(c, Prop::MinHeight), 0)) : height_of(c, w, 0);
            const Align al = c->style<Align>(Prop::Align);
            const int32_t y = (al == Align::Default || al == Align::TopLeft || al == Align::TopMid ||
                               al == Align::TopRight) ? std::max(0, get(c, Prop::Y)) : 0;
            kids = std::max(kids, y + h);
        }
    }
    return pads + std::max(kids, o->self_content_height(inner_w));
}

std::vector<Layout::Item> Layout::flow_items(const Obj* o) {
    std::vector<Item> items;
    for (const auto& cp : o->children_)
        if (in_flow(cp.get())) items.push_back(Item{cp.get()});
    return items;
}

// One flex placement: the container's settings read once along the main and
// cross axes, and the steps that size the items and place them in tracks.
class Layout::Flex {
public:
    Flex(const Obj* o, std::vector<Item>& items, int32_t inner_w, int32_t inner_h, bool main_fixed)
        : o_(o), items_(items), inner_w_(inner_w), inner_h_(inner_h), flow_(o->style<FlexFlow>(Prop::FlexFlow)),
          row_(is_row(flow_)),
          wrap_(flow_ == FlexFlow::RowWrap && main_fixed),
          gap_(row_ ? get(o, Prop::PadColumn) : get(o, Prop::PadRow)),
          track_gap_(row_ ? get(o, Prop::PadRow) : get(o, Prop::PadColumn)),
          main_avail_(row_ ? inner_w : inner_h),
          cross_avail_(row_ ? inner_h : inner_w),
          can_grow_(main_fixed && main_avail_ >= 0),
          main_place_(o->style<FlexAlign>(Prop::FlexMainPlace)),
          cross_place_(o->style<FlexAlign>(Prop::FlexCrossPlace)) {}

    void measure_items();
    void break_into_tracks();
    void share_grow();
    void measure_cross();
    void place_tracks();
    int32_t used_size() const;

private:
    struct Track {
        size_t begin, end;
        int32_t cross = 0;  // the largest item across, margins included
        int32_t used = 0;   // the items along, margins and gaps included
    };

    void share_grow(const Track& tr);
    bool clamp_one(std::vector<Item*>& growing, int32_t& free);
    void share_rest(const std::vector<Item*>& growing, int32_t free);
    void measure_cross(Track& tr);
    void place_along_main(const Track& tr, int32_t cross_pos);
    int32_t place_across(const Item& it, const Track& tr, int32_t cross_pos) const;
    int32_t total_cross() const;

    int32_t margin_main(const Obj* c) const {
        return row_ ? get(c, Prop::MarginLeft) + get(c, Prop::MarginRight)
                    : get(c, Prop::MarginTop) + get(c, Prop::MarginBottom);
    }
    int32_t margin_cross(const Obj* c) const {
        return row_ ? get(c, Prop::MarginTop) + get(c, Prop::MarginBottom)
                    : get(c, Prop::MarginLeft) + get(c, Prop::MarginRight);
    }
    int32_t min_main(const Obj* c) const {
        return std::max(0, row_ ? resolve(get(c, Prop::MinWidth), inner_w_)
                                : resolve(get(c, Prop::MinHeight), inner_h_));
    }
    int32_t max_main(const Obj* c) const {
        return row_ ? resolve(get(c, Prop::MaxWidth), inner_w_) : resolve(get(c, Prop::MaxHeight), inner_h_);
    }
    int32_t& main_of(Item& it) const { return row_ ? it.w : it.h; }
    int32_t main_of(const Item& it) const { return row_ ? it.w : it.h; }
    int32_t cross_of(const Item& it) const { return row_ ? it.h : it.w; }

    const Obj* o_;
    std::vector<Item>& items_;
    const int32_t inner_w_, inner_h_;
    const FlexFlow flow_;
    const bool row_, wrap_;
    const int32_t gap_, track_gap_;
    const int32_t main_avail_, cross_avail_;
    const bool can_grow_;
    const FlexAlign main_place_, cross_place_;
    std::vector<Track> tracks_;
};

int32_t Layout::flex(const Obj* o, std::vector<Item>& items, int32_t inner_w, int32_t inner_h, bool main_fixed) {
    Flex f(o, items, inner_w, inner_h, main_fixed);
    f.measure_items();
    f.break_into_tracks();
    f.share_grow();
    f.measure_cross();
    f.place_tracks();
    return f.used_size();
}

// Main sizes: growing items start from their minimum (that is what a wrapping
// row must find room for), the others from their own size.
void Layout::Flex::measure_items() {
    for (Item& it : items_) {
        it.grow = can_grow_ ? get(it.o, Prop::FlexGrow) : 0;
        if (row_) {
            it.w = it.grow > 0 ? min_main(it.o) : width_of(it.o, inner_w_);
        } else {
            it.w = width_of(it.o, inner_w_);
            it.h = it.grow > 0 ? min_main(it.o) : height_of(it.o, it.w, std::max(0, inner_h_));
        }
    }
}

// A wrapping row starts a new track where the next item would not fit; there
// is always at least one track, empty when there are no items.
void Layout::Flex::break_into_tracks() {
    size_t start = 0;
    int32_t used = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        const int32_t size = main_of(items_[i]) + margin_main(items_[i].o);
        if (wrap_ && i > start && used + gap_ + size > main_avail_) {
            tracks_.push_back(Track{start, i});
            start = i;
            used = 0;
        }
        used += (i > start ? gap_ : 0) + size;
    }
    if (start < items_.size() || tracks_.empty()) tracks_.push_back(Track{start, items_.size()});
}

void Layout::Flex::share_grow() {
    if (!can_grow_) return;
    for (const Track& tr : tracks_) share_grow(tr);
}

// Grow: share the free space of a track by the grow values; an item held at
// its minimum or maximum leaves the rest to the others.
void Layout::Flex::share_grow(const Track& tr) {
    std::vector<Item*> growing;
    int32_t fixed = 0;
    for (size_t i = tr.begin; i < tr.end; ++i) {
        fixed += (i > tr.begin ? gap_ : 0) + margin_main(items_[i].o);
        if (items_[i].grow > 0) growing.push_back(&items_[i]);
        else fixed += main_of(items_[i]);
    }
    int32_t free = main_avail_ - fixed;
    while (!growing.empty() && clamp_one(growing, free)) {
    }
    share_rest(growing, free);
}

// Fixes the first growing item whose share its minimum or maximum overrides,
// takes its size from the free space and drops it from the growing ones.
// False when every share stands.
bool Layout::Flex::clamp_one(std::vector<Item*>& growing, int32_t& free) {
    int32_t total = 0;
    for (const Item* g : growing) total += g->grow;
    for (size_t k = 0; k < growing.size(); ++k) {
        Item* g = growing[k];
        const int32_t share = static_cast<int32_t>(int64_t{std::max(0, free)} * g->grow / total);
        const int32_t v = std::max(min_main(g->o), std::min(share, max_main(g->o)));
        if (v != share) {
            main_of(*g) = v;
            free -= v;
            growing.erase(growing.begin() + static_cast<ptrdiff_t>(k));
            return true;
        }
    }
    return false;
}

// Gives the growing items their shares; the rounding remainder goes to the
// last item.
void Layout::Flex::share_rest(const std::vector<Item*>& growing, int32_t free) {
    int32_t total = 0;
    for (const Item* g : growing) total += g->grow;
    int32_t left = std::max(0, free);
    for (size_t k = 0; k < growing.size(); ++k) {
        int32_t share = static_cast<int32_t>(int64_t{std::max(0, free)} * growing[k]->grow / total);
        if (k + 1 == growing.size()) share = left;
        main_of(*growing[k]) = share;
        left -= share;
    }
}

// Cross sizes of the tracks (in a row, heights follow the final widths); one
// track without wrapping spans the whole cross size.
void Layout::Flex::measure_cross() {
    for (Track& tr : tracks_) measure_cross(tr);
    if (!wrap_ && tracks_.size() == 1 && cross_avail_ >= 0) tracks_[0].cross = std::max(tracks_[0].cross, cross_avail_);
}

void Layout::Flex::measure_cross(Track& tr) {
    for (size_t i = tr.begin; i < tr.end; ++i) {
        Item& it = items_[i];
        if (row_) it.h = height_of(it.o, it.w, std::max(0, inner_h_));
        tr.cross = std::max(tr.cross, cross_of(it) + margin_cross(it.o));
        tr.used += (i > tr.begin ? gap_ : 0) + main_of(it) + margin_main(it.o);
    }
}

int32_t Layout::Flex::total_cross() const {
    int32_t total = 0;
    for (size_t t = 0; t < tracks_.size(); ++t) total += (t > 0 ? track_gap_ : 0) + tracks_[t].cross;
    return total;
}

// The tracks one after the other across, spread by the track placement.
void Layout::Flex::place_tracks() {
    int32_t first = 0, extra = 0;
    if (cross_avail_ >= 0)
        place(o_->style<FlexAlign>(Prop::FlexTrackPlace), cross_avail_, total_cross(),
              static_cast<int32_t>(tracks_.size()), &first, &extra);
    int32_t cross_pos = first;
    for (const Track& tr : tracks_) {
        place_along_main(tr, cross_pos);
        cross_pos += tr.cross + track_gap_ + extra;
    }
}

// The items of a track one after the other, spread by the main placement.
void Layout::Flex::place_along_main(const Track& tr, int32_t cross_pos) {
    int32_t first = 0, extra = 0;
    if (main_avail_ >= 0)
        place(main_place_, main_avail_, tr.used, static_cast<int32_t>(tr.end - tr.begin), &first, &extra);
    int32_t pos = first;
    for (size_t i = tr.begin; i < tr.end; ++i) {
        Item& it = items_[i];
        const int32_t main_pos = pos + (row_ ? get(it.o, Prop::MarginLeft) : get(it.o, Prop::MarginTop));
        const int32_t cross = place_across(it, tr, cross_pos);
        if (row_) it.x = main_pos, it.y = cross;
        else it.y = main_pos, it.x = cross;
        pos += main_of(it) + margin_main(it.o) + gap_ + extra;
    }
}

// An item's position across, inside its track by the cross placement.
int32_t Layout::Flex::place_across(const Item& it, const Track& tr, int32_t cross_pos) const {
    const int32_t before = row_ ? get(it.o, Prop::MarginTop) : get(it.o, Prop::MarginLeft);
    const int32_t size = cross_of(it) + margin_cross(it.o);
    return cross_pos + cross_offset(cross_place_, tr.cross, size) + before;
}

// The content size the placement needs: across for a row, along for a column.
int32_t Layout::Flex::used_size() const {
    if (row_) return total_cross();
    int32_t main_total = 0;
    for (const Track& tr : tracks_) main_total = std::max(main_total, tr.used);
    return main_total;
}

void Layout::set_coords(Obj* o, const Area& a, std::vector<std::weak_ptr<Obj*>>& resized) {
    if (o->coords_ == a) return;
    const bool size_changed = o->coords_.width() != a.width() || o->coords_.height() != a.height();
    o->invalidate();
    o->coords_ = a;
    o->invalidate();
    if (size_changed) resized.push_back(o->alive_);
}

void Layout::arrange(Obj* o, std::vector<std::weak_ptr<Obj*>>& resized) {
    const Area ca = o->content_area();
    const int32_t inner_w = std::max(0, ca.width()), inner_h = std::max(0, ca.height());
    const FlexFlow flow = o->style<FlexFlow>(Prop::FlexFlow);

    // Positions relative to the content box, before scrolling.
    std::vector<Item> placed;
    if (flow != FlexFlow::None) {
        placed = flow_items(o);
        const bool main_fixed = is_row(flow) ? get(o, Prop::Width) != kSizeContent : get(o, Prop::Height) != kSizeContent;
        flex(o, placed, inner_w, inner_h, main_fixed);
    }
    for (const auto& cp : o->children_) {
        Obj* c = cp.get();
        if (c->has_flag(kFlagHidden) || (flow != FlexFlow::None && !c->has_flag(kFlagFloating))) continue;
        Item it{c};
        it.w = width_of(c, inner_w);
        it.h = height_of(c, it.w, inner_h);
        const int32_t x = get(c, Prop::X), y = get(c, Prop::Y);
        const int32_t cx = (inner_w - it.w) / 2 + x, rx = inner_w - it.w + x;
        const int32_t cy = (inner_h - it.h) / 2 + y, by = inner_h - it.h + y;
        switch (c->style<Align>(Prop::Align)) {
            case Align::TopMid: it.x = cx, it.y = y; break;
            case Align::TopRight: it.x = rx, it.y = y; break;
            case Align::BottomLeft: it.x = x, it.y = by; break;
            case Align::BottomMid: it.x = cx, it.y = by; break;
            case Align::BottomRight: it.x = rx, it.y = by; break;
            case Align::LeftMid: it.x = x, it.y = cy; break;
            case Align::RightMid: it.x = rx, it.y = cy; break;
            case Align::Center: it.x = cx, it.y = cy; break;
            default: it.x = x, it.y = y; break;
        }
        placed.push_back(it);
    }

    // Scrolling: the extent of the content decides how far it can go.
    int32_t extent = 0;
    for (const Item& it : placed) extent = std::max(extent, it.y + it.h + get(it.o, Prop::MarginBottom));
    // The scroll bar (shown while the content overflows) follows the extent.
    const int32_t before = o->scroll_height();
    o->content_extent_h_ = extent;
    const int32_t total = o->scroll_height();
    if (total != before && o->has_flag(kFlagScrollable) && std::max(total, before) > o->height()) o->invalidate();
    o->scroll_y_ = std::clamp(o->scroll_y_, 0, std::max(0, total - o->height()));

    for (const Item& it : placed) {
        const int32_t x1 = ca.x1 + it.x, y1 = ca.y1 + it.y - o->scroll_y_;
        set_coords(it.o, Area{x1, y1, x1 + it.w - 1, y1 + it.h - 1}, resized);
        arrange(it.o, resized);
    }
}

}  // namespace remote::ui::kit
