// The tray menu exported on the session bus as a com.canonical.dbusmenu
// object, for desktops whose panel draws an item's menu itself: the panel
// reads the item's Menu property, fetches the layout from this object, shows
// it, and sends back what the user chose as an Event. A "clicked" on an item
// becomes the item's command, which the App runs on its own thread exactly as
// a click in its own menu window.
//
// The object lives on the tray item's connection and is answered from the
// item's poll(), on the App's main thread; it has no thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace remote {

struct TrayMenuItem;

// Where the menu object lives on the item's connection.
inline constexpr const char* kTrayMenuPath = "/MenuBar";
inline constexpr const char* kTrayMenuInterface = "com.canonical.dbusmenu";

// One property of an exported item: a string ('s'), a boolean ('b') or a
// 32-bit integer ('i').
struct DBusMenuProperty {
    std::string name;
    char type = 's';
    std::string text;
    int32_t number = 0;
    bool operator==(const DBusMenuProperty&) const = default;
};

// One exported item: its id in the menu object (root is 0), the command it
// runs and its properties.
struct DBusMenuItem {
    int32_t id = 0;
    int command = 0;
    bool clickable = false;  // enabled and not a separator
    std::vector<DBusMenuProperty> properties;
};

// The label as the menu protocol carries it: an underscore marks an access
// key there, so a literal one is doubled.
std::string dbus_menu_label(const std::string& label);

class DBusMenu {
public:
    // Called with the item's command when the panel reports a click on it.
    std::function<void(int command)> on_command;

    // The connection to export on (null: none). Registers the object path;
    // false when that fails.
    bool attach(DBusConnection* connection);
    void detach();

    // Replaces the items. An item keeps its id while it stays the same item:
    // a separator by its place among the separators, a disabled item by its
    // command, an enabled one by what the user reads, its label (the n-th of
    // equal labels by its place among them). A click on an entry the panel
    // still shows after it went away thus runs nothing, and one on an entry
    // whose command number changed (a session window that ended moves the
    // later ones up) runs its new number. Sends LayoutUpdated when the ids
    // or their order changed, else ItemsPropertiesUpdated for the items
    // whose properties changed; nothing when nothing changed.
    void set_items(const std::vector<TrayMenuItem>& items);

    const std::vector<DBusMenuItem>& items() const { return items_; }
    uint32_t revision() const { return revision_; }

    // The reply to a call on the menu object (an error reply for a call it
    // does not know); null when memory ran out.
    DBusMessage* answer(DBusMessage* call);

private:
    const DBusMenuItem* find(int32_t id) const;
    DBusMessage* get_layout(DBusMessage* call);
    DBusMessage* get_group_properties(DBusMessage* call);
    DBusMessage* get_property(DBusMessage* call);
    DBusMessage* event(DBusMessage* call);
    DBusMessage* event_group(DBusMessage* call);
    DBusMessage* about_to_show(DBusMessage* call);
    DBusMessage* about_to_show_group(DBusMessage* call);
    DBusMessage* properties_get(DBusMessage* call);
    DBusMessage* properties_get_all(DBusMessage* call);
    // Runs the item's command for a "clicked"; false when there is no such item.
    bool take_event(int32_t id, const std::string& event_id);
    void signal_changes(const std::vector<DBusMenuItem>& before);

    DBusConnection* connection_ = nullptr;
    std::vector<DBusMenuItem> items_;
    std::map<std::string, int32_t> ids_;  // item key -> id, for the current items only
    int32_t next_id_ = 1;
    uint32_t revision_ = 1;
};

}  // namespace remote
