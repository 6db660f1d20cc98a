// Software drawing costs of the interface on a 900 x 600 canvas: a dialog's
// 90 px shadow made afresh and taken from the cache, and text drawn through
// the glyph cache.
//
// Usage: ui_draw_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "ui/kit/shadow.h"
#include "ui/theme.h"

namespace {

using remote::ui::kit::Area;
using remote::ui::kit::BoxShadow;
using remote::ui::kit::Canvas;
using remote::ui::kit::ShadowCache;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Median of the rounds' times in milliseconds.
double median_ms(int rounds, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const double start = now_ms();
        work();
        times.push_back(now_ms() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    std::vector<uint32_t> pixels(900 * 600, 0xFF121417);
    Canvas canvas(pixels.data(), 900, 600, 900);
    const Area dialog{210, 140, 689, 459};
    const BoxShadow shadow{.width = 90, .spread = 0, .offset_x = 0, .offset_y = 12, .color = {}, .opa = 150};

    const double made = median_ms(9, [&] {
        ShadowCache fresh;
        fresh.draw(canvas, dialog, 16, shadow);
    });
    ShadowCache cache;
    cache.draw(canvas, dialog, 16, shadow);
    const double cached = median_ms(50, [&] { cache.draw(canvas, dialog, 16, shadow); });
    std::printf("shadow 90 px around 480 x 320: made %.2f ms, from the cache %.2f ms\n", made, cached);

    const auto& font = remote::ui::theme::font_body();
    const char* line = "Devices you connect to appear here, with the last picture of their screen.";
    font.draw(canvas, 20, 20, line, remote::ui::theme::text, 255);  // fills the glyph cache
    const double text = median_ms(200, [&] { font.draw(canvas, 20, 20, line, remote::ui::theme::text, 255); });
    const double width = median_ms(200, [&] { (void)font.text_width(line); });
    std::printf("a %zu-character line in font_body: drawn %.3f ms, measured %.4f ms\n", std::char_traits<char>::length(line),
                text, width);
    return 0;
}
