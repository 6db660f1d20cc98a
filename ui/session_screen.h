// The session screen: the remote picture's screen of the main window with
// its sliding toolbar, the tab that brings the toolbar back, the toolbar's
// two menus and the "waiting" text, plus the small decisions behind them
// (when the toolbar hides, when the window's size goes to the host, what the
// status pill and the clock say).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/kit/kit.h"

namespace remote::ui {

// ---------------------------------------------------------------- texts

// The session clock: "m:ss" under an hour, "h:mm:ss" from an hour on.
std::string format_seconds(uint64_t seconds);
// Decimal megabytes: "%.1f MB" under 10 MB, "%.0f MB" under 1000 MB, else
// "%.1f GB"; a Turkish interface writes the decimal point as a comma.
std::string format_bytes(uint64_t bytes);
// The status pill: mean display latency and, unless the picture is at rest
// (under half a frame a second), the frame rate and the data rate.
std::string status_text(double fps, double mbps, double latency_ms);
// The clock label: elapsed time, then the session's bytes.
std::string clock_text(uint64_t elapsed_seconds, uint64_t bytes);

// The pill's colours for a latency: green under 80 ms, amber under 200 ms, else red.
struct PillColors {
    kit::Color text;
    kit::Color background;
    friend bool operator==(const PillColors&, const PillColors&) = default;
};
PillColors latency_colors(double latency_ms);

// ---------------------------------------------------------------- decisions

// What the auto-hide step sees of the toolbar and the pointer.
struct ToolbarView {
    bool pinned = false;
    bool menu_open = false;
    bool press = false;        // a left press that began on the toolbar or the tab is held
    bool has_picture = false;  // the window shows a remote picture
    bool shown = true;         // the toolbar's target state
    int32_t pointer_x = -1;    // in the main window; y -1: unknown
    int32_t pointer_y = -1;
    int32_t window_width = 0;
    int32_t toolbar_width = 0;  // read only when shown and the pointer is known
    int32_t toolbar_y = -10;    // the toolbar's current top
};

// When the toolbar stays and when it slides away: while any reason to keep
// it holds (pinned, a menu, a press on it, no picture yet, the tab's hold)
// or the pointer is in the band around it, it shows; 1.2 s after the last
// such moment it hides. Times in microseconds of the App's clock.
class ToolbarAutoHide {
public:
    static constexpr int64_t kGraceUs = 1'200'000;
    static constexpr int64_t kHoldUs = 2'000'000;
    static constexpr int32_t kBandBelow = 56;  // below the toolbar's current top
    static constexpr int32_t kBandSide = 24;   // beside each of its edges

    // true: show; false: hide; nothing: leave it as it is.
    std::optional<bool> decide(int64_t now, const ToolbarView& view);
    // The tab was used: the toolbar stays for kHoldUs from now whatever the pointer does.
    void hold(int64_t now) { hold_until_ = now + kHoldUs; }
    // Whether the step needs the toolbar's width (its layout) for this view.
    static bool needs_width(const ToolbarView& view) { return view.shown && view.pointer_y >= 0; }

private:
    int64_t seen_ = 0;        // last moment a reason to keep the toolbar was seen
    int64_t hold_until_ = 0;  // the tab's hold
};

// When the window's size goes to the host: a new session sends it at its
// first update, a resize once the size has stayed the same for 300 ms.
class ViewSizeSender {
public:
    static constexpr int64_t kQuietUs = 300'000;

    // A new session with the window at w x h.
    void start(int32_t w, int32_t h);
    // The window is w x h now; true when that size is to be sent now.
    bool update(int64_t now, int32_t w, int32_t h);

private:
    int32_t sent_w_ = -1, sent_h_ = -1;
    int32_t seen_w_ = -1, seen_h_ = -1;
    int64_t changed_at_ = 0;
};

// ---------------------------------------------------------------- the screen

struct SessionScreen {
    kit::Obj* screen = nullptr;
    kit::Label* waiting = nullptr;  // "Waiting for the remote picture..."
    kit::Obj* toolbar = nullptr;
    kit::Label* name = nullptr;
    kit::Label* address = nullptr;
    kit::Obj* pill = nullptr;  // holds the signal icon and the status label
    kit::Image* pill_icon = nullptr;
    kit::Label* status = nullptr;
    kit::Label* clock = nullptr;
    kit::Obj* monitors = nullptr;  // hidden unless the host has two or more monitors
    kit::Obj* quality = nullptr;
    kit::Obj* files = nullptr;
    kit::Obj* shell = nullptr;
    kit::Obj* ctrl_alt_del = nullptr;
    kit::Obj* clipboard = nullptr;
    kit::Obj* fullscreen = nullptr;
    kit::Obj* pin = nullptr;
    kit::Obj* disconnect = nullptr;
    kit::Obj* tab = nullptr;  // brings the hidden toolbar back

    // The open toolbar menu (a child of the screen), or null.
    kit::Obj* menu = nullptr;
    int menu_kind = 0;  // 0 none, 1 monitors, 2 picture priority
    // Of the picture-priority menu while it is open.
    kit::Obj* quality_segments = nullptr;
    kit::Label* quality_description = nullptr;

    bool toolbar_shown = true;  // the target state
    int32_t toolbar_y = -10;    // current offset from the top centre, animated
    ToolbarAutoHide auto_hide;

    int32_t monitor_changes = -1;  // the host's monitor list counter last seen
    int quality_preset = 1;        // 0 speed, 1 balanced, 2 quality
    ViewSizeSender view_size;
    int64_t live_reported_us = 0;
};

}  // namespace remote::ui
