// The application's icon in the desktop's notification area: a
// StatusNotifierItem on the session bus, registered with the desktop's
// StatusNotifierWatcher. A left click on it (Activate) and a request for its
// menu (ContextMenu) become one pending event that the App takes on its
// thread; the menu itself is the App's own window, so no menu is exported.
//
// The item has its own connection to the session bus and does all its bus
// work in poll(), which never blocks unless asked to wait: it is meant to run
// once per turn of the main loop. Everything here runs on that one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    void set_menu(std::vector<TrayMenuItem> items) { items_ = std::move(items); }
    // The desktop's own menu is not used: the App shows its menu window.
    bool native_menu() const { return false; }
    // Returns the pending event and clears it. For menu_command x receives
    // the command id, otherwise x and y the screen position the desktop gave.
    TrayEvent take_event(int32_t& x, int32_t& y);

    // Reads, answers and sends what the bus has for the item; waits up to
    // wait_ms for something to arrive (0: never waits).
    void poll(int wait_ms = 0);

    // The item's name on the bus (empty before create).
    const std::string& bus_name() const { return bus_name_; }
    const std::string& tooltip() const { return tooltip_; }
    bool active() const { return active_; }

    struct Bus;  // the connection and its callbacks (tray_icon.cpp)

private:
    friend struct Bus;
    void register_async();
    void emit(const char* signal, const char* status);

    std::unique_ptr<Bus> bus_;
    std::string bus_name_;
    std::string tooltip_;
    bool added_ = false;
    bool active_ = false;
    TrayEvent event_ = TrayEvent::none;
    int32_t x_ = 0;
    int32_t y_ = 0;
    int32_t command_ = 0;
    std::vector<TrayMenuItem> items_;
};

}  // namespace remote
