// The home screen: sidebar, pages, the connect page with this device's card
// and the recent devices.
#include <SDL.h>

#include <cstring>

#include "app/options.h"
#include "transport/socket.h"
#include "ui/app.h"
#include "ui/kit/icons.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

using kit::FlexAlign;
using kit::FlexFlow;
using kit::Obj;

namespace {

constexpr const char* kEnDash = "\xE2\x80\x93";
constexpr const char* kSixBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
constexpr const char* kEightBullets =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
constexpr const char* kMiddleDot = "\xC2\xB7";
// The most tiles refresh_tiles builds. When fewer recent entries exist, blank fillers take the
// empty slots so every tile keeps the same width.
constexpr int kMaxTiles = 3;


// True when the visibility changed.
bool set_shown(Obj* o, bool shown) {
    // has_flag(hidden) equals !shown exactly when the object is already in the asked state, so
    // nothing is written and false comes back. For example, shown=true on a visible object gives
    // false == false, so it returns false.
    if (o->has_flag(kit::kFlagHidden) == !shown) return false;
    o->set_flag(kit::kFlagHidden, !shown);
    return true;
}

// A label only changes (and redraws) when its text does: the card is
// refreshed twice a second.
void set_text(kit::Label* l, const std::string& text) {
    if (l->text() != text) l->set_text(text);
}

// Fonts are compared by pointer, so only the very same Font object counts as unchanged. Like
// set_text, this keeps the twice-a-second refresh from restyling the label.
void set_font(kit::Label* l, const kit::Font& font) {
    if (l->get_style_text_font() != &font) l->set_style_text_font(&font);
}

// The colour is written only when it differs from the label's current text colour.
void set_text_color(kit::Label* l, kit::Color c) {
    if (l->get_style_text_color() != c) l->set_style_text_color(c);
}

// The image is recoloured through set_icon_color only when its current recolor differs from c.
void set_tint(kit::Image* im, kit::Color c) {
    if (im->get_style_image_recolor() != c) set_icon_color(im, c);
}

// The object is invalidated only after a real colour change, so a refresh with the same colour
// redraws nothing.
void set_bg(Obj* o, kit::Color c) {
    if (o->get_style_bg_color() != c) {
        o->set_style_bg_color(c);
        o->invalidate();
    }
}

// One sidebar entry: its untranslated text, passed through tr when the sidebar is built, and the
// name of its icon.
struct EntrySpec {
    const char* text;
    const char* icon;
};
// Indexed by page number. Sidebar entry i calls show_page(i), so this order must match the order
// of the kPage* indices that build_home gives the page builders.
constexpr EntrySpec kEntries[kHomePageCount] = {
    {"Connect", "swap-horizontal"}, {"Recent connections", "clock"}, {"Address book", "book-open-variant"},
    {"Usage", "chart-bar"},         {"Settings", "settings"},
};

// The logo and the product's name, as the sidebar and the top bar show them.
Obj* brand(Obj* parent) {
    Obj* r = row(parent, 7);
    kit::Image* logo = kit::Image::create(r);
    logo->set_src(&product_logo());
    logo->remove_flag(kit::kFlagClickable);
    // The brand name is drawn with its letter spacing set to 0.
    label(r, "Qev Connect", theme::font_brand(), theme::text)->set_style_text_letter_space(0);
    return r;
}

// Sets dot long mode and hands the same label back, so it can wrap a label(...) call inline.
kit::Label* dots_label(kit::Label* l) {
    l->set_long_mode(kit::Label::LongMode::Dot);
    return l;
}

// The address up to its last ":" (the whole text without one).
std::string without_port(const std::string& address) {
    const size_t colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

// The content height a card asks for (its padding, border and the children
// that take room).
int32_t card_content_height(const Obj* card) {
    // Starts from the top and bottom padding plus twice the border width, one border at each edge.
    const int32_t border = card->get_style_border_width();
    int32_t h = card->get_style_pad_top() + card->get_style_pad_bottom() + 2 * border;
    int32_t counted = 0;
    for (size_t i = 0; i < card->child_count(); ++i) {
        const Obj* c = card->child(static_cast<int32_t>(i));
        // Hidden and floating children take no room in the flow, so they are not counted.
        if (c->has_flag(kit::kFlagHidden) || c->has_flag(kit::kFlagFloating)) continue;
        h += c->height() + c->get_style_margin_top() + c->get_style_margin_bottom();
        ++counted;
    }
    // pad_row is added once per gap between counted children. For example, pads of 10 and 10,
    // border 1, children 30 and 20 high with no margins, and pad_row 6 give 20 + 2 + 50 + 6 = 78.
    if (counted >= 2) h += card->get_style_pad_row() * (counted - 1);
    return h;
}

}  // namespace

// ---------------------------------------------------------------- free functions

Obj* page(Obj* parent) {
    Obj* p = column(parent, 14);
    p->set_size(kit::pct(100), 1);
    p->set_flex_grow(1);
    p->set_style_pad_hor(22);
    p->set_style_pad_ver(18);
    p->add_flag(kit::kFlagScrollable);
    p->set_style_bg_color(theme::line_strong, kit::kPartScrollbar);
    p->set_style_bg_opa(kit::kOpaCover, kit::kPartScrollbar);
    p->set_style_width(4, kit::kPartScrollbar);
    p->set_style_radius(2, kit::kPartScrollbar);
    return p;
}

Obj* page_header(Obj* parent, const std::string& title, const std::string& subtitle) {
    Obj* header = row(parent, 12);
    header->set_flex_flow(FlexFlow::RowWrap);
    header->set_style_pad_row(10);
    header->set_width(kit::pct(100));
    Obj* texts = column(header, 3);
    texts->set_flex_grow(1);
    texts->set_width(1);
    texts->set_style_min_width(240);
    label(texts, title, theme::font_page_title(), theme::text);
    if (!subtitle.empty()) full_width(label(texts, subtitle, theme::font_body(), theme::text_3));
    return header;
}

// Only the cards shorter than the tallest content get the minimum height: a
// card of the tallest content keeps its own height, so that any change of
// that content (a line shown or hidden as well as a child resized) changes
// its size, and its size-changed handler runs this again.
void equal_heights(Obj* cards_row) {
    int32_t h = 0;
    const size_t count = cards_row->child_count();
    // First pass: the tallest content height among all cards in the row.
    for (size_t i = 0; i < count; ++i) h = std::max(h, card_content_height(cards_row->child(static_cast<int32_t>(i))));
    const int32_t w = cards_row->width();
    // When the row has a width but is narrower than twice the first card, the cards cannot sit
    // side by side. h drops to 0, so every card loses its minimum height. A width of 0, before
    // layout, skips this test.
    if (w > 0 && count > 1 && w < 2 * cards_row->child(0)->width()) h = 0;  // stacked
    for (size_t i = 0; i < count; ++i) {
        Obj* card = cards_row->child(static_cast<int32_t>(i));
        // A shorter card gets the tallest height as its minimum, while the tallest card gets 0 and
        // is sized by its own content. With contents of 200 and 150, the first card gets 0 and the
        // second gets 200.
        const int32_t min_height = card_content_height(card) < h ? h : 0;
        // Written only on a difference, so a repeat pass with the same heights changes no style.
        if (card->get_style_min_height() != min_height) card->set_style_min_height(min_height);
    }
}

// Acts only when viewer_connected differs from running_, so repeated calls with the same value
// return nothing. A connect records the monotonic start in microseconds and the wall-clock start
// in seconds. A disconnect returns that wall start and the elapsed whole seconds.
std::optional<HostedPeriod::Ended> HostedPeriod::step(bool viewer_connected, int64_t now_us, int64_t wall_seconds) {
    if (viewer_connected == running_) return std::nullopt;
    running_ = viewer_connected;
    if (viewer_connected) {
        since_us_ = now_us;
        hosted_since_ = wall_seconds;
        return std::nullopt;
    }
    // Adding 500 000 µs before dividing rounds to the nearest second: 1 600 000 µs gives 2 and 1
    // 400 000 µs gives 1.
    const Ended ended{hosted_since_, (now_us - since_us_ + 500'000) / 1'000'000};
    // The wall start is cleared once a period has ended.
    hosted_since_ = 0;
    return ended;
}

std::string grouped_id(const std::string& id) {
    // An empty id shows three kEnDash placeholders separated by spaces. The copy button later
    // refuses text that begins with kEnDash.
    if (id.empty()) return std::string(kEnDash) + " " + kEnDash + " " + kEnDash;
    std::string out;
    for (size_t i = 0; i < id.size(); ++i) {
        // A space goes before position i when the characters left from i are a multiple of three,
        // so groups are counted from the end and only the first can be short. "123456789" gives
        // "123 456 789" and "1234567" gives "1 234 567". i > 0 keeps a leading space out.
        if (i > 0 && (id.size() - i) % 3 == 0) out += ' ';
        out += id[i];
    }
    return out;
}

ReachLines reach_lines(const std::vector<std::string>& addresses, uint16_t port) {
    // With no address, both lines describe reaching the device through the server.
    if (addresses.empty()) return {tr("Through the server"), tr("Not reachable on this network")};
    ReachLines lines;
    lines.network = without_port(addresses[0]);
    if (addresses.size() > 1) {
        lines.detail = std::string(tr("Also")) + " ";
        for (size_t i = 1; i < addresses.size(); ++i) {
            if (i > 1) lines.detail += ", ";
            lines.detail += without_port(addresses[i]);
        }
    } else {
        // With a single address, the detail line names the port that fill_this_device passes in
        // from the host status.
        lines.detail = std::string(tr("Same network connects directly")) + " " + kMiddleDot + " " + tr("port") + " " +
                       std::to_string(port);
    }
    return lines;
}

const kit::ImageArgb& product_logo() {
    // Built once on the first call, in a function-local static, and returned by reference. brand's
    // Image can therefore point at it for the rest of the program.
    static const kit::ImageArgb logo = [] {
        kit::ImageArgb im;
        im.width = im.height = 24;
        // A 24 × 24 buffer cleared to 0, then drawn through a Canvas with a stride of 24 pixels: a
        // chamfered green square with corner size 6 and a centred "Q".
        im.pixels.assign(24 * 24, 0);
        kit::Canvas c(im.pixels.data(), 24, 24, 24);
        draw_chamfered(c, c.bounds(), 6, theme::green, kit::kOpaCover);
        kit::draw_text(c, kit::Area{0, 4, 23, 19}, "Q", theme::font_body_semibold(), theme::on_accent, kit::kOpaCover,
                       0, 0, kit::TextAlign::Center, false);
        return im;
    }();
    return logo;
}

// ---------------------------------------------------------------- the screen

void App::build_home() {
    // A rebuild keeps the old screen until the core deletes it; the objects
    // of this record are all made anew.
    home = HomeScreen{};
    // home is reset above, so every pointer in it is null until the builders below set it again.
    Obj* screen = main_display().create_screen();
    home.screen = screen;
    // remove_style_all strips the default styling, so only the styles set here apply to the
    // screen.
    screen->remove_style_all();
    screen->set_style_bg_color(theme::bg);
    screen->set_style_bg_opa(kit::kOpaCover);
    screen->set_flex_flow(FlexFlow::Row);
    // The screen itself never scrolls; each page made by page() scrolls on its own.
    screen->remove_flag(kit::kFlagScrollable);

    // The sidebar is added before the main area, so it is child 0 of the screen's row flow.
    // set_compact moves it back to index 0 when it leaves compact mode.
    build_sidebar(screen);

    Obj* main_area = box(screen);
    home.main_area = main_area;
    main_area->set_height(kit::pct(100));
    // Width 1 with flex grow 1: the main area takes whatever width the sidebar leaves.
    main_area->set_width(1);
    main_area->set_flex_grow(1);
    main_area->set_flex_flow(FlexFlow::Column);

    Obj* top = row(main_area, 12);
    home.top_bar = top;
    top->set_width(kit::pct(100));
    top->set_style_pad_hor(16);
    top->set_style_pad_top(12);
    // The top bar starts hidden; set_compact shows it only in compact mode.
    top->add_flag(kit::kFlagHidden);
    Obj* menu = pressable(top);
    home.menu_button = menu;
    menu->set_size(36, 36);
    menu->set_style_radius(kit::kRadiusCircle);
    menu->set_style_bg_color(theme::panel_hi);
    menu->set_style_bg_opa(kit::kOpaCover);
    menu->set_style_bg_color(theme::line_strong, kit::kStatePressed);
    menu->set_style_bg_opa(kit::kOpaCover, kit::kStatePressed);
    menu->set_style_border_width(1);
    menu->set_style_border_color(theme::line_hi);
    menu->set_flex_flow(FlexFlow::Column);
    menu->set_style_pad_row(4);
    // Three 16 × 2 bars stacked 4 apart form the menu button's icon.
    for (int i = 0; i < 3; ++i) {
        Obj* bar = box(menu);
        bar->set_size(16, 2);
        bar->set_style_radius(1);
        bar->set_style_bg_color(theme::text_2);
        bar->set_style_bg_opa(kit::kOpaCover);
    }
    // Toggles the drawer. set_drawer_open keeps it closed outside compact mode.
    on_click(menu, [this] { set_drawer_open(!home.drawer_open); });
    brand(top);

    // One page per kHomePageCount, created in order inside main_area. The index constants then
    // choose which builder fills each page.
    home.pages.resize(kHomePageCount);
    for (int i = 0; i < kHomePageCount; ++i) home.pages[static_cast<size_t>(i)] = page(main_area);
    build_connect_page(home.pages[kPageConnect]);
    // The trailing 1 and 2 are passed on to build_device_list_page for the recent and address-book
    // pages.
    build_device_list_page(home.pages[kPageRecent], 1);
    build_device_list_page(home.pages[kPageAddressBook], 2);
    build_usage_page(home.pages[kPageUsage]);
    build_settings_page(home.pages[kPageSettings]);

    // The scrim floats over the whole screen, hidden until the drawer opens. It is black at 127 of
    // 255 opacity, and a click on it closes the drawer.
    Obj* scrim = box(screen);
    home.scrim = scrim;
    scrim->add_flag(kit::kFlagFloating | kit::kFlagClickable | kit::kFlagHidden);
    scrim->set_size(kit::pct(100), kit::pct(100));
    scrim->set_style_bg_color(kit::Color{0, 0, 0});
    scrim->set_style_bg_opa(127);
    on_click(scrim, [this] { set_drawer_open(false); });

    // Every resize recomputes compact mode against kCompactWidth. set_compact returns at once when
    // the mode has not changed.
    screen->add_event_cb([this, screen](kit::Event&) { set_compact(screen->width() < kCompactWidth); },
                         kit::EventCode::SizeChanged);
    // The layout is updated first, so that width() has a laid-out value for the first call of
    // set_compact.
    screen->update_layout();
    set_compact(screen->width() < kCompactWidth);
    // Comes last because show_page needs both home.pages and home.entries filled.
    show_page(kPageConnect);
}

void App::build_sidebar(Obj* parent) {
    Obj* side = column(parent, 2);
    home.sidebar = side;
    // The sidebar has a fixed width of 184 and the full height.
    side->set_size(184, kit::pct(100));
    side->set_style_bg_color(theme::bg_side);
    side->set_style_bg_opa(kit::kOpaCover);
    side->set_style_border_side(kit::kBorderRight);
    side->set_style_border_width(1);
    side->set_style_border_color(theme::line);
    side->set_style_pad_hor(10);
    side->set_style_pad_top(14);
    side->set_style_pad_bottom(12);

    Obj* top = brand(side);
    top->set_style_pad_left(6);
    top->set_style_pad_top(2);
    top->set_style_pad_bottom(14);

    // Entries are addressed by page index, so the list is rebuilt from empty in kEntries order.
    home.entries.clear();
    for (int i = 0; i < kHomePageCount; ++i) {
        SidebarEntry e;
        e.button = pressable(side);
        e.button->set_size(kit::pct(100), 34);
        e.button->set_flex_align(FlexAlign::Start, FlexAlign::Center, FlexAlign::Center);
        e.button->set_style_pad_hor(10);
        e.button->set_style_pad_column(10);
        e.button->set_style_radius(7);
        // The checked state, which show_page sets, gives the selected entry its background.
        e.button->set_style_bg_color(theme::hover, kit::kStateChecked);
        e.button->set_style_bg_opa(kit::kOpaCover, kit::kStateChecked);
        e.icon = icon(e.button, &kit::icon(kEntries[i].icon, 20), theme::icon);
        e.label = label(e.button, tr(kEntries[i].text), theme::font_body_semibold(), theme::icon);
        e.label->set_flex_grow(1);
        // Width 1 with flex grow: the label takes the rest of the row and is cut with dots when
        // too long.
        e.label->set_width(1);
        e.label->set_long_mode(kit::Label::LongMode::Dot);
        // The mark dot is shown by show_page only on the current page's entry.
        e.mark = dot(e.button, theme::green, 6);
        // i is captured by value. In compact mode, picking a page also closes the drawer.
        on_click(e.button, [this, i] {
            show_page(i);
            if (home.compact) set_drawer_open(false);
        });
        home.entries.push_back(e);
    }

    // A growing empty box pushes the server status panel and the version line to the bottom.
    grow(box(side));

    Obj* status = column(side, 3);
    status->set_width(kit::pct(100));
    status->set_style_bg_color(theme::panel);
    status->set_style_bg_opa(kit::kOpaCover);
    status->set_style_border_width(1);
    status->set_style_border_color(theme::line_hi);
    status->set_style_radius(8);
    status->set_style_pad_all(10);
    Obj* title_row = row(status, 7);
    title_row->set_width(kit::pct(100));
    // The dot, title and detail start empty and grey; show_server_state fills them.
    home.status_dot = dot(title_row, theme::text_5, 7);
    home.status_title = dots_label(label(title_row, "", theme::font_body_semibold(), theme::text));
    home.status_title->set_flex_grow(1);
    home.status_title->set_width(1);
    home.status_detail = full_width(label(status, "", theme::font_body(), theme::text_4));

    kit::Label* version =
        dots_label(label(side, std::string(tr("Version")) + " " + kAppVersion, theme::font_body(), theme::text_5));
    version->set_width(kit::pct(100));
    version->set_style_pad_left(6);
    version->set_style_pad_top(8);
}

void App::set_compact(bool compact) {
    // Nothing happens when the mode is unchanged, or before build_sidebar has set home.sidebar.
    if (compact == home.compact || home.sidebar == nullptr) return;
    home.compact = compact;
    set_shown(home.top_bar, compact);
    int32_t pad = 22;
    if (compact) {
        // In compact mode the sidebar floats at 0,0 over the content instead of taking row space.
        // set_drawer_open(false) then hides it and the scrim.
        home.sidebar->add_flag(kit::kFlagFloating);
        home.sidebar->set_pos(0, 0);
        set_drawer_open(false);
        pad = 16;
    } else {
        // Leaving compact mode resets the drawer state directly and hides the scrim. It also puts
        // the sidebar back into the flow, visible, at index 0, so it sits left of the main area
        // again.
        home.drawer_open = false;
        home.scrim->add_flag(kit::kFlagHidden);
        home.sidebar->remove_flag(kit::kFlagFloating);
        home.sidebar->remove_flag(kit::kFlagHidden);
        home.sidebar->move_to_index(0);
    }
    // The page padding is 22 in wide mode and 16 in compact mode, with the top four less (18 or
    // 12). The wide values match what page() sets.
    for (Obj* p : home.pages) {
        p->set_style_pad_hor(pad);
        p->set_style_pad_top(pad - 4);
    }
}

void App::set_drawer_open(bool open) {
    if (home.sidebar == nullptr) return;
    // The drawer can only be open in compact mode. Outside it, the sidebar is always shown and the
    // scrim hidden.
    home.drawer_open = open && home.compact;
    set_shown(home.scrim, home.drawer_open);
    set_shown(home.sidebar, !home.compact || home.drawer_open);
    if (home.drawer_open) {
        // The scrim goes to the front first and the sidebar after it, so the sidebar ends up above
        // the scrim that covers the rest of the screen.
        home.scrim->move_foreground();
        home.sidebar->move_foreground();
    }
}

void App::show_page(int n) {
    // An index out of range, or a call before the pages exist, is ignored.
    if (n < 0 || n >= kHomePageCount || home.pages.empty()) return;
    // Leaving settings with a pending port edit saves the settings once; the flag is cleared
    // before the save.
    if (home.current_page == kPageSettings && n != kPageSettings && port_edit_pending) {
        port_edit_pending = false;
        save_settings();
    }
    // The usage page asks for fresh account state and figures when it opens.
    if (n == kPageUsage && home.current_page != kPageUsage) {
        account_next_poll_us = 0;
        agent_refresh_sent_us = 0;
    }
    home.current_page = n;
    // Every page and entry is updated, so exactly one page is visible and one entry checked, with
    // a green icon and its mark shown.
    for (int i = 0; i < kHomePageCount; ++i) {
        const bool on = i == n;
        set_shown(home.pages[static_cast<size_t>(i)], on);
        SidebarEntry& e = home.entries[static_cast<size_t>(i)];
        e.button->set_state(kit::kStateChecked, on);
        set_icon_color(e.icon, on ? theme::green : theme::icon);
        e.label->set_style_text_color(on ? theme::text : theme::icon);
        set_shown(e.mark, on);
    }
    if (n == kPageConnect) {
        // On the connect page the remote ID field is focused only while it is empty. The settings
        // page keeps the current focus, and every other page clears it.
        if (home.remote_id != nullptr && home.remote_id->text().empty()) focus_input(home.remote_id);
    } else if (n != kPageSettings) {
        focus_input(nullptr);
    }
}

// ---------------------------------------------------------------- the connect page

void App::build_connect_page(Obj* pg) {
    page_header(pg, tr("Connect"), "");

    Obj* cards = row(pg, 14);
    home.cards_row = cards;
    cards->set_width(kit::pct(100));
    // RowWrap lets the two cards wrap onto separate lines when the row is too narrow for both.
    cards->set_flex_flow(FlexFlow::RowWrap);
    cards->set_style_pad_row(14);
    cards->set_flex_align(FlexAlign::Start, FlexAlign::Start, FlexAlign::Start);

    Obj* device = build_this_device_card(cards);
    Obj* other = build_connect_card(cards);

    // Equal heights while side by side; stacked at full width when narrow.
    // Whatever changes the content of the card with the tallest content
    // resizes that card, and a card held at the minimum height resizes once
    // its content outgrows it (equal_heights).
    for (Obj* c : {device, other}) on_event(c, kit::EventCode::SizeChanged, [cards] { equal_heights(cards); });
    // Below kCardsStackWidth each card loses its grow and takes the row's full width, so the cards
    // stack. Otherwise each has width 1 and grow 1, so they share the row equally. Only values
    // that differ are written.
    on_event(cards, kit::EventCode::SizeChanged, [cards] {
        const int32_t w = cards->width();
        for (size_t i = 0; i < cards->child_count(); ++i) {
            Obj* c = cards->child(static_cast<int32_t>(i));
            const bool stack = w < kCardsStackWidth;
            if (c->get_style_flex_grow() != (stack ? 0 : 1)) c->set_flex_grow(stack ? 0 : 1);
            if (c->get_style_width() != (stack ? w : 1)) c->set_width(stack ? w : 1);
        }
        // Runs after the widths are set, because equal_heights reads the first card's width.
        equal_heights(cards);
    });

    build_recent_section(pg);

    // Focuses the remote ID field when the page is built; show_page later applies its own focus
    // rule.
    focus_input(home.remote_id);
}

// This device's card: the access switch, the ID and password, and the
// status lines.
Obj* App::build_this_device_card(Obj* cards) {
    Obj* device = card(cards, 10, 16);
    // Width 1 with grow 1, the same as the other card, so the two split the row evenly.
    device->set_width(1);
    device->set_flex_grow(1);
    device->set_style_pad_row(10);
    Obj* head = row(device, 8);
    head->set_width(kit::pct(100));
    heading(head, tr("This device"), theme::green);
    home.heading_dot = dot(head, theme::green, 7);
    grow(box(head));
    label(head, tr("Access"), theme::font_body(), theme::text_2);
    home.access_switch = toggle(head);
    kit::Switch* sw = home.access_switch;
    // The switch's checked state after the change is passed to set_access.
    on_event(sw, kit::EventCode::ValueChanged, [this, sw] { set_access(sw->has_state(kit::kStateChecked)); });
    // fill_this_device shows this hint only while there is no host, and hides the details in that
    // case.
    home.access_hint = full_width(label(
        device, tr("Turn on access to get an ID and a password for this device. Others can connect only while it is on."),
        theme::font_body_medium(), theme::text_3));

    build_device_details(device);
    home.access_error = full_width(label(device, "", theme::font_body(), theme::red_text));
    // Starts hidden; fill_this_device shows it when the host reports a last error.
    home.access_error->add_flag(kit::kFlagHidden);

    build_device_status(device);
    return device;
}

// The ID and the password, each with its buttons.
void App::build_device_details(Obj* device) {
    Obj* details = column(device, 2);
    home.details = details;
    details->set_width(kit::pct(100));
    // The captions start empty; fill_this_device writes ID or address wording depending on whether
    // a server is set.
    home.id_caption = label(details, "", theme::font_body(), theme::text_3);
    Obj* id_row = row(details, 6);
    id_row->set_width(kit::pct(100));
    home.id_value = dots_label(label(id_row, "", theme::font_xl(), theme::text));
    home.id_value->set_flex_grow(1);
    home.id_value->set_width(1);
    home.copy_button = icon_button(id_row, &kit::icon("content-copy", 16), true);
    on_click(home.copy_button, [this] {
        const std::string text = home.id_value->text();
        // Empty text, or text starting with kEnDash (the placeholder shown when nothing is known),
        // is not copied. rfind(x, 0) == 0 is a starts-with test.
        if (text.empty() || text.rfind(kEnDash, 0) == 0) return;
        SDL_SetClipboardText(text.c_str());
        // The toast wording follows the same server test that fill_this_device uses to choose
        // between ID and address.
        toast(tr(settings.server.empty() ? "Address copied" : "ID copied"));
    });
    home.password_caption = label(details, "", theme::font_body(), theme::text_3);
    home.password_caption->set_style_pad_top(8);
    Obj* pw_row = row(details, 6);
    pw_row->set_width(kit::pct(100));
    home.password_value = label(pw_row, "", theme::font_title(), theme::text);
    home.password_value->set_flex_grow(1);
    home.password_value->set_width(1);
    home.password_value->set_style_text_letter_space(1);
    // The icon is chosen from password_hidden as it stands at build time.
    home.eye_button = icon_button(pw_row, &kit::icon(password_hidden ? "eye-off" : "eye", 16), true);
    on_click(home.eye_button, [this] {
        password_hidden = !password_hidden;
        // The button's first child is taken as its icon and given the new source.
        // refresh_this_device then redraws the password as bullets or as text.
        if (auto* im = static_cast<kit::Image*>(home.eye_button->child(0)))
            im->set_src(&kit::icon(password_hidden ? "eye-off" : "eye", 16));
        refresh_this_device();
    });
    home.renew_button = icon_button(pw_row, &kit::icon("refresh", 16), true);
    on_click(home.renew_button, [this] { new_password(); });
}

// The approval, network and detail lines at the card's foot.
void App::build_device_status(Obj* device) {
    Obj* status = column(device, 5);
    status->set_width(kit::pct(100));
    // The top border separates the status lines from the ID and password above.
    status->set_style_border_side(kit::kBorderTop);
    status->set_style_border_width(1);
    status->set_style_border_color(theme::line_strong);
    status->set_style_pad_top(10);
    Obj* approval = row(status, 7);
    approval->set_width(kit::pct(100));
    home.shield = icon(approval, &kit::icon("verified", 18), theme::green);
    home.approval_line = full_width(label(approval, "", theme::font_body(), theme::text_2));
    home.approval_line->set_flex_grow(1);
    home.approval_line->set_width(1);
    Obj* net = row(status, 6);
    net->set_width(kit::pct(100));
    home.network_line = label(net, "", theme::font_body(), theme::text_2);
    // The detail line takes the rest of the row after the network line and is cut with dots.
    home.detail_line = dots_label(label(net, "", theme::font_body(), theme::text_4));
    home.detail_line->set_flex_grow(1);
    home.detail_line->set_width(1);
}

// The card to connect to another device by its ID and password.
Obj* App::build_connect_card(Obj* cards) {
    Obj* other = card(cards, 10, 16);
    other->set_width(1);
    other->set_flex_grow(1);
    other->set_style_pad_row(6);
    heading(other, tr("Connect to another device"), theme::text_4)->set_style_pad_bottom(4);
    label(other, tr("Remote ID"), theme::font_body(), theme::text_3);
    home.remote_id = text_field(other, "123 456 789", false, theme::font_title(), 38);
    home.remote_id->set_style_text_letter_space(1);
    // The remote ID is capped at kMaxAddressTextBytes, so it can also take a typed address.
    home.remote_id->set_max_length(kMaxAddressTextBytes);
    register_input(home.remote_id);
    label(other, tr("Password"), theme::font_body(), theme::text_3)->set_style_pad_top(4);
    home.remote_password = text_field(other, kSixBullets, true, theme::font_body_medium(), 38);
    register_input(home.remote_password);
    home.connect_button = primary_button(other, tr("Connect"), &kit::icon("arrow-right", 16));
    home.connect_button->set_width(kit::pct(100));
    home.connect_button->set_style_margin_top(6);
    on_click(home.connect_button,
             [this] { start_connect(home.remote_id->text(), home.remote_password->text()); });
    home.connect_error = full_width(label(other, "", theme::font_body(), theme::red_text));
    // Starts hidden, like access_error.
    home.connect_error->add_flag(kit::kFlagHidden);
    return other;
}

// The recent devices: the newest tiles, or a card saying there are none.
void App::build_recent_section(Obj* pg) {
    Obj* recent = column(pg, 10);
    recent->set_width(kit::pct(100));
    recent->set_style_pad_top(2);
    Obj* recent_head = row(recent, 8);
    recent_head->set_width(kit::pct(100));
    label(recent_head, tr("Recent connections"), theme::font_body_semibold(), theme::text)->set_flex_grow(1);
    Obj* see_all = pressable(recent_head);
    see_all->set_style_pad_all(3);
    see_all->set_style_radius(5);
    label(see_all, tr("See all"), theme::font_body(), theme::green);
    // Opens the full recent-connections page.
    on_click(see_all, [this] { show_page(kPageRecent); });
    // Both the tile row and the empty card are built here; refresh_tiles shows exactly one of
    // them.
    home.tiles_row = row(recent, 12);
    home.tiles_row->set_width(kit::pct(100));
    home.tiles_row->set_flex_align(FlexAlign::Start, FlexAlign::Start, FlexAlign::Start);
    home.empty_card = card(recent, 10, 14);
    home.empty_card->set_width(kit::pct(100));
    home.empty_card->set_style_pad_row(3);
    label(home.empty_card, tr("No connections yet"), theme::font_body_semibold(), theme::text);
    full_width(label(home.empty_card, tr("Devices you connect to appear here, with the last picture of their screen."),
                     theme::font_body(), theme::text_3));
}

// ---------------------------------------------------------------- this device

void App::track_hosted_time(bool controlled) {
    // step returns a value only when a hosted period ends; it is then logged with its wall start
    // and rounded seconds. now_unix_ms() / 1000 turns milliseconds into seconds.
    if (const auto ended = hosted_period.step(controlled, now(), now_unix_ms() / 1000))
        usage_log.add(ended->start, ended->seconds);
}

void App::refresh_this_device() {
    // The App's own host only: while the service's agent hosts, there is none
    // and a period of ours that the agent cut short ends here.
    track_hosted_time(host && host->status().viewer_connected);
    // In agent mode only the consent dialog and the banner are updated, given a default HostStatus
    // when there is no host.
    if (options.agent) {
        // The agent's only windows: the consent dialog and the banner.
        const HostStatus status = host ? host->status() : HostStatus{};
        show_consent_request(&status);
        show_controlled_banner(&status);
        return;
    }
    // Before build_home has run, details is null and the card is not touched.
    if (home.details == nullptr) return;
    // When show_service_device returns true, fill_this_device is skipped.
    if (show_service_device()) return;
    fill_this_device();
}

void App::fill_this_device() {
    const bool unattended = uses_unattended_password();
    // Approval is asked only when the consent setting is on and no unattended password is in use.
    show_approval_mode(settings.ask_consent && !unattended);

    // With no host, the card shows its off state: details hidden, hint shown, grey dot, and empty
    // statuses for the consent dialog and the banner.
    if (!host) {
        set_shown(home.details, false);
        set_shown(home.access_hint, true);
        set_bg(home.heading_dot, theme::line_strong);
        set_text(home.network_line, tr("Off"));
        set_text(home.detail_line, tr("Turn on access to be reachable"));
        show_server_state(nullptr);
        const HostStatus none;
        show_consent_request(&none);
        show_controlled_banner(&none);
        return;
    }
    const HostStatus status = host->status();
    set_shown(home.details, true);
    set_shown(home.access_hint, false);
    show_server_state(&status);
    show_consent_request(&status);
    show_controlled_banner(&status);

    std::vector<std::string> addresses;
    if (status.direct) {
        const std::string port = ":" + std::to_string(status.port);
        if (options.listen_address == "::" || options.listen_address == "0.0.0.0") {
            for (const std::string& a : local_ipv4_addresses()) addresses.push_back(a + port);
        } else {
            addresses.push_back(options.listen_address + port);
        }
    }

    const bool with_server = !settings.server.empty();
    // Without a server the dot is green only for direct access. With a server, the link state
    // decides: online is green, connecting or empty is amber, and anything else is red.
    kit::Color dot_color = status.direct ? theme::green : theme::line_strong;
    if (with_server) {
        if (status.link_state == "online") dot_color = theme::green;
        else if (status.link_state == "connecting" || status.link_state.empty()) dot_color = theme::amber;
        else dot_color = theme::red;
    }
    set_bg(home.heading_dot, dot_color);

    // With a server the ID is grouped in threes, and it can be copied only once it is known.
    if (with_server) {
        set_text(home.id_caption, tr("This device's ID"));
        set_font(home.id_value, theme::font_xl());
        set_text(home.id_value, grouped_id(status.id));
        set_shown(home.copy_button, !status.id.empty());
    } else {
        set_text(home.id_caption, tr("This device's address"));
        // Addresses of 16 or more characters switch to the large font instead of xl. With no
        // address, the value shows kEnDash and the copy button is hidden.
        const bool long_address = !addresses.empty() && addresses[0].size() >= 16;
        set_font(home.id_value, long_address ? theme::font_large() : theme::font_xl());
        set_text(home.id_value, addresses.empty() ? std::string(kEnDash) : addresses[0]);
        set_shown(home.copy_button, !addresses.empty());
    }

    const ReachLines lines = reach_lines(addresses, status.port);
    set_text(home.network_line, lines.network);
    set_text(home.detail_line, lines.detail);

    // A non-empty host_password in the options counts as a fixed password.
    const bool fixed = !options.host_password.empty();
    set_text(home.password_caption, unattended ? tr("Unattended access password")
                                    : fixed    ? tr("Fixed password")
                                               : tr("Access password"));
    // An unattended password always shows eight bullets, whatever the eye button says. Otherwise
    // the value shows six bullets while hidden, or the real password.
    set_text(home.password_value, unattended        ? kEightBullets
                                  : password_hidden ? kSixBullets
                                                    : host->password());
    // A fixed or unattended password cannot be renewed, and an unattended one has no eye button.
    set_shown(home.renew_button, !unattended && !fixed);
    set_shown(home.eye_button, !unattended);

    // The last error is shown only while no viewer is connected.
    if (!status.last_error.empty() && !status.viewer_connected) {
        set_text(home.access_error, std::string(tr("Last error: ")) + tr_message(status.last_error));
        set_shown(home.access_error, true);
    } else if (home.access_error->text().empty()) {
        set_shown(home.access_error, false);
    }
}

void App::show_approval_mode(bool asks) {
    // Does nothing before the device card is built.
    if (home.approval_line == nullptr) return;
    set_text(home.approval_line,
             tr(asks ? "You are asked to approve every connection." : "Anyone with the password connects without asking."));
    // When anyone with the password can connect, the line turns amber and so does the shield.
    set_text_color(home.approval_line, asks ? theme::text_2 : theme::amber_text);
    set_tint(home.shield, asks ? theme::green : theme::amber);
}

void App::show_server_state(const HostStatus* status) {
    // Does nothing before the sidebar is built.
    if (home.status_title == nullptr) return;
    kit::Color color = theme::text_5;
    std::string title, detail;
    // Having no server configured takes priority over the host status. A null status means access
    // is off. The link state is sorted the same way as the heading dot.
    if (settings.server.empty()) {
        title = tr("No ID server");
        detail = tr("Local network only");
    } else if (status == nullptr) {
        title = tr("Access is off");
        detail = tr("Turn it on to be reachable");
    } else if (status->link_state == "online") {
        color = theme::green;
        title = tr("Connected to the server");
        detail = tr("End-to-end encrypted \xC2\xB7 TLS 1.3");
    } else if (status->link_state == "connecting" || status->link_state.empty()) {
        color = theme::amber;
        title = tr("Connecting to the server");
        detail = tr("This takes a few seconds");
    } else {
        color = theme::red;
        title = tr("Server unreachable");
        // Any other link state is passed to tr_message and shown as the detail text.
        detail = tr_message(status->link_state);
    }
    set_bg(home.status_dot, color);
    set_text(home.status_title, title);
    set_text(home.status_detail, detail);
}

// ---------------------------------------------------------------- thumbnails and tiles

std::shared_ptr<const kit::ImageArgb> App::thumbnail_image(const DeviceEntry& entry) {
    // Thumbnails are cached by device id. A failed load is cached as null too, so it is not
    // retried until the entry is erased.
    if (auto it = thumbnails.find(entry.id); it != thumbnails.end()) return it->second;
    std::shared_ptr<const kit::ImageArgb> image;
    std::vector<uint8_t> bgra;
    int w = 0, h = 0;
    if (load_thumbnail(options.config_dir, entry.id, bgra, w, h)) {
        auto im = std::make_shared<kit::ImageArgb>();
        im->width = w;
        im->height = h;
        // w × h is computed in size_t. bgra must hold four bytes per pixel for the reads below.
        im->pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
        // Blue, green, red, alpha in memory: the picture's 0xAARRGGBB.
        for (size_t i = 0; i < im->pixels.size(); ++i) {
            const uint8_t* p = &bgra[i * 4];
            im->pixels[i] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        }
        image = std::move(im);
    }
    // The result is stored even when it is null.
    thumbnails[entry.id] = image;
    return image;
}

void App::save_session_thumbnail() {
    // Without a target, nothing is saved.
    if (target.empty()) return;
    std::vector<uint8_t> bgra;
    int32_t w = 0, h = 0;
    if (!main_window.copy_thumbnail(bgra, w, h)) return;
    // Images on screen keep their own reference to the old picture.
    if (save_thumbnail(options.config_dir, target, bgra, w, h)) thumbnails.erase(target);
}

void App::refresh_tiles() {
    if (home.tiles_row == nullptr) return;
    // clean() deletes the old tiles; their Delete callbacks release the pictures they held.
    home.tiles_row->clean();
    int made = 0;
    // Walks the device book in its own order and takes the first kMaxTiles entries marked recent;
    // made counts the tiles built.
    for (const DeviceEntry& entry : device_book.entries()) {
        if (made == kMaxTiles) break;
        if (!entry.recent) continue;
        ++made;
        Obj* tile = pressable(home.tiles_row);
        tile->set_flex_flow(FlexFlow::Column);
        tile->set_width(1);
        tile->set_flex_grow(1);
        tile->set_style_bg_color(theme::panel);
        tile->set_style_bg_opa(kit::kOpaCover);
        tile->set_style_bg_color(theme::panel_hi, kit::kStatePressed);
        tile->set_style_bg_opa(kit::kOpaCover, kit::kStatePressed);
        tile->set_style_border_width(1);
        tile->set_style_border_color(theme::line_hi);
        tile->set_style_border_color(theme::green_line, kit::kStatePressed);
        tile->set_style_radius(10);
        tile->set_style_clip_corner(true);

        Obj* well = box(tile);
        well->set_size(kit::pct(100), 78);
        well->set_style_bg_color(theme::bg_deep);
        well->set_style_bg_opa(kit::kOpaCover);
        well->set_style_border_side(kit::kBorderBottom);
        well->set_style_border_width(1);
        well->set_style_border_color(theme::line_hi);
        // A thumbnail fills the well in cover alignment at 204 of 255 opacity. Without one, three
        // placeholder bars with grow 1:2:1 stand at the bottom.
        if (std::shared_ptr<const kit::ImageArgb> picture = thumbnail_image(entry)) {
            kit::Image* im = kit::Image::create(well);
            im->set_src(picture.get());
            im->set_size(kit::pct(100), kit::pct(100));
            im->set_inner_align(kit::ImageAlign::Cover);
            im->set_style_image_opa(204);
            im->remove_flag(kit::kFlagClickable);
            // The picture lives as long as the image showing it.
            im->add_event_cb([picture](kit::Event&) {}, kit::EventCode::Delete);
        } else {
            Obj* bars = row(well, 6);
            bars->set_size(kit::pct(100), kit::pct(100));
            bars->set_style_pad_all(10);
            bars->set_flex_align(FlexAlign::Start, FlexAlign::End, FlexAlign::End);
            const struct {
                int32_t grow, height;
                kit::Color color;
            } kBars[] = {{1, 32, theme::hover}, {2, 46, theme::panel_hi}, {1, 22, theme::hover}};
            for (const auto& b : kBars) {
                Obj* bar = box(bars);
                bar->set_width(1);
                bar->set_flex_grow(b.grow);
                bar->set_height(b.height);
                bar->set_style_radius(3);
                bar->set_style_bg_color(b.color);
                bar->set_style_bg_opa(kit::kOpaCover);
            }
        }

        Obj* info = row(tile, 8);
        info->set_width(kit::pct(100));
        info->set_style_pad_hor(10);
        info->set_style_pad_ver(8);
        dot(info, device_online(presence, entry.id) ? theme::green : theme::line_strong, 7);
        Obj* texts = column(info, 2);
        texts->set_flex_grow(1);
        texts->set_width(1);
        // The name falls back from the custom name to the host name, then to the formatted ID.
        const std::string name = !entry.custom_name.empty() ? entry.custom_name
                                 : !entry.host_name.empty() ? entry.host_name
                                                            : format_id(entry.id);
        dots_label(label(texts, name, theme::font_body_semibold(), theme::text))->set_width(kit::pct(100));
        // relative_day_text receives a callback that translates each of its phrases.
        const std::string when_text =
            relative_day_text(entry.last_used, [](const std::string& s) { return std::string(tr(s.c_str())); });
        dots_label(label(texts, format_id(entry.id) + "  " + kMiddleDot + "  " + when_text, theme::font_body(),
                         theme::text_4))
            ->set_width(kit::pct(100));

        // The id is copied into the lambda because the entry reference does not outlive this loop
        // pass.
        const std::string id = entry.id;
        // A click fills the remote ID with the formatted ID, clears the password and moves the
        // focus to the password field.
        on_click(tile, [this, id] {
            home.remote_id->set_text(format_id(id));
            home.remote_password->set_text("");
            focus_input(home.remote_password);
        });
    }
    // Fillers are added only when at least one tile exists. With one tile and two fillers, each
    // takes a third of the row.
    if (made > 0)
        for (int i = made; i < kMaxTiles; ++i) {
            Obj* filler = box(home.tiles_row);
            filler->set_width(1);
            filler->set_flex_grow(1);
        }
    // Exactly one of the tile row and the empty card is visible.
    set_shown(home.tiles_row, made > 0);
    set_shown(home.empty_card, made == 0);
}

}  // namespace remote::ui
