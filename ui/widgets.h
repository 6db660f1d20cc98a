// The interface's building blocks: every page, dialog and window makes its
// objects through these functions, passing palette colours and theme fonts,
// so the look (flat dark surfaces, thin borders, one green accent, chamfered
// primary buttons, avatars and dots) lives here only.
//
// A "box" below is a bare object: no styles, content sized both ways, neither
// clickable nor scrollable. Objects belong to their parents. Everything runs
// on the interface's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/kit.h"

namespace remote::ui {

// ---------------------------------------------------------------- layout and text

// A bare box.
kit::Obj* box(kit::Obj* parent);
// A box laying its children out left to right, centred across, gap apart.
kit::Obj* row(kit::Obj* parent, int32_t gap);
// A box laying its children out top to bottom, gap apart.
kit::Obj* column(kit::Obj* parent, int32_t gap);
// Lets the object take the free room of its flex parent; returns it.
kit::Obj* grow(kit::Obj* o);
kit::Label* label(kit::Obj* parent, std::string_view text, const kit::Font& font, kit::Color color);
// The label takes its parent's whole width and wraps; returns it.
kit::Label* full_width(kit::Label* label);
// The longest start of text of at most max bytes that does not end inside
// a UTF-8 character.
std::string utf8_prefix(std::string_view text, size_t max);
// A section heading: the text in capitals (upper_tr), small bold face, spaced out.
kit::Label* heading(kit::Obj* parent, std::string_view text, kit::Color color);
// A 1 px line across the parent.
kit::Obj* divider(kit::Obj* parent, kit::Color color);
// An alpha-only picture painted wholly in the colour; not clickable.
kit::Image* icon(kit::Obj* parent, const kit::ImageA8* image, kit::Color color);
void set_icon_color(kit::Image* image, kit::Color color);
// A panel with a thin border, stacking its children in a column.
kit::Obj* card(kit::Obj* parent, int32_t radius, int32_t padding);
// A square status dot of the colour, chamfered (dot_cut).
kit::Obj* dot(kit::Obj* parent, kit::Color color, int32_t size);
// A chamfered square (avatar_cut) with the name's initials centred on it.
kit::Obj* avatar(kit::Obj* parent, std::string_view name, int32_t size, kit::Color background, kit::Color text_color,
                 const kit::Font& font);
void set_avatar_name(kit::Obj* avatar, std::string_view name);

// ---------------------------------------------------------------- buttons

// A clickable box laying out a row centred both ways; lighter while pressed.
kit::Obj* pressable(kit::Obj* parent);
// A pressable with one label of the text; lighter while pressed.
kit::Obj* button(kit::Obj* parent, std::string_view text, kit::Color background, kit::Color text_color,
                 int32_t height, int32_t radius);
// The accent button, chamfered; an icon (may be null) goes after the text.
kit::Obj* primary_button(kit::Obj* parent, std::string_view text, const kit::ImageA8* icon = nullptr);
// A raised, bordered button; an icon (may be null) goes before the text.
kit::Obj* secondary_button(kit::Obj* parent, std::string_view text, const kit::ImageA8* icon = nullptr);
kit::Obj* danger_button(kit::Obj* parent, std::string_view text, const kit::ImageA8* icon = nullptr);
// A round 32 x 32 button holding one icon; framed ones are raised and bordered.
kit::Obj* icon_button(kit::Obj* parent, const kit::ImageA8* icon, bool framed);
// The first label among the button's children, or null.
kit::Label* button_label(kit::Obj* button);
// Sets the text of the button's label; a button without one stays as it is.
void set_button_text(kit::Obj* button, std::string_view text);

// ---------------------------------------------------------------- inputs

// A 36 x 20 switch: green when on.
kit::Switch* toggle(kit::Obj* parent);
// A one-line field across the parent, of the given height, the text in the font.
kit::Textarea* text_field(kit::Obj* parent, std::string_view placeholder, bool password, const kit::Font& font,
                          int32_t height);
// A row of segments, one per label; none is selected yet.
kit::Obj* segmented(kit::Obj* parent, const std::vector<std::string>& labels);
// Selects the segment at the index (checked, with its label) and unselects
// the others; an index outside the segments unselects them all. Returns the
// number of segments.
int32_t select_segment(kit::Obj* control, int32_t index);

// ---------------------------------------------------------------- drawing

// Draw-main handler of the chamfered shapes: paints the object's area
// chamfered by the cut passed as the handler's user data (an intptr_t), in
// the object's background colour for its current state, at its effective
// opacity; nothing when that is 2 or less. The object's own background is
// kept transparent.
void on_draw_chamfer(kit::Event& e);

}  // namespace remote::ui
