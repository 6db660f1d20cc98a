// The pop-up window's dialogs of the host side: the consent dialog and the
// "being controlled" banner, with what they last showed, and the pieces of
// their behaviour that are worth testing on their own (placement on the
// screen, the hover rule, the consent dialog's quiet start).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/kit.h"
#include "ui/window.h"

namespace remote::ui {

// The captured monitor the banner is placed over.
struct BannerArea {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
    std::string name;
};

// The consent dialog ignores presses for a short while after it shows a new
// request: a click aimed at whatever was under the pointer a moment before
// must not admit a viewer. Time comes from the injected clock (microseconds).
class ConsentClickGuard {
public:
    static constexpr int64_t kQuietUs = 700'000;
    using Clock = std::function<int64_t()>;

    explicit ConsentClickGuard(Clock clock) : clock_(std::move(clock)) {}
    // A new request is shown now.
    void restart() { shown_at_us_ = clock_(); }
    // Whether a press now may act.
    bool accepts() const { return clock_() - shown_at_us_ >= kQuietUs; }

private:
    Clock clock_;
    int64_t shown_at_us_ = INT64_MIN / 2;  // nothing shown yet: presses act
};

struct BannerUi {
    // Where the dialogs live: the pop-up window's active screen, or, when
    // that window could not be made, a screen of the main display that is
    // never loaded.
    kit::Obj* screen = nullptr;

    // The consent dialog.
    kit::Obj* consent = nullptr;  // the consent card
    std::weak_ptr<kit::Obj*> consent_alive;
    kit::Arc* consent_arc = nullptr;
    kit::Label* consent_seconds = nullptr;
    kit::Obj* consent_avatar = nullptr;
    kit::Label* consent_name = nullptr;
    kit::Label* consent_route = nullptr;
    kit::Switch* control_toggle = nullptr;
    kit::Obj* clipboard_row = nullptr;
    kit::Switch* clipboard_toggle = nullptr;
    kit::Obj* decline_button = nullptr;
    kit::Obj* allow_button = nullptr;
    uint64_t consent_id = 0;
    int consent_total = 30;

    // The "being controlled" banner.
    kit::Obj* controlled = nullptr;  // the banner
    std::weak_ptr<kit::Obj*> controlled_alive;
    kit::Obj* avatar = nullptr;
    kit::Label* time_label = nullptr;  // the compact time, shown while collapsed
    kit::Obj* details = nullptr;
    kit::Label* title = nullptr;
    kit::Label* detail = nullptr;
    kit::Obj* pin_button = nullptr;
    kit::Image* pin_icon = nullptr;
    kit::Obj* separator = nullptr;
    kit::Obj* pause_button = nullptr;
    kit::Image* pause_icon = nullptr;
    kit::Obj* disconnect_button = nullptr;
    bool collapsed = false;
    int64_t collapse_at_us = 0;
    bool blocked = false;
    BannerArea area;
};

// One display as SDL reports it: its whole bounds and the part that task
// bars and docks leave free.
struct DisplayBounds {
    Rect bounds;
    Rect usable;
    bool usable_known = true;
};

// Where the pop-up window's top-left corner goes for content of w x h.
// Mode 1 (consent dialog): the bottom-right corner of `usable` (the usable
// bounds of the main window's display), 24 px in. Mode 2 (banner): centred
// over the area when it has a width, else over `usable`, at the area's top,
// or below a task bar at the top of the display that holds the area's
// centre.
struct Point {
    int32_t x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
Point place_banner_window(int mode, int32_t w, int32_t h, const Rect& usable, const BannerArea* area,
                          const std::vector<DisplayBounds>& displays);

// Whether the pointer counts as over the banner window: within its columns
// and within its rows extended by 6 px below its bottom edge.
bool pointer_over_banner(int32_t x, int32_t y, const Rect& window);

// The banner's mode text (English, before translation) for what the viewer
// may do.
const char* banner_mode_text(bool input_blocked, bool control, bool clipboard);

// One row of the consent dialog's grants: the text, then whatever the
// caller adds after it (a tick or a toggle).
kit::Obj* grant_row(kit::Obj* parent, std::string_view text);

// Sets the label's text with its width fixed by the widest digit of the
// font, so that a changing clock or counter does not move what is around it.
void set_steady_text(kit::Label* label, std::string_view text, const kit::Font& font, kit::TextAlign alignment);

}  // namespace remote::ui
