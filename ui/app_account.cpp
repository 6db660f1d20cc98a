// The account section of the settings page and the account state behind it:
// linking by a code, leaving, the account's description, this device's
// connection figures, and the account step that keeps the state and the
// usage snapshot current. Answers come through the host's own server link
// when it is online, else from a one-shot request on the account worker, or,
// while the service's agent hosts this computer, from the agent.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "link/server_link.h"
#include "transport/socket.h"
#include "ui/app.h"
#include "ui/desktop_open.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

using kit::Obj;

namespace {

// Sent with every link-code request as this device's platform.
constexpr const char* kPlatform = "linux";
// Each of the two value cells in a usage row has this fixed width; the name cell takes what is
// left.
constexpr int32_t kValueCellWidth = 96;
// Opacity that dim_when_disabled gives a button in its disabled state.
constexpr kit::Opa kDisabledOpa = 115;

// Accepts null so that parts which were never built can be passed without a check; showing clears
// the hidden flag and hiding sets it.
void set_shown(Obj* o, bool shown) {
    if (o) o->set_flag(kit::kFlagHidden, !shown);
}

// Accepts null, and writes only when the text differs, so the refresh methods can push the same
// text on every account step.
void set_text(kit::Label* l, const std::string& text) {
    if (l && l->text() != text) l->set_text(text);
}

// A button that cannot be pressed now is drawn faded.
void dim_when_disabled(Obj* button) { button->set_style_opa(kDisabledOpa, kit::kStateDisabled); }

// The description label of a settings row: the second label of its text column.
kit::Label* row_description(Obj* row) {
    // Returns null for a missing or empty row; set_text accepts null, so a row without a
    // description is simply never updated.
    if (!row || row->child_count() == 0) return nullptr;
    Obj* texts = row->child(0);
    // Both the presence and the class of the second child are checked before the cast, so a row
    // whose text column holds only a title yields null instead of a wrong cast.
    if (texts->child_count() < 2 || texts->child(1)->class_id() != kit::ClassId::Label) return nullptr;
    return static_cast<kit::Label*>(texts->child(1));
}

// One row of this device's connections: the name taking the free width, two
// value cells of 96 px with right-aligned text.
std::array<kit::Label*, 2> usage_table_row(Obj* parent, const char* name, const std::array<const char*, 2>& cells,
                                           bool header) {
    // Header rows use the small font and a muted colour in every cell; data rows use the body font
    // and the normal text colour in their value cells.
    const kit::Font& font = header ? theme::font_small() : theme::font_body();
    Obj* r = row(parent, 8);
    r->set_width(kit::pct(100));
    kit::Label* n = label(r, tr(name), font, theme::text_3);
    // A width of 1 with flex grow 1 lets the name take all the width the two fixed cells leave,
    // and the dot mode cuts a name that does not fit.
    n->set_width(1);
    n->set_flex_grow(1);
    n->set_long_mode(kit::Label::LongMode::Dot);
    std::array<kit::Label*, 2> out{};
    for (size_t i = 0; i < 2; ++i) {
        // A null cell gives an empty label that refresh_usage_card fills later.
        out[i] = label(r, cells[i] ? tr(cells[i]) : "", font, header ? theme::text_3 : theme::text);
        out[i]->set_width(kValueCellWidth);
        out[i]->set_style_text_align(kit::TextAlign::Right);
        out[i]->set_long_mode(kit::Label::LongMode::Dot);
    }
    return out;
}

// In Turkish every '.' becomes ','; for example "1.5 GB" turns into "1,5 GB".
std::string decimal_comma(std::string text) {
    if (is_turkish()) std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

}  // namespace

// ---------------------------------------------------------------- text forms

std::string format_minutes(int64_t minutes) {
    // Negative input counts as 0. Traces: 45 gives "45 min", 120 gives "2 h", 135 gives "2 h 15
    // min".
    if (minutes < 0) minutes = 0;
    if (minutes < 60) return fill_ab(tr("{a} min"), std::to_string(minutes), "");
    if (minutes % 60 == 0) return fill_ab(tr("{a} h"), std::to_string(minutes / 60), "");
    return fill_ab(tr("{a} h {b} min"), std::to_string(minutes / 60), std::to_string(minutes % 60));
}

// Uses decimal units: 1500 MB becomes 1.5 and prints "1.5 GB", while 999.4 MB prints "999 MB" with
// no decimals.
std::string format_megabytes(double megabytes) {
    char text[48];
    if (megabytes >= 1000)
        std::snprintf(text, sizeof text, "%.1f GB", megabytes / 1000);
    else
        std::snprintf(text, sizeof text, "%.0f MB", megabytes);
    return decimal_comma(text);
}

// The address is checked before any process is spawned. On failure the reason is left in error and
// false is returned; on success the child is handed to reap_aside rather than waited for here.
bool open_in_browser(const std::string& url, std::string& error) {
    if (!is_https_url(url)) {
        error = "not an https address";
        return false;
    }
    const pid_t pid = spawn_opener("xdg-open", url, error);
    if (pid < 0) return false;
    reap_aside(pid);
    return true;
}

// ---------------------------------------------------------------- the section

void App::build_account_settings(Obj* card, Obj* account_row) {
    // Resetting the whole struct drops every widget pointer from an earlier build, so nothing
    // points into a screen that has gone.
    account_ui = AccountUi{};
    AccountUi& ui = account_ui;
    // This may be null when the row has no description label; the later set_text calls accept
    // that.
    ui.description = row_description(account_row);
    ui.button = secondary_button(account_row, tr("Link to account"));
    on_click(ui.button, [this] { on_link_button(); });
    dim_when_disabled(ui.button);

    // The code panel starts hidden; refresh_account shows it only while now() is before
    // link_valid_until_us.
    Obj* panel = column(card, 6);
    ui.code_panel = panel;
    panel->set_width(kit::pct(100));
    panel->set_style_pad_bottom(10);
    full_width(label(panel, tr("Open this address and sign in; then approve the code:"), theme::font_body(),
                     theme::text_4));
    ui.address = full_width(label(panel, "", theme::font_body_medium(), theme::text));
    ui.code = label(panel, "", theme::font_display(), theme::text);
    Obj* buttons = row(panel, 10);
    buttons->set_style_pad_top(6);
    ui.open_button = primary_button(buttons, tr("Open in browser"));
    on_click(ui.open_button, [this] { open_link_address(); });
    dim_when_disabled(ui.open_button);
    ui.cancel_button = secondary_button(buttons, tr("Cancel"));
    on_click(ui.cancel_button, [this] { cancel_link_offer(); });
    set_shown(panel, false);

    build_usage(card);
    // A weak handle to the link button, which refresh_account and refresh_usage_card check to
    // learn whether the section's widgets still exist.
    ui.alive = ui.button->handle();
    account_built = true;
    // A deadline of 0 makes the next account step poll at once instead of waiting a whole
    // interval.
    account_next_poll_us = 0;
    // Fills the section from the state already known, so it does not start out blank.
    refresh_account();
}

void App::build_usage(Obj* card) {
    AccountUi& ui = account_ui;
    Obj* c = column(card, 6);
    ui.usage_card = c;
    c->set_width(kit::pct(100));
    c->set_style_pad_top(4);
    c->set_style_pad_bottom(10);
    Obj* table = column(c, 7);
    ui.usage_table = table;
    table->set_width(kit::pct(100));
    table->set_style_pad_top(10);
    table->set_style_pad_bottom(4);
    // The header's labels are not kept. cells[0..2] hold the time, server-data and local-data
    // rows, and in each row index 0 is today and index 1 is this month.
    usage_table_row(table, "This device's connections", {"Today", "This month"}, true);
    ui.cells[0] = usage_table_row(table, "Time", {nullptr, nullptr}, false);
    ui.cells[1] = usage_table_row(table, "Data through the server", {nullptr, nullptr}, false);
    ui.cells[2] = usage_table_row(table, "Data on the local network", {nullptr, nullptr}, false);
    // Stays hidden until a usage snapshot is present.
    set_shown(c, false);
}

void App::open_link_address() {
    // The address comes from the server or the service's agent: only an
    // https address goes to the browser.
    if (link_url.empty() || !is_https_url(link_url)) return;
    std::string error;
    // A failure is shown as a translated toast; nothing else changes.
    if (!url_opener(link_url, error)) toast(tr_message(error));
}

void App::cancel_link_offer() {
    // Clearing both ends the offer only on this side. refresh_account hides the panel, and the
    // link button is enabled again if nothing else blocks it.
    link_url.clear();
    link_valid_until_us = 0;
    refresh_account();
}

bool App::can_link_account(std::string& reason) const {
    // When the service hosts this computer, this process cannot link on its own and needs the
    // agent. That is possible only once an agent status record has reported account support.
    if (service_hosts && !options.agent) {
        // The agent's account support comes with its status record; until
        // this App reads one, the agent cannot be asked.
        if (agent_status.account) {
            reason.clear();
            return true;
        }
        reason = tr("The service hosts this computer; update it to link it to an account");
        return false;
    }
    // The process's own road needs the ID server to be set.
    if (settings.server.empty()) {
        reason = tr("Needs the ID server (Connection)");
        return false;
    }
    reason.clear();
    return true;
}

void App::refresh_account() {
    // The section may have gone with a screen that was rebuilt without it.
    if (!account_built || account_ui.alive.expired()) return;
    AccountUi& ui = account_ui;
    std::string reason;
    const bool can = can_link_account(reason);
    // The offer is live only while the current time is before its deadline; a cleared or expired
    // deadline hides the panel.
    const bool offer = now() < link_valid_until_us;
    set_shown(ui.code_panel, offer);
    if (offer) {
        // A non-https address leaves the address line blank and the open button disabled, while
        // the code itself is still shown.
        const bool safe = is_https_url(link_url);
        set_text(ui.address, safe ? link_url : "");
        set_text(ui.code, link_code);
        ui.open_button->set_state(kit::kStateDisabled, !safe);
    }

    // Order of precedence: why linking is impossible, then the last error, then the linked
    // account, then the not-linked notice once an answer came, and otherwise "Checking…".
    std::string description;
    if (!can) {
        description = reason;
    } else if (!account_error.empty()) {
        description = tr_message(account_error);
    } else if (account_linked) {
        description = std::string(tr("Linked to")) + " " + account_email;
        // The workspace is added in parentheses only when it is set and differs from the email.
        if (!account_workspace.empty() && account_workspace != account_email)
            description += " (" + account_workspace + ")";
    } else if (account_answered) {
        description = tr(kNotLinkedNotice);
    } else {
        description = tr("Checking…");
    }
    set_text(ui.description, description);

    refresh_usage_card();

    set_button_text(ui.button, account_linked ? tr("Leave account") : tr("Link to account"));
    // Disabled while linking is impossible, while an offer is showing, or while a link or leave is
    // in flight; background queries do not set account_busy.
    ui.button->set_state(kit::kStateDisabled, !can || offer || account_busy);
}

void App::refresh_usage_card() {
    AccountUi& ui = account_ui;
    // Widgets are touched only while the section exists, but the usage page is refreshed either
    // way.
    if (!ui.alive.expired()) {
        set_shown(ui.usage_card, usage.present);
        // The card can show while the table stays hidden, because the table needs
        // usage.has_device.
        set_shown(ui.usage_table, usage.has_device);
        const int64_t seconds[2] = {usage.today_seconds, usage.month_seconds};
        const uint64_t server[2] = {usage.today_server_bytes, usage.month_server_bytes};
        const uint64_t local[2] = {usage.today_local_bytes, usage.month_local_bytes};
        for (size_t i = 0; i < 2; ++i) {
            // Seconds are truncated to whole minutes: 3599 s gives 59, which shows as "59 min".
            set_text(ui.cells[0][i], format_minutes(seconds[i] / 60));
            // Bytes become decimal megabytes: 2'500'000'000 bytes gives 2500 MB, which shows as
            // "2.5 GB".
            set_text(ui.cells[1][i], format_megabytes(static_cast<double>(server[i]) / 1'000'000));
            set_text(ui.cells[2][i], format_megabytes(static_cast<double>(local[i]) / 1'000'000));
        }
    }
    refresh_usage_page();
}

// ---------------------------------------------------------------- requests

void App::on_link_button() {
    std::string reason;
    // A press while a link or leave is in flight, or while linking is impossible, does nothing.
    if (account_busy || !can_link_account(reason)) return;
    account_error.clear();
    // The same button links or leaves, depending on the current state.
    const int kind = account_linked ? kAccountLeave : kAccountLink;
    // Through the agent, busy is held until apply_agent_account sees the answer, or until
    // account_agent_road finds the deadline has passed.
    if (service_hosts && !options.agent) {
        if (send_agent_command(static_cast<uint8_t>(kind))) {
            account_busy = true;
            agent_request_deadline_us = now() + kAgentCommandTimeoutUs;
        } else {
            // This error is shown by the refresh_account call below.
            account_error = "the service did not answer";
        }
    } else {
        // On the own road, the account worker thread does the request.
        start_account_request(kind);
    }
    refresh_account();
}

void App::start_account_request(int kind) {
    // Only one worker can run at a time. A request made while one runs is dropped, not queued.
    if (account_thread_.joinable()) return;
    AccountRequest request;
    // The request carries copies of everything the worker needs, so the thread never reads App's
    // settings.
    request.server = {settings.server, settings.server_fp};
    request.identity = options.identity;
    request.kind = kind;
    request.device_name = computer_name();
    request.wake_event = wake_event;
    // Only a link or a leave marks the account busy; a background query leaves the button usable.
    account_busy = kind != kAccountQuery;
    // The flag is cleared before the thread starts, so account_own_road cannot take a result from
    // an earlier run.
    account_done_.store(false);
    account_kind = kind;
    refresh_account();
    // The thread owns the moved request. It is joined in take_account_result or in
    // join_account_worker.
    account_thread_ = std::thread([this, request = std::move(request)]() mutable { account_worker(std::move(request)); });
}

void App::account_worker(AccountRequest request) {
    AccountResult result;
    // A link fetches a code and an address. Every other kind queries the account status, with the
    // leave flag set only for kAccountLeave.
    if (request.kind == kAccountLink) {
        LinkOffer offer;
        result.ok = request_link_code(request.server, request.identity, request.device_name, kPlatform, kAppVersion,
                                      offer, result.error);
        if (result.ok) {
            result.code = offer.code;
            result.url = offer.url;
            // The server's seconds are clamped to INT32_MAX before narrowing, so a huge value
            // cannot wrap to a negative int.
            result.left_s = static_cast<int>(std::min<uint32_t>(offer.left_s, INT32_MAX));
        }
    } else {
        result.ok = query_account(request.server, request.identity, request.kind == kAccountLeave, result.status,
                                  result.error);
    }
    {
        // The result is stored under the lock before the done flag is set, so a reader that sees
        // the flag also finds the result.
        MutexLock lock(account_lock_);
        account_result_ = std::move(result);
    }
    account_done_.exchange(true);
    // The wake event turns the main loop at once, so the next account step collects the result
    // without waiting.
    SDL_Event wake{};
    wake.type = request.wake_event;
    SDL_PushEvent(&wake);
}

void App::join_account_worker() {
    // Does nothing when no worker thread exists.
    if (account_thread_.joinable()) account_thread_.join();
}

// Any successful status clears the error and marks the account as answered.
void App::apply_account(const AccountStatus& status) {
    account_error.clear();
    account_answered = true;
    account_linked = status.linked;
    account_email = status.email;
    account_workspace = status.workspace;
    usage = status.usage;
    // A status that says linked while an offer is open means the code was approved: the offer is
    // closed and the toast shows once.
    if (status.linked && link_valid_until_us != 0) {
        link_valid_until_us = 0;
        link_url.clear();
        toast(tr("This device is linked to your account"));
    }
}

// ---------------------------------------------------------------- the account step

void App::account_tick(int64_t now) {
    // The agent runs this step even with no section, because its status record carries the account
    // state.
    if (!account_built && !options.agent) return;
    if (service_hosts && !options.agent)
        account_agent_road(now);
    else
        account_own_road(now);
}

void App::take_account_result(int64_t now) {
    // The done flag is set just before the worker returns, so this join waits at most for the
    // thread to finish.
    account_thread_.join();
    AccountResult result;
    {
        MutexLock lock(account_lock_);
        result = std::move(account_result_);
        // The slot is reset so that fields from this result cannot leak into a later one.
        account_result_ = AccountResult{};
    }
    account_busy = false;
    if (result.ok && account_kind == kAccountLink) {
        account_error.clear();
        link_code = result.code;
        // An address that is not https is neither shown nor opened.
        link_url = is_https_url(result.url) ? result.url : "";
        // The offer lasts at least kMinOfferUs. For example, left_s of 600 gives 600'000'000 µs
        // whenever that exceeds the minimum.
        link_valid_until_us = now + std::max<int64_t>(kMinOfferUs, int64_t{result.left_s} * 1'000'000);
        // Polls at the offer rate so that approval of the code is seen quickly.
        account_next_poll_us = now + kAccountOfferPollUs;
    } else if (result.ok) {
        const bool was_linked = account_linked;
        apply_account(result.status);
        if (account_kind == kAccountLeave && was_linked && !account_linked)
            toast(tr("This device left the account"));
    } else if (account_kind != kAccountQuery || !account_answered) {
        account_error = result.error;
    }
    refresh_account();
}

void App::account_own_road(int64_t now) {
    // While the worker runs, this step only waits for its result and starts nothing else.
    if (account_thread_.joinable()) {
        if (account_done_.load()) take_account_result(now);
        return;
    }
    if (host) {
        AccountStatus status;
        std::string error;
        // The counter changes with each new answer on the host's link, so a status is applied only
        // once.
        const uint64_t counter = host->account(status, error);
        if (counter != link_counter_seen) {
            link_counter_seen = counter;
            // An answer arrived: the query waiting on the link is done and the run of timeouts
            // starts over.
            link_query_sent_us = 0;
            link_timeouts = 0;
            if (error.empty())
                apply_account(status);
            else if (!account_answered)
                account_error = error;
            refresh_account();
        }
    }
    // An unanswered link query falls back to a worker query. link_timeouts goes 0→1 and then 1→2,
    // and on the third timeout in a row link_unreliable is set, so later polls go straight to the
    // worker.
    if (link_query_sent_us != 0 && now - link_query_sent_us > kLinkQueryTimeoutUs) {
        link_query_sent_us = 0;
        if (link_timeouts >= 2) link_unreliable = true;
        ++link_timeouts;
        start_account_request(kAccountQuery);
        return;
    }
    // Once the offer has expired, the deadline is cleared and refresh_account hides the panel.
    if (link_valid_until_us != 0 && link_valid_until_us <= now) {
        link_valid_until_us = 0;
        refresh_account();
    }
    // No poll is started while viewing.
    if (now >= account_next_poll_us && !viewing) poll_account(now);
}

void App::poll_account(int64_t now) {
    std::string reason;
    // When linking is impossible, the poll is retried later and the reason is shown.
    if (!can_link_account(reason)) {
        account_next_poll_us = now + kAccountRetryUs;
        refresh_account();
        return;
    }
    const bool offer = now < link_valid_until_us;
    const int page = home.current_page;
    // The offer rate applies while an offer shows, the page rate on the usage and settings pages,
    // and the idle rate elsewhere.
    const int64_t interval = offer ? kAccountOfferPollUs
                             : (page == kPageUsage || page == kPageSettings) ? kAccountPagePollUs
                                                                            : kAccountIdlePollUs;
    // With no host, or with its link marked unreliable, the worker asks the server directly.
    if (!host || link_unreliable) {
        account_next_poll_us = now + interval;
        start_account_request(kAccountQuery);
        return;
    }
    // Over an online link the answer comes back through host->account and is picked up in
    // account_own_road. The send time is kept only if none is pending, so the timeout runs from
    // the first unanswered request.
    if (host->status().link_state == "online") {
        account_next_poll_us = now + (offer ? kAccountOfferPollUs : kAccountLinkPollUs);
        if (!host->request_account())
            start_account_request(kAccountQuery);
        else if (link_query_sent_us == 0)
            link_query_sent_us = now;
    } else {
        account_next_poll_us = now + interval;
        start_account_request(kAccountQuery);
    }
}

void App::account_agent_road(int64_t now) {
    // The agent road runs at most once per kAgentPollUs.
    if (now < account_next_poll_us) return;
    account_next_poll_us = now + kAgentPollUs;
    // The agent did not answer a link or leave before the deadline.
    if (agent_request_deadline_us != 0 && agent_request_deadline_us <= now) {
        agent_request_deadline_us = 0;
        account_error = "the service did not answer";
        account_busy = false;
    }
    apply_agent_account(now);
    refresh_account();
    const int page = home.current_page;
    // On the usage or settings page, a refresh (command 3) is asked of the agent at most once per
    // kAgentRefreshUs; the agent spaces its own queries further.
    if ((page == kPageUsage || page == kPageSettings) &&
        (agent_refresh_sent_us == 0 || now - agent_refresh_sent_us >= kAgentRefreshUs)) {
        agent_refresh_sent_us = now;
        send_agent_command(3);
    }
}

void App::apply_agent_account(int64_t now) {
    const AgentStatus& s = agent_status;
    const bool was_linked = account_linked;
    const int64_t old_offer_until = link_valid_until_us;
    // Taken before the record can clear the deadline, so the toasts below can tell whether a
    // command of this App was still waiting.
    const bool waiting = agent_request_deadline_us != 0 && now < agent_request_deadline_us;
    // State 0 means no answer yet, 1 not linked and 2 linked, as agent_status_record encodes it.
    account_answered = s.account_state != 0;
    account_linked = s.account_state == 2;
    account_email = s.account_email;
    account_workspace = s.account_workspace;

    // The usage text is parsed only when it changes, into a fresh Usage, so fields missing from
    // the new text do not keep old values.
    if (s.usage != agent_usage_seen) {
        agent_usage_seen = s.usage;
        usage = Usage{};
        parse_usage(s.usage, usage);
    }

    // A code counts as offered only while the agent still gives it time left.
    const std::string offered = s.link_left_s != 0 ? s.link_code : std::string();
    // Only a new code is taken; repeats of the same code in later records do not restart the local
    // deadline. Receiving a code answers the link command.
    if (!offered.empty() && offered != agent_code_seen) {
        link_code = offered;
        // An address that is not https is neither shown nor opened.
        link_url = is_https_url(s.link_url) ? s.link_url : "";
        link_valid_until_us = now + int64_t{s.link_left_s} * 1'000'000;
        agent_request_deadline_us = 0;
    } else if (offered.empty() && link_valid_until_us != 0) {
        link_valid_until_us = 0;
        link_url.clear();
    }
    agent_code_seen = offered;

    if (!was_linked && account_linked) {
        link_valid_until_us = 0;
        link_url.clear();
        agent_request_deadline_us = 0;
        // The toast appears only when a command was waiting or an offer was showing, so the first
        // record of a device that is already linked stays quiet.
        if (waiting || now < old_offer_until) toast(tr("This device is linked to your account"));
    } else if (was_linked && !account_linked && waiting) {
        toast(tr("This device left the account"));
        agent_request_deadline_us = 0;
    }

    if (agent_request_deadline_us != 0 && now < agent_request_deadline_us) {
        // An error the agent still held from before the command is not its answer.
        if (!s.account_error.empty() && agent_request_deadline_us - now <= kAgentCommandTimeoutUs - kAgentErrorGraceUs) {
            account_error = s.account_error;
            agent_request_deadline_us = 0;
            account_busy = false;
        } else {
            // The command is still within its deadline, so the button stays disabled.
            account_busy = true;
        }
    } else {
        // With no command waiting, the account is never busy on this road.
        account_busy = false;
    }
}

}  // namespace remote::ui
