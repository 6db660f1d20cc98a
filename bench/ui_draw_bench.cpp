// Software drawing costs of the interface on a 900 x 600 canvas: a dialog's
// 90 px shadow made afresh and taken from the cache, and text drawn through
// the glyph cache. Then labels holding one long paragraph (a device name or a
// server's reason as a peer may send it) laid out and drawn in a 184 px
// column, wrapped and cut with dots, for each size given in KB: the time of
// the first frame, of a redraw, and how much the process's peak memory grew.
// Goal: a 200 KB label's first frame within 0.5 s and 64 MB.
//
// Usage: ui_draw_bench [KB ...]   (default 1 4 16 64 200)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ui/kit/kit.h"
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

// The process's peak resident memory in KB.
long peak_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// One paragraph of `bytes` bytes of words, some of them Turkish (two-byte letters).
std::string paragraph(size_t bytes) {
    static const char* const words[] = {"Ba\xC4\x9Flant\xC4\xB1", "server", "did", "not", "answer,",
                                        "yeniden", "deneyin", "\xC5\x9Fimdi.", "Office", "desktop"};
    std::string s;
    for (size_t i = 0; s.size() < bytes; ++i) s.append(words[i % 10]).push_back(' ');
    s.resize(bytes);
    while (!s.empty() && (static_cast<uint8_t>(s.back()) & 0xC0) != 0) s.pop_back();  // no cut letter
    return s;
}

// A wrapped and a dotted label with the text in a 184 px column of a fresh display.
void long_label(size_t kb) {
    using namespace remote::ui::kit;
    namespace theme = remote::ui::theme;
    const std::string text = paragraph(kb * 1024);
    uint64_t now = 0;
    Kit kit([&] { return now; });
    kit.set_default_font(&theme::font_default());
    Display d(kit, 900, 600);
    Obj* column = Obj::create_bare(d.active_screen());
    column->set_size(184, 600);
    column->set_flex_flow(FlexFlow::Column);
    column->add_flag(kFlagScrollable);
    Label* dotted = Label::create(column);
    dotted->set_style_text_font(&theme::font_body());
    dotted->set_width(184);
    dotted->set_long_mode(Label::LongMode::Dot);
    Label* wrapped = Label::create(column);
    wrapped->set_style_text_font(&theme::font_body());
    wrapped->set_width(184);
    wrapped->set_long_mode(Label::LongMode::Wrap);

    const long before = peak_kb();
    double t = now_ms();
    dotted->set_text(text);
    wrapped->set_text(text);
    d.refresh();
    const double first = now_ms() - t;
    const long grown = peak_kb() - before;
    const double redraw = median_ms(20, [&] {
        d.invalidate_all();
        d.refresh();
    });
    std::printf("a %zu KB paragraph, wrapped (%d px high) and dotted in 184 px: first frame %.1f ms, redraw %.2f ms, "
                "peak memory +%ld KB\n",
                kb, wrapped->height(), first, redraw, grown);
}

}  // namespace

int main(int argc, char** argv) {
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

    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1, 4, 16, 64, 200};
    for (size_t kb : sizes) long_label(kb);
    return 0;
}
