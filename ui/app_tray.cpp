// The App's side of the notification-area icon: the tooltip and badge kept
// current, clicks and menu requests taken on every turn, and the tray menu:
// its items exported with the icon for panels that show the menu themselves
// (a choice there comes back as a menu command), and shown as a small window
// of our own at the cursor for panels that ask for it.
#include <SDL.h>

#include <algorithm>
#include <cstdio>

#include "app/app_icon.h"
#include "ui/app.h"
#include "ui/kit/icons.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

namespace {

using kit::Obj;

constexpr const char* kProduct = "Qev Connect";
// A second request within this time of opening does not reopen the menu.
constexpr int64_t kReopenGuardUs = 400'000;
// Presses outside the menu close it only after this time since opening.
constexpr int64_t kOutsidePressGuardUs = 300'000;
// Where the menu goes when no display holds the cursor.
constexpr Rect kFallbackDisplay{0, 0, 1280, 800};
// Labels with a name or a target in them are kept within this many bytes.
constexpr size_t kLabelBytes = 199;

// The digits in groups of three from the right ("1 234 567").
std::string group_digits(const std::string& id) {
    std::string out;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i > 0 && (id.size() - i) % 3 == 0) out += ' ';
        out += id[i];
    }
    return out;
}

// The translated label with one text in it.
std::string label_with(const char* format, const std::string& value) {
    char text[512];
    std::snprintf(text, sizeof text, tr(format), value.c_str());
    return utf8_prefix(text, kLabelBytes);
}

TrayMenuItem separator() { return TrayMenuItem{}; }

TrayMenuItem item(int id, std::string label, const char* icon_name) {
    TrayMenuItem i;
    i.id = id;
    i.label = std::move(label);
    i.icon_name = icon_name;
    return i;
}

// The application icon as a menu picture: B, G, R, A per pixel.
void set_logo_picture(TrayMenuItem& item, int size) {
    item.icon.clear();
    for (uint32_t p : render_app_icon(size, false))
        for (int shift : {0, 8, 16, 24}) item.icon.push_back(static_cast<uint8_t>(p >> shift));
    item.icon_size = size;
}

// The menu window's logo; images are not copied by the objects showing them.
const kit::ImageArgb& menu_logo() {
    static const kit::ImageArgb logo = [] {
        kit::ImageArgb image;
        image.width = image.height = 22;
        image.pixels = render_app_icon(22, false);
        return image;
    }();
    return logo;
}

}  // namespace

// ---------------------------------------------------------------- the icon

bool App::create_tray() {
    tray = std::make_unique<TrayIcon>();
    // The panel may read the menu as soon as the icon is registered.
    tray->set_menu(build_tray_items());
    return tray->create(kProduct);
}

std::string App::tray_tooltip() const {
    std::string text = kProduct;
    if (!host) return text + " \u2014 " + tr("Access off");
    const HostStatus status = host->status();
    if (status.viewer_connected) return text + " \u2014 " + tr("being controlled");
    if (!status.id.empty()) return text + " \u2014 ID " + group_digits(status.id);
    return text + " \u2014 " + tr("Access on");
}

void App::update_tray_tooltip() {
    if (!tray) return;
    tray->set_tooltip(tray_tooltip());
    // The badge while someone controls this computer: through the App's own
    // host, or through the service's agent while the window shows the agent's.
    const bool agent_shown = service_hosts && !options.agent;
    tray->set_active(agent_shown ? !agent_status.viewer.empty() : host && host->status().viewer_connected);
    // Never without both the icon and the window: a window put away into
    // the tray comes back while there is no icon. A minimised one is within
    // reach already (and X calls it hidden too): it stays minimised.
    SDL_Window* w = main_window.sdl_window();
    if (!tray->visible() && w != nullptr && main_window_put_away) {
        SDL_ShowWindow(w);
        main_window_put_away = false;
    }
}

void App::poll_tray(int64_t now) {
    if (tray) {
        tray->poll();
        int32_t x = 0, y = 0;
        switch (tray->take_event(x, y)) {
            case TrayEvent::menu_command: on_tray_command(x); break;
            case TrayEvent::menu_wanted:
                // A quick second request does not reopen the menu just opened.
                if (!(menu_open && now - menu_opened_us <= kReopenGuardUs)) open_tray_menu(x, y);
                break;
            case TrayEvent::click:
                close_tray_menu();
                show_main_window();
                break;
            case TrayEvent::none: break;
        }
        if (tray->native_menu() && native_menu_step_.due(now)) tray->set_menu(build_tray_items());
        // The desktop's panel may come, go and come back while we run.
        tray_visible = tray->visible();
    }
    if (menu_open) watch_menu_clicks(now);
    if (tooltip_step_.due(now)) update_tray_tooltip();
}

// A press anywhere outside the menu window closes it, once the press that
// opened it is surely over.
void App::watch_menu_clicks(int64_t now) {
    int32_t x = 0, y = 0;
    const uint32_t buttons = global_mouse ? global_mouse(x, y) : SDL_GetGlobalMouseState(&x, &y);
    const bool went_down = (buttons & ~menu_buttons_) != 0;
    menu_buttons_ = buttons;
    if (!went_down || now - menu_opened_us <= kOutsidePressGuardUs) return;
    SDL_Window* w = menu_window ? menu_window->sdl_window() : nullptr;
    if (w == nullptr) return;
    Rect r;
    SDL_GetWindowPosition(w, &r.x, &r.y);
    SDL_GetWindowSize(w, &r.w, &r.h);
    const bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
    if (!inside) close_tray_menu();
}

// ---------------------------------------------------------------- the items

void App::set_item_picture(TrayMenuItem& item, const kit::ImageA8& image, uint32_t rgb) {
    item.icon.clear();
    item.icon_size = 0;
    const int32_t size = image.width;
    if (size <= 0 || image.height != size || image.alpha.size() < static_cast<size_t>(size) * size) return;
    item.icon.reserve(static_cast<size_t>(size) * size * 4);
    for (int32_t row = 0; row < size; ++row)
        for (int32_t col = 0; col < size; ++col) {
            item.icon.push_back(static_cast<uint8_t>(rgb));
            item.icon.push_back(static_cast<uint8_t>(rgb >> 8));
            item.icon.push_back(static_cast<uint8_t>(rgb >> 16));
            item.icon.push_back(image.alpha[static_cast<size_t>(row) * size + col]);
        }
    item.icon_size = size;
}

std::vector<TrayMenuItem> App::build_tray_items() {
    const bool access = host != nullptr;
    const HostStatus status = access ? host->status() : HostStatus{};
    std::vector<TrayMenuItem> items;

    TrayMenuItem header = item(kTrayHeader, kProduct, "");
    header.enabled = false;
    if (!access)
        header.label += std::string("  \u00b7  ") + tr("Access off");
    else if (!status.id.empty())
        header.label += "  \u00b7  ID " + group_digits(status.id);
    else
        header.label += std::string("  \u00b7  ") + tr("Access on");
    set_logo_picture(header, 16);
    items.push_back(std::move(header));
    items.push_back(separator());

    TrayMenuItem open = item(kTrayOpen, tr("Open Qev Connect"), "window-new");
    set_item_picture(open, kit::icon("window-maximize", 16), 0x5FA834);
    items.push_back(std::move(open));
    TrayMenuItem access_item = item(kTrayAccess, tr("Accept connections"), "");
    access_item.checked = access ? 1 : 0;
    items.push_back(std::move(access_item));

    // The sessions that run, each with a way to end it.
    std::vector<TrayMenuItem> sessions;
    const auto end_item = [&](int id, std::string label) {
        TrayMenuItem i = item(id, std::move(label), "process-stop");
        i.danger = true;
        set_item_picture(i, kit::icon("close", 16), 0xD9534F);
        sessions.push_back(std::move(i));
    };
    if (access && status.viewer_connected)
        end_item(kTrayDisconnectViewer,
                 label_with("Disconnect %s", status.viewer_name.empty() ? status.viewer_address : status.viewer_name));
    if (viewer != nullptr) end_item(kTrayEndSession, label_with("End session with %s", format_id(target)));
    menu_targets.clear();
    for (size_t i = 0; i < session_windows.size(); ++i) {
        menu_targets.push_back(session_windows[i].target);
        end_item(kTrayEndWindow + static_cast<int>(i),
                 label_with("End session with %s", format_id(session_windows[i].target)));
    }
    if (!sessions.empty()) {
        items.push_back(separator());
        for (TrayMenuItem& i : sessions) items.push_back(std::move(i));
    }

    items.push_back(separator());
    TrayMenuItem quit_item = item(kTrayQuit, tr("Quit"), "application-exit");
    quit_item.danger = true;
    set_item_picture(quit_item, kit::icon("power", 16), 0x7D8288);
    items.push_back(std::move(quit_item));
    return items;
}

void App::on_tray_command(int id) {
    close_tray_menu();
    switch (id) {
        case kTrayOpen: show_main_window(); break;
        case kTrayAccess: {
            const bool on = host == nullptr;
            // The connect page's switch follows.
            if (home.access_switch) home.access_switch->set_state(kit::kStateChecked, on);
            set_access(on);
            break;
        }
        case kTrayQuit: quit = true; break;
        case kTrayDisconnectViewer: disconnect_viewer(); break;
        case kTrayEndSession:
            if (viewer != nullptr) end_session(tr("Disconnected."));
            break;
        default:
            if (id >= kTrayEndWindow) {
                // By target: windows that ended since the menu was built
                // moved the others up the list.
                const size_t entry = static_cast<size_t>(id - kTrayEndWindow);
                if (entry >= menu_targets.size()) break;
                for (size_t i = 0; i < session_windows.size(); ++i) {
                    if (session_windows[i].target != menu_targets[entry]) continue;
                    session_windows.close_windows(i);
                    break;
                }
            }
            break;
    }
    if (tray && tray->native_menu()) tray->set_menu(build_tray_items());
}

// ---------------------------------------------------------------- the menu window

Rect App::tray_menu_rect(int32_t x, int32_t y, int32_t w, int32_t h, const std::vector<Rect>& displays) {
    Rect d = kFallbackDisplay;
    for (const Rect& r : displays)
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
            d = r;
            break;
        }
    // The lower limit wins when the menu is wider or taller than the display.
    const auto limit = [](int32_t v, int32_t lo, int32_t hi) { return std::max(lo, std::min(v, hi)); };
    Rect out{0, 0, w, h};
    out.x = limit(x - w / 2, d.x + 4, d.x + d.w - w - 4);
    const int32_t top = y > d.y + d.h / 2 ? y - h - 12 : y + 12;
    out.y = limit(top, d.y + 4, d.y + d.h - h - 4);
    return out;
}

void App::build_tray_menu(Obj* screen) {
    Obj* col = column(screen, 2);
    col->set_width(280);
    col->set_style_pad_all(6);
    col->set_style_border_color(theme::line_strong);
    col->set_style_border_width(1);
    for (const TrayMenuItem& i : build_tray_items()) {
        if (i.id == kTraySeparator) {
            divider(col, theme::line_hi);
            continue;
        }
        if (i.id == kTrayHeader) {
            Obj* head = row(col, 10);
            head->set_style_pad_all(8);
            kit::Image* logo = kit::Image::create(head);
            logo->set_src(&menu_logo());
            logo->set_size(22, 22);
            kit::Label* text = label(head, i.label, theme::font_body(), theme::text_3);
            text->set_width(220);
            text->set_long_mode(kit::Label::LongMode::Dot);
            continue;
        }
        Obj* entry = pressable(col);
        entry->set_size(kit::pct(100), 34);
        entry->set_flex_align(kit::FlexAlign::Start, kit::FlexAlign::Center, kit::FlexAlign::Center);
        entry->set_style_pad_left(10);
        entry->set_style_pad_right(10);
        entry->set_style_pad_column(10);
        entry->set_style_radius(7);
        for (uint16_t state : {kit::kStatePressed, kit::kStateHovered}) {
            entry->set_style_bg_color(theme::hover, state);
            entry->set_style_bg_opa(kit::kOpaCover, state);
        }
        kit::Label* text = label(entry, i.label, theme::font_body_medium(), i.danger ? theme::red_text : theme::text);
        text->set_flex_grow(1);
        text->set_long_mode(kit::Label::LongMode::Dot);
        if (i.checked == 0 || i.checked == 1) {
            kit::Switch* on = toggle(entry);
            on->set_state(kit::kStateChecked, i.checked == 1);
            on->remove_flag(kit::kFlagClickable);
        }
        const int id = i.id;
        on_click(entry, [this, id] { on_tray_command(id); });
    }
}

void App::open_tray_menu(int32_t x, int32_t y) {
    if (!menu_window) {
        auto window = std::make_unique<Window>();
        std::string error;
        constexpr uint32_t kFlags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                    SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_UTILITY;
        if (!window->create(260, 200, kProduct, error, kFlags, x, y) || main_window.display() == nullptr) {
            std::fprintf(stderr, "tray menu window: %s\n", error.c_str());
            show_main_window();
            return;
        }
        window->attach(main_window.display()->kit());
        menu_window = std::move(window);
    }
    kit::Display& display = *menu_window->display();
    Obj* screen = display.active_screen();
    screen->clean();
    screen->set_style_bg_color(theme::bg_side);
    screen->set_style_bg_opa(kit::kOpaCover);
    screen->remove_flag(kit::kFlagScrollable);
    build_tray_menu(screen);

    Obj* col = screen->child(0);
    display.update_layout();
    const int32_t w = col->width(), h = col->height();
    SDL_Window* sdl = menu_window->sdl_window();
    SDL_SetWindowSize(sdl, w, h);
    menu_window->resize(w, h);
    std::vector<Rect> displays;
    for (int i = 0, n = SDL_GetNumVideoDisplays(); i < n; ++i) {
        SDL_Rect b;
        if (SDL_GetDisplayBounds(i, &b) == 0) displays.push_back(Rect{b.x, b.y, b.w, b.h});
    }
    const Rect at = tray_menu_rect(x, y, w, h, displays);
    SDL_SetWindowPosition(sdl, at.x, at.y);

    SDL_SetHint("SDL_WINDOW_NO_ACTIVATION_WHEN_SHOWN", "0");
    SDL_ShowWindow(sdl);
    SDL_RaiseWindow(sdl);
    menu_open = true;
    menu_opened_us = now();
    int32_t gx = 0, gy = 0;
    menu_buttons_ = global_mouse ? global_mouse(gx, gy) : SDL_GetGlobalMouseState(&gx, &gy);
}

}  // namespace remote::ui
