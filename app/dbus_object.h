// What every object this program exports on the session bus answers the
// same way: Introspect, and the refusal to set a read-only property.
#pragma once

#include <functional>
#include <span>

struct DBusMessage;
struct DBusMessageIter;

namespace remote {

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

// True when call is the method member of interface; a call that names no
// interface matches the member of any.
bool is_method(DBusMessage* call, const char* interface, const char* member);

// The reply to Introspect (with introspection, the object's XML) or to
// Properties.Set (an error with read_only_text); null for any other call.
DBusMessage* answer_common_call(DBusMessage* call, const char* introspection, const char* read_only_text);

// A method return to call with its arguments appended by fill; null when
// memory ran out or fill failed.
DBusMessage* filled_reply(DBusMessage* call, const std::function<bool(DBusMessageIter*)>& fill);

// Appends the value of the property name as a variant; false when that fails.
using AppendProperty = std::function<bool(DBusMessageIter*, const char* name)>;

// Properties.Get and Properties.GetAll of an object whose properties of
// interface are names (GetAll of another interface: none). Wrong arguments
// and unknown properties get error replies; null when memory ran out.
DBusMessage* answer_property_get(DBusMessage* call, const char* interface, std::span<const char* const> names,
                                 const AppendProperty& append);
DBusMessage* answer_property_get_all(DBusMessage* call, const char* interface, std::span<const char* const> names,
                                     const AppendProperty& append);

}  // namespace remote
