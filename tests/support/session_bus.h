// A private D-Bus session bus for one test, a small StatusNotifierWatcher on
// it, blocking calls from a connection of the test's own, and reading an
// item's exported menu as a panel does. Header-only:
// the test programs that use it link libdbus-1 through the tray library.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"

namespace remote::test {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection to the bus at address, registered; null when the bus
// cannot be reached.
inline DBusConnection* open_bus(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &error);
    if (c != nullptr && !dbus_bus_register(c, &error)) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
        c = nullptr;
    }
    dbus_error_free(&error);
    if (c != nullptr) dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

inline void close_bus(DBusConnection* c) {
    if (c == nullptr) return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

// "dbus-daemon --session" started for the test; DBUS_SESSION_BUS_ADDRESS
// points at it while the object lives.
class PrivateBus {
public:
    PrivateBus() : daemon_("/usr/bin/dbus-daemon", {"--session", "--print-address", "--nofork"}) {
        std::string line;
        if (daemon_.started() && daemon_.read_line(line, 20'000)) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            address_ = line;
            env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
        }
    }
    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    ChildProcess daemon_;
    std::string address_;
    std::unique_ptr<ScopedEnv> env_;
};

// Owns org.kde.StatusNotifierWatcher on its own thread and connection and
// records the items that register and the signals items and their menus
// send. With refuse set it answers every registration with an error.
class TestWatcher {
public:
    struct Signal {
        std::string sender;
        std::string interface;
        std::string member;
        std::string argument;  // the first string argument, if any
        std::shared_ptr<DBusMessage> message;
    };

    explicit TestWatcher(const std::string& address, bool refuse = false) : refuse_(refuse) {
        connection_ = open_bus(address);
        if (connection_ == nullptr) return;
        DBusError error;
        dbus_error_init(&error);
        const int result = dbus_bus_request_name(connection_, "org.kde.StatusNotifierWatcher",
                                                 DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        dbus_bus_add_match(connection_, "type='signal',interface='org.kde.StatusNotifierItem'", &error);
        dbus_bus_add_match(connection_, "type='signal',interface='com.canonical.dbusmenu'", &error);
        owned_ = result == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && !dbus_error_is_set(&error);
        dbus_error_free(&error);
        dbus_connection_add_filter(connection_, &TestWatcher::on_message, this, nullptr);
        thread_ = std::thread([this] {
            while (!stop_ && dbus_connection_read_write_dispatch(connection_, 20)) {
            }
        });
    }
    ~TestWatcher() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close_bus(connection_);
    }
    TestWatcher(const TestWatcher&) = delete;
    TestWatcher& operator=(const TestWatcher&) = delete;

    bool ok() const { return owned_; }
    // The service names items registered with, oldest first.
    std::vector<std::string> registrations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_;
    }
    std::vector<Signal> signals() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return signals_;
    }

private:
    static DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void* self_pointer) {
        auto& self = *static_cast<TestWatcher*>(self_pointer);
        if (dbus_message_is_method_call(m, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem")) {
            const char* service = "";
            dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID);
            DBusMessage* reply = self.refuse_ ? dbus_message_new_error(m, DBUS_ERROR_FAILED, "refused")
                                              : dbus_message_new_method_return(m);
            {
                std::lock_guard<std::mutex> lock(self.mutex_);
                self.registrations_.push_back(service);
            }
            dbus_connection_send(c, reply, nullptr);
            dbus_message_unref(reply);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
            (dbus_message_has_interface(m, "org.kde.StatusNotifierItem") ||
             dbus_message_has_interface(m, "com.canonical.dbusmenu"))) {
            Signal s;
            s.sender = dbus_message_get_sender(m) ? dbus_message_get_sender(m) : "";
            s.interface = dbus_message_get_interface(m);
            s.member = dbus_message_get_member(m);
            s.message.reset(dbus_message_ref(m), [](DBusMessage* p) { dbus_message_unref(p); });
            const char* argument = nullptr;
            if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID))
                s.argument = argument;
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.signals_.push_back(s);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    const bool refuse_;
    DBusConnection* connection_ = nullptr;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;  // guards registrations_ and signals_
    std::vector<std::string> registrations_;
    std::vector<Signal> signals_;
};

// A blocking method call on a connection of its own (up to 20 s); null when
// no answer came. The reply may be an error.
inline Message call_method(const std::string& address, DBusMessage* call) {
    DBusConnection* c = open_bus(address);
    Message reply;
    if (c != nullptr) {
        DBusError error;
        dbus_error_init(&error);
        reply.reset(dbus_connection_send_with_reply_and_block(c, call, 20'000, &error));
        if (!reply && dbus_error_is_set(&error)) {
            // Kept as an error message, so the test can see which error it was.
            reply.reset(dbus_message_new_error(call, error.name, error.message));
        }
        dbus_error_free(&error);
        close_bus(c);
    }
    dbus_message_unref(call);
    return reply;
}

// ---- an item's menu, read as a panel reads it

inline constexpr const char* kDBusMenuInterface = "com.canonical.dbusmenu";

// One item of a com.canonical.dbusmenu layout: its id, its properties as text
// (booleans "true" or "false", numbers in decimal) and its children.
struct MenuNode {
    int32_t id = 0;
    std::map<std::string, std::string> properties;
    std::vector<MenuNode> children;
    // The property's text, or "-" when the item does not have it.
    std::string operator[](const std::string& name) const {
        const auto it = properties.find(name);
        return it == properties.end() ? "-" : it->second;
    }
};

// A variant's value as text.
inline std::string variant_text(DBusMessageIter* variant) {
    DBusMessageIter v;
    dbus_message_iter_recurse(variant, &v);
    const int type = dbus_message_iter_get_arg_type(&v);
    if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&v, &s);
        return s;
    }
    if (type == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(&v, &b);
        return b ? "true" : "false";
    }
    if (type == DBUS_TYPE_INT32 || type == DBUS_TYPE_UINT32) {
        dbus_int32_t i = 0;
        dbus_message_iter_get_basic(&v, &i);
        return type == DBUS_TYPE_INT32 ? std::to_string(i) : std::to_string(static_cast<uint32_t>(i));
    }
    return "<type " + std::string(1, static_cast<char>(type)) + ">";
}

// a{sv} into names and texts.
inline std::map<std::string, std::string> read_menu_properties(DBusMessageIter* array) {
    std::map<std::string, std::string> out;
    DBusMessageIter dict;
    for (dbus_message_iter_recurse(array, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        const char* name = nullptr;
        dbus_message_iter_get_basic(&entry, &name);
        dbus_message_iter_next(&entry);
        out[name] = variant_text(&entry);
    }
    return out;
}

// (ia{sv}av) into a node with its children.
inline bool read_menu_node(DBusMessageIter* structure, MenuNode& node) {
    if (dbus_message_iter_get_arg_type(structure) != DBUS_TYPE_STRUCT) return false;
    DBusMessageIter s, children;
    dbus_message_iter_recurse(structure, &s);
    dbus_message_iter_get_basic(&s, &node.id);
    dbus_message_iter_next(&s);
    node.properties = read_menu_properties(&s);
    dbus_message_iter_next(&s);
    for (dbus_message_iter_recurse(&s, &children); dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT;
         dbus_message_iter_next(&children)) {
        DBusMessageIter v;
        dbus_message_iter_recurse(&children, &v);
        MenuNode child;
        if (!read_menu_node(&v, child)) return false;
        node.children.push_back(std::move(child));
    }
    return true;
}

// GetLayout's answer: the revision and the root; false when it is none.
inline bool read_layout(DBusMessage* reply, uint32_t& revision, MenuNode& root) {
    DBusMessageIter it;
    if (reply == nullptr || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        !dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32)
        return false;
    dbus_message_iter_get_basic(&it, &revision);
    dbus_message_iter_next(&it);
    return read_menu_node(&it, root);
}

// GetLayout of the whole menu with every property, as a panel asks for it.
inline DBusMessage* get_layout_call(const std::string& service, const std::string& path, int32_t parent = 0,
                                    int32_t depth = -1) {
    DBusMessage* m = dbus_message_new_method_call(service.c_str(), path.c_str(), kDBusMenuInterface, "GetLayout");
    DBusMessageIter it, names;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &parent);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &depth);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &names);
    dbus_message_iter_close_container(&it, &names);
    return m;
}

// Event (id, event, data 0, time 0), as a panel reports a click ("clicked").
inline DBusMessage* menu_event_call(const std::string& service, const std::string& path, int32_t id,
                                    const char* event) {
    DBusMessage* m = dbus_message_new_method_call(service.c_str(), path.c_str(), kDBusMenuInterface, "Event");
    DBusMessageIter it, v;
    dbus_message_iter_init_append(m, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &id);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &event);
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &v);
    const dbus_int32_t zero = 0;
    dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &zero);
    dbus_message_iter_close_container(&it, &v);
    const dbus_uint32_t time = 0;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &time);
    return m;
}

// Properties.Get of one property of an object.
inline DBusMessage* get_property_call(const std::string& service, const std::string& path, const char* interface,
                                      const char* name) {
    DBusMessage* m =
        dbus_message_new_method_call(service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get");
    dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    return m;
}

// The value of a Properties.Get answer as text ("" when it is an error).
inline std::string property_text(DBusMessage* reply) {
    DBusMessageIter it;
    if (reply == nullptr || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        !dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return "";
    return variant_text(&it);
}

// The first child whose label is label; null when none is.
inline const MenuNode* find_label(const MenuNode& root, const std::string& label) {
    for (const MenuNode& child : root.children)
        if (child["label"] == label) return &child;
    return nullptr;
}

}  // namespace remote::test
