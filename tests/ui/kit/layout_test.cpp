#include <gtest/gtest.h>

#include "tests/ui/kit/test_font.h"

namespace remote::ui::kit {
namespace {

using testing::KitFixture;

// A wrapping row puts growing items on a line by their minimum width, then
// shares the line's free space among them.
TEST(KitLayout, GrowWithMinWidthInWrappingRows) {
    struct Case {
        int32_t row_width;
        std::vector<Area> expected;  // fixed 100, grow (min 150), grow (min 150), relative to the row
    };
    const Case cases[] = {
        // 100 + 10 + 150 fits in 300, a second 150 does not: the first grows to fill, the second takes the next line.
        {300, {{0, 0, 99, 19}, {110, 0, 299, 19}, {0, 30, 299, 49}}},
        // Everything fits in 500: the two growing items share 500 - 100 - 20 = 380.
        {500, {{0, 0, 99, 19}, {110, 0, 299, 19}, {310, 0, 499, 19}}},
        // 200 leaves no room for a minimum beside the fixed item: three lines.
        {200, {{0, 0, 99, 19}, {0, 30, 199, 49}, {0, 60, 199, 79}}},
    };
    for (const Case& c : cases) {
        KitFixture f;
        Obj* row = f.box(f.scr);
        row->set_width(c.row_width);
        row->set_flex_flow(FlexFlow::RowWrap);
        row->set_style_pad_column(10);
        row->set_style_pad_row(10);
        Obj* fixed = f.sized(row, 100, 20);
        Obj* g1 = f.sized(row, kSizeContent, 20);
        Obj* g2 = f.sized(row, kSizeContent, 20);
        for (Obj* g : {g1, g2}) {
            g->set_flex_grow(1);
            g->set_style_min_width(150);
        }
        row->update_layout();
        const Obj* items[] = {fixed, g1, g2};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(items[i]->coords(), c.expected[i]) << "width " << c.row_width << " item " << i;
        }
        EXPECT_EQ(row->height(), c.expected[2].y2 + 1) << "width " << c.row_width;
    }
}

TEST(KitLayout, GrowStopsAtMaxWidthAndGivesTheRestToOthers) {
    KitFixture f;
    Obj* row = f.sized(f.scr, 300, 20);
    row->set_flex_flow(FlexFlow::Row);
    Obj* a = f.sized(row, 0, 20);
    Obj* b = f.sized(row, 0, 20);
    a->set_flex_grow(1);
    b->set_flex_grow(1);
    a->set_style_max_width(50);
    row->update_layout();
    EXPECT_EQ(a->width(), 50);
    EXPECT_EQ(b->width(), 250);
    EXPECT_EQ(b->coords().x1, 50);
}

// A card sized by its content with a 100 % wide divider and a wrapping label:
// the fixed children decide the width, the percent ones take it.
TEST(KitLayout, ContentSizeWithPercentSizedChildren) {
    KitFixture f;
    Obj* card = f.box(f.scr);
    card->set_flex_flow(FlexFlow::Column);
    card->set_style_pad_all(10);
    card->set_style_pad_row(4);
    Obj* fixed = f.sized(card, 100, 20);
    Obj* divider = f.sized(card, pct(100), 1);
    Label* text = Label::create(card);
    text->set_text("abcd efgh ijkl");  // 14 characters, 112 px on one line
    text->set_width(pct(100));
    card->update_layout();
    EXPECT_EQ(card->width(), 120);
    EXPECT_EQ(divider->coords(), (Area{10, 34, 109, 34}));
    EXPECT_EQ(text->width(), 100);
    EXPECT_EQ(text->height(), 20);  // wrapped on two lines of 10
    EXPECT_EQ(card->height(), 10 + 20 + 4 + 1 + 4 + 20 + 10);
    EXPECT_EQ(fixed->coords().x1, 10);
}

TEST(KitLayout, PercentSizesAreOfTheParentsContentBox) {
    struct Case {
        int32_t w, h, min_w, max_w;
        Area expected;
    };
    const Case cases[] = {
        {pct(50), pct(25), 0, kCoordMax, {10, 10, 99, 54}},       // half of 180, a quarter of 180
        {pct(100), 10, 0, pct(40), {10, 10, 81, 19}},             // held to 40 %
        {pct(10), 10, 50, kCoordMax, {10, 10, 59, 19}},           // the minimum wins
        {kSizeContent, 10, 0, kCoordMax, {10, 10, 9, 19}},        // empty content: no width
    };
    for (const Case& c : cases) {
        KitFixture f;
        Obj* parent = f.sized(f.scr, 200, 200);
        parent->set_style_pad_all(10);
        Obj* child = f.sized(parent, c.w, c.h);
        child->set_style_min_width(c.min_w);
        child->set_style_max_width(c.max_w);
        parent->update_layout();
        EXPECT_EQ(child->coords(), c.expected);
    }
}

TEST(KitLayout, FlexPlacementOnMainCrossAndTrack) {
    struct Case {
        FlexFlow flow;
        FlexAlign main, cross;
        Area first, second;
    };
    const Case cases[] = {
        {FlexFlow::Row, FlexAlign::Start, FlexAlign::Start, {0, 0, 49, 19}, {60, 0, 129, 29}},
        {FlexFlow::Row, FlexAlign::Center, FlexAlign::Center, {85, 15, 134, 34}, {145, 10, 214, 39}},
        {FlexFlow::Row, FlexAlign::End, FlexAlign::End, {170, 30, 219, 49}, {230, 20, 299, 49}},
        {FlexFlow::Row, FlexAlign::SpaceBetween, FlexAlign::Start, {0, 0, 49, 19}, {230, 0, 299, 29}},
        {FlexFlow::Column, FlexAlign::Start, FlexAlign::Center, {125, 0, 174, 19}, {115, 30, 184, 59}},
        {FlexFlow::Column, FlexAlign::End, FlexAlign::End, {250, -10, 299, 9}, {230, 20, 299, 49}},
    };
    for (const Case& c : cases) {
        KitFixture f;
        Obj* parent = f.sized(f.scr, 300, 50);
        parent->set_flex_flow(c.flow);
        parent->set_flex_align(c.main, c.cross, FlexAlign::Start);
        parent->set_style_pad_gap(10);
        Obj* a = f.sized(parent, 50, 20);
        Obj* b = f.sized(parent, 70, 30);
        parent->update_layout();
        EXPECT_EQ(a->coords(), c.first) << static_cast<int>(c.flow) << "/" << static_cast<int>(c.main);
        EXPECT_EQ(b->coords(), c.second) << static_cast<int>(c.flow) << "/" << static_cast<int>(c.main);
    }
}

TEST(KitLayout, MarginsAndHiddenAndFloatingChildrenInFlex) {
    KitFixture f;
    Obj* row = f.box(f.scr);
    row->set_flex_flow(FlexFlow::Row);
    Obj* a = f.sized(row, 10, 10);
    a->set_style_margin_right(5);
    Obj* hidden = f.sized(row, 40, 40);
    hidden->add_flag(kFlagHidden);
    Obj* floating = f.sized(row, 40, 40);
    floating->add_flag(kFlagFloating);
    floating->align(Align::TopRight, 0, 0);
    Obj* b = f.sized(row, 10, 10);
    b->set_style_margin_top(3);
    row->update_layout();
    EXPECT_EQ(b->coords(), (Area{15, 3, 24, 12}));
    EXPECT_EQ(row->width(), 25);
    EXPECT_EQ(row->height(), 13);
    EXPECT_EQ(floating->coords(), (Area{-15, 0, 24, 39}));  // aligned in the row, outside the flow
}

TEST(KitLayout, AlignInParentAndToAnotherObject) {
    struct Case {
        Align align;
        int32_t dx, dy;
        Area expected;
    };
    const Case cases[] = {
        {Align::TopMid, 0, 5, {125, 15, 174, 34}},
        {Align::Center, 0, 0, {125, 90, 174, 109}},
        {Align::BottomMid, 0, -4, {125, 166, 174, 185}},
        {Align::BottomRight, -2, -3, {238, 167, 287, 186}},
    };
    for (const Case& c : cases) {
        KitFixture f;
        Obj* parent = f.sized(f.scr, 300, 200);
        parent->set_style_pad_all(10);
        Obj* child = f.sized(parent, 50, 20);
        child->align(c.align, c.dx, c.dy);
        parent->update_layout();
        EXPECT_EQ(child->coords(), c.expected) << static_cast<int>(c.align);
    }
    KitFixture f;
    Obj* base = f.sized(f.scr, 100, 40);
    base->set_pos(50, 60);
    Obj* tip = f.sized(f.scr, 30, 10);
    tip->align_to(base, Align::OutBottomMid, 0, 6);
    f.display.update_layout();
    EXPECT_EQ(tip->coords(), (Area{85, 106, 114, 115}));
}

TEST(KitLayout, VerticalScrollingMovesContentWithinItsExtent) {
    KitFixture f;
    Obj* list = f.sized(f.scr, 100, 100);
    list->add_flag(kFlagScrollable);
    list->set_flex_flow(FlexFlow::Column);
    list->set_style_pad_all(5);
    std::vector<Obj*> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(f.sized(list, pct(100), 50));
    list->update_layout();
    // 5 + 250 + 5 = 260 in 100 visible.
    EXPECT_EQ(list->scroll_bottom(), 160);
    list->scroll_by(0, -70);
    list->update_layout();
    EXPECT_EQ(list->scroll_y(), 70);
    EXPECT_EQ(rows[0]->coords().y1, 5 - 70);
    EXPECT_EQ(list->scroll_bottom(), 90);
    EXPECT_EQ(f.display.object_at(50, 50), f.scr);  // the rows are not clickable: the screen gets it
    rows[2]->add_flag(kFlagClickable);
    EXPECT_EQ(f.display.object_at(50, 40), rows[2]);  // row 2 spans 35..84 when scrolled by 70
    list->scroll_by(0, -1000);
    EXPECT_EQ(list->scroll_y(), 160);
    EXPECT_EQ(list->scroll_bottom(), 0);
    list->scroll_to_top();
    list->update_layout();
    EXPECT_EQ(rows[0]->coords().y1, 5);
    // The content shrinking pulls the scroll back.
    list->scroll_by(0, -160);
    for (int i = 0; i < 3; ++i) rows[static_cast<size_t>(i)]->del();
    list->update_layout();
    EXPECT_EQ(list->scroll_y(), 10);
}

TEST(KitLayout, SizeChangedIsSentAfterTheLayoutAndMaySettleIt) {
    KitFixture f;
    Obj* outer = f.box(f.scr);
    Obj* inner = f.sized(outer, 40, 10);
    int calls = 0;
    // A handler that answers a size change by resizing once (a page reflowing itself).
    inner->add_event_cb([&](Event& e) {
        ++calls;
        if (e.target->width() == 40) e.target->set_width(60);
    }, EventCode::SizeChanged);
    f.display.update_layout();
    EXPECT_EQ(inner->width(), 60);
    EXPECT_EQ(outer->width(), 60);
    EXPECT_EQ(calls, 2);
    // One that always resizes cannot hang the layout.
    inner->add_event_cb([](Event& e) { e.target->set_width(e.target->width() + 1); }, EventCode::SizeChanged);
    inner->set_width(10);
    f.display.update_layout();
    EXPECT_FALSE(f.display.layout_dirty());
}


TEST(KitLayout, ScreensAndTheTopLayerAreToldOfANewResolution) {
    KitFixture f;
    Obj* other = f.display.create_screen();
    std::vector<std::pair<Obj*, int32_t>> told;
    for (Obj* s : {f.scr, other, f.display.top_layer()})
        s->add_event_cb([&told](Event& e) { told.emplace_back(e.target, e.target->width()); }, EventCode::SizeChanged);
    f.display.update_layout();
    EXPECT_TRUE(told.empty());
    f.display.set_resolution(f.display.width() - 20, f.display.height());
    f.display.update_layout();
    const int32_t w = f.display.width();
    EXPECT_EQ(told, (std::vector<std::pair<Obj*, int32_t>>{{f.scr, w}, {other, w}, {f.display.top_layer(), w}}));
    told.clear();
    f.display.set_resolution(w, f.display.height());  // the same size again: nothing to tell
    f.display.update_layout();
    EXPECT_TRUE(told.empty());
}

// Labels keep their broken lines between layouts: a new width or text must break them again.
TEST(KitLayout, LabelHeightFollowsWidthAndTextChanges) {
    struct Step {
        int32_t width;
        const char* text;
        int32_t height;
    };
    const Step steps[] = {
        {40, "abc def", 20},
        {100, "abc def", 10},
        {100, "abcdefghijklmn", 20},  // 14 characters: 12 fit in 100
        {40, "abcdefghijklmn", 30},   // 5 + 5 + 4
        {kSizeContent, "abcdefghijklmn", 10},
        {kSizeContent, "a\nb", 20},
    };
    testing::KitFixture f;
    Label* l = Label::create(f.scr);
    for (const Step& s : steps) {
        l->set_width(s.width);
        l->set_text(s.text);
        l->update_layout();
        EXPECT_EQ(l->height(), s.height) << s.width << " " << s.text;
    }
    l->set_style_text_letter_space(4);  // 14 x 8 + 13 x 4
    l->set_text("abcdefghijklmn");
    l->update_layout();
    EXPECT_EQ(l->width(), 164);
}


// The content box lies inside the padding and the border on every side the
// border is drawn on: a child in the flow, one aligned bottom-right and one
// sized 100 % both ways all land exactly there.
TEST(KitBorder, ChildrenLandInsidePaddingAndBorder) {
    struct Case {
        int32_t side, width;
        Area content;  // of a 100 x 80 box at the origin with 5 px padding
    };
    const Case cases[] = {
        {kBorderFull, 1, {6, 6, 93, 73}},
        {kBorderFull, 3, {8, 8, 91, 71}},
        {kBorderBottom, 1, {5, 5, 94, 73}},
        {kBorderBottom, 3, {5, 5, 94, 71}},
        {kBorderLeft | kBorderTop, 3, {8, 8, 94, 74}},
        {kBorderRight, 1, {5, 5, 93, 74}},
        {kBorderNone, 3, {5, 5, 94, 74}},
    };
    for (const Case& c : cases) {
        KitFixture f;
        Obj* parent = f.sized(f.scr, 100, 80);
        parent->set_style_pad_all(5);
        parent->set_style_border_width(c.width);
        parent->set_style_border_side(c.side);
        parent->set_flex_flow(FlexFlow::Column);
        Obj* first = f.sized(parent, 10, 10);
        Obj* corner = f.sized(parent, 10, 10);
        corner->add_flag(kFlagFloating);
        corner->align(Align::BottomRight, 0, 0);
        Obj* fill = f.sized(parent, pct(100), pct(100));
        fill->add_flag(kFlagFloating);
        parent->update_layout();
        const Area& ca = c.content;
        EXPECT_EQ(parent->content_area(), ca) << "side " << c.side << " width " << c.width;
        EXPECT_EQ(first->coords(), (Area{ca.x1, ca.y1, ca.x1 + 9, ca.y1 + 9})) << "side " << c.side << " width " << c.width;
        EXPECT_EQ(first->x(), 0);
        EXPECT_EQ(first->y(), 0);
        EXPECT_EQ(corner->coords(), (Area{ca.x2 - 9, ca.y2 - 9, ca.x2, ca.y2})) << "side " << c.side << " width " << c.width;
        EXPECT_EQ(fill->coords(), ca) << "side " << c.side << " width " << c.width;
    }
}

// A box sized by its content is as large as the content plus padding and
// border on both sides; a wrapping label inside a fixed width wraps at the
// width left inside the border.
TEST(KitBorder, ContentSizedBoxIncludesItsBorder) {
    struct Case {
        int32_t side, width, pad;
        int32_t w, h;
    };
    const Case cases[] = {
        {kBorderFull, 2, 3, 20 + 10, 10 + 10},
        {kBorderBottom, 2, 3, 20 + 6, 10 + 8},
        {kBorderLeft | kBorderRight, 4, 0, 20 + 8, 10},
        {kBorderNone, 4, 1, 20 + 2, 10 + 2},
    };
    for (const Case& c : cases) {
        KitFixture f;
        Obj* b = f.box(f.scr);
        b->set_style_pad_all(c.pad);
        b->set_style_border_width(c.width);
        b->set_style_border_side(c.side);
        f.sized(b, 20, 10);
        b->update_layout();
        EXPECT_EQ(b->width(), c.w) << "side " << c.side;
        EXPECT_EQ(b->height(), c.h) << "side " << c.side;
    }
    KitFixture f;
    Obj* b = f.box(f.scr);
    b->set_width(44);
    b->set_style_border_width(3);
    Label* l = Label::create(b);
    l->set_width(pct(100));
    l->set_text("ab cd");  // 40 px: fits in 44, not in the 38 inside the border
    b->update_layout();
    EXPECT_EQ(l->coords(), (Area{3, 3, 40, 22}));
    EXPECT_EQ(b->height(), 3 + 20 + 3);
}

// A label draws its text inside its border, not over it.
TEST(KitBorder, LabelTextStartsInsideTheBorder) {
    KitFixture f;
    Label* l = Label::create(f.scr);
    l->set_text("a");
    l->set_style_pad_all(1);
    l->set_style_border_width(2);
    l->set_style_border_color(Color::hex(0x0000FF));
    l->set_style_text_color(Color::hex(0xFF0000));
    l->set_pos(20, 20);
    f.display.refresh();
    ASSERT_EQ(l->coords(), (Area{20, 20, 20 + 8 + 6 - 1, 20 + 10 + 6 - 1}));
    const Canvas& c = f.display.canvas();
    // The text's box starts at 20 + 2 + 1 and the glyph one pixel further in.
    EXPECT_EQ(c.pixel(21, 24), Color::hex(0x0000FF).argb()) << "border";
    EXPECT_NE(c.pixel(23, 23), Color::hex(0xFF0000).argb()) << "text box edge, blank in the glyph";
    EXPECT_EQ(c.pixel(24, 24), Color::hex(0xFF0000).argb()) << "glyph's first pixel";
    EXPECT_EQ(c.pixel(29, 31), Color::hex(0xFF0000).argb()) << "glyph's last pixel";
    EXPECT_NE(c.pixel(30, 32), Color::hex(0xFF0000).argb()) << "past the glyph";
}

// The scroll range counts the border: the last row can be scrolled fully into
// the content box, and no further.
TEST(KitBorder, ScrollRangeIncludesTheBorder) {
    KitFixture f;
    Obj* list = f.sized(f.scr, 100, 100);
    list->add_flag(kFlagScrollable);
    list->set_flex_flow(FlexFlow::Column);
    list->set_style_pad_all(5);
    list->set_style_border_width(2);
    std::vector<Obj*> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(f.sized(list, pct(100), 50));
    list->update_layout();
    // 2 + 5 + 250 + 5 + 2 = 264 in 100 visible.
    EXPECT_EQ(list->scroll_bottom(), 164);
    EXPECT_EQ(rows[0]->coords(), (Area{7, 7, 92, 56}));
    list->scroll_by(0, -1000);
    list->update_layout();
    EXPECT_EQ(list->scroll_y(), 164);
    EXPECT_EQ(rows[4]->coords().y2, 92);  // the content box's last row
}

// A border that appears with a state moves the content like padding does.
TEST(KitBorder, BorderOfAStateMovesTheContent) {
    KitFixture f;
    Obj* parent = f.sized(f.scr, 100, 100);
    parent->set_style_border_width(4, kStatePressed);
    parent->set_style_border_side(kBorderLeft, kStateChecked);
    Obj* child = f.sized(parent, 10, 10);
    parent->update_layout();
    EXPECT_EQ(child->coords().x1, 0);
    parent->add_state(kStatePressed);
    parent->update_layout();
    EXPECT_EQ(child->coords(), (Area{4, 4, 13, 13}));
    parent->add_state(kStateChecked);
    parent->update_layout();
    EXPECT_EQ(child->coords(), (Area{4, 0, 13, 9}));
}

}  // namespace
}  // namespace remote::ui::kit
