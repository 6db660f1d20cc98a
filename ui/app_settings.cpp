// The settings page: six sections under a row of tabs. Most controls write
// the settings file at once; the port is written when its field is left or
// Enter is pressed (the App's key handling).

#include <cstdio>

#include "app/autostart.h"
#include "app/startup.h"
#include "ui/app.h"
#include "ui/desktop_open.h"
#include "ui/settings_page.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

using kit::FlexAlign;
using kit::FlexFlow;
using kit::Obj;

namespace {

// The widest the section column gets, in pixels.
constexpr int32_t kBodyMaxWidth = 760;

// Both texts are translation keys passed through tr. A spec's position is its section index.
struct SectionSpec {
    const char* tab;
    const char* subtitle;
};
// The order must match the kSection* indices that build_settings_page uses to pick each section's
// builder.
constexpr SectionSpec kSections[kSettingsSectionCount] = {
    {"General", "Language, and how the app starts"},
    {"Security and access", "Who may connect, and how"},
    {"Picture", "What the other side's screen looks like here, and what it costs"},
    {"Network", "Connections on the local network"},
    {"Account", "This device on your Qev Connect account"},
    {"About", "Version and where things are kept"},
};

struct BandwidthSpec {
    const char* name;
    int32_t kbps;
    const char* description;
};
// A position here is the segment index. kbps 0 means no limit, and bandwidth_option maps stored
// values back to these positions.
constexpr BandwidthSpec kBandwidths[] = {
    {"No limit", 0, "Set by the picture priority; nothing holds it back"},
    {"Mobile", 1000, "At most 1 Mbit/s: up to about 450 MB an hour"},
    {"ADSL", 3000, "At most 3 Mbit/s: up to about 1.3 GB an hour"},
    {"Fiber", 10000, "At most 10 Mbit/s: up to about 4.5 GB an hour"},
};
constexpr int kBandwidthCount = static_cast<int>(std::size(kBandwidths));

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A plain card of setting rows (no heading).
Obj* rows_card(Obj* parent) { return settings_card(parent, ""); }

// Each child gets a handler with its own position as index, holding its own copy of action.
void set_segment_actions(Obj* control, const std::function<void(int)>& action) {
    for (size_t i = 0; i < control->child_count(); ++i) {
        const int index = static_cast<int>(i);
        on_click(control->child(index), [action, index] { action(index); });
    }
}

}  // namespace

// ---------------------------------------------------------------- free functions

Obj* settings_card(Obj* parent, std::string_view title) {
    // Without a heading the top padding is 2 instead of 6.
    Obj* c = card(parent, 10, 0);
    c->set_width(kit::pct(100));
    c->set_style_pad_hor(16);
    c->set_style_pad_bottom(2);
    c->set_style_pad_top(title.empty() ? 2 : 6);
    if (!title.empty()) {
        kit::Label* h = heading(c, title, theme::text_4);
        h->set_style_margin_top(10);
        h->set_style_margin_bottom(4);
    }
    return c;
}

// A row is first when the card holds only labels, i.e. at most its heading. The first row has no
// top border. The next row finds that first row (not a Label), so it gets a 1 px line above it.
Obj* setting_row(Obj* parent, std::string_view name, std::string_view description) {
    // The card's heading is its only label child: any other child is a row.
    bool first = true;
    for (size_t i = 0; i < parent->child_count(); ++i)
        if (parent->child(static_cast<int32_t>(i))->class_id() != kit::ClassId::Label) first = false;
    Obj* r = row(parent, 14);
    r->set_width(kit::pct(100));
    r->set_style_min_height(50);
    r->set_style_pad_ver(7);
    if (!first) {
        r->set_style_border_side(kit::kBorderTop);
        r->set_style_border_width(1);
        r->set_style_border_color(theme::line_hi);
    }
    Obj* texts = column(r, 2);
    // A width of 1 plus grow 1 makes the text column take only the space left beside the control,
    // so long descriptions wrap.
    texts->set_width(1);
    texts->set_flex_grow(1);
    full_width(label(texts, name, theme::font_body_semibold(), theme::text));
    full_width(label(texts, description, theme::font_body(), theme::text_4));
    return r;
}

// The texts column is the row's child 0, and its child 1 is the description label made by
// setting_row.
kit::Label* setting_row_description(Obj* r) { return static_cast<kit::Label*>(r->child(0)->child(1)); }

// "tr" maps to 1 and "en" to 2; any other code maps to 0. language_code maps back, giving no code
// for 0 or any other option.
int language_option(const std::string& language) {
    if (language == "tr") return 1;
    if (language == "en") return 2;
    return 0;
}

std::string language_code(int option) {
    if (option == 1) return "tr";
    if (option == 2) return "en";
    return {};
}

// Zero or negative gives option 0. Exactly 1000 or 3000 give 1 or 2. Any other positive value,
// e.g. 5000, falls on option 3.
int bandwidth_option(int32_t kbps) {
    if (kbps <= 0) return 0;
    if (kbps == 1000) return 1;
    if (kbps == 3000) return 2;
    return 3;
}

// An out-of-range option gives 0 kbps.
int32_t bandwidth_kbps(int option) {
    return option >= 0 && option < kBandwidthCount ? kBandwidths[option].kbps : 0;
}

// An out-of-range option gets the first entry's description.
const char* bandwidth_description(int option) {
    return kBandwidths[option >= 0 && option < kBandwidthCount ? option : 0].description;
}

// Returns 0 for anything but 1 to 5 digits with a value from 1 to 65535: "47800" gives 47800,
// while "65536", "0" and "8a" give 0. Five digits cap the value at 99999, well within uint32_t.
uint16_t port_from_text(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// Bytes other than letters, digits, "-._~" and "/" are percent-encoded, so
// that an opener never reads a "#", "?" or "%" of a folder name as part of
// the address's syntax.
std::string folder_url(const std::string& path) {
    // Backslashes become forward slashes before file_address builds the address.
    std::string slashed = path;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    return file_address(slashed);
}

std::string website_url() { return std::string("https://") + QEV_WEB_HOST; }

namespace {

// Web and file addresses only, on one line: nothing an opener could take
// for an option or run as a program.
bool opening_allowed(const std::string& url, std::string& error) {
    if (!starts_with(url, "https://") && !starts_with(url, "file://")) {
        error = "only web and file addresses are opened";
        return false;
    }
    for (const char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            error = "the address holds a control character";
            return false;
        }
    }
    return true;
}

}  // namespace

bool open_with_system(const std::string& url, std::string& error) {
    if (!opening_allowed(url, error)) return false;
    // True only says the opener process was started; whether it opened the address is not known
    // here.
    const pid_t pid = spawn_opener("xdg-open", url, error);
    if (pid < 0) return false;
    reap_aside(pid);
    return true;
}

// ---------------------------------------------------------------- the page

void App::build_settings_page(Obj* pg) {
    // Resetting the struct drops pointers to widgets of any earlier build.
    settings_page = SettingsPageUi{};
    SettingsPageUi& ui = settings_page;
    ui.scroller = pg;

    Obj* header = page_header(pg, tr("Settings"), "");
    label(header, tr("Changes are saved right away."), theme::font_body(), theme::text_4);

    Obj* tabs = row(pg, 4);
    tabs->set_width(kit::pct(100));
    tabs->set_flex_flow(FlexFlow::RowWrap);
    tabs->set_flex_align(FlexAlign::Start, FlexAlign::Center, FlexAlign::Start);
    tabs->set_style_border_side(kit::kBorderBottom);
    tabs->set_style_border_width(1);
    tabs->set_style_border_color(theme::line_hi);

    Obj* body = column(pg, 12);
    body->set_width(kit::pct(100));
    body->set_style_max_width(kBodyMaxWidth);

    // Each tab shows a green bottom border only while checked, and opens section i. Each section
    // column starts with its subtitle.
    for (int i = 0; i < kSettingsSectionCount; ++i) {
        Obj* tab = pressable(tabs);
        tab->set_height(34);
        tab->set_style_pad_hor(10);
        tab->set_style_border_side(kit::kBorderBottom);
        tab->set_style_border_width(2);
        tab->set_style_border_color(theme::green);
        tab->set_style_border_opa(kit::kOpaTransparent);
        tab->set_style_border_opa(kit::kOpaCover, kit::kStateChecked);
        tab->set_style_bg_opa(kit::kOpaTransparent, kit::kStatePressed);
        ui.tabs[static_cast<size_t>(i)] = tab;
        ui.tab_labels[static_cast<size_t>(i)] = label(tab, tr(kSections[i].tab), theme::font_body_semibold(), theme::icon);
        on_click(tab, [this, i] { show_settings_section(i); });

        Obj* section = column(body, 12);
        section->set_width(kit::pct(100));
        ui.sections[static_cast<size_t>(i)] = section;
        full_width(label(section, tr(kSections[i].subtitle), theme::font_body(), theme::text_3));
    }

    build_general_settings(ui.sections[kSectionGeneral]);
    build_security_settings(ui.sections[kSectionSecurity]);
    build_picture_settings(ui.sections[kSectionPicture]);
    build_network_settings(ui.sections[kSectionNetwork]);
    build_account_section(ui.sections[kSectionAccount]);
    build_about_settings(ui.sections[kSectionAbout]);

    // The last chosen section is shown again after a rebuild.
    show_settings_section(settings_section);
}

void App::show_settings_section(int index) {
    // An out-of-range index falls back to the first section. Only the chosen section is visible
    // and only its tab is checked, and the page scrolls back to the top.
    if (index < 0 || index >= kSettingsSectionCount) index = 0;
    settings_section = index;
    SettingsPageUi& ui = settings_page;
    for (int i = 0; i < kSettingsSectionCount; ++i) {
        const auto k = static_cast<size_t>(i);
        const bool on = i == index;
        if (ui.sections[k]) ui.sections[k]->set_flag(kit::kFlagHidden, !on);
        if (ui.tabs[k]) ui.tabs[k]->set_state(kit::kStateChecked, on);
        if (ui.tab_labels[k]) ui.tab_labels[k]->set_style_text_color(on ? theme::text : theme::icon);
    }
    if (ui.scroller) ui.scroller->scroll_to_y(0);
}

void App::build_general_settings(Obj* section) {
    SettingsPageUi& ui = settings_page;
    Obj* c = rows_card(section);

    Obj* language = setting_row(c, tr("Language"), tr("The language of this window"));
    // The languages' own names stand as they are in every language.
    ui.language = segmented(language, {tr("System"), "T\xC3\xBCrk\xC3\xA7" "e", "English"});
    select_segment(ui.language, language_option(settings.language));
    // The handler passes the segment index to choose_language, which maps it to a code.
    set_segment_actions(ui.language, [this](int option) { choose_language(option); });

    Obj* start = setting_row(c, tr("Start with the computer"), tr("In the background, accepting connections"));
    kit::Switch* sw = toggle(start);
    ui.autostart = sw;
    sw->set_state(kit::kStateChecked, settings.autostart);
    // The switch's new state goes to switch_autostart, which may set it back.
    on_event(sw, kit::EventCode::ValueChanged, [this, sw] { switch_autostart(sw); });
}

void App::build_security_settings(Obj* section) {
    SettingsPageUi& ui = settings_page;
    Obj* c = settings_card(section, tr("Connections to this device"));
    // setting_switch ties each switch to a bool member of Settings and saves on every change.
    ui.approval = setting_switch(c, tr("Approve connections"), tr("You are asked even when the password is right"),
                                 &Settings::ask_consent);
    ui.clipboard = setting_switch(c, tr("Share the clipboard"), tr("Copied text goes both ways during a session"),
                                  &Settings::clipboard);
    build_service_section(section);
}

void App::build_picture_settings(Obj* section) {
    SettingsPageUi& ui = settings_page;
    Obj* c = rows_card(section);

    Obj* priority = setting_row(c, tr("Picture priority"), tr("Sets the frame rate too: 5, 10 to 30, or 60 a second"));
    ui.quality = segmented(priority, {tr("Speed"), tr("Balanced"), tr("Quality")});
    select_segment(ui.quality, settings.quality);
    // The segment index 0 to 2 is stored directly as settings.quality and saved at once.
    set_segment_actions(ui.quality, [this](int option) {
        settings.quality = option;
        select_segment(settings_page.quality, option);
        save_settings();
    });

    const int chosen = bandwidth_option(settings.bandwidth);
    // The row's description is kept as bandwidth_note so a new choice can replace its text.
    Obj* bandwidth = setting_row(c, tr("Bandwidth"), tr(bandwidth_description(chosen)));
    ui.bandwidth_note = setting_row_description(bandwidth);
    std::vector<std::string> names;
    for (const BandwidthSpec& b : kBandwidths) names.emplace_back(tr(b.name));
    ui.bandwidth = segmented(bandwidth, names);
    select_segment(ui.bandwidth, chosen);
    set_segment_actions(ui.bandwidth, [this](int option) {
        settings.bandwidth = bandwidth_kbps(option);
        settings_page.bandwidth_note->set_text(tr(bandwidth_description(option)));
        select_segment(settings_page.bandwidth, option);
        save_settings();
    });
}

void App::build_network_settings(Obj* section) {
    SettingsPageUi& ui = settings_page;
    Obj* c = rows_card(section);
    ui.direct = setting_switch(c, tr("Direct connections on the local network"),
                               tr("On the same network the server is not used"), &Settings::direct);

    Obj* port = setting_row(c, tr("Port"), tr("For the local network"));
    kit::Textarea* field = text_field(port, "47800", false, theme::font_body_medium(), 32);
    ui.port = field;
    field->set_width(96);
    field->set_style_pad_hor(10);
    // Digits only and at most five, matching what port_from_text accepts.
    field->set_accepted_chars("0123456789");
    field->set_max_length(5);
    // A stored port of 0 leaves the field without text.
    if (settings.port != 0) field->set_text(std::to_string(settings.port));
    // The App's keys mark the edit; the port is written when the field is
    // left, Enter is pressed, another page is shown or the interface rebuilt.
    on_event(field, kit::EventCode::ValueChanged, [this, field] { settings.port = port_from_text(field->text()); });
    register_input(field);
    // Kept so the App's key handling can tell when this field is left or Enter is pressed.
    port_input = field;

    full_width(label(section, tr("Port changes are saved when you press Enter or leave the field."), theme::font_body(),
                     theme::text_4));
}

void App::build_account_section(Obj* section) {
    SettingsPageUi& ui = settings_page;
    ui.account_card = rows_card(section);
    // The row's description starts empty; build_account_settings fills the card and row.
    ui.account_row = setting_row(ui.account_card, tr("Qev Connect account"), "");
    build_account_settings(ui.account_card, ui.account_row);
}

void App::build_about_settings(Obj* section) {
    SettingsPageUi& ui = settings_page;
    Obj* c = rows_card(section);

    Obj* version = setting_row(c, tr("Version"), kBuildTag);
    label(version, kAppVersion, theme::font_title(), theme::text);

    Obj* folder = setting_row(c, tr("Settings folder"), options.config_dir);
    ui.folder_button = secondary_button(folder, tr("Open"));
    ui.folder_button->set_height(36);
    // The configured folder becomes a file address and goes through open_address.
    on_click(ui.folder_button, [this] { open_address(folder_url(options.config_dir)); });

    Obj* site = setting_row(c, tr("Website"), tr("Downloads, the console and your account"));
    ui.website_button = secondary_button(site, QEV_WEB_HOST);
    ui.website_button->set_height(36);
    on_click(ui.website_button, [this] { open_address(website_url()); });
}

kit::Switch* App::setting_switch(Obj* parent, const std::string& name, const std::string& description,
                                 bool Settings::*field) {
    // field is a pointer to a bool member. The switch starts from settings.*field, and each change
    // writes the switch's checked state back and saves.
    Obj* r = setting_row(parent, name, description);
    kit::Switch* sw = toggle(r);
    sw->set_state(kit::kStateChecked, settings.*field);
    on_event(sw, kit::EventCode::ValueChanged, [this, sw, field] {
        settings.*field = sw->has_state(kit::kStateChecked);
        save_settings();
    });
    return sw;
}

// ---------------------------------------------------------------- reactions

void App::choose_language(int option) {
    // The new code is written before the rebuild, so the rebuilt interface reads it.
    settings.language = language_code(option);
    select_segment(settings_page.language, option);
    const bool written = write_settings();
    // The rebuild runs after this click's handling: it deletes the segment
    // whose handler runs now. The failure is told after it, so that the
    // rebuilt toast shows it (in the new language).
    if (home.screen == nullptr) return;
    // The home screen's weak handle lets the deferred rebuild tell whether that screen still
    // exists.
    std::weak_ptr<Obj*> screen = home.screen->handle();
    main_display().kit().async_call([this, screen, written] {
        if (screen.expired()) return;  // the App went first
        rebuild_ui();
        if (!written) toast(tr("Settings could not be saved"));
    });
}

void App::switch_autostart(kit::Switch* sw) {
    // On failure the error is toasted and the switch is set back, leaving settings.autostart
    // unchanged. Only a success is stored and saved.
    const bool on = sw->has_state(kit::kStateChecked);
    std::string error;
    if (!remote::set_autostart(on, error)) {
        toast(tr_message(error));
        sw->set_state(kit::kStateChecked, !on);
        return;
    }
    settings.autostart = on;
    if (!write_settings()) toast(tr("Settings could not be saved"));
}

void App::open_address(const std::string& url) {
    std::string error;
    // A refused or failed opening is only logged to stderr.
    if (!open_with_system(url, error)) std::fprintf(stderr, "open %s: %s\n", url.c_str(), error.c_str());
}

// At start, an autostart setting that is on writes the entry again (the
// program may have moved); one that is off leaves the entry alone.
void App::write_autostart() {
    std::string error;
    // It always passes true to set_autostart; a failure is only logged.
    if (!remote::set_autostart(true, error)) std::fprintf(stderr, "autostart: %s\n", error.c_str());
}

}  // namespace remote::ui
