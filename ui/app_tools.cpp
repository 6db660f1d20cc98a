// The tools panel of the session screen: the two-sided file browser with its
// transfers list, and the remote command line. The file work is done by the
// session's transfer engine and the local folder listing; the command line
// by the viewer session's shell messages. Everything the engine and the
// session produce on their threads reaches the panel as copies taken by
// poll_tools on the interface's thread, so the panel holds no lock.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "files/text.h"
#include "session/viewer_session.h"
#include "tools/terminal_text.h"
#include "ui/app.h"
#include "ui/field_keys.h"
#include "ui/kit/icons.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

using kit::FlexAlign;
using kit::Obj;

namespace {

// Each wheel step moves a scrollable area by this many units in scroll_under_pointer, so steps of
// 2 scroll by 120.
constexpr int32_t kWheelStep = 60;
// A second click on the same row counts as a double click when the difference of the two now()
// readings is below this value.
constexpr int64_t kDoubleClickUs = 450'000;
// The output follows new text while the user is this close to its bottom.
constexpr int32_t kFollowDistance = 23;
// open_shell is asked for a terminal of this many columns and kShellRows rows.
constexpr int kShellColumns = 120;
constexpr int kShellRows = 40;
// The toast of a dropped file holds at most this many bytes.
constexpr size_t kDropToastBytes = 299;

// Changes the hidden flag only when it differs from the wanted state, and ignores a null object,
// so it can be called on parts of a panel that was never built or was deleted.
void set_shown(Obj* o, bool shown) {
    if (o != nullptr && o->has_flag(kit::kFlagHidden) == shown) o->set_flag(kit::kFlagHidden, !shown);
}

// A null object counts as not shown, so tools_panel_shown is false before build_tools has made the
// panel.
bool shown(const Obj* o) { return o != nullptr && !o->has_flag(kit::kFlagHidden); }

// A box that takes the free room of its row.
Obj* spacer(Obj* parent) { return grow(box(parent)); }

// A container that takes the free height of its column: its own height is
// fixed by that share, so its children may grow in turn.
Obj* fill_height(Obj* o) {
    o->set_width(kit::pct(100));
    // A base height of 1 keeps the content's own height out of the sizing, so only the grown share
    // decides how tall the container is.
    o->set_height(1);
    return grow(o);
}

// A one-line label that ends in an ellipsis when it is too long.
kit::Label* line_label(Obj* parent, const std::string& text, const kit::Font& font, kit::Color color) {
    kit::Label* l = label(parent, text, font, color);
    l->set_long_mode(kit::Label::LongMode::Dot);
    return l;
}

// A label that takes the rest of its row and cuts what does not fit.
kit::Label* growing_label(Obj* parent, const std::string& text, const kit::Font& font, kit::Color color) {
    kit::Label* l = line_label(parent, text, font, color);
    // Like fill_height across the row: a base width of 1 with grow 1 gives the label only the free
    // room, so a long name ends in the ellipsis instead of pushing later columns out.
    l->set_width(1);
    l->set_flex_grow(1);
    return l;
}

// The last component of a local path, trailing '/' ignored, as valid UTF-8.
std::string item_name(const std::string& path) {
    // Drops trailing slashes but keeps a lone "/": for "/home/a/docs/" the end moves to 12, the
    // last slash before it is at 7, and the name is "docs". For "/" the result is empty, and a
    // path without a slash is returned whole.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end - 1);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
    return to_utf8(to_wide(name));
}

std::string local_time_text(uint64_t unix_seconds) {
    // A zero time means the host gave none, and the date column stays empty.
    if (unix_seconds < 1) return {};
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // A time that localtime_r cannot convert also leaves the column empty rather than showing a
    // wrong date.
    if (localtime_r(&t, &parts) == nullptr) return {};
    char text[64];
    // strftime returns 0 when the text does not fit in the buffer; an empty text is shown then.
    return std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &parts) > 0 ? text : "";
}

// The shape of local_time_text's texts, a digit standing for every digit.
constexpr std::string_view kDateShape = "00.00.0000 00:00";

// The format must take exactly one %zu. Output longer than 255 bytes is cut by snprintf, which
// always ends the buffer with a terminating zero.
std::string printf_text(const char* format, size_t n) {
    char text[256];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- text helpers

std::string format_size(uint64_t b) {
    // Below 1024 the size is shown in bytes; up to 1,048,575 in KB without decimals (5000 gives "5
    // KB"); from 1,073,741,824 in GB with two decimals; everything between in MB with one decimal
    // (1,572,864 gives "1.5 MB").
    char text[64];
    if (b < 1024)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(b));
    else if (b <= 1'048'575)
        std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(b) / 1024.0);
    else if (b >= 1'073'741'824ull)
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(b) / 1073741824.0);
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(b) / 1048576.0);
    return text;
}

// Every digit position of the date shape is filled with the same digit, once for each digit, and
// the widest result is kept. When glyph widths add up per character, no real date of that shape is
// wider, so the date column lines up in every row.
int32_t date_column_width(const kit::Font& font) {
    int32_t widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit) {
        std::string text(kDateShape);
        std::replace(text.begin(), text.end(), '0', digit);
        widest = std::max(widest, font.text_width(text));
    }
    return widest;
}

// ---------------------------------------------------------------- building

namespace {

// The screen the panel lives on: the session screen.
Obj* panel_screen(const App& app) { return app.session_screen.screen; }

// The panel's card over the session screen, hidden.
Obj* panel_card(Obj* screen) {
    // The card starts hidden; open_tools shows it and close_tools hides it again without deleting
    // it. It does not scroll itself, because its file lists, transfers list and output scroll on
    // their own.
    Obj* p = card(screen, 18, 16);
    p->set_size(kit::pct(94), kit::pct(84));
    p->align(kit::Align::BottomMid, 0, -18);
    p->set_style_bg_color(theme::bg_side);
    p->set_style_bg_opa(kit::kOpaCover);
    p->set_style_border_color(theme::line_strong);
    p->set_style_shadow_color(kit::Color::hex(0x000000));
    p->set_style_shadow_opa(127);
    p->set_style_shadow_width(40);
    p->set_style_pad_row(12);
    p->remove_flag(kit::kFlagScrollable);
    p->add_flag(kit::kFlagClickable);
    p->add_flag(kit::kFlagHidden);
    return p;
}

// The tabs and the close button.
void build_header(App& app, Obj* panel) {
    Obj* header = row(panel, 10);
    header->set_width(kit::pct(100));
    // The segment order matches the index passed to select_tool, so segment i selects tool i. The
    // lambdas hold a reference to the App, which must outlive these objects.
    app.tools.tabs = segmented(header, {tr("Files"), tr("Command line")});
    for (int i = 0; i < 2; ++i) on_click(app.tools.tabs->child(i), [&app, i] { app.select_tool(i); });
    spacer(header);
    on_click(icon_button(header, &kit::icon("close", 16), false), [&app] { app.close_tools(); });
}

// The two panes with the arrows between them, then the transfers.
void build_files_view(App& app, Obj* panel) {
    // The left pane, panes[0], is the local one and the right pane is the remote one. Each arrow
    // belongs to the pane it sends from: the right arrow sends the local selection across, the
    // left arrow the remote selection.
    ToolsPanel& t = app.tools;
    Obj* files = fill_height(column(panel, 10));
    t.files_view = files;
    Obj* sides = fill_height(row(files, 12));
    sides->set_flex_align(FlexAlign::Start, FlexAlign::Start, FlexAlign::Start);
    app.build_pane(sides, t.panes[0]);
    Obj* middle = column(sides, 12);
    middle->set_height(kit::pct(100));
    middle->set_flex_align(FlexAlign::Center, FlexAlign::Center, FlexAlign::Center);
    app.add_transfer_button(middle, t.panes[0], &kit::icon("arrow-right", 22));
    app.add_transfer_button(middle, t.panes[1], &kit::icon("arrow-left", 22));
    app.build_pane(sides, t.panes[1]);

    // The transfers area has a fixed height of 150; its list below takes what is left of that
    // height and scrolls.
    Obj* transfers = column(files, 6);
    transfers->set_size(kit::pct(100), 150);
    Obj* head = row(transfers, 8);
    head->set_width(kit::pct(100));
    heading(head, tr("Transfers"), theme::text_4);
    spacer(head);
    Obj* clear = secondary_button(head, tr("Clear finished"));
    clear->set_height(30);
    // The engine is looked up at click time, so the button does nothing once the viewer or its
    // transfer engine is gone.
    on_click(clear, [&app] {
        if (app.viewer != nullptr && app.viewer->file_transfer) app.viewer->file_transfer->clear_finished();
    });
    Obj* list = fill_height(column(transfers, 4));
    list->add_flag(kit::kFlagScrollable);
    t.transfers_list = list;
}

// The output, then the input row.
void build_command_view(App& app, Obj* panel) {
    ToolsPanel& t = app.tools;
    Obj* command = fill_height(column(panel, 10));
    t.command_view = command;
    Obj* out = fill_height(box(command));
    out->set_style_bg_color(theme::bg_deep);
    out->set_style_bg_opa(kit::kOpaCover);
    out->set_style_radius(12);
    out->set_style_pad_all(12);
    out->add_flag(kit::kFlagScrollable);
    t.output_box = out;
    // The label is filled by poll_tools with the shell's text; the box around it scrolls, and
    // poll_tools keeps it at the bottom while the user is near it.
    t.output_label = full_width(label(out, "", theme::font_mono(), theme::text_2));

    Obj* input = row(command, 8);
    input->set_width(kit::pct(100));
    icon(input, &kit::icon("console", 20), theme::text_3);
    kit::Textarea* field = text_field(input, tr("Type a command and press Enter"), false, theme::font_mono(), 40);
    field->set_width(1);
    grow(field);
    app.register_input(field);
    t.command_field = field;
    Obj* interrupt = secondary_button(input, "Ctrl+C");
    interrupt->set_height(40);
    on_click(interrupt, [&app] {
        // Sends the byte 0x03, the terminal's interrupt character, and only once a shell has been
        // opened.
        if (app.viewer != nullptr && app.tools.shell_id != 0) app.viewer->shell_input(app.tools.shell_id, "\x03");
    });
    Obj* run = primary_button(input, tr("Run"));
    run->set_height(40);
    on_click(run, [&app] { app.run_command(); });
}

// The record's objects, when the panel goes.
void forget_objects(ToolsPanel& t) {
    // Only the pointers to the panel's objects are cleared. Paths, entries, selections, history
    // and the shell id stay, so the null checks of fill_pane, refresh_transfers, poll_tools and
    // the rest stop them from touching deleted objects.
    t.panel = t.tabs = t.files_view = t.command_view = t.transfers_list = t.output_box = nullptr;
    t.output_label = nullptr;
    t.command_field = nullptr;
    for (FilePane& pane : t.panes) {
        pane.path_label = nullptr;
        pane.status_label = nullptr;
        pane.list = nullptr;
        pane.send_button = nullptr;
        pane.send_arrow = nullptr;
    }
}

}  // namespace

void App::build_tools() {
    // Does nothing while a panel exists, and cannot build one without a session screen; callers
    // check tools.panel afterwards.
    if (tools.panel != nullptr || panel_screen(*this) == nullptr) return;
    ToolsPanel& t = tools;
    // Resetting the panes clears their paths, so select_tool loads both sides again for the new
    // panel. The shell id is not reset here, so a running command line carries over.
    t.panes = {};
    t.panes[1].is_remote = true;
    t.tab = kToolsFiles;
    // A command line that outlived the old panel (a rebuilt session screen)
    // shows its text again at the next poll; so does the transfers list.
    t.shell_seen = 0;
    t.transfers_seen = -1;

    t.panel = panel_card(panel_screen(*this));
    // Whatever deletes the panel (the end of the session, a rebuilt session
    // screen) leaves no pointer to its objects behind.
    t.panel->add_event_cb([this](kit::Event&) { forget_objects(tools); }, kit::EventCode::Delete);
    build_header(*this, t.panel);
    build_files_view(*this, t.panel);
    build_command_view(*this, t.panel);
    // The panel opens on the files tab with the command view hidden; the card itself stays hidden
    // until open_tools.
    select_segment(t.tabs, kToolsFiles);
    set_shown(t.command_view, false);
}

void App::build_pane(Obj* parent, FilePane& pane) {
    Obj* col = column(parent, 6);
    // Both panes are built this way, width 1 and grown, so they share the free width of the row
    // with the arrow column between them.
    col->set_width(1);
    col->set_height(kit::pct(100));
    grow(col);

    Obj* header = row(col, 6);
    header->set_width(kit::pct(100));
    icon(header, &kit::icon(pane.is_remote ? "monitor" : "folder", 20), theme::text_3);
    label(header, tr(pane.is_remote ? "Remote device" : "This computer"), theme::font_body_semibold(), theme::text);
    spacer(header);
    // The handlers keep a pointer to the pane inside tools.panes, which stays at the same address
    // for the life of the App.
    FilePane* pp = &pane;
    Obj* up = icon_button(header, &kit::icon("arrow-up", 16), false);
    Obj* home_button = icon_button(header, &kit::icon("home", 16), false);
    Obj* refresh = icon_button(header, &kit::icon("refresh", 20), false);
    for (Obj* b : {up, home_button, refresh}) b->set_size(34, 34);
    // When parent_folder gives nothing, the pane goes to "/" unless it is already there, so
    // repeated clicks at the top send no further loads.
    on_click(up, [this, pp] {
        const std::string parent_path = parent_folder(pp->path);
        if (!parent_path.empty())
            load_pane(*pp, parent_path);
        else if (pp->path != "/")
            load_pane(*pp, "/");
    });
    // Asks for the empty path, the same request select_tool makes for a pane that has not been
    // loaded yet.
    on_click(home_button, [this, pp] { load_pane(*pp, ""); });
    on_click(refresh, [this, pp] { load_pane(*pp, pp->path); });

    pane.path_label = line_label(col, "", theme::font_body(), theme::text_3);
    pane.path_label->set_width(kit::pct(100));

    Obj* list = fill_height(column(col, 0));
    list->set_style_bg_color(theme::bg_deep);
    list->set_style_bg_opa(kit::kOpaCover);
    list->set_style_radius(12);
    list->set_style_border_color(theme::line_hi);
    list->set_style_border_width(1);
    list->set_style_pad_all(4);
    list->add_flag(kit::kFlagScrollable);
    pane.list = list;

    Obj* footer = row(col, 8);
    footer->set_size(kit::pct(100), 34);
    pane.status_label = growing_label(footer, "", theme::font_body(), theme::text_3);
}

// The button starts disabled; update_pane_status enables it while its pane has at least one
// selected entry, and a click sends that selection to the other pane.
void App::add_transfer_button(Obj* parent, FilePane& pane, const kit::ImageA8* arrow) {
    Obj* b = pressable(parent);
    b->set_size(52, 52);
    b->set_style_radius(14);
    b->set_style_bg_color(theme::green);
    b->set_style_bg_opa(kit::kOpaCover);
    b->set_style_bg_color(theme::green_pressed, kit::kStatePressed);
    b->set_style_bg_opa(kit::kOpaCover, kit::kStatePressed);
    b->set_style_bg_color(theme::panel_hi, kit::kStateDisabled);
    b->set_style_bg_opa(kit::kOpaCover, kit::kStateDisabled);
    b->add_state(kit::kStateDisabled);
    pane.send_arrow = icon(b, arrow, theme::text_5);
    pane.send_button = b;
    FilePane* pp = &pane;
    on_click(b, [this, pp] { transfer_selection(*pp); });
}

// ---------------------------------------------------------------- opening, closing, tabs

bool App::tools_panel_shown() const { return shown(tools.panel); }

void App::open_tools_panel(int tab) { open_tools(tab); }

void App::close_tools_panel() { close_tools(); }

// Closes only when the panel is shown on the same tab; otherwise it opens the panel or switches it
// to that tab.
void App::toggle_tools(int tab) {
    if (tools_panel_shown() && tools.tab == tab)
        close_tools();
    else
        open_tools(tab);
}

void App::open_tools(int tab) {
    // The panel is built on first use, and building fails without a session screen, hence the
    // check that follows.
    build_tools();
    if (tools.panel == nullptr) return;
    close_menu();
    set_shown(tools.panel, true);
    // The keyboard goes to the panel: nothing stays held at the remote device.
    release_held_keys();
    // The panel is raised first and the toolbar after it, so the toolbar stays above the panel.
    tools.panel->move_foreground();
    if (session_screen.toolbar) session_screen.toolbar->move_foreground();
    select_tool(tab);
    // Text input is started so typing reaches tools_key as SDL_TEXTINPUT events for the focused
    // field.
    SDL_StartTextInput();
}

void App::close_tools() {
    if (tools.panel == nullptr) return;
    set_shown(tools.panel, false);
    focus_input(nullptr);
    // Text input stays on while the viewer is in touch mode.
    if (viewer == nullptr || !viewer->touch) SDL_StopTextInput();
}

void App::select_tool(int tab) {
    ToolsPanel& t = tools;
    if (t.panel == nullptr) return;
    t.tab = tab;
    select_segment(t.tabs, tab);
    set_shown(t.files_view, tab == kToolsFiles);
    set_shown(t.command_view, tab == kToolsCommandLine);
    if (tab == kToolsCommandLine) {
        // A live shell is kept and only focused; a missing or exited one is replaced by a new
        // shell. Without a viewer the field is focused but no shell is opened.
        if (t.shell_id != 0 && !t.shell_exited) {
            focus_input(t.command_field);
            return;
        }
        if (viewer == nullptr) {
            focus_input(t.command_field);
            return;
        }
        if (t.shell_id != 0) viewer->close_shell(t.shell_id);
        t.shell_id = viewer->open_shell(kShellColumns, kShellRows);
        // shell_seen goes back to 0 so the first view of the new shell is taken whole by
        // poll_tools.
        t.shell_seen = 0;
        t.shell_exited = false;
        t.output_label->set_text(tr("Starting the command line on the remote device..."));
        focus_input(t.command_field);
        return;
    }
    focus_input(nullptr);
    // Each side loads only when it has no path yet; the remote side also waits while an earlier
    // request is still pending.
    if (t.panes[0].path.empty()) load_pane(t.panes[0], "");
    if (t.panes[1].path.empty() && t.panes[1].request == 0) load_pane(t.panes[1], "");
    // refresh_transfers runs only while the files tab is shown, so the list is redrawn in full on
    // the next poll after switching back.
    t.transfers_seen = -1;
}

// ---------------------------------------------------------------- panes

void App::load_pane(FilePane& pane, const std::string& path) {
    // Remote listings arrive later: only the request id is stored here, and poll_tools takes the
    // answer for the current id. The pane keeps its old path and entries until then, and a newer
    // request replaces the id of an older one.
    if (pane.is_remote) {
        if (viewer == nullptr || !viewer->file_transfer) return;
        pane.request = viewer->file_transfer->request_list(path);
        if (pane.status_label != nullptr) pane.status_label->set_text(tr("Loading..."));
        return;
    }
    std::string resolved;
    std::vector<FileEntry> entries;
    std::string error;
    // A local folder that cannot be listed leaves the pane as it was and only shows the error as a
    // toast.
    if (!list_folder(path, resolved, entries, error)) {
        toast(tr_message(error));
        return;
    }
    pane.path = std::move(resolved);
    pane.entries = std::move(entries);
    fill_pane(pane);
}

void App::fill_pane(FilePane& pane) {
    if (pane.list == nullptr) return;
    // The host's names are shown with their control characters made
    // visible; the entries keep their bytes for the transfers.
    pane.path_label->set_text(printable_text(pane.path));
    pane.list->clean();
    // The selection is reset to one flag per entry; click_entry and update_pane_status index both
    // vectors in step.
    pane.selected.assign(pane.entries.size(), false);
    pane.last_click_index = -1;
    pane.anchor = -1;
    // At most kMaxPaneRows rows are made, and row i is child i of the list, which click_entry uses
    // to redraw the highlight; the extra labels come after the rows.
    const size_t rows = std::min(pane.entries.size(), kMaxPaneRows);
    FilePane* pp = &pane;
    for (size_t i = 0; i < rows; ++i) {
        const FileEntry& e = pane.entries[i];
        Obj* r = pressable(pane.list);
        r->set_size(kit::pct(100), 32);
        r->set_flex_align(FlexAlign::Start, FlexAlign::Center, FlexAlign::Center);
        r->set_style_pad_hor(8);
        r->set_style_pad_column(8);
        r->set_style_radius(8);
        r->set_style_bg_color(theme::hover);
        r->set_style_bg_opa(kit::kOpaTransparent);
        r->set_style_bg_color(theme::hover, kit::kStatePressed);
        r->set_style_bg_opa(127, kit::kStatePressed);
        icon(r, &kit::icon(e.is_dir ? "folder" : "file-document", 16), e.is_dir ? theme::text_2 : theme::text_5);
        growing_label(r, printable_text(e.name), theme::font_body_medium(), theme::text);
        if (!e.is_dir) label(r, format_size(e.size), theme::font_body(), theme::text_3);
        line_label(r, local_time_text(e.mtime), theme::font_body(), theme::text_5)
            ->set_width(date_column_width(theme::font_body()));
        const auto row_index = static_cast<int32_t>(i);
        on_click(r, [this, pp, row_index] { click_entry(*pp, row_index); });
    }
    if (pane.entries.size() > kMaxPaneRows)
        label(pane.list, printf_text(tr("... and %zu more"), pane.entries.size() - kMaxPaneRows), theme::font_body(),
              theme::text_5);
    if (pane.entries.empty())
        label(pane.list, tr("This folder is empty."), theme::font_body(), theme::text_5)->set_style_pad_all(10);
    pane.list->scroll_to_top();
    update_pane_status(pane);
}

void App::update_pane_status(FilePane& pane) {
    if (pane.status_label == nullptr) return;
    size_t n = 0;
    uint64_t bytes = 0;
    // Folders count as selected items but add no bytes: two files of 1000 and 2048 bytes plus one
    // folder give "3 selected (3 KB)".
    for (size_t i = 0; i < pane.entries.size() && i < pane.selected.size(); ++i) {
        if (!pane.selected[i]) continue;
        ++n;
        if (!pane.entries[i].is_dir) bytes += pane.entries[i].size;
    }
    char text[256];
    if (n > 0)
        std::snprintf(text, sizeof text, tr("%zu selected (%s)"), n, format_size(bytes).c_str());
    else
        std::snprintf(text, sizeof text, tr("%zu items  \xC2\xB7  Ctrl/Shift selects more, double click opens"),
                      pane.entries.size());
    pane.status_label->set_text(text);
    if (pane.send_button == nullptr) return;
    // The send button and its arrow follow the selection: disabled with the dim arrow at zero,
    // enabled otherwise.
    pane.send_button->set_state(kit::kStateDisabled, n == 0);
    set_icon_color(pane.send_arrow, n > 0 ? theme::field : theme::text_5);
}

void App::click_entry(FilePane& pane, int32_t row) {
    if (row < 0 || static_cast<size_t>(row) >= pane.entries.size()) return;
    const int64_t t = now();
    // After a double click the last row is forgotten, so a third quick click starts a new click
    // instead of opening the folder again.
    const bool double_click = row == pane.last_click_index && t - pane.last_click_us < kDoubleClickUs;
    pane.last_click_index = double_click ? -1 : row;
    pane.last_click_us = t;
    if (double_click) {
        // A folder opens in the pane; a file is only selected (files are
        // never handed to other programs from here).
        const FileEntry entry = pane.entries[static_cast<size_t>(row)];
        if (entry.is_dir)
            load_pane(pane, pane.is_remote ? join_remote_path(pane.path, entry.name) : child_path(pane.path, entry.name));
    } else {
        const SDL_Keymod mods = SDL_GetModState();
        // Ctrl, or the platform's command key, toggles a single row, or, together with Shift, adds
        // a range to the current selection.
        const bool add = (mods & (KMOD_CTRL | KMOD_GUI)) != 0;
        // Shift selects the rows from the anchor to the clicked row inclusive, in either
        // direction: anchor 2 and a click on 5 select rows 2 to 5. The anchor does not move, so
        // another Shift click redraws the range from the same row.
        const bool range = (mods & KMOD_SHIFT) != 0 && pane.anchor >= 0 &&
                           static_cast<size_t>(pane.anchor) < pane.entries.size();
        if (range) {
            if (!add) std::fill(pane.selected.begin(), pane.selected.end(), false);
            const auto [from, to] = std::minmax(pane.anchor, row);
            for (int32_t i = from; i <= to; ++i) pane.selected[static_cast<size_t>(i)] = true;
        } else {
            if (add) {
                pane.selected[static_cast<size_t>(row)] = !pane.selected[static_cast<size_t>(row)];
            } else {
                std::fill(pane.selected.begin(), pane.selected.end(), false);
                pane.selected[static_cast<size_t>(row)] = true;
            }
            pane.anchor = row;
        }
    }
    if (pane.list == nullptr) return;
    // Only rows that exist as children are highlighted; entries past kMaxPaneRows can be selected
    // by a range but have no row to show it.
    const size_t rows = std::min({pane.entries.size(), pane.selected.size(), kMaxPaneRows, pane.list->child_count()});
    for (size_t i = 0; i < rows; ++i)
        pane.list->child(static_cast<int32_t>(i))
            ->set_style_bg_opa(pane.selected[i] ? kit::kOpaCover : kit::kOpaTransparent);
    update_pane_status(pane);
}

void App::transfer_selection(FilePane& pane) {
    if (viewer == nullptr || !viewer->file_transfer) return;
    FileTransfer& engine = *viewer->file_transfer;
    // The destination is the other pane, chosen by comparing addresses.
    FilePane& destination = &pane == &tools.panes[0] ? tools.panes[1] : tools.panes[0];
    // A side without a loaded folder, or the remote root "/", is refused as a target.
    if (destination.path.empty() || (destination.is_remote && destination.path == "/")) {
        toast(tr("Open a folder on the other side first."));
        return;
    }
    int queued = 0;
    for (size_t i = 0; i < pane.entries.size() && i < pane.selected.size(); ++i) {
        if (!pane.selected[i]) continue;
        const FileEntry& e = pane.entries[i];
        // Each download counts as one when the engine returns a nonzero id; the result of upload
        // is added as it stands.
        if (pane.is_remote)
            queued += engine.download(join_remote_path(pane.path, e.name), e.is_dir, destination.path) != 0 ? 1 : 0;
        else
            queued += engine.upload(child_path(pane.path, e.name), destination.path);
    }
    // Nothing is redrawn when no job was queued. Otherwise fill_pane clears the selection, and the
    // transfers list is redrawn at the next poll.
    if (queued == 0) return;
    fill_pane(pane);
    tools.transfers_seen = -1;
}

// ---------------------------------------------------------------- transfers

namespace {

// One job of the transfers list: direction, name, progress, state and,
// while it may still be cancelled, the cancel button.
void add_transfer_row(App& app, Obj* list, const TransferJob& job) {
    const bool upload = job.direction == TransferJob::kUpload;
    Obj* r = row(list, 10);
    r->set_size(kit::pct(100), 28);
    icon(r, &kit::icon(upload ? "upload" : "download", 16), upload ? theme::green : theme::text_2);
    growing_label(r, printable_text(job.name), theme::font_body(), theme::text);

    kit::Bar* bar = kit::Bar::create(r);
    bar->set_size(160, 6);
    bar->set_style_bg_color(theme::line_strong);
    bar->set_style_bg_opa(kit::kOpaCover);
    bar->set_style_bg_color(job.state == TransferState::Failed ? theme::red_text : theme::green,
                            kit::kPartIndicator);
    bar->set_style_bg_opa(kit::kOpaCover, kit::kPartIndicator);
    bar->set_range(0, 100);
    // Without a size, a job shows full when done and empty otherwise; with one it is
    // transferred·100/size, capped at 100, so 512 KB of 2 MB gives 25.
    int32_t value = job.state == TransferState::Done ? 100 : 0;
    if (job.size != 0) value = static_cast<int32_t>(std::min<uint64_t>(job.transferred * 100 / job.size, 100));
    bar->set_value(value);

    std::string state_text;
    kit::Color state_color = theme::text_3;
    switch (job.state) {
        case TransferState::Queued: state_text = tr("waiting"); break;
        case TransferState::Running:
            state_text = format_size(job.transferred) + " / " + format_size(job.size);
            state_color = theme::text_2;
            break;
        case TransferState::Done:
            state_text = format_size(job.size);
            state_color = theme::green;
            break;
        case TransferState::Failed:
            state_text = tr_message(printable_text(job.error));
            state_color = theme::red_text;
            break;
        case TransferState::Cancelled: state_text = tr("cancelled"); break;
    }
    line_label(r, state_text, theme::font_body(), state_color)->set_width(170);

    // Every row gets a cancel button so the columns line up; only queued or running jobs get a
    // visible one with a handler.
    Obj* cancel = icon_button(r, &kit::icon("close", 16), false);
    cancel->set_size(26, 26);
    const bool active = job.state == TransferState::Queued || job.state == TransferState::Running;
    cancel->set_style_opa(active ? kit::kOpaCover : kit::kOpaTransparent);
    if (active) {
        const int32_t id = job.id;
        on_click(cancel, [&app, id] {
            if (app.viewer != nullptr && app.viewer->file_transfer) app.viewer->file_transfer->cancel(id);
        });
    }
}

}  // namespace

void App::refresh_transfers() {
    ToolsPanel& t = tools;
    if (viewer == nullptr || !viewer->file_transfer || t.transfers_list == nullptr) return;
    FileTransfer& engine = *viewer->file_transfer;
    uint64_t changes = 0;
    // The engine hands over a copy of its jobs with a change count; an unchanged count means
    // nothing to redraw.
    const std::vector<TransferJob> jobs = engine.jobs(changes);
    if (static_cast<int64_t>(changes) == t.transfers_seen) return;
    t.transfers_seen = static_cast<int64_t>(changes);

    const auto done = static_cast<size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const TransferJob& j) { return j.state == TransferState::Done; }));
    // When the number of finished jobs changes, both sides are listed again, the remote side only
    // when no listing is pending.
    if (done != t.finished_seen) {
        t.finished_seen = done;
        // New files show in the folder they went to.
        if (!t.panes[0].path.empty()) load_pane(t.panes[0], t.panes[0].path);
        if (!t.panes[1].path.empty() && t.panes[1].request == 0) load_pane(t.panes[1], t.panes[1].path);
    }

    Obj* list = t.transfers_list;
    list->clean();
    if (jobs.empty()) {
        full_width(label(list,
                         tr("Select files on one side and move them across with the arrows in the middle; or drop "
                            "files on this window."),
                         theme::font_body(), theme::text_5));
        return;
    }
    size_t made = 0;
    // Rows are made from the end of the jobs list backwards, at most kMaxTransferRows of them.
    for (auto it = jobs.rbegin(); it != jobs.rend() && made < kMaxTransferRows; ++it, ++made)
        add_transfer_row(*this, list, *it);
}

// ---------------------------------------------------------------- dropped files

void App::send_dropped_file(const std::string& path) {
    if (!viewing || viewer == nullptr || !viewer->file_transfer) return;
    // The file is queued for the target "~desktop" as it stands. The text is cut to the buffer by
    // snprintf and then passed through utf8_prefix with the same limit.
    viewer->file_transfer->upload(path, "~desktop");
    char text[kDropToastBytes + 1];
    std::snprintf(text, sizeof text, tr("Sending to the remote desktop: %s"), item_name(path).c_str());
    toast(utf8_prefix(text, kDropToastBytes));
    // The panel then shows the files tab, where the new job appears in the transfers list.
    if (!tools_panel_shown())
        open_tools(kToolsFiles);
    else
        select_tool(kToolsFiles);
}

// ---------------------------------------------------------------- command line

void App::run_command() {
    ToolsPanel& t = tools;
    if (t.command_field == nullptr) return;
    // The text is read before select_tool may start a new shell, so a command typed while no shell
    // ran is sent to the new one.
    const std::string text = t.command_field->text();
    if (t.shell_id == 0 || t.shell_exited) select_tool(kToolsCommandLine);
    // The same command twice in a row is stored once; history_pos at the end of the history stands
    // for an empty field.
    if (!text.empty() && (t.history.empty() || t.history.back() != text)) t.history.push_back(text);
    t.history_pos = t.history.size();
    // Without a viewer no shell can be opened, so nothing is sent, but the field is still cleared.
    if (viewer != nullptr && t.shell_id != 0) viewer->shell_input(t.shell_id, text + "\n");
    if (t.command_field != nullptr) t.command_field->set_text("");
}

void App::tools_key(const SDL_Event& event) {
    ToolsPanel& t = tools;
    if (!tools_panel_shown()) return;
    kit::Textarea* f = focused_input;
    if (event.type == SDL_TEXTINPUT) {
        if (f != nullptr) f->add_text(event.text.text);
        return;
    }
    if (event.type != SDL_KEYDOWN) return;
    const SDL_Keycode key = event.key.keysym.sym;
    if (key == SDLK_ESCAPE) {
        close_tools();
        return;
    }
    if (f == nullptr) return;
    // Keys that apply_field_key handles as editing stop here; only the rest reach the command keys
    // below.
    if (apply_field_key(*f, key, event.key.keysym.mod) != FieldKey::kNotEditing) return;
    const bool ctrl = (event.key.keysym.mod & KMOD_CTRL) != 0;
    const bool command = f == t.command_field;
    if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
        if (command) run_command();
    } else if (ctrl && key == SDLK_c) {
        if (command && t.shell_id != 0 && viewer != nullptr) {
            viewer->shell_input(t.shell_id, "\x03");
            f->set_text("");
        }
    } else if (ctrl && key == SDLK_l) {
        // Only the shown text is cleared; the next view from shell_view sets the label's text
        // again.
        if (command && t.output_label != nullptr) t.output_label->set_text("");
    } else if ((key == SDLK_UP || key == SDLK_DOWN) && command && !t.history.empty()) {
        // With history {a, b} and pos 2: Up shows b, Up shows a, a further Up stays at a; Down
        // shows b, then an empty field.
        if (key == SDLK_UP && t.history_pos > 0) --t.history_pos;
        if (key == SDLK_DOWN && t.history_pos < t.history.size()) ++t.history_pos;
        f->set_text(t.history_pos < t.history.size() ? t.history[t.history_pos] : std::string());
        f->set_cursor_pos(kit::Textarea::kCursorLast);
    }
}

void App::scroll_under_pointer(int32_t x, int32_t y, int32_t steps) {
    // Walks from the deepest object under the pointer up through its parents and scrolls the first
    // scrollable one that has room either way; when none has room, the wheel does nothing.
    for (Obj* o = main_display().deepest_at(x, y); o != nullptr; o = o->parent()) {
        if (!o->has_flag(kit::kFlagScrollable)) continue;
        if (o->scroll_top() > 0 || o->scroll_bottom() > 0) {
            o->scroll_by(0, steps * kWheelStep);
            return;
        }
    }
}

// ---------------------------------------------------------------- the tick

void App::poll_tools() {
    ToolsPanel& t = tools;
    FilePane& remote_pane = t.panes[1];
    // The answer is asked for only by the current request id; on an error the pane keeps its
    // folder, and update_pane_status replaces the "Loading..." text.
    if (remote_pane.request != 0 && viewer != nullptr && viewer->file_transfer) {
        RemoteListing listing;
        if (viewer->file_transfer->take_listing(remote_pane.request, listing)) {
            remote_pane.request = 0;
            if (!listing.error.empty()) {
                toast(tr_message(printable_text(listing.error)));
                update_pane_status(remote_pane);
            } else {
                remote_pane.path = std::move(listing.path);
                remote_pane.entries = std::move(listing.entries);
                fill_pane(remote_pane);
            }
        }
    }
    // Transfers are redrawn only while the panel is shown on the files tab; the shell below is
    // polled even while the panel is hidden, so shell_exited stays current.
    if (tools_panel_shown() && t.tab == kToolsFiles) refresh_transfers();
    if (t.shell_id != 0 && viewer != nullptr) {
        ShellView view;
        if (viewer->shell_view(t.shell_id, t.shell_seen, view)) {
            t.shell_seen = view.change;
            t.shell_exited = view.exited;
            if (t.output_label != nullptr && t.output_box != nullptr) {
                // Measured on the layout as shown, not as last drawn.
                t.output_box->update_layout();
                // The distance from the bottom is taken before the new text is set: at most 23
                // units below the visible part, the output follows the new text; scrolled further
                // up, it stays where the user put it.
                const int32_t from_bottom = t.output_box->scroll_bottom();
                t.output_label->set_text(printable_text(view.text, true));
                // scroll_to_y lays the new text out first.
                if (from_bottom <= kFollowDistance) t.output_box->scroll_to_y(kit::kCoordMax);
            }
        }
    }
}

// ---------------------------------------------------------------- end of a session

void App::drop_tools_panel() {
    ToolsPanel& t = tools;
    // Read before del, since deleting the panel clears the pointer through forget_objects.
    const bool was_shown = tools_panel_shown();
    if (t.panel != nullptr) t.panel->del();
    if (was_shown) SDL_StopTextInput();
    // The whole record is reset, including the shell id, the history and the panes, so the next
    // session starts with a new panel.
    t = ToolsPanel{};
}

}  // namespace remote::ui
