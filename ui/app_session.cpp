// The session screen: what the main window shows over the remote picture
// while it views another device. A floating toolbar at the top centre (the
// device, a live status pill, the session clock and the session's commands)
// slides away when the pointer leaves it and comes back through a small tab;
// two drop-down menus choose the host's monitor and the picture priority.
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/viewer_session.h"
#include "ui/app.h"
#include "ui/kit/icons.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

// ---------------------------------------------------------------- texts

std::string format_seconds(uint64_t seconds) {
    char text[48];
    // The signed copy matches the %lld conversions. The hour test still uses the unsigned value.
    const auto s = static_cast<long long>(seconds);
    if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string format_bytes(uint64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1'000'000.0;
    char text[48];
    if (mb >= 1000)
        std::snprintf(text, sizeof text, "%.1f GB", mb / 1000);
    else if (mb >= 10)
        std::snprintf(text, sizeof text, "%.0f MB", mb);
    else
        std::snprintf(text, sizeof text, "%.1f MB", mb);
    std::string out = text;
    // In Turkish the decimal mark becomes a comma, e.g. "2,3 GB". The unit names hold no dots, so
    // only the number changes.
    if (is_turkish())
        for (char& c : out)
            if (c == '.') c = ',';
    return out;
}

std::string status_text(double fps, double mbps, double latency_ms) {
    char text[96];
    if (fps < 0.5)
        std::snprintf(text, sizeof text, "%.0f ms \u00b7 %s", latency_ms, tr("at rest"));
    else
        std::snprintf(text, sizeof text, "%.0f ms \u00b7 %.0f fps \u00b7 %.1f Mbit/s", latency_ms, fps, mbps);
    return text;
}

// For example, 125 seconds and 3,400,000 bytes give "2:05 · 3.4 MB".
std::string clock_text(uint64_t elapsed_seconds, uint64_t bytes) {
    return format_seconds(elapsed_seconds) + " \u00b7 " + format_bytes(bytes);
}

// Under 80 ms is green, 80 up to under 200 is amber, and 200 or more is red; e.g. 150 ms gives
// amber. update_status_line applies the pair to the status text, its icon and the pill's
// background.
PillColors latency_colors(double latency_ms) {
    if (latency_ms < 80) return {theme::green_text, theme::green_bg};
    if (latency_ms < 200) return {theme::amber_text, theme::amber_bg};
    return {theme::red_text, theme::red_bg};
}

// ---------------------------------------------------------------- decisions

std::optional<bool> ToolbarAutoHide::decide(int64_t now, const ToolbarView& v) {
    // Any of these keeps the toolbar out and restarts the grace period from now: pinned, a menu
    // open, a press in progress, no picture yet, or a hold still running (now before hold_until_).
    if (v.pinned || v.menu_open || v.press || !v.has_picture || now < hold_until_) {
        seen_ = now;
        return true;
    }
    // The pointer band is tested only when needs_width holds. update_toolbar measures
    // toolbar_width under that same test, so the width read here is a measured one.
    if (needs_width(v)) {
        // A band around the centred toolbar: kBandSide wider on each side,
        // reaching kBandBelow below its current top.
        const int32_t off_centre = std::abs(v.pointer_x - v.window_width / 2);
        // toolbar_y is the live slide offset, so the band moves up with a hiding toolbar. For a
        // 1200 px window and a 500 px toolbar, x counts within 250 + kBandSide of the centre at
        // 600.
        if (v.pointer_y <= v.toolbar_y + kBandBelow && off_centre <= v.toolbar_width / 2 + kBandSide) {
            seen_ = now;
            return true;
        }
    }
    // Times are in microseconds. The toolbar hides only after more than kGraceUs since it was last
    // wanted. Before that, nullopt tells the caller to leave it as it is.
    if (now - seen_ > kGraceUs) return false;
    return std::nullopt;
}

// A sent size of -1 can match no window, so an update is owed. changed_at_ of 0 makes the quiet
// period already over for any now of at least kQuietUs.
void ViewSizeSender::start(int32_t w, int32_t h) {
    sent_w_ = -1, sent_h_ = -1;
    // The window's size counts as settled, so the first update sends it.
    seen_w_ = w, seen_h_ = h;
    changed_at_ = 0;
}

// Any size change restarts the quiet timer. The result is true once per settled size: when it
// differs from the last one sent and has held still for kQuietUs. During a drag from 1280x720 to
// 1400x800, each step restarts the wait, so only 1400x800 is reported.
bool ViewSizeSender::update(int64_t now, int32_t w, int32_t h) {
    if (w != seen_w_ || h != seen_h_) {
        seen_w_ = w, seen_h_ = h;
        changed_at_ = now;
    }
    if ((w == sent_w_ && h == sent_h_) || now - changed_at_ < kQuietUs) return false;
    sent_w_ = w, sent_h_ = h;
    return true;
}

namespace {

using kit::Obj;

// The 44 px toolbar at -10 puts its 10 px top padding above the window's edge.
constexpr int32_t kShownY = -10;
// At -64 the 44 px toolbar ends at -20, wholly above the window.
constexpr int32_t kHiddenY = -64;
// Slide durations in milliseconds: in is quicker than out.
constexpr uint32_t kSlideInMs = 160;
constexpr uint32_t kSlideOutMs = 220;
constexpr int32_t kToolIconSize = 18;  // the buttons' 20 px icons at 230/256
// The vertical space between a toolbar button and the drop-down card under it.
constexpr int32_t kMenuGap = 12;

// Wall-clock milliseconds since the Unix epoch, unlike the microsecond now() the session timing
// uses. It only serves session_start_ms.
int64_t unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const kit::ImageA8* icon_image(const char* name, int32_t size) { return &kit::icon(name, size); }

// Does nothing on null, so callers may pass widgets that are not built yet.
void set_shown(Obj* o, bool shown) {
    if (o) o->set_flag(kit::kFlagHidden, !shown);
}

// A 1 x 18 line between the toolbar's groups.
void separator(Obj* parent) {
    Obj* s = box(parent);
    s->set_size(1, 18);
    s->set_style_bg_color(theme::line_strong);
    s->set_style_bg_opa(kit::kOpaCover);
    s->set_style_margin_left(4);
    s->set_style_margin_right(4);
}

// The icon made by icon_button is what button_icon later reads back as child 0.
Obj* tool_button(Obj* parent, const char* icon_name) {
    Obj* b = icon_button(parent, icon_image(icon_name, kToolIconSize), false);
    b->set_size(30, 28);
    b->set_style_radius(8);
    return b;
}

// Takes child 0 as the button's image. It is used on the pin and fullscreen buttons, both made by
// tool_button.
kit::Image* button_icon(Obj* button) { return static_cast<kit::Image*>(button->child(0)); }

// A drop-down card of the toolbar, placed under its button once laid out.
Obj* menu_card(Obj* screen, int32_t width) {
    // Made clickable like the toolbar, so presses land on the card itself.
    Obj* c = card(screen, 16, 8);
    c->set_width(width);
    c->set_style_pad_row(2);
    c->set_style_bg_color(theme::bg_side);
    c->set_style_border_color(theme::line_strong);
    c->add_flag(kit::kFlagClickable);
    return c;
}

// Index 0 is Speed, 1 Balanced and 2 Quality, in the segment order of the quality menus. Any other
// value also gets the balanced text. Callers pass the result through tr.
const char* preset_text(int preset) {
    switch (preset) {
        case 0: return "5 frames a second: a sharp picture on a slow link";
        case 2: return "60 frames a second: for a fast network";
        default: return "10 to 30 frames a second, following the link";
    }
}

}  // namespace

// ---------------------------------------------------------------- building

void App::build_session() {
    // The screen is transparent and does not scroll, so the video shows through. The menu fields
    // are reset so close_menu finds no stale card. menu_kind is 0 for none, 1 for the monitor menu
    // and 2 for the quality menu.
    SessionScreen& s = session_screen;
    Obj* screen = main_display().create_screen();
    screen->remove_style_all();
    screen->set_style_bg_opa(kit::kOpaTransparent);
    screen->remove_flag(kit::kFlagScrollable);
    s.screen = screen;
    s.menu = nullptr;
    s.menu_kind = 0;
    s.quality_segments = nullptr;
    s.quality_description = nullptr;

    s.waiting = label(screen, tr("Waiting for the remote picture..."), theme::font_large(), theme::text_3);
    s.waiting->center();

    Obj* t = build_toolbar(screen);
    Obj* tab = build_toolbar_tab(screen);
    // While the slide animation keyed to the App still runs, the toolbar stays visible even if
    // toolbar_shown is false. The animation's exec reads session_screen.toolbar on each step, so
    // it moves the rebuilt toolbar, and its completed callback hides it.
    set_shown(t, s.toolbar_shown || main_display().kit().anim_running(this));

    // Runs after the buttons exist, since restyle_pin does nothing without the pin.
    restyle_pin();
    connect_session_controls(tab);
}

// The toolbar along the screen's top: the device's name, address, status and
// clock, then the tool buttons and the disconnect button.
Obj* App::build_toolbar(Obj* screen) {
    SessionScreen& s = session_screen;
    // Placed at the current toolbar_y, so a rebuild keeps the slide position. Children go left to
    // right in the order the build calls below add them.
    Obj* t = row(screen, 2);
    t->set_height(44);
    t->align(kit::Align::TopMid, 0, s.toolbar_y);
    t->set_style_pad_top(10);
    t->set_style_pad_left(12);
    t->set_style_pad_right(4);
    t->set_style_radius(10);
    t->set_style_bg_color(theme::bg_side);
    t->set_style_bg_opa(240);
    t->set_style_border_color(theme::line_strong);
    t->set_style_border_width(1);
    t->set_style_shadow_color(kit::Color::hex(0x000000));
    t->set_style_shadow_opa(127);
    t->set_style_shadow_width(18);
    t->set_style_shadow_offset_y(4);
    // Clicks on the toolbar never reach the remote device.
    t->add_flag(kit::kFlagClickable);
    s.toolbar = t;

    build_toolbar_status(t);
    separator(t);
    build_toolbar_buttons(t);
    return t;
}

// Left to right: a green dot, the name, the address, the pill (icon and status), then the clock.
// The texts stay empty until on_session_connected and update_status_line fill them.
void App::build_toolbar_status(Obj* t) {
    SessionScreen& s = session_screen;
    dot(t, theme::green, 7);
    s.name = label(t, "", theme::font_body_semibold(), theme::text);
    s.name->set_style_margin_left(4);
    s.address = label(t, "", theme::font_body(), theme::text_3);
    s.address->set_style_margin_left(6);
    s.address->set_style_margin_right(6);

    Obj* pill = row(t, 5);
    pill->set_height(22);
    pill->set_style_pad_hor(8);
    pill->set_style_radius(7);
    pill->set_style_bg_color(theme::green_bg);
    pill->set_style_bg_opa(kit::kOpaCover);
    s.pill = pill;
    s.pill_icon = icon(pill, icon_image("signal", 14), theme::green_text);
    // The pill and its icon keep their green colours only until update_status_line recolours them
    // by latency.
    s.status = label(pill, "", theme::font_body(), theme::green_text);

    s.clock = label(t, "", theme::font_body(), theme::text_3);
    s.clock->set_style_margin_left(8);
}

void App::build_toolbar_buttons(Obj* t) {
    SessionScreen& s = session_screen;
    s.monitors = tool_button(t, "monitor-multiple");
    s.quality = tool_button(t, "tune");
    s.files = tool_button(t, "folder");
    s.shell = tool_button(t, "console");
    s.ctrl_alt_del = tool_button(t, "keyboard");
    s.clipboard = tool_button(t, "clipboard");
    // The icon follows the fullscreen state at build time; show_fullscreen_state swaps it later.
    s.fullscreen = tool_button(t, fullscreen ? "fullscreen-exit" : "fullscreen");
    s.pin = tool_button(t, "pin");
    // refresh_monitors shows this button once the host reports two or more monitors.
    set_shown(s.monitors, false);
    separator(t);

    Obj* d = danger_button(t, tr("Disconnect"), icon_image("close", 16));
    d->set_height(26);
    d->set_style_radius(8);
    d->set_style_pad_hor(10);
    d->set_style_pad_column(5);
    // The label is restyled only when button_label finds one.
    if (kit::Label* l = button_label(d)) l->set_style_text_font(&theme::font_body());
    s.disconnect = d;
}

// The small tab that brings the hidden toolbar back.
Obj* App::build_toolbar_tab(Obj* screen) {
    SessionScreen& s = session_screen;
    // 48x18 at y -6, so its top edge sits under the window's edge. The extra click area of 10
    // widens the hit zone beyond the small tab. It is visible only while the toolbar is hidden.
    Obj* tab = row(screen, 0);
    tab->set_size(48, 18);
    tab->align(kit::Align::TopMid, 0, -6);
    tab->set_flex_align(kit::FlexAlign::Center, kit::FlexAlign::End, kit::FlexAlign::Center);
    tab->set_style_pad_bottom(1);
    tab->set_style_radius(10);
    tab->set_style_bg_color(theme::bg_side);
    tab->set_style_bg_opa(220);
    tab->set_style_border_color(theme::line_strong);
    tab->set_style_border_width(1);
    icon(tab, icon_image("chevron-down", 16), theme::green);
    tab->add_flag(kit::kFlagClickable);
    tab->set_ext_click_area(10);
    set_shown(tab, !s.toolbar_shown);
    s.tab = tab;
    return tab;
}

void App::connect_session_controls(Obj* tab) {
    SessionScreen& s = session_screen;
    // Clicking the button of the menu that is open closes it. The other button opens its own menu,
    // and each open_* first closes any open menu.
    on_click(s.monitors, [this] { session_screen.menu_kind == 1 ? close_menu() : open_monitor_menu(); });
    on_click(s.quality, [this] { session_screen.menu_kind == 2 ? close_menu() : open_quality_menu(); });
    on_click(s.files, [this] { toggle_tools(0); });
    on_click(s.shell, [this] { toggle_tools(1); });
    on_click(s.ctrl_alt_del, [this] { send_ctrl_alt_del(); });
    on_click(s.clipboard, [this] { send_clipboard(); });
    on_click(s.fullscreen, [this] { toggle_fullscreen(); });
    on_click(s.pin, [this] { toggle_pin(); });
    on_click(s.disconnect, [this] { end_session(tr("Disconnected.")); });
    // hold is given the current time, so decide keeps the toolbar out instead of hiding it before
    // the pointer gets there.
    on_click(tab, [this] {
        session_screen.auto_hide.hold(now());
        set_toolbar_shown(true);
    });
}

void App::restyle_pin() {
    // Pinned shows a green icon on a filled green background. Unpinned shows a grey icon on a
    // transparent one.
    Obj* pin = session_screen.pin;
    if (!pin) return;
    const bool pinned = settings.toolbar_pinned;
    set_icon_color(button_icon(pin), pinned ? theme::green : theme::text_3);
    pin->set_style_bg_color(theme::green_bg);
    pin->set_style_bg_opa(pinned ? kit::kOpaCover : kit::kOpaTransparent);
}

// ---------------------------------------------------------------- a new session

void App::on_session_connected() {
    // Per-session state is reset here. monitor_changes of -1 makes the next refresh_monitors treat
    // any count as new, and the quality preset returns to 1 (Balanced).
    SessionScreen& s = session_screen;
    viewing = true;
    close_menu();
    set_shown(s.monitors, false);
    s.monitor_changes = -1;
    s.quality_preset = 1;
    s.view_size.start(main_window.width(), main_window.height());
    reset_session_input();
    // A new session always slides the toolbar in.
    s.toolbar_shown = false;
    // With the flag forced to false first, set_toolbar_shown cannot return early, so the slide
    // starts from wherever toolbar_y is.
    set_toolbar_shown(true);
    latency_sum_ms_ = 0;
    latency_count_ = 0;
    latency_ms = 0;

    const int64_t t = now();
    // The clock starts when connecting began, if that was recorded and is not later than now;
    // otherwise it starts now. connect_started_us is then cleared so the next session needs a new
    // one.
    session_start_us = connect_started_us != 0 && connect_started_us <= t ? connect_started_us : t;
    // Wall-clock start: current Unix ms minus the elapsed microseconds over 1000. A connect begun
    // 2,500,000 us ago takes 2500 ms off.
    session_start_ms = unix_ms() - (t - session_start_us) / 1000;
    connect_started_us = 0;
    // This is the baseline for update_status_line's once-a-second live report.
    s.live_reported_us = t;
    if (options.session) report_session_active(0);

    s.clock->set_text("");
    focus_input(nullptr);
    set_shown(s.waiting, true);
    const std::string host_name = viewer ? viewer->host_name() : std::string();
    // An empty host name falls back to the translated "Remote device".
    s.name->set_text(host_name.empty() ? std::string(tr("Remote device")) : host_name);
    // A device found on the LAN gets the local-network note even if via_server is also set.
    std::string address = format_id(target);
    if (viewer && viewer->found_on_lan)
        address += std::string(" \u00b7 ") + tr("local network");
    else if (viewer && viewer->via_server)
        address += std::string(" \u00b7 ") + tr("through the server");
    s.address->set_text(address);
    s.status->set_text(tr("Connected"));

    main_window.set_video_shown(true);
    main_display().load_screen(s.screen);
    // SDL text input is on only when the viewer reports touch.
    if (viewer && viewer->touch)
        SDL_StartTextInput();
    else
        SDL_StopTextInput();
}

// The waiting label stays until the first picture.
void App::picture_arrived() { set_shown(session_screen.waiting, false); }

// ---------------------------------------------------------------- the toolbar's slide

void App::session_screen_tick(int64_t t) { update_toolbar(t); }

// Each tick snapshots the toolbar's inputs for decide. When the width is needed, the layout is
// updated first so width() is current. set_toolbar_shown is called only when decide returns a
// value.
void App::update_toolbar(int64_t t) {
    SessionScreen& s = session_screen;
    if (!s.toolbar) return;
    ToolbarView v;
    v.pinned = settings.toolbar_pinned;
    v.menu_open = s.menu != nullptr;
    v.press = toolbar_press;
    v.has_picture = main_window.video_width() > 0;
    v.shown = s.toolbar_shown;
    v.pointer_x = pointer_x;
    v.pointer_y = pointer_y;
    v.window_width = main_window.width();
    v.toolbar_y = s.toolbar_y;
    if (ToolbarAutoHide::needs_width(v)) {
        s.toolbar->update_layout();
        v.toolbar_width = s.toolbar->width();
    }
    if (const std::optional<bool> shown = s.auto_hide.decide(t, v)) set_toolbar_shown(*shown);
}

void App::set_toolbar_shown(bool shown) {
    SessionScreen& s = session_screen;
    // Returning on no change keeps repeated calls from restarting the slide.
    if (s.toolbar_shown == shown) return;
    s.toolbar_shown = shown;
    // A reversal starts from wherever the toolbar is.
    main_display().kit().anim_delete(this);
    // Showing swaps toolbar and tab at once. Hiding swaps them only in completed, so the toolbar
    // stays visible while it slides up.
    if (shown) {
        set_shown(s.toolbar, true);
        set_shown(s.tab, false);
    }
    kit::Anim a;
    a.var = this;
    a.exec = [](void* var, int32_t y) {
        SessionScreen& screen = static_cast<App*>(var)->session_screen;
        // Storing y in toolbar_y lets update_toolbar, a rebuild and a reversal see the live
        // position.
        screen.toolbar_y = y;
        if (screen.toolbar) screen.toolbar->align(kit::Align::TopMid, 0, y);
    };
    // Starting from the live y lets a reversal at -40 head back to -10 without a jump, though over
    // the full duration.
    a.start = s.toolbar_y;
    a.end = shown ? kShownY : kHiddenY;
    a.duration = shown ? kSlideInMs : kSlideOutMs;
    a.path = kit::anim_path_ease_out;
    a.completed = [this](kit::Anim&) {
        SessionScreen& screen = session_screen;
        // It does nothing if the toolbar was meant shown again by the time the animation ends.
        if (screen.toolbar_shown) return;
        set_shown(screen.toolbar, false);
        set_shown(screen.tab, true);
    };
    main_display().kit().anim_start(std::move(a));
}

// ---------------------------------------------------------------- the status line

void App::update_status_line() {
    if (!viewer) return;
    SessionScreen& s = session_screen;
    const int64_t t = now();
    // The view size goes to the viewer only once the window has settled (see
    // ViewSizeSender::update).
    if (s.view_size.update(t, main_window.width(), main_window.height()))
        viewer->set_view_size(main_window.width(), main_window.height());
    // Called on every status update; it returns at once unless the monitor change counter moved.
    refresh_monitors();

    const ViewerStats stats = viewer->stats();
    set_steady_text(s.status, status_text(stats.fps, stats.mbps, latency_ms), theme::font_body(),
                    kit::TextAlign::Left);
    // Whole seconds since the session start, or 0 if now is not past it. 125,400,000 us gives 125,
    // shown as "2:05".
    const uint64_t elapsed = t > session_start_us ? static_cast<uint64_t>(t - session_start_us) / 1'000'000 : 0;
    set_steady_text(s.clock, clock_text(elapsed, stats.bytes), theme::font_body(), kit::TextAlign::Left);
    s.clock->set_style_text_color(theme::text_3);

    // Reports the session alive at most once a second. The byte count is passed only for a session
    // through the server, else 0.
    if (options.session && t - s.live_reported_us >= 1'000'000) {
        s.live_reported_us = t;
        report_session_active(viewer->via_server ? stats.bytes : 0);
    }

    // The latency colours go to the status text, its icon and the pill's background.
    const PillColors colors = latency_colors(latency_ms);
    s.status->set_style_text_color(colors.text);
    set_icon_color(s.pill_icon, colors.text);
    s.pill->set_style_bg_color(colors.background);
}

// ---------------------------------------------------------------- menus

void App::refresh_monitors() {
    if (!viewer) return;
    SessionScreen& s = session_screen;
    int32_t selected = -1;
    int32_t changes = 0;
    // monitors() fills selected and changes. changes is compared with the last value seen, and an
    // equal value means nothing to do.
    const std::vector<MonitorEntry> list = viewer->monitors(selected, changes);
    if (changes == s.monitor_changes) return;
    s.monitor_changes = changes;
    // The button appears only for two or more monitors. An open monitor menu is rebuilt with the
    // new list, or closed when no choice is left.
    const bool choice = list.size() >= 2;
    set_shown(s.monitors, choice);
    if (s.menu_kind != 1) return;
    // Without a choice the menu would hang under a hidden button.
    if (choice)
        open_monitor_menu();
    else
        close_menu();
}

void App::open_monitor_menu() {
    // Closing first keeps at most one menu in session_screen.menu.
    close_menu();
    if (!viewer) return;
    SessionScreen& s = session_screen;
    int32_t selected = -1;
    int32_t changes = 0;
    const std::vector<MonitorEntry> list = viewer->monitors(selected, changes);

    Obj* m = menu_card(s.screen, 280);
    s.menu = m;
    s.menu_kind = 1;
    kit::Label* title = label(m, tr("Show"), theme::font_body(), theme::text_3);
    title->set_style_pad_hor(10);
    title->set_style_pad_top(8);
    title->set_style_pad_bottom(4);
    // Items are numbered from 1: a second, primary 1920x1080 monitor reads "2  ·  1920×1080
    // (main)". Each index passed on is its list position.
    for (size_t i = 0; i < list.size(); ++i) {
        const MonitorEntry& e = list[i];
        char text[96];
        std::snprintf(text, sizeof text, "%u  \u00b7  %d\u00d7%d%s", static_cast<unsigned>(i + 1), e.width, e.height,
                      e.primary ? tr("  (main)") : "");
        add_monitor_item(m, static_cast<int>(i), text, static_cast<int32_t>(i) == selected);
    }
    // "All monitors" passes index -1 and is marked when selected is negative.
    add_monitor_item(m, -1, tr("All monitors"), selected < 0);
    // The layout is updated first so align_to uses the button's current position.
    s.toolbar->update_layout();
    m->align_to(s.monitors, kit::Align::OutBottomMid, 0, kMenuGap);
}

void App::add_monitor_item(Obj* menu, int index, const std::string& text, bool selected) {
    // The selected item gets a filled background, a green icon, brighter text and a check mark.
    Obj* item = pressable(menu);
    item->set_size(kit::pct(100), 40);
    item->set_flex_align(kit::FlexAlign::Start, kit::FlexAlign::Center, kit::FlexAlign::Center);
    item->set_style_pad_hor(10);
    item->set_style_pad_column(10);
    item->set_style_radius(10);
    item->set_style_bg_color(theme::hover);
    item->set_style_bg_opa(selected ? kit::kOpaCover : kit::kOpaTransparent);
    icon(item, icon_image(index < 0 ? "monitor-multiple" : "monitor", 20), selected ? theme::green : theme::text_3);
    grow(label(item, text, theme::font_body_medium(), selected ? theme::text : theme::text_2));
    if (selected) icon(item, icon_image("check", 16), theme::green);
    // The menu's weak handle is captured so the deferred close can tell whether this menu still
    // exists and is still the open one.
    on_click(item, [this, index, handle = menu->handle()] {
        if (viewer) viewer->select_monitor(index);
        // The click runs inside the menu's own event: it goes afterwards,
        // unless something else took it away first.
        main_display().kit().async_call([this, handle] {
            if (!handle.expired() && session_screen.menu == *handle.lock()) close_menu();
        });
    });
}

// Each of the three segments calls select_quality with its index. The description shows the preset
// chosen earlier in this session.
void App::open_quality_menu() {
    close_menu();
    if (!viewer) return;
    SessionScreen& s = session_screen;
    Obj* m = menu_card(s.screen, 300);
    m->set_style_pad_all(14);
    m->set_style_pad_row(10);
    s.menu = m;
    s.menu_kind = 2;
    label(m, tr("Picture priority"), theme::font_body(), theme::text_3);
    s.quality_segments = segmented(m, {tr("Speed"), tr("Balanced"), tr("Quality")});
    select_segment(s.quality_segments, s.quality_preset);
    for (int i = 0; i < 3; ++i) on_click(s.quality_segments->child(i), [this, i] { select_quality(i); });
    s.quality_description =
        full_width(label(m, tr(preset_text(s.quality_preset)), theme::font_body(), theme::text_3));
    full_width(label(m, tr("For this session; the default is in the remote device's settings."), theme::font_body(),
                     theme::text_5));
    const StreamInfo info = viewer->stream_info();
    // The stream line appears only when stream_info names an encoder. kbps over 1000 gives Mbit/s,
    // e.g. 4500 gives "4.5".
    if (!info.encoder.empty()) {
        divider(m, theme::line_hi);
        char text[192];
        std::snprintf(text, sizeof text, "%s  \u00b7  %d\u00d7%d  \u00b7  %d fps  \u00b7  %.1f Mbit/s", info.encoder.c_str(),
                      static_cast<int>(info.width), static_cast<int>(info.height), static_cast<int>(info.fps),
                      info.kbps / 1000.0);
        full_width(label(m, text, theme::font_body(), theme::text_3));
    }
    s.toolbar->update_layout();
    m->align_to(s.quality, kit::Align::OutBottomMid, 0, kMenuGap);
}

void App::select_quality(int preset) {
    SessionScreen& s = session_screen;
    // The change applies to this session only: settings.quality is left as it is. The segment and
    // description are updated only while the quality menu is open, since close_menu nulls them.
    s.quality_preset = preset;
    if (s.quality_segments) select_segment(s.quality_segments, preset);
    if (s.quality_description) s.quality_description->set_text(tr(preset_text(preset)));
    // 0: the host's own frame rate for the preset.
    if (viewer) viewer->set_quality(preset, 0);
}

// With no menu open, this only resets the fields. Nulling the quality pointers keeps
// select_quality from touching deleted widgets.
void App::close_menu() {
    SessionScreen& s = session_screen;
    if (s.menu) s.menu->del();
    s.menu = nullptr;
    s.menu_kind = 0;
    s.quality_segments = nullptr;
    s.quality_description = nullptr;
}

void App::close_toolbar_menu() { close_menu(); }

// ---------------------------------------------------------------- pin and full screen

void App::toggle_pin() {
    // The flipped setting holds for this run even if writing fails. Then both the failure toast
    // and the pin toast are shown.
    settings.toolbar_pinned = !settings.toolbar_pinned;
    restyle_pin();
    if (!write_settings()) toast(tr("Settings could not be saved"));
    toast(settings.toolbar_pinned ? tr("Toolbar pinned")
                                  : tr("Toolbar hides itself; click the tab at the top to bring it back"));
}

// The full-screen button's picture follows the window's state.
void App::show_fullscreen_state() {
    SessionScreen& s = session_screen;
    if (s.fullscreen)
        button_icon(s.fullscreen)->set_src(icon_image(fullscreen ? "fullscreen-exit" : "fullscreen", kToolIconSize));
}

App::PictureParts App::picture_parts() const {
    const SessionScreen& s = session_screen;
    PictureParts parts;
    // Only what is on the screen shown takes input from the picture.
    if (s.screen == nullptr || main_window.display() == nullptr || main_display().active_screen() != s.screen)
        return parts;
    parts.toolbar = s.toolbar;
    parts.menu = s.menu;
    parts.tab = s.tab;
    if (tools_panel_shown()) parts.tools = tools.panel;
    return parts;
}

}  // namespace remote::ui
