// The home screen's objects: sidebar, pages, the connect page with this
// device's card and the recent devices.
#pragma once

#include <vector>

#include "ui/kit/kit.h"

namespace remote::ui {

struct HomeScreen {
    kit::Obj* screen = nullptr;
    kit::Obj* sidebar = nullptr;
    std::vector<kit::Obj*> pages;  // Connect, Recent connections, Address book, Usage, Settings
    int current_page = 0;
    kit::Switch* access_switch = nullptr;
    kit::Label* access_error = nullptr;
    kit::Textarea* remote_id = nullptr;
    kit::Textarea* remote_password = nullptr;
};

// One page container, and the header row of a page (the caller may add
// controls at its right).
kit::Obj* page(kit::Obj* parent);
kit::Obj* page_header(kit::Obj* parent, const std::string& title, const std::string& subtitle);

}  // namespace remote::ui
