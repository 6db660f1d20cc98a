// The agent: the copy of the program that the background service keeps
// running as root on the seat's display. It hosts this computer with the
// machine folder's settings, ends or reloads its settings when the service
// signals it, and tells the desktop applications of signed-in users its ID,
// password and state over the agent channel.
#include <SDL.h>
#include <unistd.h>

#include "app/agent_status.h"
#include "app/platform.h"
#include "app/settings.h"
#include "ui/app.h"

namespace remote::ui {

namespace {

constexpr const char* kAgentChannel = "QEVConnectAgent";
constexpr const char* kQuitEvent = "Global\\QEVConnectAgentQuit";
constexpr const char* kReloadEvent = "Global\\QEVConnectReload";
constexpr const char* kBuild = "43a854b";

constexpr int64_t kChannelRetryUs = 5'000'000;
constexpr int64_t kHostRetryUs = 5'000'000;
constexpr int64_t kStatusPeriodUs = 200'000;
// A refresh asked for over the channel starts a query at most this often.
constexpr int64_t kRefreshSpacingUs = 10'000'000;

// Messages on the agent channel.
constexpr uint8_t kStatusMessage = 1;
constexpr uint8_t kCommandMessage = 2;

// One waiter for a named event, or null with error set when it cannot be
// made now.
std::unique_ptr<NamedEventWaiter> make_event(const char* name, std::string& error) {
    auto event = std::make_unique<NamedEventWaiter>(name);
    if (event->ok()) return event;
    error = event->error();
    return nullptr;
}

}  // namespace

std::string App::machine_secret_key_path() { return machine_data_dir() + "/secret.key"; }

void App::agent_tick(int64_t now) {
    agent_make_events();
    agent_start_channel(now);
    agent_take_channel_events(now);
    agent_start_pending_command();
    if (agent_quit_event && agent_quit_event->take()) quit = true;
    if (agent_reload_event && agent_reload_event->take()) agent_reload();
    agent_keep_hosting(now);
    agent_send_status(now);
}

// A missing event is made again on every turn; a held one is never made
// again.
void App::agent_make_events() {
    if (agent_quit_event && agent_reload_event) return;
    std::string error;
    if (!agent_quit_event) agent_quit_event = make_event(kQuitEvent, error);
    if (!agent_reload_event) agent_reload_event = make_event(kReloadEvent, error);
    if (agent_quit_event && agent_reload_event)
        agent_event_log.worked();
    else
        agent_event_log.failed(error);
}

void App::agent_start_channel(int64_t now) {
    if (agent_server.running()) return;
    if (agent_channel_tried && now - agent_channel_tried_us < kChannelRetryUs) return;
    agent_channel_tried = true;
    agent_channel_tried_us = now;
    // System mode: the server talks only with root and the user signed in
    // at the seat, whatever else reaches the socket.
    std::string error;
    if (!agent_server.start(kAgentChannel, true, error)) {
        agent_channel_log.failed(error);
        return;
    }
    agent_channel_log.worked();
    // A new peer or command turns the loop at once.
    agent_server.set_wake([type = wake_event] {
        SDL_Event event{};
        event.type = type;
        SDL_PushEvent(&event);
    });
}

void App::agent_take_channel_events(int64_t now) {
    for (const local::Event& event : agent_server.take_events()) {
        if (event.connected) {
            agent_status_text.clear();  // every peer, the new one too, gets the status now
            continue;
        }
        if (event.disconnected || event.kind != kCommandMessage || event.payload.size() != 1) continue;
        const auto command = static_cast<uint8_t>(event.payload[0]);
        if (command < 1 || command > 3) continue;
        agent_account_command(command, now);
        if (command != 3) agent_status_text.clear();
    }
}

// The service program changed the machine folder's settings: the host is
// made anew with them, at once or when nobody is connected or waiting. They
// are the file's, so they are no changes of this process to write back.
void App::agent_reload() {
    Settings fresh;
    load_settings(fresh, options.config_dir, machine_secret_key_path());
    settings = fresh;
    saved_settings = fresh;
    restart_access();
    if (!access_restart_pending) agent_status_text.clear();
}

void App::agent_keep_hosting(int64_t now) {
    if (host || now - agent_host_tried_us <= kHostRetryUs) return;
    agent_host_tried_us = now;
    set_access(true);
}

// Link and leave run on the account worker and answer in the next status,
// as does a refused one (its reason becomes the account error). A refresh is
// a plain query, started at most every 10 s; a refused one is dropped.
void App::agent_account_command(uint8_t command, int64_t now) {
    std::string reason;
    if (command == kAccountLink || command == kAccountLeave) {
        account_error.clear();
        if (!can_link_account(reason))
            account_error = reason;
        else if (!account_busy && !account_worker_running())
            start_account_request(command);
        else if (!account_busy)
            agent_pending_command = command;  // after the background query on the worker
        return;
    }
    if (command != 3) return;
    if (agent_refreshed && now - agent_refresh_us < kRefreshSpacingUs) return;
    if (account_busy || account_worker_running() || !can_link_account(reason)) return;
    agent_refreshed = true;
    agent_refresh_us = now;
    start_account_request(kAccountQuery);
}

// A link or leave that came while a background query ran starts as soon as
// the worker is free; dropping it would leave the user waiting for nothing.
void App::agent_start_pending_command() {
    if (agent_pending_command == 0 || account_worker_running()) return;
    const int kind = agent_pending_command;
    agent_pending_command = 0;
    start_account_request(kind);
    agent_status_text.clear();
}

AgentStatus App::agent_status_record(int64_t now) const {
    AgentStatus s;
    s.build = kBuild;
    s.pid = static_cast<uint32_t>(::getpid());
    s.unattended = !settings.unattended_password.empty();
    if (host) {
        const HostStatus status = host->status();
        s.id = status.id;
        s.server_state = status.link_state;
        if (!s.unattended) s.password = host->password();
        if (status.viewer_connected) s.viewer = status.viewer_name.empty() ? status.viewer_address : status.viewer_name;
    }
    s.account = true;
    s.account_state = !account_answered ? 0 : account_linked ? 2 : 1;
    s.account_email = account_email;
    s.account_workspace = account_workspace;
    s.account_error = account_error;
    s.usage = format_usage(usage);
    if (link_valid_until_us > now) {
        s.link_code = link_code;
        s.link_url = link_url;
        s.link_left_s = static_cast<uint32_t>((link_valid_until_us - now) / 1'000'000);
    }
    return s;
}

void App::agent_send_status(int64_t now) {
    if (now - agent_status_sent_us <= kStatusPeriodUs && !agent_status_text.empty()) return;
    agent_status_sent_us = now;
    const std::string text = format_agent_status(agent_status_record(now));
    if (text == agent_status_text) return;
    agent_status_text = text;
    agent_server.broadcast(kStatusMessage, text);
}

}  // namespace remote::ui
