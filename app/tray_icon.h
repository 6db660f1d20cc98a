// The application's icon in the desktop's notification area: a
// StatusNotifierItem on the session bus, registered with the desktop's
// StatusNotifierWatcher. A left click on it (Activate) and a request for its
// menu (ContextMenu) become one pending event that the App takes on its
// thread. The menu's items are also exported as the item's Menu (a
// com.canonical.dbusmenu object, app/dbus_menu.h), for panels that draw the
// menu themselves and never call ContextMenu; a click there becomes a
// menu_command event. Panels that call ContextMenu get the App's own window.
//
// The item has its own connection to the session bus and does all its bus
// work in poll(), which never blocks unless asked to wait: it is meant to run
// once per turn of the main loop. Everything here runs on that one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/dbus_menu.h"

namespace remote {

// The last event not yet taken.
enum class TrayEvent : int {
    none = 0,
    click = 1,         // the icon was activated (left click)
    menu_wanted = 2,   // the menu was asked for at the cursor
    menu_command = 3,  // a command of a native menu was chosen
};

// One entry of the tray menu.
struct TrayMenuItem {
    int id = 0;  // command id; 0 makes a separator
    std::string label;
    bool enabled = true;
    int checked = -1;           // -1 no switch, 0 off, 1 on
    std::vector<uint8_t> icon;  // B, G, R, A per pixel, icon_size x icon_size, or empty
    int64_t icon_size = 0;
    std::string icon_name;  // a freedesktop icon name such as "window-new", or empty
    bool danger = false;    // shown in red
};

// The tooltip as the item shows it: at most this many UTF-16 units, cut
// before a character that would not fit whole.
inline constexpr size_t kTrayTooltipUnits = 127;
std::string clip_tray_tooltip(const std::string& utf8);

// The item's icon at one size: A, R, G, B bytes per pixel (network order),
// rows top to bottom, as StatusNotifierItem's IconPixmap carries it.
std::vector<uint8_t> tray_pixmap(int size, bool badge);
// The sizes the item offers its icon in.
inline constexpr int kTrayIconSizes[] = {16, 22, 32, 48};

class TrayIcon {
public:
    TrayIcon();
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Connects to the session bus, exports the item and registers it with
    // the watcher. False when there is no session bus or no watcher, or the
    // watcher refuses it; the item then stays exported and registers as soon
    // as a watcher appears.
    bool create(const std::string& tooltip);
    // Registered with a watcher that still runs.
    bool visible() const { return added_; }
    void set_tooltip(const std::string& text);
    // The badge (and the NeedsAttention status) while someone controls this computer.
    void set_active(bool active);
    // Replaces the exported menu's items (signalled to the panel when they changed).
    void set_menu(const std::vector<TrayMenuItem>& items) { menu_.set_items(items); }
    // The items are exported for the panel to show (besides the App's own
    // window for panels that ask for it with ContextMenu).
    bool native_menu() const { return true; }
    // Returns the pending event and clears it. For menu_command x receives
    // the command id, otherwise x and y the screen position the desktop gave.
    TrayEvent take_event(int32_t& x, int32_t& y);

    // Reads, answers and sends what the bus has for the item; waits up to
    // wait_ms for something to arrive (0: never waits). Stops after a call
    // that made a new event, so that the caller takes each event before the
    // next call can replace it; the rest waits for the next poll.
    void poll(int wait_ms = 0);

    // The item's name on the bus (empty before create).
    const std::string& bus_name() const { return bus_name_; }
    const DBusMenu& menu() const { return menu_; }
    const std::string& tooltip() const { return tooltip_; }
    bool active() const { return active_; }

    struct Bus;  // the connection and its callbacks (tray_icon.cpp)

private:
    friend struct Bus;
    void register_async();
    void emit(const char* signal, const char* status);
    void raise(TrayEvent event);

    // Declared before the connection, which is closed first.
    DBusMenu menu_;
    std::unique_ptr<Bus> bus_;
    std::string bus_name_;
    std::string tooltip_;
    bool added_ = false;
    bool active_ = false;
    TrayEvent event_ = TrayEvent::none;
    int32_t x_ = 0;
    int32_t y_ = 0;
    int32_t command_ = 0;
    uint64_t events_raised_ = 0;
};

}  // namespace remote
