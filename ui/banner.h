// The pop-up window's dialogs of the host side: the consent dialog and the
// "being controlled" banner, with what they last showed.
#pragma once

#include <cstdint>
#include <string>

#include "ui/kit/kit.h"

namespace remote::ui {

// The captured monitor the banner is placed over.
struct BannerArea {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
    std::string name;
};

struct BannerUi {
    kit::Obj* consent = nullptr;     // the consent card
    kit::Obj* controlled = nullptr;  // the banner
    uint64_t consent_id = 0;
    int consent_total = 30;
    bool collapsed = false;
    int64_t collapse_at_us = 0;
    bool blocked = false;
    BannerArea area;
};

}  // namespace remote::ui
