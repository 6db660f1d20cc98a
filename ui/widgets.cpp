/*
 * Builds the interface's styled objects: each builder creates a kit object under the parent, sets
 * its sizes, flex layout and palette colours, and returns it. Chamfered shapes (dots, avatars,
 * primary buttons) keep the kit's own background transparent and are painted by on_draw_chamfer,
 * which reads the cut from the handler's user data and the colour from the object's current state.
 * set_avatar_name, set_button_text and select_segment find their text through first_label, so each
 * of those objects must keep its text as its first Label child.
 */
#include "ui/widgets.h"

#include <algorithm>

#include "ui/theme.h"

namespace remote::ui {

using kit::Color;
using kit::FlexAlign;
using kit::FlexFlow;
using kit::Obj;
using kit::Opa;
using kit::Prop;

namespace {

constexpr Opa kCover = kit::kOpaCover;
// What a pressed pressable lays over itself: white at about a tenth.
constexpr Opa kPressedOverlayOpa = 25;
// The focused text field's glow.
constexpr Opa kFocusRingOpa = 25;
// How far a pressed button's colour moves towards white (of 255).
constexpr uint8_t kPressedMix = 30;
// The cut passed to the chamfer painter for primary buttons.
constexpr int32_t kPrimaryCut = 8;

// The kit's own background stays invisible in the states the shape can be
// in; on_draw_chamfer paints it instead, cut by `cut`.
void draw_chamfered_background(Obj* o, int32_t cut) {
    // All three states are cleared because pressable, button and segments set a background opacity
    // per state; left opaque, the kit would paint a plain rectangle under the chamfer. The
    // per-state colours stay, and on_draw_chamfer uses them.
    for (uint16_t state : {kit::kStateDefault, kit::kStatePressed, kit::kStateChecked})
        o->set_style_bg_opa(kit::kOpaTransparent, state);
    o->set_style_radius(0);
    // The cut travels packed into the user-data pointer itself, so nothing is allocated or freed;
    // on_draw_chamfer casts it back through intptr_t.
    o->add_event_cb(on_draw_chamfer, kit::EventCode::DrawMain, reinterpret_cast<void*>(static_cast<intptr_t>(cut)));
}

// Scans the children in order and returns the first whose class is Label; a null object or one
// without a label gives null.
kit::Label* first_label(Obj* o) {
    if (o == nullptr) return nullptr;
    for (size_t i = 0; i < o->child_count(); ++i) {
        Obj* c = o->child(static_cast<int32_t>(i));
        if (c->class_id() == kit::ClassId::Label) return static_cast<kit::Label*>(c);
    }
    return nullptr;
}

// The three buttons with a palette fill share their shape and spacing.
Obj* filled_button(Obj* parent, std::string_view text, Color background, Color text_color, int32_t height,
                   int32_t radius, int32_t pad_hor, int32_t gap) {
    // button already sets a horizontal padding of 18 and a gap of 10; these calls replace them.
    Obj* b = button(parent, text, background, text_color, height, radius);
    b->set_style_pad_hor(pad_hor);
    b->set_style_pad_column(gap);
    return b;
}

}  // namespace

// ---------------------------------------------------------------- layout and text

Obj* box(Obj* parent) { return Obj::create_bare(parent); }

Obj* row(Obj* parent, int32_t gap) {
    Obj* o = box(parent);
    o->set_flex_flow(FlexFlow::Row);
    // Main axis from the start, children and tracks centred across.
    o->set_flex_align(FlexAlign::Start, FlexAlign::Center, FlexAlign::Center);
    o->set_style_pad_column(gap);
    return o;
}

Obj* column(Obj* parent, int32_t gap) {
    Obj* o = box(parent);
    // No alignment is set, so the kit's default applies.
    o->set_flex_flow(FlexFlow::Column);
    o->set_style_pad_row(gap);
    return o;
}

Obj* grow(Obj* o) {
    o->set_flex_grow(1);
    return o;
}

kit::Label* label(Obj* parent, std::string_view text, const kit::Font& font, Color color) {
    kit::Label* l = kit::Label::create(parent);
    l->set_text(text);
    l->set_style_text_font(&font);
    l->set_style_text_color(color);
    return l;
}

kit::Label* full_width(kit::Label* l) {
    l->set_width(kit::pct(100));
    l->set_long_mode(kit::Label::LongMode::Wrap);
    return l;
}

// Walks back from the first byte past the cut while it is a continuation byte (10xxxxxx), so the
// cut lands before a lead byte. Example: "aé" is 'a', 0xC3, 0xA9; with max 2, text[2] is 0xA9, end
// drops to 1, and the result is "a".
std::string utf8_prefix(std::string_view text, size_t max) {
    // Text that already fits is returned whole, including when max is larger than the text.
    if (text.size() <= max) return std::string(text);
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

kit::Label* heading(Obj* parent, std::string_view text, Color color) {
    kit::Label* l = label(parent, upper_tr(text), theme::font_small(), color);
    l->set_style_text_letter_space(1);
    return l;
}

Obj* divider(Obj* parent, Color color) {
    Obj* o = box(parent);
    o->set_size(kit::pct(100), 1);
    o->set_style_bg_color(color);
    o->set_style_bg_opa(kCover);
    return o;
}

kit::Image* icon(Obj* parent, const kit::ImageA8* image, Color color) {
    kit::Image* im = kit::Image::create(parent);
    im->set_src(image);
    set_icon_color(im, color);
    // Cleared so the icon is not a click target of its own.
    im->remove_flag(kit::kFlagClickable);
    return im;
}

void set_icon_color(kit::Image* image, Color color) {
    image->set_style_image_recolor(color);
    image->set_style_image_recolor_opa(kCover);
}

Obj* card(Obj* parent, int32_t radius, int32_t padding) {
    Obj* o = box(parent);
    o->set_style_bg_color(theme::panel);
    o->set_style_bg_opa(kCover);
    o->set_style_border_width(1);
    o->set_style_border_color(theme::line_hi);
    o->set_style_radius(radius);
    o->set_style_pad_all(padding);
    o->set_flex_flow(FlexFlow::Column);
    return o;
}

Obj* dot(Obj* parent, Color color, int32_t size) {
    Obj* o = box(parent);
    o->set_size(size, size);
    o->set_style_bg_color(color);
    draw_chamfered_background(o, dot_cut(size));
    return o;
}

Obj* avatar(Obj* parent, std::string_view name, int32_t size, Color background, Color text_color,
            const kit::Font& font) {
    Obj* o = box(parent);
    o->set_size(size, size);
    o->set_style_bg_color(background);
    draw_chamfered_background(o, avatar_cut(size));
    // The initials label is the avatar's only child, which is what set_avatar_name finds later.
    label(o, initials(name), font, text_color)->center();
    return o;
}

void set_avatar_name(Obj* avatar, std::string_view name) {
    // An object without a label is left unchanged.
    if (kit::Label* l = first_label(avatar)) l->set_text(initials(name));
}

// ---------------------------------------------------------------- buttons

Obj* pressable(Obj* parent) {
    // A box has no styles, so nothing is drawn unpressed; pressed, a faint white layer appears at
    // kPressedOverlayOpa.
    Obj* o = box(parent);
    o->add_flag(kit::kFlagClickable);
    o->set_flex_flow(FlexFlow::Row);
    o->set_flex_align(FlexAlign::Center, FlexAlign::Center, FlexAlign::Center);
    o->set_style_bg_color(theme::white, kit::kStatePressed);
    o->set_style_bg_opa(kPressedOverlayOpa, kit::kStatePressed);
    return o;
}

Obj* button(Obj* parent, std::string_view text, Color background, Color text_color, int32_t height, int32_t radius) {
    Obj* b = pressable(parent);
    b->set_height(height);
    b->set_style_radius(radius);
    b->set_style_bg_color(background);
    b->set_style_bg_opa(kCover);
    // Replaces pressable's overlay with an opaque fill: the background moved towards white by
    // kPressedMix of 255.
    b->set_style_bg_color(kit::color_mix(theme::white, background, kPressedMix), kit::kStatePressed);
    b->set_style_bg_opa(kCover, kit::kStatePressed);
    b->set_style_pad_hor(18);
    b->set_style_pad_column(10);
    b->set_style_text_color(text_color);
    // The label sits after any children the caller adds later; secondary and danger buttons move
    // their icon in front of it.
    label(b, text, theme::font_body_semibold(), text_color);
    return b;
}

Obj* primary_button(Obj* parent, std::string_view text, const kit::ImageA8* image) {
    Obj* b = filled_button(parent, text, theme::green, theme::on_accent, 38, 0, 16, 8);
    // Replaces the mixed pressed colour; the chamfer painter picks up this colour while pressed.
    b->set_style_bg_color(theme::green_pressed, kit::kStatePressed);
    draw_chamfered_background(b, kPrimaryCut);
    // Created after the label, so the icon comes after the text.
    if (image != nullptr) icon(b, image, theme::on_accent);
    return b;
}

Obj* secondary_button(Obj* parent, std::string_view text, const kit::ImageA8* image) {
    Obj* b = filled_button(parent, text, theme::panel_hi, theme::text, 34, 7, 14, 8);
    b->set_style_border_width(1);
    b->set_style_border_color(theme::line_strong);
    // Moved to index 0 so it comes before the text; the label is still the first Label child.
    if (image != nullptr) icon(b, image, theme::text)->move_to_index(0);
    return b;
}

Obj* danger_button(Obj* parent, std::string_view text, const kit::ImageA8* image) {
    Obj* b = filled_button(parent, text, theme::red, theme::text, 34, 7, 14, 8);
    if (image != nullptr) icon(b, image, theme::text)->move_to_index(0);
    return b;
}

Obj* icon_button(Obj* parent, const kit::ImageA8* image, bool framed) {
    Obj* b = pressable(parent);
    b->set_size(32, 32);
    b->set_style_radius(kit::kRadiusCircle);
    // An unframed button keeps only pressable's pressed overlay, rounded by the circle radius.
    if (framed) {
        b->set_style_bg_color(theme::panel_hi);
        b->set_style_bg_opa(kCover);
        b->set_style_bg_color(theme::line_strong, kit::kStatePressed);
        b->set_style_bg_opa(kCover, kit::kStatePressed);
        b->set_style_border_width(1);
        b->set_style_border_color(theme::line_hi);
    }
    icon(b, image, theme::text_2);
    return b;
}

kit::Label* button_label(Obj* button) { return first_label(button); }

void set_button_text(Obj* button, std::string_view text) {
    if (kit::Label* l = button_label(button)) l->set_text(text);
}

// ---------------------------------------------------------------- inputs

kit::Switch* toggle(Obj* parent) {
    kit::Switch* s = kit::Switch::create(parent);
    s->set_size(36, 20);
    s->set_style_bg_color(theme::line_strong);
    s->set_style_bg_opa(kCover);
    s->set_style_border_width(0);
    // Indicator fill applies only when the switch is checked; otherwise the line_strong track
    // shows.
    s->set_style_bg_color(theme::green, kit::kPartIndicator | kit::kStateChecked);
    s->set_style_bg_color(theme::text, kit::kPartKnob);
    s->set_style_pad_all(-3, kit::kPartKnob);
    s->set_style_shadow_width(0, kit::kPartKnob);
    // No outline when focused by keyboard.
    s->set_style_outline_width(0, kit::kStateFocusKey);
    return s;
}

kit::Textarea* text_field(Obj* parent, std::string_view placeholder, bool password, const kit::Font& font,
                          int32_t height) {
    kit::Textarea* t = kit::Textarea::create(parent);
    t->set_one_line(true);
    t->set_placeholder_text(placeholder);
    t->set_password_mode(password);
    t->set_width(kit::pct(100));
    t->set_height(height);
    t->set_style_radius(8);
    t->set_style_bg_color(theme::field);
    t->set_style_bg_opa(kCover);
    t->set_style_border_width(1);
    t->set_style_border_color(theme::line_strong);
    t->set_style_border_color(theme::green_line, kit::kStateFocused);
    t->set_style_outline_width(4, kit::kStateFocused);
    t->set_style_outline_color(theme::green, kit::kStateFocused);
    t->set_style_outline_opa(kFocusRingOpa, kit::kStateFocused);
    t->set_style_outline_pad(0, kit::kStateFocused);
    t->set_style_text_font(&font);
    t->set_style_text_color(theme::text);
    t->set_style_text_font(&font, kit::kPartTextareaPlaceholder);
    t->set_style_text_color(theme::text_5, kit::kPartTextareaPlaceholder);
    t->set_style_pad_hor(12);
    // Centres one line vertically: with height 40 and a line height of 20, the padding is (40 -
    // 20) / 2 - 1 = 9.
    t->set_style_pad_ver((height - font.line_height()) / 2 - 1);
    // The cursor is drawn as a 2 px green left border with no fill.
    t->set_style_border_side(kit::kBorderLeft, kit::kPartCursor);
    t->set_style_border_width(2, kit::kPartCursor);
    t->set_style_border_color(theme::green, kit::kPartCursor);
    t->set_style_bg_opa(kit::kOpaTransparent, kit::kPartCursor);
    // The cursor is hidden unless the field is focused; the next line shows it then.
    t->set_style_opa(kit::kOpaTransparent, kit::kPartCursor);
    t->set_style_opa(kCover, kit::kPartCursor | kit::kStateFocused);
    t->set_style_width(0, kit::kPartScrollbar);
    // With scrolling off and a zero-width scrollbar, the one-line field never scrolls or shows a
    // bar.
    t->remove_flag(kit::kFlagScrollable | kit::kFlagScrollOnFocus);
    return t;
}

Obj* segmented(Obj* parent, const std::vector<std::string>& labels) {
    Obj* control = row(parent, 0);
    control->set_style_pad_all(3);
    control->set_style_radius(10);
    control->set_style_bg_color(theme::field);
    control->set_style_bg_opa(kCover);
    control->set_style_border_width(1);
    control->set_style_border_color(theme::line_hi);
    for (const std::string& text : labels) {
        Obj* segment = pressable(control);
        segment->set_height(30);
        segment->set_style_pad_hor(12);
        segment->set_style_radius(7);
        segment->set_style_bg_color(theme::text, kit::kStateChecked);
        segment->set_style_bg_opa(kCover, kit::kStateChecked);
        // The label needs its own checked-state colour, which is why select_segment sets the state
        // on the label as well as on the segment.
        kit::Label* l = label(segment, text, theme::font_body_semibold(), theme::text_3);
        l->set_style_text_color(theme::on_accent, kit::kStateChecked);
    }
    return control;
}

int32_t select_segment(Obj* control, int32_t index) {
    // Every child is taken as a segment; the count returned is the control's child count.
    const auto count = static_cast<int32_t>(control->child_count());
    for (int32_t i = 0; i < count; ++i) {
        Obj* segment = control->child(i);
        // An index outside 0 to count-1 matches no child, so all are unselected.
        const bool selected = i == index;
        segment->set_state(kit::kStateChecked, selected);
        if (kit::Label* l = first_label(segment)) l->set_state(kit::kStateChecked, selected);
    }
    return count;
}

// ---------------------------------------------------------------- drawing

void on_draw_chamfer(kit::Event& e) {
    Obj* o = e.current_target;
    kit::DrawContext* ctx = e.draw();
    // Leaves the drawing alone when there is no target, draw context or canvas.
    if (o == nullptr || ctx == nullptr || ctx->canvas == nullptr) return;
    const Opa opa = o->opa_recursive();
    // A nearly invisible object (opacity 2 or less, including its parents') is skipped.
    if (opa <= 2) return;
    const auto cut = static_cast<int32_t>(reinterpret_cast<intptr_t>(e.user_data));
    // BgColor is read for the object's current state, so pressed and checked colours take effect
    // on the chamfered shape.
    draw_chamfered(*ctx->canvas, o->coords(), cut, o->style<Color>(Prop::BgColor), opa);
}

}  // namespace remote::ui
