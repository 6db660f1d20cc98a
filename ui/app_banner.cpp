// The pop-up window of the host side: the consent dialog and the "being
// controlled" banner, placed on the screen and kept in view.
#include <SDL.h>

#include <algorithm>
#include <string>

#include "ui/app.h"
#include "ui/kit/icons.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

namespace {

using kit::Obj;

// The consent card's fixed width; its height comes from its content.
constexpr int32_t kConsentWidth = 400;
constexpr int32_t kCornerMargin = 24;  // the consent dialog's distance from the usable area's corner
constexpr int32_t kHoverBelow = 6;     // the banner counts as hovered this far below its edge
// After this time the banner collapses, unless it is pinned or being hovered.
constexpr int64_t kCollapseAfterUs = 5'000'000;
// Expanding or hovering keeps the banner open at least this much longer.
constexpr int64_t kKeepOpenUs = 500'000;
// Used as the arc's total when a request arrives with less than one second left, so the arc still
// has a range.
constexpr int kNoTimeSeconds = 30;
// The most the banner title may take, passed to utf8_prefix.
constexpr size_t kMaxTitleBytes = 199;
// Used when SDL cannot report the usable area of the display.
const Rect kFallbackBounds{0, 0, 1280, 800};

// The product mark: a green square with two cut corners around a dark ring.
const kit::ImageArgb& product_mark() {
    // Built once, on first use, and kept for the life of the process: a 22×22 ARGB image whose
    // pixels all start at 0.
    static const kit::ImageArgb mark = [] {
        constexpr int32_t kSize = 22;
        constexpr int32_t kCut = 5;
        kit::ImageArgb m;
        m.width = m.height = kSize;
        m.pixels.assign(kSize * kSize, 0);
        // Both colours are fully opaque ARGB built from theme colours.
        const uint32_t green = 0xFF000000u | (uint32_t{theme::green.r} << 16) | (uint32_t{theme::green.g} << 8) |
                               theme::green.b;
        const uint32_t dark = 0xFF000000u | (uint32_t{theme::on_accent.r} << 16) |
                              (uint32_t{theme::on_accent.g} << 8) | theme::on_accent.b;
        for (int32_t y = 0; y < kSize; ++y) {
            for (int32_t x = 0; x < kSize; ++x) {
                // Pixels where x + y < 5 (top left), or the mirrored sum < 5 (bottom right), keep
                // their 0 value. For example, (4,0) is cut and (5,0) is painted.
                const bool cut = x + y < kCut || (kSize - 1 - x) + (kSize - 1 - y) < kCut;
                if (cut) continue;
                // The ring is the 10×10 square from 6 to 15 with the 4×4 centre from 9 to 12
                // removed; that centre stays green.
                const bool ring = x >= 6 && x <= 15 && y >= 6 && y <= 15 && !(x >= 9 && x <= 12 && y >= 9 && y <= 12);
                m.pixels[static_cast<size_t>(y) * kSize + x] = ring ? dark : green;
            }
        }
        return m;
    }();
    return mark;
}

// The translated text with its first "%s" replaced by value.
std::string fill(const char* translated, const std::string& value) {
    // Only the first "%s" is replaced; text without one comes back unchanged.
    std::string text = translated;
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

Rect to_rect(const SDL_Rect& r) { return Rect{r.x, r.y, r.w, r.h}; }

// Half-open: a point on the right or bottom edge lies outside.
bool contains(const Rect& r, int32_t x, int32_t y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

}  // namespace

// ---------------------------------------------------------------- pure parts

Point place_banner_window(int mode, int32_t w, int32_t h, const Rect& usable, const BannerArea* area,
                          const std::vector<DisplayBounds>& displays) {
    // The consent dialog sits in the usable area's bottom-right corner. For example, usable
    // 0,0,1920,1040 with a 400×300 window gives (1496, 716).
    if (mode == 1) {
        return Point{usable.x + usable.w - w - kCornerMargin, usable.y + usable.h - h - kCornerMargin};
    }
    // The banner uses the viewer's monitor area when its width is positive, and otherwise the
    // usable area. It is centred horizontally on the top edge: a 1920-wide area and a 600-wide
    // window give x = 660.
    const Rect r = area != nullptr && area->width > 0 ? Rect{area->x, area->y, area->width, area->height} : usable;
    Point p{r.x + (r.w - w) / 2, r.y};
    // Only the first display that holds the area's centre is considered.
    const int32_t cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    for (const DisplayBounds& d : displays) {
        if (!contains(d.bounds, cx, cy)) continue;
        // A task bar at the display's top edge pushes the banner below it.
        if (d.usable_known && r.y < d.usable.y && d.usable.y < cy) p.y = d.usable.y;
        break;
    }
    return p;
}

bool pointer_over_banner(int32_t x, int32_t y, const Rect& window) {
    // Reaches kHoverBelow pixels below the window, so a pointer just under its edge still counts
    // as hovering.
    return x >= window.x && x < window.x + window.w && y >= window.y && y < window.y + window.h + kHoverBelow;
}

// A pause of input overrides every other mode; the clipboard wording appears only when the
// clipboard is on.
const char* banner_mode_text(bool input_blocked, bool control, bool clipboard) {
    if (input_blocked) return "input paused";
    if (clipboard) return control ? "mouse, keyboard and clipboard on" : "view only, clipboard on";
    return control ? "mouse and keyboard on" : "view only";
}

// The width is measured with every digit replaced by the widest digit, so the label keeps the same
// width as the numbers change. The real text is then set unchanged.
void set_steady_text(kit::Label* label, std::string_view text, const kit::Font& font, kit::TextAlign alignment) {
    char widest = '0';
    int32_t widest_width = -1;
    for (char d = '0'; d <= '9'; ++d) {
        const int32_t w = font.text_width(std::string_view(&d, 1));
        if (w > widest_width) widest = d, widest_width = w;
    }
    std::string sample(text);
    for (char& c : sample)
        if (c >= '0' && c <= '9') c = widest;
    const kit::Size size = kit::text_size(sample, &font, 0, 0);
    label->set_width(size.w + 1);
    label->set_style_text_align(alignment);
    label->set_text(text);
}

// A 44 px row in the field style; its label grows, which pushes whatever is added after it to the
// right end.
Obj* grant_row(Obj* parent, std::string_view text) {
    Obj* r = row(parent, 10);
    r->set_size(kit::pct(100), 44);
    r->set_style_pad_hor(14);
    r->set_style_radius(12);
    r->set_style_bg_color(theme::field);
    r->set_style_bg_opa(kit::kOpaCover);
    r->set_style_border_width(1);
    r->set_style_border_color(theme::line_hi);
    grow(label(r, text, theme::font_default(), theme::text));
    return r;
}

// ---------------------------------------------------------------- building

Obj* App::banner_screen() {
    // Made once and reused by both cards.
    if (banner.screen != nullptr) return banner.screen;
    // Without a usable pop-up window the dialogs live on a screen nobody
    // sees: they are still built and answered, showing them shows nothing.
    banner.screen = banner_window && banner_window->display() ? banner_window->display()->active_screen()
                                                              : main_display().create_screen();
    banner.screen->set_style_bg_color(theme::panel);
    banner.screen->set_style_bg_opa(kit::kOpaCover);
    banner.screen->remove_flag(kit::kFlagScrollable);
    return banner.screen;
}

// While consent_guard_ refuses, a press loses its pressed state, the pointer forgets the object
// and the event stops, so its release clicks nothing.
void App::guard_consent_presses(Obj* control) {
    control->add_event_cb(
        [this](kit::Event& e) {
            if (consent_guard_.accepts()) return;
            // Dropped: no pressed look, and its release clicks nothing.
            Obj* o = e.current_target;
            o->remove_state(kit::kStatePressed);
            o->display()->pointer().forget(o);
            e.stop = true;
        },
        kit::EventCode::Pressed);
}

void App::build_consent() {
    Obj* screen = banner_screen();
    // A rebuild deletes the previous card through its weak handle; if the card is already gone,
    // nothing is deleted.
    if (auto old = banner.consent_alive.lock()) (*old)->del();

    Obj* c = card(screen, 0, 24);
    c->set_style_border_color(theme::line_strong);
    c->set_style_shadow_width(0);
    c->set_pos(0, 0);
    // Hidden until show_consent_request fills it.
    c->add_flag(kit::kFlagClickable | kit::kFlagHidden);
    c->set_width(kConsentWidth);
    c->set_style_pad_row(20);
    banner.consent = c;
    banner.consent_alive = c->handle();

    Obj* head = row(c, 10);
    head->set_width(kit::pct(100));
    kit::Image* mark = kit::Image::create(head);
    mark->set_src(&product_mark());
    mark->remove_flag(kit::kFlagClickable);
    grow(label(head, tr("Qev Connect — incoming connection"), theme::font_body_medium(), theme::text_3));
    // A countdown ring: show_consent_request sets its range to the request's total seconds and its
    // value to the seconds left.
    kit::Arc* arc = kit::Arc::create(head);
    arc->set_size(40, 40);
    arc->set_rotation(270);
    arc->set_bg_angles(0, 360);
    arc->set_mode(kit::Arc::Mode::Reverse);
    arc->set_style_arc_width(3);
    arc->set_style_arc_color(theme::line_hi);
    arc->set_style_arc_width(3, kit::kPartIndicator);
    arc->set_style_arc_color(theme::amber, kit::kPartIndicator);
    arc->set_style_bg_opa(kit::kOpaTransparent, kit::kPartKnob);
    arc->set_style_pad_all(0, kit::kPartKnob);
    arc->set_style_pad_all(0);
    arc->remove_flag(kit::kFlagClickable);
    banner.consent_arc = arc;
    // The seconds label sits centred inside the arc.
    banner.consent_seconds = label(arc, "", theme::font_body_semibold(), theme::amber_text);
    banner.consent_seconds->center();

    Obj* who = row(c, 16);
    who->set_width(kit::pct(100));
    banner.consent_avatar = avatar(who, "", 56, theme::panel_hi, theme::text, theme::font_large());
    // Width 1 with grow lets the words column take the remaining width, so a long name is cut with
    // dots.
    Obj* words = grow(column(who, 3));
    words->set_width(1);
    banner.consent_name = label(words, "", theme::font_large(), theme::text);
    banner.consent_name->set_width(kit::pct(100));
    banner.consent_name->set_long_mode(kit::Label::LongMode::Dot);
    full_width(label(words, tr("wants to see and control this device"), theme::font_body_medium(), theme::text_2));
    banner.consent_route = full_width(label(words, "", theme::font_body(), theme::text_4));

    Obj* notice = row(c, 10);
    notice->set_width(kit::pct(100));
    notice->set_style_radius(12);
    notice->set_style_pad_hor(12);
    notice->set_style_pad_ver(10);
    notice->set_style_bg_color(theme::green_bg);
    notice->set_style_bg_opa(kit::kOpaCover);
    notice->set_style_border_width(1);
    notice->set_style_border_color(theme::green_line);
    icon(notice, &kit::icon("check", 16), theme::green);
    label(notice, tr("The password was entered correctly"), theme::font_body_medium(), theme::green_text);

    Obj* grants = column(c, 10);
    grants->set_width(kit::pct(100));
    label(grants, tr("Allow in this session"), theme::font_body_medium(), theme::text_3);
    // Seeing the screen is always granted, so it shows a check mark rather than a toggle.
    icon(grant_row(grants, tr("See the screen")), &kit::icon("check", 16), theme::green);
    banner.control_toggle = toggle(grant_row(grants, tr("Mouse and keyboard")));
    // The clipboard row is kept so that it can be hidden when the clipboard is off in settings.
    banner.clipboard_row = grant_row(grants, tr("Clipboard"));
    banner.clipboard_toggle = toggle(banner.clipboard_row);

    Obj* buttons = row(c, 12);
    buttons->set_width(kit::pct(100));
    // Decline is restyled red and shares the width equally with Allow.
    Obj* decline = secondary_button(buttons, tr("Decline"));
    decline->set_width(1);
    grow(decline);
    decline->set_height(48);
    decline->set_style_radius(14);
    decline->set_style_bg_color(theme::red_bg);
    decline->set_style_border_color(theme::red_line);
    if (kit::Label* l = button_label(decline)) {
        l->set_style_text_color(theme::red_text);
        l->set_style_text_font(&theme::font_title());
    }
    Obj* allow = primary_button(buttons, tr("Allow"));
    allow->set_width(1);
    grow(allow);
    allow->set_height(48);
    banner.decline_button = decline;
    banner.allow_button = allow;

    // All four controls that shape the answer go through the same press guard.
    for (Obj* control : {static_cast<Obj*>(banner.control_toggle), static_cast<Obj*>(banner.clipboard_toggle), decline,
                         allow})
        guard_consent_presses(control);
    on_click(decline, [this] { consent_answered(false); });
    on_click(allow, [this] { consent_answered(true); });
}

void App::build_controlled() {
    Obj* screen = banner_screen();
    // As with the consent card, an earlier banner is deleted before a new one is built.
    if (auto old = banner.controlled_alive.lock()) (*old)->del();

    Obj* b = card(screen, 0, 24);
    b->set_style_border_color(theme::line_strong);
    b->set_style_shadow_width(0);
    b->set_pos(0, 0);
    // Hidden until show_controlled_banner runs.
    b->add_flag(kit::kFlagClickable | kit::kFlagHidden);
    b->set_flex_flow(kit::FlexFlow::Row);
    b->set_flex_align(kit::FlexAlign::Start, kit::FlexAlign::Center, kit::FlexAlign::Center);
    b->set_style_pad_column(14);
    // The width follows the content; set_banner_collapsed switches the height between 60 and 44.
    b->set_size(kit::kSizeContent, 60);
    b->set_style_pad_ver(0);
    b->set_style_pad_left(14);
    b->set_style_pad_right(10);
    b->set_style_bg_color(theme::amber_bg);
    b->set_style_border_color(theme::amber);
    banner.controlled = b;
    banner.controlled_alive = b->handle();
    // A click expands a collapsed banner; on an expanded banner it does nothing.
    on_click(b, [this] {
        if (banner.collapsed) expand_banner();
    });

    banner.avatar = avatar(b, "", 36, theme::amber_line, theme::amber_text, theme::font_body_semibold());
    banner.time_label = label(b, "", theme::font_body_semibold(), theme::amber_text);
    // The time label is shown only while the banner is collapsed.
    banner.time_label->add_flag(kit::kFlagHidden);
    banner.details = column(b, 0);
    banner.title = label(banner.details, "", theme::font_body_semibold(), theme::text);
    banner.detail = label(banner.details, "", theme::font_body(), theme::amber_text);

    Obj* pin = icon_button(b, &kit::icon("pin", 18), false);
    pin->set_size(36, 36);
    pin->set_style_radius(10);
    pin->set_style_bg_color(theme::amber_line);
    banner.pin_button = pin;
    // The icon is taken to be the button's first child, as is the pause button's icon below.
    banner.pin_icon = static_cast<kit::Image*>(pin->child(0));
    on_click(pin, [this] { toggle_banner_pin(); });

    Obj* separator = box(b);
    separator->set_size(1, 30);
    separator->set_style_bg_color(theme::amber_line);
    separator->set_style_bg_opa(kit::kOpaCover);
    banner.separator = separator;

    Obj* pause = secondary_button(b, tr("Pause input"), &kit::icon("pause", 16));
    pause->set_height(40);
    pause->set_style_pad_hor(14);
    pause->set_style_pad_column(8);
    pause->set_style_bg_color(theme::amber_bg);
    pause->set_style_border_color(theme::amber_line);
    banner.pause_icon = static_cast<kit::Image*>(pause->child(0));
    set_icon_color(banner.pause_icon, theme::amber_text);
    if (kit::Label* l = button_label(pause)) l->set_style_text_color(theme::amber_text);
    banner.pause_button = pause;
    on_click(pause, [this] { toggle_block_input(); });

    banner.disconnect_button = danger_button(b, tr("Disconnect"), &kit::icon("close", 16));
    on_click(banner.disconnect_button, [this] { disconnect_viewer(); });
}

// ---------------------------------------------------------------- the consent dialog

void App::show_consent_request(const HostStatus* status) {
    // With no pending request, the card is hidden, and the window is hidden only if it is showing
    // the consent dialog.
    if (status == nullptr || !status->consent_pending) {
        banner.consent->add_flag(kit::kFlagHidden);
        if (banner_mode == 1) hide_banner_window(1);
        return;
    }
    const int seconds = status->consent_seconds_left;
    // A new consent_id fills the dialog once; later statuses with the same id only move the
    // countdown.
    if (status->consent_id != banner.consent_id) {
        banner.consent_id = status->consent_id;
        // The total is fixed at the first seconds seen for the request; less than 1 gives 30.
        banner.consent_total = seconds < 1 ? kNoTimeSeconds : seconds;
        banner.consent_arc->set_range(0, banner.consent_total);
        banner.consent_name->set_text(status->consent_name);
        set_avatar_name(banner.consent_avatar, status->consent_name);
        banner.consent_route->set_text(path_label(status->consent_address));
        // Each request starts with control allowed and with the clipboard following the settings.
        banner.control_toggle->add_state(kit::kStateChecked);
        banner.clipboard_row->set_flag(kit::kFlagHidden, !settings.clipboard);
        banner.clipboard_toggle->set_state(kit::kStateChecked, settings.clipboard);
        banner.consent_arc->set_value(seconds);
        banner.consent_seconds->set_text(std::to_string(seconds));
        banner.consent->remove_flag(kit::kFlagHidden);
        // The guard starts over for each new request.
        consent_guard_.restart();
        show_banner_window(1, nullptr);
        return;
    }
    if (banner.consent->has_flag(kit::kFlagHidden)) return;  // answered already
    banner.consent_arc->set_value(seconds);
    banner.consent_seconds->set_text(std::to_string(seconds));
}

void App::consent_answered(bool accepted) {
    // The grants are packed as clipboard × 256 + control: control alone gives 1, and both give
    // 257.
    const uint32_t control = banner.control_toggle->has_state(kit::kStateChecked) ? 1 : 0;
    const uint32_t clipboard = banner.clipboard_toggle->has_state(kit::kStateChecked) ? 1 : 0;
    answer_consent(accepted, clipboard * 256 + control);
    banner.consent->add_flag(kit::kFlagHidden);
    // Mode 0 hides the window whatever it is showing.
    hide_banner_window(0);
}

// ---------------------------------------------------------------- the banner

void App::show_controlled_banner(const HostStatus* status) {
    if (status == nullptr || !status->viewer_connected) {
        banner.controlled->add_flag(kit::kFlagHidden);
        if (banner_mode == 2) hide_banner_window(2);
        return;
    }
    // Falls back to the viewer's address when no name was given.
    const std::string& who = status->viewer_name.empty() ? status->viewer_address : status->viewer_name;
    // The filled title is cut with utf8_prefix to kMaxTitleBytes.
    banner.title->set_text(utf8_prefix(fill(tr("%s is controlling this device"), who), kMaxTitleBytes));
    set_avatar_name(banner.avatar, who);

    const std::string mode = tr(banner_mode_text(status->input_blocked, status->control, status->clipboard));
    const bool blocked = status->input_blocked;
    set_button_text(banner.pause_button, blocked ? tr("Resume input") : tr("Pause input"));
    banner.pause_icon->set_src(&kit::icon(blocked ? "play" : "pause", 16));

    const int64_t t = now();
    // The elapsed time counts from since_us and is 0 if the clock is not past it.
    const std::string elapsed = format_duration(t > status->since_us ? static_cast<uint64_t>(t - status->since_us) : 0);
    set_steady_text(banner.time_label, elapsed, theme::font_body_semibold(), kit::TextAlign::Center);
    // Both labels get steady widths, so the banner's size does not change as the seconds tick.
    set_steady_text(banner.detail, elapsed + "  \xC2\xB7  " + mode, theme::font_body(), kit::TextAlign::Left);

    const Monitor& m = status->monitor;
    // The window is placed over this monitor by place_banner_window.
    banner.area = BannerArea{m.x, m.y, m.width, m.height, m.primary, m.name};

    if (banner_mode != 2 || blocked != banner.blocked) {
        // Shown anew, or the input was paused or resumed: open for a while.
        banner.collapse_at_us = t + kCollapseAfterUs;
        banner.collapsed = false;
    }
    banner.blocked = blocked;

    banner.controlled->remove_flag(kit::kFlagHidden);
    // A pinned banner never collapses.
    if (settings.banner_pinned) banner.collapsed = false;
    set_banner_collapsed(banner.collapsed);
    // The pause button is hidden when collapsed or when the viewer has no control.
    banner.pause_button->set_flag(kit::kFlagHidden, banner.collapsed || !status->control);
    show_banner_window(2, &banner.area);
}

void App::set_banner_collapsed(bool collapsed) {
    banner.collapsed = collapsed;
    // A collapsed banner shows only the avatar and the elapsed time.
    for (Obj* o : {banner.details, banner.pin_button, banner.separator, banner.disconnect_button})
        o->set_flag(kit::kFlagHidden, collapsed);
    banner.time_label->set_flag(kit::kFlagHidden, !collapsed);
    set_icon_color(banner.pin_icon, theme::amber_text);
    banner.pin_button->set_style_bg_opa(settings.banner_pinned ? kit::kOpaCover : kit::kOpaTransparent);
    Obj* b = banner.controlled;
    int32_t gap = 0;
    if (collapsed) {
        banner.pause_button->add_flag(kit::kFlagHidden);
        b->set_height(44);
        b->set_style_pad_left(4);
        b->set_style_pad_right(12);
        gap = 8;
    } else {
        // When expanded, pause is hidden only if a host exists and reports no control.
        banner.pause_button->set_flag(kit::kFlagHidden, host && !host->status().control);
        b->set_height(60);
        b->set_style_pad_left(14);
        b->set_style_pad_right(10);
        gap = 14;
    }
    b->set_style_pad_column(gap);
    // The avatar size follows the gap: 30 px collapsed, 36 px expanded.
    banner.avatar->set_size(gap + 22, gap + 22);
}

void App::expand_banner() {
    // Stays open for kKeepOpenUs, after which track_banner_hover may collapse it again.
    banner.collapse_at_us = now() + kKeepOpenUs;
    set_banner_collapsed(false);
    show_banner_window(2, &banner.area);
}

void App::toggle_banner_pin() {
    // The new pin state is written to the settings file.
    settings.banner_pinned = !settings.banner_pinned;
    // A failed write keeps the new value for this run.
    if (!write_settings()) toast(tr("Settings could not be saved"));
    expand_banner();
}

void App::track_banner_hover(int64_t t) {
    // Runs only while the banner is the mode being shown and its SDL window exists.
    SDL_Window* window = banner_window ? banner_window->sdl_window() : nullptr;
    if (banner_mode != 2 || window == nullptr) return;
    int px = 0, py = 0;
    SDL_GetGlobalMouseState(&px, &py);
    Rect r;
    SDL_GetWindowPosition(window, &r.x, &r.y);
    SDL_GetWindowSize(window, &r.w, &r.h);
    // Hovering extends the deadline only while the banner is expanded; a collapsed banner opens by
    // a click.
    if (!banner.collapsed && pointer_over_banner(px, py, r))
        banner.collapse_at_us = std::max(banner.collapse_at_us, t + kKeepOpenUs);
    // The collapsed state that is wanted now; the window is resized only when this differs from
    // the current one.
    const bool wanted = !settings.banner_pinned && banner.collapse_at_us < t;
    if (wanted == banner.collapsed) return;
    set_banner_collapsed(wanted);
    show_banner_window(2, &banner.area);  // the new size
}

// ---------------------------------------------------------------- the window

void App::hide_banner_window(int shown_mode) {
    // Mode 0 hides any content; another mode hides only when that mode is the one showing, so
    // hiding the consent dialog leaves a showing banner alone.
    const bool shown = shown_mode == 0 ? banner_mode != 0 : banner_mode == shown_mode;
    if (shown) {
        if (banner_window && banner_window->sdl_window()) SDL_HideWindow(banner_window->sdl_window());
        banner_mode = 0;
    }
    // A pending rebuild runs later through async_call, and is skipped if the screen has gone by
    // then.
    if (!banner_rebuild_pending) return;
    // Not now: this may run inside one of the dialogs' own button events.
    std::weak_ptr<Obj*> screen = banner_screen()->handle();
    main_display().kit().async_call([this, screen] {
        if (!screen.expired()) rebuild_banner();
    });
}

void App::show_banner_window(int mode, const BannerArea* area) {
    // Mode 0 means hide.
    if (mode == 0) {
        hide_banner_window(0);
        return;
    }
    Obj* content = mode == 1 ? banner.consent : banner.controlled;
    (mode == 1 ? banner.controlled : banner.consent)->add_flag(kit::kFlagHidden);
    // The layout is updated first, so width and height are current.
    content->update_layout();
    const int32_t w = content->width(), h = content->height();

    SDL_Window* main_sdl = main_window.sdl_window();
    // Uses the usable area of the display holding the main window, falling back to display 0.
    int index = main_sdl != nullptr ? SDL_GetWindowDisplayIndex(main_sdl) : 0;
    if (index < 0) index = 0;
    SDL_Rect sdl_rect;
    const Rect usable = SDL_GetDisplayUsableBounds(index, &sdl_rect) == 0 ? to_rect(sdl_rect) : kFallbackBounds;
    std::vector<DisplayBounds> displays;
    for (int i = 0, n = SDL_GetNumVideoDisplays(); i < n; ++i) {
        DisplayBounds d;
        // A display whose bounds SDL cannot report is left out.
        if (SDL_GetDisplayBounds(i, &sdl_rect) != 0) continue;
        d.bounds = to_rect(sdl_rect);
        d.usable_known = SDL_GetDisplayUsableBounds(i, &sdl_rect) == 0;
        if (d.usable_known) d.usable = to_rect(sdl_rect);
        displays.push_back(d);
    }
    const Point at = place_banner_window(mode, w, h, usable, area, displays);

    SDL_Window* window = banner_window ? banner_window->sdl_window() : nullptr;
    if (window != nullptr) {
        int cw = 0, ch = 0, cx = 0, cy = 0;
        SDL_GetWindowSize(window, &cw, &ch);
        // The SDL window and banner_window's own size change together, and only when the size
        // differs.
        if (cw != w || ch != h) {
            SDL_SetWindowSize(window, w, h);
            banner_window->resize(w, h);
        }
        SDL_GetWindowPosition(window, &cx, &cy);
        if (cx != at.x || cy != at.y) SDL_SetWindowPosition(window, at.x, at.y);
    }
    // If this mode is already showing, only the size and position are updated; showing and raising
    // happen only on a change of mode.
    if (mode == banner_mode) return;
    // The consent dialog takes the focus; the banner never does.
    SDL_SetHint("SDL_WINDOW_NO_ACTIVATION_WHEN_SHOWN", mode == 1 ? "0" : "1");
    if (window != nullptr) {
        SDL_ShowWindow(window);
        if (mode == 1) SDL_RaiseWindow(window);
    }
    // Records which content the window now shows, for hide_banner_window and the hover tracking.
    banner_mode = mode;
}

}  // namespace remote::ui
