// The Recent connections and Address book pages as their user meets them:
// the lists built from a device book on disk, starring, forgetting and
// renaming by clicks and keys (kept across a restart of the App), the rename
// dialog, the hand-over of a device to the connect fields, thumbnails and the
// online dots.
#include <SDL.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/ui/app/app_fixture.h"
#include "ui/kit/icons.h"
#include "ui/translate.h"

namespace remote::ui::test {
namespace {

using kit::Obj;

const std::string kDot = "  \xC2\xB7  ";
constexpr int64_t kDay = 86400;

class DeviceLists : public AppFixture {
protected:
    const int64_t now = std::time(nullptr);

    void write_book(const std::vector<DeviceEntry>& entries) {
        remote::test::write_file(folder.file("devices.tsv"), format_device_book(entries));
    }
    void start_app() {
        start();
        display().load_screen(app->home.screen);
        advance_ms(20);
    }
    // A new App on the same folder, as after closing the program and starting it again.
    void restart() {
        app.reset();
        start_app();
    }
    DeviceListUi& list(int page) { return page == kPageRecent ? app->device_lists.recent : app->device_lists.starred; }
    std::vector<Obj*> rows(int page) {
        std::vector<Obj*> out;
        Obj* card = list(page).card;
        for (size_t i = 0; i < card->child_count(); ++i) out.push_back(card->child(static_cast<int32_t>(i)));
        return out;
    }
    static std::string text_of(const Obj* o) { return static_cast<const kit::Label*>(o)->text(); }
    static std::string name_of(Obj* row) { return text_of(row->child(1)->child(0)); }
    static std::string detail_of(Obj* row) { return text_of(row->child(1)->child(1)); }
    // The row of the device's name on the page, or null.
    Obj* row_named(int page, const std::string& name) {
        for (Obj* r : rows(page))
            if (name_of(r) == name) return r;
        return nullptr;
    }
    std::vector<std::string> names(int page) {
        std::vector<std::string> out;
        for (Obj* r : rows(page)) out.push_back(name_of(r));
        return out;
    }
    // The row's button showing the icon, or null.
    static Obj* button_with(Obj* row, const char* icon_name, int32_t size) {
        const kit::ImageA8* wanted = &kit::icon(icon_name, size);
        for (size_t i = 2; i < row->child_count(); ++i) {
            Obj* b = row->child(static_cast<int32_t>(i));
            if (b->child_count() > 0 && b->child(0)->class_id() == kit::ClassId::Image &&
                static_cast<kit::Image*>(b->child(0))->src() == wanted)
                return b;
        }
        return nullptr;
    }
    static bool shown(const Obj* o) {
        for (; o != nullptr; o = o->parent())
            if (o->has_flag(kit::kFlagHidden)) return false;
        return true;
    }
    bool dialog_open() { return shown(app->rename.backdrop); }

    void send(SDL_Event e) {
        e.key.windowID = SDL_GetWindowID(window.sdl_window());
        app->handle_event(e);
        advance_ms(20);
    }
    void type(const std::string& text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = SDL_GetWindowID(window.sdl_window());
        std::snprintf(e.text.text, sizeof e.text.text, "%s", text.c_str());
        app->handle_event(e);
        advance_ms(20);
    }
    void press(SDL_Keycode key) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = key;
        send(e);
    }
    // Clicks the element on the page (shown first) and lets queued work run.
    void click_on(int page, Obj* o) {
        ASSERT_NE(o, nullptr);
        app->show_page(page);
        click(o);
        advance_ms(20);
    }
    // Empties the focused field with the keys, then types the text.
    void retype(const std::string& text) {
        app->focused_input->set_cursor_pos(kit::Textarea::kCursorLast);
        while (!app->focused_input->text().empty()) press(SDLK_BACKSPACE);
        if (!text.empty()) type(text);
    }
    const DeviceEntry* entry(const std::string& id) {
        for (const DeviceEntry& e : app->device_book.entries())
            if (e.id == id) return &e;
        return nullptr;
    }
    // Shows and draws the page; the pictures of the rows drawn are read by
    // the next turn of the loop, and the page is drawn again.
    void draw_page(int page) {
        app->show_page(page);
        display().update_layout();
        display().invalidate_all();
        display().refresh();
        app->tick();
        display().update_layout();
        display().invalidate_all();
        display().refresh();
    }
    void write_thumbnail(const std::string& id, uint8_t blue, uint8_t red) {
        std::vector<uint8_t> bgra(48 * 27 * 4);
        for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = blue, bgra[i + 1] = 60, bgra[i + 2] = red, bgra[i + 3] = 255;
        ASSERT_TRUE(save_thumbnail(folder.path(), id, bgra, 48, 27));
    }
};

// ---------------------------------------------------------------- the lists

TEST_F(DeviceLists, ListsShowTheBookNewestFirstWithNamesAndDays) {
    write_book({
        {"123456784", "", now - 14 * kDay, true, false, "Lab"},
        {"123456780", "office-pc", now - kDay, false, true, ""},
        {"123456782", "nas", now - 9 * kDay, true, false, "nas"},  // the user's name is the computer's
        {"10.0.0.5:47800", "", now - 5 * kDay, false, true, ""},
        {"123456781", "laptop", now - 3 * kDay, true, true, "My laptop"},
        {"123456783", "", now - 12 * kDay, true, false, ""},
    });
    start_app();

    struct Row {
        int page;
        std::string name, detail;
        bool starred;
    };
    const Row expected[] = {
        {kPageRecent, "office-pc", "123 456 780" + kDot + "yesterday", false},
        {kPageRecent, "My laptop", "123 456 781" + kDot + "laptop" + kDot + "3 days ago", true},
        {kPageRecent, "10.0.0.5:47800", "10.0.0.5:47800" + kDot + "5 days ago", false},
        {kPageAddressBook, "My laptop", "123 456 781" + kDot + "laptop" + kDot + "3 days ago", true},
        {kPageAddressBook, "nas", "123 456 782" + kDot + "9 days ago", true},
        {kPageAddressBook, "123 456 783", "123 456 783" + kDot + "12 days ago", true},
        {kPageAddressBook, "Lab", "123 456 784" + kDot + "14 days ago", true},
    };
    size_t index[] = {0, 0, 0};
    for (const Row& want : expected) {
        const std::vector<Obj*> page_rows = rows(want.page);
        size_t& i = index[want.page];
        ASSERT_LT(i, page_rows.size()) << want.name;
        Obj* r = page_rows[i++];
        EXPECT_EQ(name_of(r), want.name);
        EXPECT_EQ(detail_of(r), want.detail) << want.name;
        EXPECT_NE(button_with(r, want.starred ? "star" : "star-outline", 18), nullptr) << want.name;
        // Recent connections forget, the address book renames.
        EXPECT_EQ(button_with(r, "delete", 16) != nullptr, want.page == kPageRecent) << want.name;
        EXPECT_EQ(button_with(r, "pencil", 16) != nullptr, want.page == kPageAddressBook) << want.name;
    }
    EXPECT_EQ(rows(kPageRecent).size(), index[kPageRecent]);
    EXPECT_EQ(rows(kPageAddressBook).size(), index[kPageAddressBook]);
    for (int page : {kPageRecent, kPageAddressBook}) {
        EXPECT_FALSE(list(page).card->has_flag(kit::kFlagHidden));
        EXPECT_TRUE(list(page).empty->has_flag(kit::kFlagHidden));
    }
}

TEST_F(DeviceLists, AnEmptyListShowsItsTextInsteadOfTheCard) {
    struct Case {
        std::vector<DeviceEntry> book;
        bool recent_empty, starred_empty;
    };
    const Case cases[] = {
        {{}, true, true},
        {{{"123456780", "pc", now, false, true, ""}}, false, true},
        {{{"123456780", "pc", now, true, false, ""}}, true, false},
    };
    const std::map<int, std::string> texts = {
        {kPageRecent, "No connections yet."},
        {kPageAddressBook, "Star a device in Recent connections to keep it here."},
    };
    for (const Case& c : cases) {
        write_book(c.book);
        restart();
        for (const auto& [page, text] : texts) {
            const bool empty = page == kPageRecent ? c.recent_empty : c.starred_empty;
            app->show_page(page);
            EXPECT_EQ(shown(list(page).card), !empty) << page << " " << c.book.size();
            EXPECT_EQ(shown(list(page).empty), empty) << page << " " << c.book.size();
            EXPECT_EQ(list(page).empty->text(), text);
        }
    }
}

// ---------------------------------------------------------------- star, forget, rename

TEST_F(DeviceLists, StarForgetAndRenameOutliveARestart) {
    write_book({
        {"123456780", "office-pc", now - kDay, false, true, ""},
        {"123456781", "laptop", now - 2 * kDay, true, true, "My laptop"},
        {"123456782", "nas", now - 3 * kDay, true, false, ""},
    });
    write_thumbnail("123456781", 200, 40);
    write_thumbnail("123456782", 200, 40);
    start_app();

    // Starring from the recent connections: the dialog offers to name it;
    // the list is rebuilt only after the click's own event.
    Obj* office = row_named(kPageRecent, "office-pc");
    app->show_page(kPageRecent);
    click(button_with(office, "star-outline", 18));
    EXPECT_EQ(row_named(kPageRecent, "office-pc"), office);
    ASSERT_TRUE(dialog_open());
    EXPECT_EQ(app->rename.field->text(), "office-pc");
    EXPECT_EQ(app->rename.info->text(),
              "123 456 780" + kDot + "computer name: office-pc\nLeave it empty to show the computer's own name.");
    EXPECT_EQ(app->focused_input, app->rename.field);
    press(SDLK_ESCAPE);
    EXPECT_FALSE(dialog_open());
    EXPECT_EQ(names(kPageAddressBook), (std::vector<std::string>{"office-pc", "My laptop", "nas"}));

    // Forgetting a starred device keeps it (and its picture) in the address book.
    click_on(kPageRecent, button_with(row_named(kPageRecent, "My laptop"), "delete", 16));
    EXPECT_EQ(names(kPageRecent), (std::vector<std::string>{"office-pc"}));
    // Unstarring a device that is not recent drops it with its picture.
    click_on(kPageAddressBook, button_with(row_named(kPageAddressBook, "nas"), "star", 18));
    EXPECT_FALSE(dialog_open());
    EXPECT_TRUE(std::filesystem::exists(thumbnail_path(folder.path(), "123456781")));
    EXPECT_FALSE(std::filesystem::exists(thumbnail_path(folder.path(), "123456782")));
    // Renaming from the address book, confirmed with Enter.
    click_on(kPageAddressBook, button_with(row_named(kPageAddressBook, "office-pc"), "pencil", 16));
    ASSERT_TRUE(dialog_open());
    retype("Front desk");
    press(SDLK_RETURN);
    EXPECT_FALSE(dialog_open());
    EXPECT_EQ(app->focused_input, nullptr);

    restart();
    EXPECT_EQ(names(kPageRecent), (std::vector<std::string>{"Front desk"}));
    EXPECT_EQ(names(kPageAddressBook), (std::vector<std::string>{"Front desk", "My laptop"}));
    EXPECT_EQ(detail_of(row_named(kPageAddressBook, "Front desk")),
              "123 456 780" + kDot + "office-pc" + kDot + "yesterday");
    EXPECT_EQ(entry("123456782"), nullptr);

    // Unstarring a recent device keeps it among the recent connections. The
    // App ends before the lists' queued rebuild runs: the rebuild is dropped.
    app->show_page(kPageAddressBook);
    click(button_with(row_named(kPageAddressBook, "Front desk"), "star", 18));
    restart();
    EXPECT_EQ(names(kPageRecent), (std::vector<std::string>{"Front desk"}));
    EXPECT_EQ(names(kPageAddressBook), (std::vector<std::string>{"My laptop"}));
}

TEST_F(DeviceLists, RenameDialogSavesOnEnterAndSaveAndStoresNothingOnCancel) {
    enum class End { Enter, SaveButton, Escape, CancelButton };
    struct Case {
        std::string host, custom, typed;
        End end;
        std::string stored, shown;
    };
    const Case cases[] = {
        {"office-pc", "", "Front desk", End::Enter, "Front desk", "Front desk"},
        {"office-pc", "", "  Reception  ", End::SaveButton, "Reception", "Reception"},
        // The computer's own name, blanks or nothing: no name of the user's.
        {"office-pc", "Front desk", "office-pc", End::Enter, "", "office-pc"},
        {"office-pc", "Front desk", "   ", End::Enter, "", "office-pc"},
        {"", "Lab", "", End::SaveButton, "", "123 456 789"},
        {"office-pc", "Front desk", "Other", End::Escape, "Front desk", "Front desk"},
        {"office-pc", "Front desk", "Other", End::CancelButton, "Front desk", "Front desk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        write_book({{"123456789", c.host, now, true, false, c.custom}});
        restart();
        click_on(kPageAddressBook, button_with(rows(kPageAddressBook)[0], "pencil", 16));
        ASSERT_TRUE(dialog_open());
        EXPECT_EQ(app->rename.field->text(), c.custom.empty() ? c.host : c.custom);
        retype(c.typed);
        Obj* buttons = app->rename.field->parent()->child(-1);
        switch (c.end) {
        case End::Enter: press(SDLK_RETURN); break;
        case End::Escape: press(SDLK_ESCAPE); break;
        case End::SaveButton: click(buttons->child(1)), advance_ms(20); break;
        case End::CancelButton: click(buttons->child(0)), advance_ms(20); break;
        }
        EXPECT_FALSE(dialog_open());
        EXPECT_TRUE(app->renaming_id.empty());
        EXPECT_EQ(app->focused_input, nullptr);
        EXPECT_EQ(names(kPageAddressBook), std::vector<std::string>{c.shown});
        restart();
        ASSERT_NE(entry("123456789"), nullptr);
        EXPECT_EQ(entry("123456789")->custom_name, c.stored);
    }
}

TEST_F(DeviceLists, RenameDialogFollowsALanguageChange) {
    struct EnglishAfterwards {
        ~EnglishAfterwards() { set_language("en"); }
    } english;
    write_book({{"123456789", "pc", now, true, true, ""}});
    start_app();
    const auto old_dialog = app->rename.backdrop->handle();
    app->settings.language = "tr";
    app->rebuild_ui();
    EXPECT_TRUE(old_dialog.expired());
    app->open_rename("123456789");
    EXPECT_NE(dump().find("Bu cihaz\xC4\xB1n ad\xC4\xB1"), std::string::npos);
    EXPECT_EQ(app->rename_input, app->rename.field);
    retype("Depo");
    press(SDLK_RETURN);
    EXPECT_EQ(entry("123456789")->custom_name, "Depo");
}

// ---------------------------------------------------------------- connecting

TEST_F(DeviceLists, ADeviceClickedInAListGoesToTheConnectFields) {
    write_book({{"123456789", "office-pc", now, true, true, ""}});
    struct Case {
        int page;
        bool on_button;
    };
    for (const Case c : {Case{kPageRecent, false}, Case{kPageRecent, true}, Case{kPageAddressBook, false},
                         Case{kPageAddressBook, true}}) {
        SCOPED_TRACE(c.page * 10 + c.on_button);
        restart();
        app->home.remote_id->set_text("555");
        app->home.remote_password->set_text("old");
        Obj* r = rows(c.page)[0];
        click_on(c.page, c.on_button ? r->child(-1) : r->child(1));
        EXPECT_EQ(app->home.current_page, kPageConnect);
        EXPECT_EQ(app->home.remote_id->text(), "123 456 789");
        EXPECT_EQ(app->home.remote_password->text(), "");
        EXPECT_EQ(app->focused_input, app->home.remote_password);
        EXPECT_FALSE(dialog_open());
        // The password is never stored: the user types it and connects.
        probe_session_windows();
        type("pw");
        press(SDLK_RETURN);
        const Launch launch = launched();
        EXPECT_EQ(launch.address, "123 456 789");
        EXPECT_EQ(launch.password, "pw");
    }
}

// ---------------------------------------------------------------- thumbnails and dots

TEST_F(DeviceLists, CardsShowTheDevicesPicture) {
    write_book({{"123456780", "blue", now, true, true, ""}, {"123456781", "none", now - 60, true, true, ""}});
    write_thumbnail("123456780", 230, 10);
    start_app();
    draw_page(kPageAddressBook);

    Obj* with = row_named(kPageAddressBook, "blue")->child(0);
    Obj* without = row_named(kPageAddressBook, "none")->child(0);
    ASSERT_EQ(with->child(0)->class_id(), kit::ClassId::Image);
    EXPECT_EQ(static_cast<kit::Image*>(with->child(0))->src(), nullptr);  // a picture, not an icon
    ASSERT_EQ(without->child(0)->class_id(), kit::ClassId::Image);
    EXPECT_EQ(static_cast<kit::Image*>(without->child(0))->src(), &kit::icon("monitor", 20));

    auto centre = [&](Obj* o) {
        const kit::Area a = o->coords();
        return display().pixels()[static_cast<size_t>((a.y1 + a.y2) / 2) * display().width() + (a.x1 + a.x2) / 2];
    };
    const uint32_t px = centre(with);
    EXPECT_GT(px & 0xFF, 150u) << std::hex << px;  // the picture's blue
    EXPECT_LT((px >> 16) & 0xFF, 60u) << std::hex << px;
    EXPECT_LT(centre(without) & 0xFF, 100u) << std::hex << centre(without);  // the dark well, no picture
}

// A large book (as a hand-written or foreign devices.tsv can be): each list
// shows its newest rows only, and only the rows drawn read their pictures.
TEST_F(DeviceLists, ALargeBookShowsBoundedRowsAndReadsPicturesOfRowsInViewOnly) {
    constexpr int kDevices = 2 * App::kMaxListRows + 100;
    std::vector<DeviceEntry> book;
    for (int i = 0; i < kDevices; ++i) {
        const std::string id = std::to_string(100000000 + i);
        book.push_back({id, "pc " + std::to_string(i), now - i, true, true, ""});
        ASSERT_NO_FATAL_FAILURE(write_thumbnail(id, 230, 10));
    }
    write_book(book);
    start_app();
    for (int page : {kPageRecent, kPageAddressBook}) {
        SCOPED_TRACE(page);
        const std::vector<Obj*> shown_rows = rows(page);
        ASSERT_EQ(shown_rows.size(), static_cast<size_t>(App::kMaxListRows));
        EXPECT_EQ(name_of(shown_rows.front()), "pc 0");
        EXPECT_EQ(name_of(shown_rows.back()), "pc " + std::to_string(App::kMaxListRows - 1));
    }
    draw_page(kPageAddressBook);
    // The first row is in view and shows its picture; the last is not and
    // still shows the monitor.
    EXPECT_EQ(static_cast<kit::Image*>(rows(kPageAddressBook).front()->child(0)->child(0))->src(), nullptr);
    EXPECT_EQ(static_cast<kit::Image*>(rows(kPageAddressBook).back()->child(0)->child(0))->src(),
              &kit::icon("monitor", 20));
    // A window of 600 pixels holds a dozen rows of 54; the home tiles read
    // three more.
    EXPECT_LT(app->thumbnails.size(), 30u);
}

// A device dropped from the book loses its picture; connecting to it again
// later without a new picture shows none, not the one it had before.
TEST_F(DeviceLists, ADroppedDeviceComesBackWithoutItsOldPicture) {
    write_book({{"123456789", "pc", now, true, false, ""}});
    write_thumbnail("123456789", 230, 10);
    start_app();
    draw_page(kPageAddressBook);
    ASSERT_EQ(static_cast<kit::Image*>(rows(kPageAddressBook)[0]->child(0)->child(0))->src(), nullptr);
    click_on(kPageAddressBook, button_with(rows(kPageAddressBook)[0], "star", 18));
    ASSERT_EQ(entry("123456789"), nullptr);

    app->device_book.record_connection("123456789", "pc");
    app->refresh_devices();
    Obj* thumb = rows(kPageRecent)[0]->child(0);
    EXPECT_EQ(static_cast<kit::Image*>(thumb->child(0))->src(), &kit::icon("monitor", 20));
}

TEST_F(DeviceLists, OnlineDotsFollowThePresenceAnswer) {
    enum Presence { Unknown, Online, Offline };
    struct Case {
        Presence presence;
        bool list_dot;
        kit::Color color;  // of the list's dot (when shown) and of the tile's
    };
    const Case cases[] = {
        {Unknown, false, theme::line_strong},
        {Online, true, theme::green},
        {Offline, true, theme::line_strong},
    };
    write_book({{"123456789", "pc", now, true, true, ""}});
    start_app();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presence);
        app->presence.clear();
        if (c.presence != Unknown) app->presence["123456789"] = c.presence == Online;
        app->refresh_devices();
        for (int page : {kPageRecent, kPageAddressBook}) {
            Obj* thumb = rows(page)[0]->child(0);
            ASSERT_EQ(thumb->child_count(), c.list_dot ? 2u : 1u);
            EXPECT_EQ(thumb->has_flag(kit::kFlagOverflowVisible), c.list_dot);
            if (c.list_dot) {
                EXPECT_EQ(thumb->child(1)->get_style_bg_color(), c.color);
            }
        }
        Obj* tile_dot = app->home.tiles_row->child(0)->child(1)->child(0);
        EXPECT_EQ(tile_dot->get_style_bg_color(), c.color);
    }
}

}  // namespace
}  // namespace remote::ui::test
