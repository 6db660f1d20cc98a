/*
 * Shared helpers for objects exported on a D-Bus connection: matching a call to an interface and
 * member, answering Introspect and Properties.Set, building a method return through a fill
 * callback, and answering Properties Get and GetAll from a list of names and an AppendProperty
 * callback. Every builder returns null when the reply cannot be made, which callers treat as out
 * of memory.
 */
#include "app/dbus_object.h"

#include <dbus/dbus.h>

#include <cstring>
#include <span>

namespace remote {

// A call without an interface matches whenever the member does; a call without a member never
// matches.
bool is_method(DBusMessage* call, const char* interface, const char* member) {
    const char* called_interface = dbus_message_get_interface(call);
    const char* called_member = dbus_message_get_member(call);
    return (called_interface == nullptr || std::strcmp(called_interface, interface) == 0) &&
           called_member != nullptr && std::strcmp(called_member, member) == 0;
}

DBusMessage* answer_common_call(DBusMessage* call, const char* introspection, const char* read_only_text) {
    if (is_method(call, kIntrospectableInterface, "Introspect")) {
        DBusMessage* reply = dbus_message_new_method_return(call);
        // dbus_message_append_args takes the address of the string pointer and copies the text
        // into the reply.
        if (reply != nullptr) dbus_message_append_args(reply, DBUS_TYPE_STRING, &introspection, DBUS_TYPE_INVALID);
        return reply;
    }
    // Every Set is refused as read-only, whatever property it names.
    if (is_method(call, kPropertiesInterface, "Set"))
        return dbus_message_new_error(call, DBUS_ERROR_PROPERTY_READ_ONLY, read_only_text);
    // Null means the call is neither of these, and the caller dispatches it further.
    return nullptr;
}

DBusMessage* filled_reply(DBusMessage* call, const std::function<bool(DBusMessageIter*)>& fill) {
    DBusMessage* reply = dbus_message_new_method_return(call);
    if (reply == nullptr) return nullptr;
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);
    // A failed fill discards the partial reply; the null that results looks the same as running
    // out of memory.
    if (!fill(&out)) {
        dbus_message_unref(reply);
        return nullptr;
    }
    return reply;
}

DBusMessage* answer_property_get(DBusMessage* call, const char* interface, std::span<const char* const> names,
                                 const AppendProperty& append) {
    const char* asked_interface = nullptr;
    const char* name = nullptr;
    // A call whose arguments are not two strings gets InvalidArgs.
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &asked_interface, DBUS_TYPE_STRING, &name,
                               DBUS_TYPE_INVALID))
        return dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "Expected an interface and a name");
    bool known = false;
    for (const char* n : names) known = known || std::strcmp(n, name) == 0;
    // Both the interface and the name must match, or the reply is UnknownProperty.
    if (std::strcmp(asked_interface, interface) != 0 || !known)
        return dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, "No such property");
    return filled_reply(call, [&](DBusMessageIter* out) { return append(out, name); });
}

DBusMessage* answer_property_get_all(DBusMessage* call, const char* interface, std::span<const char* const> names,
                                     const AppendProperty& append) {
    const char* asked_interface = nullptr;
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &asked_interface, DBUS_TYPE_INVALID))
        return dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, "Expected an interface");
    const bool ours = std::strcmp(asked_interface, interface) == 0;
    return filled_reply(call, [&](DBusMessageIter* out) {
        DBusMessageIter dict;
        bool ok = dbus_message_iter_open_container(out, DBUS_TYPE_ARRAY, "{sv}", &dict);
        // For another interface the loop runs over an empty span, giving an empty dictionary.
        for (const char* name : ours ? names : std::span<const char* const>{}) {
            DBusMessageIter entry;
            ok = ok && dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            ok = ok && dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name) && append(&entry, name);
            ok = ok && dbus_message_iter_close_container(&dict, &entry);
            if (!ok) break;
        }
        return dbus_message_iter_close_container(out, &dict) && ok;
    });
}

}  // namespace remote
