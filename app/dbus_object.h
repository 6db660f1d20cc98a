// What every object this program exports on the session bus answers the
// same way: Introspect, and the refusal to set a read-only property.
#pragma once

struct DBusMessage;

namespace remote {

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

// True when call is the method member of interface; a call that names no
// interface matches the member of any.
bool is_method(DBusMessage* call, const char* interface, const char* member);

// The reply to Introspect (with introspection, the object's XML) or to
// Properties.Set (an error with read_only_text); null for any other call.
DBusMessage* answer_common_call(DBusMessage* call, const char* introspection, const char* read_only_text);

}  // namespace remote
