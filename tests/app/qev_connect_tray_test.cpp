// qev-connect's tray menu reached the way a panel that draws exported menus
// reaches it (xfce4-panel's systray does exactly this): the program runs on a
// private X server and session bus; the test is the panel's watcher, reads
// the item's Menu, fetches the layout, and reports clicks as Events. Access
// goes off and on (the listening port closes and opens again, tried with real
// connections) and Quit ends the program with 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/program_support.h"
#include "tests/support/session_bus.h"

namespace remote {
namespace {

using test::MenuNode;
using test::Message;

// Whether something accepts a connection on 127.0.0.1 at port.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Polls the condition until it holds or the deadline passed.
bool within(int timeout_ms, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class QevConnectTray : public test::QevConnectRun {
protected:
    test::PrivateBus bus;
    std::unique_ptr<test::TestWatcher> panel;
    std::string item;  // the item's bus name
    std::string menu;  // its menu's path

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(QevConnectRun::SetUp());
        ASSERT_TRUE(bus.ok());
        panel = std::make_unique<test::TestWatcher>(bus.address());
        ASSERT_TRUE(panel->ok());
    }
    Message call(DBusMessage* m) { return test::call_method(bus.address(), m); }
    MenuNode layout() {
        uint32_t revision = 0;
        MenuNode root;
        Message reply = call(test::get_layout_call(item, menu));
        EXPECT_TRUE(test::read_layout(reply.get(), revision, root));
        return root;
    }
    // The layout as the labels and states a panel shows: "---" for a
    // separator, "[x] " or "[ ] " before a toggle, "(off) " before a disabled item.
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const MenuNode& n : layout().children) {
            if (n["type"] == "separator") {
                out.push_back("---");
                continue;
            }
            std::string text = n["enabled"] == "false" ? "(off) " : "";
            if (n["toggle-type"] == "checkmark") text += n["toggle-state"] == "1" ? "[x] " : "[ ] ";
            out.push_back(text + n["label"]);
        }
        return out;
    }
    void click(const std::string& label) {
        const MenuNode root = layout();
        const MenuNode* node = test::find_label(root, label);
        ASSERT_NE(node, nullptr) << label;
        Message reply = call(test::menu_event_call(item, menu, node->id, "clicked"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN) << label;
    }
    size_t signals(const char* member) {
        size_t n = 0;
        for (const auto& s : panel->signals()) n += s.member == member ? 1 : 0;
        return n;
    }
};

TEST_F(QevConnectTray, ThePanelsMenuSwitchesAccessOffAndOnAndQuits) {
    const int port = test::free_port();
    auto child = start_shown({"--config-dir", dir.path(), "--listen", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(within(deadline_ms, [&] { return !panel->registrations().empty(); })) << child->read_rest(0);
    item = panel->registrations()[0];
    menu = test::property_text(
        call(test::get_property_call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu")).get());
    ASSERT_FALSE(menu.empty());

    // The program's own menu with access on: no ID without a server.
    const std::vector<std::string> on = {"(off) Qev Connect  \u00b7  Access on", "---", "Open Qev Connect",
                                         "[x] Accept connections", "---", "Quit"};
    const std::vector<std::string> off = {"(off) Qev Connect  \u00b7  Access off", "---", "Open Qev Connect",
                                          "[ ] Accept connections", "---", "Quit"};
    ASSERT_TRUE(within(deadline_ms, [&] { return shown() == on; })) << ::testing::PrintToString(shown());
    ASSERT_TRUE(within(deadline_ms, [&] { return accepts(port); }));

    // Access off: the port closes, and the panel is told without asking.
    const size_t updates = signals("ItemsPropertiesUpdated") + signals("LayoutUpdated");
    click("Accept connections");
    ASSERT_TRUE(within(deadline_ms, [&] { return !accepts(port); }));
    ASSERT_TRUE(within(deadline_ms, [&] { return signals("ItemsPropertiesUpdated") + signals("LayoutUpdated") > updates; }));
    EXPECT_EQ(shown(), off);

    // And on again.
    click("Accept connections");
    ASSERT_TRUE(within(deadline_ms, [&] { return accepts(port); }));
    EXPECT_EQ(shown(), on);

    click("Quit");
    EXPECT_EQ(child->wait(deadline_ms), 0) << child->read_rest(0);
}

}  // namespace
}  // namespace remote
