// The device lists of the home screen (Recent connections and Address book)
// and the dialog that names a device.
#pragma once

#include <map>
#include <string>

#include "app/device_book.h"
#include "ui/kit/kit.h"

namespace remote::ui {

// One list page: the card holding a row per device, and the text shown in
// its place while the list is empty.
struct DeviceListUi {
    kit::Obj* card = nullptr;
    kit::Label* empty = nullptr;
};

struct DeviceListsUi {
    DeviceListUi recent;   // Recent connections: the entries marked recent
    DeviceListUi starred;  // Address book: the starred entries
};

// The rename dialog on the main window's top layer; built once per screen
// build, then only shown and hidden.
struct RenameUi {
    kit::Obj* backdrop = nullptr;  // hidden while the dialog is closed
    kit::Label* info = nullptr;    // the ID, the computer's own name and a hint
    kit::Textarea* field = nullptr;
};

// The name a device goes by: the user's own name, else the computer's, else
// its ID grouped by three.
std::string device_display_name(const DeviceEntry& entry);
// The line under a device's name in the lists: its ID, the computer's own
// name when the user renamed it to something else, and day_text.
std::string device_list_detail(const DeviceEntry& entry, const std::string& day_text);
// True when the presence answer holds the device as online.
bool device_online(const std::map<std::string, bool>& presence, const std::string& id);

}  // namespace remote::ui
