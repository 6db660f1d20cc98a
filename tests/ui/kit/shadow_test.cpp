/*
 * Tests ShadowCache::draw, which paints a box shadow of an object's area and corner radius onto a
 * canvas. The cache keeps one mask per shadow shape and reuses that mask for the same shape at any
 * position; entries() counts the masks held. The tests cover reuse, the shape of hard and blurred
 * shadows, clipping, a byte budget that evicts masks, and shapes that leave nothing to draw.
 */
#include "ui/kit/shadow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/ui/kit/surface.h"

namespace remote::ui::kit {
namespace {

using testing::Surface;

const Color kBlack = Color::hex(0x000000);

// Reuse is checked against a second draw of the same shadow, and against the same shadow 10 px up
// and to the left.
TEST(Shadow, ARepeatedShadowIsTakenFromTheCacheWithTheSamePixels) {
    ShadowCache cache;
    const BoxShadow shadow{.width = 30, .spread = 2, .offset_x = 0, .offset_y = 4, .color = kBlack, .opa = 127};
    Surface first(200, 160), second(200, 160), moved(200, 160);
    cache.draw(first.canvas, Area{50, 40, 149, 109}, 10, shadow);
    ASSERT_EQ(cache.entries(), 1u);
    cache.draw(second.canvas, Area{50, 40, 149, 109}, 10, shadow);
    EXPECT_EQ(cache.entries(), 1u);
    EXPECT_EQ(first.pixels, second.pixels);
    // Elsewhere on the canvas it is the same mask, moved.
    cache.draw(moved.canvas, Area{40, 30, 139, 99}, 10, shadow);
    EXPECT_EQ(cache.entries(), 1u);
    for (int32_t y = 0; y < 150; ++y) {
        // moved was drawn 10 px left of and 10 px above first, so its pixel (x, y) must equal
        // first's pixel (x + 10, y + 10).
        for (int32_t x = 0; x < 190; ++x) ASSERT_EQ(moved.canvas.pixel(x, y), first.canvas.pixel(x + 10, y + 10));
    }
    // Another geometry is another mask.
    cache.draw(moved.canvas, Area{40, 30, 139, 99}, 4, shadow);
    EXPECT_EQ(cache.entries(), 2u);
}

TEST(Shadow, HardShadowIsTheMovedShapeOutsideTheObject) {
    ShadowCache cache;
    Surface s(30, 30);
    const Area object{5, 5, 14, 14};
    cache.draw(s.canvas, object, 0, BoxShadow{.width = 0, .spread = 1, .offset_x = 3, .offset_y = 2, .color = kBlack});
    // The spread grows the object's 5..14 box by 1 on each side, and the offset moves it by (3,
    // 2): 7..18 by 6..17. The shadow shows only where that box lies outside the object.
    const Area shape{5 + 3 - 1, 5 + 2 - 1, 14 + 3 + 1, 14 + 2 + 1};
    for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 30; ++x) {
            const bool lit = shape.contains(x, y) && !object.contains(x, y);
            ASSERT_EQ(s.alpha(x, y), lit ? 255 : 0) << x << "," << y;
        }
    }
}

TEST(Shadow, BlurFadesOutwardOverHalfItsWidthAndSparesTheObject) {
    ShadowCache cache;
    Surface s(120, 120);
    const Area object{40, 40, 79, 79};
    cache.draw(s.canvas, object, 8, BoxShadow{.width = 20, .color = kBlack});
    // Inside the object (its square less the rounded-off corners) nothing is drawn.
    for (int32_t y = object.y1; y <= object.y2; ++y) {
        for (int32_t x = object.x1; x <= object.x2; ++x) {
            // Within 8 px of two sides, the rounded corner of radius 8 leaves the shadow room to
            // show, so those pixels are skipped.
            const bool corner = (x < object.x1 + 8 || x > object.x2 - 8) && (y < object.y1 + 8 || y > object.y2 - 8);
            if (!corner) {
                ASSERT_EQ(s.alpha(x, y), 0) << x << "," << y;
            }
        }
    }
    EXPECT_GT(s.alpha(object.x1, object.y1), 0);  // outside the rounded corner
    // Along the middle row: strongest at the edge, falling to nothing 10 px out.
    const int32_t mid = 60;
    EXPECT_GT(s.alpha(object.x1 - 1, mid), 100);
    // Alpha must never rise moving outward, over the 11 px left of the edge at the middle row.
    for (int32_t x = object.x1 - 1; x > object.x1 - 12; --x) EXPECT_GE(s.alpha(x, mid), s.alpha(x - 1, mid)) << x;
    EXPECT_EQ(s.alpha(object.x1 - 11, mid), 0);
    EXPECT_EQ(s.alpha(object.x1 - 20, mid), 0);
    // Without an offset the shadow is the same on all four sides.
    for (int32_t d = 1; d <= 10; ++d) {
        const int a = s.alpha(object.x1 - d, mid);
        EXPECT_NEAR(s.alpha(object.x2 + d, mid), a, 1) << d;
        EXPECT_NEAR(s.alpha(mid, object.y1 - d), a, 1) << d;
        EXPECT_NEAR(s.alpha(mid, object.y2 + d), a, 1) << d;
    }
}

TEST(Shadow, OutsideTheClipNothingIsDrawnOrMade) {
    ShadowCache cache;
    Surface s(100, 100);
    s.canvas.set_clip(Area{0, 0, 20, 20});
    // The object and its 10 px blur reach no closer than x = 55 and y = 55, nowhere near the clip
    // 0..20, so no mask is even made.
    cache.draw(s.canvas, Area{60, 60, 80, 80}, 0, BoxShadow{.width = 10, .color = kBlack});
    EXPECT_EQ(cache.entries(), 0u);
    // This blur reaches 10 px out from 25 to 15, inside the clip, so one mask is made but only the
    // clipped part is painted.
    cache.draw(s.canvas, Area{25, 25, 40, 40}, 0, BoxShadow{.width = 20, .color = kBlack});
    EXPECT_EQ(cache.entries(), 1u);
    for (int32_t y = 0; y < 100; ++y) {
        for (int32_t x = 0; x < 100; ++x) {
            if (x > 20 || y > 20) {
                ASSERT_EQ(s.alpha(x, y), 0);
            }
        }
    }
    EXPECT_GT(s.alpha(20, 20), 0);
}

TEST(Shadow, CacheStaysWithinItsBudget) {
    // A budget of 64 * 1024 bytes, which the 19 sizes drawn below (10..190) must overflow.
    ShadowCache cache(64 * 1024);
    Surface reference(300, 300), again(300, 300);
    for (int32_t size = 10; size < 200; size += 10) {
        cache.draw(reference.canvas, Area{50, 50, 50 + size, 50 + size}, 0, BoxShadow{.width = 16, .color = kBlack});
    }
    // Fewer than 19 masks remain, so at least one was evicted.
    EXPECT_LT(cache.entries(), 19u);
    EXPECT_GE(cache.entries(), 1u);
    // An evicted mask is made again the same way.
    ShadowCache fresh;
    Surface a(300, 300), b(300, 300);
    cache.draw(a.canvas, Area{50, 50, 60, 60}, 0, BoxShadow{.width = 16, .color = kBlack});
    fresh.draw(b.canvas, Area{50, 50, 60, 60}, 0, BoxShadow{.width = 16, .color = kBlack});
    EXPECT_EQ(a.pixels, b.pixels);
}

TEST(Shadow, ShapesThatVanishDrawNothing) {
    ShadowCache cache;
    Surface s(50, 50);
    // A spread that shrinks the shape away, and a shadow hidden under its object.
    cache.draw(s.canvas, Area{10, 10, 19, 19}, 0, BoxShadow{.width = 0, .spread = -6, .color = kBlack});
    cache.draw(s.canvas, Area{10, 10, 19, 19}, 0, BoxShadow{.width = 0, .spread = 0, .color = kBlack});
    cache.draw(s.canvas, Area{10, 10, 19, 19}, 0, BoxShadow{.width = 10, .color = kBlack, .opa = 0});
    for (uint32_t p : s.pixels) ASSERT_EQ(p, 0u);
}

}  // namespace
}  // namespace remote::ui::kit
