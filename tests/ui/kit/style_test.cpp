/*
 * Tests how a style property is resolved for an object. Local and added styles are selected by
 * part and state, and the most specific matching state wins. Text properties inherit from the
 * parent's current state, and opacity multiplies down the tree. A state change marks the layout
 * dirty only when a style it switches on or off moves things.
 */
#include <gtest/gtest.h>

#include "tests/ui/kit/test_font.h"

namespace remote::ui::kit {
namespace {

using testing::KitFixture;

constexpr Color kRed = Color::hex(0xFF0000), kGreen = Color::hex(0x00FF00), kBlue = Color::hex(0x0000FF),
                kGrey = Color::hex(0x808080), kWhite = Color::hex(0xFFFFFF), kBlack = Color::hex(0x000000);

// The most specific state the object has wins, property by property; at equal
// states a local style beats an added one and a later added one an earlier.
TEST(KitStyle, ResolutionAcrossStates) {
    KitFixture f;
    Obj* o = f.sized(f.scr, 10, 10);
    Style pressed, checked, late_default;
    pressed.set_bg_color(kBlue);
    checked.set_bg_color(kGreen);
    checked.set_border_width(3);
    late_default.set_border_width(1);
    o->set_style_bg_color(kRed);
    o->add_style(&pressed, kStatePressed);
    o->add_style(&checked, kStateChecked);
    o->add_style(&late_default, 0);
    o->set_style_bg_color(kGrey, kStateChecked | kStatePressed);
    // No other indicator style is given, so in states without the checked bit the indicator's
    // background is expected to be white.
    o->set_style_bg_color(kBlack, kPartIndicator | kStateChecked);

    struct Case {
        uint16_t state;
        Color bg;
        int32_t border;
        Color indicator_bg;
    };
    const Case cases[] = {
        {kStateDefault, kRed, 1, kWhite},
        {kStatePressed, kBlue, 1, kWhite},
        {kStateChecked, kGreen, 3, kBlack},                 // border from the checked style, not the default one
        {kStateChecked | kStatePressed, kGrey, 3, kBlack},  // both bits beat either alone
        {kStatePressed | kStateHovered, kBlue, 1, kWhite},  // no style for hovered: pressed still applies
        {kStateFocused, kRed, 1, kWhite},
    };
    for (const Case& c : cases) {
        // Clears every state bit, so that each case starts from only its own state.
        o->remove_state(0xFFFF);
        o->add_state(c.state);
        EXPECT_EQ(o->get_style_bg_color(), c.bg) << c.state;
        EXPECT_EQ(o->get_style_border_width(), c.border) << c.state;
        EXPECT_EQ(o->get_style_bg_color(kPartIndicator), c.indicator_bg) << c.state;
    }
}

// a (radius 1) loses to the later b (2), the local value 5 beats both, and a pressed-state style
// (9) beats the local value. Removing that style brings back 5.
TEST(KitStyle, HigherStateBeatsLocalAndLaterAddedBeatsEarlier) {
    KitFixture f;
    Obj* o = f.sized(f.scr, 10, 10);
    Style a, b, pressed;
    a.set_radius(1);
    b.set_radius(2);
    pressed.set_radius(9);
    o->add_style(&a);
    o->add_style(&b);
    EXPECT_EQ(o->get_style_radius(), 2);
    o->set_style_radius(5);
    EXPECT_EQ(o->get_style_radius(), 5);
    o->add_style(&pressed, kStatePressed);
    o->add_state(kStatePressed);
    EXPECT_EQ(o->get_style_radius(), 9);
    o->remove_style(&pressed, kStatePressed);
    EXPECT_EQ(o->get_style_radius(), 5);
}

TEST(KitStyle, TextPropertiesInheritAndRemoveStyleAllKeepsClassDefaults) {
    KitFixture f;
    Obj* parent = f.sized(f.scr, 50, 50);
    parent->set_style_text_color(kGreen);
    parent->set_style_text_color(kBlue, kStatePressed);
    Label* l = Label::create(parent);
    EXPECT_EQ(l->get_style_text_color(), kGreen);
    parent->add_state(kStatePressed);
    // The label has no text colour of its own, so it takes the parent's colour for the parent's
    // current state.
    EXPECT_EQ(l->get_style_text_color(), kBlue);  // the parent's current state
    EXPECT_EQ(l->get_style_text_font(), &f.font);  // the kit's default font
    EXPECT_EQ(l->get_style_bg_opa(), kOpaTransparent);  // not inherited

    Switch* s = Switch::create(f.scr);
    EXPECT_EQ(s->get_style_bg_opa(), kOpaCover);
    // Removes the switch's styles, yet the class default width of 44 still resolves afterwards.
    s->remove_style_all();
    EXPECT_EQ(s->get_style_bg_opa(), kOpaTransparent);
    EXPECT_EQ(s->get_style_width(), 44);  // the class's size stays
}

TEST(KitStyle, OpacityMultipliesDownTheTree) {
    KitFixture f;
    Obj* a = f.sized(f.scr, 50, 50);
    Obj* b = f.sized(a, 20, 20);
    a->set_style_opa(128);
    b->set_style_opa(128);
    // Opacity 128 of 255, applied twice, gives 128 * 128 / 255, about 64.
    EXPECT_EQ(b->opa_recursive(), 64);
}


TEST(KitStyle, StateChangesRelayoutOnlyWhenTheirStylesMoveThings) {
    testing::KitFixture f;
    Obj* row = f.box(f.scr);
    row->set_flex_flow(FlexFlow::Row);
    Obj* button = f.sized(row, kSizeContent, 20);
    button->set_style_pad_hor(10);
    button->set_style_bg_color(Color::hex(0xFFFFFF), kStatePressed);  // colour only
    Style wide;
    wide.set_pad_left(30);
    button->add_style(&wide, kStateChecked);
    Obj* after = f.sized(row, 10, 10);
    f.display.update_layout();
    // The content-sized button is only its 10 px pad on each side, so the next item in the row
    // starts at x = 20.
    EXPECT_EQ(after->coords().x1, 20);

    button->add_state(kStatePressed | kStateHovered);
    // Neither the pressed style (colour only) nor hovered (no style) changes geometry, so the
    // layout stays clean.
    EXPECT_FALSE(f.display.layout_dirty());
    button->remove_state(kStatePressed);
    EXPECT_FALSE(f.display.layout_dirty());
    button->add_state(kStateChecked);
    EXPECT_TRUE(f.display.layout_dirty());
    f.display.update_layout();
    // The checked style's left pad of 30 widens the button to 30 + 10 = 40.
    EXPECT_EQ(after->coords().x1, 40);
    button->remove_state(kStateChecked);
    f.display.update_layout();
    EXPECT_EQ(after->coords().x1, 20);
}

}  // namespace
}  // namespace remote::ui::kit
