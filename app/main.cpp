// qev-connect: the desktop application. main prepares everything on one
// thread in a fixed order (folders, log, settings and options, the single
// instance, the identity, SDL, the main window and the App), drives the App
// from the event loop until it or the user ends it, and tears everything
// down in reverse order.

#include <SDL.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "app/app_icon.h"
#include "app/app_options.h"
#include "app/config_dir.h"
#include "app/termination.h"
#include "app/file_write.h"
#include "app/options.h"
#include "app/platform.h"
#include "app/settings.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "link/machine.h"
#include "transport/identity.h"
#include "ui/app.h"
#include "ui/kit/kit.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/window.h"

namespace remote {
namespace {

// Names a file that receives the main window's object tree after every
// present of a fully drawn frame, followed, while the pop-up window shows,
// by a line "-- popup" and that window's tree (a test and screenshot aid).
constexpr const char* kUiDumpVariable = "QEV_CONNECT_UI_DUMP";

// The wake event as the single instance's receiving thread pushes it: only
// between SDL's start and its end.
class Waker {
public:
    void set(uint32_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        type_ = type;
    }
    void push() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (type_ == 0) return;
        SDL_Event event{};
        event.type = type_;
        SDL_PushEvent(&event);
    }

private:
    std::mutex mutex_;  // guards type_, and SDL's life against a push from another thread
    uint32_t type_ = 0;
};

void take_over_former_folder(const std::string& new_dir) {
    const std::string old_dir = default_config_dir("vorn-remote");
    struct stat st {};
    if (::stat(old_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    {
        // A running instance of the former product on that folder is asked
        // to give way; none running, this start simply succeeds.
        SingleInstance former;
        former.start(old_dir, "show", kBuildTag, "vorn-remote");
    }
    std::string error;
    if (take_over_folder(old_dir, new_dir, error) == TakeOver::failed)
        std::fprintf(stderr, "settings from vorn-remote: %s\n", error.c_str());
}

void set_window_icon(SDL_Window* window) {
    if (!window) return;
    std::vector<uint32_t> pixels = render_app_icon(64, false);
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), 64, 64, 32, 64 * 4, SDL_PIXELFORMAT_ARGB8888);
    if (!surface) return;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}

// Whether everything the kit had to lay out and draw is in the window.
bool display_drawn(const ui::Window& window) {
    const ui::kit::Display* display = window.display();
    return display && !display->layout_dirty() && display->invalid_areas().empty();
}

std::string window_tree(const ui::Window& window) {
    const ui::kit::Display* display = window.display();
    if (!display) return std::string();
    std::string text = display->active_screen() ? display->active_screen()->dump() : std::string();
    return text + display->top_layer()->dump();
}

// The pop-up window when it shows and has a display, else null.
const ui::Window* shown_popup(const ui::App& app) {
    return app.banner_mode != 0 && app.banner_window && app.banner_window->display() ? app.banner_window.get()
                                                                                       : nullptr;
}

// Writes the dump file when the main window presented a fully drawn frame or
// the pop-up window's tree changed (it was shown, hidden or redrawn): the
// file then always holds what the windows show. Nothing is written while a
// window still has drawing to do. The pop-up window's tree is small; it is
// only made while that window shows and a dump is asked for.
class UiDump {
public:
    explicit UiDump(std::string path) : path_(std::move(path)) {}

    void after_present(const ui::App& app, const ui::Window& main_window, bool main_presented) {
        if (path_.empty()) return;
        const ui::Window* popup = shown_popup(app);
        if (popup && !display_drawn(*popup)) return;
        std::string popup_text = popup ? "-- popup\n" + window_tree(*popup) : std::string();
        if (!main_presented && popup_text == popup_text_) return;
        if (!display_drawn(main_window)) return;
        write_file_atomic(path_, window_tree(main_window) + popup_text);
        popup_text_ = std::move(popup_text);
    }

private:
    std::string path_;
    std::string popup_text_;  // as the file last showed it
};

// One batch of SDL events, waited for up to wait_ms and then drained;
// answers whether the loop is to end (SDL's quit event or the App's answer
// to closing the main window).
bool handle_events(ui::App& app, ui::Window& window, uint32_t wait_ms) {
    bool end = false;
    SDL_Event event;
    if (!SDL_WaitEventTimeout(&event, static_cast<int>(wait_ms))) return end;
    do {
        const uint32_t main_id = window.sdl_window() ? SDL_GetWindowID(window.sdl_window()) : 0;
        if (event.type == SDL_QUIT) {
            end = true;
        } else if (event.type == SDL_WINDOWEVENT && event.window.windowID == main_id) {
            if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                window.resize(event.window.data1, event.window.data2);
            else if (event.window.event == SDL_WINDOWEVENT_CLOSE && app.on_main_window_close())
                end = true;
        }
        app.handle_event(event);
    } while (SDL_PollEvent(&event));
    return end;
}

// The event loop: runs until SDL's quit event, the App's answer to closing
// the main window, or the App's quit.
void run_loop(ui::App& app, ui::Window& window, ui::kit::Kit& kit, SingleInstance& instance) {
    const char* dump_path = std::getenv(kUiDumpVariable);
    UiDump dump(dump_path ? dump_path : "");
    uint32_t wait_ms = 0;
    bool end = false;
    while (!end) {
        end = handle_events(app, window, wait_ms);
        std::string command;
        while (instance.next_command(command)) app.handle_instance_command(command);
        app.tick();
        if (app.quit) break;
        wait_ms = loop_wait_ms(kit.timer_handler());
        const bool presented = window.present();
        app.present_popups();
        dump.after_present(app, window, presented);
    }
}

// The agent holds its reload event before it reads the settings: a service
// command that changes them between this read and the main loop's first
// turn (as "set-password" right after "install" does) is then taken at that
// turn instead of being lost until the next start. Null when not the agent
// or when the event could not be had yet (the loop's first turn tries again).
std::unique_ptr<NamedEventWaiter> hold_reload_event(const StartPlan& plan) {
    std::unique_ptr<NamedEventWaiter> reload_event;
    if (plan.agent) {
        reload_event = std::make_unique<NamedEventWaiter>("Global\\QEVConnectReload");
        if (!reload_event->ok()) reload_event.reset();
    }
    return reload_event;
}

void load_start_settings(Settings& settings, const StartPlan& plan) {
    // The agent's unattended password is protected with the machine's key;
    // a user's folder never holds one.
    if (plan.agent)
        load_settings(settings, plan.config_dir, machine_data_dir() + "/secret.key");
    else
        load_settings(settings, plan.config_dir, kMachineSecretKeyPath, SettingsFolder::user);
}

// Checks the configuration folder before anything in it is read, and makes
// it (checked again) before the log is written into it. The reason goes to
// standard error as the program was started with.
bool check_folder(const StartPlan& plan, bool make) {
    std::string error;
    if (make ? make_config_dir(plan.config_dir, error) : check_start_folder(plan.config_dir, error)) return true;
    std::fprintf(stderr, "configuration folder: %s\n", error.c_str());
    return false;
}

// Reads the command line over the settings. Answers the exit code when the
// program is to end here (help shown, or a usage error), else -1. The usage
// text goes to the standard error the program was started with, where
// whoever typed the command sees it.
int read_start_options(int argc, char* argv[], const StartPlan& plan, Options& options, Settings& settings,
                       RunValues& values) {
    values.language = settings.language;
    std::string error;
    switch (read_options(argc, argv, options, settings, values, error)) {
        case OptionsOutcome::run: break;
        case OptionsOutcome::help: return 0;
        case OptionsOutcome::usage: return 2;
    }
    options.config_dir = plan.config_dir;
    if (options.session && !apply_session_mode(options)) {
        print_usage();
        return 2;
    }
    return -1;
}

// Answers false when another instance took this start's command, so this
// one ends. A session window runs beside its main window: it takes no part
// in the single instance.
bool join_single_instance(const StartPlan& plan, const Options& options, SingleInstance& instance, Waker& waker) {
    if (options.session) return true;
    instance.set_wake([&waker] { waker.push(); });
    return instance.start(plan.config_dir, start_command(options), kBuildTag, plan.instance_name);
}

bool load_identity(Options& options, const StartPlan& plan) {
    std::string error;
    options.identity = tls::Identity::load_or_create(plan.config_dir, error, machine_string());
    if (options.identity) return true;
    std::fprintf(stderr, "identity: %s\n", error.c_str());
    return false;
}

// Starts SDL's video and events; on failure SDL is ended again. The agent
// leaves the console's screen saver alone: it shows no window of its own to
// keep awake, and the screen saver's inhibition goes over the session bus.
bool start_sdl(bool agent) {
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (agent) SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return false;
    }
    if (!video_driver_usable(SDL_GetCurrentVideoDriver(), std::getenv("SDL_VIDEODRIVER"))) {
        std::fprintf(stderr, "SDL: no display to show the window on (is DISPLAY set?)\n");
        SDL_Quit();
        return false;
    }
    SDL_SetHint("SDL_QUIT_ON_LAST_WINDOW_CLOSE", "0");
    return true;
}

// Milliseconds since the call, for the kit's timers.
std::function<uint64_t()> steady_ms_clock() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
}

// Creates the main window attached to the kit, or null (reported) when it
// cannot be made. The agent has no main window on the display: its kit
// display draws into memory only, and only the pop-up window shows.
std::unique_ptr<ui::Window> open_main_window(ui::kit::Kit& kit, const Options& options, const RunValues& values) {
    const std::string title = window_title(options.connect, options.session);
    const WindowSize size = window_size(values.width, values.height, options.session);
    auto window = std::make_unique<ui::Window>();
    if (options.agent) {
        window->create_offscreen(size.width, size.height);
        window->attach(kit);
        return window;
    }
    const uint32_t flags = SDL_WINDOW_RESIZABLE | (options.background ? SDL_WINDOW_HIDDEN : 0);
    std::string error;
    if (!window->create(size.width, size.height, title.c_str(), error, flags, SDL_WINDOWPOS_CENTERED,
                        SDL_WINDOWPOS_CENTERED)) {
        std::fprintf(stderr, "display: %s\n", error.c_str());
        return nullptr;
    }
    window->attach(kit);
    set_window_icon(window->sdl_window());
    return window;
}

int run(int argc, char* argv[], SingleInstance& instance, Waker& waker) {
    // Folder, mode and the former product's folder.
    const StartPlan plan = plan_start(argc, argv, default_config_dir("qev-connect"), machine_data_dir());
    // The agent runs as root on the console's display: nothing it loads may
    // look for a session bus there, however it was started.
    if (plan.agent) keep_off_session_bus();
    // Where the single instance and the usage link meet when the shared
    // runtime folder is not ours.
    RuntimePlaces places;
    places.own_folder = plan.config_dir;
    set_runtime_places(places);
    if (plan.take_over) take_over_former_folder(plan.config_dir);
    if (!check_folder(plan, false)) return 1;

    // Settings and options.
    Settings settings;
    std::unique_ptr<NamedEventWaiter> reload_event = hold_reload_event(plan);
    load_start_settings(settings, plan);
    const Settings stored = settings;
    Options options;
    RunValues values;
    const int early_exit = read_start_options(argc, argv, plan, options, settings, values);
    if (early_exit >= 0) return early_exit;
    // The agent acts as the user at the seat where files and command lines
    // are concerned.
    set_agent_mode(options.agent);

    // From here on every diagnostic line goes to the log.
    if (!check_folder(plan, true)) return 1;
    open_log(plan.log_path, plan.agent);

    if (!join_single_instance(plan, options, instance, waker)) return 0;

    av_log_set_level(AV_LOG_WARNING);
    ui::set_language(values.language);

    if (!load_identity(options, plan)) return 1;
    if (!start_sdl(options.agent)) return 1;
    // SDL's handlers turn SIGTERM and SIGINT into its quit event, which a
    // busy turn of the loop takes late: the guard ends the program anyway.
    const TerminationTimes guard_times = termination_times(std::getenv("QEV_CONNECT_TERMINATION_MS"));
    install_termination_guard(guard_times.grace, guard_times.teardown);

    ui::kit::Kit kit(steady_ms_clock());
    kit.set_default_font(&ui::theme::font_default());

    auto window = open_main_window(kit, options, values);
    if (!window) {
        SDL_Quit();
        return 1;
    }
    const uint32_t wake_event = SDL_RegisterEvents(1);
    const WindowSize minimum = minimum_window_size(options.session);
    if (window->sdl_window()) SDL_SetWindowMinimumSize(window->sdl_window(), minimum.width, minimum.height);

    auto app = std::make_unique<ui::App>(*window, options, settings, stored, wake_event);
    if (options.agent) app->agent_reload_event = std::move(reload_event);
    waker.set(wake_event);

    run_loop(*app, *window, kit, instance);
    termination_guard_loop_ended();

    app.reset();
    window.reset();
    waker.set(0);
    SDL_Quit();
    return 0;
}

}  // namespace
}  // namespace remote

#if defined(__SANITIZE_ADDRESS__)
// SDL's X11 driver loads libdbus (input methods, screen saver), whose global
// allocations stay until dbus_shutdown(), which SDL leaves alone. The leak
// checker of the sanitizer build skips those; every other leak still counts.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
#endif

int main(int argc, char* argv[]) {
    // Declared first, released last: the single instance outlives everything
    // else, and its receiving thread stops pushing before SDL ends.
    remote::SingleInstance instance;
    remote::Waker waker;
    return remote::run(argc, argv, instance, waker);
}
