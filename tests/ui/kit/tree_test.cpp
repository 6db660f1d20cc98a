/*
 * Exercises the kit's object tree and a set of widgets through a KitFixture: deletion order and
 * handles, reordering and reparenting of children, the top layer and screen loading, scrolling on
 * focus, text measurement, arc angles and drawing, image recolouring and cover scaling, dotted
 * labels and colour mixing. Most tests refresh the display and then read canvas pixels as
 * 0xAARRGGBB values, or ask which object lies under a point. Sizes of drawn text follow the
 * fixture's BoxFont, whose characters are 8 px wide and 10 px high.
 */
#include <gtest/gtest.h>

#include "tests/ui/kit/test_font.h"

namespace remote::ui::kit {
namespace {

using testing::KitFixture;

// clean deletes the children but not the parent, and each child's Delete handler runs before its
// own children's: a, then a1, then its sibling b.
TEST(KitTree, DeleteHandlersRunParentFirstAndCleanKeepsTheParent) {
    KitFixture f;
    Obj* parent = f.box(f.scr);
    Obj* a = f.box(parent);
    Obj* a1 = f.box(a);
    Obj* b = f.box(parent);
    std::vector<std::string> order;
    // The name is copied into the handler as a std::string because the handler runs after this
    // loop has finished.
    for (auto [o, name] : {std::pair{parent, "parent"}, std::pair{a, "a"}, std::pair{a1, "a1"}, std::pair{b, "b"}})
        o->add_event_cb([&order, name = std::string(name)](Event&) { order.push_back(name); }, EventCode::Delete);
    parent->clean();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a1", "b"}));
    EXPECT_EQ(parent->child_count(), 0u);
    // The weak handle expires once its object is deleted, so code holding it can tell the object
    // is gone.
    std::weak_ptr<Obj*> h = parent->handle();
    parent->del();
    // The parent's own handler runs only on del, after clean has already emptied it.
    EXPECT_EQ(order.back(), "parent");
    EXPECT_TRUE(h.expired());
    EXPECT_EQ(f.scr->child_count(), 0u);
}

TEST(KitTree, MoveToIndexChangesOrderForLayoutDrawingAndHits) {
    KitFixture f;
    Obj* row = f.box(f.scr);
    row->set_flex_flow(FlexFlow::Row);
    Obj* a = f.sized(row, 10, 10);
    Obj* b = f.sized(row, 20, 10);
    Obj* c = f.sized(row, 30, 10);
    // With c moved to the front, the row lays out widths 30, 10 and 20, so the left edges are 0,
    // 30 and 40.
    c->move_to_index(0);
    f.display.update_layout();
    EXPECT_EQ(c->index(), 0);
    EXPECT_EQ(c->coords().x1, 0);
    EXPECT_EQ(a->coords().x1, 30);
    EXPECT_EQ(b->coords().x1, 40);
    // Negative indices count from the end: child(-1) is the last child, now c.
    c->move_foreground();
    EXPECT_EQ(row->child(-1), c);
    // With order a, b, c, index -2 of three children is index 1, giving b, a, c.
    a->move_to_index(-2);
    EXPECT_EQ(row->child(0), b);
    EXPECT_EQ(row->child(1), a);
    // Reparenting appends b as the screen's last child and removes it from the row.
    b->set_parent(f.scr);
    EXPECT_EQ(row->child_count(), 2u);
    EXPECT_EQ(f.scr->child(-1), b);

    a->set_user_data(&f);
    EXPECT_EQ(a->user_data(), &f);
}

TEST(KitTree, TopLayerIsAboveEveryScreenAndScreensLoad) {
    KitFixture f;
    Obj* under = f.sized(f.scr, 50, 50);
    under->add_flag(kFlagClickable);
    under->set_style_bg_opa(kOpaCover);
    under->set_style_bg_color(Color::hex(0xFF0000));
    Obj* over = f.sized(f.display.top_layer(), 20, 20);
    over->add_flag(kFlagClickable);
    over->set_style_bg_opa(kOpaCover);
    over->set_style_bg_color(Color::hex(0x00FF00));
    f.display.refresh();
    EXPECT_EQ(f.display.object_at(5, 5), over);
    // At (30, 30) there is nothing of the top layer but the layer itself, which is not hit, so the
    // red box under it is found.
    EXPECT_EQ(f.display.object_at(30, 30), under);  // the top layer itself lets presses through
    EXPECT_EQ(f.display.canvas().pixel(5, 5), 0xFF00FF00u);

    Obj* second = f.display.create_screen();
    Obj* other = f.sized(second, 10, 10);
    other->add_flag(kFlagClickable);
    f.display.load_screen(second);
    // Loading a screen marks the whole canvas dirty, reported as a single area.
    const auto areas = f.display.refresh();
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0], f.display.canvas().bounds());
    // The red box belonged to the old screen; the new screen draws nothing at (30, 30), so every
    // channel is zero.
    EXPECT_EQ(f.display.canvas().pixel(30, 30), 0u);  // the old screen is gone from the picture
    EXPECT_EQ(f.display.object_at(5, 5), over);
    // The top-layer box still wins at (5, 5) over the new screen's box; elsewhere the new screen
    // itself is returned.
    EXPECT_EQ(f.display.object_at(30, 30), second);
    f.scr->del();  // an old screen can be deleted while another is shown
    EXPECT_EQ(f.display.active_screen(), second);
}

TEST(KitTree, FocusScrollsTheParentUnlessTheFlagIsOff) {
    // Each pass builds a new fixture so the scroll position of one pass cannot affect the other.
    for (bool scroll_on_focus : {true, false}) {
        KitFixture f;
        Obj* list = f.sized(f.scr, 100, 100);
        list->add_flag(kFlagScrollable);
        list->set_flex_flow(FlexFlow::Column);
        // The 150 px filler pushes the field below the list's visible 100 px.
        f.sized(list, 100, 150);
        Textarea* ta = Textarea::create(list);
        ta->set_flag(kFlagScrollOnFocus, scroll_on_focus);
        f.display.focus(ta);
        f.display.update_layout();
        // With the flag on, the list scrolls just far enough for the field's bottom edge to meet
        // its own: 150 + height - 100.
        EXPECT_EQ(list->scroll_y(), scroll_on_focus ? 150 + ta->height() - 100 : 0);
        EXPECT_TRUE(ta->has_state(kStateFocused));
    }
}

TEST(KitTree, TextSizeWrapsAtTheWidth) {
    testing::BoxFont font(8, 10);
    struct Case {
        const char* text;
        int32_t letter_space, line_space, max_width;
        Size expected;
    };
    const Case cases[] = {
        {"abc def", 0, 0, kCoordMax, {56, 10}},
        {"abc def", 2, 0, kCoordMax, {68, 10}},
        {"abc def", 0, 4, 40, {24, 24}},    // two lines with a 4 px gap
        {"abcdefgh", 0, 0, 20, {16, 40}},   // a word wider than the line breaks by characters
        {"ab\ncd", 0, 0, kCoordMax, {16, 20}},
        {"", 0, 0, kCoordMax, {0, 10}},
    };
    for (const Case& c : cases) {
        const Size s = text_size(c.text, &font, c.letter_space, c.line_space, c.max_width);
        EXPECT_EQ(s.w, c.expected.w) << c.text << " in " << c.max_width;
        EXPECT_EQ(s.h, c.expected.h) << c.text << " in " << c.max_width;
    }
}

TEST(KitWidgets, ArcIndicatorFollowsRangeValueAndMode) {
    struct Case {
        int32_t bg_start, bg_end, min, max, value;
        Arc::Mode mode;
        int32_t start, end;
    };
    // Worked numbers: value 50 of 0..100 over a 270 degree track ends at 135; reverse mode fills
    // from the end, 270 - 67.5 rounds to 203; the 270..90 track spans 180 across zero, so half is
    // 270..360; -50..50 at 0 is half of 135..45's 270 degree span, ending at 270.
    const Case cases[] = {
        {0, 270, 0, 100, 50, Arc::Mode::Normal, 0, 135},
        {0, 270, 0, 100, 150, Arc::Mode::Normal, 0, 270},   // held to the range
        {0, 270, 0, 100, 25, Arc::Mode::Reverse, 203, 270},
        {270, 90, 0, 10, 5, Arc::Mode::Normal, 270, 360},   // across zero
        {135, 45, -50, 50, 0, Arc::Mode::Normal, 135, 270},
    };
    for (const Case& c : cases) {
        KitFixture f;
        Arc* arc = Arc::create(f.scr);
        arc->set_bg_angles(c.bg_start, c.bg_end);
        arc->set_range(c.min, c.max);
        arc->set_mode(c.mode);
        arc->set_value(c.value);
        EXPECT_EQ(arc->angle_start(), c.start) << c.bg_start << "-" << c.bg_end << " " << c.value;
        EXPECT_EQ(arc->angle_end(), c.end) << c.bg_start << "-" << c.bg_end << " " << c.value;
    }
}

TEST(KitWidgets, ArcDrawsOnlyItsAngles) {
    KitFixture f;
    Arc* arc = Arc::create(f.scr);
    arc->set_size(100, 100);
    arc->set_rotation(0);
    // Angles run clockwise from three o'clock, so 0..90 covers only the lower right quarter.
    arc->set_bg_angles(0, 90);  // three o'clock to six o'clock
    arc->set_style_arc_width(10);
    arc->set_style_arc_rounded(false);
    arc->set_style_arc_color(Color::hex(0x00FF00));
    f.display.refresh();
    auto px = [&](int32_t x, int32_t y) { return f.display.canvas().pixel(x, y); };
    // (82, 82) lies about 45 px from the centre on the 45-degree line, within the 10 px ring,
    // while (60, 60) lies about 14 px out, inside it.
    EXPECT_EQ(px(82, 82), 0xFF00FF00u);  // lower right quarter, on the ring
    EXPECT_EQ(px(17, 82), 0u);           // lower left: outside the angles
    EXPECT_EQ(px(60, 60), 0u);           // inside the ring
}

TEST(KitWidgets, ImageIsDrawnInItsRecolourAndLabelDotsWhatDoesNotFit) {
    KitFixture f;
    // A8 pixels hold only opacity: the recolour supplies the colour, so 255 draws it opaque, 0
    // draws nothing and 128 gives alpha 0x80.
    ImageA8 icon{2, 2, {255, 0, 0, 128}};
    Image* im = Image::create(f.scr);
    im->set_src(&icon);
    im->set_pos(10, 10);
    im->set_style_image_recolor(Color::hex(0x93DF56));
    im->set_style_image_recolor_opa(kOpaCover);
    Label* l = Label::create(f.scr);
    l->set_pos(0, 50);
    l->set_size(48, 10);
    l->set_long_mode(Label::LongMode::Dot);
    l->set_text("abcdefgh ij");
    f.display.refresh();
    EXPECT_EQ(im->width(), 2);
    EXPECT_EQ(f.display.canvas().pixel(10, 10), 0xFF93DF56u);
    EXPECT_EQ(f.display.canvas().pixel(11, 10), 0u);
    EXPECT_EQ(f.display.canvas().pixel(11, 11), 0x8093DF56u);
    // 48 px hold six boxes: "abc..." (three letters, three dots).
    EXPECT_EQ(f.display.canvas().pixel(20, 55) >> 24, 255u);   // 'c'
    // Each box font character is 8 px wide and filled one pixel in from its edges: 'c' fills x 17
    // to 22 and the last dot 41 to 46, rows 51 to 58.
    EXPECT_EQ(f.display.canvas().pixel(44, 55) >> 24, 255u);   // the last dot
}


// Cover scales the 4 x 2 picture by 10 to 40 x 20 so it fills the 20 x 20 box, then centres it,
// cutting 10 px from each side; opacity 204 shows as alpha 0xCC.
TEST(KitWidgets, PictureCoversItsBoxCentredAndCut) {
    testing::KitFixture f;
    // 4 x 2: left half red, right half blue.
    ImageArgb pic{4, 2, {}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) pic.pixels.push_back(x < 2 ? 0xFFFF0000u : 0xFF0000FFu);
    Image* im = Image::create(f.scr);
    im->set_src(&pic);
    im->set_size(20, 20);
    im->set_inner_align(ImageAlign::Cover);
    im->set_style_image_opa(204);
    f.display.refresh();
    auto px = [&](int32_t x, int32_t y) { return f.display.canvas().pixel(x, y); };
    // Scaled by 10 to 40 x 20 and centred: 10 px cut on each side; red left, blue right.
    EXPECT_EQ(px(0, 0), 0xCCFF0000u);
    EXPECT_EQ(px(19, 19), 0xCC0000FFu);
    // The box ends at x 19, so the cut parts of the scaled picture are not drawn beyond it.
    EXPECT_EQ(px(20, 10), 0u);  // nothing outside the box
    EXPECT_EQ(im->width(), 20);
}

// The third argument is how far to go towards the first colour out of 255: 255 gives the first, 0
// the second, 128 the grey 0x80 between black and white.
TEST(KitStyleColor, MixGoesFromTheSecondColourToTheFirst) {
    EXPECT_EQ(color_mix(Color::hex(0xFFFFFF), Color::hex(0x000000), 255), Color::hex(0xFFFFFF));
    EXPECT_EQ(color_mix(Color::hex(0xFFFFFF), Color::hex(0x000000), 0), Color::hex(0x000000));
    EXPECT_EQ(color_mix(Color::hex(0xFFFFFF), Color::hex(0x000000), 128), Color::hex(0x808080));
    // 30/255 of the way to white from the danger red e5484d.
    EXPECT_EQ(color_mix(Color::hex(0xFFFFFF), Color::hex(0xE5484D), 30), Color::hex(0xE85D61));
}

}  // namespace
}  // namespace remote::ui::kit
