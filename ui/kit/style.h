// Styles: named properties with values, grouped into Style objects and
// attached to an object's part in a state. An object's value for a property
// is found by Obj::style_get (see obj.h for the rules).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/kit/canvas.h"

namespace remote::ui::kit {

class Font;

// States an object can be in; a style for a set of states applies when the
// object has all of them. Higher values take precedence (disabled > pressed >
// hovered > focus-key > focused > checked > default).
constexpr uint16_t kStateDefault = 0x0000;
constexpr uint16_t kStateChecked = 0x0001;
constexpr uint16_t kStateFocused = 0x0002;
constexpr uint16_t kStateFocusKey = 0x0004;
constexpr uint16_t kStateHovered = 0x0010;
constexpr uint16_t kStatePressed = 0x0020;
constexpr uint16_t kStateDisabled = 0x0080;

// The parts of an object that are styled separately.
constexpr uint32_t kPartMain = 0x000000;
constexpr uint32_t kPartScrollbar = 0x010000;
constexpr uint32_t kPartIndicator = 0x020000;
constexpr uint32_t kPartKnob = 0x030000;
constexpr uint32_t kPartCursor = 0x060000;
constexpr uint32_t kPartTextareaPlaceholder = 0x080000;

// A part or'ed with a state set: where a style applies.
using Selector = uint32_t;
constexpr uint16_t selector_state(Selector s) { return static_cast<uint16_t>(s & 0xFFFF); }
constexpr uint32_t selector_part(Selector s) { return s & 0xFF0000; }

// Sizes: pixels, a percentage of the parent's content box, or the size of the content.
constexpr int32_t kCoordPctBase = 1 << 29;
constexpr int32_t pct(int32_t v) { return kCoordPctBase + 10000 + v; }  // -10000..10000 %
constexpr bool is_pct(int32_t v) { return v >= kCoordPctBase && v <= kCoordPctBase + 20000; }
constexpr int32_t pct_value(int32_t v) { return v - kCoordPctBase - 10000; }
constexpr int32_t kSizeContent = kCoordPctBase + 30000;
constexpr int32_t kCoordMax = (1 << 28);
constexpr int32_t kRadiusCircle = 0x7FFF;

enum class Align : int32_t {
    Default, TopLeft, TopMid, TopRight, BottomLeft, BottomMid, BottomRight, LeftMid, RightMid, Center,
    OutTopLeft, OutTopMid, OutTopRight, OutBottomLeft, OutBottomMid, OutBottomRight,
    OutLeftTop, OutLeftMid, OutLeftBottom, OutRightTop, OutRightMid, OutRightBottom,
};

enum class TextAlign : int32_t { Auto, Left, Center, Right };

enum BorderSide : int32_t {
    kBorderNone = 0, kBorderBottom = 1, kBorderTop = 2, kBorderLeft = 4, kBorderRight = 8, kBorderFull = 15,
};

enum class FlexFlow : int32_t { None, Row, Column, RowWrap, ColumnWrap };
enum class FlexAlign : int32_t { Start, End, Center, SpaceEvenly, SpaceAround, SpaceBetween };

// Every style property. Inheritable ones (text) fall back to the parent's value.
#define QEV_KIT_PROPS(QEV_P)                                              \
    QEV_P(bg_color, BgColor, Color)                                       \
    QEV_P(bg_opa, BgOpa, Opa)                                             \
    QEV_P(border_color, BorderColor, Color)                               \
    QEV_P(border_width, BorderWidth, int32_t)                             \
    QEV_P(border_side, BorderSide, int32_t)                               \
    QEV_P(border_opa, BorderOpa, Opa)                                     \
    QEV_P(radius, Radius, int32_t)                                        \
    QEV_P(clip_corner, ClipCorner, bool)                                  \
    QEV_P(pad_top, PadTop, int32_t)                                       \
    QEV_P(pad_bottom, PadBottom, int32_t)                                 \
    QEV_P(pad_left, PadLeft, int32_t)                                     \
    QEV_P(pad_right, PadRight, int32_t)                                   \
    QEV_P(pad_row, PadRow, int32_t)                                       \
    QEV_P(pad_column, PadColumn, int32_t)                                 \
    QEV_P(margin_top, MarginTop, int32_t)                                 \
    QEV_P(margin_bottom, MarginBottom, int32_t)                           \
    QEV_P(margin_left, MarginLeft, int32_t)                               \
    QEV_P(margin_right, MarginRight, int32_t)                             \
    QEV_P(width, Width, int32_t)                                          \
    QEV_P(height, Height, int32_t)                                        \
    QEV_P(min_width, MinWidth, int32_t)                                   \
    QEV_P(max_width, MaxWidth, int32_t)                                   \
    QEV_P(min_height, MinHeight, int32_t)                                 \
    QEV_P(max_height, MaxHeight, int32_t)                                 \
    QEV_P(x, X, int32_t)                                                  \
    QEV_P(y, Y, int32_t)                                                  \
    QEV_P(align, Align, Align)                                            \
    QEV_P(text_color, TextColor, Color)                                   \
    QEV_P(text_opa, TextOpa, Opa)                                         \
    QEV_P(text_font, TextFont, const Font*)                               \
    QEV_P(text_letter_space, TextLetterSpace, int32_t)                    \
    QEV_P(text_line_space, TextLineSpace, int32_t)                        \
    QEV_P(text_align, TextAlign, TextAlign)                               \
    QEV_P(opa, Opa, Opa)                                                  \
    QEV_P(shadow_width, ShadowWidth, int32_t)                             \
    QEV_P(shadow_color, ShadowColor, Color)                               \
    QEV_P(shadow_opa, ShadowOpa, Opa)                                     \
    QEV_P(shadow_offset_x, ShadowOffsetX, int32_t)                        \
    QEV_P(shadow_offset_y, ShadowOffsetY, int32_t)                        \
    QEV_P(shadow_spread, ShadowSpread, int32_t)                           \
    QEV_P(outline_width, OutlineWidth, int32_t)                           \
    QEV_P(outline_color, OutlineColor, Color)                             \
    QEV_P(outline_opa, OutlineOpa, Opa)                                   \
    QEV_P(outline_pad, OutlinePad, int32_t)                               \
    QEV_P(image_recolor, ImageRecolor, Color)                             \
    QEV_P(image_recolor_opa, ImageRecolorOpa, Opa)                        \
    QEV_P(image_opa, ImageOpa, Opa)                                       \
    QEV_P(arc_width, ArcWidth, int32_t)                                   \
    QEV_P(arc_color, ArcColor, Color)                                     \
    QEV_P(arc_opa, ArcOpa, Opa)                                           \
    QEV_P(arc_rounded, ArcRounded, bool)                                  \
    QEV_P(flex_flow, FlexFlow, FlexFlow)                                  \
    QEV_P(flex_main_place, FlexMainPlace, FlexAlign)                      \
    QEV_P(flex_cross_place, FlexCrossPlace, FlexAlign)                    \
    QEV_P(flex_track_place, FlexTrackPlace, FlexAlign)                    \
    QEV_P(flex_grow, FlexGrow, int32_t)                                   \
    QEV_P(anim_duration, AnimDuration, int32_t)

enum class Prop : uint8_t {
#define QEV_KIT_PROP_ENUM(name, Name, type) Name,
    QEV_KIT_PROPS(QEV_KIT_PROP_ENUM)
#undef QEV_KIT_PROP_ENUM
        Count
};

// One property's value; which member is meaningful depends on the property.
struct StyleValue {
    int32_t num = 0;
    Color color{};
    const Font* font = nullptr;

    static StyleValue of(int32_t v) { return StyleValue{v, {}, nullptr}; }
    static StyleValue of(Color c) { return StyleValue{0, c, nullptr}; }
    static StyleValue of(const Font* f) { return StyleValue{0, {}, f}; }
    template <class T>
    T as() const {
        if constexpr (std::is_same_v<T, Color>) return color;
        else if constexpr (std::is_same_v<T, const Font*>) return font;
        else return static_cast<T>(num);
    }
    template <class T>
    static StyleValue from(T v) {
        if constexpr (std::is_same_v<T, Color> || std::is_same_v<T, const Font*>) return of(v);
        else return of(static_cast<int32_t>(v));
    }
};

// Mixes two colours: mix 255 gives c1, 0 gives c2 (LVGL's lv_color_mix).
constexpr Color color_mix(Color c1, Color c2, uint8_t mix) {
    auto ch = [mix](uint8_t a, uint8_t b) {
        return static_cast<uint8_t>(((uint32_t{a} * mix + uint32_t{b} * (255u - mix)) * 0x8081u) >> 23);
    };
    return Color{ch(c1.r, c2.r), ch(c1.g, c2.g), ch(c1.b, c2.b)};
}

bool prop_inherits(Prop p);
// Whether a property can change sizes or positions (a text font too: labels size
// by it; a border's width and sides too: the content sits inside the border).
bool prop_affects_layout(Prop p);
// The value an object has when no style sets the property (the class may
// change width and height, see Obj::default_width).
StyleValue prop_default(Prop p);
const char* prop_name(Prop p);

// A set of property values (LVGL's lv_style_t). Shared styles are owned by
// the caller and must outlive the objects they are added to; after changing
// one that is in use, call Kit::report_style_change.
class Style {
public:
    void set(Prop p, StyleValue v);
    bool get(Prop p, StyleValue* out) const;
    bool remove(Prop p);
    bool empty() const { return values_.empty(); }
    bool affects_layout() const;

#define QEV_KIT_STYLE_SETTER(name, Name, type) \
    void set_##name(type v) { set(Prop::Name, StyleValue::from<type>(v)); }
    QEV_KIT_PROPS(QEV_KIT_STYLE_SETTER)
#undef QEV_KIT_STYLE_SETTER
    void set_pad_all(int32_t v) { set_pad_top(v), set_pad_bottom(v), set_pad_left(v), set_pad_right(v); }
    void set_pad_hor(int32_t v) { set_pad_left(v), set_pad_right(v); }
    void set_pad_ver(int32_t v) { set_pad_top(v), set_pad_bottom(v); }

private:
    std::vector<std::pair<Prop, StyleValue>> values_;
};

}  // namespace remote::ui::kit
