#include "ui/dot_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tests/ui/kit/test_font.h"
#include "ui/theme.h"

namespace remote::ui {
namespace {

using kit::Area;
using kit::Color;
using kit::Obj;
using kit::testing::KitFixture;

constexpr Color kBg = Color::hex(0x121417);
constexpr uint32_t kPoison = 0x12345678;

struct Page : KitFixture {
    Page() : KitFixture(480, 200) {
        scr->set_style_bg_color(kBg);
        scr->set_style_bg_opa(kit::kOpaCover);
    }
    // A figure at (x, y) made by dot_matrix on a bare box.
    Obj* figure(int32_t x, int32_t y, int32_t w, int32_t h, int32_t cell, int32_t gap, uint32_t seed) {
        Obj* o = box(scr);
        dot_matrix(o, w, h, cell, gap, seed);
        o->set_pos(x, y);
        return o;
    }
    Obj* route(int32_t x, int32_t y) {
        // With room around it, as in a card: nothing clips the figure but itself.
        Obj* holder = sized(scr, 416, 84);
        holder->set_style_pad_all(10);
        holder->set_pos(x, y);
        return route_figure(holder, 396, 64);
    }
    uint32_t px(int32_t x, int32_t y) const { return display.pixels()[static_cast<size_t>(y) * display.width() + x]; }
    // Runs the timers at now + ms.
    void tick(uint64_t ms) {
        advance(ms);
        kit.timer_handler();
    }
    // Pixels repainted by a refresh, as their bounding box (empty when none).
    Area repainted_by_refresh() {
        display.canvas().clear(display.canvas().bounds(), kPoison);
        display.refresh();
        Area r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (int32_t y = 0; y < display.height(); ++y)
            for (int32_t x = 0; x < display.width(); ++x)
                if (px(x, y) != kPoison)
                    r = Area{std::min(r.x1, x), std::min(r.y1, y), std::max(r.x2, x), std::max(r.y2, y)};
        return r.x1 == INT32_MAX ? Area{} : r;
    }
};

int32_t lit_count(const DotMatrix& m) {
    return static_cast<int32_t>(std::count_if(m.dots.begin(), m.dots.end(), [](uint8_t d) { return d != 0; }));
}

TEST(DotMatrix, GridFitsTheSizeAndSizesTheObject) {
    struct Case {
        int32_t w, h, cell, gap;
        int32_t cols, rows, obj_w, obj_h;
    };
    const Case cases[] = {
        {396, 64, 12, 6, 22, 3, 390, 48},
        {5, 3, 12, 6, 1, 1, 12, 12},      // smaller than one cell: still one dot
        {0, 0, 4, 2, 1, 1, 4, 4},
        {100, 40, 8, 2, 10, 4, 98, 38},   // exact fit: (100 + 2) / 10
        {101, 41, 8, 2, 10, 4, 98, 38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " cell " << c.cell << " gap " << c.gap);
        Page p;
        Obj* o = p.box(p.scr);
        DotMatrix* m = dot_matrix(o, c.w, c.h, c.cell, c.gap, 7);
        p.display.update_layout();
        EXPECT_EQ(m->cols, c.cols);
        EXPECT_EQ(m->rows, c.rows);
        EXPECT_EQ(m->dots.size(), static_cast<size_t>(c.cols * c.rows));
        EXPECT_EQ(o->width(), c.obj_w);
        EXPECT_EQ(o->height(), c.obj_h);
        EXPECT_EQ(m->phase, -1);
        EXPECT_EQ(matrix_of(o), m);
    }
}

TEST(DotMatrix, RandomDotsOnlyFromFourteenDotsAndNeverInTheFirstColumn) {
    Page p;
    for (uint32_t seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE(seed);
        // 13 dots: none lit, whatever the seed.
        EXPECT_EQ(lit_count(*dot_matrix(p.box(p.scr), 13 * 6 - 2, 4, 4, 2, seed)), 0);
        const DotMatrix& m = *dot_matrix(p.box(p.scr), 240, 120, 8, 2, seed);  // 24 x 12
        for (uint8_t d : m.dots) EXPECT_TRUE(d == 0 || d == 255);
        for (int32_t r = 0; r < m.rows; ++r) EXPECT_EQ(m.dots[static_cast<size_t>(r) * m.cols], 0) << "row " << r;
    }
    // Over many figures the right half carries clearly more light than the left.
    int32_t left = 0, right = 0;
    for (uint32_t seed = 0; seed < 40; ++seed) {
        const DotMatrix& m = *dot_matrix(p.box(p.scr), 240, 120, 8, 2, seed);
        for (int32_t i = 0; i < static_cast<int32_t>(m.dots.size()); ++i)
            (i % m.cols < m.cols / 2 ? left : right) += m.dots[static_cast<size_t>(i)] != 0;
    }
    EXPECT_GT(right, 2 * left);
    EXPECT_GT(left, 0);
}

TEST(DotMatrix, ConnectingFigureRouteBandAndLitDots) {
    Page p;
    Obj* o = p.route(20, 30);
    p.display.update_layout();
    const DotMatrix& m = *matrix_of(o);
    EXPECT_EQ(o->width(), 390);
    EXPECT_EQ(o->height(), 48);
    EXPECT_TRUE(m.show_route);
    const std::vector<std::pair<int32_t, int32_t>> route = {{3, 1}, {7, 1}, {8, 0}, {11, 0}, {15, 0}, {16, 1}, {18, 1}};
    EXPECT_EQ(m.route, route);
    // The band covers all three rows.
    EXPECT_LT(m.band_top, 0);
    EXPECT_GE(m.band_bottom, 2);
    // The lit dots keep off the route's rows and stay on the right half.
    const int32_t lit = lit_count(m);
    EXPECT_GE(lit, 1);
    EXPECT_LE(lit, 4);
    for (int32_t i = 0; i < static_cast<int32_t>(m.dots.size()); ++i)
        if (m.dots[static_cast<size_t>(i)] != 0) {
            EXPECT_EQ(i / m.cols, 2) << "dot " << i;
            EXPECT_GE(i % m.cols, 11) << "dot " << i;
        }
}

TEST(DotMatrix, ConnectingFigureNeverMovesADotWhenIdle) {
    Page p;
    Obj* o = p.route(20, 30);
    p.display.refresh();
    const std::vector<uint8_t> before = matrix_of(o)->dots;
    for (int i = 0; i < 200; ++i) {
        p.tick(kMatrixIdleMs);
        ASSERT_TRUE(p.display.invalid_areas().empty()) << "tick " << i;
    }
    EXPECT_EQ(matrix_of(o)->dots, before);
}

// Idle ticks: one lit dot moves now and then, outside the band, and only
// the figure is redrawn for it.
TEST(DotMatrix, IdleTicksMoveOneLitDotOutsideTheBand) {
    Page p;
    Obj* other = p.sized(p.scr, 40, 40);
    other->set_style_bg_color(theme::red);
    other->set_style_bg_opa(kit::kOpaCover);
    Obj* o = p.figure(60, 20, 240, 120, 8, 2, 3);  // 24 x 12
    DotMatrix& m = *matrix_of(o);
    m.band_top = 4;
    m.band_bottom = 6;
    p.display.refresh();
    const int32_t lit = lit_count(m);
    ASSERT_GT(lit, 0);
    auto band = [&](const std::vector<uint8_t>& d) {
        return std::vector<uint8_t>(d.begin() + 4 * m.cols, d.begin() + 7 * m.cols);
    };
    const std::vector<uint8_t> band_before = band(m.dots);
    int moves = 0;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> before = m.dots;
        const uint32_t seed = m.seed;
        p.tick(kMatrixIdleMs - 1);
        EXPECT_EQ(m.seed, seed);  // not due yet
        p.tick(1);
        EXPECT_NE(m.seed, seed);
        int32_t on = 0, off = 0;
        for (size_t k = 0; k < m.dots.size(); ++k) {
            on += before[k] == 0 && m.dots[k] != 0;
            off += before[k] != 0 && m.dots[k] == 0;
        }
        EXPECT_EQ(on, off);
        EXPECT_LE(on, 1);
        EXPECT_EQ(lit_count(m), lit);
        if (on == 1) {
            ++moves;
            EXPECT_EQ(p.repainted_by_refresh(), o->coords());
        } else {
            EXPECT_TRUE(p.display.invalid_areas().empty());
        }
    }
    // A tick moves a dot only one time in three at most.
    EXPECT_GT(moves, 5);
    EXPECT_LT(moves, 30);
    EXPECT_EQ(band(m.dots), band_before);
}

TEST(DotMatrix, AnimatingRunsThePacketEvery33MsAndIdleAgainAt700) {
    Page p;
    Obj* o = p.route(20, 30);
    p.display.refresh();
    DotMatrix& m = *matrix_of(o);
    EXPECT_EQ(p.kit.timer_handler(), kMatrixIdleMs);

    set_matrix_animating(o, true);
    EXPECT_EQ(m.phase, 0);
    EXPECT_EQ(p.repainted_by_refresh(), o->coords());
    struct Step {
        uint64_t after_ms;
        int32_t phase;
    };
    // A late tick moves one step (no catching up); 40 steps run the route once.
    const Step steps[] = {{32, 0}, {1, 25}, {32, 25}, {1, 50}, {1000, 75}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "+" << s.after_ms << " ms");
        p.tick(s.after_ms);
        EXPECT_EQ(m.phase, s.phase);
        EXPECT_LE(p.kit.timer_handler(), kMatrixAnimatingMs);
    }
    for (int i = 0; i < 36; ++i) {
        p.tick(kMatrixAnimatingMs);
        // Each frame redraws the figure and nothing else.
        ASSERT_EQ(p.repainted_by_refresh(), o->coords()) << "frame " << i;
    }
    EXPECT_EQ(m.phase, 975);
    p.tick(kMatrixAnimatingMs);
    EXPECT_EQ(m.phase, 0);

    set_matrix_animating(o, false);
    EXPECT_EQ(m.phase, -1);
    EXPECT_EQ(p.repainted_by_refresh(), o->coords());
    p.tick(33);
    EXPECT_EQ(m.phase, -1);
    EXPECT_GT(p.kit.timer_handler(), kMatrixAnimatingMs);
    EXPECT_LE(p.kit.timer_handler(), kMatrixIdleMs);
}

TEST(DotMatrix, HiddenFigureDoesNotAnimate) {
    Page p;
    Obj* o = p.route(20, 30);
    set_matrix_animating(o, true);
    p.display.refresh();
    o->parent()->add_flag(kit::kFlagHidden);
    p.display.refresh();
    for (int i = 0; i < 5; ++i) p.tick(33);
    EXPECT_EQ(matrix_of(o)->phase, 0);
    EXPECT_TRUE(p.display.invalid_areas().empty());
    o->parent()->remove_flag(kit::kFlagHidden);
    p.tick(33);
    EXPECT_EQ(matrix_of(o)->phase, 25);
}

TEST(DotMatrix, PacketPositionAlongTheRoute) {
    Page p;
    Obj* o = p.route(20, 30);
    DotMatrix& m = *matrix_of(o);
    // Segments of the connecting route in pixels: 72, 18, 54, 72, 18, 36 (270).
    struct Case {
        int32_t phase;
        std::optional<kit::Point> at;
    };
    const Case cases[] = {
        {-1, std::nullopt},
        {0, kit::Point{3 * 18 + 6, 1 * 18 + 6}},   // on the first point
        {100, kit::Point{60 + 27, 24}},            // 27 px along
        {267, kit::Point{7 * 18 + 6, 24}},         // 72 px: the end of the first segment
        {271, kit::Point{133, 23}},                // 73 px: 1 px up the diagonal
        {999, kit::Point{16 * 18 + 6 + 35, 24}},   // 269 px: 35 of the last 36
        {1000, kit::Point{18 * 18 + 6, 24}},       // the whole route: on the last point
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        m.phase = c.phase;
        const auto at = packet_center(m);
        ASSERT_EQ(at.has_value(), c.at.has_value());
        if (at) {
            EXPECT_EQ(at->x, c.at->x);
            EXPECT_EQ(at->y, c.at->y);
        }
    }
    m.route.resize(1);
    m.phase = 0;
    EXPECT_FALSE(packet_center(m).has_value());
}

TEST(DotMatrix, DotColoursFadeToTheLeftAndLitDotsAreGreen) {
    Page p;
    // 5 x 1 dots of 12 px: too few for random light; light one by hand.
    Obj* o = p.figure(10, 10, 5 * 18 - 6, 12, 12, 6, 1);
    DotMatrix& m = *matrix_of(o);
    ASSERT_EQ(lit_count(m), 0);
    m.at(3, 0) = 255;
    p.display.refresh();
    const auto blended = [](Color over, uint8_t opa) { return kit::blend_over(kBg.argb(), over, opa); };
    struct Case {
        int32_t col;
        uint32_t centre;
    };
    const Case cases[] = {
        {0, blended(matrix_unlit, 63)},
        {1, blended(matrix_unlit, 109)},  // (25 + 75 x 1 / 4) x 255 / 100
        {2, blended(matrix_unlit, 158)},
        {3, theme::green.argb()},         // lit over unlit
        {4, blended(matrix_unlit, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.col);
        const int32_t x = 10 + c.col * 18;
        EXPECT_EQ(p.px(x + 6, 16), c.centre);
        EXPECT_EQ(p.px(x + 11, 10), c.centre);  // square top-right corner
        EXPECT_EQ(p.px(x, 10), kBg.argb());      // cut top-left corner
        EXPECT_EQ(p.px(x + 11, 21), kBg.argb()); // cut bottom-right corner
        EXPECT_EQ(p.px(x + 14, 16), kBg.argb()); // the gap
    }
}

TEST(DotMatrix, RouteEndDotsLinesAndPacketArePainted) {
    Page p;
    Obj* o = p.route(20, 30);
    set_matrix_animating(o, true);
    p.display.refresh();
    const int32_t ox = o->coords().x1, oy = o->coords().y1;
    const uint32_t green = theme::green.argb();
    // First end dot: 16 px from (3 x 18 - 2, 18 - 2), chamfered.
    EXPECT_EQ(p.px(ox + 52 + 15, oy + 16), green);
    EXPECT_NE(p.px(ox + 52, oy + 16), green);
    EXPECT_EQ(p.px(ox + 52, oy + 16 + 15), green);  // square bottom-left corner
    // Last end dot at column 18, middle dot (index 3: (11, 0)) of 14 px.
    EXPECT_EQ(p.px(ox + 18 * 18 - 2 + 8, oy + 16 + 8), green);
    EXPECT_EQ(p.px(ox + 11 * 18 - 1, oy - 1 + 13), green);
    // Its top row lies above the figure: cut off, like all drawing outside the figure's box.
    EXPECT_EQ(p.px(ox + 11 * 18 + 6, oy - 1), kBg.argb());
    // The line from (3, 1) to (7, 1) crosses the gap between columns 4 and 5, 2 px thick.
    const int32_t gap_x = ox + 4 * 18 + 14, line_y = oy + 18 + 6;
    EXPECT_EQ(p.px(gap_x, line_y - 1), green);
    EXPECT_EQ(p.px(gap_x, line_y), green);
    EXPECT_EQ(p.px(gap_x, line_y - 2), kBg.argb());
    EXPECT_EQ(p.px(gap_x, line_y + 1), kBg.argb());
    // The packet sits on the first point, in the text colour.
    EXPECT_EQ(p.px(ox + 60, oy + 24), theme::text.argb());
    EXPECT_EQ(p.px(ox + 60 + 3, oy + 24), theme::text.argb());
    set_matrix_animating(o, false);
    p.display.refresh();
    EXPECT_EQ(p.px(ox + 60, oy + 24), green);
}

TEST(DotMatrix, OneRoutePointDrawsNoRoute) {
    Page p;
    Obj* with = p.figure(10, 10, 200, 48, 12, 6, 5);
    Obj* without = p.figure(10, 100, 200, 48, 12, 6, 5);
    ASSERT_EQ(matrix_of(with)->dots, matrix_of(without)->dots);
    matrix_of(with)->show_route = true;
    matrix_of(with)->route = {{2, 1}};
    set_matrix_animating(with, true);
    p.display.refresh();
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 200; ++x)
            ASSERT_EQ(p.px(10 + x, 10 + y), p.px(10 + x, 100 + y)) << x << "," << y;
}

TEST(DotMatrix, DeletingTheFigureStopsItsTimer) {
    Page p;
    Obj* o = p.route(20, 30);
    EXPECT_EQ(p.kit.timer_handler(), kMatrixIdleMs);
    o->parent()->del();
    EXPECT_EQ(p.kit.timer_handler(), kit::kNoTimer);
}

TEST(DotMatrix, TimerOutlivingItsDisplayRemovesItself) {
    uint64_t now = 0;
    kit::Kit k([&] { return now; });
    {
        kit::Display d(k, 100, 100);
        dot_matrix(kit::Obj::create(d.active_screen()), 90, 90, 8, 2, 1);
    }
    now += kMatrixIdleMs;
    k.timer_handler();
    EXPECT_EQ(k.timer_handler(), kit::kNoTimer);
}

}  // namespace
}  // namespace remote::ui
