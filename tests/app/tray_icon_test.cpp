// The notification-area item on a private session bus with a small watcher:
// registration, what the desktop reads from the item, clicks and menu
// requests becoming events, state changes signalled, the item finding a
// watcher that starts or restarts after it, and the menu it exports as a
// panel reads and uses it.
#include "app/tray_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/app_icon.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace remote {
namespace {

using test::Message;

// Interface name used two ways below: as the interface of direct calls to the item (Activate,
// ContextMenu, SecondaryActivate) and as the first argument of Properties.Get and GetAll, so that
// the property requests name the item's interface rather than the properties interface.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Each test gets a fresh private bus. Every request from a test is sent on another thread over its
// own connection, while this thread keeps calling tray.poll, so the item is polled the whole time
// a reply is awaited.
class TrayIconTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so no test runs without a usable bus address.
    void SetUp() override { ASSERT_TRUE(bus.ok()); }

    // Polls the item (as the main loop does) until the condition holds or 20 s passed.
    bool poll_until(TrayIcon& tray, const std::function<bool()>& condition) {
        // The deadline is taken once, so the 20 s bound covers the whole wait however many polling
        // rounds it takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The condition is checked before any polling, so one that already holds returns true at
        // once without calling poll.
        while (!condition()) {
            // The deadline is only checked after the condition has failed, so a condition that
            // comes true in the last round still counts as success.
            if (std::chrono::steady_clock::now() > deadline) return false;
            tray.poll(10);
        }
        return true;
    }
    // A call from another connection, answered while the item is polled.
    Message call(TrayIcon& tray, DBusMessage* message) {
        // The blocking call runs on its own thread. The lambda copies the message pointer and
        // refers to the fixture's bus, which outlives the future because the future is waited on
        // before this function returns.
        auto reply = std::async(std::launch::async, [&, message] { return test::call_method(bus.address(), message); });
        // wait_for with a zero timeout only tests readiness without blocking, so between tests the
        // item is polled and can answer the call.
        poll_until(tray, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        // get() hands over the reply and rethrows anything the call thread threw.
        return reply.get();
    }
    Message item_call(TrayIcon& tray, const char* interface, const char* method) {
        // Sends the method with no arguments; the tests use it to send Activate without its two
        // coordinates.
        return call(tray, dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem", interface, method));
    }
    Message get(TrayIcon& tray, const char* property) {
        // Properties.Get takes the interface name and the property name as two string arguments,
        // read back as one variant.
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "Get");
        // dbus_message_append_args needs the address of a const char* variable, which is why the
        // constant is copied into a local first.
        const char* interface = kItemInterface;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        return call(tray, m);
    }
    // A string property ("" for anything else).
    std::string get_text(TrayIcon& tray, const char* property) {
        // Any failure yields "": no reply, an empty reply, a first argument that is not a variant
        // (an error reply carries a plain string), or a variant holding another type.
        Message reply = get(tray, property);
        DBusMessageIter it, v;
        if (!reply || !dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
            return "";
        dbus_message_iter_recurse(&it, &v);
        // Object paths are accepted too, so the Menu property ("/MenuBar") can be compared as
        // text.
        if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_STRING &&
            dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_OBJECT_PATH)
            return "";
        const char* s = nullptr;
        dbus_message_iter_get_basic(&v, &s);
        // The string points into the reply's memory; building the std::string copies it before the
        // reply is released.
        return s;
    }
    // The ToolTip property's title.
    std::string get_tooltip(TrayIcon& tray) {
        // Each failing step returns its own marker text, so a failed comparison shows where the
        // reading stopped instead of an empty string.
        Message reply = get(tray, "ToolTip");
        DBusMessageIter it, v, s;
        if (!reply || !dbus_message_iter_init(reply.get(), &it)) return "<none>";
        dbus_message_iter_recurse(&it, &v);
        if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_STRUCT) return "<not a struct>";
        dbus_message_iter_recurse(&v, &s);
        // The tooltip struct starts with an icon name and an icon pixmap array; two steps move
        // past them to the title, the third field.
        dbus_message_iter_next(&s);  // icon name
        dbus_message_iter_next(&s);  // icon pictures
        const char* title = nullptr;
        if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_STRING) return "<no title>";
        dbus_message_iter_get_basic(&s, &title);
        return title;
    }
    // One entry of an icon pixmap array: its width, height and raw pixel bytes.
    struct Pixmap {
        int32_t width = 0, height = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Pixmap> get_pixmaps(TrayIcon& tray, const char* property) {
        // An empty vector comes back on any failure, which the size assertion in expect_icon then
        // reports.
        std::vector<Pixmap> out;
        Message reply = get(tray, property);
        DBusMessageIter it, v, array;
        if (!reply || !dbus_message_iter_init(reply.get(), &it)) return out;
        dbus_message_iter_recurse(&it, &v);
        if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_ARRAY) return out;
        // Reads (width, height, bytes) structs until the first element that is not a struct,
        // keeping their order.
        for (dbus_message_iter_recurse(&v, &array); dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&array)) {
            DBusMessageIter entry, data;
            Pixmap p;
            dbus_message_iter_recurse(&array, &entry);
            dbus_message_iter_get_basic(&entry, &p.width);
            dbus_message_iter_next(&entry);
            dbus_message_iter_get_basic(&entry, &p.height);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &data);
            const uint8_t* bytes = nullptr;
            int n = 0;
            // get_fixed_array gives a pointer into the reply and the byte count; assign copies
            // them before the reply goes away.
            dbus_message_iter_get_fixed_array(&data, &bytes, &n);
            p.bytes.assign(bytes, bytes + n);
            out.push_back(std::move(p));
        }
        return out;
    }
    // The icon as the desktop must draw it: A, R, G, B per pixel.
    static std::vector<uint8_t> expected_pixmap(int size, bool badge) {
        std::vector<uint8_t> out;
        for (uint32_t p : render_app_icon(size, badge))
            for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(p >> shift));
        return out;
    }
    void expect_icon(TrayIcon& tray, bool badge) {
        // The item must offer exactly four sizes, 16, 22, 32 and 48, in that order, each square
        // and byte-for-byte equal to the rendered icon, with the badge or without.
        const std::vector<Pixmap> pixmaps = get_pixmaps(tray, "IconPixmap");
        // Asserting the count first keeps the index into sizes within its four entries.
        ASSERT_EQ(pixmaps.size(), 4u);
        const int sizes[] = {16, 22, 32, 48};
        for (size_t i = 0; i < pixmaps.size(); ++i) {
            EXPECT_EQ(pixmaps[i].width, sizes[i]);
            EXPECT_EQ(pixmaps[i].height, sizes[i]);
            EXPECT_EQ(pixmaps[i].bytes, expected_pixmap(sizes[i], badge)) << sizes[i] << " badge " << badge;
        }
    }
    // Counts received signals with the given member; an empty argument matches any argument,
    // otherwise the signal's argument must equal it.
    size_t count_signals(const test::TestWatcher& watcher, const std::string& member, const std::string& argument = "") {
        size_t n = 0;
        for (const auto& s : watcher.signals())
            if (s.member == member && (argument.empty() || s.argument == argument)) ++n;
        return n;
    }

    // Built with every fixture object, before SetUp checks it; watchers and calls reach it through
    // its address.
    test::PrivateBus bus;
};

TEST_F(TrayIconTest, RegistersWithTheWatcherAndShowsTooltipStateAndIcon) {
    // The watcher exists before the item is created, so registration can happen during create.
    test::TestWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    TrayIcon tray;
    // The text given to create is what the ToolTip title must report below.
    ASSERT_TRUE(tray.create("Qev Connect \u2014 Access off"));
    EXPECT_TRUE(tray.visible());
    // Exactly one registration, under the item's own bus name: none repeated and none missed.
    EXPECT_EQ(watcher.registrations(), std::vector<std::string>{tray.bus_name()});

    EXPECT_EQ(get_text(tray, "Category"), "ApplicationStatus");
    EXPECT_EQ(get_text(tray, "Id"), "qev-connect");
    EXPECT_EQ(get_text(tray, "Title"), "Qev Connect");
    EXPECT_EQ(get_text(tray, "Status"), "Active");
    EXPECT_EQ(get_tooltip(tray), "Qev Connect \u2014 Access off");
    expect_icon(tray, false);

    // The menu is exported for panels that show it themselves.
    EXPECT_EQ(get_text(tray, "Menu"), "/MenuBar");
    // GetAll takes only the interface name; the lambda runs at once so the message is built and
    // sent in one expression.
    Message all = [&] {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "GetAll");
        const char* interface = kItemInterface;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
        return call(tray, m);
    }();
    ASSERT_TRUE(all);
    // An error reply is also non-null, so its type is checked before the body is read as a
    // dictionary.
    ASSERT_EQ(dbus_message_get_type(all.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    std::vector<std::string> names;
    // Starts true, so the check below fails when ItemIsMenu is missing as well as when it is true.
    bool item_is_menu = true;
    DBusMessageIter it, dict;
    dbus_message_iter_init(all.get(), &it);
    // The reply's one argument is a dictionary of name to variant; every name is collected so the
    // counts below can check that each wanted property appears once.
    for (dbus_message_iter_recurse(&it, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&dict, &entry);
        const char* name = nullptr;
        dbus_message_iter_get_basic(&entry, &name);
        names.push_back(name);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        if (names.back() == "ItemIsMenu") {
            // dbus_bool_t is a 32-bit integer on the bus; it is read into its own type and only
            // then turned into bool.
            dbus_bool_t b = TRUE;
            dbus_message_iter_get_basic(&value, &b);
            item_is_menu = b;
        }
    }
    EXPECT_FALSE(item_is_menu);
    // Other properties may appear as well; each listed one must appear exactly once.
    for (const char* wanted : {"Status", "ToolTip", "IconPixmap", "ItemIsMenu", "Menu"})
        EXPECT_EQ(std::count(names.begin(), names.end(), wanted), 1) << wanted;
}

TEST_F(TrayIconTest, ClicksAndMenuRequestsBecomeOnePendingEvent) {
    test::TestWatcher watcher(bus.address());
    TrayIcon tray;
    ASSERT_TRUE(tray.create("Qev Connect"));
    struct Case {
        const char* method;
        TrayEvent event;
    };
    // Activate becomes click, ContextMenu becomes menu_wanted, and SecondaryActivate is answered
    // without making any event.
    const Case cases[] = {
        {"Activate", TrayEvent::click},
        {"ContextMenu", TrayEvent::menu_wanted},
        {"SecondaryActivate", TrayEvent::none},
    };
    for (const Case& c : cases) {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem", kItemInterface,
                                                      c.method);
        // A negative y checks that signed coordinates come through unchanged.
        dbus_int32_t x = 640, y = -12;
        dbus_message_append_args(m, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID);
        Message reply = call(tray, m);
        ASSERT_TRUE(reply) << c.method;
        // Even SecondaryActivate, which makes no event, must get a normal return, not an error.
        EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN) << c.method;
        int32_t ex = 0, ey = 0;
        EXPECT_EQ(tray.take_event(ex, ey), c.event) << c.method;
        if (c.event != TrayEvent::none) {
            EXPECT_EQ(ex, 640) << c.method;
            EXPECT_EQ(ey, -12) << c.method;
        }
        // A second take_event returns none: taking an event clears it.
        EXPECT_EQ(tray.take_event(ex, ey), TrayEvent::none) << c.method << ": taken once";
    }

    // A later event replaces one that was not taken.
    for (const auto& [method, x] : {std::pair{"ContextMenu", 5}, std::pair{"Activate", 7}}) {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem", kItemInterface,
                                                      method);
        dbus_int32_t px = x, py = x;
        dbus_message_append_args(m, DBUS_TYPE_INT32, &px, DBUS_TYPE_INT32, &py, DBUS_TYPE_INVALID);
        ASSERT_TRUE(call(tray, m));
    }
    int32_t ex = 0, ey = 0;
    EXPECT_EQ(tray.take_event(ex, ey), TrayEvent::click);
    EXPECT_EQ(ex, 7);

    // A call with the wrong arguments is refused and makes no event.
    Message bad = item_call(tray, kItemInterface, "Activate");
    ASSERT_TRUE(bad);
    EXPECT_EQ(dbus_message_get_type(bad.get()), DBUS_MESSAGE_TYPE_ERROR);
    EXPECT_EQ(tray.take_event(ex, ey), TrayEvent::none);
}

TEST_F(TrayIconTest, ActiveStateAndTooltipChangesAreSignalledOnce) {
    test::TestWatcher watcher(bus.address());
    TrayIcon tray;
    ASSERT_TRUE(tray.create("Qev Connect \u2014 Access on"));

    tray.set_active(true);
    // Setting the same state again must send nothing; the exact counts at the end of this test
    // verify it.
    tray.set_active(true);  // no change: nothing sent
    // Polling continues until the watcher has seen exactly one NewStatus, and its argument must be
    // NeedsAttention.
    ASSERT_TRUE(poll_until(tray, [&] { return count_signals(watcher, "NewStatus") == 1; }));
    EXPECT_EQ(count_signals(watcher, "NewStatus", "NeedsAttention"), 1u);
    EXPECT_EQ(get_text(tray, "Status"), "NeedsAttention");
    // The active state switches the pixmaps to the badged icon.
    expect_icon(tray, true);

    // Equal to the tooltip given to create, so it must send nothing; only the next call changes
    // the text and sends NewToolTip.
    tray.set_tooltip("Qev Connect \u2014 Access on");  // unchanged: nothing sent
    tray.set_tooltip("Qev Connect \u2014 being controlled");
    ASSERT_TRUE(poll_until(tray, [&] { return count_signals(watcher, "NewToolTip") >= 1; }));
    EXPECT_EQ(get_tooltip(tray), "Qev Connect \u2014 being controlled");

    tray.set_active(false);
    // Waits for the second status change, the one back to Active, after which the plain icon must
    // return.
    ASSERT_TRUE(poll_until(tray, [&] { return count_signals(watcher, "NewStatus", "Active") == 1; }));
    expect_icon(tray, false);
    // Signals of one sender arrive in order: nothing else was sent in between.
    EXPECT_EQ(count_signals(watcher, "NewToolTip"), 1u);
    EXPECT_EQ(count_signals(watcher, "NewStatus"), 2u);
    EXPECT_EQ(count_signals(watcher, "NewIcon"), 2u);
}

TEST_F(TrayIconTest, WithoutAWatcherCreateFails) {
    // An empty runtime directory, so that with the session bus address unset there is no bus
    // socket to find there either.
    remote::test::TempDir empty_runtime;
    struct Case {
        const char* what;
        bool bus;
        bool watcher;
        bool refuse;
    };
    // Three ways to fail: no session bus at all, a bus with no watcher, and a watcher that refuses
    // the registration.
    const Case cases[] = {
        {"no session bus", false, false, false},
        {"no watcher on the bus", true, false, false},
        {"a watcher that refuses", true, true, true},
    };
    for (const Case& c : cases) {
        // Declared before the environment overrides and the item, so it is destroyed after them at
        // the end of each iteration; every case starts with no watcher from the case before.
        std::unique_ptr<test::TestWatcher> watcher;
        if (c.watcher) watcher = std::make_unique<test::TestWatcher>(bus.address(), c.refuse);
        std::unique_ptr<test::ScopedEnv> no_bus, no_runtime;
        if (!c.bus) {
            no_bus = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", nullptr);
            no_runtime = std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", empty_runtime.path().c_str());
        }
        TrayIcon tray;
        // create fails and the item stays hidden in every case.
        EXPECT_FALSE(tray.create("Qev Connect")) << c.what;
        EXPECT_FALSE(tray.visible()) << c.what;
        // Later changes do not make it shown either.
        tray.set_tooltip("Qev Connect \u2014 Access on");
        tray.poll(10);
        EXPECT_FALSE(tray.visible()) << c.what;
    }
}

TEST_F(TrayIconTest, RegistersAgainWhenTheWatcherComesBack) {
    TrayIcon tray;
    // The panel starts after the program.
    ASSERT_FALSE(tray.create("Qev Connect"));
    auto watcher = std::make_unique<test::TestWatcher>(bus.address());
    ASSERT_TRUE(watcher->ok());
    ASSERT_TRUE(poll_until(tray, [&] { return tray.visible(); }));
    // The late watcher gets exactly one registration under the item's bus name.
    EXPECT_EQ(watcher->registrations(), std::vector<std::string>{tray.bus_name()});

    // The panel restarts: the icon is gone until the new watcher has it.
    watcher.reset();
    ASSERT_TRUE(poll_until(tray, [&] { return !tray.visible(); }));
    watcher = std::make_unique<test::TestWatcher>(bus.address());
    ASSERT_TRUE(watcher->ok());
    // The second watcher is found just like the first, again with one registration.
    ASSERT_TRUE(poll_until(tray, [&] { return tray.visible(); }));
    EXPECT_EQ(watcher->registrations(), std::vector<std::string>{tray.bus_name()});
    // And the item answers the new watcher's desktop as before.
    EXPECT_EQ(get_text(tray, "Status"), "Active");
}

// ---------------------------------------------------------------- the exported menu

TrayMenuItem menu_item(int id, std::string label, int checked = -1, bool danger = false, std::string icon_name = "") {
    TrayMenuItem i;
    i.id = id;
    i.label = std::move(label);
    i.checked = checked;
    i.danger = danger;
    i.icon_name = std::move(icon_name);
    return i;
}

// A menu as the App builds it: header, separator, open, access, the
// sessions' entries after a separator, separator, quit.
std::vector<TrayMenuItem> sample_menu(bool access, const std::vector<std::string>& sessions = {}) {
    // Without sessions this gives six items, header, separator, open, access, separator, quit,
    // whose positions 0, 1, 3 and 5 the click test relies on; sessions add a separator and one
    // entry each. A default TrayMenuItem is exported as a separator.
    std::vector<TrayMenuItem> items;
    items.push_back(menu_item(1, std::string("Qev Connect  \u00b7  ") + (access ? "Access on" : "Access off")));
    // The disabled header is reported with enabled "false", and a click on it runs no command.
    items.back().enabled = false;
    items.push_back(TrayMenuItem{});
    items.push_back(menu_item(2, "Open Qev Connect", -1, false, "window-new"));
    items.push_back(menu_item(3, "Accept connections", access ? 1 : 0));
    if (!sessions.empty()) items.push_back(TrayMenuItem{});
    for (size_t i = 0; i < sessions.size(); ++i)
        items.push_back(menu_item(100 + static_cast<int>(i), "End session with " + sessions[i], -1, true, "process-stop"));
    items.push_back(TrayMenuItem{});
    items.push_back(menu_item(4, "Quit", -1, true, "application-exit"));
    return items;
}

class TrayMenuExport : public TrayIconTest {
protected:
    // The watcher is running and the menu is set before create, so the first layout read already
    // sees the menu.
    void SetUp() override {
        TrayIconTest::SetUp();
        watcher = std::make_unique<test::TestWatcher>(bus.address());
        ASSERT_TRUE(watcher->ok());
        tray.set_menu(sample_menu(true));
        ASSERT_TRUE(tray.create("Qev Connect"));
    }
    Message menu_call(DBusMessage* m) { return call(tray, m); }
    // Reads the full layout; revision is optional. EXPECT rather than ASSERT, because a fatal
    // assertion cannot be used in a function that returns a value.
    test::MenuNode layout(uint32_t* revision = nullptr) {
        Message reply = menu_call(test::get_layout_call(tray.bus_name(), "/MenuBar"));
        uint32_t r = 0;
        test::MenuNode root;
        EXPECT_TRUE(test::read_layout(reply.get(), r, root));
        if (revision != nullptr) *revision = r;
        return root;
    }
    // Fetches a fresh layout on every call and returns -1 when no item has that label; labels are
    // matched in their exported, escaped form.
    int32_t id_of(const std::string& label) {
        const test::MenuNode root = layout();
        const test::MenuNode* node = test::find_label(root, label);
        return node ? node->id : -1;
    }
    bool is_error(const Message& reply) {
        return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR;
    }
    // A click reported by the panel; the command it became, or 0 when none.
    int32_t click(int32_t id, const char* event = "clicked") {
        Message reply = menu_call(test::menu_event_call(tray.bus_name(), "/MenuBar", id, event));
        EXPECT_TRUE(reply);
        int32_t x = 0, y = 0;
        return tray.take_event(x, y) == TrayEvent::menu_command ? x : 0;
    }
    // Only signals on the menu interface, in the order received, so their index shows which change
    // sent them.
    std::vector<test::TestWatcher::Signal> menu_signals() {
        std::vector<test::TestWatcher::Signal> out;
        for (const auto& s : watcher->signals())
            if (s.interface == test::kDBusMenuInterface) out.push_back(s);
        return out;
    }

    // Declared before tray, so the item is destroyed before the watcher it registered with.
    std::unique_ptr<test::TestWatcher> watcher;
    TrayIcon tray;
};

TEST_F(TrayMenuExport, ThePanelReadsTheItemsInOrderWithTheirStates) {
    // The menu is replaced after create, and the next layout read reflects the new one directly.
    tray.set_menu(sample_menu(true, {"123 456 789", "host_name"}));
    uint32_t revision = 0;
    const test::MenuNode root = layout(&revision);
    EXPECT_EQ(root.id, 0);
    // The root (id 0) announces that its children form a submenu.
    EXPECT_EQ(root["children-display"], "submenu");
    struct Want {
        std::string type, label, enabled, toggle_type, toggle_state, icon_name, disposition;
    };
    // One row per child in menu order: type, label, enabled, toggle-type, toggle-state, icon-name
    // and disposition, as text from the node's property lookup.
    const std::vector<Want> wanted = {
        {"-", "Qev Connect  \u00b7  Access on", "false", "-", "-", "-", "-"},
        {"separator", "-", "-", "-", "-", "-", "-"},
        {"-", "Open Qev Connect", "true", "-", "-", "window-new", "-"},
        {"-", "Accept connections", "true", "checkmark", "1", "-", "-"},
        {"separator", "-", "-", "-", "-", "-", "-"},
        {"-", "End session with 123 456 789", "true", "-", "-", "process-stop", "alert"},
        // An underscore marks an access key in this protocol: a literal one is doubled.
        {"-", "End session with host__name", "true", "-", "-", "process-stop", "alert"},
        {"separator", "-", "-", "-", "-", "-", "-"},
        {"-", "Quit", "true", "-", "-", "application-exit", "alert"},
    };
    // Asserting the count first keeps the indexing into children in range.
    ASSERT_EQ(root.children.size(), wanted.size());
    std::vector<int32_t> ids;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const test::MenuNode& n = root.children[i];
        const Want& w = wanted[i];
        EXPECT_EQ(n["type"], w.type) << i;
        EXPECT_EQ(n["label"], w.label) << i;
        EXPECT_EQ(n["enabled"], w.enabled) << i;
        EXPECT_EQ(n["toggle-type"], w.toggle_type) << i;
        EXPECT_EQ(n["toggle-state"], w.toggle_state) << i;
        EXPECT_EQ(n["icon-name"], w.icon_name) << i;
        EXPECT_EQ(n["disposition"], w.disposition) << i;
        EXPECT_EQ(n["visible"], "true") << i;
        EXPECT_TRUE(n.children.empty()) << i;
        // Children have positive ids, 0 being the root, and no two share one.
        EXPECT_GT(n.id, 0) << i;
        EXPECT_EQ(std::count(ids.begin(), ids.end(), n.id), 0) << i << ": ids are distinct";
        ids.push_back(n.id);
    }

    // One level or one item only; an item the menu does not have is an error.
    EXPECT_TRUE(layout().children.size() == wanted.size());
    {
        // Parent 0 with depth 0 returns the root alone, with no children.
        Message reply = menu_call(test::get_layout_call(tray.bus_name(), "/MenuBar", 0, 0));
        test::MenuNode only_root;
        ASSERT_TRUE(test::read_layout(reply.get(), revision, only_root));
        EXPECT_TRUE(only_root.children.empty());
        // The layout can start at any item; here at the access toggle, with unlimited depth.
        reply = menu_call(test::get_layout_call(tray.bus_name(), "/MenuBar", ids[3], -1));
        test::MenuNode access;
        ASSERT_TRUE(test::read_layout(reply.get(), revision, access));
        EXPECT_EQ(access.id, ids[3]);
        EXPECT_EQ(access["toggle-state"], "1");
        // An id the menu does not have gets an error reply, not an empty node.
        EXPECT_TRUE(is_error(menu_call(test::get_layout_call(tray.bus_name(), "/MenuBar", 999'999, -1))));
    }

    // GetProperty, and GetGroupProperties with and without names and ids.
    {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/MenuBar", test::kDBusMenuInterface,
                                                      "GetProperty");
        // GetProperty takes an item id and one property name and returns that property's value as
        // a variant.
        int32_t id = ids[3];
        const char* name = "toggle-state";
        dbus_message_append_args(m, DBUS_TYPE_INT32, &id, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        Message reply = menu_call(m);
        DBusMessageIter it;
        ASSERT_TRUE(reply && dbus_message_iter_init(reply.get(), &it));
        EXPECT_EQ(test::variant_text(&it), "1");
    }
    // Unknown ids are left out of the reply, the order of the request is kept, a name list limits
    // which properties come back, and an empty id list returns every child item.
    const auto group = [&](std::vector<int32_t> wanted_ids, std::vector<const char*> names) {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/MenuBar", test::kDBusMenuInterface,
                                                      "GetGroupProperties");
        const int32_t* p = wanted_ids.data();
        const char** n = names.data();
        dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &p, static_cast<int>(wanted_ids.size()),
                                 DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &n, static_cast<int>(names.size()),
                                 DBUS_TYPE_INVALID);
        std::vector<test::MenuNode> out;
        Message reply = menu_call(m);
        DBusMessageIter it, array;
        if (!reply || !dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
            return out;
        for (dbus_message_iter_recurse(&it, &array); dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&array)) {
            DBusMessageIter s;
            dbus_message_iter_recurse(&array, &s);
            test::MenuNode node;
            dbus_message_iter_get_basic(&s, &node.id);
            dbus_message_iter_next(&s);
            node.properties = test::read_menu_properties(&s);
            out.push_back(node);
        }
        return out;
    };
    const std::vector<test::MenuNode> two = group({ids[2], 999'999, ids[8]}, {"label"});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].properties, (std::map<std::string, std::string>{{"label", "Open Qev Connect"}}));
    EXPECT_EQ(two[1].properties, (std::map<std::string, std::string>{{"label", "Quit"}}));
    // Empty ids and names give every child item, nine here, without the root.
    EXPECT_EQ(group({}, {}).size(), wanted.size());

    // The object's own properties.
    for (const auto& [name, value] :
         {std::pair{"Version", "3"}, std::pair{"TextDirection", "ltr"}, std::pair{"Status", "normal"}}) {
        Message reply = menu_call(test::get_property_call(tray.bus_name(), "/MenuBar", test::kDBusMenuInterface, name));
        EXPECT_EQ(test::property_text(reply.get()), value) << name;
    }
}

TEST_F(TrayMenuExport, AClickOnAnEnabledItemBecomesItsCommand) {
    const test::MenuNode root = layout();
    // Six children because this fixture's menu has no sessions.
    ASSERT_EQ(root.children.size(), 6u);
    const int32_t header = root.children[0].id, separator = root.children[1].id, access = root.children[3].id,
                  quit = root.children[5].id;
    struct Case {
        const char* what;
        int32_t id;
        const char* event;
        int32_t command;
    };
    // Only "clicked" on an enabled, non-separator item makes a command, and the command is the
    // item's own TrayMenuItem id (3, 4), not its exported id.
    const Case cases[] = {
        {"access clicked", access, "clicked", 3},
        {"quit clicked", quit, "clicked", 4},
        {"access hovered", access, "hovered", 0},
        {"the menu opened", 0, "opened", 0},
        {"the disabled header", header, "clicked", 0},
        {"a separator", separator, "clicked", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(click(c.id, c.event), c.command) << c.what;
    // An item the menu does not have is an error and makes no event.
    Message reply = menu_call(test::menu_event_call(tray.bus_name(), "/MenuBar", 999'999, "clicked"));
    EXPECT_TRUE(is_error(reply));
    int32_t x = 0, y = 0;
    EXPECT_EQ(tray.take_event(x, y), TrayEvent::none);

    // A group of events: the menu closing and a click, as panels send them together.
    const auto event_group = [&](std::vector<int32_t> event_ids) {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/MenuBar", test::kDBusMenuInterface,
                                                      "EventGroup");
        DBusMessageIter it, array;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(isvu)", &array);
        for (int32_t id : event_ids) {
            DBusMessageIter s, v;
            const char* name = id == 0 ? "closed" : "clicked";
            const dbus_int32_t zero = 0;
            const dbus_uint32_t time = 0;
            dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &s);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &id);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_STRING, &name);
            dbus_message_iter_open_container(&s, DBUS_TYPE_VARIANT, "i", &v);
            dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &zero);
            dbus_message_iter_close_container(&s, &v);
            dbus_message_iter_append_basic(&s, DBUS_TYPE_UINT32, &time);
            dbus_message_iter_close_container(&array, &s);
        }
        dbus_message_iter_close_container(&it, &array);
        return menu_call(m);
    };
    // One unknown id among good ones still gets a normal return, listing that id as its only
    // error, and the click on access still becomes command 3.
    reply = event_group({access, 0, 777'777});
    ASSERT_TRUE(reply);
    ASSERT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    dbus_int32_t* errors = nullptr;
    int n = 0;
    ASSERT_TRUE(dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &errors, &n,
                                      DBUS_TYPE_INVALID));
    EXPECT_EQ(std::vector<int32_t>(errors, errors + n), std::vector<int32_t>{777'777});
    EXPECT_EQ(tray.take_event(x, y), TrayEvent::menu_command);
    EXPECT_EQ(x, 3);
    // A group made only of unknown ids is refused as a whole with an error reply.
    EXPECT_TRUE(is_error(event_group({777'777})));

    // Before showing, nothing needs fetching again.
    DBusMessage* m =
        dbus_message_new_method_call(tray.bus_name().c_str(), "/MenuBar", test::kDBusMenuInterface, "AboutToShow");
    // AboutToShow on the root answers false: the layout already read needs no refresh.
    int32_t root_id = 0;
    dbus_message_append_args(m, DBUS_TYPE_INT32, &root_id, DBUS_TYPE_INVALID);
    reply = menu_call(m);
    dbus_bool_t need_update = TRUE;
    ASSERT_TRUE(dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_BOOLEAN, &need_update, DBUS_TYPE_INVALID));
    EXPECT_FALSE(need_update);
    m = dbus_message_new_method_call(tray.bus_name().c_str(), "/MenuBar", test::kDBusMenuInterface,
                                     "AboutToShowGroup");
    // The root, the access item and an unknown id: no updates are needed, and only the unknown id
    // is reported as an error.
    const int32_t show_ids[] = {0, access, 777'777};
    const int32_t* p = show_ids;
    dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &p, 3, DBUS_TYPE_INVALID);
    reply = menu_call(m);
    dbus_int32_t* updates = nullptr;
    int updates_n = 0;
    ASSERT_TRUE(dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &updates, &updates_n,
                                      DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &errors, &n, DBUS_TYPE_INVALID));
    EXPECT_EQ(updates_n, 0);
    EXPECT_EQ(std::vector<int32_t>(errors, errors + n), std::vector<int32_t>{777'777});
}

TEST_F(TrayMenuExport, ChangesAreSignalledAsPropertiesOrAsANewLayout) {
    uint32_t revision = 0;
    const test::MenuNode before = layout(&revision);
    // These ids are compared with later layouts to show that items keep them across changes.
    const int32_t header = before.children[0].id, access = before.children[3].id;

    // The same items again: nothing is sent.
    tray.set_menu(sample_menu(true));
    // Access switched off: the same items with new properties.
    tray.set_menu(sample_menu(false));
    ASSERT_TRUE(poll_until(tray, [&] { return !menu_signals().empty(); }));
    std::vector<test::TestWatcher::Signal> signals = menu_signals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].member, "ItemsPropertiesUpdated");
    // The signal's first argument is an array of (id, properties) structs; it is collected into a
    // map keyed by exported id.
    std::map<int32_t, std::map<std::string, std::string>> updated;
    DBusMessageIter it, array;
    ASSERT_TRUE(dbus_message_iter_init(signals[0].message.get(), &it));
    for (dbus_message_iter_recurse(&it, &array); dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT;
         dbus_message_iter_next(&array)) {
        DBusMessageIter s;
        dbus_message_iter_recurse(&array, &s);
        int32_t id = 0;
        dbus_message_iter_get_basic(&s, &id);
        dbus_message_iter_next(&s);
        updated[id] = test::read_menu_properties(&s);
    }
    // Only what changed is sent: the header's label and the toggle's state, nothing for the other
    // items or other properties.
    EXPECT_EQ(updated, (std::map<int32_t, std::map<std::string, std::string>>{
                           {header, {{"label", "Qev Connect  \u00b7  Access off"}}},
                           {access, {{"toggle-state", "0"}}}}));
    uint32_t same = 0;
    EXPECT_EQ(layout(&same).children[3]["toggle-state"], "0");
    // A change to properties alone leaves the layout revision unchanged.
    EXPECT_EQ(same, revision);

    // Sessions come: a new layout, and the items that stayed keep their ids.
    tray.set_menu(sample_menu(false, {"A", "B"}));
    // Adding sessions changes the structure, so the next menu signal is LayoutUpdated rather than
    // a property update.
    ASSERT_TRUE(poll_until(tray, [&] { return menu_signals().size() == 2; }));
    EXPECT_EQ(menu_signals()[1].member, "LayoutUpdated");
    uint32_t after = 0;
    const test::MenuNode with_sessions = layout(&after);
    // A new layout moves the revision up by one.
    EXPECT_EQ(after, revision + 1);
    // The access item keeps its exported id although a separator and session entries are added
    // after it.
    EXPECT_EQ(with_sessions.children[3].id, access);
    const int32_t end_a = id_of("End session with A"), end_b = id_of("End session with B");
    ASSERT_GT(end_a, 0);

    // Session A ends and B moves up to command 100: a click on A's entry that
    // the panel still showed runs nothing; B's entry keeps its id and runs
    // B's new command.
    tray.set_menu(sample_menu(false, {"B"}));
    EXPECT_EQ(id_of("End session with B"), end_b);
    Message reply = menu_call(test::menu_event_call(tray.bus_name(), "/MenuBar", end_a, "clicked"));
    // A's exported id is no longer in the menu, so a late click on it gets an error and runs
    // nothing.
    EXPECT_TRUE(is_error(reply));
    // The unchanged exported id now runs B's new command, 100.
    EXPECT_EQ(click(end_b), 100);
}

TEST_F(TrayMenuExport, OversizedRequestsAreRefusedAndTheItemGoesOn) {
    // A request with 2000 ids, all naming the same item.
    std::vector<int32_t> many(2000, 1);
    const int32_t* p = many.data();
    DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/MenuBar", test::kDBusMenuInterface,
                                                  "GetGroupProperties");
    // A null array with a count of 0 appends an empty string array.
    const char** none = nullptr;
    dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32, &p, static_cast<int>(many.size()), DBUS_TYPE_ARRAY,
                             DBUS_TYPE_STRING, &none, 0, DBUS_TYPE_INVALID);
    EXPECT_TRUE(is_error(menu_call(m)));
    // Wrong arguments are refused.
    m = dbus_message_new_method_call(tray.bus_name().c_str(), "/MenuBar", test::kDBusMenuInterface, "GetLayout");
    EXPECT_TRUE(is_error(menu_call(m)));
    // After both refusals the item still answers a normal layout request with all six children.
    EXPECT_EQ(layout().children.size(), 6u);
}

TEST(TrayMenuLabel, UnderscoresAreDoubled) {
    // Each underscore is doubled, so "__" becomes four; text without underscores, including the
    // empty string, stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"Quit", "Quit"}, {"host_name", "host__name"}, {"__", "____"}, {"", ""}, {"End session with a_b_c", "End session with a__b__c"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(dbus_menu_label(in), out) << in;
}

// The limit is 127 UTF-16 units: 127 ASCII characters are kept and a 128th dropped, and a
// surrogate pair is never cut in half.
TEST(TrayTooltip, IsCutToWholeCharactersWithinTheLimit) {
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string a126(126, 'a'), a127(127, 'a');
    const std::string emoji = "\U0001F600";  // two UTF-16 units
    const std::string dash = "\u2014";       // one unit, three bytes
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // 126 letters plus a two-unit emoji would be 128, and the pair cannot be split, so only the
    // letters are kept; 125 letters, the emoji and "x" make 128, and cutting the "x" leaves
    // exactly 127. 130 dashes of three bytes each keep 127, so units are counted, not bytes.
    const Case cases[] = {
        {"short", "Qev Connect \u2014 ID 123 456 789", "Qev Connect \u2014 ID 123 456 789"},
        {"exactly the limit", a127, a127},
        {"one over", a127 + "b", a127},
        {"a pair that would be split", a126 + emoji, a126},
        {"a pair that fits", a126.substr(1) + emoji + "x", a126.substr(1) + emoji},
        {"three-byte characters count one unit each", repeat(dash, 130), repeat(dash, 127)},
    };
    for (const Case& c : cases) EXPECT_EQ(clip_tray_tooltip(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace remote
