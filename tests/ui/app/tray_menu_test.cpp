// The tray as the App runs it, on a private session bus with a small watcher:
// the menu window's entries for each state and what each does, the same
// entries exported for panels that show the menu themselves and what a click
// there does, the menu opened and closed by the icon and by presses outside
// it, the tooltip and badge following access, and the main window shown
// whenever no icon is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/ui/app/app_fixture.h"
#include "tests/ui/app/host_fixture.h"
#include "tests/ui/app/sdl_events.h"
#include "session/viewer_session.h"
#include "transport/identity.h"
#include "ui/translate.h"

#include <xcb/xcb.h>

namespace remote::ui::test {
namespace {

using remote::test::Message;

constexpr const char* kPassword = "482913";

// Calls step until the condition holds, checking the condition before each step, so a condition
// already true returns at once without a step. It gives up after 20 s of wall time; it never
// sleeps itself, so the step paces the loop (a tray poll with its 10 ms wait, or a yield).
bool eventually(const std::function<bool()>& condition, const std::function<void()>& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        step();
    }
    return true;
}

// A null window counts as not shown, so menu_shown and main_shown can ask before a window exists.
bool shown(SDL_Window* w) { return w != nullptr && (SDL_GetWindowFlags(w) & SDL_WINDOW_SHOWN) != 0; }

// One entry as the menu window shows it.
struct Entry {
    // The text of the row's first child, which the menu window builds as a label.
    std::string text;
    bool switch_on = false;
    // Set only when the row has a second child; switch_on then reads that child's checked state
    // and stays false otherwise.
    bool has_switch = false;
    // The row itself, which click_menu aims at; null when entry() finds no row of that text.
    kit::Obj* obj = nullptr;
};

// Runs the App against a private session bus with a watcher on it, so the App's tray item has
// somewhere to register, and feeds the App a pointer of the test's own making through the mouse
// fields.
class TrayMenu : public AppFixture {
protected:
    remote::test::PrivateBus bus;
    // Held by pointer so a test can reset it, which takes the panel away, and later make a new one
    // on the same bus address.
    std::unique_ptr<remote::test::TestWatcher> watcher;
    // The global mouse the App sees.
    uint32_t mouse_buttons = 0;
    // Read by the global_mouse hook that start_app installs; a test changes them and then calls
    // poll_tray to have the App look.
    int32_t mouse_x = 0, mouse_y = 0;

    // The bus must be up before the watcher connects to its address, and both exist before any
    // test starts the App, so the App finds a watcher at start.
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(bus.ok());
        watcher = std::make_unique<remote::test::TestWatcher>(bus.address());
        ASSERT_TRUE(watcher->ok());
        ASSERT_NO_FATAL_FAILURE(host_on_loopback(kPassword));
        settings.port = free_port();
    }
    // The App is torn down while the watcher is still on the bus; the watcher goes after it.
    void TearDown() override {
        AppFixture::TearDown();
        watcher.reset();
    }
    // Tests that move the pointer must start through here: plain start leaves global_mouse as the
    // App set it.
    void start_app() {
        start();
        // Writes the test's coordinates into the App's out parameters and returns the button mask,
        // as SDL's global mouse state is shaped.
        app->global_mouse = [this](int32_t& x, int32_t& y) {
            x = mouse_x;
            y = mouse_y;
            return mouse_buttons;
        };
    }

    // A call on the App's tray item from the desktop's side, answered by the
    // App's turn; the turn after it takes the event.
    void desktop_calls(const char* method, int32_t x, int32_t y) {
        // Aimed at the App's own bus name and item path, with the method name the caller gives,
        // such as ContextMenu or Activate.
        DBusMessage* m = dbus_message_new_method_call(app->tray->bus_name().c_str(), "/StatusNotifierItem",
                                                      "org.kde.StatusNotifierItem", method);
        dbus_message_append_args(m, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID);
        // The call blocks until answered and the App answers only inside its own tray poll on this
        // thread, so the call runs on another thread while this one polls. The message is captured
        // by value; the bus by reference, which stays valid since the future is waited on here.
        auto reply = std::async(std::launch::async, [&, m] { return remote::test::call_method(bus.address(), m); });
        // wait_for with zero time only checks whether the answer has come; each miss polls the
        // tray for up to 10 ms.
        ASSERT_TRUE(eventually([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               [&] { app->tray->poll(10); }));
        ASSERT_TRUE(reply.get());
        // The answered call has queued an event in the tray; this turn of the App at the current
        // test time takes it.
        app->poll_tray(now_us);
    }

    // A call on the App's exported menu from the panel's side, answered by
    // the App's turn; the App's next turn takes what it caused.
    Message panel_calls(DBusMessage* m) {
        // The same pattern as desktop_calls. EXPECT rather than ASSERT is used because ASSERT
        // returns from the function and this one returns a value.
        auto reply = std::async(std::launch::async, [&, m] { return remote::test::call_method(bus.address(), m); });
        EXPECT_TRUE(eventually([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               [&] { app->tray->poll(10); }));
        Message answer = reply.get();
        // Taken after the answer, so what the click caused, such as a changed host, is visible to
        // the caller on return.
        app->poll_tray(now_us);
        return answer;
    }
    // Each call first asks for the menu path, so one layout costs two round trips; the revision
    // read back is dropped.
    remote::test::MenuNode panel_layout() {
        uint32_t revision = 0;
        remote::test::MenuNode root;
        Message reply = panel_calls(remote::test::get_layout_call(app->tray->bus_name(), menu_path()));
        EXPECT_TRUE(remote::test::read_layout(reply.get(), revision, root));
        return root;
    }
    // Where the item says its menu is, as the panel reads it.
    std::string menu_path() {
        // Read as the panel would: the Menu property of the item, not a path known in advance.
        Message reply = panel_calls(remote::test::get_property_call(
            app->tray->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu"));
        return remote::test::property_text(reply.get());
    }
    // Four bus calls in all: a fresh layout (with its path lookup), the path again, then the
    // clicked event for the found item's id. A missing label fails the test before any event is
    // sent.
    void panel_clicks(const std::string& label) {
        const remote::test::MenuNode root = panel_layout();
        const remote::test::MenuNode* item = remote::test::find_label(root, label);
        ASSERT_NE(item, nullptr) << label;
        Message reply = panel_calls(remote::test::menu_event_call(app->tray->bus_name(), menu_path(), item->id, "clicked"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    }
    // Counts every matching signal the watcher has seen since it started, so tests take a count
    // before acting and wait for it to grow.
    size_t menu_signals(const char* member) {
        size_t n = 0;
        for (const auto& s : watcher->signals()) n += s.member == member ? 1 : 0;
        return n;
    }

    // The menu's widgets sit in the first child of the menu window's active screen.
    kit::Obj* menu_column() { return app->menu_window->display()->active_screen()->child(0); }
    // The clickable entries of the open menu, top to bottom.
    std::vector<Entry> entries() {
        // Layout is brought up to date first so the rows read here match what is drawn; rows that
        // are not clickable or have no children are left out.
        std::vector<Entry> out;
        kit::Obj* col = menu_column();
        app->menu_window->display()->update_layout();
        for (size_t i = 0; i < col->child_count(); ++i) {
            kit::Obj* o = col->child(static_cast<int32_t>(i));
            if (!o->has_flag(kit::kFlagClickable) || o->child_count() == 0) continue;
            Entry e;
            e.obj = o;
            e.text = static_cast<kit::Label*>(o->child(0))->text();
            if (o->child_count() > 1) {
                e.has_switch = true;
                e.switch_on = o->child(1)->has_state(kit::kStateChecked);
            }
            out.push_back(e);
        }
        return out;
    }
    // The header is not an entry: its text is the second child of the column's first child.
    std::string header_text() {
        return static_cast<kit::Label*>(menu_column()->child(0)->child(1))->text();
    }
    // The first row with exactly this text; when none matches, the failure is recorded and an
    // empty Entry with a null obj comes back.
    Entry entry(const std::string& text) {
        for (const Entry& e : entries())
            if (e.text == text) return e;
        ADD_FAILURE() << "no entry " << text;
        return {};
    }
    // A click in the menu window, through its pointer queue and the kit's timer.
    void click_menu(kit::Obj* obj) {
        // Coordinates are within the menu window's own display, and layout is updated first so
        // coords() reflects the current placement.
        kit::Display& d = *app->menu_window->display();
        d.update_layout();
        const kit::Area a = obj->coords();
        const int32_t x = (a.x1 + a.x2) / 2, y = (a.y1 + a.y2) / 2;
        app->menu_window->push_pointer(x, y, true);
        app->menu_window->push_pointer(x, y, false);
        // Press and release are queued back to back; 20 ms lets the kit's timer run and turn them
        // into a click.
        advance_ms(20);
    }
    bool main_shown() { return shown(window.sdl_window()); }
    // False while no menu window exists, not only while it is hidden.
    bool menu_shown() { return app->menu_window && shown(app->menu_window->sdl_window()); }
};

// ---------------------------------------------------------------- the entries

TEST_F(TrayMenu, TheEntriesFollowAccessAndTheSessionsThatRun) {
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    start_app();
    ASSERT_TRUE(app->tray_visible);
    struct Case {
        const char* what;
        bool access;
        std::vector<std::string> windows;
        std::string header;
        std::vector<std::string> texts;
        bool switch_on;
    };
    // The long case: each euro sign is 3 bytes in UTF-8, so 100 of them are 300 bytes. "End
    // session with " is 17 bytes; 60 signs make 17 + 180 = 197 bytes, within 199, while a 61st
    // would make 200.
    const Case cases[] = {
        {"access off", false, {}, "Qev Connect  \u00b7  Access off", {"Open Qev Connect", "Accept connections", "Quit"},
         false},
        {"access on, no ID without a server",
         true,
         {},
         "Qev Connect  \u00b7  Access on",
         {"Open Qev Connect", "Accept connections", "Quit"},
         true},
        {"three session windows",
         false,
         {"123456789", "987-654-321", "host.example"},
         "Qev Connect  \u00b7  Access off",
         {"Open Qev Connect", "Accept connections", "End session with 123 456 789",
          "End session with 987 654 321", "End session with host.example", "Quit"},
         false},
        // A long label is cut within 199 bytes, never inside a character.
        {"a long target",
         false,
         {repeat("\u20ac", 100)},
         "Qev Connect  \u00b7  Access off",
         {"Open Qev Connect", "Accept connections", "End session with " + repeat("\u20ac", 60), "Quit"},
         false},
    };
    // Each case sets access and the session windows afresh, opens the menu, reads it, and closes
    // it, so every case builds its menu from its own state.
    for (const Case& c : cases) {
        app->set_access(c.access);
        app->session_windows.reap();  // entries without a process count as ended
        // These windows have no process, so the reap at the top of the next case removes them.
        for (const std::string& t : c.windows) app->session_windows.append(SessionWindow{t, 0, {}, 0});
        app->open_tray_menu(300, 200);
        ASSERT_TRUE(app->menu_open) << c.what;
        EXPECT_TRUE(menu_shown()) << c.what;
        EXPECT_EQ(header_text(), c.header) << c.what;
        std::vector<std::string> texts;
        for (const Entry& e : entries()) texts.push_back(e.text);
        EXPECT_EQ(texts, c.texts) << c.what;
        EXPECT_EQ(entry("Accept connections").switch_on, c.switch_on) << c.what;
        // The targets are kept as given, dashes and all, while the entries show them grouped, for
        // example 987-654-321 as 987 654 321.
        EXPECT_EQ(app->menu_targets, c.windows) << c.what;
        // Closed before the next case so the next open builds a new menu from the new state.
        app->close_tray_menu();
    }
    // Leaves no session windows behind for the fixture's teardown.
    app->session_windows.reap();
}

// With two session windows the list is header, separator, open, access, separator, two end
// entries, separator, quit: nine items.
TEST_F(TrayMenu, ItemsCarryTheirIdsPicturesAndMarks) {
    start_app();
    app->session_windows.append(SessionWindow{"123456789", 0, {}, 0});
    app->session_windows.append(SessionWindow{"555666777", 0, {}, 0});
    const std::vector<TrayMenuItem> items = app->build_tray_items();
    struct Want {
        int id;
        bool enabled, danger;
        int checked;
        int64_t picture;
        std::string icon_name;
    };
    // Each row is one item in order: id, enabled, danger, checked, picture size in pixels, icon
    // name. A checked of -1 is an item without a mark and 0 an unchecked switch; id 0 marks
    // separators, and 100 and 101 are the two session windows in order.
    const std::vector<Want> wanted = {
        {1, false, false, -1, 16, ""},           {0, true, false, -1, 0, ""},
        {2, true, false, -1, 16, "window-new"},  {3, true, false, 0, 0, ""},
        {0, true, false, -1, 0, ""},             {100, true, true, -1, 16, "process-stop"},
        {101, true, true, -1, 16, "process-stop"}, {0, true, false, -1, 0, ""},
        {4, true, true, -1, 16, "application-exit"},
    };
    ASSERT_EQ(items.size(), wanted.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].id, wanted[i].id) << i;
        EXPECT_EQ(items[i].enabled, wanted[i].enabled) << i;
        EXPECT_EQ(items[i].danger, wanted[i].danger) << i;
        EXPECT_EQ(items[i].checked, wanted[i].checked) << i;
        EXPECT_EQ(items[i].icon_size, wanted[i].picture) << i;
        // Pictures are four bytes a pixel: a 16 by 16 picture is 1024 bytes, and items without one
        // have none.
        EXPECT_EQ(items[i].icon.size(), static_cast<size_t>(wanted[i].picture * wanted[i].picture * 4)) << i;
        EXPECT_EQ(items[i].icon_name, wanted[i].icon_name) << i;
    }
    // The close picture is painted in its red: B, G, R from the colour, A from the image.
    const TrayMenuItem& end = items[5];
    bool some_opaque = false;
    for (size_t p = 0; p < end.icon.size(); p += 4) {
        EXPECT_EQ(end.icon[p], 0x4F);
        EXPECT_EQ(end.icon[p + 1], 0x53);
        EXPECT_EQ(end.icon[p + 2], 0xD9);
        some_opaque = some_opaque || end.icon[p + 3] == 255;
    }
    EXPECT_TRUE(some_opaque);
    // Removes the two windows without a process before teardown.
    app->session_windows.reap();
}

// Each item starts with a 1 by 1 picture, so the refused cases show that a bad image clears the
// old picture to size 0 and no bytes rather than leaving it.
TEST_F(TrayMenu, OnlySquareAlphaImagesBecomePictures) {
    struct Case {
        const char* what;
        int32_t w, h;
        size_t bytes;
        int64_t size;
    };
    const Case cases[] = {
        {"square", 3, 3, 9, 3},
        {"not square", 3, 2, 6, 0},
        {"empty", 0, 0, 0, 0},
        {"fewer bytes than pixels", 3, 3, 8, 0},
    };
    for (const Case& c : cases) {
        kit::ImageA8 image;
        image.width = c.w;
        image.height = c.h;
        // Alpha bytes run 0, 20, 40 and so on, so each pixel's alpha tells its position.
        for (size_t i = 0; i < c.bytes; ++i) image.alpha.push_back(static_cast<uint8_t>(i * 20));
        TrayMenuItem item;
        item.icon = {1, 2, 3, 4};
        item.icon_size = 1;
        App::set_item_picture(item, image, 0x112233);
        EXPECT_EQ(item.icon_size, c.size) << c.what;
        ASSERT_EQ(item.icon.size(), static_cast<size_t>(c.size * c.size * 4)) << c.what;
        if (c.size > 0) {
            // Pixel (row 1, column 2): B, G, R of the colour, its alpha from the image.
            const std::vector<uint8_t> pixel(item.icon.begin() + 20, item.icon.begin() + 24);
            EXPECT_EQ(pixel, (std::vector<uint8_t>{0x33, 0x22, 0x11, 100})) << c.what;
        }
    }
}

// ---------------------------------------------------------------- the commands

TEST_F(TrayMenu, EachEntryDoesItsCommandAndClosesTheMenu) {
    start_app();
    struct Case {
        const char* entry;
        std::function<void()> before;
        std::function<void()> check;
    };
    SDL_Window* main = window.sdl_window();
    // The cases run in order and build on each other: the first Accept case turns hosting on and
    // the second turns it off again, each checking its state before clicking.
    const Case cases[] = {
        {"Open Qev Connect", [&] { SDL_HideWindow(main); }, [&] { EXPECT_TRUE(main_shown()); }},
        {"Accept connections",
         [&] { ASSERT_FALSE(app->host); },
         [&] {
             EXPECT_TRUE(app->host);
             EXPECT_TRUE(app->home.access_switch->has_state(kit::kStateChecked));
         }},
        {"Accept connections",
         [&] { ASSERT_TRUE(app->host); },
         [&] {
             EXPECT_FALSE(app->host);
             EXPECT_FALSE(app->home.access_switch->has_state(kit::kStateChecked));
         }},
        {"Quit", [&] { ASSERT_FALSE(app->quit); }, [&] { EXPECT_TRUE(app->quit); }},
    };
    for (const Case& c : cases) {
        c.before();
        app->open_tray_menu(400, 300);
        ASSERT_TRUE(app->menu_open) << c.entry;
        // A clicked entry must both run its command and close the menu, which the next two checks
        // read.
        click_menu(entry(c.entry).obj);
        EXPECT_FALSE(app->menu_open) << c.entry;
        EXPECT_FALSE(menu_shown()) << c.entry;
        c.check();
    }

    // The header and numbers without an entry do nothing but close the menu.
    for (int id : {1, 7, 50, 99, 100, 150}) {
        app->quit = false;
        app->open_tray_menu(400, 300);
        app->on_tray_command(id);
        EXPECT_FALSE(app->menu_open) << id;
        EXPECT_FALSE(app->quit) << id;
        EXPECT_FALSE(app->host) << id;
    }
}

TEST_F(TrayMenu, ThePanelShowsTheWindowsEntriesAndItsClicksRunThem) {
    start_app();
    // Hidden so that the Open entry clicked at the end has something to show.
    SDL_HideWindow(window.sdl_window());
    struct Case {
        const char* what;
        bool access;
        std::vector<std::string> windows;
    };
    const Case cases[] = {{"access off", false, {}},
                          {"access on, two session windows", true, {"123456789", "host.example"}}};
    for (const Case& c : cases) {
        app->set_access(c.access);
        app->session_windows.reap();
        for (const std::string& t : c.windows) app->session_windows.append(SessionWindow{t, 0, {}, 0});
        // The App's turn brings the exported items up to date.
        advance_ms(300);
        // The panel's layout is read after this turn, before the window menu is opened, so it
        // reflects what the App exported, not what opening the window did.
        app->poll_tray(now_us);
        const remote::test::MenuNode root = panel_layout();

        // The same entries as the App's own window, in the same order.
        app->open_tray_menu(300, 200);
        std::vector<std::string> window_texts;
        for (const Entry& e : entries()) window_texts.push_back(e.text);
        const std::string header = header_text();
        const bool switch_on = entry("Accept connections").switch_on;
        app->close_tray_menu();
        std::vector<std::string> panel_texts;
        std::vector<int> kinds;  // the items' command ids, 0 for separators
        for (const TrayMenuItem& i : app->build_tray_items()) kinds.push_back(i.id);
        // The exported layout must have one child per item the App builds, in the same order.
        ASSERT_EQ(root.children.size(), kinds.size()) << c.what;
        for (size_t i = 0; i < kinds.size(); ++i) {
            const remote::test::MenuNode& n = root.children[i];
            EXPECT_EQ(n["type"], kinds[i] == 0 ? "separator" : "-") << c.what << " " << i;
            if (kinds[i] == 0) continue;
            // The header goes to the panel as a disabled item with the window's header text, and
            // is left out of the entry comparison.
            if (kinds[i] == App::kTrayHeader) {
                EXPECT_EQ(n["label"], header) << c.what;
                EXPECT_EQ(n["enabled"], "false") << c.what;
                continue;
            }
            panel_texts.push_back(n["label"]);
            EXPECT_EQ(n["enabled"], "true") << c.what;
        }
        EXPECT_EQ(panel_texts, window_texts) << c.what;
        const remote::test::MenuNode* access = remote::test::find_label(root, "Accept connections");
        ASSERT_NE(access, nullptr);
        // The access entry is a checkmark in the panel; its state must match the window's switch,
        // which must match access.
        EXPECT_EQ((*access)["toggle-type"], "checkmark") << c.what;
        EXPECT_EQ((*access)["toggle-state"], switch_on ? "1" : "0") << c.what;
        EXPECT_EQ(switch_on, c.access) << c.what;
    }
    app->session_windows.reap();

    // A click in the panel's menu does what the window's entry does, and the
    // panel is told of the new state at once.
    ASSERT_TRUE(app->host);
    advance_ms(300);
    app->poll_tray(now_us);  // the session windows' entries are gone
    // Counted before the click, so the wait below sees only the signal the click caused.
    const size_t updates = menu_signals("ItemsPropertiesUpdated");
    panel_clicks("Accept connections");
    EXPECT_FALSE(app->host);
    EXPECT_FALSE(app->home.access_switch->has_state(kit::kStateChecked));
    // The same entries with new states: no new layout.
    ASSERT_TRUE(eventually([&] { return menu_signals("ItemsPropertiesUpdated") > updates; },
                           [&] { app->tray->poll(10); }));
    // Changed states reach the panel as property updates, while the layout still holds the same
    // entries.
    EXPECT_EQ((*remote::test::find_label(panel_layout(), "Accept connections"))["toggle-state"], "0");
    panel_clicks("Accept connections");
    EXPECT_TRUE(app->host);
    EXPECT_TRUE(app->home.access_switch->has_state(kit::kStateChecked));
    panel_clicks("Open Qev Connect");
    EXPECT_TRUE(main_shown());
    EXPECT_FALSE(app->quit);
    // Quit goes last since it sets the App's quit flag.
    panel_clicks("Quit");
    EXPECT_TRUE(app->quit);
}

TEST_F(TrayMenu, SwitchingAccessOffShowsInTheTooltipWithinASecond) {
    start_app();
    // A first turn before access changes, so the tooltip check below follows a change rather than
    // the App's start.
    app->tick();
    app->set_access(true);
    ASSERT_TRUE(app->host);
    // The tooltip is checked after a full second of test time and a turn; the test's name holds
    // the App to updating it within that second.
    advance_ms(1000);
    app->tick();
    EXPECT_EQ(app->tray->tooltip(), "Qev Connect \u2014 Access on");
    // Access alone does not mark the icon active; only a viewer in control does, as the next test
    // shows.
    EXPECT_FALSE(app->tray->active());

    app->open_tray_menu(400, 300);
    click_menu(entry("Accept connections").obj);
    ASSERT_FALSE(app->host);
    advance_ms(1000);
    app->tick();
    EXPECT_EQ(app->tray->tooltip(), "Qev Connect \u2014 Access off");
    // The desktop was told.
    ASSERT_TRUE(eventually(
        [&] {
            // Any NewToolTip signal counts; the tooltip's text was already checked on the App's
            // side.
            for (const auto& s : watcher->signals())
                if (s.member == "NewToolTip") return true;
            return false;
        },
        [&] { app->tray->poll(10); }));
}

TEST_F(TrayMenu, AViewerInControlIsShownAndCanBeDisconnected) {
    remote::test::Xvfb xvfb{640, 480};
    ASSERT_TRUE(xvfb.ok());
    remote::test::ScopedEnv display_env("DISPLAY", xvfb.display().c_str());
    options.encoder = "libx264";
    settings.ask_consent = false;  // admitted without asking
    start_app();
    app->set_access(true);
    ASSERT_TRUE(app->host);

    ViewerSession viewer;
    std::string error;
    // A plain connect to the App's host on loopback with the fixture's password, the port read
    // from the host's status.
    ASSERT_TRUE(viewer.connect("127.0.0.1:" + std::to_string(app->host->status().port), kPassword,
                               tls::Identity::load_or_create("", error, ""), ServerEndpoint{}, error))
        << error;
    // The host learns of the viewer on its own threads, so this waits by yielding rather than by
    // the App's turns.
    ASSERT_TRUE(eventually([&] { return app->host->status().viewer_connected; }, [] { std::this_thread::yield(); }));
    const HostStatus status = app->host->status();
    // The entry names the viewer by name, or by address when it sent none.
    const std::string who = status.viewer_name.empty() ? status.viewer_address : status.viewer_name;
    ASSERT_FALSE(who.empty());

    // Within a second the icon carries the badge and the tooltip says so.
    advance_ms(1000);
    app->tick();
    EXPECT_EQ(app->tray->tooltip(), "Qev Connect \u2014 being controlled");
    EXPECT_TRUE(app->tray->active());
    // The panel's menu is told and offers the same entry.
    ASSERT_TRUE(eventually([&] { return menu_signals("LayoutUpdated") > 0; }, [&] { app->tray->poll(10); }));
    EXPECT_NE(remote::test::find_label(panel_layout(), "Disconnect " + who), nullptr);
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& s : watcher->signals())
                if (s.member == "NewStatus" && s.argument == "NeedsAttention") return true;
            return false;
        },
        [&] { app->tray->poll(10); }));

    app->open_tray_menu(400, 300);
    std::vector<std::string> texts;
    for (const Entry& e : entries()) texts.push_back(e.text);
    // The viewer's entry takes the place the session-window entries have, between access and Quit.
    EXPECT_EQ(texts, (std::vector<std::string>{"Open Qev Connect", "Accept connections", "Disconnect " + who, "Quit"}));
    click_menu(entry("Disconnect " + who).obj);
    EXPECT_FALSE(app->menu_open);
    ASSERT_TRUE(eventually([&] { return !viewer.connected; }, [] { std::this_thread::yield(); }));
    // The viewer learns the reason the host gave for ending.
    EXPECT_EQ(viewer.end_reason(), "disconnected by host");
    ASSERT_TRUE(eventually([&] { return !app->host->status().viewer_connected; }, [] { std::this_thread::yield(); }));
    EXPECT_TRUE(app->host);  // access stays on

    // A second and a turn later the icon loses its mark and the tooltip goes back to access alone.
    advance_ms(1000);
    app->tick();
    EXPECT_FALSE(app->tray->active());
    EXPECT_EQ(app->tray->tooltip(), "Qev Connect \u2014 Access on");
}

// ---------------------------------------------------------------- the icon's clicks

TEST_F(TrayMenu, TheIconOpensTheMenuOrTheWindow) {
    start_app();
    // Hidden first so the checks can tell that the menu, not the window, came up.
    SDL_HideWindow(window.sdl_window());

    desktop_calls("ContextMenu", 500, 700);
    ASSERT_TRUE(app->menu_open);
    EXPECT_TRUE(menu_shown());
    EXPECT_FALSE(main_shown());
    // Test time in microseconds at which the menu opened, used to tell a reopen from an ignored
    // request.
    const int64_t opened = app->menu_opened_us;

    // A quick second request does not reopen it; a later one does.
    advance_ms(400);
    desktop_calls("ContextMenu", 500, 700);
    // 400 ms after opening the request is ignored; 1 ms more and it reopens, so menu_opened_us
    // moves by 401 000 µs.
    EXPECT_EQ(app->menu_opened_us, opened);
    advance_ms(1);
    desktop_calls("ContextMenu", 500, 700);
    EXPECT_EQ(app->menu_opened_us, opened + 401'000);
    EXPECT_TRUE(app->menu_open);

    // A left click closes the menu and brings the main window.
    desktop_calls("Activate", 500, 700);
    EXPECT_FALSE(app->menu_open);
    EXPECT_FALSE(menu_shown());
    EXPECT_TRUE(main_shown());
}

TEST_F(TrayMenu, TheMenuGoesAtTheCursorWithinItsDisplay) {
    // Two side-by-side displays: the first 1920 × 1080 at the origin, the second 1280 × 1024
    // starting at x 1920.
    const std::vector<Rect> displays = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* what;
        int32_t x, y;
        std::vector<Rect> displays;
        Rect at;
    };
    // The expected rects fit a menu centred on the cursor's x, 12 px below or above it, kept 4 px
    // inside its display: 600 − 140 = 460; 1070 − 12 − 200 = 858; 1920 − 4 − 280 = 1636; 3200 − 4
    // − 280 = 2916. With no display under the cursor, or none at all, they fit a 1280 × 800 area
    // at the origin: 1280 − 4 − 280 = 996 and 800 − 4 − 200 = 596.
    const Case cases[] = {
        {"upper half: below the cursor", 600, 100, displays, {460, 112, 280, 200}},
        {"lower half: above it", 600, 1070, displays, {460, 858, 280, 200}},
        {"the right edge", 1910, 1070, displays, {1636, 858, 280, 200}},
        {"the left edge", 10, 20, displays, {4, 32, 280, 200}},
        {"second display", 3000, 1000, displays, {2860, 788, 280, 200}},
        {"its right edge", 3150, 1000, displays, {2916, 788, 280, 200}},
        {"on no display", 5000, 5000, displays, {996, 596, 280, 200}},
        {"no displays", 100, 100, {}, {4, 112, 280, 200}},
    };
    for (const Case& c : cases) EXPECT_EQ(App::tray_menu_rect(c.x, c.y, 280, 200, c.displays), c.at) << c.what;
}

TEST_F(TrayMenu, PressesOutsideCloseTheMenuOnlyAfterItsFirstMoments) {
    start_app();
    app->open_tray_menu(400, 300);
    ASSERT_TRUE(app->menu_open);
    // The menu window's real place and size, so the presses below land just outside or inside its
    // edges.
    int32_t x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(app->menu_window->sdl_window(), &x, &y);
    SDL_GetWindowSize(app->menu_window->sdl_window(), &w, &h);
    struct Step {
        const char* what;
        int64_t after_ms;
        int32_t px, py;
        uint32_t buttons;
        bool open;
    };
    // Times add up: the outside press comes at 100 ms and is ignored; a press that began inside
    // stays harmless when dragged and released outside; a fresh right press outside at 440 ms
    // closes the menu.
    const Step steps[] = {
        {"press outside at once", 100, x - 5, y, SDL_BUTTON_LMASK, true},
        {"released", 10, x - 5, y, 0, true},
        {"press inside later", 300, x + w / 2, y + h / 2, SDL_BUTTON_LMASK, true},
        {"held, moved outside", 10, x + w + 5, y, SDL_BUTTON_LMASK, true},
        {"released outside", 10, x + w + 5, y, 0, true},
        {"right press outside", 10, x, y + h + 5, SDL_BUTTON_RMASK, false},
    };
    for (const Step& s : steps) {
        advance_ms(s.after_ms);
        mouse_x = s.px;
        mouse_y = s.py;
        mouse_buttons = s.buttons;
        // The App reads the pointer only on this turn, through the global_mouse hook.
        app->poll_tray(now_us);
        EXPECT_EQ(app->menu_open, s.open) << s.what;
    }
    // Closing also hides the window, not only the open flag.
    EXPECT_FALSE(menu_shown());
}

TEST_F(TrayMenu, EscapeAndALateFocusLossCloseTheOpenedMenu) {
    start_app();
    app->open_tray_menu(400, 300);
    const uint32_t id = SDL_GetWindowID(app->menu_window->sdl_window());
    // 300 ms after opening a lost focus is ignored; at 301 ms it closes the menu.
    advance_ms(300);
    app->handle_event(window_event(id, SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_TRUE(app->menu_open);
    advance_ms(1);
    app->handle_event(window_event(id, SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_FALSE(app->menu_open);

    app->open_tray_menu(400, 300);
    // The key goes to the menu window by its id.
    app->handle_event(key_down(id, SDLK_ESCAPE));
    EXPECT_FALSE(app->menu_open);
    EXPECT_FALSE(menu_shown());
}

// ---------------------------------------------------------------- never without a way back

TEST_F(TrayMenu, WithoutAnIconTheMainWindowIsShown) {
    struct Case {
        const char* what;
        bool watcher;
        bool hidden_by_desktop;  // shown at start, then hidden as X reports a minimised window
        bool shown;
    };
    // The order matters: once a case resets the watcher it stays gone for the later cases, so the
    // case with an icon must come first.
    for (const Case c : {Case{"icon shown", true, false, false}, Case{"no icon", false, false, true},
                         Case{"no icon, minimised", false, true, false}}) {
        if (!c.watcher) watcher.reset();
        // The window's state is set before start so the App's own choice at start can be seen; the
        // minimised case hides it only after start, as a desktop would.
        if (c.hidden_by_desktop)
            SDL_ShowWindow(window.sdl_window());
        else
            SDL_HideWindow(window.sdl_window());
        start_app();
        EXPECT_EQ(app->tray_visible, c.watcher) << c.what;
        if (c.hidden_by_desktop) SDL_HideWindow(window.sdl_window());
        // The check follows a second of test time and a turn, as the App's other periodic checks
        // do.
        advance_ms(1000);
        app->tick();
        EXPECT_EQ(main_shown(), c.shown) << c.what;
        // Each case starts a new App under the watcher state it set.
        app.reset();
    }
}

TEST_F(TrayMenu, TheIconComesBackWithThePanel) {
    start_app();
    ASSERT_TRUE(app->tray_visible);
    // Closing the window keeps the program in the tray.
    SDL_ShowWindow(window.sdl_window());
    // The close is refused while the icon is shown.
    EXPECT_FALSE(app->on_main_window_close());

    watcher.reset();  // the panel goes
    // The tray sees the panel go on its own poll; the App's tray_visible follows only on its turn
    // after a second.
    ASSERT_TRUE(eventually([&] { return !app->tray->visible(); }, [&] { app->tray->poll(10); }));
    advance_ms(1000);
    app->tick();
    EXPECT_FALSE(app->tray_visible);
    EXPECT_TRUE(main_shown());  // the way back while there is no icon

    // A watcher coming back is found by the tray's polls without the App restarting.
    watcher = std::make_unique<remote::test::TestWatcher>(bus.address());
    ASSERT_TRUE(eventually([&] { return app->tray->visible(); }, [&] { app->tray->poll(10); }));
    app->tick();
    EXPECT_TRUE(app->tray_visible);
    // Exactly one registration reaches the new watcher, under the App's bus name.
    EXPECT_EQ(watcher->registrations(), std::vector<std::string>{app->tray->bus_name()});
}

// ---------------------------------------------------------------- session windows

// The process ids of the viewable top-level windows of an X server.
std::vector<uint32_t> shown_window_pids(xcb_connection_t* c) {
    std::vector<uint32_t> pids;
    // Only the first screen's root is searched, and only its direct children.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The atom is looked up by its 11-byte name without creating it; when it cannot be had there
    // is nothing to read and the list stays empty.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
    if (atom == nullptr) return pids;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (tree != nullptr) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            // Unmapped windows are left out; the attributes reply is freed whether or not the
            // window counts.
            const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable) continue;
            xcb_get_property_reply_t* p = xcb_get_property_reply(
                c, xcb_get_property(c, 0, children[i], atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            // The property must be one 32-bit value, 4 bytes long; windows without it add nothing.
            // Each reply is freed with free, as xcb allocates them.
            if (p != nullptr && xcb_get_property_value_length(p) == 4)
                pids.push_back(*static_cast<uint32_t*>(xcb_get_property_value(p)));
            std::free(p);
        }
        std::free(tree);
    }
    std::free(atom);
    return pids;
}

TEST_F(TrayMenu, EndingASessionWindowFindsItByTargetAfterAnotherEnded) {
    remote::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    remote::test::ScopedEnv display_env("DISPLAY", xvfb.display().c_str());
    xcb_connection_t* x = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(x));
    start_app();
    remote::test::TempDir records;
    std::string error;
    // Each program gets its own record file under its target, which lets the test read what each
    // window did.
    for (const char* target : {"111111111", "222222222", "333333333"})
        ASSERT_TRUE(open_session_window_program(remote::test::test_program("session_window_x11"), app->session_windows,
                                                target, {records.file(std::string(target) + ".record")}, "", error))
            << error;
    std::vector<uint32_t> pids;
    for (size_t i = 0; i < 3; ++i) pids.push_back(app->session_windows[i].pid);
    // Waits until every started process has a viewable window, so closing one later acts on a
    // window that is up.
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<uint32_t> shown = shown_window_pids(x);
            for (uint32_t p : pids)
                if (std::find(shown.begin(), shown.end(), p) == shown.end()) return false;
            return true;
        },
        [] { std::this_thread::yield(); }));

    // End-session ids are the window's index added to the base: three windows give 100, 101 and
    // 102.
    const std::vector<TrayMenuItem> items = app->build_tray_items();
    std::vector<int> ids;
    for (const TrayMenuItem& i : items)
        if (i.id >= App::kTrayEndWindow) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<int>{100, 101, 102}));

    // The first window ends before the user picks the second entry.
    app->session_windows.close_windows(0);
    ASSERT_TRUE(eventually([&] { return app->session_windows.reap(); }, [] { std::this_thread::yield(); }));
    ASSERT_EQ(app->session_windows.size(), 2u);
    // 101 was the second entry of the menu built above, target 222222222; ending index 1 of the
    // shortened list would have hit 333333333, so the entry must be found by its target.
    app->on_tray_command(101);
    ASSERT_TRUE(eventually([&] { return app->session_windows.reap(); }, [] { std::this_thread::yield(); }));
    ASSERT_EQ(app->session_windows.size(), 1u);
    EXPECT_EQ(app->session_windows[0].target, "333333333");
    // The program writes this to its record as it closes.
    EXPECT_EQ(remote::test::read_file(records.file("222222222.record")), "closed shown\n");

    // An entry beyond the targets of the last menu does nothing.
    app->on_tray_command(103);
    app->session_windows.close_windows(0);
    ASSERT_TRUE(eventually([&] { return app->session_windows.reap(); }, [] { std::this_thread::yield(); }));
    // The X connection is closed only after the last window has been reaped.
    xcb_disconnect(x);
}

}  // namespace
}  // namespace remote::ui::test
