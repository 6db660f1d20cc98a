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

int32_t Layout::flex(const Obj* o, std::vector<Item>& items, int32_t inner_w, int32_t inner_h, bool main_fixed) {
    const FlexFlow flow = o->style<FlexFlow>(Prop::FlexFlow);
    const bool row = is_row(flow);
    const bool wrap = flow == FlexFlow::RowWrap && main_fixed;
    const int32_t gap = row ? get(o, Prop::PadColumn) : get(o, Prop::PadRow);
    const int32_t track_gap = row ? get(o, Prop::PadRow) : get(o, Prop::PadColumn);
    const int32_t main_avail = row ? inner_w : inner_h;
    const int32_t cross_avail = row ? inner_h : inner_w;
    const bool can_grow = main_fixed && main_avail >= 0;

    auto margin_main = [&](const Obj* c) {
        return row ? get(c, Prop::MarginLeft) + get(c, Prop::MarginRight) : get(c, Prop::MarginTop) + get(c, Prop::MarginBottom);
    };
    auto margin_cross = [&](const Obj* c) {
        return row ? get(c, Prop::MarginTop) + get(c, Prop::MarginBottom) : get(c, Prop::MarginLeft) + get(c, Prop::MarginRight);
    };
    auto min_main = [&](const Obj* c) {
        return std::max(0, row ? resolve(get(c, Prop::MinWidth), inner_w) : resolve(get(c, Prop::MinHeight), inner_h));
    };
    auto max_main = [&](const Obj* c) {
        return row ? resolve(get(c, Prop::MaxWidth), inner_w) : resolve(get(c, Prop::MaxHeight), inner_h);
    };

    // Main sizes: growing items start from their minimum (that is what a
    // wrapping row must find room for), the others from their own size.
    for (Item& it : items) {
        it.grow = can_grow ? get(it.o, Prop::FlexGrow) : 0;
        if (row) {
            it.w = it.grow > 0 ? min_main(it.o) : width_of(it.o, inner_w);
        } else {
            it.w = width_of(it.o, inner_w);
            it.h = it.grow > 0 ? min_main(it.o) : height_of(it.o, it.w, std::max(0, inner_h));
        }
    }
    auto main_of = [&](Item& it) -> int32_t& { return row ? it.w : it.h; };

    // Tracks.
    struct Track {
        size_t begin, end;
        int32_t cross = 0;
    };
    std::vector<Track> tracks;
    size_t start = 0;
    int32_t used = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const int32_t size = main_of(items[i]) + margin_main(items[i].o);
        if (wrap && i > start && used + gap + size > main_avail) {
            tracks.push_back(Track{start, i});
            start = i;
            used = 0;
        }
        used += (i > start ? gap : 0) + size;
    }
    if (start < items.size() || tracks.empty()) tracks.push_back(Track{start, items.size()});

    int32_t cross_pos = 0;
    std::vector<int32_t> track_used(tracks.size(), 0);
    for (size_t t = 0; t < tracks.size(); ++t) {
        Track& tr = tracks[t];
        // Grow: share the free space by the grow values; an item held at its
        // minimum or maximum leaves the rest to the others.
        if (can_grow) {
            std::vector<Item*> growing;
            int32_t fixed = 0;
            for (size_t i = tr.begin; i < tr.end; ++i) {
                fixed += (i > tr.begin ? gap : 0) + margin_main(items[i].o);
                if (items[i].grow > 0) growing.push_back(&items[i]);
                else fixed += main_of(items[i]);
            }
            int32_t free = main_avail - fixed;
            while (!growing.empty()) {
                int32_t total = 0;
                for (Item* g : growing) total += g->grow;
                bool clamped = false;
                for (size_t k = 0; k < growing.size(); ++k) {
                    Item* g = growing[k];
                    const int32_t share = static_cast<int32_t>(int64_t{std::max(0, free)} * g->grow / total);
                    const int32_t v = std::max(min_main(g->o), std::min(share, max_main(g->o)));
                    if (v != share) {
                        main_of(*g) = v;
                        free -= v;
                        growing.erase(growing.begin() + static_cast<ptrdiff_t>(k));
                        clamped = true;
                        break;
                    }
                }
                if (clamped) continue;
                // The rounding remainder goes to the last items.
                int32_t left = std::max(0, free);
                for (size_t k = 0; k < growing.size(); ++k) {
                    int32_t share = static_cast<int32_t>(int64_t{std::max(0, free)} * growing[k]->grow / total);
                    if (k + 1 == growing.size()) share = left;
                    main_of(*growing[k]) = share;
                    left -= share;
                }
                break;
            }
        }
        // Cross sizes (row: heights follow the final widths).
        for (size_t i = tr.begin; i < tr.end; ++i) {
            Item& it = items[i];
            if (row) it.h = height_of(it.o, it.w, std::max(0, inner_h));
            tr.cross = std::max(tr.cross, (row ? it.h : it.w) + margin_cross(it.o));
            track_used[t] += (i > tr.begin ? gap : 0) + main_of(it) + margin_main(it.o);
        }
    }
    // One track without wrapping spans the whole cross size.
    if (!wrap && tracks.size() == 1 && cross_avail >= 0) tracks[0].cross = std::max(tracks[0].cross, cross_avail);

    int32_t total_cross = 0;
    for (size_t t = 0; t < tracks.size(); ++t) total_cross += (t > 0 ? track_gap : 0) + tracks[t].cross;
    int32_t track_first = 0, track_extra = 0;
    if (cross_avail >= 0)
        place(o->style<FlexAlign>(Prop::FlexTrackPlace), cross_avail, total_cross, static_cast<int32_t>(tracks.size()),
              &track_first, &track_extra);
    cross_pos = track_first;
    const FlexAlign main_place = o->style<FlexAlign>(Prop::FlexMainPlace);
    const FlexAlign cross_place = o->style<FlexAlign>(Prop::FlexCrossPlace);
    for (size_t t = 0; t < tracks.size(); ++t) {
        const Track& tr = tracks[t];
        int32_t first = 0, extra = 0;
        if (main_avail >= 0)
            place(main_place, main_avail, track_used[t], static_cast<int32_t>(tr.end - tr.begin), &first, &extra);
        int32_t pos = first;
        for (size_t i = tr.begin; i < tr.end; ++i) {
            Item& it = items[i];
            const Obj* c = it.o;
            const int32_t mb = row ? get(c, Prop::MarginLeft) : get(c, Prop::MarginTop);
            const int32_t cb = row ? get(c, Prop::MarginTop) : get(c, Prop::MarginLeft);
            const int32_t csize = (row ? it.h : it.w) + margin_cross(c);
            const int32_t cpos = cross_pos + cross_offset(cross_place, tr.cross, csize) + cb;
            if (row) it.x = pos + mb, it.y = cpos;
            else it.y = pos + mb, it.x = cpos;
            pos += main_of(it) + margin_main(c) + gap + extra;
        }
        cross_pos += tr.cross + track_gap + track_extra;
    }
    if (row) return total_cross;
    int32_t main_total = 0;
    for (size_t t = 0; t < tracks.size(); ++t) main_total = std::max(main_total, track_used[t]);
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
