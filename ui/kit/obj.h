// The retained object tree: objects with parts, states, styles, flags and
// event handlers, laid out by flex or alignment, on a Display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/kit/canvas.h"
#include "ui/kit/style.h"
#include "ui/kit/timer.h"

namespace remote::ui::kit {

class Display;
class Obj;
class Font;

enum ObjFlag : uint32_t {
    kFlagHidden = 1u << 0,
    kFlagClickable = 1u << 1,
    kFlagClickFocusable = 1u << 2,
    kFlagCheckable = 1u << 3,
    kFlagScrollable = 1u << 4,
    kFlagScrollOnFocus = 1u << 5,
    kFlagFloating = 1u << 6,
    kFlagOverflowVisible = 1u << 7,
    kFlagEventBubble = 1u << 8,
};

enum class EventCode {
    All,
    Pressed,
    Released,
    Clicked,
    PressLost,
    ValueChanged,
    Focused,
    Defocused,
    SizeChanged,
    Delete,
    DrawMain,  // param: DrawContext*; handlers paint over the background
};

// What a draw-main handler gets: the canvas (clipped to the area being
// redrawn) and the object's effective opacity.
struct DrawContext {
    Canvas* canvas = nullptr;
    Area clip;
    Opa opa = kOpaCover;
};

struct Event {
    EventCode code = EventCode::All;
    Obj* target = nullptr;          // where it happened
    Obj* current_target = nullptr;  // whose handler runs (differs when bubbling)
    void* param = nullptr;
    void* user_data = nullptr;
    bool stop = false;  // a handler sets it to stop the others

    DrawContext* draw() const { return static_cast<DrawContext*>(param); }
};

using EventCb = std::function<void(Event&)>;

enum class ClassId { Obj, Screen, Label, Image, Switch, Textarea, Spinner, Arc, Bar };

class Obj {
public:
    // A plain object (LVGL's lv_obj_create). Owned by its parent.
    static Obj* create(Obj* parent);
    // A bare object: no styles, sized by its content, neither clickable nor
    // scrollable; the usual start of a layout box.
    static Obj* create_bare(Obj* parent);
    virtual ~Obj();
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;

    virtual ClassId class_id() const { return ClassId::Obj; }
    const char* class_name() const;
    Display* display() const { return display_; }
    Kit& kit() const;

    // --- tree
    Obj* parent() const { return parent_; }
    Obj* screen();
    size_t child_count() const { return children_.size(); }
    Obj* child(int32_t index) const;  // negative counts from the end
    int32_t index() const;
    // Deletes the children (LVGL's clean).
    void clean();
    // Deletes the object and its children now; the pointer is invalid after.
    void del();
    // Deletes it on the next timer_handler; nothing happens if it is gone by then.
    void delete_async();
    void move_foreground() { move_to_index(-1); }
    void move_background() { move_to_index(0); }
    void move_to_index(int32_t index);
    void set_parent(Obj* parent);
    // Whether the object still exists, for holders of a Handle.
    std::weak_ptr<Obj*> handle() const { return alive_; }

    void set_user_data(void* p) { user_data_ = p; }
    void* user_data() const { return user_data_; }

    // --- flags and states
    void add_flag(uint32_t f);
    void remove_flag(uint32_t f);
    void set_flag(uint32_t f, bool on) { on ? add_flag(f) : remove_flag(f); }
    bool has_flag(uint32_t f) const { return (flags_ & f) == f; }
    uint32_t flags() const { return flags_; }
    void add_state(uint16_t s);
    void remove_state(uint16_t s);
    void set_state(uint16_t s, bool on) { on ? add_state(s) : remove_state(s); }
    bool has_state(uint16_t s) const { return (state_ & s) == s; }
    uint16_t state() const { return state_; }
    // Click area widened by this many pixels on every side.
    void set_ext_click_area(int32_t px) { ext_click_ = px; }
    int32_t ext_click_area() const { return ext_click_; }

    // --- events
    void add_event_cb(EventCb cb, EventCode code, void* user_data = nullptr);
    // Sends to the handlers for the code and for All; returns false when the
    // object was deleted by one of them.
    bool send_event(EventCode code, void* param = nullptr);

    // --- styles
    void add_style(const Style* style, Selector sel = 0);
    void remove_style(const Style* style, Selector sel = 0);
    // Removes every style, local ones too; the class defaults stay (LVGL's remove_style_all).
    void remove_style_all();
    void set_local_style(Prop p, StyleValue v, Selector sel = 0);
    // The value for the part in the object's current state.
    StyleValue style_get(Prop p, uint32_t part = kPartMain) const;
    // The value for the part in an arbitrary state.
    StyleValue style_get_in(Prop p, uint32_t part, uint16_t state) const;
    template <class T>
    T style(Prop p, uint32_t part = kPartMain) const { return style_get(p, part).as<T>(); }
    // The opacity with the ancestors' opacities multiplied in.
    Opa opa_recursive(uint32_t part = kPartMain) const;

#define QEV_KIT_OBJ_SETTER(name, Name, type)                                                    \
    void set_style_##name(type v, Selector sel = 0) { set_local_style(Prop::Name, StyleValue::from<type>(v), sel); } \
    type get_style_##name(uint32_t part = kPartMain) const { return style<type>(Prop::Name, part); }
    QEV_KIT_PROPS(QEV_KIT_OBJ_SETTER)
#undef QEV_KIT_OBJ_SETTER
    void set_style_pad_all(int32_t v, Selector sel = 0);
    void set_style_pad_hor(int32_t v, Selector sel = 0);
    void set_style_pad_ver(int32_t v, Selector sel = 0);
    void set_style_margin_all(int32_t v, Selector sel = 0);
    void set_style_pad_gap(int32_t v, Selector sel = 0);

    // --- position and size (local styles, as in LVGL)
    void set_size(int32_t w, int32_t h) { set_width(w), set_height(h); }
    void set_width(int32_t w) { set_style_width(w); }
    void set_height(int32_t h) { set_style_height(h); }
    void set_pos(int32_t x, int32_t y) { set_style_x(x), set_style_y(y); }
    void set_x(int32_t x) { set_style_x(x); }
    void set_y(int32_t y) { set_style_y(y); }
    void set_align(Align a) { set_style_align(a); }
    void align(Align a, int32_t x_ofs, int32_t y_ofs) { set_align(a), set_pos(x_ofs, y_ofs); }
    void center() { align(Align::Center, 0, 0); }
    // Places the object once against another one (LVGL's align_to): the
    // layout is brought up to date, the position computed and stored.
    void align_to(Obj* base, Align a, int32_t x_ofs, int32_t y_ofs);
    void set_flex_flow(FlexFlow f) { set_style_flex_flow(f); }
    void set_flex_align(FlexAlign main, FlexAlign cross, FlexAlign track);
    void set_flex_grow(int32_t g) { set_style_flex_grow(g); }

    // Absolute coordinates on the display, after the last layout.
    const Area& coords() const { return coords_; }
    int32_t width() const { return coords_.width(); }
    int32_t height() const { return coords_.height(); }
    // Position relative to the parent's content box (scroll included).
    int32_t x() const;
    int32_t y() const;
    // Room between the object's edge and its content on one side: the padding
    // plus the border's width where the part's border is drawn on that side.
    // Every content-box computation (layout, content size, scrolling, text
    // placement) goes through these.
    int32_t space_left(uint32_t part = kPartMain) const { return space(Prop::PadLeft, kBorderLeft, part); }
    int32_t space_right(uint32_t part = kPartMain) const { return space(Prop::PadRight, kBorderRight, part); }
    int32_t space_top(uint32_t part = kPartMain) const { return space(Prop::PadTop, kBorderTop, part); }
    int32_t space_bottom(uint32_t part = kPartMain) const { return space(Prop::PadBottom, kBorderBottom, part); }
    // The box inside the padding and the border.
    Area content_area() const;
    int32_t content_width() const { return content_area().width(); }
    int32_t content_height() const { return content_area().height(); }
    // Brings the layout of the whole display up to date.
    void update_layout();
    // Marks the layout for recalculation on the next refresh.
    void mark_layout_dirty();

    // --- scrolling (vertical)
    void scroll_by(int32_t dx, int32_t dy);
    void scroll_to_y(int32_t y);
    void scroll_to_top() { scroll_to_y(0); }
    int32_t scroll_y() const { return scroll_y_; }
    int32_t scroll_top() const { return scroll_y_; }
    // What is scrolled out below the visible box (LVGL's get_scroll_bottom).
    int32_t scroll_bottom() const;
    // Scrolls the nearest scrollable ancestors so the object shows.
    void scroll_to_view();

    // --- drawing
    // Marks the object's area for redraw.
    void invalidate();
    // Pixels the drawing reaches beyond the coordinates (shadow, outline).
    int32_t ext_draw_size() const;
    bool visible_on_display() const;

    // --- for tests and tools
    // One line per object, children indented: class, text, flags, states, coordinates.
    std::string dump() const;
    virtual std::string text_for_dump() const { return {}; }

protected:
    Obj(Obj* parent, Display* display);
    friend class Display;
    friend class Layout;
    friend class Renderer;
    friend class Pointer;

    template <class T>
    static T* adopt(Obj* parent, T* o) {
        parent->children_.emplace_back(o);
        parent->mark_layout_dirty();
        return o;
    }
    // Drawing beyond the coordinates the class itself needs (knobs).
    virtual int32_t extra_draw_size() const { return 0; }
    // The class's size when no style sets it.
    virtual int32_t default_width() const { return 100; }
    virtual int32_t default_height() const { return 100; }
    // Natural content size (labels: the text) inside the padding, for content sizing.
    virtual int32_t self_content_width() const { return 0; }
    virtual int32_t self_content_height(int32_t /*content_width*/) const { return 0; }
    // The class's drawing of the main part; Obj draws the background.
    virtual void draw_main(DrawContext& ctx);
    // Called on press release inside the object (switches toggle here).
    virtual void on_clicked() {}
    virtual void on_focus_changed() {}
    virtual void on_size_changed() {}
    // Class default styles, applied at creation (LVGL's theme); remove_style_all removes them.
    void add_class_style(Prop p, StyleValue v, Selector sel = 0) { set_local_style(p, v, sel); }

    int32_t space(Prop pad, BorderSide side, uint32_t part) const;
    // The height the content asks for, the top and bottom spaces included: more
    // than the object's height means it can scroll.
    int32_t scroll_height() const { return space_top() + content_extent_h_ + space_bottom(); }

    void dump_into(std::string& out, int depth) const;
    bool states_affect_layout(uint16_t changed) const;
    void delete_children_now();

    Obj* parent_ = nullptr;
    Display* display_ = nullptr;
    std::vector<std::unique_ptr<Obj>> children_;
    Area coords_;
    int32_t scroll_y_ = 0;
    int32_t content_extent_h_ = 0;  // children's extent below the content top, unscrolled
    uint32_t flags_ = kFlagClickable | kFlagClickFocusable | kFlagScrollable | kFlagScrollOnFocus;
    uint16_t state_ = kStateDefault;
    int32_t ext_click_ = 0;
    void* user_data_ = nullptr;
    bool deleting_ = false;

    struct LocalStyle {
        Selector sel;
        Style style;
    };
    struct AddedStyle {
        const Style* style;
        Selector sel;
    };
    std::vector<LocalStyle> local_styles_;
    std::vector<AddedStyle> added_styles_;  // most recently added last

    struct Handler {
        EventCb cb;
        EventCode code;
        void* user_data;
    };
    std::vector<Handler> handlers_;
    std::shared_ptr<Obj*> alive_;
};

// Creates an object of a class derived from Obj as a child of the parent.
template <class T>
T* create(Obj* parent) {
    return T::create(parent);
}

// Size of a text in a font when wrapped at max_width (kCoordMax: no wrap), as lv_text_get_size.
struct Size {
    int32_t w = 0, h = 0;
};
Size text_size(std::string_view text, const Font* font, int32_t letter_space, int32_t line_space,
               int32_t max_width = kCoordMax);

}  // namespace remote::ui::kit
