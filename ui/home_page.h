// The home screen's objects: sidebar, pages, the connect page with this
// device's card and the recent devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/kit.h"

namespace remote::ui {

// The pages of the home screen, in sidebar order.
enum HomePage : int { kPageConnect = 0, kPageRecent = 1, kPageAddressBook = 2, kPageUsage = 3, kPageSettings = 4 };
inline constexpr int kHomePageCount = 5;
// Below this window width the sidebar becomes a drawer under a top bar.
inline constexpr int32_t kCompactWidth = 720;
// Below this width of the cards row the connect page's two cards stack.
inline constexpr int32_t kCardsStackWidth = 440;

struct SidebarEntry {
    kit::Obj* button = nullptr;
    kit::Image* icon = nullptr;
    kit::Label* label = nullptr;
    kit::Obj* mark = nullptr;  // the active-page dot
};

struct HomeScreen {
    kit::Obj* screen = nullptr;
    kit::Obj* sidebar = nullptr;
    kit::Obj* main_area = nullptr;
    kit::Obj* top_bar = nullptr;
    kit::Obj* menu_button = nullptr;
    kit::Obj* scrim = nullptr;
    std::vector<kit::Obj*> pages;  // Connect, Recent connections, Address book, Usage, Settings
    std::vector<SidebarEntry> entries;
    int current_page = 0;
    bool compact = false;
    bool drawer_open = false;

    // The sidebar's status card.
    kit::Obj* status_dot = nullptr;
    kit::Label* status_title = nullptr;
    kit::Label* status_detail = nullptr;

    // The "This device" card.
    kit::Obj* heading_dot = nullptr;
    kit::Switch* access_switch = nullptr;
    kit::Label* access_hint = nullptr;
    kit::Obj* details = nullptr;
    kit::Label* id_caption = nullptr;
    kit::Label* id_value = nullptr;
    kit::Obj* copy_button = nullptr;
    kit::Label* password_caption = nullptr;
    kit::Label* password_value = nullptr;
    kit::Obj* eye_button = nullptr;
    kit::Obj* renew_button = nullptr;
    kit::Label* access_error = nullptr;
    kit::Image* shield = nullptr;
    kit::Label* approval_line = nullptr;
    kit::Label* network_line = nullptr;
    kit::Label* detail_line = nullptr;

    // The "Connect to another device" card.
    kit::Textarea* remote_id = nullptr;
    kit::Textarea* remote_password = nullptr;
    kit::Obj* connect_button = nullptr;
    kit::Label* connect_error = nullptr;

    // The two cards and the recent devices under them.
    kit::Obj* cards_row = nullptr;
    kit::Obj* tiles_row = nullptr;
    kit::Obj* empty_card = nullptr;
};

// One page container, and the header row of a page (the caller may add
// controls at its right).
kit::Obj* page(kit::Obj* parent);
kit::Obj* page_header(kit::Obj* parent, const std::string& title, const std::string& subtitle);
// Gives the cards of a wrapping row one minimum height, the tallest card's
// content height; none while the cards are stacked.
void equal_heights(kit::Obj* row);

// A device ID's digits grouped by three from the right ("1 234 567 890");
// "– – –" for an empty ID.
std::string grouped_id(const std::string& id);

// The network and detail lines of this device's card for the addresses it is
// reached at ("address:port" each); an empty list means only the server
// reaches it. Texts are translated.
struct ReachLines {
    std::string network;
    std::string detail;
};
ReachLines reach_lines(const std::vector<std::string>& addresses, uint16_t port);

// The remote ID field's text with its digits grouped by three from the left
// ("123 456 78"), and where the caret goes; text holding anything but digits
// and blanks comes back unchanged. The caret is a character index.
struct GroupedText {
    std::string text;
    int32_t caret = 0;
};
GroupedText group_id_text(const std::string& text, int32_t caret);

// The time this computer is controlled, for the usage log: a period begins
// at the first look that finds a viewer connected and ends at the first look
// that finds none. Its start is kept on the wall clock (seconds since 1970),
// its length measured on a monotonic clock (microseconds).
class HostedPeriod {
public:
    struct Ended {
        int64_t start = 0;    // seconds since 1970
        int64_t seconds = 0;  // rounded to whole seconds
    };
    // One look at the host; the period that ended with it, if one did.
    std::optional<Ended> step(bool viewer_connected, int64_t now_us, int64_t wall_seconds);

private:
    bool running_ = false;
    int64_t since_us_ = 0;      // monotonic start of the current period
    int64_t hosted_since_ = 0;  // its wall-clock start; 0 while none runs
};

// The product logo, 24 x 24, drawn once.
const kit::ImageArgb& product_logo();

}  // namespace remote::ui
