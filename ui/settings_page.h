// The settings page of the home screen: six sections under a row of tabs,
// the controls that edit the settings, and the small rules they follow.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/kit/kit.h"

namespace remote::ui {

enum SettingsSection : int {
    kSectionGeneral = 0,
    kSectionSecurity = 1,
    kSectionPicture = 2,
    kSectionNetwork = 3,
    kSectionAccount = 4,
    kSectionAbout = 5,
};
inline constexpr int kSettingsSectionCount = 6;

// The page's objects, made anew at every build of the interface.
struct SettingsPageUi {
    kit::Obj* scroller = nullptr;  // the page container, which scrolls
    std::array<kit::Obj*, kSettingsSectionCount> tabs{};
    std::array<kit::Label*, kSettingsSectionCount> tab_labels{};
    std::array<kit::Obj*, kSettingsSectionCount> sections{};
    kit::Obj* language = nullptr;  // segmented: System, Türkçe, English
    kit::Switch* autostart = nullptr;
    kit::Switch* approval = nullptr;
    kit::Switch* clipboard = nullptr;
    kit::Switch* direct = nullptr;
    kit::Textarea* port = nullptr;
    kit::Obj* quality = nullptr;    // segmented: Speed, Balanced, Quality
    kit::Obj* bandwidth = nullptr;  // segmented: No limit, Mobile, ADSL, Fiber
    kit::Label* bandwidth_note = nullptr;
    kit::Obj* account_card = nullptr;
    kit::Obj* account_row = nullptr;
    kit::Obj* folder_button = nullptr;
    kit::Obj* website_button = nullptr;
};

// A card of settings rows, with a heading when title is not empty.
kit::Obj* settings_card(kit::Obj* parent, std::string_view title);
// A row of a settings card: the name and its description at the left; the
// caller adds the control as the row's last child. Rows after the card's
// first one are parted by a line.
kit::Obj* setting_row(kit::Obj* parent, std::string_view name, std::string_view description);
// The description label of a row made by setting_row.
kit::Label* setting_row_description(kit::Obj* row);

// The language segment for a language setting: 1 "tr", 2 "en", else 0 (the system's).
int language_option(const std::string& language);
// The language setting for a segment.
std::string language_code(int option);
// The bandwidth segment for a bound in kbit/s: 0 none, 1 Mobile (1000),
// 2 ADSL (3000), 3 Fiber (10000 and any other positive bound).
int bandwidth_option(int32_t kbps);
int32_t bandwidth_kbps(int option);
// The English description of a bandwidth segment (translate with tr).
const char* bandwidth_description(int option);
// The port a field's text stands for: its decimal value when that is 1 to
// 65535, else 0 (the default port).
uint16_t port_from_text(const std::string& text);

// The address the settings folder opens at: "file://" and the path, every
// backslash made a slash and every byte that addresses treat apart
// percent-encoded.
std::string folder_url(const std::string& path);
// The vendor's web site.
std::string website_url();
// Hands a web (https) or file address to the desktop's opener (xdg-open, as
// a program with its argument, no shell) and does not wait for it. False
// with a reason for any other address or when the opener cannot start.
bool open_with_system(const std::string& url, std::string& error);

}  // namespace remote::ui
