#include "ui/app.h"

#include <SDL.h>

#include <cstdio>
#include <string_view>

#include "session/viewer_session.h"
#include "session/x11/x11_layer.h"
#include "transport/socket.h"
#include "ui/translate.h"

namespace remote::ui {

const char* const kAppVersion = QEV_VERSION;

HostFactories default_host_factories() {
    HostFactories f;
    f.capturer = [](std::string& e) { return make_x11_capturer(e); };
    f.injector = [](std::string& e) { return make_x11_injector(e); };
    f.clipboard = [](ClipboardChange on_change, std::string& e) { return make_x11_clipboard(std::move(on_change), e); };
    f.encoder = default_encoder_factory();
    return f;
}

App::App(Window& main, Options opts, Settings effective, Settings stored, uint32_t wake, MicrosClock clock,
         HostFactories factories)
    : main_window(main),
      options(std::move(opts)),
      settings(std::move(effective)),
      stored_settings(std::move(stored)),
      saved_settings(settings),
      wake_event(wake),
      clock_(clock ? std::move(clock) : MicrosClock([] { return remote::now_us(); })),
      factories_(std::move(factories)) {
    device_book.load(options.config_dir);
    usage_log.load(options.config_dir);
    make_banner_window();
    // The agent has no interface beyond its pop-up window: no page, setting
    // or field of the main window is made at all.
    if (!options.agent) {
        build_home();
        build_session();
        build_connecting();
    }
    // A session window has no pages to show behind the overlay.
    if (options.session && overlay.connecting) overlay.connecting->set_style_bg_opa(kit::kOpaCover);
    build_consent();
    build_controlled();
    build_toast();
    if (!options.agent) build_rename();
    finish_session("");
    const bool desktop = !options.agent && !options.session;
    if (desktop) {
        tray_visible = create_tray();
        if (settings.autostart) write_autostart();
    }
    // A main window made hidden waits in the tray.
    main_window_put_away =
        main_window.sdl_window() && (SDL_GetWindowFlags(main_window.sdl_window()) & SDL_WINDOW_HIDDEN) != 0;
    // Started into a tray that is not there: stay reachable from the taskbar.
    if (options.background && !tray_visible && !options.agent && main_window.sdl_window()) {
        SDL_ShowWindow(main_window.sdl_window());
        SDL_MinimizeWindow(main_window.sdl_window());
        main_window_put_away = false;
    }
    refresh_devices();
    if (desktop) watch_service(now());
    if (options.listen && !service_hosts) {
        if (home.access_switch) home.access_switch->add_state(kit::kStateChecked);
        set_access(true);
    } else {
        refresh_this_device();
    }
    // The agent only hosts.
    if (!options.connect.empty() && !options.agent) {
        if (home.remote_id) home.remote_id->set_text(options.connect);
        if (home.remote_password) home.remote_password->set_text(options.password);
        start_connect(options.connect, options.password);
        wipe_password(options.password);  // the attempt has its own copy
    }
}

void App::make_banner_window() {
    banner_window = std::make_unique<Window>();
    std::string error;
    constexpr uint32_t kFlags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_UTILITY;
    if (!banner_window->create(400, 300, "Qev Connect", error, kFlags, 0, 0)) {
        // Everything else goes on; showing the banner then shows nothing.
        std::fprintf(stderr, "popup window: %s\n", error.c_str());
        return;
    }
    banner_window->attach(main_window.display()->kit());
}

namespace {

// A pop-up window's dialogs go first, told they go while the App is whole.
void close_popup(std::unique_ptr<Window>& window) {
    if (!window) return;
    if (kit::Display* display = window->display()) {
        display->top_layer()->clean();
        if (display->active_screen()) display->active_screen()->clean();
    }
    window.reset();
}

}  // namespace

// Workers are told to give up before they are joined, so that no join waits
// out a consent countdown; the interface goes while every member its actions
// reach still exists.
App::~App() {
    reset_cursor();
    if (options.session) report_session_inactive();
    cancel_connect();
    join_workers();
    join_account_worker();
    if (viewer) viewer->disconnect("viewer closed the session");
    close_popup(menu_window);
    if (host) host->stop();
    track_hosted_time(false);  // a viewer still connected has just been sent away
    join_service_worker();
    delete_main_screens();
    close_banner_window();
}

// The main window outlives the App: its screens and overlays, whose actions
// reach into the App, are deleted now, and an empty screen stays shown.
void App::delete_main_screens() {
    kit::Display* display = main_window.display();
    if (!display) return;
    display->top_layer()->clean();
    overlay = OverlayUi{};
    display->load_screen(display->create_screen());
    // The toolbar's slide animates the App itself.
    display->kit().anim_delete(this);
    if (session_screen.screen) session_screen.screen->del();
    session_screen.screen = nullptr;
    session_screen.menu = nullptr;
    if (home.screen) home.screen->del();
    home = HomeScreen{};
}

void App::close_banner_window() {
    close_popup(banner_window);
    banner = BannerUi{};
}

// ---------------------------------------------------------------- events

namespace {

uint32_t window_id(const Window* window) {
    return window && window->sdl_window() ? SDL_GetWindowID(window->sdl_window()) : 0;
}

// The window an event belongs to; 0 for events of no window.
uint32_t event_window_id(const SDL_Event& e) {
    switch (e.type) {
        case SDL_WINDOWEVENT: return e.window.windowID;
        case SDL_KEYDOWN:
        case SDL_KEYUP: return e.key.windowID;
        case SDL_TEXTEDITING: return e.edit.windowID;
        case SDL_TEXTINPUT: return e.text.windowID;
        case SDL_MOUSEMOTION: return e.motion.windowID;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: return e.button.windowID;
        case SDL_MOUSEWHEEL: return e.wheel.windowID;
        case SDL_DROPFILE:
        case SDL_DROPTEXT:
        case SDL_DROPBEGIN:
        case SDL_DROPCOMPLETE: return e.drop.windowID;
        default: return 0;
    }
}

bool is_keyboard_event(const SDL_Event& e) {
    return e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT || e.type == SDL_TEXTEDITING;
}

// The mouse of a pop-up window drives its own kit display (left button
// only; the wheel does nothing there). True when the event was the mouse's.
bool route_popup_pointer(Window& window, const SDL_Event& e) {
    switch (e.type) {
        case SDL_MOUSEMOTION:
            window.push_pointer(e.motion.x, e.motion.y, (e.motion.state & SDL_BUTTON_LMASK) != 0);
            return true;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (e.button.button == SDL_BUTTON_LEFT)
                window.push_pointer(e.button.x, e.button.y, e.type == SDL_MOUSEBUTTONDOWN);
            return true;
        case SDL_MOUSEWHEEL: return true;
        default: return false;
    }
}

}  // namespace

// A pop-up window without an SDL window gets nothing: events of no window
// are not its events.
bool App::route_banner_event(const SDL_Event& e) {
    const uint32_t id = window_id(banner_window.get());
    if (id == 0 || event_window_id(e) != id) return false;
    // Typing has no place in the banner or the consent dialog.
    return route_popup_pointer(*banner_window, e) || is_keyboard_event(e);
}

bool App::route_menu_event(const SDL_Event& e) {
    const uint32_t id = window_id(menu_window.get());
    if (id == 0 || event_window_id(e) != id) return false;
    if (route_popup_pointer(*menu_window, e)) return true;
    if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE && menu_open) close_tray_menu();
    return is_keyboard_event(e);
}

void App::handle_event(const SDL_Event& event) {
    if (event.type == wake_event) return;
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) expose(event.window.windowID);
    if (event.type == SDL_QUIT && options.session && viewer) end_session("");
    if (route_banner_event(event) || route_menu_event(event)) return;
    // Nothing but the pop-up window takes input in the agent.
    if (options.agent) return;
    if (event.type == SDL_WINDOWEVENT) {
        const uint32_t id = event.window.windowID;
        const uint32_t menu_id = window_id(menu_window.get());
        if (menu_id != 0 && id == menu_id && event.window.event == SDL_WINDOWEVENT_FOCUS_LOST && menu_open &&
            now() - menu_opened_us > 300'000)
            close_tray_menu();
        // The main loop handled the main window's size and close already.
        if (id != window_id(&main_window)) return;
        if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || event.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
            on_main_window_focus(event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED);
    }
    if (event.type == SDL_CLIPBOARDUPDATE) {
        on_clipboard_update();
        return;
    }
    if (event.type == SDL_DROPFILE) {
        if (event.drop.file) {
            send_dropped_file(event.drop.file);
            SDL_free(event.drop.file);
        }
        return;
    }
    if (viewing)
        forward_input(event);
    else
        handle_ui_key(event);
}

bool App::on_main_window_close() {
    if (options.session) {
        if (viewer) end_session("");
        return true;
    }
    if (!tray_visible) return true;
    // The program stays in the tray.
    close_tray_menu();
    if (viewer) end_session("");
    hide_main_window();
    return false;
}

void App::handle_instance_command(const std::string& text) {
    if (text == "replace") {
        quit = true;
        return;
    }
    if (options.agent || text == "background") return;
    close_tray_menu();
    show_main_window();
    static constexpr std::string_view kConnect = "connect\n";
    if (text.compare(0, kConnect.size(), kConnect) != 0) return;
    const std::string rest = text.substr(kConnect.size());
    const size_t line_end = rest.find('\n');
    const std::string address = rest.substr(0, line_end);
    std::string password = line_end == std::string::npos ? std::string() : rest.substr(line_end + 1);
    if (viewing || connect_running()) {
        toast(tr("Already connected; end this session first"));
        return;
    }
    finish_session("");
    if (home.remote_id) home.remote_id->set_text(address);
    if (home.remote_password) home.remote_password->set_text(password);
    start_connect(address, password);
    wipe_password(password);
}

// ---------------------------------------------------------------- the turn

bool PeriodicStep::due(int64_t now_us) {
    if (now_us - last_us_ < period_us_) return false;
    last_us_ = now_us;
    return true;
}

void App::tick() {
    take_connect_results();
    load_wanted_thumbnails();
    take_remote_clipboard();
    const int64_t t = now();
    if (viewer) {
        if (viewer->connected) {
            update_cursor();
            if (viewing) {
                session_screen_tick(t);
                poll_tools();
            }
            show_remote_picture();
        } else {
            end_lost_session();
        }
    }
    if (!options.session) {
        poll_presence(t);
        account_tick(t);
        if (options.agent)
            agent_tick(t);
        else
            watch_service(t);
        if (!options.agent) {
            poll_tray(t);
            update_live_usage(t);
        }
    }
    track_banner_hover(t);
    if (keep_on_top_step_.due(t) && banner_mode != 0 && banner_window) keep_on_top(banner_window->sdl_window());
    if (overlay.toast_until_us != 0 && overlay.toast_until_us <= t) {
        overlay.toast_until_us = 0;
        if (overlay.toast_box) overlay.toast_box->add_flag(kit::kFlagHidden);
    }
    if (overlay.countdown_until_us != 0 && overlay.countdown_group &&
        !overlay.countdown_group->has_flag(kit::kFlagHidden)) {
        const int64_t left = overlay.countdown_until_us > t ? (overlay.countdown_until_us - t + 999'999) / 1'000'000 : 0;
        char text[32];
        std::snprintf(text, sizeof text, tr("%d s"), static_cast<int>(left));
        if (overlay.countdown_label) overlay.countdown_label->set_text(text);
        if (overlay.countdown_bar) overlay.countdown_bar->set_value(static_cast<int32_t>(left));
    }
    if (half_second_step_.due(t)) {
        if (latency_count_ != 0) {
            latency_ms = latency_sum_ms_ / latency_count_;
            latency_sum_ms_ = 0;
            latency_count_ = 0;
        }
        if (viewer) update_status_line();
        refresh_this_device();
        if (access_restart_pending) restart_access();
    }
}

void App::show_remote_picture() {
    VideoFrame frame = viewer->take_frame();
    if (!frame.picture) return;
    main_window.show_frame(frame.picture);
    // The capture time is on this computer's real clock, whatever clock the App runs on.
    latency_sum_ms_ += static_cast<double>(remote::now_us() - frame.capture_us) / 1000.0;
    ++latency_count_;
    picture_arrived();
}

void App::expose(uint32_t window) {
    for (Window* w : {&main_window, banner_window.get(), menu_window.get()})
        if (w && window != 0 && window_id(w) == window) w->expose();
}

void App::present_popups() {
    if (banner_mode != 0 && banner_window) banner_window->present();
    if (menu_open && menu_window) menu_window->present();
}

// ---------------------------------------------------------------- language change

// The tools panel and the service card live on the screens a rebuild
// replaces: they are put away before the old screens go.
void App::forget_screen_parts() {
    drop_tools_panel();
    service_card = decltype(service_card){};
}

void App::rebuild_ui() {
    set_language(settings.language);
    clear_inputs();
    close_toolbar_menu();
    kit::Obj* old_home = home.screen;
    kit::Obj* old_session = session_screen.screen;
    forget_screen_parts();
    // The records describe the screens being built; the old objects go below.
    home = HomeScreen{};
    build_home();
    build_session();
    if (overlay.connecting) overlay.connecting->del();
    overlay.connecting = nullptr;
    overlay.countdown_group = nullptr;
    overlay.countdown_label = nullptr;
    overlay.countdown_bar = nullptr;
    build_connecting();
    if (overlay.toast_box) overlay.toast_box->del();
    overlay.toast_box = nullptr;
    overlay.toast_label = nullptr;
    build_toast();
    build_rename();
    // A shown dialog keeps its language until the window hides.
    if (banner_mode != 0)
        banner_rebuild_pending = true;
    else
        rebuild_banner();
    show_page(4);
    if (home.screen) main_display().load_screen(home.screen);
    if (old_home && old_home != home.screen) old_home->del();
    if (old_session && old_session != session_screen.screen) old_session->del();
    if (host && home.access_switch) home.access_switch->add_state(kit::kStateChecked);
    refresh_this_device();
    refresh_devices();
}

void App::rebuild_banner() {
    banner_rebuild_pending = false;
    kit::Display* display = banner_window ? banner_window->display() : nullptr;
    if (display && display->active_screen()) display->active_screen()->clean();
    banner.consent = nullptr;
    banner.controlled = nullptr;
    build_consent();
    build_controlled();
}

// ---------------------------------------------------------------- settings

// Command-line overrides are in both settings and saved_settings from the
// start, so they never count as changes. The changes are merged into the
// file as it is now, so what another window or the service wrote since is
// kept; saved_settings moves on only when they reached the file, so a save
// after a failed one writes them all.
bool App::write_settings() {
    const SettingsFolder kind = options.agent ? SettingsFolder::machine : SettingsFolder::user;
    Settings written;
    if (!update_settings_file(options.config_dir, saved_settings, settings, kind, machine_secret_key_path(), written))
        return false;
    saved_settings = settings;
    stored_settings = std::move(written);
    return true;
}

void App::save_settings() {
    if (!write_settings()) toast(tr("Settings could not be saved"));
    refresh_this_device();
    restart_access();
}

void App::apply_settings(bool restart) {
    refresh_this_device();
    if (restart) restart_access();
}

// ---------------------------------------------------------------- windows

void App::show_main_window() {
    SDL_Window* w = main_window.sdl_window();
    if (!w) return;
    main_window_put_away = false;
    SDL_ShowWindow(w);
    SDL_RestoreWindow(w);
    SDL_RaiseWindow(w);
}

void App::hide_main_window() {
    SDL_Window* w = main_window.sdl_window();
    if (!w) return;
    SDL_HideWindow(w);
    main_window_put_away = true;
}

void App::close_tray_menu() {
    if (!menu_open) return;
    menu_open = false;
    if (menu_window && menu_window->sdl_window()) SDL_HideWindow(menu_window->sdl_window());
}

// ---------------------------------------------------------------- shared helpers

// The kit keeps a copy of the handler while it runs, so an action may delete
// its own object: the action then goes when its run ends.
void on_event(kit::Obj* obj, kit::EventCode code, std::function<void()> action) {
    auto held = std::make_shared<std::function<void()>>(std::move(action));
    obj->add_event_cb([held](kit::Event&) { (*held)(); }, code);
}

void on_click(kit::Obj* obj, std::function<void()> action) { on_event(obj, kit::EventCode::Clicked, std::move(action)); }

std::string format_id(const std::string& text) {
    const std::string digits = parse_device_id(text);
    if (digits.empty()) return text;
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

std::string format_duration(uint64_t micros) {
    constexpr uint64_t kSecond = 1'000'000;
    constexpr uint64_t kHour = 3600 * kSecond;
    const uint64_t seconds = micros / kSecond;
    char text[32];
    if (micros < kHour)
        std::snprintf(text, sizeof text, "%02u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    return text;
}

std::string path_label(const std::string& peer) {
    static constexpr std::string_view kRelay = " (relay)";
    if (peer.size() >= kRelay.size() && peer.compare(peer.size() - kRelay.size(), kRelay.size(), kRelay) == 0)
        return tr("Through the server");
    return std::string(tr("On this network")) + " \u00b7 " + peer;
}

}  // namespace remote::ui
