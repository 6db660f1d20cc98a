#include "ui/kit/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/ui/kit/surface.h"

namespace remote::ui::kit {
namespace {

using testing::Surface;

TEST(Canvas, BlendOverFollowsSourceOver) {
    struct Case {
        uint32_t dst;
        Color color;
        Opa opa;
        uint32_t expected;
    };
    const Case cases[] = {
        {0xFF000000, Color::hex(0xFFFFFF), 255, 0xFFFFFFFF},  // cover replaces
        {0xFF000000, Color::hex(0xFFFFFF), 0, 0xFF000000},    // transparent keeps
        {0xFF000000, Color::hex(0xFFFFFF), 128, 0xFF808080},  // half over opaque black
        {0x00000000, Color::hex(0x93DF56), 64, 0x4093DF56},   // over nothing: the colour at that alpha
        {0x80FF0000, Color::hex(0x0000FF), 128, 0xC05500AA},  // both half: alpha 192, blue weighs twice
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blend_over(c.dst, c.color, c.opa), c.expected) << std::hex << c.dst << " opa " << std::dec << int(c.opa);
    }
}

// Over an opaque pixel each channel is the rounded weighted mean and the
// pixel stays opaque.
TEST(Canvas, BlendOverAnOpaquePixelRoundsTheWeightedMean) {
    for (uint32_t opa = 0; opa <= 255; ++opa)
        for (uint32_t d = 0; d <= 255; d += 5) {
            const Color color{static_cast<uint8_t>(255 - d), static_cast<uint8_t>(d / 2), 200};
            const uint32_t dst = 0xFF000000u | (d << 16) | (d << 8) | (255 - d);
            auto mean = [&](uint32_t s, uint32_t dc) {
                return static_cast<uint32_t>(std::lround((s * opa + dc * (255.0 - opa)) / 255.0));
            };
            const uint32_t want = 0xFF000000u | (mean(color.r, d) << 16) | (mean(color.g, d) << 8) | mean(color.b, 255 - d);
            ASSERT_EQ(blend_over(dst, color, static_cast<Opa>(opa)), want) << "opa " << opa << " d " << d;
        }
}

TEST(Canvas, DrawingStaysInsideTheClip) {
    Surface s(8, 8, 0xFF000000);
    s.canvas.set_clip(Area{2, 2, 5, 5});
    s.canvas.fill(Area{0, 0, 7, 7}, Color::hex(0xFFFFFF), 255);
    const uint8_t mask[4] = {255, 255, 255, 255};
    s.canvas.blend_mask(-1, -1, mask, 2, 2, 2, Color::hex(0xFF0000), 255);  // wholly outside the clip
    // Beside the clip on the same rows: nothing, at any opacity.
    s.canvas.fill(Area{7, 3, 7, 4}, Color::hex(0x00FF00), 255);
    s.canvas.clear(Area{0, 3, 0, 4}, 0xFF00FF00);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            EXPECT_EQ(s.canvas.pixel(x, y), (Area{2, 2, 5, 5}.contains(x, y) ? 0xFFFFFFFFu : 0xFF000000u)) << x << "," << y;
}

// Filling over opaque pixels takes a shortcut: it must give what blend_over gives.
TEST(Canvas, FillOverOpaquePixelsMatchesBlendOver) {
    std::vector<uint32_t> px(256);
    Canvas c(px.data(), 256, 1, 256);
    for (uint32_t opa = 1; opa < 255; opa += 3) {
        for (uint32_t d = 0; d < 256; ++d) px[d] = 0xFF000000u | (d << 16) | ((255 - d) << 8) | (d * 7 & 0xFF);
        const std::vector<uint32_t> before = px;
        const Color color = Color::hex(0x93DF56);
        c.fill(c.bounds(), color, static_cast<Opa>(opa));
        for (uint32_t d = 0; d < 256; ++d)
            ASSERT_EQ(px[d], blend_over(before[d], color, static_cast<Opa>(opa))) << "opa " << opa << " dst " << d;
    }
}

// Flat runs, changes after them, translucent pixels and runs across rows,
// in a part of the canvas: every pixel gets its own blend.
TEST(Canvas, TranslucentFillOverRunsMatchesBlendOver) {
    constexpr int32_t kW = 24, kH = 4;
    std::vector<uint32_t> px(kW * kH);
    const uint32_t values[] = {0xFF121417u, 0xFF181B1Fu, 0x80FFFFFFu, 0x00000000u, 0xFF93DF56u};
    for (size_t i = 0; i < px.size(); ++i) px[i] = values[(i / 5) % 5];
    const std::vector<uint32_t> before = px;
    Canvas c(px.data(), kW, kH, kW);
    const Area a{3, 1, 20, 3};
    c.fill(a, Color::hex(0x0B0C0E), 178);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const size_t i = static_cast<size_t>(y) * kW + x;
            const uint32_t want = a.contains(x, y) ? blend_over(before[i], Color::hex(0x0B0C0E), 178) : before[i];
            ASSERT_EQ(px[i], want) << x << "," << y;
        }
}

TEST(Canvas, MaskCoverageScalesTheOpacity) {
    Surface s(3, 1, 0xFF000000);
    const uint8_t mask[3] = {0, 255, 51};
    s.canvas.blend_mask(0, 0, mask, 3, 1, 3, Color::hex(0xFFFFFF), 255);
    EXPECT_EQ(s.canvas.pixel(0, 0), 0xFF000000u);
    EXPECT_EQ(s.canvas.pixel(1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(s.canvas.pixel(2, 0), 0xFF333333u);
}

}  // namespace
}  // namespace remote::ui::kit
