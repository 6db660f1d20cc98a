/*
 * Exports a status notifier item on a private session-bus connection and registers its bus name
 * with the watcher: first with a blocking call in create, later with asynchronous calls when the
 * watcher reappears or the item changes while unregistered. TrayIcon::Bus owns the connection and
 * any pending registration. Its object handler answers introspection, property reads and the
 * pointer calls, which store a position and an event in the TrayIcon. Its filter follows the
 * watcher's NameOwnerChanged and the local Disconnected signal. poll drives all of it once per
 * turn: it moves bytes, dispatches until a message raises an event, then collects a finished
 * registration into added_.
 */
#include "app/tray_icon.h"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/app_icon.h"
#include "app/dbus_object.h"

namespace remote {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// How long create waits for the watcher's answer.
constexpr int kRegisterTimeoutMs = 5000;
// What the connection takes from the bus at most: one message, and all the
// messages read but not yet handled. The item's calls and the watcher's
// answers are small; a larger message ends the connection.
constexpr long kMaxMessageBytes = 1 << 20;
// With one message limited to 1 MiB, the 4 MiB limit on read but unhandled data holds four
// messages of the largest size.
constexpr long kMaxReceivedBytes = 4 << 20;

// Returned for Introspect; its properties, methods and signals have to match what append_property
// and answer actually give.
constexpr const char* kIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.kde.StatusNotifierItem\">\n"
    "  <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"WindowId\" type=\"i\" access=\"read\"/>\n"
    "  <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
    "  <property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>\n"
    "  <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
    "  <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
    "  <method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
    "  <method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
    "  <method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>\n"
    "  <method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>\n"
    "  <signal name=\"NewTitle\"/>\n"
    "  <signal name=\"NewIcon\"/>\n"
    "  <signal name=\"NewAttentionIcon\"/>\n"
    "  <signal name=\"NewOverlayIcon\"/>\n"
    "  <signal name=\"NewToolTip\"/>\n"
    "  <signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"out\"/></method>\n"
    "  <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/></method>\n"
    "  <method name=\"Set\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"in\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    "</node>\n";

// The session bus: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in
// the runtime folder. Never an autolaunched bus: without a session bus
// there is no desktop to show the icon.
std::string session_bus_address() {
    // A set but empty variable counts as unset, so the runtime folder is tried next.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    // Only an existing socket counts; a missing path or another kind of file gives an empty
    // address, which connect takes as no bus.
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    // The path is escaped because the address syntax gives some characters a meaning of their own.
    char* escaped = dbus_address_escape_value(path.c_str());
    if (escaped == nullptr) return {};
    std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}

// The item's properties, in the order GetAll gives them.
constexpr const char* kProperties[] = {"Category",          "Id",
                                       "Title",             "Status",
                                       "WindowId",          "IconName",
                                       "IconPixmap",        "OverlayIconName",
                                       "OverlayIconPixmap", "AttentionIconName",
                                       "AttentionIconPixmap", "AttentionMovieName",
                                       "ToolTip",           "ItemIsMenu",
                                       "Menu"};

// Bus names of items this process made, so that a second item gets its own.
std::atomic<int> item_counter{0};

// ---------------------------------------------------------------- writing values

bool append_string(DBusMessageIter* it, const std::string& s) {
    const char* p = s.c_str();
    // For strings dbus_message_iter_append_basic takes the address of the char pointer, not the
    // pointer itself.
    return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

// a(iiay): the icon at every offered size.
bool append_pixmaps(DBusMessageIter* it, bool badge, bool any) {
    DBusMessageIter array;
    // The array is opened even when any is false, so an empty a(iiay) is still written where the
    // signature requires one.
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(iiay)", &array)) return false;
    bool ok = true;
    if (any) {
        // One struct per offered size: width, height and size*size*4 bytes, e.g. 1024 bytes for 16
        // and 9216 for 48.
        for (int size : kTrayIconSizes) {
            const std::vector<uint8_t> bytes = tray_pixmap(size, badge);
            DBusMessageIter entry, data;
            const dbus_int32_t w = size, h = size;
            ok = ok && dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
            ok = ok && dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &w);
            ok = ok && dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &h);
            ok = ok && dbus_message_iter_open_container(&entry, DBUS_TYPE_ARRAY, "y", &data);
            const uint8_t* p = bytes.data();
            ok = ok && dbus_message_iter_append_fixed_array(&data, DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size()));
            ok = ok && dbus_message_iter_close_container(&entry, &data);
            ok = ok && dbus_message_iter_close_container(&array, &entry);
            // After a failure no further entries are written, but the outer array is still closed
            // below.
            if (!ok) break;
        }
    }
    // The close is tried before ok is looked at, so it runs even after a failure.
    return dbus_message_iter_close_container(it, &array) && ok;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string clip_tray_tooltip(const std::string& utf8) {
    // Walks UTF-8 lead bytes and counts UTF-16 units: one for a sequence of up to 3 bytes, two for
    // a 4-byte one. E.g. with 126 units used, a 4-byte character would need 128 > 127 and the text
    // is cut before it.
    size_t units = 0;
    size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // A continuation byte met as a lead, as in malformed input, counts as one byte and one
        // unit, so the walk always advances.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const size_t needed = length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
        // A sequence whose lead promises more bytes than remain is dropped, so a character cut off
        // at the end never goes out.
        if (units + needed > kTrayTooltipUnits || i + length > utf8.size()) break;
        units += needed;
        i += length;
    }
    return utf8.substr(0, i);
}

std::vector<uint8_t> tray_pixmap(int size, bool badge) {
    // Each 32-bit value is split high byte first, e.g. 0x80FF0000 gives 0x80, 0xFF, 0x00, 0x00.
    const std::vector<uint32_t> pixels = render_app_icon(size, badge);
    std::vector<uint8_t> bytes;
    bytes.reserve(pixels.size() * 4);
    for (uint32_t p : pixels) {
        bytes.push_back(static_cast<uint8_t>(p >> 24));
        bytes.push_back(static_cast<uint8_t>(p >> 16));
        bytes.push_back(static_cast<uint8_t>(p >> 8));
        bytes.push_back(static_cast<uint8_t>(p));
    }
    return bytes;
}

// ---------------------------------------------------------------- the bus side

struct TrayIcon::Bus {
    // The TrayIcon whose fields the callbacks read and write; create sets it right after making
    // the Bus.
    TrayIcon* owner = nullptr;
    DBusConnection* connection = nullptr;  // private: closed and released here
    DBusPendingCall* registering = nullptr;  // a registration waiting for the watcher's answer

    ~Bus() {
        // The pending call and the menu both use the connection, so they are let go of before it
        // closes.
        drop_registration();
        if (owner != nullptr) owner->menu_.detach();
        if (connection != nullptr) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }

    void drop_registration() {
        if (registering == nullptr) return;
        // Cancelling stops any later completion; the unref releases this Bus's reference.
        dbus_pending_call_cancel(registering);
        dbus_pending_call_unref(registering);
        registering = nullptr;
    }

    bool connect(std::string& bus_name);
    void check_registration();

    static DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void* self);
    static DBusHandlerResult on_filter(DBusConnection* c, DBusMessage* m, void* self);
    DBusMessage* answer(DBusMessage* m);
    DBusMessage* get_property(DBusMessage* m);
    DBusMessage* get_all(DBusMessage* m);
    bool append_property(DBusMessageIter* it, const char* name);
};

// Opens the connection, says hello to the bus, claims a name, exports the object and the menu,
// then adds the watcher match and the filter. Any failure returns false and leaves what was set up
// to the destructor, which create triggers by resetting bus_.
bool TrayIcon::Bus::connect(std::string& bus_name) {
    const std::string address = session_bus_address();
    if (address.empty()) return false;
    DBusError error;
    dbus_error_init(&error);
    // A private connection is this item's alone, so closing it in the destructor affects no other
    // user of the session bus.
    connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection == nullptr) {
        dbus_error_free(&error);
        return false;
    }
    // The program goes on when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    dbus_connection_set_max_message_size(connection, kMaxMessageBytes);
    dbus_connection_set_max_received_size(connection, kMaxReceivedBytes);
    // Sends Hello: a private connection has no unique name and cannot call the bus before this.
    if (!dbus_bus_register(connection, &error)) {
        dbus_error_free(&error);
        return false;
    }
    // The name ends in the process id and a counter, e.g. "-1234-1" for the first item of process
    // 1234.
    const std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                               std::to_string(++item_counter);
    // DO_NOT_QUEUE makes a taken name fail at once instead of waiting in line; the item then falls
    // back to its unique connection name.
    const int result = dbus_bus_request_name(connection, wanted.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        bus_name = wanted;
    } else {
        dbus_error_free(&error);
        const char* unique = dbus_bus_get_unique_name(connection);
        bus_name = unique != nullptr ? unique : "";
    }
    // this is the user data for every call on the path, so the Bus must keep its address while the
    // connection lives; the unique_ptr in TrayIcon holds it in place.
    static const DBusObjectPathVTable kVtable = {nullptr, &Bus::on_message, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(connection, kItemPath, &kVtable, this) ||
        !owner->menu_.attach(connection))
        return false;
    // The watcher going and coming back (the panel restarted).
    dbus_bus_add_match(connection,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       &error);
    // Given an error, dbus_bus_add_match waits for the bus's answer, so a refused match is seen
    // here.
    if (dbus_error_is_set(&error)) {
        dbus_error_free(&error);
        return false;
    }
    // Filters see incoming messages before object handlers, including the local Disconnected
    // signal.
    return dbus_connection_add_filter(connection, &Bus::on_filter, this, nullptr);
}

void TrayIcon::Bus::check_registration() {
    // Does nothing while no registration is pending or its reply has not come.
    if (registering == nullptr || !dbus_pending_call_get_completed(registering)) return;
    DBusMessage* reply = dbus_pending_call_steal_reply(registering);
    dbus_pending_call_unref(registering);
    registering = nullptr;
    // Only a method return counts; an error reply or none at all leaves the item unregistered.
    owner->added_ = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    if (reply != nullptr) dbus_message_unref(reply);
}

DBusHandlerResult TrayIcon::Bus::on_filter(DBusConnection*, DBusMessage* m, void* self) {
    Bus& bus = *static_cast<Bus*>(self);
    // Disconnected comes from libdbus itself when the connection is lost; no registration answer
    // can arrive after it.
    if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        bus.drop_registration();
        bus.owner->added_ = false;
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (!dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    // A signal whose arguments do not parse, or that concerns another name, is left to others.
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                               &new_owner, DBUS_TYPE_INVALID) ||
        std::strcmp(name, kWatcherName) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // An empty new owner means the watcher's name was released.
    if (*new_owner == '\0') {
        // The watcher went: nothing shows the icon until one comes back.
        bus.drop_registration();
        bus.owner->added_ = false;
    } else {
        bus.owner->added_ = false;
        // A new watcher does not know the item, so it is registered again, asynchronously so that
        // the loop does not wait.
        bus.owner->register_async();
    }
    // NOT_YET_HANDLED lets other handlers on the connection see the signal too.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult TrayIcon::Bus::on_message(DBusConnection* c, DBusMessage* m, void* self) {
    // Signals and replies sent to the item's path are not answered.
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage* reply = static_cast<Bus*>(self)->answer(m);
    // A null reply means no message could be built; NEED_MEMORY asks libdbus to dispatch the call
    // again later.
    if (reply == nullptr) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    // A caller that asked for no reply gets none, but the call still takes effect.
    if (!dbus_message_get_no_reply(m)) dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusMessage* TrayIcon::Bus::answer(DBusMessage* m) {
    // answer_common_call gets the introspection text and the text for refused writes; a non-null
    // result answers the call.
    if (DBusMessage* reply = answer_common_call(m, kIntrospection, "The item's properties are read-only")) return reply;
    const auto is = [m](const char* interface, const char* member) { return is_method(m, interface, member); };
    if (is(kPropertiesInterface, "Get")) return get_property(m);
    if (is(kPropertiesInterface, "GetAll")) return get_all(m);
    // Each pointer call needs two INT32 arguments, else an InvalidArgs error; a valid call gets an
    // empty return.
    for (const char* pointer_method : {"Activate", "ContextMenu", "SecondaryActivate"}) {
        if (!is(kItemInterface, pointer_method)) continue;
        dbus_int32_t x = 0, y = 0;
        if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID))
            return dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "Expected two integers");
        // A new event replaces one not taken yet; the middle button does nothing.
        if (std::strcmp(pointer_method, "SecondaryActivate") != 0) {
            // Activate raises click and ContextMenu raises menu_wanted, each with the position the
            // desktop sent; take_event hands both out.
            owner->x_ = x;
            owner->y_ = y;
            owner->raise(std::strcmp(pointer_method, "Activate") == 0 ? TrayEvent::click : TrayEvent::menu_wanted);
        }
        return dbus_message_new_method_return(m);
    }
    // Scroll is accepted and ignored, so the caller sees no error.
    if (is(kItemInterface, "Scroll")) return dbus_message_new_method_return(m);
    return dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "No such method");
}

// The property as a variant.
bool TrayIcon::Bus::append_property(DBusMessageIter* it, const char* name) {
    // Wraps what write appends in a variant of the given signature; the variant is closed even
    // when write fails, and either failure gives false.
    const auto variant = [&](const char* signature, auto&& write) {
        DBusMessageIter v;
        if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &v)) return false;
        const bool ok = write(&v);
        return dbus_message_iter_close_container(it, &v) && ok;
    };
    const auto text = [&](const std::string& s) {
        return variant("s", [&](DBusMessageIter* v) { return append_string(v, s); });
    };
    const auto pixmaps = [&](bool badge, bool any) {
        return variant("a(iiay)", [&](DBusMessageIter* v) { return append_pixmaps(v, badge, any); });
    };
    const std::string n = name;
    if (n == "Category") return text("ApplicationStatus");
    if (n == "Id") return text("qev-connect");
    if (n == "Title") return text("Qev Connect");
    // Status and IconPixmap follow active_; set_active emits NewStatus and NewIcon when it
    // changes.
    if (n == "Status") return text(owner->active_ ? "NeedsAttention" : "Active");
    // All icon names are empty; the icon is given only as pixmaps.
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
        return text("");
    if (n == "WindowId")
        return variant("i", [](DBusMessageIter* v) {
            const dbus_int32_t id = 0;
            return static_cast<bool>(dbus_message_iter_append_basic(v, DBUS_TYPE_INT32, &id));
        });
    if (n == "ItemIsMenu")
        return variant("b", [](DBusMessageIter* v) {
            const dbus_bool_t no = FALSE;
            return static_cast<bool>(dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &no));
        });
    if (n == "Menu")
        return variant("o", [](DBusMessageIter* v) {
            const char* path = kTrayMenuPath;
            return static_cast<bool>(dbus_message_iter_append_basic(v, DBUS_TYPE_OBJECT_PATH, &path));
        });
    // The attention pixmap always carries the badge; the overlay is an empty array.
    if (n == "IconPixmap") return pixmaps(owner->active_, true);
    if (n == "AttentionIconPixmap") return pixmaps(true, true);
    if (n == "OverlayIconPixmap") return pixmaps(false, false);
    if (n == "ToolTip")
        return variant("(sa(iiay)ss)", [&](DBusMessageIter* v) {
            DBusMessageIter s;
            if (!dbus_message_iter_open_container(v, DBUS_TYPE_STRUCT, nullptr, &s)) return false;
            const bool ok = append_string(&s, "") && append_pixmaps(&s, false, false) &&
                            append_string(&s, owner->tooltip_) && append_string(&s, "");
            return dbus_message_iter_close_container(v, &s) && ok;
        });
    // Any name not matched above gives false.
    return false;
}

DBusMessage* TrayIcon::Bus::get_property(DBusMessage* m) {
    // Get and GetAll both go through append_property, so a property reads the same either way.
    return answer_property_get(m, kItemInterface, kProperties,
                               [this](DBusMessageIter* it, const char* name) { return append_property(it, name); });
}

DBusMessage* TrayIcon::Bus::get_all(DBusMessage* m) {
    return answer_property_get_all(m, kItemInterface, kProperties,
                                   [this](DBusMessageIter* it, const char* name) { return append_property(it, name); });
}

// ---------------------------------------------------------------- the item

TrayIcon::TrayIcon() {
    // A click in the panel's menu: the command, taken by the App on its turn.
    menu_.on_command = [this](int command) {
        // Stores the command and raises menu_command, replacing any event not yet taken.
        command_ = command;
        raise(TrayEvent::menu_command);
    };
}

void TrayIcon::raise(TrayEvent event) {
    // events_raised_ only grows; poll compares it before and after each dispatch to find a call
    // that raised an event.
    event_ = event;
    ++events_raised_;
}
TrayIcon::~TrayIcon() = default;

bool TrayIcon::create(const std::string& tooltip) {
    // The tooltip is clipped and kept even when create then fails.
    tooltip_ = clip_tray_tooltip(tooltip);
    bus_ = std::make_unique<Bus>();
    bus_->owner = this;
    // On failure the Bus is destroyed, which detaches the menu and closes any connection, so
    // nothing stays exported.
    if (!bus_->connect(bus_name_)) {
        bus_.reset();
        bus_name_.clear();
        return false;
    }
    DBusMessage* call = dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherInterface,
                                                     "RegisterStatusNotifierItem");
    // Past connect a failure keeps the item exported with added_ false, so a later change or a new
    // watcher can register it.
    if (call == nullptr) return false;
    const char* name = bus_name_.c_str();
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    // Waits up to kRegisterTimeoutMs; an error reply gives null like no reply, so added_ is true
    // only for a method return.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus_->connection, call, kRegisterTimeoutMs, &error);
    dbus_message_unref(call);
    added_ = reply != nullptr;
    if (reply != nullptr) dbus_message_unref(reply);
    // Freeing an error that was initialised but never set is allowed.
    dbus_error_free(&error);
    return added_;
}

void TrayIcon::register_async() {
    if (!bus_) return;
    // A registration still waiting is cancelled, so only the newest answer sets added_.
    bus_->drop_registration();
    DBusMessage* call = dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherInterface,
                                                     "RegisterStatusNotifierItem");
    if (call == nullptr) return;
    const char* name = bus_name_.c_str();
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    // If the call cannot be sent, registering stays null, so set_tooltip and set_active may try
    // again.
    if (!dbus_connection_send_with_reply(bus_->connection, call, &bus_->registering, DBUS_TIMEOUT_USE_DEFAULT))
        bus_->registering = nullptr;
    dbus_message_unref(call);
}

void TrayIcon::emit(const char* signal, const char* status) {
    if (!bus_) return;
    DBusMessage* message = dbus_message_new_signal(kItemPath, kItemInterface, signal);
    if (message == nullptr) return;
    // Only NewStatus is given a status; the other signals go out without arguments.
    if (status != nullptr) dbus_message_append_args(message, DBUS_TYPE_STRING, &status, DBUS_TYPE_INVALID);
    dbus_connection_send(bus_->connection, message, nullptr);
    dbus_message_unref(message);
}

void TrayIcon::set_tooltip(const std::string& text) {
    const std::string clipped = clip_tray_tooltip(text);
    // The clipped texts are compared, so two texts that clip to the same string send no signal.
    if (clipped == tooltip_) return;
    tooltip_ = clipped;
    emit("NewToolTip", nullptr);
    // A change while no watcher shows the icon tries to register again.
    if (!added_ && bus_ && bus_->registering == nullptr) register_async();
}

void TrayIcon::set_active(bool active) {
    if (active == active_) return;
    active_ = active;
    emit("NewIcon", nullptr);
    // NewStatus carries the same string the Status property returns.
    emit("NewStatus", active ? "NeedsAttention" : "Active");
    if (!added_ && bus_ && bus_->registering == nullptr) register_async();
}

TrayEvent TrayIcon::take_event(int32_t& x, int32_t& y) {
    const TrayEvent event = event_;
    // For menu_command only x is written and y keeps the caller's value; for none neither is
    // written.
    if (event == TrayEvent::menu_command) {
        x = command_;
    } else if (event != TrayEvent::none) {
        x = x_;
        y = y_;
    }
    event_ = TrayEvent::none;
    return event;
}

void TrayIcon::poll(int wait_ms) {
    if (!bus_) return;
    // A negative wait is treated as 0; false from read_write means the connection is closed.
    if (!dbus_connection_read_write(bus_->connection, wait_ms < 0 ? 0 : wait_ms)) {
        added_ = false;  // the bus is gone
    }
    for (;;) {
        // Dispatching one message per pass stops right after a message that raised an event, so it
        // waits for take_event; the rest stays queued for the next poll.
        const uint64_t raised = events_raised_;
        if (dbus_connection_dispatch(bus_->connection) != DBUS_DISPATCH_DATA_REMAINS || events_raised_ != raised) break;
    }
    // Checked after dispatching, so a reply handled in this poll can update added_ in the same
    // poll.
    bus_->check_registration();
}

}  // namespace remote
