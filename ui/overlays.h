// The overlays of the main window: connecting, toast, end of session.
#pragma once

#include <array>
#include <cstdint>

#include "ui/kit/kit.h"

namespace remote::ui {

// One step of the connecting overlay: a marker of three layered looks
// (pending circle, spinner, done badge; one shows at a time) and its text.
struct ConnectStepUi {
    kit::Obj* row = nullptr;
    kit::Obj* pending = nullptr;  // the empty circle; failed steps show it in red
    kit::Spinner* spinner = nullptr;
    kit::Obj* done = nullptr;  // the badge with the tick
    kit::Label* label = nullptr;
};

struct OverlayUi {
    // The connecting overlay: the backdrop over everything, holding the card.
    kit::Obj* connecting = nullptr;
    kit::Obj* figure = nullptr;  // the dot-matrix route
    kit::Label* title = nullptr;
    kit::Label* subtitle = nullptr;
    // Device reached, encrypted, password verified, waiting for the other side.
    std::array<ConnectStepUi, 4> steps{};
    kit::Obj* countdown_group = nullptr;
    kit::Label* countdown_label = nullptr;
    kit::Bar* countdown_bar = nullptr;
    kit::Label* error = nullptr;
    kit::Label* note = nullptr;  // the route note beside the padlock
    kit::Obj* cancel = nullptr;  // "Cancel", or "Close" after a failure
    int64_t countdown_until_us = 0;  // 0: no countdown
    int countdown_seconds = 30;

    kit::Obj* toast_box = nullptr;
    kit::Label* toast_label = nullptr;
    int64_t toast_until_us = 0;  // 0: no toast shown

    kit::Obj* ended_dialog = nullptr;  // "Connection ended", null when none
};

}  // namespace remote::ui
