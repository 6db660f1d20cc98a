// The device lists (Recent connections, Address book), what the user does
// with a device there (connect, star, forget, rename) and the rename dialog.
#include <SDL.h>

#include <memory>

#include "ui/app.h"
#include "ui/kit/icons.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

using kit::FlexAlign;
using kit::Obj;

namespace {

// Joins the id, the computer name and the day in a row's detail line, and the id and the computer
// name in the rename dialog's info line.
constexpr const char* kSeparator = "  \xC2\xB7  ";  // two blanks, a middle dot, two blanks
// The kind values that build_device_list_page and refresh_devices take to tell the two lists
// apart.
constexpr int kRecentList = 1;
constexpr int kAddressBook = 2;
constexpr int32_t kRowHeight = 54;
// A 64 by 36 box is 16:9, since 36 * 16 / 9 = 64.
constexpr int32_t kThumbWidth = 64;
constexpr int32_t kThumbHeight = 36;
// The online dot's diameter; row_thumbnail aligns it to the thumbnail's bottom-right corner.
constexpr int32_t kListDotSize = 10;
constexpr kit::Opa kBackdropOpa = 178;
constexpr int32_t kDialogWidth = 420;

// Showing means clearing the hidden flag, and hiding means setting it.
void set_shown(Obj* o, bool shown) { o->set_flag(kit::kFlagHidden, !shown); }

// Truncates the label with an ellipsis at its parent's full width, and returns it so it can be
// wrapped around label(...).
kit::Label* dots_label(kit::Label* l) {
    l->set_long_mode(kit::Label::LongMode::Dot);
    l->set_width(kit::pct(100));
    return l;
}

// The last entry with the id, or null.
const DeviceEntry* last_entry(const DeviceBook& book, const std::string& id) {
    // Scans the whole book and overwrites on each match, so the last one wins; an absent id or an
    // empty book gives null.
    const DeviceEntry* found = nullptr;
    for (const DeviceEntry& e : book.entries())
        if (e.id == id) found = &e;
    return found;
}

std::string day_text(int64_t last_used) {
    // Each text that relative_day_text builds goes through tr, so the day reads in the UI
    // language.
    return relative_day_text(last_used, [](const std::string& s) { return std::string(tr(s.c_str())); });
}

// The picture at the full size of its box, cropped to fill it. The image
// keeps the picture alive, whatever becomes of the thumbnail cache.
void thumbnail_view(Obj* parent, std::shared_ptr<const kit::ImageArgb> picture) {
    kit::Image* im = kit::Image::create(parent);
    im->set_src(picture.get());
    im->set_size(kit::pct(100), kit::pct(100));
    im->set_inner_align(kit::ImageAlign::Cover);
    // Not clickable, so a press on the picture reaches the row and its connect handler.
    im->remove_flag(kit::kFlagClickable);
    // The empty callback only holds the captured shared_ptr, which is released when the image is
    // deleted.
    im->add_event_cb([picture](kit::Event&) {}, kit::EventCode::Delete);
}

// An unframed round button holding one icon in the colour.
Obj* list_icon_button(Obj* parent, const char* name, int32_t size, kit::Color color) {
    Obj* b = icon_button(parent, &kit::icon(name, size), false);
    // Takes child 0 to be the icon image that icon_button made.
    set_icon_color(static_cast<kit::Image*>(b->child(0)), color);
    return b;
}

}  // namespace

// ---------------------------------------------------------------- free functions

std::string device_display_name(const DeviceEntry& entry) {
    // The user's name comes first, then the host's reported one, and then the formatted id.
    if (!entry.custom_name.empty()) return entry.custom_name;
    if (!entry.host_name.empty()) return entry.host_name;
    return format_id(entry.id);
}

std::string device_list_detail(const DeviceEntry& entry, const std::string& when) {
    std::string line = format_id(entry.id);
    // The host name is added only when it differs from a custom name shown as the title: custom
    // "Office" with host "DESK-1" gives "id · DESK-1 · when", while an empty custom name leaves it
    // out because the title is already DESK-1.
    if (!entry.custom_name.empty() && !entry.host_name.empty() && entry.custom_name != entry.host_name)
        line += kSeparator + entry.host_name;
    return line + kSeparator + when;
}

bool device_online(const std::map<std::string, bool>& presence, const std::string& id) {
    const auto it = presence.find(id);
    // An id missing from the answer counts as offline; row_thumbnail checks count() first to draw
    // no dot for it.
    return it != presence.end() && it->second;
}

// ---------------------------------------------------------------- the pages

void App::build_device_list_page(Obj* pg, int kind) {
    // Any kind other than kRecentList builds the address book page.
    const bool recent = kind == kRecentList;
    page_header(pg, tr(recent ? "Recent connections" : "Address book"),
                tr(recent ? "Devices you connected to from here. Passwords are never stored."
                          : "Devices you starred. Select one to connect."));
    DeviceListUi& list = recent ? device_lists.recent : device_lists.starred;
    list.card = card(pg, 10, 0);
    list.card->set_width(kit::pct(100));
    // Clipping keeps the rows' pressed backgrounds inside the card's rounded corners.
    list.card->set_style_clip_corner(true);
    // refresh_devices shows this label instead of the card when the list has no rows.
    list.empty = full_width(label(pg,
                                  tr(recent ? "No connections yet." : "Star a device in Recent connections to keep it here."),
                                  theme::font_body_medium(), theme::text_5));
}

namespace {

// A row's thumbnail: the device's picture or a monitor, with its online dot
// on the corner when the presence answer knows the device.
void row_thumbnail(App& app, Obj* row_obj, const DeviceEntry& entry) {
    Obj* thumb = box(row_obj);
    thumb->set_size(kThumbWidth, kThumbHeight);
    thumb->set_style_radius(5);
    thumb->set_style_clip_corner(true);
    thumb->set_style_bg_color(theme::bg_deep);
    thumb->set_style_bg_opa(kit::kOpaCover);
    thumb->set_style_border_width(1);
    thumb->set_style_border_color(theme::line_hi);
    // There are three cases: a cached picture is shown, a cached null draws the monitor without
    // asking again, and an id missing from the cache asks for its file on first draw.
    const auto known = app.thumbnails.find(entry.id);
    if (known != app.thumbnails.end() && known->second) {
        thumbnail_view(thumb, known->second);
    } else {
        kit::Image* placeholder = icon(thumb, &kit::icon("monitor", 20), theme::text_4);
        placeholder->center();
        // Rows out of view are never drawn: their files are never read.
        if (known == app.thumbnails.end()) {
            placeholder->add_event_cb(
                [&app, id = entry.id, handle = placeholder->handle(), asked = false](kit::Event&) mutable {
                    if (asked) return;
                    asked = true;
                    app.want_thumbnail(id, handle);
                },
                kit::EventCode::DrawMain);
        }
    }
    // With no presence answer for the device, the thumbnail gets no dot.
    if (app.presence.count(entry.id) == 0) return;
    // The dot at BottomRight with offset 2, 2 reaches past the box, and this flag keeps that part
    // drawn.
    thumb->add_flag(kit::kFlagOverflowVisible);
    dot(thumb, device_online(app.presence, entry.id) ? theme::green : theme::line_strong, kListDotSize)
        ->align(kit::Align::BottomRight, 2, 2);
}

}  // namespace

void App::refresh_devices() {
    // Rebuilds both lists from scratch on each call; clean() deletes the old rows together with
    // their handlers.
    refresh_tiles();
    for (const int kind : {kRecentList, kAddressBook}) {
        DeviceListUi& list = kind == kRecentList ? device_lists.recent : device_lists.starred;
        // A list whose page was never built is skipped.
        if (list.card == nullptr) continue;
        list.card->clean();
        // Rows are capped at kMaxListRows per list, and poll_presence asks about the book's first
        // 2 * kMaxListRows ids.
        int made = 0;
        for (const DeviceEntry& entry : device_book.entries()) {
            if (!(kind == kRecentList ? entry.recent : entry.starred)) continue;
            if (made == kMaxListRows) break;
            Obj* r = pressable(list.card);
            r->set_size(kit::pct(100), kRowHeight);
            r->set_flex_align(FlexAlign::Start, FlexAlign::Center, FlexAlign::Center);
            r->set_style_bg_color(theme::panel_hi, kit::kStatePressed);
            r->set_style_bg_opa(kit::kOpaCover, kit::kStatePressed);
            // Only rows after the first get a top border, so borders fall between rows.
            if (made > 0) {
                r->set_style_border_side(kit::kBorderTop);
                r->set_style_border_width(1);
                r->set_style_border_color(theme::line_hi);
            }
            r->set_style_pad_hor(12);
            r->set_style_pad_column(12);
            ++made;

            row_thumbnail(*this, r, entry);
            Obj* texts = column(r, 1);
            texts->set_flex_grow(1);
            // A width of 1 with flex grow lets the column shrink, so long names truncate instead
            // of pushing the buttons out of the row.
            texts->set_width(1);
            dots_label(label(texts, device_display_name(entry), theme::font_body_semibold(), theme::text));
            dots_label(label(texts, device_list_detail(entry, day_text(entry.last_used)), theme::font_body(),
                             theme::text_3));

            // Each handler keeps its own copy of what it needs of the entry.
            const std::string id = entry.id;
            // The pencil appears only in the address book, the delete button only in recent
            // connections, and the star in both.
            if (kind == kAddressBook)
                on_click(list_icon_button(r, "pencil", 16, theme::text_3), [this, id] { open_rename(id); });
            // Captured as it was at build time; after toggle_star the queued refresh rebuilds the
            // row with the new state.
            const bool starred = entry.starred;
            on_click(list_icon_button(r, starred ? "star" : "star-outline", 18, starred ? theme::green : theme::text_3),
                     [this, id, starred] { toggle_star(id, starred); });
            if (kind == kRecentList)
                on_click(list_icon_button(r, "delete", 16, theme::text_3), [this, id] { forget_device(id); });
            Obj* connect = secondary_button(r, tr("Connect"));
            connect->set_height(28);
            connect->set_style_pad_hor(12);

            // Fills the connect page with the formatted id and clears the password, which is never
            // stored, so the user types it next.
            auto pick = [this, id] {
                home.remote_id->set_text(format_id(id));
                home.remote_password->set_text("");
                show_page(kPageConnect);
                focus_input(home.remote_password);
            };
            on_click(connect, pick);
            on_click(r, pick);
        }
        set_shown(list.card, made > 0);
        set_shown(list.empty, made == 0);
    }
}

void App::want_thumbnail(const std::string& id, std::weak_ptr<Obj*> placeholder) {
    // The queue is consumed by load_wanted_thumbnails on the loop turn that the wake event brings.
    wanted_thumbnails.push_back(WantedThumbnail{id, std::move(placeholder)});
    // Drawing reads no file: the loop turns once more and reads it.
    SDL_Event wake{};
    wake.type = wake_event;
    SDL_PushEvent(&wake);
}

void App::load_wanted_thumbnails() {
    std::vector<WantedThumbnail> wanted;
    // Swapping empties the queue first, so wants added while loading wait for the next turn.
    wanted.swap(wanted_thumbnails);
    for (const WantedThumbnail& w : wanted) {
        const std::shared_ptr<Obj*> alive = w.placeholder.lock();
        // Skips placeholders that were deleted or whose handle was cleared since they were drawn.
        if (!alive || *alive == nullptr) continue;
        // Only the id is filled, as that is all this call gets for thumbnail_image.
        DeviceEntry entry;
        entry.id = w.id;
        std::shared_ptr<const kit::ImageArgb> picture = thumbnail_image(entry);
        // With no picture the placeholder stays a monitor.
        if (!picture) continue;
        // The monitor becomes the picture in its place, before the row's dot.
        auto* image = static_cast<kit::Image*>(*alive);
        image->set_src(picture.get());
        // Turns off the recolouring that tinted the icon, so the picture keeps its own colours.
        image->set_style_image_recolor_opa(kit::kOpaTransparent);
        image->set_size(kit::pct(100), kit::pct(100));
        image->set_inner_align(kit::ImageAlign::Cover);
        // Keeps the picture alive as long as the image, as in thumbnail_view.
        image->add_event_cb([picture](kit::Event&) {}, kit::EventCode::Delete);
    }
}

void App::queue_refresh_devices() {
    // A screen gone by then was rebuilt (and its lists filled) or the App ended.
    if (home.screen == nullptr) return;
    // A weak handle, so the deferred call can tell whether the screen was deleted in between.
    std::weak_ptr<Obj*> screen = home.screen->handle();
    main_display().kit().async_call([this, screen] {
        if (!screen.expired()) refresh_devices();
    });
}

// ---------------------------------------------------------------- actions

void App::toggle_star(const std::string& id, bool starred) {
    // When set_starred reports true, the stored file and the cached picture go; the erased cache
    // entry makes the rebuilt row ask for its file again.
    if (device_book.set_starred(id, !starred)) {
        delete_thumbnail(options.config_dir, id);
        thumbnails.erase(id);
    }
    queue_refresh_devices();
    // Just added to the address book: the user may name it there.
    if (!starred) open_rename(id);
}

void App::forget_device(const std::string& id) {
    // Same cleanup as toggle_star when forget_recent reports true.
    if (device_book.forget_recent(id)) {
        delete_thumbnail(options.config_dir, id);
        thumbnails.erase(id);
    }
    queue_refresh_devices();
}

// ---------------------------------------------------------------- the rename dialog

void App::build_rename() {
    // Built anew with the screens: the old dialog (another language) goes.
    if (rename.backdrop != nullptr) rename.backdrop->del();
    // Resets every pointer to the old dialog, which was deleted above.
    rename = RenameUi{};
    renaming_id.clear();

    Obj* b = box(main_display().top_layer());
    b->set_size(kit::pct(100), kit::pct(100));
    b->set_style_bg_color(theme::bg_deep);
    b->set_style_bg_opa(kBackdropOpa);
    b->add_flag(kit::kFlagClickable | kit::kFlagHidden);  // it takes the clicks meant for the pages
    rename.backdrop = b;

    Obj* c = card(b, 14, 28);
    c->set_width(kDialogWidth);
    c->set_style_border_color(theme::line_strong);
    c->set_style_shadow_opa(153);
    c->set_style_shadow_width(90);
    c->set_style_shadow_offset_y(30);
    c->add_flag(kit::kFlagClickable);
    c->center();
    c->set_style_pad_row(14);

    heading(c, tr("Address book"), theme::green);
    label(c, tr("Name of this device"), theme::font_large(), theme::text);
    rename.info = full_width(label(c, "", theme::font_body_medium(), theme::text_3));
    rename.field = text_field(c, tr("e.g. Office PC"), false, theme::font_default(), 48);
    rename.field->set_style_radius(10);
    register_input(rename.field);
    rename_input = rename.field;

    Obj* buttons = row(c, 10);
    buttons->set_width(kit::pct(100));
    buttons->set_flex_align(FlexAlign::End, FlexAlign::Center, FlexAlign::Center);
    on_click(secondary_button(buttons, tr("Cancel")), [this] { cancel_rename(); });
    on_click(primary_button(buttons, tr("Save")), [this] { close_rename(true); });
}

void App::open_rename(const std::string& id) {
    // A no-op until build_rename has run.
    if (rename.backdrop == nullptr) return;
    std::string prefill, computer;
    if (const DeviceEntry* e = last_entry(device_book, id)) {
        // Prefills the user's name, else the host's reported name; the latter is also shown as the
        // computer name.
        prefill = e->custom_name.empty() ? e->host_name : e->custom_name;
        computer = e->host_name;
    }
    renaming_id = id;
    std::string info = format_id(id);
    // For example, "id · computer name: DESK-1", followed by the hint on its own line.
    if (!computer.empty()) info += kSeparator + std::string(tr("computer name")) + ": " + computer;
    info += "\n";
    info += tr("Leave it empty to show the computer's own name.");
    rename.info->set_text(info);
    rename.field->set_text(prefill);
    set_shown(rename.backdrop, true);
    // Raises the backdrop above everything else on the top layer.
    rename.backdrop->move_foreground();
    focus_input(rename.field);
}

void App::close_rename(bool save) {
    // Does nothing when the dialog is not open, so a second Save after closing stores nothing.
    if (rename.backdrop == nullptr || rename.backdrop->has_flag(kit::kFlagHidden)) return;
    if (save && !renaming_id.empty()) {
        const std::string text = rename.field->text();
        const DeviceEntry* e = last_entry(device_book, renaming_id);
        const std::string computer = e != nullptr ? e->host_name : "";
        // The computer's own name is shown anyway: no name of the user's.
        device_book.rename(renaming_id, text == computer ? "" : text);
        queue_refresh_devices();
    }
    renaming_id.clear();
    set_shown(rename.backdrop, false);
    focus_input(nullptr);
}

void App::cancel_rename() {
    // Same guard as close_rename; it hides the dialog without touching the book.
    if (rename.backdrop == nullptr || rename.backdrop->has_flag(kit::kFlagHidden)) return;
    renaming_id.clear();
    set_shown(rename.backdrop, false);
    focus_input(nullptr);
}

}  // namespace remote::ui
