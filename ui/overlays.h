// The overlays of the main window: connecting, toast, end of session.
#pragma once

#include <cstdint>

#include "ui/kit/kit.h"

namespace remote::ui {

struct OverlayUi {
    kit::Obj* connecting = nullptr;
    kit::Obj* countdown_group = nullptr;
    kit::Label* countdown_label = nullptr;
    kit::Arc* countdown_arc = nullptr;
    int64_t countdown_until_us = 0;  // 0: no countdown
    int countdown_seconds = 30;
    kit::Obj* toast_box = nullptr;
    kit::Label* toast_label = nullptr;
    int64_t toast_until_us = 0;  // 0: no toast shown
    kit::Obj* ended_dialog = nullptr;  // "Connection ended", null when none
};

}  // namespace remote::ui
