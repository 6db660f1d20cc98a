// A private D-Bus session bus for one test, a small StatusNotifierWatcher on
// it, and blocking calls from a connection of the test's own. Header-only:
// the test programs that use it link libdbus-1 through the tray library.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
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
// records the items that register and the signals items send. With refuse
// set it answers every registration with an error.
class TestWatcher {
public:
    struct Signal {
        std::string sender;
        std::string member;
        std::string argument;  // the first string argument, if any
    };

    explicit TestWatcher(const std::string& address, bool refuse = false) : refuse_(refuse) {
        connection_ = open_bus(address);
        if (connection_ == nullptr) return;
        DBusError error;
        dbus_error_init(&error);
        const int result = dbus_bus_request_name(connection_, "org.kde.StatusNotifierWatcher",
                                                 DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        dbus_bus_add_match(connection_, "type='signal',interface='org.kde.StatusNotifierItem'", &error);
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
            dbus_message_has_interface(m, "org.kde.StatusNotifierItem")) {
            Signal s;
            s.sender = dbus_message_get_sender(m) ? dbus_message_get_sender(m) : "";
            s.member = dbus_message_get_member(m);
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

}  // namespace remote::test
