// The tools panel of the session screen: a two-sided file browser (this
// computer, the remote device) with the transfers list, and the remote
// command line. Its objects and state live in one record of the App.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "files/fs_helpers.h"
#include "ui/kit/kit.h"

namespace remote::ui {

// The panel's tabs.
inline constexpr int kToolsFiles = 0;
inline constexpr int kToolsCommandLine = 1;

// One side of the file browser.
struct FilePane {
    bool is_remote = false;
    std::string path;                // the resolved folder of the last listing; empty before it
    std::vector<FileEntry> entries;  // in the listing's order
    std::vector<bool> selected;      // one flag per entry
    uint32_t request = 0;            // remote listing awaited; 0 none
    kit::Label* path_label = nullptr;
    kit::Obj* list = nullptr;
    kit::Label* status_label = nullptr;
    kit::Obj* send_button = nullptr;  // the arrow that sends this side's selection across
    kit::Image* send_arrow = nullptr;
    int64_t last_click_us = 0;
    int32_t last_click_index = -1;  // -1 none
    int32_t anchor = -1;            // where a Shift range starts; -1 none
};

struct ToolsPanel {
    // Null until the panel is built; deleting the panel nulls them.
    kit::Obj* panel = nullptr;
    kit::Obj* tabs = nullptr;
    kit::Obj* files_view = nullptr;
    kit::Obj* command_view = nullptr;
    kit::Obj* transfers_list = nullptr;
    kit::Obj* output_box = nullptr;
    kit::Label* output_label = nullptr;
    kit::Textarea* command_field = nullptr;
    // This computer, then the remote device.
    std::array<FilePane, 2> panes{};
    int tab = kToolsFiles;
    int64_t transfers_seen = -1;  // the engine's change counter last shown; -1 rebuilds
    size_t finished_seen = 0;     // done jobs last counted
    uint32_t shell_id = 0;        // the open command line; 0 none
    uint64_t shell_seen = 0;      // its change counter last shown
    bool shell_exited = false;
    std::vector<std::string> history;
    size_t history_pos = 0;
};

// Rows built at most per pane and in the transfers list.
inline constexpr size_t kMaxPaneRows = 400;
inline constexpr size_t kMaxTransferRows = 60;

// "1023 B", "1 KB", "1.0 MB", "1.00 GB".
std::string format_size(uint64_t bytes);

// The width of the panes' date column in the font: that of the widest text
// a file's time can be shown as ("22.09.2026 04:38", every digit the
// font's widest).
int32_t date_column_width(const kit::Font& font);

}  // namespace remote::ui
