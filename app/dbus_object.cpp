#include "app/dbus_object.h"

#include <dbus/dbus.h>

#include <cstring>

namespace remote {

bool is_method(DBusMessage* call, const char* interface, const char* member) {
    const char* called_interface = dbus_message_get_interface(call);
    const char* called_member = dbus_message_get_member(call);
    return (called_interface == nullptr || std::strcmp(called_interface, interface) == 0) &&
           called_member != nullptr && std::strcmp(called_member, member) == 0;
}

DBusMessage* answer_common_call(DBusMessage* call, const char* introspection, const char* read_only_text) {
    if (is_method(call, kIntrospectableInterface, "Introspect")) {
        DBusMessage* reply = dbus_message_new_method_return(call);
        if (reply != nullptr) dbus_message_append_args(reply, DBUS_TYPE_STRING, &introspection, DBUS_TYPE_INVALID);
        return reply;
    }
    if (is_method(call, kPropertiesInterface, "Set"))
        return dbus_message_new_error(call, DBUS_ERROR_PROPERTY_READ_ONLY, read_only_text);
    return nullptr;
}

}  // namespace remote
