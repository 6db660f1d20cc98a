// Redraw cost of the widget kit on a page-like tree (sidebar, cards with
// labels, buttons, switches and a text field, a dialog with a wide shadow and
// a spinner), at 900 x 600 and 1920 x 1080: a full redraw, and the frames of
// the spinner turning (timer handler plus the redraw of what changed), against
// a plain fill of the same buffer. Goals: full redraw <= 8 ms, animation
// frames <= 1 ms at 1920 x 1080.
//
// Usage: ui_redraw_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/ui/kit/test_font.h"
#include "ui/kit/kit.h"

namespace {

using namespace remote::ui::kit;

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Obj* box(Obj* parent) { return Obj::create_bare(parent); }

Label* label(Obj* parent, const char* text, Color c) {
    Label* l = Label::create(parent);
    l->set_text(text);
    l->set_style_text_color(c);
    return l;
}

void build_page(Display& d, Spinner** spinner) {
    Obj* scr = d.active_screen();
    scr->set_style_bg_color(Color::hex(0x121417));
    scr->set_style_bg_opa(kOpaCover);
    scr->set_flex_flow(FlexFlow::Row);
    Obj* side = box(scr);
    side->set_size(220, pct(100));
    side->set_style_bg_color(Color::hex(0x0F1113));
    side->set_style_bg_opa(kOpaCover);
    side->set_flex_flow(FlexFlow::Column);
    side->set_style_pad_all(16);
    side->set_style_pad_row(6);
    for (const char* entry : {"Home", "Devices", "Address book", "Settings", "Account", "Usage", "Help", "About"}) {
        Obj* row = box(side);
        row->set_width(pct(100));
        row->set_height(34);
        row->set_style_radius(7);
        row->set_style_bg_color(Color::hex(0x1C1F23));
        row->set_style_bg_opa(entry[0] == 'H' ? kOpaCover : 0);
        row->set_flex_flow(FlexFlow::Row);
        row->set_flex_align(FlexAlign::Start, FlexAlign::Center, FlexAlign::Center);
        row->set_style_pad_hor(12);
        label(row, entry, Color::hex(0xD9D5CC));
    }
    Obj* main = box(scr);
    main->set_flex_grow(1);
    main->set_height(pct(100));
    main->add_flag(kFlagScrollable);
    main->set_flex_flow(FlexFlow::RowWrap);
    main->set_style_pad_all(24);
    main->set_style_pad_gap(16);
    for (int i = 0; i < 6; ++i) {
        Obj* card = box(main);
        card->set_flex_grow(1);
        card->set_style_min_width(300);
        card->set_style_bg_color(Color::hex(0x181B1F));
        card->set_style_bg_opa(kOpaCover);
        card->set_style_border_width(1);
        card->set_style_border_color(Color::hex(0x2A2E33));
        card->set_style_radius(12);
        card->set_style_pad_all(18);
        card->set_flex_flow(FlexFlow::Column);
        card->set_style_pad_row(8);
        label(card, "THIS DEVICE", Color::hex(0x858A91))->set_style_text_letter_space(1);
        label(card, "123 456 789", Color::hex(0xF6F2EA));
        Label* text = label(card, "Allow others to connect to this device with its ID and a one-time password.",
                            Color::hex(0xA9ACB0));
        text->set_width(pct(100));
        Obj* row = box(card);
        row->set_width(pct(100));
        row->set_flex_flow(FlexFlow::Row);
        row->set_style_pad_column(8);
        Textarea* field = Textarea::create(row);
        field->set_flex_grow(1);
        field->set_height(36);
        field->set_style_radius(8);
        field->set_style_bg_color(Color::hex(0x0E1013));
        field->set_placeholder_text("Remote ID");
        Obj* button = box(row);
        button->add_flag(kFlagClickable);
        button->set_size(kSizeContent, 36);
        button->set_style_bg_color(Color::hex(0x93DF56));
        button->set_style_bg_opa(kOpaCover);
        button->set_style_pad_hor(16);
        button->set_flex_flow(FlexFlow::Row);
        button->set_flex_align(FlexAlign::Center, FlexAlign::Center, FlexAlign::Center);
        label(button, "Connect", Color::hex(0x121417));
        Switch* sw = Switch::create(row);
        sw->set_size(36, 20);
    }
    // The connecting dialog on the top layer: backdrop, wide shadow, spinner.
    Obj* backdrop = box(d.top_layer());
    backdrop->set_size(pct(100), pct(100));
    backdrop->set_style_bg_color(Color::hex(0x0B0C0E));
    backdrop->set_style_bg_opa(150);
    Obj* dialog = box(backdrop);
    dialog->set_size(420, 260);
    dialog->center();
    dialog->set_style_bg_color(Color::hex(0x181B1F));
    dialog->set_style_bg_opa(kOpaCover);
    dialog->set_style_radius(14);
    dialog->set_style_shadow_width(90);
    dialog->set_style_shadow_opa(120);
    dialog->set_style_shadow_color(Color::hex(0x000000));
    dialog->set_flex_flow(FlexFlow::Column);
    dialog->set_flex_align(FlexAlign::Center, FlexAlign::Center, FlexAlign::Center);
    dialog->set_style_pad_row(14);
    *spinner = Spinner::create(dialog);
    (*spinner)->set_size(48, 48);
    (*spinner)->set_anim_params(1000, 270);
    (*spinner)->set_style_arc_width(5);
    (*spinner)->set_style_arc_width(5, kPartIndicator);
    label(dialog, "Connecting to 123 456 789", Color::hex(0xF6F2EA));
}

void run(int32_t w, int32_t h) {
    uint64_t now = 0;
    // Glyphs as boxes of about the interface font's size: the cost of text
    // here is the kit's, not a rasteriser's.
    testing::BoxFont font(7, 16);
    Kit kit([&] { return now; });
    kit.set_default_font(&font);
    Display d(kit, w, h);
    Spinner* spinner = nullptr;
    build_page(d, &spinner);
    d.refresh();

    constexpr int kRounds = 60;
    std::vector<double> fill, full, frames, layout;
    for (int i = 0; i < kRounds; ++i) {
        double t = now_us();
        d.canvas().fill(d.canvas().bounds(), Color::hex(0x121417), kOpaCover);
        fill.push_back(now_us() - t);
        d.invalidate_all();
        t = now_us();
        d.refresh();
        full.push_back(now_us() - t);
    }
    for (int i = 0; i < kRounds; ++i) {
        // A state change marks the layout dirty: the whole tree is laid out again.
        d.mark_layout_dirty();
        const double t = now_us();
        d.update_layout();
        layout.push_back(now_us() - t);
    }
    for (int i = 0; i < kRounds * 4; ++i) {
        now += 33;  // one animation step per frame
        const double t = now_us();
        kit.timer_handler();
        d.refresh();
        frames.push_back(now_us() - t);
    }
    std::printf("%4dx%-4d  plain fill %5.0f us  full redraw %5.0f us  layout %4.0f us  spinner frame %4.0f us (worst %4.0f)\n",
                w, h, median(fill), median(full), median(layout), median(frames),
                *std::max_element(frames.begin(), frames.end()));
}

}  // namespace

int main() {
    run(900, 600);
    run(1920, 1080);
    return 0;
}
