// The desktop application's interface: one App per process, made by main
// after the main window and driven from its loop (handle_event for every SDL
// event, handle_instance_command for every command a later start handed over,
// tick once per turn, present_popups after the main window was presented).
//
// The App runs on the main thread only. Its workers hand results over under
// its locks and wake the loop with one SDL event of the wake type.
//
// The pages, dialogs, the host and viewer sides, the agent, the service watch
// and the tray are member functions of the App, kept in files of their own
// (app_home.cpp, app_keys.cpp, app_hosting.cpp, app_banner.cpp,
// app_overlays.cpp, app_connect.cpp, app_session.cpp, app_input.cpp,
// app_tools.cpp, app_devices.cpp, app_settings.cpp, app_account.cpp,
// app_usage.cpp, app_agent.cpp, app_service.cpp, app_tray.cpp); each group of
// interface objects is a record in its own header.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_status.h"
#include "app/app_options.h"
#include "app/device_book.h"
#include "app/failure_log.h"
#include "app/live_usage_link.h"
#include "app/local_channel.h"
#include "app/platform.h"
#include "app/session_windows.h"
#include "app/settings.h"
#include "app/tray_icon.h"
#include "app/usage_log.h"
#include "session/host_session.h"
#include "transport/mutex.h"
#include "ui/account_page.h"
#include "ui/banner.h"
#include "ui/connect_flow.h"
#include "ui/device_lists.h"
#include "ui/home_page.h"
#include "ui/input_map.h"
#include "ui/overlays.h"
#include "ui/service_probe.h"
#include "ui/session_screen.h"
#include "ui/settings_page.h"
#include "ui/tools_panel.h"
#include "ui/usage_page.h"
#include "ui/window.h"

union SDL_Event;
struct SDL_Cursor;

namespace remote {
class ViewerSession;
}

namespace remote::ui {

// This build's version: the settings page and the sidebar show it, and the
// account link reports it.
extern const char* const kAppVersion;

// Microseconds of a monotonic clock (remote::now_us unless a test gives its own).
using MicrosClock = std::function<int64_t()>;

// The factories the host session is made with (the X11 layer by default);
// tests may give their own.
struct HostFactories {
    CapturerFactory capturer;
    InjectorFactory injector;
    ClipboardFactory clipboard;
    EncoderFactory encoder;
};
HostFactories default_host_factories();

// A step that runs at most once per period of a microsecond clock: due when
// at least the period passed since it last ran (it counts as run at 0).
class PeriodicStep {
public:
    explicit PeriodicStep(int64_t period_us) : period_us_(period_us) {}
    // True when the step runs now; now is then taken as its last run.
    bool due(int64_t now_us);

private:
    int64_t period_us_;
    int64_t last_us_ = 0;
};

class App {
public:
    App(Window& main_window, Options options, Settings settings, Settings stored, uint32_t wake_event,
        MicrosClock clock = {}, HostFactories factories = default_host_factories());
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- core
    void handle_event(const SDL_Event& event);
    // True when closing the main window ends the program.
    bool on_main_window_close();
    void handle_instance_command(const std::string& text);
    void tick();
    void present_popups();
    // A window of the App's (SDL window ID) was uncovered: put all of it on the screen again.
    void expose(uint32_t window);
    void rebuild_ui();
    void rebuild_banner();
    // Merges this run's changes into settings.conf as it is on disk now
    // (under the folder's settings lock) and writes it. When the file cannot
    // be written it keeps its old content; the next save writes these
    // changes too.
    bool write_settings();
    void save_settings();
    void show_main_window();
    // Hides the main window and remembers that this program put it away.
    void hide_main_window();
    void close_tray_menu();
    void apply_settings(bool restart);

    // Steps of the other parts the core calls: the tray icon and the
    // autostart entry at start, the session screen's turn, the remote
    // clipboard, the end of a session the other side ended, the text fields,
    // the parts of the screens a rebuild forgets, and what the destructor
    // stops.
    bool create_tray();
    void write_autostart();
    void take_remote_clipboard();
    void end_lost_session();
    void session_screen_tick(int64_t now);
    void picture_arrived();
    void clear_inputs();
    void close_toolbar_menu();
    void forget_screen_parts();
    void report_session_inactive();
    void cancel_connect();
    void join_workers();
    void join_service_worker();

    // ---- home page, sidebar and connect page (app_home.cpp)
    void build_home();
    void build_sidebar(kit::Obj* parent);
    void build_connect_page(kit::Obj* page);
    // The connect page's parts (build_connect_page's steps); the cards are
    // made in the given row and returned.
    kit::Obj* build_this_device_card(kit::Obj* cards);
    void build_device_details(kit::Obj* device);
    void build_device_status(kit::Obj* device);
    kit::Obj* build_connect_card(kit::Obj* cards);
    void build_recent_section(kit::Obj* page);
    void set_compact(bool compact);
    void set_drawer_open(bool open);
    void show_page(int index);
    void refresh_this_device();
    // Ends or begins a controlled period of this computer by whether a
    // viewer is connected to the App's own host; an ended one goes into the
    // usage log.
    void track_hosted_time(bool controlled);
    void show_server_state(const HostStatus* status);
    void show_approval_mode(bool asks);
    void save_session_thumbnail();
    // The image for a device's card, or null when it has none; read from the
    // thumbnail file once per ID and kept (shared with the images showing it).
    std::shared_ptr<const kit::ImageArgb> thumbnail_image(const DeviceEntry& entry);
    // The connect page's tiles of the three newest recent devices.
    void refresh_tiles();
    // This device's card from the host's status (refresh_this_device's work).
    void fill_this_device();

    // ---- keys and pointer on the pages (app_keys.cpp)
    // Every text field of the pages, dialogs and tools is registered: a press
    // gives it the focus, and it leaves the list when it is deleted.
    void register_input(kit::Textarea* field);
    // null: no field has the focus.
    void focus_input(kit::Textarea* field);
    // Groups the remote ID field's digits by three while typing.
    void regroup_id_field();

    // What the home screen takes from the other parts: the pages of the device lists (kind 1 recent connections,
    // 2 address book), the usage and settings pages; the service's agent
    // filling this device's card (true when it hosts this computer); the
    // rename dialog confirmed (save) or cancelled.
    void build_device_list_page(kit::Obj* page, int kind);
    void build_usage_page(kit::Obj* page);
    void build_settings_page(kit::Obj* page);
    bool show_service_device();
    void close_rename(bool save);
    void cancel_rename();

    // The device of the current or last viewer session (the connect flow sets it).
    std::string target;
    // Loaded thumbnails by device ID; null: the device has no thumbnail file.
    std::map<std::string, std::shared_ptr<const kit::ImageArgb>> thumbnails;
    bool password_hidden = false;  // this device's password shown as bullets
    HostedPeriod hosted_period;
    std::vector<kit::Textarea*> inputs;
    kit::Textarea* focused_input = nullptr;
    // The settings page's port field was edited and not saved yet.
    bool port_edit_pending = false;
    // Fields the keys treat apart, set by the pages that make them.
    kit::Textarea* port_input = nullptr;    // the settings page's port
    kit::Textarea* rename_input = nullptr;  // the rename dialog's name

    // ---- device lists and the rename dialog (app_devices.cpp)
    // Opens the rename dialog for the device, prefilled with the name it goes by.
    void open_rename(const std::string& id);
    // A row's star and forget buttons (starred: what the row showed).
    void toggle_star(const std::string& id, bool starred);
    void forget_device(const std::string& id);
    // refresh_devices after the current event: a row's buttons never delete
    // their own row while its handler runs.
    void queue_refresh_devices();
    // Device ID to online flag, as the presence poll last answered; a device
    // missing here shows no dot in the lists.
    std::map<std::string, bool> presence;
    DeviceListsUi device_lists;
    // Each list shows at most this many rows, the newest: a book of any size
    // builds a page of bounded size.
    static constexpr int kMaxListRows = 200;
    // A list row's picture is read when its row is first drawn (scrolled into
    // view), at the next turn of the loop: until then it shows the monitor.
    struct WantedThumbnail {
        std::string id;
        std::weak_ptr<kit::Obj*> placeholder;  // the row's monitor icon
    };
    std::vector<WantedThumbnail> wanted_thumbnails;
    void want_thumbnail(const std::string& id, std::weak_ptr<kit::Obj*> placeholder);
    void load_wanted_thumbnails();
    RenameUi rename;
    // The device the rename dialog names; empty while it is closed.
    std::string renaming_id;

    // ---- the settings page (app_settings.cpp; build_settings_page above)
    // Shows one section (an index outside the sections shows the first),
    // marks its tab and scrolls the page to its top.
    void show_settings_section(int index);
    void build_general_settings(kit::Obj* section);
    void build_security_settings(kit::Obj* section);
    void build_picture_settings(kit::Obj* section);
    void build_network_settings(kit::Obj* section);
    void build_account_section(kit::Obj* section);
    void build_about_settings(kit::Obj* section);
    // A row with a switch bound to a flag of the settings; a change saves
    // them and restarts hosting.
    kit::Switch* setting_switch(kit::Obj* parent, const std::string& name, const std::string& description,
                                bool Settings::*field);
    // The language segment chosen: written at once, the interface rebuilt
    // after the current event.
    void choose_language(int option);
    // The autostart switch changed: the entry first; when it cannot be
    // changed the switch goes back and the setting stays.
    void switch_autostart(kit::Switch* sw);
    void open_address(const std::string& url);
    // The service card below the security card (the service watch's); the
    // Account card's row is build_account_settings.
    void build_service_section(kit::Obj* parent);
    // The section shown; kept through rebuilds of the interface.
    int settings_section = 0;
    SettingsPageUi settings_page;
    // ---- account section and usage page (app_account.cpp, app_usage.cpp)
    // The account section goes into the settings page's Account card, after
    // its account row (whose description it fills); it starts the account
    // polls.
    void build_account_settings(kit::Obj* card, kit::Obj* row);
    void build_usage(kit::Obj* card);
    // Shows the account state; nothing before the section is built.
    void refresh_account();
    void refresh_usage_card();
    // Whether account requests can be made now; else why not (translated).
    bool can_link_account(std::string& reason) const;
    // Starts one request (an AccountKind) on the account worker; nothing
    // while a worker exists.
    void start_account_request(int kind);
    void apply_account(const AccountStatus& status);
    void on_link_button();
    // "Open in browser": only an https address is opened.
    void open_link_address();
    void cancel_link_offer();
    // The account step, every turn of the loop.
    void account_tick(int64_t now);
    // Waits for a running account worker; the destructor calls it.
    void join_account_worker();
    bool account_worker_running() const { return account_thread_.joinable(); }
    // The road through the service's agent: the account fields of its last
    // status applied (app_account.cpp), and one command byte (1 link,
    // 2 leave, 3 refresh) sent to it on the agent channel (app_service.cpp);
    // false when it could not be sent.
    void apply_agent_account(int64_t now);
    bool send_agent_command(uint8_t command);
    // The usage page (built by build_home into its page container).
    void refresh_usage_page();
    void update_bar_chart(BarChart& chart, int days);

    bool account_busy = false;      // a link or leave request of the user is in flight
    bool account_answered = false;  // an account answer has been applied
    bool account_linked = false;
    std::string account_email;
    std::string account_workspace;
    std::string account_error;  // the last error to show; empty: none
    std::string link_code;
    std::string link_url;  // shown and opened only when it is an https address
    int64_t link_valid_until_us = 0;   // end of the code offer; 0: none shown
    int64_t account_next_poll_us = 0;  // 0: at once
    int account_kind = kAccountQuery;  // of the request on the worker
    uint64_t link_counter_seen = 0;    // the host link's account counter last applied
    int64_t link_query_sent_us = 0;    // a query through the host's link waits; 0: none
    int link_timeouts = 0;
    bool link_unreliable = false;  // polls use the worker from now on
    int64_t agent_request_deadline_us = 0;  // a command to the agent unanswered until then; 0: none
    std::string agent_code_seen;   // the agent's link code last taken over
    std::string agent_usage_seen;  // the agent's usage text last parsed
    int64_t agent_refresh_sent_us = 0;
    Usage usage;  // its present flag false: none
    int usage_range = kRangeToday;
    AccountUi account_ui;
    bool account_built = false;
    UsagePageUi usage_page;
    // Opens a link address in the browser (open_in_browser; tests give their own).
    std::function<bool(const std::string& url, std::string& error)> url_opener = open_in_browser;

    // ---- access, hosting and consent (app_hosting.cpp)
    void set_access(bool on);
    bool uses_unattended_password() const;
    void restart_access();
    // The person at this computer answers the request shown (permissions as
    // the host session takes them).
    void answer_consent(bool accepted, uint32_t permissions);
    void toggle_block_input();
    void disconnect_viewer();
    void new_password();
    // The host session's configuration from the settings and this run's
    // options (the factories are given to the session apart).
    HostOptions host_options() const;

    // ---- the pop-up window: consent dialog and "being controlled" banner (app_banner.cpp)
    void build_consent();
    void build_controlled();
    // status null: nothing to show.
    void show_consent_request(const HostStatus* status);
    void show_controlled_banner(const HostStatus* status);
    void set_banner_collapsed(bool collapsed);
    void track_banner_hover(int64_t now);
    // mode 0 hides the window, 1 shows the consent dialog, 2 the banner;
    // area (may be null) is the captured monitor the banner goes over.
    void show_banner_window(int mode, const BannerArea* area);
    // The consent dialog's Allow (true) and Decline (false).
    void consent_answered(bool accepted);
    // The banner's actions.
    void expand_banner();
    void toggle_banner_pin();

    // ---- overlays of the main window and the end of a session (app_overlays.cpp)
    void build_connecting();
    // stage -1 before the first step, else the connect stage; value: the
    // approval countdown's seconds while waiting for the other side.
    void update_connecting(int stage, int value);
    // What the connect flow sets before it shows the overlay: the target's
    // title, the device's name under it (hidden when empty), the first step's
    // text, the route note; the error line hidden, the button "Cancel" and
    // the first step in progress.
    void prepare_connecting(const std::string& title, const std::string& subtitle, const std::string& first_step,
                            const std::string& note);
    // Shows or hides the overlay. Its animations (the figure's packet, the
    // step spinner) run only while it shows: hidden, it costs no wake-ups.
    void show_connecting(bool shown);
    // A failed attempt: the message on the error line, no countdown, the
    // button reads "Close" and the step in progress turns red. The overlay
    // stays until the user closes it.
    void fail_connecting(const std::string& message);
    void build_toast();
    void toast(const std::string& text);
    void finish_session(const std::string& reason);
    void show_session_ended(const std::string& device, const std::string& reason);
    // Steps of the end of a session that the connect flow, the session
    // screen, input forwarding, the tools panel and usage provide.
    // The overlay's Cancel/Close button: cancel_connect (declared above).
    // The session's start time in ms is cleared; a session window tells the
    // main window over the live usage link that its session stopped counting.
    void report_session_over();
    // The tools panel is put away (text input stopped, its field unregistered)
    // so the next session builds it anew.
    void drop_tools_panel();
    // The session toolbar's open menu is closed.
    void close_menu();
    // The presence poll asks again on the next tick.
    void clear_presence_poll();
    // The main window leaves full screen when it is in it.
    void leave_fullscreen();
    // The ended session's time goes into the usage log.
    void log_session_usage();

    // ---- session screen and toolbar (app_session.cpp)
    // build_session, session_screen_tick (the toolbar's auto-hide step),
    // picture_arrived, update_status_line, close_menu, close_toolbar_menu and
    // leave_fullscreen are declared with the seams above.
    // The connect flow hands an admitted viewer session over: viewer is set,
    // this shows the session screen for it.
    void on_session_connected();
    void update_toolbar(int64_t now);
    void set_toolbar_shown(bool shown);
    void refresh_monitors();
    void open_monitor_menu();
    void open_quality_menu();
    // One row of the monitor menu; index -1 is "All monitors".
    void add_monitor_item(kit::Obj* menu, int index, const std::string& text, bool selected);
    void select_quality(int preset);
    void toggle_pin();
    // The pin button's look for the toolbar_pinned setting.
    void restyle_pin();
    // Seams the session screen calls into, filled by the tools panel (the
    // files and command-line buttons: open on the tab, or close when it shows
    // that tab) and the live usage link (a session window's active report).
    // Forgetting held buttons, presses and the pointer for a new session is
    // input forwarding's reset_session_input; toggle_tools is the tools panel's.
    void report_session_active(uint64_t bytes);
    // When the connect flow began the attempt that connected (App clock, 0:
    // unknown); on_session_connected takes it as the session's start.
    int64_t connect_started_us = 0;
    int64_t session_start_us = 0;  // App clock
    int64_t session_start_ms = 0;  // wall clock, milliseconds since 1970
    // ---- the tools panel: files and the remote command line (app_tools.cpp)
    using FilePane = ui::FilePane;
    // For the session toolbar: open_tools_panel opens the panel on a tab
    // (kToolsFiles, kToolsCommandLine), close_tools_panel hides it;
    // toggle_tools (the files and command-line buttons) closes it when it
    // shows that tab already, else opens it there. tools_panel_shown: the
    // panel is visible.
    void open_tools_panel(int tab);
    void close_tools_panel();
    void toggle_tools(int tab);
    bool tools_panel_shown() const;
    void build_tools();
    void build_pane(kit::Obj* parent, FilePane& pane);
    void add_transfer_button(kit::Obj* parent, FilePane& pane, const kit::ImageA8* arrow);
    void open_tools(int tab);
    void close_tools();
    void select_tool(int tab);
    // path "" is the side's start folder (the user's home), "/" on the
    // remote side a Windows host's drive list.
    void load_pane(FilePane& pane, const std::string& path);
    void fill_pane(FilePane& pane);
    void update_pane_status(FilePane& pane);
    void click_entry(FilePane& pane, int32_t row);
    void transfer_selection(FilePane& pane);
    void refresh_transfers();
    void run_command();
    // Keys and typed text while the panel is shown; none reaches the remote device.
    void tools_key(const SDL_Event& event);
    // A wheel turn at a point of the main window over the panel.
    void scroll_under_pointer(int32_t x, int32_t y, int32_t steps);
    // Every tick while the session screen shows: the remote listing awaited,
    // the transfers list, the command line's output.
    void poll_tools();
    ToolsPanel tools;

    // ---- the tray icon and its menu (app_tray.cpp)
    // (create_tray, poll_tray and close_tray_menu are declared above.)
    // Command numbers of the tray menu's entries; session window i of the
    // last built menu is kTrayEndWindow + i.
    enum TrayCommand : int {
        kTraySeparator = 0,
        kTrayHeader = 1,
        kTrayOpen = 2,
        kTrayAccess = 3,
        kTrayQuit = 4,
        kTrayDisconnectViewer = 5,
        kTrayEndSession = 6,
        kTrayEndWindow = 100,
    };
    // The menu as items; it also refills menu_targets.
    std::vector<TrayMenuItem> build_tray_items();
    void on_tray_command(int id);
    // The menu window at a screen point (the cursor's).
    void open_tray_menu(int32_t x, int32_t y);
    // Gives the item a picture from a square alpha image in the colour
    // (0xRRGGBB); any other image leaves it without one.
    static void set_item_picture(TrayMenuItem& item, const kit::ImageA8& image, uint32_t rgb);
    // The tooltip for the current state.
    std::string tray_tooltip() const;
    // Where a w x h menu goes for a point: centred over it, above it when it
    // lies in the lower half of its display, else below, kept 4 px inside
    // the display that holds the point (the first one; 1280 x 800 at 0, 0
    // when none does).
    static Rect tray_menu_rect(int32_t x, int32_t y, int32_t w, int32_t h, const std::vector<Rect>& displays);
    std::unique_ptr<TrayIcon> tray;
    // The running session windows (processes of their own).
    SessionWindowList session_windows;
    // The session-window targets in the order the last built menu listed them.
    std::vector<std::string> menu_targets;
    // The global mouse: buttons (SDL's mask) and the position on the screen;
    // SDL_GetGlobalMouseState unless a test gives its own.
    std::function<uint32_t(int32_t& x, int32_t& y)> global_mouse;

    // ---- the viewer side's entry points (connect flow, session screen, device lists)
    void build_session();
    // build_session's steps: the toolbar (its status part and its buttons),
    // the tab that shows it again, and the controls' actions.
    kit::Obj* build_toolbar(kit::Obj* screen);
    void build_toolbar_status(kit::Obj* toolbar);
    void build_toolbar_buttons(kit::Obj* toolbar);
    kit::Obj* build_toolbar_tab(kit::Obj* screen);
    void connect_session_controls(kit::Obj* tab);
    void build_rename();
    void refresh_devices();
    void start_connect(const std::string& address, const std::string& password);
    void end_session(const std::string& reason);
    void take_connect_results();
    bool connect_running() const;
    void poll_presence(int64_t now);
    void agent_tick(int64_t now);
    void watch_service(int64_t now);
    void poll_tray(int64_t now);
    void update_live_usage(int64_t now);
    void update_status_line();
    void update_cursor();
    void reset_cursor();
    void on_clipboard_update();
    void send_dropped_file(const std::string& path);
    void forward_input(const SDL_Event& event);
    // Keys and typed text while no session is shown: the focused text field.
    void handle_ui_key(const SDL_Event& event);

    // ---- connect flow, presence and session windows (app_connect.cpp)
    // (start_connect, take_connect_results, cancel_connect, end_session,
    // end_lost_session, poll_presence, update_live_usage and the live usage
    // reports are declared above.)
    // Starts a session window that connects to target; false (logged) when
    // none could be started.
    bool launch_session_window(const std::string& target, const std::string& password);
    // The program a session window runs; empty: this program itself.
    std::string session_program;
    // Runs on each new viewer session before its attempt starts (tests keep
    // its local-network lookup on this computer here); empty: nothing.
    std::function<void(ViewerSession&)> prepare_viewer;
    // The connected session that viewer points to, when the connect flow made it.
    std::unique_ptr<ViewerSession> viewer_session;
    // The running attempt; made at the first start_connect.
    std::unique_ptr<ConnectWorker> connect_worker;
    // The target was recognised as a device ID (the overlay's texts follow it).
    bool target_is_id = false;
    // Seconds since 1970 when the current viewer session began; 0: none.
    int64_t session_start_s = 0;
    UsageLog usage_log;
    // Made at the first poll; null until then.
    std::unique_ptr<PresencePoll> presence_poll;
    // The query a presence poll makes; empty: the ID server's.
    PresencePoll::Query presence_query;
    // (session_windows is the tray menu's list, declared with it.)
    LiveUsageLink live_link;
    bool live_link_started = false;
    // The main window went away because session windows opened.
    bool hidden_for_sessions = false;
    size_t live_reports_seen = 0;
    PeriodicStep live_usage_step{500'000};
    // Pushes one wake event (any thread).
    void wake() const;
    ServerEndpoint server_endpoint() const;
    // The viewer session is gone: viewer and the owned session are dropped.
    void drop_viewer();

    // ---- input over the remote picture, its cursor and the viewer's clipboard (app_input.cpp)
    // (forward_input, update_cursor, reset_cursor, on_clipboard_update and
    // take_remote_clipboard are declared above.)
    // The interface that lies over the picture, besides the connecting
    // overlay, in the order over_overlay tests it; null where absent. The
    // session screen gives its toolbar, open menu and tab, the tools panel
    // itself (picture_parts).
    struct PictureParts {
        kit::Obj* toolbar = nullptr;
        kit::Obj* menu = nullptr;
        kit::Obj* tab = nullptr;
        kit::Obj* tools = nullptr;
    };
    PictureParts picture_parts() const;
    // Whether a main-window point belongs to the interface over the picture.
    bool over_overlay(int32_t x, int32_t y) const;
    // A main-window point in the host's picture (not mapped while no picture shows).
    PicturePoint map_to_picture(int32_t x, int32_t y) const;
    void apply_cursor();
    void set_pointer_in_picture(bool inside);
    // Tells the host to let go of every key and button it holds for this
    // viewer and forgets what was held here: whatever takes the keyboard or
    // the mouse from the picture calls it (the window losing the focus, the
    // connecting overlay, the end of a session, the tools panel opening).
    void release_held_keys();
    // The session toolbar's actions.
    void send_ctrl_alt_del();
    void send_clipboard();
    void toggle_fullscreen();
    void reset_session_input();
    // The host's clipboard text, from the viewer session's receive thread:
    // kept for the next tick, which puts it on the local clipboard.
    void store_remote_clipboard(const std::string& text);
    // The full-screen button's picture (the session screen's); keys and the
    // wheel over the tools panel go to tools_key and scroll_under_pointer.
    void show_fullscreen_state();

    // Bit n-1: button n was pressed on the picture and not released yet.
    uint32_t held_buttons = 0;
    // Keys sent to the host as pressed and not released yet, by key code.
    std::bitset<256> held_keys;
    // A left press that began on the interface over the picture goes to the
    // kit until released; toolbar_press: it began on the toolbar or its tab.
    bool overlay_press = false;
    bool toolbar_press = false;
    // The last pointer position over the main window; -1, -1 when unknown.
    int32_t pointer_x = -1;
    int32_t pointer_y = -1;
    bool pointer_in_picture = false;
    int32_t cursor_serial = 0;  // the host's cursor shape shown; 0: none
    SDL_Cursor* remote_cursor = nullptr;  // null: the system arrow stands in
    bool remote_cursor_visible = true;
    bool fullscreen = false;
    // The main window's keyboard focus as its focus events told it; unset
    // until the first one, when the window's own flags say.
    std::optional<bool> window_focus;
    bool main_window_focused() const;
    // The main window gained or lost the keyboard focus (handle_event).
    void on_main_window_focus(bool focused);
    // The last clipboard text that went to or came from the host, without
    // carriage returns: a change the host's own text caused is not sent back.
    std::string last_clipboard;
    // Guards the host's clipboard text between the viewer session's receive
    // thread and the loop.
    Mutex clipboard_lock;
    std::string remote_clipboard GUARDED_BY(clipboard_lock);
    bool remote_clipboard_pending GUARDED_BY(clipboard_lock) = false;

    // ---- the service's agent (app_agent.cpp)
    // One turn of the agent: its named events, the agent channel and its
    // commands, quit and reload, hosting kept on, and the status to the
    // channel's peers when it changed.
    void agent_make_events();
    void agent_start_channel(int64_t now);
    void agent_take_channel_events(int64_t now);
    void agent_reload();
    void agent_keep_hosting(int64_t now);
    void agent_send_status(int64_t now);
    // What this agent tells the channel's peers about itself now.
    AgentStatus agent_status_record(int64_t now) const;
    // The account's link (1), leave (2) and refresh (3) asked for over the
    // channel, run through this App's own account road; the answers reach
    // the peers with the status.
    void agent_account_command(uint8_t command, int64_t now);
    void agent_start_pending_command();
    // The settings file's unattended password is protected with this key.
    static std::string machine_secret_key_path();

    std::unique_ptr<NamedEventWaiter> agent_quit_event;
    std::unique_ptr<NamedEventWaiter> agent_reload_event;
    // Making the events and starting the channel are retried on every turn
    // (every 5 s); their logs tell only when failing starts and ends.
    FailureLog agent_event_log{"agent event"};
    FailureLog agent_channel_log{"agent channel"};
    local::Server agent_server;
    bool agent_channel_tried = false;
    int64_t agent_channel_tried_us = 0;
    int64_t agent_host_tried_us = 0;
    int64_t agent_status_sent_us = 0;
    int agent_pending_command = 0;  // a link or leave waiting for the worker; 0: none
    bool agent_refreshed = false;   // a refresh command started a query once
    int64_t agent_refresh_us = 0;
    std::string agent_status_text;  // last broadcast; empty: the next turn sends

    // ---- the service watch, the service's commands and the service card (app_service.cpp)
    // Runs qev-connect-service with the arguments on the service worker
    // unless a command runs; input goes to its standard input (a password,
    // never on its command line); done_text is the toast when it succeeds.
    void run_service_command(std::vector<std::string> args, const std::string& done_text,
                             const std::string& input = {});
    // The toast for a command's exit code (-2: the program is missing).
    std::string service_result_text(int code) const;
    // Renews the service card's state texts and rows.
    void refresh_service_status();
    // The service card's actions.
    void service_install_clicked();
    void service_password_clicked();
    void service_apply_clicked();
    // The program run for service commands: qev-connect-service beside this
    // program, else in the install folder; empty when there is none.
    static std::string service_program_path();

    // Takes the probe's answer, if one came: whether the service is
    // installed and runs.
    void take_service_state();
    void apply_service_state(ServiceState state, bool renew_card);

    local::Client agent_client;
    AgentStatus agent_status;  // the agent's last status; empty while not connected
    bool service_installed = false;
    bool service_running_seen = false;
    bool service_polled = false;  // the watch has polled once
    int64_t service_polled_us = 0;
    bool agent_connect_tried = false;
    int64_t agent_connect_tried_us = 0;
    // How the service's state is found (the service backend's by default);
    // asked at construction on this thread, afterwards on the probe's.
    std::function<ServiceState()> service_state_query;
    std::unique_ptr<ServiceProbe> service_probe;  // made by the first poll after construction
    // A command's result renews the card with the answer to this question
    // or a later one; 0: no renewal waits.
    uint64_t service_card_question = 0;
    std::thread service_worker;
    std::atomic<int32_t> service_result{-100};  // -100: no result yet
    std::string service_done_text;
    // The service card's objects; card null: not built.
    struct ServiceCardUi {
        kit::Obj* card = nullptr;
        kit::Label* status_line = nullptr;
        kit::Obj* install_button = nullptr;
        kit::Obj* password_row = nullptr;
        kit::Textarea* password_field = nullptr;
        kit::Obj* settings_row = nullptr;
    } service_card;

    // ---- what several parts use
    Window& main_window;
    Options options;
    Settings settings;         // effective: the file's values with this run's options applied
    Settings stored_settings;  // as in settings.conf at start and after every save
    Settings saved_settings;   // base of merge_changes: at construction, every save and the agent's reload
    DeviceBook device_book;
    uint32_t wake_event = 0;
    bool quit = false;

    std::unique_ptr<HostSession> host;
    bool access_restart_pending = false;
    bool service_hosts = false;

    ViewerSession* viewer = nullptr;  // the connected viewer session (owned by the connect flow: viewer_session)
    bool viewing = false;

    // The pop-up window of the host side: banner and consent dialog.
    std::unique_ptr<Window> banner_window;
    int banner_mode = 0;  // 0 hidden, 1 consent dialog, 2 banner
    bool banner_rebuild_pending = false;
    BannerUi banner;
    bool tray_visible = false;
    // The main window is out of sight because this program put it there:
    // made hidden to start in the tray, closed into the tray or hidden for
    // session windows. Only such a window comes back when the tray icon
    // goes; X reports a minimised window hidden as well, and that one stays
    // minimised.
    bool main_window_put_away = false;
    // The tray menu's window, made when the menu first opens.
    std::unique_ptr<Window> menu_window;
    bool menu_open = false;
    int64_t menu_opened_us = 0;

    // The main window's screens; the overlays live on its top layer.
    HomeScreen home;
    SessionScreen session_screen;
    OverlayUi overlay;

    double latency_ms = 0;  // mean display latency of the last half second

    int64_t now() const { return clock_(); }
    kit::Display& main_display() const { return *main_window.display(); }

private:
    void make_banner_window();
    void show_remote_picture();
    bool route_banner_event(const SDL_Event& event);
    bool route_menu_event(const SDL_Event& event);
    void delete_main_screens();
    void close_banner_window();

    MicrosClock clock_;
    HostFactories factories_;
    PeriodicStep keep_on_top_step_{2'000'000};
    PeriodicStep half_second_step_{500'000};
    double latency_sum_ms_ = 0;
    unsigned latency_count_ = 0;

    // ---- the tray menu (app_tray.cpp)
    void build_tray_menu(kit::Obj* screen);
    void watch_menu_clicks(int64_t now);
    void update_tray_tooltip();
    uint32_t menu_buttons_ = 0;  // the global mouse buttons at the last poll
    PeriodicStep native_menu_step_{300'000};
    PeriodicStep tooltip_step_{1'000'000};

    // ---- the pop-up window (app_banner.cpp)
    // The screen the pop-up window's dialogs are built on.
    kit::Obj* banner_screen();
    // Hides the window when it shows this mode (0: any), then queues a
    // rebuild that waits for it.
    void hide_banner_window(int shown_mode);
    // Presses on the consent dialog's controls count only after its quiet start.
    void guard_consent_presses(kit::Obj* control);
    ConsentClickGuard consent_guard_{[this] { return now(); }};

    // ---- the account worker (app_account.cpp)
    void account_worker(AccountRequest request);
    void take_account_result(int64_t now);
    void account_own_road(int64_t now);
    void account_agent_road(int64_t now);
    void poll_account(int64_t now);
    std::thread account_thread_;
    std::atomic<bool> account_done_{false};
    // Guards the worker's result between the worker and the main thread.
    Mutex account_lock_;
    AccountResult account_result_ GUARDED_BY(account_lock_);
};

// Every page, dialog and tool attaches its actions this way: the action lives
// as long as the object, and through a run of it that deletes the object.
void on_click(kit::Obj* obj, std::function<void()> action);
// The same for another event of the object.
void on_event(kit::Obj* obj, kit::EventCode code, std::function<void()> action);

// "123 456 789" for a text that holds the nine digits of a device ID (blanks
// and dashes allowed), else the text unchanged.
std::string format_id(const std::string& text);
// "mm:ss" under an hour, "h:mm:ss" from an hour on.
std::string format_duration(uint64_t micros);
// Which way a viewer came: through the server, or on this network with its address.
std::string path_label(const std::string& peer);
// The local clipboard's text without carriage returns; empty when there is none.
std::string local_clipboard_text();

}  // namespace remote::ui
