// The desktop application's side of the background service: the watch that
// follows the service and its agent (while the agent hosts this computer,
// the App hosts nothing itself and shows the agent's ID and password), the
// service program's commands on a worker thread, and the service card of
// the settings page.
#include <SDL.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "service/service_backend.h"
#include "service/service_data.h"
#include "ui/app.h"
#include "ui/home_page.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

// Passed to posix_spawn, so the service program inherits this process's environment.
extern char** environ;

namespace remote::ui {

using kit::Obj;

namespace {

// The channel name agent_client.connect is given when it looks for the agent.
constexpr const char* kAgentChannel = "QEVConnectAgent";
constexpr const char* kServiceProgram = "qev-connect-service";
// Marks service_result as "no result yet". A worker whose program really returns -100 reports
// -101, so a finished command is never taken for a running one.
constexpr int32_t kNoResult = -100;
// The result when the program cannot be found or spawned. service_result_text turns it into the
// "missing" message.
constexpr int32_t kNotStarted = -2;
// How often the watch asks for the service's state, and how long it waits between attempts to
// connect to the agent.
constexpr int64_t kPollUs = 1'000'000;
constexpr int64_t kConnectRetryUs = 2'000'000;
// Message kinds on the agent channel: status records come from the agent, and one-byte commands go
// to it.
constexpr uint8_t kStatusMessage = 1;
constexpr uint8_t kCommandMessage = 2;
// Compared with std::string::size, so it counts bytes, not characters.
constexpr size_t kMinPasswordBytes = 8;

// Masked placeholders. The six-mark one hides the agent's password; the eight-mark one stands for
// an unattended password and is the hint in the password field.
constexpr const char* kSixBullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
constexpr const char* kEightBullets =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Changes the flag only when the visibility actually differs; a null object is ignored.
void show(Obj* o, bool shown) {
    if (o != nullptr && o->has_flag(kit::kFlagHidden) == shown) o->set_flag(kit::kFlagHidden, !shown);
}

// The text is set only when it changed, so each watch turn does not reset labels whose text is the
// same.
void put_text(kit::Label* l, const std::string& text) {
    if (l != nullptr && l->text() != text) l->set_text(text);
}

void put_bg(Obj* o, kit::Color c) {
    if (o == nullptr || o->get_style_bg_color() == c) return;
    // Setting the style alone is followed by an explicit invalidate, so the object is redrawn with
    // its new colour.
    o->set_style_bg_color(c);
    o->invalidate();
}

// Ends the main loop's wait: one event of the App's wake type.
void push_wake(uint32_t type) {
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string own_folder() {
    char buffer[PATH_MAX];
    // readlink does not write a terminating null, so got is used as the length. Any failure gives
    // an empty folder.
    const ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (got <= 0) return {};
    const std::string path(buffer, static_cast<size_t>(got));
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Starts the program with the arguments (no shell), input on its standard
// input through a socket (so a program that ends early raises no SIGPIPE
// here) and its output thrown away; its messages go to our log. Returns its
// exit code, 1 when that cannot be read, kNotStarted when it did not start.
int run_service_program(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    int pair[2];
    // SOCK_CLOEXEC keeps both ends out of the child except pair[1], which the file action copies
    // onto the child's standard input.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return kNotStarted;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    // Standard error is left alone, so the program's messages reach whatever this process writes
    // its log to.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty signal mask and default handlers for every signal, so the child does not inherit
    // signals this process blocks or ignores.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        return kNotStarted;
    }
    for (size_t done = 0; done < input.size();) {
        // MSG_NOSIGNAL turns a write to a child that already ended into an error instead of
        // SIGPIPE. A zero or failed write stops the input, but the child is still waited for.
        const ssize_t n = ::send(pair[0], input.data() + done, input.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(pair[0]);
    int status = 0;
    // waitpid is retried after EINTR; any other failure counts as exit code 1. A child killed by a
    // signal also gives 1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The worker's body: the result is left for the watch, which the wake
// event makes turn at once.
void service_command_worker(std::atomic<int32_t>& result, uint32_t wake_event, std::vector<std::string> args,
                            std::string input) {
    const std::string program = App::service_program_path();
    // An empty path means no executable program was found; the result is then kNotStarted without
    // trying to spawn.
    int code = program.empty() ? kNotStarted : run_service_program(program, args, input);
    if (code == kNoResult) code = kNoResult - 1;
    // The result is stored before the wake is pushed, so the watch finds it when the wake makes it
    // run.
    result.exchange(code);
    push_wake(wake_event);
}

}  // namespace

// ---------------------------------------------------------------- commands

std::string App::service_program_path() {
    // The copy beside this executable wins over the installed one. If neither is executable, the
    // path is empty.
    const std::string beside = own_folder() + "/" + kServiceProgram;
    if (executable(beside)) return beside;
    const std::string installed = install_dir() + "/" + kServiceProgram;
    if (executable(installed)) return installed;
    return {};
}

void App::run_service_command(std::vector<std::string> args, const std::string& done_text, const std::string& input) {
    // One command at a time. A finished worker still counts as busy until watch_service joins it.
    if (service_worker.joinable()) {
        toast(tr("Please wait for the last step to finish."));
        return;
    }
    service_done_text = done_text;
    // Reset before the thread starts, so the watch does not take an old code for this command's
    // result.
    service_result = kNoResult;
    try {
        service_worker = std::thread(service_command_worker, std::ref(service_result), wake_event, std::move(args), input);
    } catch (const std::system_error&) {
        // A thread that cannot be created reports the generic failure, code 1.
        toast(service_result_text(1));
    }
}

std::string App::service_result_text(int code) const {
    switch (code) {
        case 0: return service_done_text;
        // Codes 2 and 5 are exit codes of the service program. Code 1, kNotStarted's neighbours
        // and any other code fall to the generic message.
        case 2: return tr("The password needs at least 8 characters.");
        case 5: return tr("Administrator rights are needed for that.");
        case kNotStarted: return tr("qev-connect-service is missing beside this program.");
        default: return tr("That did not work (see service.log in /var/lib/qev-connect).");
    }
}

void App::join_service_worker() {
    // Blocks until a running command ends.
    if (service_worker.joinable()) service_worker.join();
}

// ---------------------------------------------------------------- the watch

void App::take_service_state() {
    if (!service_probe) return;
    const std::optional<ServiceProbe::Answer> answer = service_probe->take();
    if (!answer) return;
    // For example, a command ends and ask() returns question 7, so service_card_question becomes
    // 7. An answer to question 6 then leaves the card alone; the answer to 7 renews it and clears
    // the mark to 0.
    const bool renew_card = service_card_question != 0 && answer->question >= service_card_question;
    if (renew_card) service_card_question = 0;
    apply_service_state(answer->state, renew_card);
}

void App::apply_service_state(ServiceState state, bool renew_card) {
    service_running_seen = state == ServiceState::running;
    const bool installed = state != ServiceState::not_installed;
    // The card is rebuilt only when asked to be, or when installed or not changes; only the
    // running flag changes on other answers.
    if (renew_card || installed != service_installed) {
        service_installed = installed;
        refresh_service_status();
    }
}

void App::watch_service(int64_t now) {
    // One turn: take a finished command's result, read the agent's events, poll at most once a
    // second, apply the probe's answer, then derive service_hosts and hand hosting over.
    const bool hosted_before = service_hosts;

    bool renew_card = false;
    // A stored result means the worker has finished its work, so the join here does not wait for
    // the program.
    if (service_worker.joinable() && service_result.load() != kNoResult) {
        service_worker.join();
        // The exchange puts kNoResult back for the next command.
        const int code = service_result.exchange(kNoResult);
        toast(service_result_text(code));
        renew_card = true;
    }

    bool replaced = false;
    for (const local::Event& event : agent_client.take_events()) {
        if (event.disconnected) {
            // A lost connection clears the agent's record; a status payload that cannot be parsed
            // is ignored.
            agent_status = AgentStatus{};
        } else if (event.kind == kStatusMessage) {
            if (std::optional<AgentStatus> record = parse_agent_status(event.payload)) {
                agent_status = *record;
                replaced = true;
            }
        }
    }

    const bool first = !service_polled;
    // A poll happens on the first turn, right after a command finishes, and otherwise once kPollUs
    // has passed.
    const bool poll = first || renew_card || now - service_polled_us >= kPollUs;
    if (poll) {
        service_polled = true;
        service_polled_us = now;
        // A connection to the agent is tried on a poll only while it is not connected, and then at
        // most once per kConnectRetryUs.
        if (!agent_client.connected() && (!agent_connect_tried || now - agent_connect_tried_us >= kConnectRetryUs)) {
            agent_connect_tried = true;
            agent_connect_tried_us = now;
            std::string error;
            if (agent_client.connect(kAgentChannel, true, error)) {
                // A new connection starts with an empty record until the agent sends its status.
                agent_status = AgentStatus{};
                // The agent's news turns the loop at once.
                agent_client.set_wake([type = wake_event] { push_wake(type); });
            }
        }
        // The default query builds a backend and asks for its state. An injected query is kept.
        if (!service_state_query) service_state_query = [] { return make_service_backend()->state(); };
        if (first) {
            // At start, before the loop runs, the answer decides whether the
            // App hosts itself: asked here once.
            apply_service_state(service_state_query(), true);
        } else {
            // The probe is created on the first poll after the start, and its answers arrive
            // through take_service_state. Its wake makes the loop turn as soon as one is ready.
            if (!service_probe)
                service_probe =
                    std::make_unique<ServiceProbe>(service_state_query, [type = wake_event] { push_wake(type); });
            const uint64_t question = service_probe->ask();
            // A renewal after a command waits for the answer to this question, not an older one.
            if (renew_card) service_card_question = question;
        }
    }
    take_service_state();
    // Whatever the events left, no record is kept without a connection.
    if (!agent_client.connected()) agent_status = AgentStatus{};
    // The agent counts as hosting when the service was last seen running or the agent channel is
    // connected.
    service_hosts = service_running_seen || agent_client.connected();
    if (replaced) {
        // The account step reads the new record at once.
        account_next_poll_us = 0;
        // Only a record changing while hosting continues is handled here; a start or end of
        // hosting refreshes the device below.
        if (hosted_before && service_hosts) refresh_this_device();
    }

    if (service_hosts && host) {
        // The computer is hosted by the agent alone.
        host.reset();
        // The switch is cleared together with the App's own host, which stays reset while
        // service_hosts is true.
        if (home.access_switch) home.access_switch->remove_state(kit::kStateChecked);
    }
    if (service_hosts != hosted_before) {
        // The switch showed the agent's hosting; nothing of ours hosts now.
        if (!service_hosts && !host && home.access_switch) home.access_switch->remove_state(kit::kStateChecked);
        refresh_service_status();
        refresh_this_device();
    }
}

bool App::send_agent_command(uint8_t command) {
    // The command goes as a one-byte payload. The result is false when the agent is not connected
    // or the send fails.
    return agent_client.connected() && agent_client.send(kCommandMessage, std::string(1, static_cast<char>(command)));
}

// ---------------------------------------------------------------- this device

bool App::show_service_device() {
    // False means the App shows its own host: this is the agent's process or the agent does not
    // host. The switch is enabled again for that case.
    if (options.agent || !service_hosts) {
        if (home.access_switch) home.access_switch->remove_state(kit::kStateDisabled);
        return false;
    }
    if (home.access_switch) {
        // Checked and disabled: hosting belongs to the agent, so the switch cannot be turned off
        // from here.
        home.access_switch->add_state(kit::kStateChecked);
        home.access_switch->add_state(kit::kStateDisabled);
    }
    show(home.access_hint, false);
    show(home.details, true);

    HostStatus shown;
    shown.id = agent_status.id;
    shown.link_state = agent_status.server_state;
    show_server_state(&shown);
    // The agent shows its own consent dialog and banner.
    const HostStatus none;
    // Passing an empty status hides the App's own consent request and banner.
    show_consent_request(&none);
    show_controlled_banner(&none);

    put_text(home.id_caption, tr("This computer's ID (system service)"));
    // The font is set only when it differs, as with put_text and put_bg.
    if (home.id_value && home.id_value->get_style_text_font() != &theme::font_xl())
        home.id_value->set_style_text_font(&theme::font_xl());
    put_text(home.id_value, grouped_id(agent_status.id));
    show(home.copy_button, !agent_status.id.empty());
    // The dot is green only when the server state is "online"; every other state shows amber.
    put_bg(home.heading_dot, agent_status.server_state == "online" ? theme::green : theme::amber);

    put_text(home.network_line, tr("System service"));
    put_text(home.detail_line, agent_status.viewer.empty() ? std::string(tr("Reachable at the sign-in screen too"))
                                                           : tr("Connected now: ") + agent_status.viewer);

    // An unattended password is never shown, only eight masking marks. The approval-mode controls
    // show only when unattended access is off.
    if (agent_status.unattended) {
        put_text(home.password_caption, tr("Unattended access password"));
        put_text(home.password_value, kEightBullets);
    } else {
        put_text(home.password_caption, tr("Access password"));
        put_text(home.password_value, password_hidden ? std::string(kSixBullets) : agent_status.password);
    }
    show(home.renew_button, false);
    show_approval_mode(!agent_status.unattended);
    show(home.access_error, false);
    return true;
}

// ---------------------------------------------------------------- the service card

namespace {

// A row of the card: the title and its description at the left (the
// description label is returned through description), the controls after.
Obj* service_row(Obj* parent, const char* title, const char* text, kit::Label** description) {
    Obj* r = row(parent, 16);
    r->set_width(kit::pct(100));
    r->set_style_min_height(58);
    r->set_style_pad_ver(8);
    Obj* texts = column(r, 2);
    // A width of 1 plus grow 1 makes the text column take the row's leftover width, so long
    // descriptions wrap instead of pushing the controls out.
    texts->set_width(1);
    texts->set_flex_grow(1);
    full_width(label(texts, tr(title), theme::font_body_medium(), theme::text));
    kit::Label* d = full_width(label(texts, tr(text), theme::font_body(), theme::text_4));
    if (description) *description = d;
    return r;
}

Obj* row_button(Obj* parent, const char* text) {
    Obj* b = secondary_button(parent, tr(text));
    b->set_height(36);
    return b;
}

}  // namespace

void App::build_service_section(Obj* parent) {
    // Cleared first, so no pointers from an earlier build of the card remain.
    service_card = ServiceCardUi{};
    Obj* c = card(parent, 10, 0);
    c->set_width(kit::pct(100));
    c->set_style_pad_hor(16);
    c->set_style_pad_top(6);
    c->set_style_pad_bottom(4);
    c->set_flex_flow(kit::FlexFlow::Column);
    kit::Label* h = heading(c, tr("System service"), theme::text_4);
    h->set_style_margin_top(10);
    h->set_style_margin_bottom(4);
    service_card.card = c;

    Obj* run = service_row(c, "Run as a system service",
                           "Reachable before anyone signs in and at the lock screen; one ID for this computer",
                           &service_card.status_line);
    service_card.install_button = row_button(run, "Install");
    on_click(service_card.install_button, [this] { service_install_clicked(); });

    service_card.password_row = service_row(
        c, "Unattended access password",
        "Connect without anyone approving, with this password (at least 8 characters); empty = off", nullptr);
    service_card.password_field =
        text_field(service_card.password_row, kEightBullets, true, theme::font_body_medium(), 36);
    service_card.password_field->set_width(160);
    service_card.password_field->set_flex_grow(0);
    // Registered as a text input.
    register_input(service_card.password_field);
    on_click(row_button(service_card.password_row, "Set"), [this] { service_password_clicked(); });

    service_card.settings_row =
        service_row(c, "Use these settings in the service", "Approval, clipboard, connection and picture settings above",
                    nullptr);
    on_click(row_button(service_card.settings_row, "Apply"), [this] { service_apply_clicked(); });

    refresh_service_status();
}

void App::refresh_service_status() {
    // Nothing to update until build_service_section has run.
    if (service_card.card == nullptr) return;
    set_button_text(service_card.install_button, tr(service_installed ? "Uninstall" : "Install"));
    const char* state = !service_installed ? "Not installed: reachable only while you are signed in and this app runs"
                        : service_hosts    ? "Installed and running"
                                           : "Installed, not running yet";
    put_text(service_card.status_line, tr(state));
    // The password and settings rows apply only to an installed service, so they are hidden
    // otherwise.
    show(service_card.password_row, service_installed);
    show(service_card.settings_row, service_installed);
}

void App::service_install_clicked() {
    if (service_installed)
        run_service_command({"uninstall"}, tr("The service was removed. This computer keeps its ID."));
    else
        run_service_command({"install", "--from-config", options.config_dir}, tr("The service is installed and running."));
}

void App::service_password_clicked() {
    if (service_card.password_field == nullptr) return;
    const std::string password = service_card.password_field->text();
    // The field is emptied at once, so the password does not stay in it whatever follows.
    service_card.password_field->set_text("");
    if (password.empty()) {
        run_service_command({"clear-password"}, tr("Unattended access is off."));
    } else if (password.size() < kMinPasswordBytes) {
        toast(tr("The password needs at least 8 characters."));
    } else {
        // On standard input only: a command line is visible to every user.
        run_service_command({"set-password", "-"}, tr("Unattended access password set."), password + "\n");
    }
}

void App::service_apply_clicked() {
    run_service_command({"import-settings", "--from-config", options.config_dir},
                        tr("The service uses these settings from its next session."));
}

}  // namespace remote::ui
