// Redraw cost of a page like the application's home page (sidebar, two
// cards, a row of three thumbnails, text fields) drawn with the real fonts,
// under the connecting overlay (backdrop, card with its wide shadow, the
// animated dot-matrix figure and a step spinner), at 900 x 600 and
// 1920 x 1080. Measured in one run against a plain fill of the same buffer:
// a full redraw, and the frames while the figure and the spinner animate
// (timer handler plus the redraw of what changed). Goals at 1920 x 1080: a
// full redraw at most 8 ms, an animation frame at most 1 ms.
//
// Usage: ui_page_bench [--dump PREFIX]   (--dump writes PREFIX-WxH.ppm of the last frame)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ui/dot_matrix.h"
#include "ui/kit/kit.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

using namespace remote::ui::kit;
namespace theme = remote::ui::theme;

// Steady-clock microseconds; only differences of two readings are used, so the epoch does not
// matter.
double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Samples of one measurement in microseconds. median sorts a copy, so v keeps the order the rounds
// ran in; with 60 samples it takes index 30. Both median and worst need at least one sample.
struct Figures {
    std::vector<double> v;
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
    double worst() const { return *std::max_element(v.begin(), v.end()); }
};

using remote::ui::box;
using remote::ui::card;
using remote::ui::label;

// A bare box laid out as a flex container, with items at the start of the main axis, centred
// across it, and gap pixels between them; callers override the alignment where they need another,
// as the step list does.
Obj* flex(Obj* parent, FlexFlow flow, int32_t gap) {
    Obj* o = box(parent);
    o->set_flex_flow(flow);
    o->set_flex_align(FlexAlign::Start, FlexAlign::Center, FlexAlign::Center);
    o->set_style_pad_gap(gap);
    return o;
}

// A one-line field of the page, already holding its text.
Textarea* text_field(Obj* parent, const char* placeholder, const char* text) {
    // Built with the application's own text_field helper in font_default at height 42; add_text
    // appends, so an empty text as for Remote ID adds nothing.
    Textarea* f = remote::ui::text_field(parent, placeholder, false, theme::font_default(), 42);
    f->add_text(text);
    return f;
}

// 240 px wide and the full screen height, the first child of the row-flow screen, with a one-pixel
// border on its right side only.
void build_sidebar(Obj* scr) {
    Obj* side = flex(scr, FlexFlow::Column, 4);
    side->set_size(240, pct(100));
    side->set_style_bg_color(theme::bg_side);
    side->set_style_bg_opa(kOpaCover);
    side->set_style_border_width(1);
    side->set_style_border_side(kBorderRight);
    side->set_style_border_color(theme::line);
    side->set_style_pad_all(16);
    label(side, "Qev Connect", theme::font_brand(), theme::text);
    for (const char* entry : {"Home", "Devices", "Address book", "Settings", "Account", "Usage"}) {
        Obj* row = flex(side, FlexFlow::Row, 10);
        row->set_size(pct(100), 38);
        row->set_style_radius(8);
        row->set_style_bg_color(theme::hover);
        // Only the entry starting with H gets an opaque fill; the others have opacity 0.
        row->set_style_bg_opa(entry[0] == 'H' ? kOpaCover : 0);
        row->set_style_pad_hor(12);
        label(row, entry, theme::font_body_medium(), theme::text_2);
    }
}

// Takes the width the sidebar leaves through flex_grow 1 and scrolls; its column holds the title,
// the two cards, the RECENT heading and the thumbnail row.
void build_main(Obj* scr) {
    Obj* main = flex(scr, FlexFlow::Column, 20);
    main->set_flex_grow(1);
    main->set_height(pct(100));
    main->add_flag(kFlagScrollable);
    main->set_style_pad_all(28);
    label(main, "Home", theme::font_page_title(), theme::text);
    Obj* cards = flex(main, FlexFlow::Row, 16);
    cards->set_width(pct(100));
    const char* heads[] = {"THIS DEVICE", "CONNECT TO A DEVICE"};
    for (int i = 0; i < 2; ++i) {
        Obj* c = card(cards, 12, 22);
        c->set_flex_grow(1);
        // A 1 px base width with grow 1 on both cards shares the row's free space equally, so the
        // cards end up the same width whatever their content.
        c->set_width(1);
        c->set_style_pad_row(10);
        label(c, heads[i], theme::font_small(), theme::text_4)->set_style_text_letter_space(1);
        if (i == 0) {
            label(c, "482 915 306", theme::font_display(), theme::text);
            Label* l = label(c, "Others connect to this device with its ID and the one-time password below.",
                             theme::font_body(), theme::text_3);
            // Full card width so the long sentence wraps inside the card rather than widening it.
            l->set_width(pct(100));
            text_field(c, "Password", "k7q-29f-xm4");
        } else {
            label(c, "Enter the ID of the device you want to reach.", theme::font_body(), theme::text_3);
            text_field(c, "Remote ID", "");
            text_field(c, "Name (optional)", "Office desktop");
            // A green row 38 px high with 16 px padding each side; it has no clickable flag, so
            // only its drawing counts here.
            Obj* b = flex(c, FlexFlow::Row, 8);
            b->set_height(38);
            b->set_style_pad_hor(16);
            b->set_style_bg_color(theme::green);
            b->set_style_bg_opa(kOpaCover);
            label(b, "Connect", theme::font_body_semibold(), theme::on_accent);
        }
    }
    label(main, "RECENT", theme::font_small(), theme::text_4)->set_style_text_letter_space(1);
    Obj* thumbs = flex(main, FlexFlow::Row, 16);
    thumbs->set_width(pct(100));
    const char* names[] = {"Office desktop", "Build server", "Living room"};
    for (const char* name : names) {
        // Each thumbnail card grows equally like the cards above, with a 150 px dark well across
        // its width over the name and status lines.
        Obj* t = card(thumbs, 10, 10);
        t->set_flex_grow(1);
        t->set_width(1);
        t->set_style_pad_row(8);
        Obj* well = box(t);
        well->set_size(pct(100), 150);
        well->set_style_radius(6);
        well->set_style_bg_color(theme::bg_deep);
        well->set_style_bg_opa(kOpaCover);
        label(t, name, theme::font_body_semibold(), theme::text);
        label(t, "Online, 2 min ago", theme::font_body(), theme::text_4);
    }
}

// The connecting overlay on the top layer.
void build_overlay(Obj* top) {
    Obj* backdrop = box(top);
    // Covers the whole top layer at opacity 178, so the page under it is still drawn on every full
    // redraw.
    backdrop->set_size(pct(100), pct(100));
    backdrop->set_style_bg_color(theme::bg_deep);
    backdrop->set_style_bg_opa(178);
    Obj* c = card(backdrop, 14, 32);
    c->set_width(460);
    c->set_style_border_color(theme::line_strong);
    // A 90 px shadow at opacity 153 shifted 30 px down.
    c->set_style_shadow_width(90);
    c->set_style_shadow_opa(153);
    c->set_style_shadow_offset_y(30);
    c->set_style_pad_row(24);
    c->center();
    // The figure animates from the start, so each timer_handler call in the frame loop can change
    // it.
    remote::ui::set_matrix_animating(remote::ui::route_figure(c, 396, 64), true);
    label(c, "Connecting to 482 915 306", theme::font_large(), theme::text);
    Obj* steps = flex(c, FlexFlow::Column, 14);
    steps->set_width(pct(100));
    // Start on every axis overrides flex's centred cross axis, so markers and labels line up on
    // the left.
    steps->set_flex_align(FlexAlign::Start, FlexAlign::Start, FlexAlign::Start);
    const char* texts[] = {"Reaching the device", "Securing the connection", "Checking the password",
                           "Waiting for approval"};
    for (int i = 0; i < 4; ++i) {
        Obj* row = flex(steps, FlexFlow::Row, 12);
        Obj* marker = box(row);
        marker->set_size(24, 24);
        // Only the second step shows the spinner, with separate arc colours for its track and its
        // indicator part; the others show a bordered circle, the first filled green_bg and the
        // rest panel.
        if (i == 1) {
            Spinner* s = Spinner::create(marker);
            s->set_size(20, 20);
            s->center();
            s->set_anim_params(1000, 270);
            s->set_style_arc_width(3);
            s->set_style_arc_color(theme::green_line);
            s->set_style_arc_width(3, kPartIndicator);
            s->set_style_arc_color(theme::green, kPartIndicator);
        } else {
            Obj* dot = box(marker);
            dot->set_size(20, 20);
            dot->center();
            dot->set_style_radius(kRadiusCircle);
            dot->set_style_border_width(2);
            dot->set_style_border_color(theme::line_strong);
            dot->set_style_bg_color(i == 0 ? theme::green_bg : theme::panel);
            dot->set_style_bg_opa(kOpaCover);
        }
        // The spinner's step uses the main text colour, the others the dimmer text_3.
        label(row, texts[i], theme::font_default(), i == 1 ? theme::text : theme::text_3);
    }
}

// Binary PPM: a header of width, height and 255, then three bytes per pixel from bits 16-23, 8-15
// and 0-7, dropping the top byte, so 0xFF121417 becomes 12 14 17 in hex. If the file cannot be
// opened, nothing is written and nothing is reported.
void dump(const Display& d, const std::string& prefix) {
    const std::string path = prefix + "-" + std::to_string(d.width()) + "x" + std::to_string(d.height()) + ".ppm";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fprintf(f, "P6\n%d %d\n255\n", d.width(), d.height());
    for (uint32_t p : d.pixels()) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        std::fwrite(rgb, 1, 3, f);
    }
    std::fclose(f);
}

// Each figure is also shown as a multiple of the fill's median: a 4000 us redraw against a 500 us
// fill prints 8.00 x.
void report(const char* what, const Figures& f, double fill) {
    std::printf("  %-28s median %7.0f us  worst %7.0f us  (%5.2f x / %5.2f x the plain fill)\n", what, f.median(),
                f.worst(), f.median() / fill, f.worst() / fill);
}

void run(int32_t w, int32_t h, const char* dump_prefix) {
    // The kit's clock reads now, which only the frame loop advances, so animations move by exactly
    // the time added, not by wall time.
    uint64_t now = 0;
    Kit kit([&] { return now; });
    kit.set_default_font(&theme::font_default());
    Display d(kit, w, h);
    Obj* scr = d.active_screen();
    scr->set_style_bg_color(theme::bg);
    scr->set_style_bg_opa(kOpaCover);
    scr->set_flex_flow(FlexFlow::Row);
    build_sidebar(scr);
    build_main(scr);
    // Rendering the glyphs here keeps that one-time cost out of the measured rounds.
    d.refresh();  // the page alone: glyphs rendered once
    build_overlay(d.top_layer());
    // The overlay is drawn once so the first measured round starts from a complete frame.
    d.refresh();

    constexpr int kRounds = 60;
    Figures fill, full, frames;
    for (int i = 0; i < kRounds; ++i) {
        double t = now_us();
        // The fill paints every pixel once as the reference cost; invalidate_all then makes
        // refresh redraw the whole tree.
        d.canvas().fill(d.canvas().bounds(), theme::bg, kOpaCover);
        fill.v.push_back(now_us() - t);
        d.invalidate_all();
        t = now_us();
        d.refresh();
        full.v.push_back(now_us() - t);
    }
    // 300 frames of 33 ms, about 10 s of animation time, each timed over the timer handler and the
    // redraw of what changed.
    for (int i = 0; i < kRounds * 5; ++i) {
        now += 33;  // one figure step and one spinner step per frame
        const double t = now_us();
        kit.timer_handler();
        d.refresh();
        frames.v.push_back(now_us() - t);
    }
    std::printf("%d x %d: plain fill median %.0f us, worst %.0f us\n", w, h, fill.median(), fill.worst());
    report("full redraw", full, fill.median());
    report("animation frame", frames, fill.median());
    // Written after the animation frames, so the picture shows the figure and spinner at their
    // last step; each size gets its own file.
    if (dump_prefix != nullptr) dump(d, dump_prefix);
}

}  // namespace

int main(int argc, char** argv) {
    const char* dump_prefix = nullptr;
    // Only exactly --dump PREFIX is taken; any other arguments are ignored and nothing is dumped.
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) dump_prefix = argv[2];
    run(900, 600, dump_prefix);
    run(1920, 1080, dump_prefix);
    return 0;
}
