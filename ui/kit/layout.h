// Sizes and positions: pixel, percent and content sizes with minimum and
// maximum, flex rows, columns and wrapping rows, alignment in the parent, and
// vertical scrolling. Run by Display::update_layout.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/kit/obj.h"

namespace remote::ui::kit {

class Layout {
public:
    // Places the children of an object whose coordinates are set, and theirs.
    // Objects whose size changed are appended to resized.
    static void arrange(Obj* o, std::vector<std::weak_ptr<Obj*>>& resized);

    // The object's width for a parent content width (percent base).
    static int32_t width_of(const Obj* o, int32_t parent_w);
    // The object's height for its width and the parent's content height.
    static int32_t height_of(const Obj* o, int32_t width, int32_t parent_h);

private:
    struct Item {
        Obj* o;
        int32_t w = 0, h = 0;    // border box
        int32_t x = 0, y = 0;    // relative to the content box
        int32_t grow = 0;
    };
    static int32_t content_width(const Obj* o);
    static int32_t content_height(const Obj* o, int32_t width);
    // Flex placement of the items inside a content box of inner_w x inner_h
    // (inner_h < 0: height still unknown). Returns the content height used.
    static int32_t flex(const Obj* o, std::vector<Item>& items, int32_t inner_w, int32_t inner_h, bool main_fixed);
    class Flex;  // the steps of one flex placement
    static std::vector<Item> flow_items(const Obj* o);
    static void set_coords(Obj* o, const Area& a, std::vector<std::weak_ptr<Obj*>>& resized);
};

}  // namespace remote::ui::kit
