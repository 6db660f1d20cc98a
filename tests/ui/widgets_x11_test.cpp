// A page made of the building blocks, shown in a real window on Xvfb: what
// the X server ends up showing has the palette's colours where the blocks
// drew them.
#include "ui/widgets.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/ui/x11_screen.h"
#include "ui/kit/icons.h"
#include "ui/theme.h"
#include "ui/window.h"

namespace remote::ui {
namespace {

using kit::Obj;
using SteadyClock = std::chrono::steady_clock;

// The window's size; the Xvfb screen adds a margin of kLeft on each side and kTop above and below,
// so the window fits inside it.
constexpr int32_t kWidth = 900, kHeight = 600;
constexpr int32_t kLeft = 20, kTop = 10;  // where the window is asked to go

using test::ImagePtr;

// The objects whose colours are checked on the screen.
struct Page {
    // Each pointer stays null until build_page fills it in; the test reads their coordinates only
    // after the display has refreshed.
    Obj* sidebar = nullptr;
    Obj* selected_entry = nullptr;
    Obj* avatar = nullptr;
    Obj* card = nullptr;
    Obj* online_dot = nullptr;
    kit::Switch* access = nullptr;
    kit::Textarea* id_field = nullptr;
    Obj* connect = nullptr;
    Obj* see_all = nullptr;
    Obj* copy = nullptr;
};

// Builds one full-width sidebar row. Its background switches to theme::hover only in the checked
// state, and only the selected entry is given that state, so it alone shows the hover background,
// a green icon, bright label text and a trailing green dot.
Obj* sidebar_entry(Obj* sidebar, const char* text, const char* icon_name, bool selected) {
    Obj* e = pressable(sidebar);
    e->set_size(kit::pct(100), 34);
    e->set_flex_align(kit::FlexAlign::Start, kit::FlexAlign::Center, kit::FlexAlign::Center);
    e->set_style_pad_hor(10);
    e->set_style_pad_column(10);
    e->set_style_radius(7);
    e->set_style_bg_color(theme::hover, kit::kStateChecked);
    e->set_style_bg_opa(kit::kOpaCover, kit::kStateChecked);
    const kit::Color tint = selected ? theme::green : theme::icon;
    icon(e, &kit::icon(icon_name, 20), tint);
    // The label grows into the row's free width, so the dot of a selected entry ends up at the
    // right edge.
    grow(label(e, text, theme::font_body_semibold(), selected ? theme::text : theme::icon))->set_width(1);
    if (selected) {
        dot(e, theme::green, 6);
        e->add_state(kit::kStateChecked);
    }
    return e;
}

// Lays out the screen as a row: a fixed 184 px sidebar and a main column that grows into the rest.
// It returns the objects whose colours the test checks, so the test can find them again through
// coords().
Page build_page(Obj* scr) {
    Page p;
    scr->remove_style_all();
    scr->set_style_bg_color(theme::bg);
    scr->set_style_bg_opa(kit::kOpaCover);
    scr->set_flex_flow(kit::FlexFlow::Row);
    scr->remove_flag(kit::kFlagScrollable);

    // The sidebar fills the screen's height, and a right border one pixel wide in theme::line
    // separates it from the main area; the test probes that exact column at side.x2.
    p.sidebar = column(scr, 2);
    p.sidebar->set_size(184, kit::pct(100));
    p.sidebar->set_style_bg_color(theme::bg_side);
    p.sidebar->set_style_bg_opa(kit::kOpaCover);
    p.sidebar->set_style_border_side(kit::kBorderRight);
    p.sidebar->set_style_border_width(1);
    p.sidebar->set_style_border_color(theme::line);
    p.sidebar->set_style_pad_hor(10);
    p.sidebar->set_style_pad_top(14);
    p.sidebar->set_style_pad_bottom(12);
    Obj* brand = row(p.sidebar, 7);
    brand->set_style_pad_left(6);
    brand->set_style_pad_bottom(14);
    label(brand, "Qev Connect", theme::font_brand(), theme::text);
    p.selected_entry = sidebar_entry(p.sidebar, "Connect", "swap-horizontal", true);
    sidebar_entry(p.sidebar, "Recent connections", "clock", false);
    sidebar_entry(p.sidebar, "Address book", "book-open-variant", false);
    sidebar_entry(p.sidebar, "Usage", "chart-bar", false);
    sidebar_entry(p.sidebar, "Settings", "settings", false);
    // An empty growing box takes up the spare height, which pushes the account row to the bottom
    // of the sidebar.
    grow(box(p.sidebar));
    Obj* account = row(p.sidebar, 10);
    account->set_width(kit::pct(100));
    // The avatar is filled with theme::amber_line; the test reads it near its lower-left corner
    // and expects its top-left corner to show the sidebar behind it.
    p.avatar = avatar(account, "ada lovelace", 36, theme::amber_line, theme::amber_text, theme::font_body_semibold());
    Obj* who = grow(column(account, 1));
    full_width(label(who, "Ada Lovelace", theme::font_body_semibold(), theme::text));
    full_width(label(who, "Signed in", theme::font_body(), theme::text_4));

    // Width 1 plus grow makes the main column take whatever the sidebar leaves, which is 716 px of
    // the 900.
    Obj* main = grow(column(scr, 14));
    main->set_size(1, kit::pct(100));
    main->set_style_pad_hor(22);
    main->set_style_pad_ver(18);
    label(main, "Connect", theme::font_page_title(), theme::text);
    Obj* cards = row(main, 14);
    cards->set_width(kit::pct(100));
    cards->set_flex_align(kit::FlexAlign::Start, kit::FlexAlign::Start, kit::FlexAlign::Start);

    // Both cards grow from a width of 1, so they share the row's width equally.
    p.card = grow(card(cards, 10, 16));
    p.card->set_width(1);
    p.card->set_style_pad_row(10);
    Obj* head = row(p.card, 8);
    head->set_width(kit::pct(100));
    heading(head, "This device", theme::green);
    p.online_dot = dot(head, theme::green, 7);
    grow(box(head));
    label(head, "Access", theme::font_body(), theme::text_2);
    p.access = toggle(head);
    // Checking the toggle gives it the green track that the test expects at its left end, with the
    // knob at the right.
    p.access->add_state(kit::kStateChecked);
    full_width(label(p.card, "Others can connect only while access is on.", theme::font_body_medium(), theme::text_3));
    Obj* id_row = row(p.card, 6);
    id_row->set_width(kit::pct(100));
    grow(label(id_row, "123 456 789", theme::font_xl(), theme::text))->set_width(1);
    // The copy button is framed, and the test expects theme::panel_hi near its left edge.
    p.copy = icon_button(id_row, &kit::icon("content-copy", 16), true);
    Obj* online = row(p.card, 7);
    dot(online, theme::line_strong, 10);
    label(online, "Ready", theme::font_body(), theme::text_2);

    Obj* other = grow(card(cards, 10, 16));
    other->set_width(1);
    other->set_style_pad_row(6);
    heading(other, "Connect to another device", theme::text_4);
    label(other, "Remote ID", theme::font_body(), theme::text_3);
    p.id_field = text_field(other, "123 456 789", false, theme::font_title(), 38);
    label(other, "Password", theme::font_body(), theme::text_3);
    text_field(other, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", true,
               theme::font_body_medium(), 38);
    p.connect = primary_button(other, "Connect", &kit::icon("arrow-right", 16));
    p.connect->set_width(kit::pct(100));
    p.connect->set_style_margin_top(6);

    Obj* recent = row(main, 8);
    recent->set_width(kit::pct(100));
    grow(label(recent, "Recent connections", theme::font_body_semibold(), theme::text));
    p.see_all = secondary_button(recent, "See all", &kit::icon("clock", 16));
    danger_button(recent, "Disconnect", &kit::icon("close", 16));
    return p;
}

// Runs each test on an Xvfb screen of 940 x 620, which is 900 + 2 * 20 by 600 + 2 * 10.
class PageOnXvfb : public test::X11Screen {
protected:
    PageOnXvfb() : X11Screen(kWidth + 2 * kLeft, kHeight + 2 * kTop) {}

    // The window's part of the screen.
    ImagePtr grab() { return X11Screen::grab(kLeft, kTop, kWidth, kHeight); }
};

// Keeps the low 24 bits of the server's pixel value as 0xRRGGBB, the layout that near() reads.
uint32_t rgb(XImage* image, int32_t x, int32_t y) { return static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF; }

// Each channel may differ by at most 3. The loop shifts by 16, 8 and 0 to get red, green and blue.
// For example, 0x102030 against (0x12, 0x20, 0x2F) differs by 2, 0 and 1, so it matches.
bool near(uint32_t seen, kit::Color c) {
    const int expected[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i)
        if (std::abs(static_cast<int>((seen >> (16 - 8 * i)) & 0xFF) - expected[i]) > 3) return false;
    return true;
}

TEST_F(PageOnXvfb, TheScreenShowsThePaletteWhereTheBlocksDrewIt) {
    Window window;
    std::string error;
    // The window is placed at kLeft, kTop, so grab() reads exactly the window's area of the
    // screen.
    ASSERT_TRUE(window.create(kWidth, kHeight, "qev widgets", error, 0, kLeft, kTop)) << error;
    uint64_t now_ms = 0;
    // now_ms never changes in this test, so the kit always sees time 0.
    kit::Kit kit([&now_ms] { return now_ms; });
    kit.set_default_font(&theme::font_default());
    kit::Display display(kit, kWidth, kHeight);
    const Page p = build_page(display.active_screen());
    // Focusing the ID field is why the test expects theme::green_line on that field's top border.
    display.focus(p.id_field);
    // The kit draws into its own frame; the window gets what changed.
    display.set_flush_cb([&](const std::vector<kit::Area>& areas) {
        // Copies every pixel of each changed area, with inclusive bounds, from the kit's frame to
        // the window's canvas. on_flush(true) then marks the refresh as complete, so the next
        // present() draws it.
        kit::Canvas out = window.canvas();
        for (const kit::Area& a : areas)
            for (int32_t y = a.y1; y <= a.y2; ++y)
                for (int32_t x = a.x1; x <= a.x2; ++x) out.clear(kit::Area{x, y, x, y}, display.canvas().pixel(x, y));
        window.on_flush(true);
    });
    // The refresh runs the flush callback before present(), so the window already holds the whole
    // page when it is presented.
    display.refresh();
    ASSERT_TRUE(window.present());

    // Areas have inclusive edges, so x2 and y2 are the last pixel column and row. That is why
    // side.x2 lands on the border and card.y2 lands on the card's border.
    const kit::Area side = p.sidebar->coords(), entry = p.selected_entry->coords(), av = p.avatar->coords();
    const kit::Area card = p.card->coords(), dot = p.online_dot->coords(), sw = p.access->coords();
    const kit::Area field = p.id_field->coords(), connect = p.connect->coords(), see_all = p.see_all->coords();
    const kit::Area copy = p.copy->coords();
    struct Spot {
        int32_t x, y;
        kit::Color color;
        const char* what;
    };
    // Each spot is the colour expected at one pixel. The "cut corner" spots check that a rounded
    // corner shows the parent's colour, and "square corner" checks that the primary button's
    // top-right corner is not rounded.
    const Spot spots[] = {
        {kWidth - 3, kHeight - 3, theme::bg, "window background"},
        {side.x2 - 3, (side.y1 + side.y2) / 2, theme::bg_side, "sidebar"},
        {side.x2, (side.y1 + side.y2) / 2, theme::line, "sidebar's right border"},
        {entry.x2 - 3, entry.y1 + 17, theme::hover, "selected sidebar entry"},
        {av.x1 + 2, av.y2 - 2, theme::amber_line, "avatar"},
        {av.x1, av.y1, theme::bg_side, "avatar's cut corner"},
        {card.x1 + 6, (card.y1 + card.y2) / 2, theme::panel, "card"},
        {card.x1 + 40, card.y2, theme::line_hi, "card's border"},
        {(dot.x1 + dot.x2) / 2, (dot.y1 + dot.y2) / 2, theme::green, "online dot"},
        {sw.x1 + 8, sw.y1 + 10, theme::green, "toggle, checked"},
        {sw.x2 - 9, sw.y1 + 10, theme::text, "toggle's knob"},
        {copy.x1 + 6, (copy.y1 + copy.y2) / 2, theme::panel_hi, "framed icon button"},
        {field.x2 - 4, (field.y1 + field.y2) / 2, theme::field, "text field"},
        {field.x2 - 40, field.y1, theme::green_line, "focused text field's border"},
        {connect.x1 + 3, connect.y2 - 3, theme::green, "primary button"},
        {connect.x1, connect.y1, theme::panel, "primary button's cut corner"},
        {connect.x2, connect.y1, theme::green, "primary button's square corner"},
        {see_all.x1 + 4, (see_all.y1 + see_all.y2) / 2, theme::panel_hi, "secondary button"},
        {(see_all.x1 + see_all.x2) / 2, see_all.y1, theme::line_strong, "secondary button's border"},
    };
    // The picture reaches the server through the renderer: wait until it shows.
    ImagePtr image;
    // Grabs repeatedly until the sidebar spot shows its colour or 20 s pass; if time runs out, the
    // check of each spot reports what was seen.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    do {
        image = grab();
    } while ((!image || !near(rgb(image.get(), spots[1].x, spots[1].y), spots[1].color)) &&
             SteadyClock::now() < deadline);
    // grab() can yield an empty image; an empty image here stops the test before any pixel is
    // read.
    ASSERT_TRUE(image);
    for (const Spot& s : spots)
        EXPECT_TRUE(near(rgb(image.get(), s.x, s.y), s.color)) << s.what << " at " << s.x << "," << s.y << ": 0x"
                                                                << std::hex << rgb(image.get(), s.x, s.y);
    // When QEV_UI_SCREENSHOT is set, xwd saves the whole Xvfb root window to that path, and the
    // test expects xwd to exit with status 0.
    if (const char* path = std::getenv("QEV_UI_SCREENSHOT")) {
        const std::string command = "xwd -root -silent -display " + xvfb.display() + " -out " + path;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

}  // namespace
}  // namespace remote::ui
