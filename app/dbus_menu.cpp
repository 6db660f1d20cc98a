/*
 * Exports the tray menu as a com.canonical.dbusmenu object on a D-Bus connection. set_items turns
 * TrayMenuItem values into DBusMenuItem entries with ids that stay stable across calls, bumps
 * revision_ when the layout changes, and signals the panel through signal_changes. answer
 * dispatches each incoming call to a handler that reads its arguments with bounded readers and
 * writes the reply with the append helpers inside filled_reply. Events reach on_command through
 * take_event. Signals go out only after attach has stored connection_; without one, set_items
 * still updates items_, ids_ and revision_.
 */
#include "app/dbus_menu.h"

#include <dbus/dbus.h>

#include <cstring>

#include "app/dbus_object.h"
#include "app/tray_icon.h"

namespace remote {

namespace {

// The protocol version this object speaks.
constexpr uint32_t kVersion = 3;
// What one call may ask for at most; more is refused unread.
constexpr int kMaxIds = 1024;
// The error texts in get_layout, get_group_properties, event_group and about_to_show_group quote
// 1024, 64 and 256 literally, so changing a limit here means changing those texts too.
constexpr int kMaxNames = 64;
constexpr int kMaxEvents = 256;

// Returned by answer_common_call for Introspect; it should list the same members that answer
// dispatches, since panels may rely on it to learn the object's methods and signals.
constexpr const char* kIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"com.canonical.dbusmenu\">\n"
    "  <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
    "  <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
    "  <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
    "  <method name=\"GetLayout\"><arg type=\"i\" name=\"parentId\" direction=\"in\"/>"
    "<arg type=\"i\" name=\"recursionDepth\" direction=\"in\"/>"
    "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
    "<arg type=\"u\" name=\"revision\" direction=\"out\"/>"
    "<arg type=\"(ia{sv}av)\" name=\"layout\" direction=\"out\"/></method>\n"
    "  <method name=\"GetGroupProperties\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
    "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
    "<arg type=\"a(ia{sv})\" name=\"properties\" direction=\"out\"/></method>\n"
    "  <method name=\"GetProperty\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
    "<arg type=\"s\" name=\"name\" direction=\"in\"/><arg type=\"v\" name=\"value\" direction=\"out\"/></method>\n"
    "  <method name=\"Event\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
    "<arg type=\"s\" name=\"eventId\" direction=\"in\"/><arg type=\"v\" name=\"data\" direction=\"in\"/>"
    "<arg type=\"u\" name=\"timestamp\" direction=\"in\"/></method>\n"
    "  <method name=\"EventGroup\"><arg type=\"a(isvu)\" name=\"events\" direction=\"in\"/>"
    "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>\n"
    "  <method name=\"AboutToShow\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
    "<arg type=\"b\" name=\"needUpdate\" direction=\"out\"/></method>\n"
    "  <method name=\"AboutToShowGroup\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
    "<arg type=\"ai\" name=\"updatesNeeded\" direction=\"out\"/>"
    "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>\n"
    "  <signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\" name=\"updatedProps\"/>"
    "<arg type=\"a(ias)\" name=\"removedProps\"/></signal>\n"
    "  <signal name=\"LayoutUpdated\"><arg type=\"u\" name=\"revision\"/><arg type=\"i\" name=\"parent\"/></signal>\n"
    "  <signal name=\"ItemActivationRequested\"><arg type=\"i\" name=\"id\"/>"
    "<arg type=\"u\" name=\"timestamp\"/></signal>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"out\"/></method>\n"
    "  <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    "</node>\n";

// The root's own properties: its children show as a submenu.
const std::vector<DBusMenuProperty>& root_properties() {
    // Static, so the reference handed out stays valid for the whole run; the root has id 0 and
    // carries no label.
    static const std::vector<DBusMenuProperty> root = {{"children-display", 's', "submenu", 0}};
    return root;
}

// For 'b' and 'i' the text stays empty, and for 's' the number stays 0, because signal_changes
// compares whole properties with operator== and a stray value in an unused field would count as a
// change.
DBusMenuProperty text(const char* name, std::string value) { return {name, 's', std::move(value), 0}; }
DBusMenuProperty flag(const char* name, bool value) { return {name, 'b', {}, value ? 1 : 0}; }
DBusMenuProperty number(const char* name, int32_t value) { return {name, 'i', {}, value}; }

// The properties the panel draws an item from. The danger flag becomes the
// "alert" disposition, the protocol's nearest word for it; panels that
// ignore dispositions show the item plainly.
std::vector<DBusMenuProperty> properties_of(const TrayMenuItem& item) {
    // Id 0 marks a separator here and in item_key; it gets neither a label nor an enabled flag.
    if (item.id == 0) return {text("type", "separator"), flag("visible", true)};
    // The label goes through dbus_menu_label so that an underscore in it is shown rather than
    // taken as an access key.
    std::vector<DBusMenuProperty> p = {text("label", dbus_menu_label(item.label)), flag("enabled", item.enabled),
                                       flag("visible", true)};
    if (!item.icon_name.empty()) p.push_back(text("icon-name", item.icon_name));
    // Only 0 and 1 make the item a checkmark; any other checked value leaves out both toggle
    // properties.
    if (item.checked == 0 || item.checked == 1) {
        p.push_back(text("toggle-type", "checkmark"));
        p.push_back(number("toggle-state", item.checked));
    }
    if (item.danger) p.push_back(text("disposition", "alert"));
    return p;
}

// ---------------------------------------------------------------- writing

bool append_string(DBusMessageIter* it, const std::string& s) {
    // libdbus takes the address of a const char* for strings and copies the characters into the
    // message, so s need only live for this call.
    const char* p = s.c_str();
    return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

bool append_value(DBusMessageIter* it, const DBusMenuProperty& p) {
    // The one-letter signature doubles as the D-Bus type code; any type other than 's' or 'b' is
    // written as a 32-bit integer.
    const char signature[2] = {p.type, '\0'};
    DBusMessageIter v;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &v)) return false;
    bool ok = false;
    if (p.type == 's') {
        ok = append_string(&v, p.text);
    } else if (p.type == 'b') {
        const dbus_bool_t b = p.number != 0;
        ok = dbus_message_iter_append_basic(&v, DBUS_TYPE_BOOLEAN, &b);
    } else {
        const dbus_int32_t i = p.number;
        ok = dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &i);
    }
    // The variant is closed even after a failed append so the iterators stay paired; the result is
    // true only when both steps succeeded.
    return dbus_message_iter_close_container(it, &v) && ok;
}

// An empty name list means every property, which is what a caller passing no propertyNames asks
// for.
bool wanted(const std::vector<std::string>& names, const std::string& name) {
    if (names.empty()) return true;
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

// a{sv}: the properties, only the named ones when names are given.
bool append_properties(DBusMessageIter* it, const std::vector<DBusMenuProperty>& properties,
                       const std::vector<std::string>& names) {
    DBusMessageIter dict;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
    bool ok = true;
    for (const DBusMenuProperty& p : properties) {
        if (!wanted(names, p.name)) continue;
        DBusMessageIter entry;
        // Once ok is false the && chain makes no further libdbus calls, and the loop breaks so no
        // half-written entry is followed by more.
        ok = ok && dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        ok = ok && append_string(&entry, p.name) && append_value(&entry, p);
        ok = ok && dbus_message_iter_close_container(&dict, &entry);
        if (!ok) break;
    }
    return dbus_message_iter_close_container(it, &dict) && ok;
}

// (ia{sv}): one item's id and properties.
bool append_item_properties(DBusMessageIter* it, int32_t id, const std::vector<DBusMenuProperty>& properties,
                            const std::vector<std::string>& names) {
    DBusMessageIter s;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s)) return false;
    const dbus_int32_t i = id;
    const bool ok = dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &i) && append_properties(&s, properties, names);
    return dbus_message_iter_close_container(it, &s) && ok;
}

// (ia{sv}av): a node with its children (each a variant of the same form).
bool append_node(DBusMessageIter* it, int32_t id, const std::vector<DBusMenuProperty>& properties,
                 const std::vector<const DBusMenuItem*>& children, const std::vector<std::string>& names) {
    // Children are written with an empty child list, so each one is a leaf and the recursion never
    // goes deeper than one level.
    DBusMessageIter s, array;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s)) return false;
    const dbus_int32_t i = id;
    bool ok = dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &i) && append_properties(&s, properties, names);
    ok = ok && dbus_message_iter_open_container(&s, DBUS_TYPE_ARRAY, "v", &array);
    for (const DBusMenuItem* child : children) {
        if (!ok) break;
        DBusMessageIter v;
        // The variant's signature must be exactly the struct form append_node writes, or libdbus
        // rejects the contents.
        ok = dbus_message_iter_open_container(&array, DBUS_TYPE_VARIANT, "(ia{sv}av)", &v);
        ok = ok && append_node(&v, child->id, child->properties, {}, names);
        ok = ok && dbus_message_iter_close_container(&array, &v);
    }
    ok = ok && dbus_message_iter_close_container(&s, &array);
    return dbus_message_iter_close_container(it, &s) && ok;
}

// Writes all ids in one fixed-array append, which needs the address of a pointer to the first
// element.
bool append_id_array(DBusMessageIter* it, const std::vector<int32_t>& ids) {
    DBusMessageIter array;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "i", &array)) return false;
    const dbus_int32_t* p = ids.data();
    const bool ok = dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_INT32, &p, static_cast<int>(ids.size()));
    return dbus_message_iter_close_container(it, &array) && ok;
}

// ---------------------------------------------------------------- reading

DBusMessage* invalid_args(DBusMessage* call, const char* text) {
    // Returns null when memory runs out; the vtable handler then reports NEED_MEMORY.
    return dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, text);
}

bool read_int32(DBusMessageIter* it, int32_t& out) {
    // Checks the type first, since reading a basic value of the wrong type from a libdbus iterator
    // is not allowed.
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INT32) return false;
    dbus_int32_t v = 0;
    dbus_message_iter_get_basic(it, &v);
    out = v;
    return true;
}

bool read_string(DBusMessageIter* it, std::string& out) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING) return false;
    const char* s = nullptr;
    dbus_message_iter_get_basic(it, &s);
    // The pointer belongs to the message; assigning copies it into out.
    out = s;
    return true;
}

// ai with at most max entries.
bool read_ids(DBusMessageIter* it, std::vector<int32_t>& out, int max) {
    // Both the container type and its element type are checked before recursing, so an array of
    // another type is refused.
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(it) != DBUS_TYPE_INT32)
        return false;
    DBusMessageIter array;
    dbus_message_iter_recurse(it, &array);
    const dbus_int32_t* ids = nullptr;
    int n = 0;
    // The pointer points into the message itself; nothing is copied until the count has passed the
    // check below.
    dbus_message_iter_get_fixed_array(&array, &ids, &n);
    // With max 1024, an array of 1025 ids returns false and out stays as it was.
    if (n < 0 || n > max) return false;
    out.assign(ids, ids + n);
    return true;
}

// as with at most max entries.
bool read_names(DBusMessageIter* it, std::vector<std::string>& out, int max) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY || dbus_message_iter_get_element_type(it) != DBUS_TYPE_STRING)
        return false;
    DBusMessageIter array;
    // The loop ends when the inner iterator reaches the end of the array, where the arg type is no
    // longer a string.
    for (dbus_message_iter_recurse(it, &array); dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING;
         dbus_message_iter_next(&array)) {
        // Checked before each push: with max 64, sixty-four names pass and a sixty-fifth refuses
        // the call; out is appended to, so callers pass it empty.
        if (static_cast<int>(out.size()) == max) return false;
        std::string name;
        // The result can be ignored, as the loop condition has already confirmed a string.
        read_string(&array, name);
        out.push_back(std::move(name));
    }
    return true;
}

// The key under which an item keeps its id (see set_items).
std::string item_key(const TrayMenuItem& item) {
    // The prefixes keep the three kinds apart, so an enabled item labelled "3" ("label 3") never
    // shares a key with a disabled item whose command is 3 ("disabled 3"); all separators share
    // one base and set_items tells them apart by their count.
    if (item.id == 0) return "separator";
    if (!item.enabled) return "disabled " + std::to_string(item.id);
    return "label " + item.label;
}

}  // namespace

// Every underscore is doubled, so "a_b" becomes "a__b"; other characters pass unchanged.
std::string dbus_menu_label(const std::string& label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// ---------------------------------------------------------------- the object

bool DBusMenu::attach(DBusConnection* connection) {
    // Detaching first unregisters any earlier path, so attaching again moves the object; a null
    // connection leaves it detached and returns false.
    detach();
    if (connection == nullptr) return false;
    // One static vtable serves every instance; this is passed as the user data, so the object must
    // not be destroyed or moved while the path is registered.
    static const DBusObjectPathVTable kVtable = {
        nullptr,
        [](DBusConnection* c, DBusMessage* m, void* self) {
            // Anything other than a method call is left to other handlers on the connection.
            if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            DBusMessage* reply = static_cast<DBusMenu*>(self)->answer(m);
            // A null reply from answer means memory ran out; NEED_MEMORY lets libdbus deliver the
            // message again later.
            if (reply == nullptr) return DBUS_HANDLER_RESULT_NEED_MEMORY;
            // The reply is built, and any click run, even when the caller asked for no reply; only
            // the sending is skipped.
            if (!dbus_message_get_no_reply(m)) dbus_connection_send(c, reply, nullptr);
            dbus_message_unref(reply);
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        nullptr, nullptr, nullptr, nullptr};
    // On failure connection_ stays null, so no signals are sent.
    if (!dbus_connection_register_object_path(connection, kTrayMenuPath, &kVtable, this)) return false;
    connection_ = connection;
    return true;
}

void DBusMenu::detach() {
    // Only an attached object has a path to unregister.
    if (connection_ != nullptr) dbus_connection_unregister_object_path(connection_, kTrayMenuPath);
    connection_ = nullptr;
}

// Each item's key is its item_key plus its count among equal keys, so [separator, "Open",
// separator] gives "separator\n#0", "label Open\n#0" and "separator\n#1". A key found in ids_
// keeps its id; any other gets a fresh one from next_id_.
void DBusMenu::set_items(const std::vector<TrayMenuItem>& items) {
    // The old items are kept aside so signal_changes can compare old and new entries place by
    // place.
    std::vector<DBusMenuItem> before = std::move(items_);
    std::map<std::string, int32_t> ids;
    std::map<std::string, int> seen;  // how often each key came so far
    items_.clear();
    for (const TrayMenuItem& item : items) {
        const std::string base = item_key(item);
        // seen[base]++ yields 0 for the first occurrence of a base, 1 for the second, and so on.
        const std::string key = base + "\n#" + std::to_string(seen[base]++);
        const auto known = ids_.find(key);
        // next_id_ starts at 1 and only grows, so no item ever gets the root's id 0 and an id is
        // not handed out twice.
        const int32_t id = known != ids_.end() ? known->second : next_id_++;
        // The new map holds only current keys, so a key that disappears and later returns gets a
        // new id.
        ids[key] = id;
        // The item's own id is kept as the command; clickable excludes separators and disabled
        // items, which take_event relies on.
        items_.push_back(DBusMenuItem{id, item.id, item.id != 0 && item.enabled, properties_of(item)});
    }
    ids_ = std::move(ids);
    signal_changes(before);
}

void DBusMenu::signal_changes(const std::vector<DBusMenuItem>& before) {
    // The layout counts as the same only when the count and the id at every place match; otherwise
    // the revision grows, even without a connection, so a later GetLayout reports it.
    bool same_layout = before.size() == items_.size();
    for (size_t i = 0; same_layout && i < items_.size(); ++i) same_layout = before[i].id == items_[i].id;
    if (!same_layout) ++revision_;
    if (connection_ == nullptr) return;
    if (!same_layout) {
        DBusMessage* signal = dbus_message_new_signal(kTrayMenuPath, kTrayMenuInterface, "LayoutUpdated");
        // Without memory for the signal nothing is sent, but the revision has already grown.
        if (signal == nullptr) return;
        const dbus_uint32_t revision = revision_;
        // Parent 0 tells the panel that everything under the root changed.
        const dbus_int32_t parent = 0;
        dbus_message_append_args(signal, DBUS_TYPE_UINT32, &revision, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INVALID);
        dbus_connection_send(connection_, signal, nullptr);
        dbus_message_unref(signal);
        return;
    }
    // Same items in the same places: the properties that changed, and those
    // an item no longer has.
    DBusMessage* signal = nullptr;
    DBusMessageIter it, updated, removed;
    bool any = false, ok = true;
    // Comparing by index is sound here, because the same layout means before[i] and items_[i]
    // share an id. A property counts as changed unless an identical one (name, type, text and
    // number) is in the old list, so a label going from "Open" to "Close" sends only the label.
    for (size_t i = 0; i < items_.size() && ok; ++i) {
        std::vector<DBusMenuProperty> changed;
        for (const DBusMenuProperty& p : items_[i].properties) {
            bool unchanged = false;
            for (const DBusMenuProperty& q : before[i].properties) unchanged = unchanged || p == q;
            if (!unchanged) changed.push_back(p);
        }
        if (changed.empty()) continue;
        // The message is created only at the first item with a change, so when nothing changed no
        // signal is built or sent.
        if (!any) {
            signal = dbus_message_new_signal(kTrayMenuPath, kTrayMenuInterface, "ItemsPropertiesUpdated");
            if (signal == nullptr) return;
            dbus_message_iter_init_append(signal, &it);
            ok = dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ia{sv})", &updated);
            any = true;
        }
        ok = ok && append_item_properties(&updated, items_[i].id, changed, {});
    }
    // The removed list is written only when at least one item has a changed property.
    if (!any) return;
    ok = ok && dbus_message_iter_close_container(&it, &updated);
    ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ias)", &removed);
    // Here properties match by name alone: a checked value going from 1 to some other value drops
    // toggle-type and toggle-state, and both names are listed.
    for (size_t i = 0; i < items_.size() && ok; ++i) {
        std::vector<std::string> gone;
        for (const DBusMenuProperty& q : before[i].properties) {
            bool kept = false;
            for (const DBusMenuProperty& p : items_[i].properties) kept = kept || p.name == q.name;
            if (!kept) gone.push_back(q.name);
        }
        if (gone.empty()) continue;
        DBusMessageIter s, names;
        const dbus_int32_t id = items_[i].id;
        ok = dbus_message_iter_open_container(&removed, DBUS_TYPE_STRUCT, nullptr, &s);
        ok = ok && dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &id);
        ok = ok && dbus_message_iter_open_container(&s, DBUS_TYPE_ARRAY, "s", &names);
        for (const std::string& n : gone) ok = ok && append_string(&names, n);
        ok = ok && dbus_message_iter_close_container(&s, &names);
        ok = ok && dbus_message_iter_close_container(&removed, &s);
    }
    ok = ok && dbus_message_iter_close_container(&it, &removed);
    // Sent only if every container step succeeded; the message is released either way.
    if (ok) dbus_connection_send(connection_, signal, nullptr);
    dbus_message_unref(signal);
}

// A linear search; the pointer points into items_ and stays valid only until the next set_items.
const DBusMenuItem* DBusMenu::find(int32_t id) const {
    for (const DBusMenuItem& item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

DBusMessage* DBusMenu::answer(DBusMessage* call) {
    // Introspect and Properties.Set are answered first by the shared helper.
    if (DBusMessage* reply = answer_common_call(call, kIntrospection, "The menu's properties are read-only"))
        return reply;
    // is_method also accepts a call without an interface when the member matches.
    const auto is = [call](const char* interface, const char* member) { return is_method(call, interface, member); };
    if (is(kPropertiesInterface, "Get")) return properties_get(call);
    if (is(kPropertiesInterface, "GetAll")) return properties_get_all(call);
    if (is(kTrayMenuInterface, "GetLayout")) return get_layout(call);
    if (is(kTrayMenuInterface, "GetGroupProperties")) return get_group_properties(call);
    if (is(kTrayMenuInterface, "GetProperty")) return get_property(call);
    if (is(kTrayMenuInterface, "Event")) return event(call);
    if (is(kTrayMenuInterface, "EventGroup")) return event_group(call);
    if (is(kTrayMenuInterface, "AboutToShow")) return about_to_show(call);
    if (is(kTrayMenuInterface, "AboutToShowGroup")) return about_to_show_group(call);
    return dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "No such method");
}

// GetLayout (parentId, recursionDepth, propertyNames) -> (revision, layout).
// The menu is one level deep: the root holds every item.
DBusMessage* DBusMenu::get_layout(DBusMessage* call) {
    DBusMessageIter it;
    int32_t parent = 0, depth = 0;
    std::vector<std::string> names;
    if (!dbus_message_iter_init(call, &it) || !read_int32(&it, parent) || !dbus_message_iter_next(&it) ||
        !read_int32(&it, depth) || !dbus_message_iter_next(&it) || !read_names(&it, names, kMaxNames))
        return invalid_args(call, "Expected a parent, a depth and at most 64 property names");
    // Id 0 is the root, which has no entry in items_; any other id must name a current item.
    const DBusMenuItem* item = parent == 0 ? nullptr : find(parent);
    if (parent != 0 && item == nullptr) return invalid_args(call, "No such item");
    std::vector<const DBusMenuItem*> children;
    // A depth of 0 returns the root alone; any other depth, negative included, adds every item. A
    // non-root parent always comes back without children.
    if (parent == 0 && depth != 0)
        for (const DBusMenuItem& i : items_) children.push_back(&i);
    // The reply carries the current revision, then the node with its properties filtered by names.
    return filled_reply(call, [&](DBusMessageIter* out) {
        const dbus_uint32_t revision = revision_;
        return dbus_message_iter_append_basic(out, DBUS_TYPE_UINT32, &revision) &&
               append_node(out, parent, item ? item->properties : root_properties(), children, names);
    });
}

// GetGroupProperties (ids, propertyNames) -> a(ia{sv}); no ids means every
// item, and ids not in the menu are left out.
DBusMessage* DBusMenu::get_group_properties(DBusMessage* call) {
    DBusMessageIter it;
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    if (!dbus_message_iter_init(call, &it) || !read_ids(&it, ids, kMaxIds) || !dbus_message_iter_next(&it) ||
        !read_names(&it, names, kMaxNames))
        return invalid_args(call, "Expected at most 1024 ids and at most 64 property names");
    return filled_reply(call, [&](DBusMessageIter* out) {
        DBusMessageIter array;
        bool ok = dbus_message_iter_open_container(out, DBUS_TYPE_ARRAY, "(ia{sv})", &array);
        const auto add = [&](int32_t id, const std::vector<DBusMenuProperty>& properties) {
            ok = ok && append_item_properties(&array, id, properties, names);
        };
        // With no ids, every item is listed in menu order; the root is not included.
        if (ids.empty()) {
            for (const DBusMenuItem& item : items_) add(item.id, item.properties);
        } else {
            // Ids are answered in the order given, repeats included; id 0 gives the root, and
            // unknown ids are skipped without an error.
            for (int32_t id : ids) {
                if (id == 0) add(0, root_properties());
                else if (const DBusMenuItem* item = find(id)) add(id, item->properties);
            }
        }
        return dbus_message_iter_close_container(out, &array) && ok;
    });
}

// GetProperty (id, name) -> v.
DBusMessage* DBusMenu::get_property(DBusMessage* call) {
    DBusMessageIter it;
    int32_t id = 0;
    std::string name;
    if (!dbus_message_iter_init(call, &it) || !read_int32(&it, id) || !dbus_message_iter_next(&it) ||
        !read_string(&it, name))
        return invalid_args(call, "Expected an id and a property name");
    const DBusMenuItem* item = id == 0 ? nullptr : find(id);
    if (id != 0 && item == nullptr) return invalid_args(call, "No such item");
    // The property is matched by exact name; an unknown name is an error rather than an empty
    // value.
    for (const DBusMenuProperty& p : item ? item->properties : root_properties()) {
        // Capturing p by reference holds because filled_reply runs the lambda before it returns.
        if (p.name == name) return filled_reply(call, [&p](DBusMessageIter* out) { return append_value(out, p); });
    }
    return invalid_args(call, "The item has no such property");
}

bool DBusMenu::take_event(int32_t id, const std::string& event_id) {
    // Events on the root are accepted and do nothing.
    if (id == 0) return true;  // "opened" and "closed" of the menu itself
    const DBusMenuItem* item = find(id);
    if (item == nullptr) return false;
    // "hovered", "opened", "closed" and clicks on disabled items change nothing.
    if (event_id == "clicked" && item->clickable && on_command) on_command(item->command);
    return true;
}

// Event (id, eventId, data, timestamp).
DBusMessage* DBusMenu::event(DBusMessage* call) {
    DBusMessageIter it;
    int32_t id = 0;
    std::string event_id;
    // Only the id and event name are read; the data and timestamp that follow are not checked.
    if (!dbus_message_iter_init(call, &it) || !read_int32(&it, id) || !dbus_message_iter_next(&it) ||
        !read_string(&it, event_id))
        return invalid_args(call, "Expected an id, an event, its data and a time");
    if (!take_event(id, event_id)) return invalid_args(call, "No such item");
    return dbus_message_new_method_return(call);
}

// EventGroup (a(isvu)) -> the ids not in the menu; an error when none was.
DBusMessage* DBusMenu::event_group(DBusMessage* call) {
    DBusMessageIter it, array;
    if (!dbus_message_iter_init(call, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_STRUCT)
        return invalid_args(call, "Expected a list of events");
    // All events are parsed before any is run, so a malformed entry anywhere refuses the whole
    // call without running a command.
    struct Event {
        int32_t id = 0;
        std::string name;
    };
    std::vector<Event> events;
    for (dbus_message_iter_recurse(&it, &array); dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT;
         dbus_message_iter_next(&array)) {
        // Checked before each entry, so 256 events pass and a 257th refuses the call.
        if (static_cast<int>(events.size()) == kMaxEvents) return invalid_args(call, "At most 256 events");
        DBusMessageIter s;
        dbus_message_iter_recurse(&array, &s);
        Event e;
        // Each struct's variant data and timestamp are skipped.
        if (!read_int32(&s, e.id) || !dbus_message_iter_next(&s) || !read_string(&s, e.name))
            return invalid_args(call, "Expected events of an id, an event, its data and a time");
        events.push_back(std::move(e));
    }
    std::vector<int32_t> errors;
    // Ids 5 and 99, with only 5 in the menu, run 5's click and reply [99]; id 0 never counts as an
    // error.
    for (const Event& e : events)
        if (!take_event(e.id, e.name)) errors.push_back(e.id);
    // An empty list gets an empty reply rather than an error.
    if (!events.empty() && errors.size() == events.size()) return invalid_args(call, "None of the items is in the menu");
    return filled_reply(call, [&errors](DBusMessageIter* out) { return append_id_array(out, errors); });
}

// AboutToShow (id) -> needUpdate. The items are kept current as they change,
// so the panel never has to fetch them again first.
DBusMessage* DBusMenu::about_to_show(DBusMessage* call) {
    DBusMessageIter it;
    int32_t id = 0;
    if (!dbus_message_iter_init(call, &it) || !read_int32(&it, id)) return invalid_args(call, "Expected an id");
    // Id 0 is the root and is always accepted.
    if (id != 0 && find(id) == nullptr) return invalid_args(call, "No such item");
    DBusMessage* reply = dbus_message_new_method_return(call);
    // The answer is always false, for the root and every item alike.
    const dbus_bool_t no = FALSE;
    if (reply != nullptr) dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &no, DBUS_TYPE_INVALID);
    return reply;
}

// AboutToShowGroup (ids) -> (updatesNeeded, idErrors).
DBusMessage* DBusMenu::about_to_show_group(DBusMessage* call) {
    DBusMessageIter it;
    std::vector<int32_t> ids;
    if (!dbus_message_iter_init(call, &it) || !read_ids(&it, ids, kMaxIds))
        return invalid_args(call, "Expected at most 1024 ids");
    std::vector<int32_t> errors;
    for (int32_t id : ids)
        if (id != 0 && find(id) == nullptr) errors.push_back(id);
    if (!ids.empty() && errors.size() == ids.size()) return invalid_args(call, "None of the items is in the menu");
    return filled_reply(call, [&errors](DBusMessageIter* out) {
        // updatesNeeded is always empty, matching about_to_show's false.
        return append_id_array(out, {}) && append_id_array(out, errors);
    });
}

// ---------------------------------------------------------------- the object's properties

namespace {

// Get checks a requested name against this list, and GetAll writes the properties in this order.
constexpr const char* kMenuProperties[] = {"Version", "TextDirection", "Status", "IconThemePath"};

// An unknown name returns false without writing anything; answer_property_get has already checked
// the name before this is called.
bool append_menu_property(DBusMessageIter* it, const std::string& name) {
    DBusMessageIter v;
    bool ok = false;
    if (name == "Version") {
        ok = dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "u", &v);
        const dbus_uint32_t version = kVersion;
        ok = ok && dbus_message_iter_append_basic(&v, DBUS_TYPE_UINT32, &version);
    } else if (name == "TextDirection" || name == "Status") {
        // The interface's languages are all written left to right; the menu
        // never asks for attention (the icon's badge does).
        ok = dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &v);
        // Status is "normal" and TextDirection is "ltr".
        ok = ok && append_string(&v, name == "Status" ? "normal" : "ltr");
    } else if (name == "IconThemePath") {
        // IconThemePath is an empty string array.
        DBusMessageIter array;
        ok = dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "as", &v);
        ok = ok && dbus_message_iter_open_container(&v, DBUS_TYPE_ARRAY, "s", &array);
        ok = ok && dbus_message_iter_close_container(&v, &array);
    } else {
        return false;
    }
    // The variant is closed after any failure too, keeping the iterators paired.
    return dbus_message_iter_close_container(it, &v) && ok;
}

}  // namespace

DBusMessage* DBusMenu::properties_get(DBusMessage* call) {
    // The helper checks the interface and the name before calling append_menu_property.
    return answer_property_get(call, kTrayMenuInterface, kMenuProperties, append_menu_property);
}

DBusMessage* DBusMenu::properties_get_all(DBusMessage* call) {
    // A GetAll naming another interface gets an empty dictionary rather than an error.
    return answer_property_get_all(call, kTrayMenuInterface, kMenuProperties, append_menu_property);
}

}  // namespace remote
