// The building blocks: what they put in the tree, and what the display shows
// for the chamfered shapes, the text field, the toggle and the pressed states.
#include "ui/widgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/kit/test_font.h"
#include "ui/theme.h"

namespace remote::ui {
namespace {

using kit::Color;
using kit::Obj;

uint32_t opaque(Color c) { return c.argb(); }
// The pixel that c leaves when blended at opa over the background Screen paints.
uint32_t over_bg(Color c, kit::Opa opa) { return kit::blend_over(theme::bg.argb(), c, opa); }

// A display with the window background painted, as every screen has it.
struct Screen : kit::testing::KitFixture {
    // A 240 by 160 display whose screen is painted with the theme background at full cover, so any
    // pixel nothing else covers reads as opaque(theme::bg).
    Screen() : KitFixture(240, 160) {
        scr->set_style_bg_color(theme::bg);
        scr->set_style_bg_opa(kit::kOpaCover);
    }
    uint32_t at(int32_t x, int32_t y) {
        // Refreshing before each read means a read right after a press or focus change sees the
        // redrawn pixels.
        display.refresh();
        return display.canvas().pixel(x, y);
    }
    Obj* placed(Obj* o, int32_t x, int32_t y) {
        o->set_pos(x, y);
        // Layout runs right after the move, so coords() gives the final place without another
        // call.
        display.update_layout();
        return o;
    }
};

std::vector<bool> checked_states(Obj* control) {
    std::vector<bool> out;
    for (size_t i = 0; i < control->child_count(); ++i) {
        Obj* segment = control->child(static_cast<int32_t>(i));
        const bool label_checked = button_label(segment)->has_state(kit::kStateChecked);
        // A segment and its label must agree on the checked state. The returned vector holds the
        // segments' own states in child order.
        EXPECT_EQ(label_checked, segment->has_state(kit::kStateChecked)) << "segment " << i;
        out.push_back(segment->has_state(kit::kStateChecked));
    }
    return out;
}

TEST(Segmented, SelectingMarksOneSegmentAndItsLabel) {
    struct Case {
        int32_t index;
        std::vector<bool> checked;
    };
    const Case cases[] = {
        {0, {true, false, false}},
        {2, {false, false, true}},
        {3, {false, false, false}},  // past the end: none
        {-1, {false, false, false}},
    };
    for (const Case& c : cases) {
        Screen s;
        Obj* control = segmented(s.scr, {"Speed", "Balanced", "Quality"});
        // Segment 1 is checked first, so each case also shows that the earlier selection is
        // cleared. The result, 3, equals the number of segments for valid and out-of-range indexes
        // alike.
        ASSERT_EQ(select_segment(control, 1), 3);
        EXPECT_EQ(select_segment(control, c.index), 3) << c.index;
        EXPECT_EQ(checked_states(control), c.checked) << c.index;
    }
}

TEST(Segmented, CheckedSegmentIsLightWithDarkText) {
    Screen s;
    Obj* control = s.placed(segmented(s.scr, {"A", "B"}), 10, 10);
    select_segment(control, 1);
    s.display.update_layout();
    const kit::Area first = control->child(0)->coords(), second = control->child(1)->coords();
    EXPECT_EQ(second.height(), 30);
    EXPECT_EQ(first.y1, control->coords().y1 + 4);  // the track's padding and border
    // Just inside the left padding of each segment, away from the rounded corners.
    EXPECT_EQ(s.at(first.x1 + 2, first.y1 + 15), opaque(theme::field));
    EXPECT_EQ(s.at(second.x1 + 2, second.y1 + 15), opaque(theme::text));
    // The checked segment's text switches to on_accent over the light fill, and the unchecked one
    // keeps text_3.
    EXPECT_EQ(button_label(control->child(1))->get_style_text_color(), theme::on_accent);
    EXPECT_EQ(button_label(control->child(0))->get_style_text_color(), theme::text_3);
}

TEST(Buttons, ButtonLabelIsTheFirstLabelChild) {
    Screen s;
    const kit::ImageA8 glyph{4, 4, std::vector<uint8_t>(16, 255)};
    // A pressable carrying two labels, to show that button_label returns the first even when there
    // are more.
    Obj* two_labels = pressable(s.scr);
    label(two_labels, "first", s.font, theme::text);
    label(two_labels, "second", s.font, theme::text);
    struct Case {
        const char* what;
        Obj* button;
        const char* text;  // null: no label
    };
    const Case cases[] = {
        {"plain", button(s.scr, "Go", theme::green, theme::bg, 30, 4), "Go"},
        {"icon after the text", primary_button(s.scr, "Connect", &glyph), "Connect"},
        {"icon before the text", secondary_button(s.scr, "Cancel", &glyph), "Cancel"},
        {"two labels", two_labels, "first"},
        {"icon only", icon_button(s.scr, &glyph, true), nullptr},
    };
    for (const Case& c : cases) {
        kit::Label* l = button_label(c.button);
        // A null text in the case means button_label must return nullptr, as it does for the
        // icon-only button.
        if (c.text == nullptr) {
            EXPECT_EQ(l, nullptr) << c.what;
        } else {
            ASSERT_NE(l, nullptr) << c.what;
            EXPECT_EQ(l->text(), c.text) << c.what;
        }
    }
    // The icon's place: after the label on the accent button, in front of it otherwise.
    EXPECT_EQ(cases[1].button->child(1)->class_id(), kit::ClassId::Image);
    EXPECT_EQ(cases[2].button->child(0)->class_id(), kit::ClassId::Image);
}

TEST(Buttons, SetButtonTextChangesOnlyTheLabel) {
    Screen s;
    const kit::ImageA8 glyph{4, 4, std::vector<uint8_t>(16, 255)};
    Obj* with_label = danger_button(s.scr, "Disconnect", &glyph);
    Obj* without_label = icon_button(s.scr, &glyph, false);
    s.display.update_layout();
    // The icon-only button's dump is taken after layout and compared again after set_button_text,
    // so any child or size the call added would show.
    const std::string icon_only_before = without_label->dump();

    set_button_text(with_label, "Stop");
    set_button_text(without_label, "Stop");
    EXPECT_EQ(button_label(with_label)->text(), "Stop");
    // Still two children, the icon and the label, so the text is changed in the existing label.
    EXPECT_EQ(with_label->child_count(), 2u);
    s.display.update_layout();
    EXPECT_EQ(without_label->dump(), icon_only_before);
}

TEST(Buttons, PrimaryButtonIsChamferedAndLightensWhilePressed) {
    Screen s;
    Obj* b = s.placed(primary_button(s.scr, "Connect"), 20, 30);
    const kit::Area a = b->coords();
    ASSERT_EQ(a.height(), 38);
    struct Spot {
        int32_t x, y;
        bool filled;
        const char* what;
    };
    // The cut is 8 pixels: x1 + 7 is the last background pixel of the top row and x1 + 8 the first
    // filled one. Only the top-left and bottom-right corners are cut, the bottom-right mirrored
    // from x2.
    const Spot spots[] = {
        {a.x1, a.y1, false, "top-left corner"},
        {a.x1 + 7, a.y1, false, "last cut pixel of the top row"},
        {a.x1 + 8, a.y1, true, "first filled pixel of the top row"},
        {a.x1, a.y1 + 8, true, "first filled pixel of the left column"},
        {a.x2, a.y1, true, "top-right corner"},
        {a.x1, a.y2, true, "bottom-left corner"},
        {a.x2, a.y2, false, "bottom-right corner"},
        {a.x2 - 7, a.y2, false, "last cut pixel of the bottom row"},
        {a.x2 - 8, a.y2, true, "first filled pixel of the bottom row"},
    };
    auto check = [&](Color fill, const char* state) {
        for (const Spot& p : spots)
            EXPECT_EQ(s.at(p.x, p.y), p.filled ? opaque(fill) : opaque(theme::bg)) << state << ": " << p.what;
    };
    check(theme::green, "released");
    // The press lands at (x1 + 4, y2 - 4), inside the square bottom-left corner, so it is within
    // the shape.
    s.display.pointer().set(a.x1 + 4, a.y2 - 4, true);
    ASSERT_TRUE(b->has_state(kit::kStatePressed));
    // 0xA7E873 is the value that theme::green_pressed has in the palette test.
    check(Color::hex(0xA7E873), "pressed");
    s.display.pointer().set(a.x1 + 4, a.y2 - 4, false);
    check(theme::green, "released again");
}

TEST(Buttons, PlainButtonsMoveTowardsWhiteWhilePressed) {
    struct Case {
        const char* what;
        Color fill;
        uint32_t pressed;  // 30/255 of the way to white: (255 x 30 + c x 225) / 255, rounded down
    };
    const Case cases[] = {
        {"secondary", theme::panel_hi, 0xFF3A3C41},
        {"danger", theme::red, 0xFFE85D61},
    };
    for (const Case& c : cases) {
        Screen s;
        Obj* b = std::string(c.what) == "danger" ? danger_button(s.scr, "Stop") : secondary_button(s.scr, "Stop");
        s.placed(b, 20, 30);
        const kit::Area a = b->coords();
        EXPECT_EQ(a.height(), 34) << c.what;
        const int32_t x = a.x1 + 6, y = a.y1 + 17;  // inside the padding, off the text
        EXPECT_EQ(s.at(x, y), opaque(c.fill)) << c.what;
        // The press is made at the spot just read, and the pixel is read again while the pointer
        // is still down.
        s.display.pointer().set(x, y, true);
        EXPECT_EQ(s.at(x, y), c.pressed) << c.what;
    }
}

TEST(Chamfer, DotsAndAvatarsCutTheirCornersBySize) {
    struct Case {
        const char* what;
        int32_t size;
        int32_t cut;
    };
    // These cuts agree with dot_cut and avatar_cut in the theme tests, for example 10 → 3 for a
    // dot and 36 → 7 for an avatar.
    const Case cases[] = {
        {"dot", 6, 2}, {"dot", 7, 2}, {"dot", 10, 3}, {"dot", 20, 5},
        {"avatar", 40, 8}, {"avatar", 56, 12}, {"avatar", 36, 7},
    };
    for (const Case& c : cases) {
        Screen s;
        const bool is_dot = std::string(c.what) == "dot";
        Obj* o = is_dot ? dot(s.scr, theme::green, c.size)
                        : avatar(s.scr, "ada lovelace", c.size, theme::panel_hi, theme::text, theme::font_body());
        s.placed(o, 30, 20);
        const kit::Area a = o->coords();
        ASSERT_EQ(a.width(), c.size);
        const uint32_t fill = opaque(is_dot ? theme::green : theme::panel_hi);
        const std::string at = std::string(c.what) + " " + std::to_string(c.size);
        // Along the top row, x1 + cut - 1 is the last background pixel and x1 + cut the first
        // filled one. The bottom row mirrors this from x2, and the other two corners stay filled.
        EXPECT_EQ(s.at(a.x1 + c.cut - 1, a.y1), opaque(theme::bg)) << at;
        EXPECT_EQ(s.at(a.x1 + c.cut, a.y1), fill) << at;
        EXPECT_EQ(s.at(a.x2 - c.cut + 1, a.y2), opaque(theme::bg)) << at;
        EXPECT_EQ(s.at(a.x2 - c.cut, a.y2), fill) << at;
        EXPECT_EQ(s.at(a.x2, a.y1), fill) << at;
        EXPECT_EQ(s.at(a.x1, a.y2), fill) << at;
    }
}

TEST(Chamfer, DrawnAtTheEffectiveOpacityAndNotAtAll2OrBelow) {
    struct Case {
        kit::Opa parent, own;
        uint32_t expected;
    };
    // The effective opacity is the object's times its parent's over 255. For example, 128 x 128 /
    // 255 is about 64, which the third case expects. At 2 or below nothing is drawn, so the
    // background shows through.
    const Case cases[] = {
        {255, 255, opaque(theme::green)},
        {255, 128, over_bg(theme::green, 128)},
        {128, 128, over_bg(theme::green, 64)},
        {255, 3, over_bg(theme::green, 3)},
        {255, 2, opaque(theme::bg)},
        {51, 12, opaque(theme::bg)},  // 12 x 51 / 255 = 2.4
    };
    for (const Case& c : cases) {
        Screen s;
        Obj* holder = box(s.scr);
        holder->set_style_opa(c.parent);
        Obj* d = dot(holder, theme::green, 10);
        d->set_style_opa(c.own);
        s.placed(holder, 40, 40);
        EXPECT_EQ(s.at(d->coords().x1 + 5, d->coords().y1 + 5), c.expected) << int{c.parent} << " " << int{c.own};
    }
}

// The handler on its own, as other drawings call it: the pressed colour, the
// object's opacity with its parents', nothing at 2 or below.
TEST(Chamfer, HandlerPaintsTheCurrentStateColourAtTheEffectiveOpacity) {
    struct Case {
        kit::Opa opa;
        bool pressed;
        uint32_t expected;
    };
    const Case cases[] = {
        {255, false, opaque(theme::green)},
        {255, true, opaque(theme::white)},
        {3, false, kit::blend_over(0, theme::green, 3)},
        {2, false, 0},
    };
    for (const Case& c : cases) {
        Screen s;
        Obj* holder = box(s.scr);
        holder->set_style_opa(c.opa);
        Obj* d = dot(holder, theme::green, 10);
        // The pressed state gets white, so a pressed case must paint white instead of green.
        d->set_style_bg_color(theme::white, kit::kStatePressed);
        d->set_state(kit::kStatePressed, c.pressed);
        s.placed(holder, 0, 0);
        // A separate 16 by 16 canvas of zeros, so an undrawn pixel reads 0 and (5, 5) lies inside
        // the 10 px dot placed at 0, 0.
        std::vector<uint32_t> pixels(16 * 16, 0);
        kit::Canvas canvas(pixels.data(), 16, 16, 16);
        kit::DrawContext ctx{&canvas, canvas.bounds(), kit::kOpaCover};
        kit::Event e;
        e.code = kit::EventCode::DrawMain;
        e.target = e.current_target = d;
        e.param = &ctx;
        // The cut reaches the handler as the integer 3 held in user_data, so (2, 0) stays empty
        // and (3, 0) is the first pixel drawn.
        e.user_data = reinterpret_cast<void*>(intptr_t{3});
        on_draw_chamfer(e);
        EXPECT_EQ(canvas.pixel(5, 5), c.expected) << int{c.opa} << " " << c.pressed;
        EXPECT_EQ(canvas.pixel(2, 0), 0u) << "cut by the handler's cut";
        EXPECT_EQ(canvas.pixel(3, 0), c.expected) << "first pixel past the cut";
    }
}

TEST(Avatar, InitialsCentredAndRenamed) {
    Screen s;
    Obj* a = s.placed(avatar(s.scr, "ada lovelace", 40, theme::amber_line, theme::amber_text, theme::font_body()), 10, 10);
    kit::Label* initials_label = button_label(a);
    ASSERT_NE(initials_label, nullptr);
    EXPECT_EQ(initials_label->text(), "AL");
    EXPECT_EQ(initials_label->get_style_text_color(), theme::amber_text);
    const kit::Area box = a->coords(), text = initials_label->coords();
    // The margins on the two sides may differ by at most 1 pixel, which allows for an odd leftover
    // when centring.
    EXPECT_LE(std::abs((text.x1 - box.x1) - (box.x2 - text.x2)), 1);
    EXPECT_LE(std::abs((text.y1 - box.y1) - (box.y2 - text.y2)), 1);
    set_avatar_name(a, "Jean-Luc Picard");
    EXPECT_EQ(initials_label->text(), "JL");
    set_avatar_name(a, "--");
    EXPECT_EQ(initials_label->text(), "?");
    // Renaming updates the one label child; no second label appears.
    EXPECT_EQ(a->child_count(), 1u);
}

TEST(Text, HeadingIsUpperCasedTheTurkishWayInTheSmallFontSpacedOut) {
    Screen s;
    kit::Label* h = heading(s.scr, "This device", theme::green);
    // Upper-cased the Turkish way, so each plain i comes out as İ.
    EXPECT_EQ(h->text(), "TH\xC4\xB0S DEV\xC4\xB0" "CE");
    EXPECT_EQ(h->get_style_text_font(), &theme::font_small());
    EXPECT_EQ(h->get_style_text_letter_space(), 1);
    EXPECT_EQ(h->get_style_text_color(), theme::green);
}

// The text field drawn with the test's box font: every character a solid box.
struct Field : Screen {
    // Built in the member initializer with the test's box font and a height of 38, before the
    // constructor pads the screen by 10. "12" is the placeholder that the placeholder spot reads.
    kit::Textarea* t = text_field(scr, "12", false, font, 38);
    Field() {
        scr->set_style_pad_all(10);
        display.update_layout();
    }
    kit::Area box() const { return t->coords(); }
    kit::Area content() const { return t->content_area(); }
};

TEST(TextField, BorderOutlineCursorAndPlaceholderFollowTheFocus) {
    Field f;
    // The screen is 240 wide with 10 px of padding on each side, so the field spans 240 - 20 =
    // 220.
    const kit::Area b = f.box(), c = f.content();
    ASSERT_EQ(b.width(), 220);  // the parent's whole content width
    ASSERT_EQ(b.height(), 38);
    const int32_t mid_x = (b.x1 + b.x2) / 2;
    // First character box of the placeholder, clear of the cursor.
    const int32_t text_x = c.x1 + 4, text_y = c.y1 + 4;
    struct Spot {
        int32_t x, y;
        uint32_t unfocused, focused;
        const char* what;
    };
    // On focus the border turns green_line, a green outline at opacity 25 covers the four rows
    // just outside it, and a green cursor appears at the content's left edge. The unfocused column
    // gives each spot's value before focus.
    const Spot spots[] = {
        {mid_x, b.y1, opaque(theme::line_strong), opaque(theme::green_line), "top border"},
        {mid_x, b.y1 - 1, opaque(theme::bg), over_bg(theme::green, 25), "just outside: the outline"},
        {mid_x, b.y1 - 4, opaque(theme::bg), over_bg(theme::green, 25), "outline's outer row"},
        {mid_x, b.y1 - 5, opaque(theme::bg), opaque(theme::bg), "beyond the outline"},
        {mid_x, b.y1 + 3, opaque(theme::field), opaque(theme::field), "inside"},
        {text_x, text_y, opaque(theme::text_5), opaque(theme::text_5), "placeholder"},
        {c.x1, text_y, opaque(theme::field), opaque(theme::green), "cursor"},
        {c.x1 + 1, c.y1, opaque(theme::field), opaque(theme::green), "cursor's second column, above the text"},
    };
    for (const Spot& p : spots) EXPECT_EQ(f.at(p.x, p.y), p.unfocused) << "unfocused: " << p.what;
    f.display.focus(f.t);
    for (const Spot& p : spots) EXPECT_EQ(f.at(p.x, p.y), p.focused) << "focused: " << p.what;
    f.t->add_text("ab");
    // Typed text replaces the placeholder and is drawn in theme::text instead of text_5.
    EXPECT_EQ(f.at(text_x, text_y), opaque(theme::text)) << "typed text";
}

TEST(TextField, TextSitsInTheMiddleAndFocusDoesNotScrollTheParent) {
    Screen s;
    Obj* page = column(s.scr, 0);
    page->set_size(200, 60);
    page->add_flag(kit::kFlagScrollable);
    // A 100 px tall box inside a 60 px tall scrollable column gives the column room to scroll, so
    // any scroll on focus would show in scroll_y.
    box(page)->set_size(10, 100);
    kit::Textarea* t = text_field(page, "", true, s.font, 30);
    s.display.update_layout();
    EXPECT_TRUE(t->password_mode());
    // Line 10 in 30: 10 above the text and 10 below, the 1 px border in both.
    EXPECT_EQ(t->content_area().y1 - t->coords().y1, 10);
    EXPECT_EQ(t->coords().y2 - t->content_area().y2, 10);
    s.display.focus(t);
    EXPECT_EQ(page->scroll_y(), 0);
}

// The field's vertical padding leaves the 1 px border out of the centring:
// the line of text sits in the middle, its first row (line_top) as far below
// the field's top as its last row is above the bottom, give or take the odd
// pixel. The placeholder's glyphs fill the line but its first and last rows,
// and the focused cursor spans exactly the line.
TEST(TextField, LineOfTextIsCentredInsideTheBorder) {
    struct Case {
        int32_t height, line, line_top;  // line_top from the field's top edge
    };
    // line_top is (height - line) / 2, rounded down: (38 - 10) / 2 = 14 and (31 - 10) / 2 = 10,
    // with the spare pixel going below.
    const Case cases[] = {
        {30, 10, 10},  // 10 above, 10 below
        {31, 10, 10},  // 10 above, 11 below
        {38, 10, 14},
        {38, 14, 12},
        {44, 20, 12},
    };
    for (const Case& c : cases) {
        Screen s;
        kit::testing::BoxFont font(8, c.line);
        kit::Textarea* t = text_field(s.scr, "ab", false, font, c.height);
        s.placed(t, 0, 20);
        const kit::Area b = t->coords();
        ASSERT_EQ(b.height(), c.height);
        const int32_t top = b.y1 + c.line_top, bottom = top + c.line - 1;
        const int32_t glyph_x = b.x1 + 1 + 12 + 4;  // inside the first character, clear of the cursor
        const std::string name = std::to_string(c.height) + "/" + std::to_string(c.line);
        EXPECT_EQ(s.at(glyph_x, top), opaque(theme::field)) << name;
        EXPECT_EQ(s.at(glyph_x, top + 1), opaque(theme::text_5)) << name;
        EXPECT_EQ(s.at(glyph_x, bottom - 1), opaque(theme::text_5)) << name;
        EXPECT_EQ(s.at(glyph_x, bottom), opaque(theme::field)) << name;
        s.display.focus(t);
        // The content's left edge, 1 px border plus 12 px in, where the focused cursor is drawn
        // from the line's first row to its last.
        const int32_t cursor_x = b.x1 + 1 + 12;
        EXPECT_EQ(s.at(cursor_x, top - 1), opaque(theme::field)) << name;
        EXPECT_EQ(s.at(cursor_x, top), opaque(theme::green)) << name;
        EXPECT_EQ(s.at(cursor_x, bottom), opaque(theme::green)) << name;
        EXPECT_EQ(s.at(cursor_x, bottom + 1), opaque(theme::field)) << name;
    }
}

TEST(Toggle, KnobAndTrackFollowTheCheckedState) {
    Screen s;
    kit::Switch* sw = toggle(s.scr);
    s.placed(sw, 50, 50);
    const kit::Area a = sw->coords();
    ASSERT_EQ(a.width(), 36);
    ASSERT_EQ(a.height(), 20);
    // y is the middle row of the 20 px switch. left is a spot inside the knob while unchecked, and
    // right is the matching spot at the other end.
    const int32_t y = a.y1 + 10, left = a.x1 + 10, right = a.x2 - 9;
    EXPECT_EQ(s.at(left, y), opaque(theme::text)) << "knob on the left";
    EXPECT_EQ(s.at(right, y), opaque(theme::line_strong)) << "track";
    EXPECT_EQ(s.at(a.x1 + 10, a.y1 + 1), opaque(theme::line_strong)) << "track around the knob";
    // A press and a release on the switch toggle it to checked.
    s.display.pointer().set(a.x1 + 18, y, true);
    s.display.pointer().set(a.x1 + 18, y, false);
    ASSERT_TRUE(sw->has_state(kit::kStateChecked));
    EXPECT_EQ(s.at(right, y), opaque(theme::text)) << "knob on the right";
    EXPECT_EQ(s.at(left, y), opaque(theme::green)) << "checked indicator";
}

TEST(Tree, SmallCardAsTheDumpShowsIt) {
    Screen s;
    Obj* c = card(s.scr, 10, 16);
    c->set_width(200);
    c->set_style_pad_row(10);
    heading(c, "This device", theme::green);
    Obj* status = row(c, 7);
    status->set_width(kit::pct(100));
    dot(status, theme::green, 7);
    label(status, "Online", s.font, theme::text_2);
    grow(box(status))->set_height(4);
    dot(status, theme::amber, 7);
    divider(c, theme::line);
    full_width(label(c, "ready to connect", s.font, theme::text_3));
    s.placed(c, 10, 10);
    // Inside the 1 px border and the 16 px padding, 10 px apart: the heading
    // (its width is the font's), the status row across the card (7 px dots
    // and gaps, 6 characters of 8 px, the spacer taking the rest, all centred
    // across), the line and the wrapping label.
    const std::string expected =
        "obj (10,10 200x99)\n"
        "  label \"TH\xC4\xB0S DEV\xC4\xB0" "CE\" (27,27 79x14)\n"
        "  obj (27,51 166x10)\n"
        "    obj (27,52 7x7)\n"
        "    label \"Online\" (41,51 48x10)\n"
        "    obj (96,54 83x4)\n"
        "    obj (186,52 7x7)\n"
        "  obj (27,71 166x1)\n"
        "  label \"ready to connect\" (27,82 166x10)\n";
    // Worked numbers: the content width is 200 - 2 - 32 = 166. The children start at y = 10 + 1 +
    // 16 = 27, then 27 + 14 + 10 = 51, 51 + 10 + 10 = 71 and 71 + 1 + 10 = 82. The card ends at 82
    // + 10 + 16 + 1 = 109, a height of 99, and the spacer gets 166 - 7 - 48 - 7 - 3 x 7 = 83.
    EXPECT_EQ(c->dump(), expected);
}


// Cuts never leave half a character: a cut inside one drops all of it.
TEST(Utf8Prefix, CutsOnlyAtCharacterBoundaries) {
    const struct {
        std::string text;
        size_t max;
        std::string prefix;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"a\xC5\x9F", 2, "a"},                 // inside a two-byte character
        {"a\xC5\x9F" "b", 3, "a\xC5\x9F"},      // right after it
        {"\xE2\x80\x94x", 2, ""},              // inside a three-byte character
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},  // inside the second of two
    };
    // max counts bytes. In the last case, 7 bytes hold one four-byte character and three bytes of
    // the next, and those three are dropped.
    for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " / " << c.max;
}

}  // namespace
}  // namespace remote::ui
