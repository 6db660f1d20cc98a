// The notification-area item on a private session bus with a small watcher:
// registration, what the desktop reads from the item, clicks and menu
// requests becoming events, state changes signalled, and the item finding a
// watcher that starts or restarts after it.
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

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.ok()); }

    // Polls the item (as the main loop does) until the condition holds or 20 s passed.
    bool poll_until(TrayIcon& tray, const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            tray.poll(10);
        }
        return true;
    }
    // A call from another connection, answered while the item is polled.
    Message call(TrayIcon& tray, DBusMessage* message) {
        auto reply = std::async(std::launch::async, [&, message] { return test::call_method(bus.address(), message); });
        poll_until(tray, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return reply.get();
    }
    Message item_call(TrayIcon& tray, const char* interface, const char* method) {
        return call(tray, dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem", interface, method));
    }
    Message get(TrayIcon& tray, const char* property) {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "Get");
        const char* interface = kItemInterface;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        return call(tray, m);
    }
    // A string property ("" for anything else).
    std::string get_text(TrayIcon& tray, const char* property) {
        Message reply = get(tray, property);
        DBusMessageIter it, v;
        if (!reply || !dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
            return "";
        dbus_message_iter_recurse(&it, &v);
        if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_STRING) return "";
        const char* s = nullptr;
        dbus_message_iter_get_basic(&v, &s);
        return s;
    }
    // The ToolTip property's title.
    std::string get_tooltip(TrayIcon& tray) {
        Message reply = get(tray, "ToolTip");
        DBusMessageIter it, v, s;
        if (!reply || !dbus_message_iter_init(reply.get(), &it)) return "<none>";
        dbus_message_iter_recurse(&it, &v);
        if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_STRUCT) return "<not a struct>";
        dbus_message_iter_recurse(&v, &s);
        dbus_message_iter_next(&s);  // icon name
        dbus_message_iter_next(&s);  // icon pictures
        const char* title = nullptr;
        if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_STRING) return "<no title>";
        dbus_message_iter_get_basic(&s, &title);
        return title;
    }
    struct Pixmap {
        int32_t width = 0, height = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Pixmap> get_pixmaps(TrayIcon& tray, const char* property) {
        std::vector<Pixmap> out;
        Message reply = get(tray, property);
        DBusMessageIter it, v, array;
        if (!reply || !dbus_message_iter_init(reply.get(), &it)) return out;
        dbus_message_iter_recurse(&it, &v);
        if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_ARRAY) return out;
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
        const std::vector<Pixmap> pixmaps = get_pixmaps(tray, "IconPixmap");
        ASSERT_EQ(pixmaps.size(), 4u);
        const int sizes[] = {16, 22, 32, 48};
        for (size_t i = 0; i < pixmaps.size(); ++i) {
            EXPECT_EQ(pixmaps[i].width, sizes[i]);
            EXPECT_EQ(pixmaps[i].height, sizes[i]);
            EXPECT_EQ(pixmaps[i].bytes, expected_pixmap(sizes[i], badge)) << sizes[i] << " badge " << badge;
        }
    }
    size_t count_signals(const test::TestWatcher& watcher, const std::string& member, const std::string& argument = "") {
        size_t n = 0;
        for (const auto& s : watcher.signals())
            if (s.member == member && (argument.empty() || s.argument == argument)) ++n;
        return n;
    }

    test::PrivateBus bus;
};

TEST_F(TrayIconTest, RegistersWithTheWatcherAndShowsTooltipStateAndIcon) {
    test::TestWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ok());
    TrayIcon tray;
    ASSERT_TRUE(tray.create("Qev Connect \u2014 Access off"));
    EXPECT_TRUE(tray.visible());
    EXPECT_EQ(watcher.registrations(), std::vector<std::string>{tray.bus_name()});

    EXPECT_EQ(get_text(tray, "Category"), "ApplicationStatus");
    EXPECT_EQ(get_text(tray, "Id"), "qev-connect");
    EXPECT_EQ(get_text(tray, "Title"), "Qev Connect");
    EXPECT_EQ(get_text(tray, "Status"), "Active");
    EXPECT_EQ(get_tooltip(tray), "Qev Connect \u2014 Access off");
    expect_icon(tray, false);

    // The menu is the App's own window: the desktop gets none to show.
    Message menu = get(tray, "Menu");
    ASSERT_TRUE(menu);
    EXPECT_EQ(dbus_message_get_type(menu.get()), DBUS_MESSAGE_TYPE_ERROR);
    Message all = [&] {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem",
                                                      "org.freedesktop.DBus.Properties", "GetAll");
        const char* interface = kItemInterface;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
        return call(tray, m);
    }();
    ASSERT_TRUE(all);
    ASSERT_EQ(dbus_message_get_type(all.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    std::vector<std::string> names;
    bool item_is_menu = true;
    DBusMessageIter it, dict;
    dbus_message_iter_init(all.get(), &it);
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
            dbus_bool_t b = TRUE;
            dbus_message_iter_get_basic(&value, &b);
            item_is_menu = b;
        }
    }
    EXPECT_FALSE(item_is_menu);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Menu"), 0);
    for (const char* wanted : {"Status", "ToolTip", "IconPixmap", "ItemIsMenu"})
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
    const Case cases[] = {
        {"Activate", TrayEvent::click},
        {"ContextMenu", TrayEvent::menu_wanted},
        {"SecondaryActivate", TrayEvent::none},
    };
    for (const Case& c : cases) {
        DBusMessage* m = dbus_message_new_method_call(tray.bus_name().c_str(), "/StatusNotifierItem", kItemInterface,
                                                      c.method);
        dbus_int32_t x = 640, y = -12;
        dbus_message_append_args(m, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID);
        Message reply = call(tray, m);
        ASSERT_TRUE(reply) << c.method;
        EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN) << c.method;
        int32_t ex = 0, ey = 0;
        EXPECT_EQ(tray.take_event(ex, ey), c.event) << c.method;
        if (c.event != TrayEvent::none) {
            EXPECT_EQ(ex, 640) << c.method;
            EXPECT_EQ(ey, -12) << c.method;
        }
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
    tray.set_active(true);  // no change: nothing sent
    ASSERT_TRUE(poll_until(tray, [&] { return count_signals(watcher, "NewStatus") == 1; }));
    EXPECT_EQ(count_signals(watcher, "NewStatus", "NeedsAttention"), 1u);
    EXPECT_EQ(get_text(tray, "Status"), "NeedsAttention");
    expect_icon(tray, true);

    tray.set_tooltip("Qev Connect \u2014 Access on");  // unchanged: nothing sent
    tray.set_tooltip("Qev Connect \u2014 being controlled");
    ASSERT_TRUE(poll_until(tray, [&] { return count_signals(watcher, "NewToolTip") >= 1; }));
    EXPECT_EQ(get_tooltip(tray), "Qev Connect \u2014 being controlled");

    tray.set_active(false);
    ASSERT_TRUE(poll_until(tray, [&] { return count_signals(watcher, "NewStatus", "Active") == 1; }));
    expect_icon(tray, false);
    // Signals of one sender arrive in order: nothing else was sent in between.
    EXPECT_EQ(count_signals(watcher, "NewToolTip"), 1u);
    EXPECT_EQ(count_signals(watcher, "NewStatus"), 2u);
    EXPECT_EQ(count_signals(watcher, "NewIcon"), 2u);
}

TEST_F(TrayIconTest, WithoutAWatcherCreateFails) {
    remote::test::TempDir empty_runtime;
    struct Case {
        const char* what;
        bool bus;
        bool watcher;
        bool refuse;
    };
    const Case cases[] = {
        {"no session bus", false, false, false},
        {"no watcher on the bus", true, false, false},
        {"a watcher that refuses", true, true, true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<test::TestWatcher> watcher;
        if (c.watcher) watcher = std::make_unique<test::TestWatcher>(bus.address(), c.refuse);
        std::unique_ptr<test::ScopedEnv> no_bus, no_runtime;
        if (!c.bus) {
            no_bus = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", nullptr);
            no_runtime = std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", empty_runtime.path().c_str());
        }
        TrayIcon tray;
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
    EXPECT_EQ(watcher->registrations(), std::vector<std::string>{tray.bus_name()});

    // The panel restarts: the icon is gone until the new watcher has it.
    watcher.reset();
    ASSERT_TRUE(poll_until(tray, [&] { return !tray.visible(); }));
    watcher = std::make_unique<test::TestWatcher>(bus.address());
    ASSERT_TRUE(watcher->ok());
    ASSERT_TRUE(poll_until(tray, [&] { return tray.visible(); }));
    EXPECT_EQ(watcher->registrations(), std::vector<std::string>{tray.bus_name()});
    // And the item answers the new watcher's desktop as before.
    EXPECT_EQ(get_text(tray, "Status"), "Active");
}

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
