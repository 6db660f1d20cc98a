// The overlays of the main window (connecting, toast, end of session) and
// the pop-up window's dialogs (consent, "being controlled" banner).
#pragma once

#include <cstdint>

#include "ui/kit/kit.h"

namespace remote::ui {

struct OverlayUi {
    kit::Obj* connecting = nullptr;
    kit::Obj* countdown_group = nullptr;
    kit::Label* countdown_label = nullptr;
    kit::Arc* countdown_arc = nullptr;
    int64_t approval_deadline_us = 0;  // 0: no countdown
    int approval_seconds = 30;
    kit::Obj* toast = nullptr;
    kit::Label* toast_label = nullptr;
    int64_t toast_until_us = 0;  // 0: no toast shown
    kit::Obj* consent = nullptr;
    kit::Obj* controlled = nullptr;
};

}  // namespace remote::ui
