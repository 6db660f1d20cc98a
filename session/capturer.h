// The host's screen source: takes pictures of one monitor (or of the whole
// screen), lists the monitors and follows the mouse cursor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/input_event.h"

namespace remote {

// One display of the host.
struct Monitor {
    int32_t x = 0;  // top-left corner in desktop coordinates
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool primary = false;
    // Cleaned device name; "all" for the whole screen, "Screen" for the
    // stand-in used when no monitor can be enumerated.
    std::string name;

    bool operator==(const Monitor&) const = default;
};

// One captured picture. The memory belongs to the capturer and stays valid
// until its next grab or select_monitor or its destruction.
struct CaptureFrame {
    // 4 bytes per pixel: blue, green, red and a byte without meaning; rows top-down.
    const uint8_t* pixels = nullptr;
    int32_t width = 0;   // always even
    int32_t height = 0;  // always even
    int32_t stride = 0;  // always width * 4
    // Change hint: -1 unknown (compare with the previous picture), 0 unchanged,
    // above 0 changed. The caller sets -1 before each grab.
    int32_t dirty = -1;
    // Rows changed_top to changed_bottom - 1 hold everything that may differ
    // from the picture of the previous grab; changed_bottom -1 means the
    // capturer does not know (the whole picture). Meaningful when dirty is
    // above 0; the caller sets changed_bottom to -1 with dirty.
    int32_t changed_top = 0;
    int32_t changed_bottom = -1;
};

class Capturer {
public:
    virtual ~Capturer() = default;
    // Takes the next picture and updates the cursor. On false the error holds
    // the reason, the frame is untouched and the caller may try again.
    virtual bool grab(CaptureFrame& out, std::string& error) = 0;
    // As grab, but a capturer that learns of changes by itself may wait for
    // one until the deadline instead of answering "unchanged" at once; it
    // returns as soon as a change has come and settled. Capturers without
    // change events take the picture at once.
    virtual bool grab_until(CaptureFrame& out, std::string& error, std::chrono::steady_clock::time_point deadline) {
        (void)deadline;
        return grab(out, error);
    }
    // Whether the cursor is drawn into the picture (on at start).
    virtual void set_draw_cursor(bool on) = 0;
    // The cursor as the last grab left it.
    virtual const CursorImage& cursor() const = 0;
    // The monitors as last enumerated, sorted by x, then y.
    virtual std::vector<Monitor> monitors() const = 0;
    // Enumerates again and captures monitor index from now on; a negative
    // index is the whole screen. Fails with "no such monitor" for an index
    // past the list, keeping the previous selection.
    virtual bool select_monitor(int index, std::string& error) = 0;
    // The selected index, -1 for the whole screen.
    virtual int monitor_index() const = 0;
    virtual Monitor monitor() const = 0;
    // Counts the times the capturer changed its monitor list or what it
    // shows by itself, following a change of the screen (a monitor added or
    // removed, the screen resized); 0 for capturers that never do.
    virtual uint64_t screen_changes() const { return 0; }
};

// Makes a capturer; null with the error set on failure.
using CapturerFactory = std::function<std::unique_ptr<Capturer>(std::string& error)>;

}  // namespace remote
