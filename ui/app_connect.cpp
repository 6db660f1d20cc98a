// The viewer side's flow: a connection starts in a session window of its own
// or, in a session window (or when none can be started), in this process on
// the connect worker; its stages and outcome reach the connecting overlay and
// the session screen; a session ends by the user or by the other side. Also
// the presence poll of the device lists and the main window's watch over its
// session windows (the live usage link).
#include <SDL.h>

#include <cstdio>
#include <string>
#include <vector>

#include "session/viewer_session.h"
#include "ui/app.h"
#include "ui/translate.h"

namespace remote::ui {

namespace {

// "123 456 789" for exactly nine ASCII digits, else the text.
std::string grouped_digits(const std::string& text) {
    if (text.size() != 9) return text;
    for (char c : text)
        if (c < '0' || c > '9') return text;
    return text.substr(0, 3) + " " + text.substr(3, 3) + " " + text.substr(6, 3);
}

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// The name the device book knows the device by: the user's own, else the
// one the host reported last time.
std::string book_name(const DeviceBook& book, const std::string& id) {
    for (const DeviceEntry& e : book.entries())
        if (e.id == id) return e.custom_name.empty() ? e.host_name : e.custom_name;
    return "";
}

}  // namespace

void App::wake() const {
    SDL_Event event{};
    event.type = wake_event;
    SDL_PushEvent(&event);
}

ServerEndpoint App::server_endpoint() const { return ServerEndpoint{settings.server, settings.server_fp}; }

void App::drop_viewer() {
    if (viewer_session && viewer == viewer_session.get()) viewer_session.reset();
    viewer = nullptr;
}

// ---------------------------------------------------------------- starting

bool App::connect_running() const { return connect_worker && connect_worker->running(); }

void App::start_connect(const std::string& address, const std::string& password) {
    if (connect_running() || viewing) return;

    const ConnectTarget entry = parse_connect_target(address);
    if (entry.text.empty()) {
        if (home.connect_error) {
            home.connect_error->set_text(tr(kEmptyTargetText));
            home.connect_error->remove_flag(kit::kFlagHidden);
        }
        focus_input(home.remote_id);
        return;
    }
    if (home.connect_error) home.connect_error->add_flag(kit::kFlagHidden);
    if (!options.agent && !options.session && launch_session_window(entry.text, password)) return;

    target = entry.target();
    target_is_id = !entry.id.empty();
    prepare_connecting(format_id(entry.text), book_name(device_book, target),
                       target_is_id ? tr("The server found the device") : tr("Device reached"),
                       target_is_id ? tr("Through the server, end-to-end encrypted") : tr("Direct, end-to-end encrypted"));
    show_connecting(true);

    auto session = std::make_unique<ViewerSession>();
    session->on_clipboard = [this](const std::string& text) { store_remote_clipboard(text); };
    if (prepare_viewer) prepare_viewer(*session);
    if (!connect_worker) connect_worker = std::make_unique<ConnectWorker>([this] { wake(); });
    connect_started_us = now();
    connect_worker->start(ConnectWorker::Request{entry.text, password, options.identity, server_endpoint()},
                          std::move(session));
}

bool App::launch_session_window(const std::string& address, const std::string& password) {
    std::vector<std::string> args = {"--session", "--config-dir", options.config_dir, "--connect", address,
                                     "--lang",    is_turkish() ? "tr" : "en",         "--server",  settings.server,
                                     "--server-fp", settings.server_fp};
    if (!settings.clipboard) args.push_back("--no-clipboard");
    args.push_back("--live-ref");
    args.push_back(std::to_string(now_unix_ms()));
    int w = 0, h = 0;
    if (main_window.sdl_window()) SDL_GetWindowSize(main_window.sdl_window(), &w, &h);
    if (w >= 640 && h >= 400) {
        args.push_back("--size");
        args.push_back(std::to_string(w) + "x" + std::to_string(h));
    }

    std::string error;
    const bool started = session_program.empty()
                             ? open_session_window(session_windows, address, args, password, error)
                             : open_session_window_program(session_program, session_windows, address, args, password,
                                                           error);
    if (!started) {
        std::fprintf(stderr, "session window: %s\n", error.c_str());
        return false;
    }
    if (home.remote_password) home.remote_password->set_text("");
    focus_input(nullptr);
    toast(tr("The connection opens in a new window"));
    return true;
}

// ---------------------------------------------------------------- the attempt's news

void App::take_connect_results() {
    if (!connect_worker) return;
    ConnectProgress progress = connect_worker->take();
    for (const StageReport& s : progress.stages) update_connecting(s.stage, s.value);
    if (!progress.done) return;

    if (progress.ok && progress.session) {
        show_connecting(false);
        if (home.remote_password) home.remote_password->set_text("");
        // What was on the clipboard before the session is no change to send.
        last_clipboard = local_clipboard_text();
        if (viewer_session && viewer == viewer_session.get()) viewer = nullptr;
        viewer_session = std::move(progress.session);
        viewer = viewer_session.get();
        device_book.record_connection(target, viewer->host_name());
        session_start_s = now_unix_ms() / 1000;
        refresh_devices();
        on_session_connected();
    } else if (progress.error == kCancelledText) {
        show_connecting(false);
        if (options.session) quit = true;
    } else {
        fail_connecting(connect_failure_message(progress.error));
    }
}

void App::cancel_connect() {
    if (connect_running()) {
        connect_worker->cancel();
        return;
    }
    // The overlay shows a failure: its Close.
    if (!overlay.connecting || overlay.connecting->has_flag(kit::kFlagHidden)) return;
    show_connecting(false);
    if (options.session) quit = true;
}

// ---------------------------------------------------------------- the end of a session

void App::end_session(const std::string& reason) {
    if (!viewer) return;
    // The host lets go of every key and button it still holds for us.
    release_held_keys();
    viewer->disconnect("viewer closed the session");
    drop_viewer();
    close_menu();
    finish_session(reason);
    if (options.session) quit = true;
}

void App::end_lost_session() {
    const std::string reason = viewer->end_reason();
    std::string label = grouped_digits(target);
    if (const std::string name = viewer->host_name(); !name.empty()) label = name + " (" + label + ")";
    // The session has ended already: this only joins its threads.
    viewer->disconnect("viewer closed the session");
    drop_viewer();
    finish_session(reason.empty() ? std::string(tr("Session ended."))
                                  : std::string(tr("Session ended: ")) + tr_message(reason));
    if (!options.session) return;

    const std::string notice = capitalised(reason.empty() ? std::string(tr("Session ended.")) : tr_message(reason));
    live_link.report(options.config_dir, false, 0, 0);
    if (live_link.send_notice(label, notice))
        quit = true;
    else
        show_session_ended(label, notice);
}

void App::report_session_over() {
    session_start_ms = 0;
    if (options.session) live_link.report(options.config_dir, false, 0, 0);
}

void App::report_session_inactive() { live_link.report(options.config_dir, false, 0, 0); }

void App::report_session_active(uint64_t bytes) {
    live_link.report(options.config_dir, true, session_start_ms, static_cast<int64_t>(bytes));
}

void App::log_session_usage() {
    if (session_start_s == 0) return;
    usage_log.add(session_start_s, now_unix_ms() / 1000 - session_start_s);
    session_start_s = 0;
}

// ---------------------------------------------------------------- presence

void App::poll_presence(int64_t t) {
    if (!presence_poll) {
        PresencePoll::Query query = presence_query ? presence_query : PresencePoll::server_query(options.identity);
        presence_poll = std::make_unique<PresencePoll>(std::move(query), [this] { wake(); });
    }
    // The devices the lists can show, newest first; not the whole of a large
    // book at every turn.
    std::vector<std::string> ids;
    for (const DeviceEntry& e : device_book.entries()) {
        if (ids.size() == 2 * static_cast<size_t>(kMaxListRows)) break;
        ids.push_back(e.id);
    }
    if (!presence_poll->poll(t, viewing, server_endpoint(), ids)) return;
    presence = presence_poll->presence();
    queue_refresh_devices();
}

void App::clear_presence_poll() {
    if (presence_poll) presence_poll->ask_again();
}

void App::join_workers() {
    connect_worker.reset();
    presence_poll.reset();
}

// ---------------------------------------------------------------- the session windows

void App::update_live_usage(int64_t t) {
    if (!live_usage_step.due(t)) return;
    if (!live_link_started) {
        live_link.serve(options.config_dir);
        live_link_started = true;
    } else {
        live_link.poll();
    }

    const size_t reports = live_link.others().size();
    SDL_Window* window = main_window.sdl_window();
    if (reports > live_reports_seen && !hidden_for_sessions && window &&
        (SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN) == 0) {
        hidden_for_sessions = true;
        if (tray_visible)
            hide_main_window();
        else
            SDL_MinimizeWindow(window);
    }
    live_reports_seen = reports;

    const std::vector<LiveUsageLink::Notice> notices = live_link.take();
    if (hidden_for_sessions && (reports == 0 || !notices.empty())) {
        hidden_for_sessions = false;
        show_main_window();
    }
    if (!notices.empty()) show_session_ended(notices.back().who, notices.back().reason);

    // An ended session window wrote the device book and the usage log.
    if (session_windows.reap()) {
        device_book.load(options.config_dir);
        usage_log.load(options.config_dir);
        thumbnails.clear();
        refresh_devices();
    }
}

}  // namespace remote::ui
