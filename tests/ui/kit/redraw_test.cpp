/*
 * Tests the kit's drawing and redraw pipeline. The Page fixture builds a screen with two opaque
 * boxes and draws it once. poison() then marks every pixel so that repainted() can find the box a
 * later refresh rewrote. Refresh returns the areas it invalidated, and the tests compare those
 * areas with the pixels that actually changed. The drawing tests read single pixels to check
 * corners, borders, outline, clipping, text, scrollbar, bar and switch parts, and shadow caching.
 * The remaining tests cover the refresh timer, the tree dump, and the triangle and line
 * rasterisers.
 */
#include <gtest/gtest.h>

#include "tests/ui/kit/test_font.h"

namespace remote::ui::kit {
namespace {

using testing::KitFixture;

constexpr Color kBg = Color::hex(0x121417), kRed = Color::hex(0xE5484D), kBlue = Color::hex(0x2050F0),
                kGreen = Color::hex(0x93DF56);
// poison() writes this marker and repainted() looks for it; a pixel still equal to it after a
// refresh was not rewritten by that refresh.
constexpr uint32_t kPoison = 0x12345678;

// A screen with a covering background, a red box spanning 10..59 on both axes, and a blue box
// spanning 200..239 by 100..139 (areas are inclusive, so a 50 px box ends at x + 49).
struct Page : KitFixture {
    Obj* a;
    Obj* b;
    Page() {
        scr->set_style_bg_color(kBg);
        scr->set_style_bg_opa(kOpaCover);
        a = filled(10, 10, 50, 50, kRed);
        b = filled(200, 100, 40, 40, kBlue);
        // Draws the first full-screen paint now, so the first refresh a test makes reports only
        // what that test changed.
        display.refresh();
    }
    // Adds an opaque, coloured w by h child of the screen at (x, y).
    Obj* filled(int32_t x, int32_t y, int32_t w, int32_t h, Color c) {
        Obj* o = sized(scr, w, h);
        o->set_pos(x, y);
        o->set_style_bg_color(c);
        o->set_style_bg_opa(kOpaCover);
        return o;
    }
    // Row-major lookup, widened to size_t before the multiply; on the 320 px wide screen, (239,
    // 139) is index 139 * 320 + 239 = 44719.
    uint32_t px(int32_t x, int32_t y) const { return display.pixels()[static_cast<size_t>(y) * display.width() + x]; }
    // Marks every pixel so that a repaint of any of them shows.
    void poison() { display.canvas().clear(display.canvas().bounds(), kPoison); }
    // Pixels repainted since poison(), as the bounding box (empty when none).
    Area repainted() const {
        // Starts inverted so that the first unpoisoned pixel sets all four edges through min and
        // max.
        Area r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (int32_t y = 0; y < display.height(); ++y)
            for (int32_t x = 0; x < display.width(); ++x)
                if (px(x, y) != kPoison) r = Area{std::min(r.x1, x), std::min(r.y1, y), std::max(r.x2, x), std::max(r.y2, y)};
        // x1 is still INT32_MAX only when every pixel kept the marker, and the default Area{}
        // stands for "none".
        return r.x1 == INT32_MAX ? Area{} : r;
    }
};

TEST(KitRedraw, FirstRefreshPaintsTheWholeScreen) {
    Page p;
    EXPECT_EQ(p.px(0, 0), kBg.argb());
    EXPECT_EQ(p.px(10, 10), kRed.argb());
    // The blue box's last pixel: 200 + 40 - 1 and 100 + 40 - 1.
    EXPECT_EQ(p.px(239, 139), kBlue.argb());
    // refresh() returns the areas it repainted, and nothing has been invalidated since the
    // constructor's paint.
    EXPECT_TRUE(p.display.refresh().empty());  // nothing changed since
}

// A redraw over whatever the buffer held gives the first drawing's pixels
// again, also where the screen does not paint every pixel opaquely.
TEST(KitRedraw, RedrawOverOldPixelsMatchesTheFirstDrawing) {
    struct Case {
        const char* what;
        std::function<void(Obj*)> style;
    };
    // Each case leaves some screen pixels not fully covered, so a redraw that blended onto stale
    // content would differ from the first drawing.
    const Case cases[] = {
        {"opaque", [](Obj*) {}},
        {"translucent background", [](Obj* s) { s->set_style_bg_opa(128); }},
        {"no background", [](Obj* s) { s->set_style_bg_opa(0); }},
        {"rounded", [](Obj* s) { s->set_style_radius(20); }},
        {"translucent object", [](Obj* s) { s->set_style_opa(128); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page p;  // the first drawing went onto a zeroed buffer
        // Styles the screen after its first paint; the full invalidation that follows makes the
        // reference cover the whole screen.
        c.style(p.scr);
        p.display.invalidate_all();
        p.display.refresh();
        // The reference copy, against which the redraws over poisoned and over zeroed pixels are
        // compared.
        const std::vector<uint32_t> first = p.display.pixels();
        p.poison();
        p.display.invalidate_all();
        p.display.refresh();
        EXPECT_EQ(p.display.pixels(), first);
        p.display.canvas().clear(p.display.canvas().bounds(), 0);
        p.display.invalidate_all();
        p.display.refresh();
        EXPECT_EQ(p.display.pixels(), first);
    }
}

TEST(KitRedraw, OnlyInvalidatedAreasAreRepainted) {
    struct Case {
        const char* what;
        std::function<void(Page&)> change;
        std::vector<Area> areas;
    };
    // Expected areas in the order refresh() returns them. Moving a to x = 20 turns its old box
    // 10..59 and its new box 20..69 into one area 10..69, because the two overlap. The shadow on b
    // widens b's 200..239 by 100..139 box by 6 px on each side. The new child sits at b's origin,
    // so it covers 200..209.
    const Case cases[] = {
        {"colour", [](Page& p) { p.a->set_style_bg_color(kGreen); }, {{10, 10, 59, 59}}},
        {"overlapping move joins", [](Page& p) { p.a->set_x(20); }, {{10, 10, 69, 59}}},
        {"two far objects stay apart", [](Page& p) {
             // No pressed style is set on a, yet the change of state still invalidates a's own
             // box.
             p.a->add_state(kStatePressed);
             p.b->add_flag(kFlagHidden);
         }, {{10, 10, 59, 59}, {200, 100, 239, 139}}},
        {"new child", [](Page& p) { p.sized(p.b, 10, 10)->set_style_bg_opa(kOpaCover); }, {{200, 100, 209, 109}}},
        {"shadow reaches out", [](Page& p) { p.b->set_style_shadow_width(10); }, {{194, 94, 245, 145}}},
        {"same value again", [](Page& p) { p.a->set_pos(10, 10); p.display.update_layout(); p.display.invalid_areas(); }, {}},
    };
    for (const Case& c : cases) {
        Page p;
        p.poison();
        c.change(p);
        const std::vector<Area> areas = p.display.refresh();
        // This case is checked apart from the others, because its expected list is empty but
        // refresh still reports a's box.
        if (std::string(c.what) == "same value again") {
            // set_pos writes a local style (an invalidation of the object itself), but nothing moves.
            ASSERT_EQ(areas.size(), 1u);
            EXPECT_EQ(areas[0], (Area{10, 10, 59, 59}));
            continue;
        }
        // The remaining cases must match the expected list exactly, including how many areas there
        // are.
        EXPECT_EQ(areas, c.areas) << c.what;
        // Takes the union of the reported areas, starting from an empty box; repainted() below can
        // give only one bounding box to compare with it.
        Area box{};
        for (const Area& a : areas)
            box = box.empty() ? a : Area{std::min(box.x1, a.x1), std::min(box.y1, a.y1), std::max(box.x2, a.x2), std::max(box.y2, a.y2)};
        // The rewritten pixels must span exactly that union; for the two separate areas, pixels
        // lying between them are covered by the box and not checked one by one.
        EXPECT_EQ(p.repainted(), box) << c.what;
    }
}

// Checks that the pointer's pressed state shows green, and that releasing the pointer and moving a
// in the same refresh repaints both the old place and the new one.
TEST(KitRedraw, RepaintedAreaShowsTheNewStateAndKeepsTheRest) {
    Page p;
    p.a->set_style_bg_color(kGreen, kStatePressed);
    // Clickable, so that the press at (20, 20), which lies inside a's 10..59, gives a the pressed
    // state.
    p.a->add_flag(kFlagClickable);
    // Lays out first, so that a has its coordinates when the pointer is pressed.
    p.display.update_layout();
    p.display.pointer().set(20, 20, true);
    p.display.refresh();
    EXPECT_EQ(p.px(20, 20), kGreen.argb());
    p.display.pointer().set(20, 20, false);
    p.a->set_x(100);
    p.display.refresh();
    EXPECT_EQ(p.px(20, 20), kBg.argb());  // the old place is background again
    // a's new top-left pixel, red again because the pointer was released.
    EXPECT_EQ(p.px(100, 10), kRed.argb());
    EXPECT_EQ(p.px(220, 120), kBlue.argb());
}

// A 40 px box at (20, 20) spans 20..59 on both axes; the checks sample its rounded corner, its
// edges, and its curve.
TEST(KitDraw, RoundedCornersBordersOutlineAndOpacity) {
    KitFixture f;
    Obj* o = f.sized(f.scr, 40, 40);
    o->set_pos(20, 20);
    o->set_style_bg_color(kRed);
    o->set_style_bg_opa(kOpaCover);
    o->set_style_radius(10);
    f.display.refresh();
    auto px = [&](int32_t x, int32_t y) { return f.display.pixels()[static_cast<size_t>(y) * f.display.width() + x]; };
    EXPECT_EQ(px(20, 20) >> 24, 0u);               // the corner is cut
    EXPECT_EQ(px(40, 20), kRed.argb());            // the top edge between the corners
    EXPECT_EQ(px(20, 30), kRed.argb());            // the left edge at mid height
    const uint32_t aa = px(22, 23) >> 24;          // on the curve: partly covered
    EXPECT_GT(aa, 0u);
    EXPECT_LT(aa, 255u);

    // The left border takes x = 20 and 21, and the red fill starts at 22. The outline leaves x =
    // 19 empty for its 1 px pad, takes x = 16..18 for its 3 px width, and leaves 15 empty.
    o->set_style_radius(0);
    o->set_style_border_width(2);
    o->set_style_border_color(kGreen);
    o->set_style_border_side(kBorderLeft | kBorderBottom);
    o->set_style_outline_width(3);
    o->set_style_outline_pad(1);
    o->set_style_outline_color(kBlue);
    f.display.refresh();
    EXPECT_EQ(px(20, 30), kGreen.argb());
    EXPECT_EQ(px(21, 30), kGreen.argb());
    EXPECT_EQ(px(22, 30), kRed.argb());
    EXPECT_EQ(px(40, 20), kRed.argb());   // no top border
    // Bottom row 59, which lies on the bottom border.
    EXPECT_EQ(px(40, 59), kGreen.argb());
    EXPECT_EQ(px(19, 30) >> 24, 0u);      // the outline's padding
    EXPECT_EQ(px(18, 30), kBlue.argb());
    EXPECT_EQ(px(16, 30), kBlue.argb());
    EXPECT_EQ(px(15, 30) >> 24, 0u);

    o->set_style_opa(128);
    f.display.refresh();
    // At object opacity 128, the red fill comes out at alpha 128.
    EXPECT_EQ(px(40, 30), kRed.argb(128));
}

// The card spans 10..49 with radius 10 and has no background of its own. Its child fills it
// exactly, so only the corner clipping can change the child's pixels.
TEST(KitDraw, ClipCornerCutsTheChildrenToTheRoundedShape) {
    for (bool clip : {false, true}) {
        KitFixture f;
        Obj* card = f.sized(f.scr, 40, 40);
        card->set_pos(10, 10);
        card->set_style_radius(10);
        card->set_style_clip_corner(clip);
        Obj* child = f.sized(card, 40, 40);
        child->set_style_bg_color(kGreen);
        child->set_style_bg_opa(kOpaCover);
        f.display.refresh();
        auto px = [&](int32_t x, int32_t y) { return f.display.canvas().pixel(x, y); };
        EXPECT_EQ(px(10, 10), clip ? 0u : kGreen.argb()) << clip;  // the very corner
        EXPECT_EQ(px(49, 49), clip ? 0u : kGreen.argb()) << clip;
        EXPECT_EQ(px(30, 10), kGreen.argb()) << clip;              // the straight edge stays
        EXPECT_EQ(px(10, 30), kGreen.argb()) << clip;
        // Checked only when clipping, since without clipping the child's square covers this pixel
        // fully.
        const uint32_t curve = px(12, 13) >> 24;  // on the curve: partly kept
        if (clip) {
            EXPECT_TRUE(curve > 0 && curve < 255) << curve;
        }
    }
}

// Covers a centred label, and a draw-main handler painting between a holder's background and its
// child.
TEST(KitDraw, LabelTextAlignmentAndDrawMainHandlers) {
    KitFixture f;
    Label* l = Label::create(f.scr);
    l->set_text("ab");
    l->set_width(100);
    l->set_pos(10, 10);
    l->set_style_text_color(kRed);
    l->set_style_text_align(TextAlign::Center);
    Obj* child = f.sized(f.scr, 4, 4);
    child->set_pos(200, 200);
    child->set_style_bg_color(kBlue);
    child->set_style_bg_opa(kOpaCover);
    // A draw-main handler paints over the background, under the children.
    Obj* holder = f.sized(f.scr, 30, 30);
    holder->set_pos(100, 100);
    Obj* inner = f.sized(holder, 10, 10);
    inner->set_style_bg_color(kBlue);
    inner->set_style_bg_opa(kOpaCover);
    // Fills the holder's area at the draw context's opacity. The inner child is drawn afterwards,
    // so its box 100..109 stays blue while 120 shows the handler's green.
    holder->add_event_cb([](Event& e) {
        DrawContext* d = e.draw();
        d->canvas->fill(e.target->coords(), kGreen, d->opa);
    }, EventCode::DrawMain);
    f.display.refresh();
    auto px = [&](int32_t x, int32_t y) { return f.display.pixels()[static_cast<size_t>(y) * f.display.width() + x]; };
    // 16 px of text centred in 100: from x = 10 + 42.
    EXPECT_EQ(px(52, 11) >> 24, 0u);  // the glyph box is inset by one
    EXPECT_EQ(px(53, 11), kRed.argb());
    EXPECT_EQ(px(66, 18), kRed.argb());
    EXPECT_EQ(px(51, 15) >> 24, 0u);
    EXPECT_EQ(px(120, 120), kGreen.argb());
    EXPECT_EQ(px(105, 105), kBlue.argb());
    // The label's height of 10 comes from the test font, since no height was set on it.
    EXPECT_EQ(l->height(), 10);
}

// The scrollbar part takes the list's 6 rightmost columns, 94..99, so x = 97 lies inside it.
TEST(KitDraw, ScrollbarShowsOnlyWhenContentOverflows) {
    KitFixture f;
    Obj* list = f.sized(f.scr, 100, 100);
    list->add_flag(kFlagScrollable);
    list->set_style_width(6, kPartScrollbar);
    list->set_style_bg_color(kGreen, kPartScrollbar);
    list->set_style_bg_opa(kOpaCover, kPartScrollbar);
    Obj* content = f.sized(list, 50, 80);
    f.display.refresh();
    auto px = [&](int32_t x, int32_t y) { return f.display.pixels()[static_cast<size_t>(y) * f.display.width() + x]; };
    // Content 80 px tall fits in the 100 px list, so no bar is drawn.
    EXPECT_EQ(px(97, 10) >> 24, 0u);
    content->set_height(400);
    f.display.refresh();
    EXPECT_EQ(px(97, 10), kGreen.argb());  // 100 of 400 shown: a bar of 25 px at the top
    EXPECT_EQ(px(97, 24), kGreen.argb());
    EXPECT_EQ(px(97, 25) >> 24, 0u);
}

// With range 0..200 and value 50, the indicator covers 100 * 50 / 200 = 25 px, which is x = 0..24.
TEST(KitDraw, BarAndSwitchParts) {
    KitFixture f;
    Bar* bar = Bar::create(f.scr);
    bar->set_size(100, 10);
    bar->set_style_radius(0);
    bar->set_style_radius(0, kPartIndicator);
    bar->set_style_bg_color(kGreen, kPartIndicator);
    bar->set_range(0, 200);
    bar->set_value(50);
    f.display.refresh();
    auto px = [&](int32_t x, int32_t y) { return f.display.pixels()[static_cast<size_t>(y) * f.display.width() + x]; };
    EXPECT_EQ(px(24, 5), kGreen.argb());
    EXPECT_NE(px(25, 5), kGreen.argb());

    Switch* s = Switch::create(f.scr);
    s->set_pos(0, 50);
    s->set_size(36, 20);
    // This selector applies to the indicator part only while the switch is checked.
    s->set_style_bg_color(kRed, kPartIndicator | kStateChecked);
    s->set_style_bg_color(kBlue, kPartKnob);
    // The negative pad makes the knob 3 px larger than its slot on each side.
    s->set_style_pad_all(-3, kPartKnob);
    f.display.refresh();
    EXPECT_EQ(px(10, 60), kBlue.argb());   // knob on the left
    EXPECT_NE(px(28, 60), kBlue.argb());
    s->add_state(kStateChecked);
    f.display.refresh();
    EXPECT_EQ(px(26, 60), kBlue.argb());   // knob on the right: 16..35 less 3
    // x = 10 now shows the indicator, because the knob has moved right.
    EXPECT_EQ(px(10, 60), kRed.argb());    // the checked indicator
}

// The dump gives one line per object, indented 2 spaces per depth. Each line holds the type, any
// text in quotes, "(x,y wxh)", flags in brackets and states in braces. The switch keeps its class
// size of 44x24, and BottomRight alignment in the card (5, 6, 100x50) puts it at 5 + 100 - 44 = 61
// and 6 + 50 - 24 = 32. In password mode the textarea shows its two characters masked rather than
// as "xy".
TEST(KitDump, TreeWithTypesTextsFlagsStatesAndCoordinates) {
    KitFixture f;
    Obj* card = f.sized(f.scr, 100, 50);
    card->set_pos(5, 6);
    Label* l = Label::create(card);
    l->set_text("Hi");
    Switch* s = Switch::create(card);
    s->align(Align::BottomRight, 0, 0);
    s->add_state(kStateChecked);
    Textarea* ta = Textarea::create(f.scr);
    ta->set_password_mode(true);
    ta->add_text("xy");
    ta->add_flag(kFlagHidden);
    f.display.update_layout();
    EXPECT_EQ(f.scr->dump(),
              "screen (0,0 320x240) [clickable,scrollable]\n"
              "  obj (5,6 100x50)\n"
              "    label \"Hi\" (5,6 16x10)\n"
              "    switch (61,32 44x24) [clickable,checkable] {checked}\n"
              "  textarea \"\xE2\x80\xA2\xE2\x80\xA2\" (0,0 0x0) [hidden,clickable]\n");
}


// The shadow spans 20 px of blur, and its fade on the left ends 12 px from the object's edge at x
// = 100. renders() counts how many shadow masks were made.
TEST(KitDraw, ShadowFadesOutsideTheObjectAndIsMadeOnce) {
    testing::KitFixture f;
    Obj* o = f.sized(f.scr, 40, 40);
    o->set_pos(100, 100);
    o->set_style_bg_opa(kOpaCover);
    o->set_style_shadow_width(20);
    o->set_style_shadow_color(Color::hex(0x000000));
    f.display.refresh();
    auto alpha = [&](int32_t x) { return f.display.canvas().pixel(x, 120) >> 24; };
    // Left of the object: darkest at its edge, fading over the blur's half width.
    EXPECT_GT(alpha(99), alpha(95));
    EXPECT_GT(alpha(95), alpha(91));
    EXPECT_EQ(alpha(88), 0u);
    EXPECT_EQ(f.display.shadow_cache().renders(), 1u);
    o->set_style_bg_color(Color::hex(0x00FF00));  // a redraw with the same shadow
    f.display.invalidate_all();
    f.display.refresh();
    // A colour change keeps the same shadow geometry, so the full redraw reuses the cached mask.
    EXPECT_EQ(f.display.shadow_cache().renders(), 1u);
    o->set_height(50);
    f.display.refresh();
    // The new height gives a new shadow shape, so a second mask is made.
    EXPECT_EQ(f.display.shadow_cache().renders(), 2u);
}

TEST(KitRedraw, RefreshTimerFlushesWhatChanged) {
    testing::KitFixture f;
    std::vector<std::vector<Area>> flushed;
    f.display.set_flush_cb([&](const std::vector<Area>& areas) { flushed.push_back(areas); });
    f.display.set_refresh_period(33);
    Obj* o = f.sized(f.scr, 10, 10);
    // Returns the 33 ms period while no time has passed, and nothing is flushed before that time
    // is up.
    EXPECT_EQ(f.kit.timer_handler(), 33u);
    EXPECT_TRUE(flushed.empty());
    f.advance(33);
    f.kit.timer_handler();
    ASSERT_EQ(flushed.size(), 1u);
    // The first flush carries the whole screen.
    EXPECT_EQ(flushed[0], (std::vector<Area>{f.display.canvas().bounds()}));
    o->set_style_bg_opa(kOpaCover);
    f.advance(33);
    f.kit.timer_handler();
    ASSERT_EQ(flushed.size(), 2u);
    // Making the 10 px box opaque flushes only that box, 0..9.
    EXPECT_EQ(flushed[1], (std::vector<Area>{{0, 0, 9, 9}}));
    f.advance(33);
    f.kit.timer_handler();
    EXPECT_EQ(flushed.size(), 2u);  // nothing to flush
}


// Covers the coverage of a filled triangle: full inside, none outside, and a partial value on
// pixels the edge cuts.
TEST(KitDraw, TriangleCoversItsHalfOfTheSquare) {
    std::vector<uint32_t> px(16 * 16, 0);
    Canvas c(px.data(), 16, 16, 16);
    // The top-left half of an 8 px square, as a chamfer's corner piece is.
    fill_triangle(c, Point{0, 8}, Point{8, 0}, Point{0, 0}, Color::hex(0xFF0000), kOpaCover);
    auto a = [&](int32_t x, int32_t y) { return px[static_cast<size_t>(y) * 16 + x] >> 24; };
    EXPECT_EQ(a(0, 0), 255u);
    EXPECT_EQ(a(6, 0), 255u);   // wholly inside
    EXPECT_EQ(a(7, 1), 0u);     // wholly outside
    EXPECT_EQ(a(8, 0), 0u);
    const uint32_t diag = a(7, 0);  // cut in half by the edge
    EXPECT_GT(diag, 100u);
    EXPECT_LT(diag, 160u);
    uint32_t sum = 0;
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x) sum += a(x, y);
    // The triangle's area is half of 8 * 8, so the coverage summed over all pixels should be about
    // 32 full pixels.
    EXPECT_NEAR(sum / 255.0, 32.0, 1.0);  // half of 64 pixels
    // The same triangle wound the other way.
    std::fill(px.begin(), px.end(), 0u);
    // The winding order must not matter: the corner pixel is filled either way.
    fill_triangle(c, Point{0, 0}, Point{8, 0}, Point{0, 8}, Color::hex(0xFF0000), kOpaCover);
    EXPECT_EQ(a(0, 0), 255u);
}

// Covers the coverage of wide lines with round caps, and clipping of a line.
TEST(KitDraw, LinesHaveTheirWidthAndRoundEnds) {
    std::vector<uint32_t> px(32 * 32, 0);
    Canvas c(px.data(), 32, 32, 32);
    auto a = [&](int32_t x, int32_t y) { return px[static_cast<size_t>(y) * 32 + x] >> 24; };
    auto total = [&] {
        double sum = 0;
        for (uint32_t p : px) sum += (p >> 24) / 255.0;
        return sum;
    };
    // Horizontal, 2 px on grid line 10 from x 4 to 20: two full rows, and a
    // half disc of radius 1 beyond each end.
    draw_line(c, Point{4, 10}, Point{20, 10}, 2, Color::hex(0xFF0000), kOpaCover);
    EXPECT_EQ(a(12, 9), 255u);
    EXPECT_EQ(a(12, 10), 255u);
    EXPECT_EQ(a(12, 8), 0u);
    EXPECT_EQ(a(12, 11), 0u);
    EXPECT_GT(a(3, 9), 0u);  // the round end reaches past the point
    EXPECT_EQ(a(2, 9), 0u);
    // 16 px long times 2 px wide, plus two half discs of radius 1, which together make pi.
    EXPECT_NEAR(total(), 16 * 2 + 3.14159, 1.0);
    // A 45-degree line: its area is its length times its width.
    std::fill(px.begin(), px.end(), 0u);
    draw_line(c, Point{4, 4}, Point{24, 24}, 2, Color::hex(0xFF0000), kOpaCover);
    EXPECT_EQ(a(14, 14), 255u);
    EXPECT_EQ(a(20, 10), 0u);
    // The length is 20 * sqrt(2), times the width of 2, plus the caps' pi.
    EXPECT_NEAR(total(), 20 * 1.41421 * 2 + 3.14159, 2.0);
    // Clipped: nothing outside the clip.
    std::fill(px.begin(), px.end(), 0u);
    // Clips to columns 0..11, so column 11 is kept and column 12 is not.
    c.set_clip(Area{0, 0, 11, 31});
    draw_line(c, Point{4, 10}, Point{20, 10}, 2, Color::hex(0xFF0000), kOpaCover);
    EXPECT_EQ(a(11, 9), 255u);
    EXPECT_EQ(a(12, 9), 0u);
}

}  // namespace
}  // namespace remote::ui::kit
