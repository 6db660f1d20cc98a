// The home screen as its user meets it: the sidebar and its pages, the
// narrow layout with its drawer, the connect page's fields driven by SDL
// events, this device's card over a real host on loopback, and the recent
// devices' tiles from a device book on disk.
#include <ctime>
#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/ui/app/app_fixture.h"
#include "session/viewer_session.h"
#include "transport/identity.h"
#include "ui/translate.h"

namespace remote::ui::test {
namespace {

using kit::Obj;

// Separator that the tiles' second line puts between the grouped ID and the day text, as in the
// expected lines of the tiles test below.
const std::string kDot = "  \xC2\xB7  ";
// What the password value shows once the eye button hides the password; compared in the loopback
// host test.
const std::string kBullets6 = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Fixture whose helpers drive the App's home screen through its own entry points. start_home must
// run first, because every helper reaches the App through app or home().
class HomePage : public AppFixture {
protected:
    // Starts the App on the fixture folder, loads the home screen and lets 20 ms of queued work
    // run, so the lists and focus are settled before the test looks.
    void start_home() {
        start();
        // Loading the home screen is the viewer side's idle state, made elsewhere.
        display().load_screen(app->home.screen);
        advance_ms(20);
    }
    // Must run before start_home, since the App reads devices.tsv when it starts. Rows follow
    // DeviceEntry's field order: ID, computer name, time, starred, recent, user's name.
    void write_book(const std::vector<DeviceEntry>& entries) {
        remote::test::write_file(folder.file("devices.tsv"), format_device_book(entries));
    }
    // An object counts as shown only if neither it nor any ancestor carries the hidden flag. A
    // null argument ends the loop at once and counts as shown.
    static bool shown(const Obj* o) {
        for (; o != nullptr; o = o->parent())
            if (o->has_flag(kit::kFlagHidden)) return false;
        return true;
    }
    // The static_cast assumes the object really is a Label; pointing it at any other class is
    // undefined behaviour.
    static std::string text_of(const Obj* o) { return static_cast<const kit::Label*>(o)->text(); }

    // Keys and text go through handle_ui_key, not handle_event, so no window ID has to be set.
    // Each event is followed by 20 ms, so its effects are visible to the next line.
    void send(const SDL_Event& e) {
        app->handle_ui_key(e);
        advance_ms(20);
    }
    // snprintf truncates text longer than SDL's fixed text buffer, so only short strings arrive
    // whole.
    void type(const std::string& text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        std::snprintf(e.text.text, sizeof e.text.text, "%s", text.c_str());
        send(e);
    }
    // The modifier defaults to none; the paste tests pass a Ctrl modifier, and a plain v must not
    // paste.
    void press(SDL_Keycode key, uint16_t mod = KMOD_NONE) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = key;
        e.key.keysym.mod = mod;
        send(e);
    }
    // Lays out first so the coordinates are current, then aims at the centre of the object's area.
    void mouse_button(uint8_t button, bool down, const Obj* at) {
        display().update_layout();
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = button;
        e.button.x = (at->coords().x1 + at->coords().x2) / 2;
        e.button.y = (at->coords().y1 + at->coords().y2) / 2;
        send(e);
    }
    // Lets the window's size change reach the App, then lays out, so coordinates read afterwards
    // belong to the new size.
    void resize(int32_t w, int32_t h) {
        window.resize(w, h);
        advance_ms(20);
        display().update_layout();
    }
    // A host of this process on loopback (no ID server, random port).
    void start_host() {
        std::string error;
        HostOptions o;
        o.identity = tls::Identity::load_or_create("", error, "");
        ASSERT_TRUE(o.identity) << error;
        // The fixture's options, the App's copy and the host all get the loopback address, so the
        // App describes the same address the host listens on.
        options.listen_address = o.listen_address = "127.0.0.1";
        app->options.listen_address = o.listen_address;
        // Port 0 lets the system choose a free port; tests read the real one back from
        // status().port.
        o.port = 0;
        // A test that sets options.host_password before calling this gets a host with that fixed
        // password.
        o.password = options.host_password;
        // The capturer factory always fails with "no screen here". That message is what a viewer's
        // failed connect later leaves as the host's last error. The injector factory returns
        // nothing.
        app->host = std::make_unique<HostSession>(
            o,
            [](std::string& e) {
                e = "no screen here";
                return std::unique_ptr<Capturer>();
            },
            [](std::string&) { return std::unique_ptr<Injector>(); }, ClipboardFactory());
        // refresh_this_device after a successful start makes the card reflect the running host
        // before the test reads it.
        ASSERT_TRUE(app->host->start(error)) << error;
        app->refresh_this_device();
        advance_ms(20);
    }
    HomeScreen& home() { return app->home; }
};

// ---------------------------------------------------------------- the recent devices

TEST_F(HomePage, TilesShowTheThreeNewestRecentDevicesWithNameAndDay) {
    // One clock reading keeps every row's age exact, so the day texts come out as exactly
    // yesterday, 3 days and 5 days.
    const int64_t now = std::time(nullptr);
    // Only entries with the recent flag become tiles, newest first. The starred-only entry is
    // skipped although newest, and old-one is fourth among the recent ones, so it is dropped.
    write_book({
        {"111111111", "", now, true, false, "Starred only"},  // newest, but not recent
        {"123456780", "office-pc", now - 86400, false, true, ""},
        {"10.0.0.5:47800", "", now - 3 * 86400, false, true, ""},
        {"123456782", "laptop", now - 5 * 86400, true, true, "My laptop"},
        {"123456783", "old-one", now - 9 * 86400, false, true, ""},
    });
    start_home();

    Obj* tiles = home().tiles_row;
    ASSERT_TRUE(shown(tiles));
    EXPECT_FALSE(shown(home().empty_card));
    ASSERT_EQ(tiles->child_count(), 3u);
    const struct {
        std::string name, line;
    } expected[] = {
        {"office-pc", format_id("123456780") + kDot + "yesterday"},
        {"10.0.0.5:47800", format_id("10.0.0.5:47800") + kDot + "3 days ago"},
        {"My laptop", format_id("123456782") + kDot + "5 days ago"},
    };
    for (size_t i = 0; i < 3; ++i) {
        // Inside a tile, child(1)->child(1) is the column of texts: the name first, then the ID
        // and day line.
        Obj* texts = tiles->child(static_cast<int32_t>(i))->child(1)->child(1);
        EXPECT_EQ(text_of(texts->child(0)), expected[i].name) << i;
        EXPECT_EQ(text_of(texts->child(1)), expected[i].line) << i;
    }
    // Searching the dump shows the dropped entries appear nowhere in the row, not merely outside
    // the first three tiles.
    EXPECT_EQ(tiles->dump().find("old-one"), std::string::npos);
    EXPECT_EQ(tiles->dump().find("Starred only"), std::string::npos);
}

TEST_F(HomePage, OneRecentDeviceTakesAThirdOfTheRowAndNoneShowsTheEmptyCard) {
    start_home();
    EXPECT_FALSE(shown(home().tiles_row));
    EXPECT_TRUE(shown(home().empty_card));
    EXPECT_NE(dump().find("No connections yet"), std::string::npos);

    // record_connection adds a recent entry to the book in memory; refresh_tiles rebuilds the row
    // from it.
    app->device_book.record_connection("123456789", "desk");
    app->refresh_tiles();
    display().update_layout();
    ASSERT_TRUE(shown(home().tiles_row));
    EXPECT_FALSE(shown(home().empty_card));
    // One tile plus two empty fillers keep the single tile at a third of the row instead of
    // stretching it.
    ASSERT_EQ(home().tiles_row->child_count(), 3u);  // the tile and two empty thirds
    const int32_t third = home().tiles_row->child(0)->width();
    // A third is the row width less two 12-pixel gaps, divided by 3, within 1 pixel for rounding.
    // For example, a 600-pixel row gives (600 - 24) / 3 = 192.
    EXPECT_NEAR(third, (home().tiles_row->width() - 2 * 12) / 3, 1);
    EXPECT_EQ(home().tiles_row->child(1)->width(), third);
}

TEST_F(HomePage, ATileClickPutsTheDeviceIntoTheConnectFields) {
    write_book({{"10.0.0.7", "", std::time(nullptr), false, true, ""}});
    start_home();
    // Right after start the remote ID field has the focus, so this text goes there before the
    // focus moves to the password.
    type("999");
    app->focus_input(home().remote_password);
    type("secret");
    // The click replaces both fields' contents: the ID gets the formatted address, the password is
    // emptied and takes the focus.
    click(home().tiles_row->child(0));
    EXPECT_EQ(home().remote_id->text(), format_id("10.0.0.7"));
    EXPECT_EQ(home().remote_password->text(), "");
    EXPECT_EQ(app->focused_input, home().remote_password);
}

TEST_F(HomePage, ThumbnailsAreReadOnceAndOutliveTheirCacheEntry) {
    // One blue-ish picture: blue 200, green 120, red 40, opaque.
    std::vector<uint8_t> bgra(32 * 24 * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = 200, bgra[i + 1] = 120, bgra[i + 2] = 40, bgra[i + 3] = 255;
    ASSERT_TRUE(save_thumbnail(folder.path(), "123456789", bgra, 32, 24));
    write_book({{"123456789", "pc", std::time(nullptr), false, true, ""},
                {"987654321", "other", std::time(nullptr) - 60, false, true, ""}});
    start_home();

    // Both book entries are looked up at start. A device without a file gets an empty entry, which
    // also stops the App from looking for that file again.
    ASSERT_EQ(app->thumbnails.size(), 2u);
    const auto& picture = app->thumbnails.at("123456789");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 32);
    EXPECT_EQ(picture->height, 24);
    EXPECT_EQ(picture->pixels[0], 0xFF2878C8u);
    EXPECT_FALSE(app->thumbnails.at("987654321"));  // no file: no picture, and not looked up again
    Obj* well = home().tiles_row->child(0)->child(0);
    ASSERT_EQ(well->child(0)->class_id(), kit::ClassId::Image);
    // A tile without a picture shows a plain Obj as its placeholder, not an Image.
    EXPECT_EQ(home().tiles_row->child(1)->child(0)->child(0)->class_id(), kit::ClassId::Obj);  // placeholder bars

    // A file that goes after the first read does not change what is shown.
    delete_thumbnail(folder.path(), "123456789");
    // The picture comes from the cache, so refreshing after the file is gone still shows it.
    app->refresh_tiles();
    EXPECT_EQ(home().tiles_row->child(0)->child(0)->child(0)->class_id(), kit::ClassId::Image);

    // The cache is dropped (a new picture, the book read again) while the
    // tile still shows the old picture: the tile keeps drawing it.
    well = home().tiles_row->child(0)->child(0);
    // After the cache is cleared, the image the tile already holds must still have valid pixels to
    // draw; the centre pixel proves it.
    app->thumbnails.clear();
    display().invalidate_all();
    display().refresh();
    const kit::Area a = well->coords();
    // Display pixels are 32-bit words with blue in the low byte and red in bits 16 to 23, the
    // layout the blue-over-red check relies on.
    const uint32_t px = display().pixels()[static_cast<size_t>((a.y1 + a.y2) / 2) * display().width() + (a.x1 + a.x2) / 2];
    EXPECT_GT(px & 0xFF, (px >> 16) & 0xFF) << std::hex << px;  // more blue than red: the picture
}

TEST_F(HomePage, TheLastPictureOfASessionBecomesTheDevicesThumbnail) {
    const std::string device = "10.0.0.5:47800";
    write_book({{device, "", std::time(nullptr), false, true, ""}});
    start_home();
    // at() succeeds here because the start already stored an empty entry for this device.
    ASSERT_FALSE(app->thumbnails.at(device));  // no picture yet, and remembered as such

    window.show_frame(solid_frame(64, 48, kRed));  // the window owns the frame
    app->target = device;
    // The thumbnail is saved under app->target, the device the session was connected to.
    app->save_session_thumbnail();
    std::vector<uint8_t> bgra;
    int w = 0, h = 0;
    ASSERT_TRUE(load_thumbnail(folder.path(), device, bgra, w, h));
    // Only the shape is checked, so any scaling that keeps 64:48 passes; for example, 48 by 36
    // gives 48 * 48 == 36 * 64.
    EXPECT_EQ(w * 48, h * 64);  // the picture's shape
    EXPECT_GT(bgra[2], 200);    // red
    // A successful save drops the cached entry, so the next refresh reads the new file from disk.
    EXPECT_EQ(app->thumbnails.count(device), 0u);
    app->refresh_tiles();
    ASSERT_TRUE(app->thumbnails.at(device));
    EXPECT_EQ(home().tiles_row->child(0)->child(0)->child(0)->class_id(), kit::ClassId::Image);

    // A write that fails keeps what the cache holds.
    const auto shown_picture = app->thumbnails.at(device);
    // A regular file named thumbs makes the thumbnail folder impossible to create, so the write
    // fails.
    std::filesystem::remove_all(folder.file("thumbs"));
    remote::test::write_file(folder.file("thumbs"), "not a folder");
    window.show_frame(solid_frame(64, 48, kGreen));
    app->save_session_thumbnail();
    // Pointer equality: the failed write left the cached picture itself in place, not a copy or an
    // empty entry.
    EXPECT_EQ(app->thumbnails.at(device), shown_picture);

    // Without a target nothing is written.
    app->target.clear();
    // The blocking file is removed first, so the missing folder afterwards proves that nothing was
    // written.
    std::filesystem::remove(folder.file("thumbs"));
    app->save_session_thumbnail();
    EXPECT_FALSE(std::filesystem::exists(folder.file("thumbs")));
}

// ---------------------------------------------------------------- sidebar and layout

TEST_F(HomePage, SidebarEntriesShowTheirPageAndMarkTheirEntry) {
    start_home();
    const char* titles[] = {"Connect", "Recent connections", "Address book", "Usage", "Settings"};
    // The order visits every page once and ends on Connect, so each page is checked both when it
    // turns on and when it turns off.
    for (int n : {1, 3, 4, 2, 0}) {
        click(home().entries[static_cast<size_t>(n)].button);
        EXPECT_EQ(home().current_page, n);
        for (int i = 0; i < kHomePageCount; ++i) {
            const SidebarEntry& e = home().entries[static_cast<size_t>(i)];
            const bool on = i == n;
            // For each page switch, exactly one page is shown, and only its entry is checked,
            // marked and drawn in the text colour.
            EXPECT_EQ(shown(home().pages[static_cast<size_t>(i)]), on) << n << " " << i;
            EXPECT_EQ(e.button->has_state(kit::kStateChecked), on) << n << " " << i;
            EXPECT_EQ(shown(e.mark), on) << n << " " << i;
            EXPECT_EQ(e.label->get_style_text_color(), on ? theme::text : theme::icon) << n << " " << i;
        }
        // A page's title label lies three levels down, at child 0 each time.
        EXPECT_EQ(text_of(home().pages[static_cast<size_t>(n)]->child(0)->child(0)->child(0)), titles[n]);
    }
}

TEST_F(HomePage, ConnectFocusesAnEmptyRemoteIdAndListPagesDropTheFocus) {
    start_home();
    EXPECT_EQ(app->focused_input, home().remote_id);
    EXPECT_TRUE(home().remote_id->has_state(kit::kStateFocused));
    // A list page drops the focus, and coming back to Connect gives it to the empty remote ID
    // again.
    app->show_page(kPageRecent);
    EXPECT_EQ(app->focused_input, nullptr);
    EXPECT_FALSE(home().remote_id->has_state(kit::kStateFocused));
    app->show_page(kPageConnect);
    EXPECT_EQ(app->focused_input, home().remote_id);
    // With an ID typed, the field that has the focus keeps it.
    type("1");
    app->focus_input(home().remote_password);
    app->show_page(kPageSettings);
    EXPECT_EQ(app->focused_input, home().remote_password);
    app->show_page(kPageConnect);
    EXPECT_EQ(app->focused_input, home().remote_password);
}

TEST_F(HomePage, LeavingSettingsSavesAPendingPortEditOtherSwitchesDoNot) {
    start_home();
    // A pending port edit is saved only when the user leaves Settings for another page. Switches
    // between other pages, or to Settings again, keep it pending.
    app->port_edit_pending = true;
    app->show_page(kPageRecent);
    app->show_page(kPageUsage);
    EXPECT_TRUE(app->port_edit_pending);
    app->show_page(kPageSettings);
    app->show_page(kPageSettings);
    EXPECT_TRUE(app->port_edit_pending);
    app->show_page(kPageAddressBook);
    EXPECT_FALSE(app->port_edit_pending);
}

TEST_F(HomePage, NarrowWindowHasADrawerInsteadOfTheSidebar) {
    start_home();
    EXPECT_TRUE(shown(home().sidebar));
    EXPECT_FALSE(shown(home().top_bar));

    // A width of 719 is compact, while 720 is wide again later in this test, so the threshold lies
    // between them.
    resize(719, 600);
    EXPECT_TRUE(home().compact);
    EXPECT_TRUE(shown(home().top_bar));
    EXPECT_FALSE(shown(home().sidebar));
    // The compact pages use a left padding of 16; the wide layout at the end of the test uses 22
    // left and 18 top.
    EXPECT_EQ(home().pages[0]->get_style_pad_left(), 16);
    EXPECT_EQ(home().pages[0]->coords().x1, 0);  // the pages take the whole width

    // In the compact layout the menu button opens the sidebar as a drawer over a scrim.
    click(home().menu_button);
    EXPECT_TRUE(home().drawer_open);
    EXPECT_TRUE(shown(home().sidebar));
    EXPECT_TRUE(shown(home().scrim));
    // The drawer lies over the scrim, which lies over the pages.
    display().update_layout();
    const kit::Area entry = home().entries[kPageUsage].button->coords();
    // Hit tests show the stacking: a point inside a drawer entry finds the entry, while a point
    // beside the drawer finds the scrim, not the page below.
    EXPECT_EQ(display().object_at(entry.x1 + 5, entry.y1 + 5), home().entries[kPageUsage].button);
    EXPECT_EQ(display().object_at(500, 300), home().scrim);
    click(home().scrim);
    EXPECT_FALSE(home().drawer_open);
    EXPECT_FALSE(shown(home().sidebar));
    EXPECT_FALSE(shown(home().scrim));

    click(home().menu_button);
    ASSERT_TRUE(home().drawer_open);
    // Choosing an entry in the drawer switches the page and closes the drawer.
    click(home().entries[kPageAddressBook].button);
    EXPECT_EQ(home().current_page, kPageAddressBook);
    EXPECT_FALSE(home().drawer_open);
    EXPECT_FALSE(shown(home().sidebar));

    // The drawer is left open when the window widens. The wide layout must close it and put the
    // sidebar back, not floating, as the screen's first child, with pages from x 184.
    click(home().menu_button);
    resize(720, 600);
    EXPECT_FALSE(home().compact);
    EXPECT_FALSE(home().drawer_open);
    EXPECT_FALSE(shown(home().top_bar));
    EXPECT_FALSE(shown(home().scrim));
    EXPECT_TRUE(shown(home().sidebar));
    EXPECT_FALSE(home().sidebar->has_flag(kit::kFlagFloating));
    EXPECT_EQ(home().screen->child(0), home().sidebar);
    EXPECT_EQ(home().pages[kPageAddressBook]->coords().x1, 184);
    EXPECT_EQ(home().pages[0]->get_style_pad_left(), 22);
    EXPECT_EQ(home().pages[0]->get_style_pad_top(), 18);
}

TEST_F(HomePage, CardsStandSideBySideWithEqualHeightsOrStackWhenNarrow) {
    start_home();
    Obj* cards = home().cards_row;
    Obj* device = cards->child(0);
    Obj* other = cards->child(1);
    const struct {
        int32_t window_width;
        bool stacked;
    } cases[] = {{900, false}, {470, true}, {472, false}, {600, false}, {400, true}};
    for (const auto& c : cases) {
        resize(c.window_width, 600);
        SCOPED_TRACE(c.window_width);
        ASSERT_EQ(cards->width() < kCardsStackWidth, c.stacked);
        if (c.stacked) {
            EXPECT_EQ(device->width(), cards->width());
            EXPECT_EQ(other->width(), cards->width());
            EXPECT_GT(other->coords().y1, device->coords().y2);
            // Stacked cards keep a minimum height of 0, so each takes its own height. Side by
            // side, a positive minimum height keeps the two equal.
            EXPECT_EQ(device->get_style_min_height(), 0);
            EXPECT_EQ(other->get_style_min_height(), 0);
        } else {
            EXPECT_EQ(device->coords().y1, other->coords().y1);
            EXPECT_EQ(device->height(), other->height());
            EXPECT_GT(device->get_style_min_height(), 0);
        }
    }
}

TEST_F(HomePage, CardsAreNoHigherThanTheTallerContentWhenAccessChanges) {
    // The connect card's content is the taller one here: it ends at its
    // button, its padding and its border.
    auto fits = [this] {
        // The other card ends 16 pixels of padding plus a 1-pixel border below the connect button;
        // the device card must match its height.
        display().update_layout();
        Obj* device = home().cards_row->child(0);
        Obj* other = home().cards_row->child(1);
        EXPECT_EQ(other->coords().y2, home().connect_button->coords().y2 + 16 + 1);
        EXPECT_EQ(device->height(), other->height());
    };
    // The card's height is checked without access, with a running host and after the host goes,
    // because each change alters the device card's content.
    start_home();  // the card's details were laid out before access was known to be off
    fits();
    start_host();
    fits();
    app->host.reset();
    app->refresh_this_device();
    fits();
}

TEST_F(HomePage, TheCardsShrinkBackWhenTheConnectErrorLineHides) {
    auto heights = [this] {
        display().update_layout();
        return std::pair{home().cards_row->child(0)->height(), home().cards_row->child(1)->height()};
    };
    start_home();
    const auto plain = heights();
    // Connecting with an empty ID shows the error line. It makes the connect card taller, and the
    // device card grows to match.
    click(home().connect_button);  // nothing typed: the error line shows
    ASSERT_TRUE(shown(home().connect_error));
    const auto with_error = heights();
    EXPECT_GT(with_error.second, plain.second);
    EXPECT_EQ(with_error.first, with_error.second);
    home().remote_id->set_text("123 456 789");
    // With an ID typed, the click connects in a session window and hides the error line, so both
    // heights return to their first values.
    click(home().connect_button);  // a session window connects: the line hides
    ASSERT_FALSE(shown(home().connect_error));
    EXPECT_EQ(heights(), plain);
}

// ---------------------------------------------------------------- typing

TEST_F(HomePage, RemoteIdFieldGroupsDigitsWhileTypingAndEditsAtTheCaret) {
    start_home();
    kit::Textarea* id = home().remote_id;
    // Digits are grouped as they arrive: seven digits become "123 456 7", and the caret, counted
    // in characters including blanks, sits at 9 after the last digit.
    for (char c : std::string("1234567")) type(std::string(1, c));
    EXPECT_EQ(id->text(), "123 456 7");
    EXPECT_EQ(id->cursor_pos(), 9);

    press(SDLK_LEFT);
    press(SDLK_LEFT);
    press(SDLK_LEFT);  // "123 45|6 7"
    // Backspace removes the 5. The six digits regroup to "123 467" and the caret stays after the
    // 4, at 5.
    press(SDLK_BACKSPACE);
    EXPECT_EQ(id->text(), "123 467");
    EXPECT_EQ(id->cursor_pos(), 5);
    // Home and then Delete remove the first digit: "234 67" with the caret at 0.
    press(SDLK_HOME);
    press(SDLK_DELETE);
    EXPECT_EQ(id->text(), "234 67");
    EXPECT_EQ(id->cursor_pos(), 0);
    press(SDLK_END);
    press(SDLK_RIGHT);
    // A letter switches grouping off, as group_id_text leaves any text with a non-digit as it is.
    type("x");  // a letter: the text stays as typed
    EXPECT_EQ(id->text(), "234 67x");
    press(SDLK_BACKSPACE);
    EXPECT_EQ(id->text(), "234 67");

    id->set_text("");
    // The pasted lines are joined with their CR and LF dropped, then grouped: "12345" becomes "123
    // 45".
    SDL_SetClipboardText("12\r\n34\n5");
    press(SDLK_v, KMOD_LCTRL);
    EXPECT_EQ(id->text(), "123 45");
    press(SDLK_v);  // without Ctrl: not a paste
    EXPECT_EQ(id->text(), "123 45");
}

TEST_F(HomePage, PasteJoinsLinesAndKeysWithoutAFocusedFieldDoNothing) {
    start_home();
    app->focus_input(home().remote_password);
    SDL_SetClipboardText("pass\r\nword\n");
    // The right Ctrl pastes as well, and into the password the joined text goes ungrouped.
    press(SDLK_v, KMOD_RCTRL);
    EXPECT_EQ(home().remote_password->text(), "password");

    // On Usage no field has the focus, so text, Backspace and Enter change neither field and open
    // no session window.
    app->show_page(kPageUsage);
    ASSERT_EQ(app->focused_input, nullptr);
    type("123");
    press(SDLK_BACKSPACE);
    press(SDLK_RETURN);
    EXPECT_EQ(home().remote_id->text(), "");
    EXPECT_EQ(home().remote_password->text(), "password");
    EXPECT_EQ(app->session_windows.size(), 0u);
}

TEST_F(HomePage, TabMovesBetweenTheConnectFieldsAndEnterConnects) {
    start_home();
    // probe_session_windows makes the next launches readable through launched().
    probe_session_windows();
    type("123456789");
    press(SDLK_TAB);
    EXPECT_EQ(app->focused_input, home().remote_password);
    EXPECT_FALSE(home().remote_id->has_state(kit::kStateFocused));
    EXPECT_TRUE(home().remote_password->has_state(kit::kStateFocused));
    type("pw");
    EXPECT_EQ(home().remote_password->text(), "pw");
    press(SDLK_RETURN);
    Launch launch = launched();
    EXPECT_EQ(launch.address, "123 456 789");
    EXPECT_EQ(launch.password, "pw");
    // The connection opened in a session window: it has the password, and no
    // field keeps the focus.
    EXPECT_EQ(home().remote_password->text(), "");
    EXPECT_EQ(app->focused_input, nullptr);

    app->focus_input(home().remote_password);
    type("pw");
    // Tab from the password goes back to the ID. The 0 appended at its end regroups into "123 456
    // 789 0", and keypad Enter connects like Return.
    press(SDLK_TAB);
    EXPECT_EQ(app->focused_input, home().remote_id);
    type("0");
    press(SDLK_KP_ENTER);
    EXPECT_EQ(launched().address, "123 456 789 0");

    // set_text bypasses grouping, so the address is launched exactly as set.
    home().remote_id->set_text("10.0.0.9");
    home().remote_password->set_text("pw");
    click(home().connect_button);
    launch = launched();
    EXPECT_EQ(launch.address, "10.0.0.9");
    EXPECT_EQ(launch.password, "pw");
}

TEST_F(HomePage, EnterInThePortFieldSavesOnlyAfterAnEdit) {
    start_home();
    // A port field is made on the Settings page and registered, so the App handles it as its port
    // input.
    kit::Textarea* port = kit::Textarea::create(home().pages[kPageSettings]);
    app->register_input(port);
    app->port_input = port;
    app->show_page(kPageSettings);
    app->focus_input(port);
    // Enter with no edit has nothing to save; once a digit makes an edit pending, Enter saves it.
    press(SDLK_RETURN);
    EXPECT_FALSE(app->port_edit_pending);
    type("4");
    EXPECT_TRUE(app->port_edit_pending);
    press(SDLK_RETURN);
    EXPECT_FALSE(app->port_edit_pending);
    // Enter in the port field saves the port but never starts a session.
    EXPECT_EQ(app->session_windows.size(), 0u);  // Enter here never connects
    type("7");
    ASSERT_TRUE(app->port_edit_pending);
    // Taking the focus away saves a pending edit, as Enter does.
    app->focus_input(nullptr);  // leaving the field saves too
    EXPECT_FALSE(app->port_edit_pending);
}

TEST_F(HomePage, AFieldThatGoesLeavesTheFocusAndTheList) {
    start_home();
    kit::Textarea* extra = kit::Textarea::create(home().pages[kPageConnect]);
    app->register_input(extra);
    // A press on a registered field gives it the focus.
    click(extra);  // a press gives it the focus
    ASSERT_EQ(app->focused_input, extra);
    // Deleting the focused field must clear focused_input and drop it from inputs. After that,
    // typed text reaches no field, and the remote ID stays empty.
    extra->del();
    EXPECT_EQ(app->focused_input, nullptr);
    EXPECT_EQ(std::count(app->inputs.begin(), app->inputs.end(), extra), 0);
    type("5");
    app->focus_input(home().remote_id);
    EXPECT_EQ(home().remote_id->text(), "");
}

// group_id_text puts a blank after every third digit. The caret stays after the same digit it
// followed, and leading blanks are dropped. Any other non-digit leaves the text and caret
// unchanged.
TEST(GroupIdText, GroupsDigitsByThreeAndKeepsTheCaretAfterTheSameDigit) {
    const struct {
        const char* text;
        int32_t caret;
        const char* grouped;
        int32_t new_caret;
    } cases[] = {
        {"", 0, "", 0},
        {"1234", 4, "123 4", 5},
        {"1234", 3, "123 4", 4},  // after a full group, more digits: after the blank
        {"123", 3, "123", 3},      // nothing follows: no blank
        {"123456789", 9, "123 456 789", 11},
        {"12 3456", 0, "123 456", 0},
        {"1 2 3 4", 3, "123 4", 2},
        {"12a", 3, "12a", 3},
        {"1-2", 1, "1-2", 1},
        {"  1", 3, "1", 1},
    };
    for (const auto& c : cases) {
        const GroupedText g = group_id_text(c.text, c.caret);
        EXPECT_EQ(g.text, c.grouped) << c.text << " @" << c.caret;
        EXPECT_EQ(g.caret, c.new_caret) << c.text << " @" << c.caret;
    }
}

// ---------------------------------------------------------------- pointer and wheel

TEST_F(HomePage, LeftButtonEventsReachTheInterfaceOtherButtonsDoNot) {
    start_home();
    const Obj* usage = home().entries[kPageUsage].button;
    // A right-button press and release do not change the page; the same pair with the left button
    // opens Usage.
    mouse_button(SDL_BUTTON_RIGHT, true, usage);
    mouse_button(SDL_BUTTON_RIGHT, false, usage);
    EXPECT_EQ(home().current_page, kPageConnect);
    mouse_button(SDL_BUTTON_LEFT, true, usage);
    mouse_button(SDL_BUTTON_LEFT, false, usage);
    EXPECT_EQ(home().current_page, kPageUsage);
}

TEST_F(HomePage, TheWheelScrollsTheShownPage) {
    write_book({{"123456789", "pc", std::time(nullptr), false, true, ""}});
    start_home();
    // A 300-pixel window makes the Connect page scroll more than 60 pixels; one wheel step down
    // scrolls exactly 60.
    resize(900, 300);
    Obj* pg = home().pages[kPageConnect];
    ASSERT_GT(pg->scroll_bottom(), 60);
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = -1;  // towards the user: further down the page
    send(e);
    EXPECT_EQ(pg->scroll_y(), 60);
    // A flipped wheel reverses the sign, so the same event scrolls back up to 0.
    e.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    send(e);
    EXPECT_EQ(pg->scroll_y(), 0);
}

// ---------------------------------------------------------------- this device

TEST_F(HomePage, WithoutAccessTheCardAsksToTurnItOn) {
    start_home();
    EXPECT_FALSE(shown(home().details));
    EXPECT_TRUE(shown(home().access_hint));
    EXPECT_EQ(home().network_line->text(), "Off");
    EXPECT_EQ(home().detail_line->text(), "Turn on access to be reachable");
    EXPECT_EQ(home().heading_dot->get_style_bg_color(), theme::line_strong);
    EXPECT_EQ(home().approval_line->text(), "You are asked to approve every connection.");
}

TEST_F(HomePage, WithALoopbackHostTheCardShowsAddressPasswordAndPort) {
    // Without an ID server, the card names the host's own address and the status card says local
    // network only.
    settings.server = "";
    start_home();
    start_host();
    const uint16_t port = app->host->status().port;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(shown(home().details));
    EXPECT_FALSE(shown(home().access_hint));
    EXPECT_EQ(home().id_caption->text(), "This device's address");
    EXPECT_EQ(home().id_value->text(), address);
    EXPECT_EQ(home().network_line->text(), "127.0.0.1");
    EXPECT_EQ(home().detail_line->text(), "Same network connects directly \xC2\xB7 port " + std::to_string(port));
    EXPECT_EQ(home().password_caption->text(), "Access password");
    EXPECT_EQ(home().password_value->text(), app->host->password());
    EXPECT_TRUE(shown(home().renew_button));
    EXPECT_EQ(home().heading_dot->get_style_bg_color(), theme::green);
    EXPECT_EQ(home().status_title->text(), "No ID server");
    EXPECT_EQ(home().status_detail->text(), "Local network only");

    // The eye button toggles the password between the hidden text and the real password.
    click(home().eye_button);
    EXPECT_EQ(home().password_value->text(), kBullets6);
    click(home().eye_button);
    EXPECT_EQ(home().password_value->text(), app->host->password());

    // The clipboard is emptied first, so the address found afterwards must come from the copy
    // button.
    SDL_SetClipboardText("");
    click(home().copy_button);
    char* clip = SDL_GetClipboardText();
    EXPECT_EQ(std::string(clip), address);
    SDL_free(clip);
}

TEST_F(HomePage, AHostErrorStaysOnTheErrorLineUntilItIsEmptiedOnANewStart) {
    settings.server = "";
    start_home();
    start_host();
    EXPECT_FALSE(shown(home().access_error));
    // A viewer that the host cannot show its screen to leaves the host's last error.
    {
        // The viewer's connect fails because the host's capturer factory fails, which leaves "no
        // screen here" as the host's last error.
        ViewerSession viewer;
        std::string error;
        const std::string address = "127.0.0.1:" + std::to_string(app->host->status().port);
        EXPECT_FALSE(viewer.connect(address, app->host->password(), tls::Identity::load_or_create("", error, ""),
                                    ServerEndpoint{}, error));
    }
    app->refresh_this_device();
    EXPECT_TRUE(shown(home().access_error));
    EXPECT_EQ(home().access_error->text(), "Last error: no screen here");

    // A host without an error (recovered) does not take the line away.
    app->host.reset();
    start_host();
    EXPECT_TRUE(app->host->status().last_error.empty());
    EXPECT_TRUE(shown(home().access_error));
    EXPECT_EQ(home().access_error->text(), "Last error: no screen here");
    // A new start of hosting empties the line: then it hides.
    home().access_error->set_text("");
    app->refresh_this_device();
    EXPECT_FALSE(shown(home().access_error));
}

TEST_F(HomePage, WithAnIdServerTheCardShowsTheIdAndNothingToCopyWhileThereIsNone) {
    // The host is not given the server, so it has no ID. The value shows the same text grouped_id
    // gives for an empty ID, there is no copy button, and the dot stays amber.
    settings.server = "id.example:443";  // the host below is not told of it: it has no ID
    start_home();
    start_host();
    EXPECT_EQ(home().id_caption->text(), "This device's ID");
    EXPECT_EQ(home().id_value->text(), "\xE2\x80\x93 \xE2\x80\x93 \xE2\x80\x93");
    EXPECT_FALSE(shown(home().copy_button));
    EXPECT_EQ(home().heading_dot->get_style_bg_color(), theme::amber);  // not online yet
}

TEST_F(HomePage, ARefreshThatChangesNothingRedrawsNothing) {
    settings.server = "";
    start_home();
    start_host();
    // The first pass refreshes with the host running, the second with access off. In each, a
    // second refresh with nothing changed must leave no layout or redraw work.
    for (int i = 0; i < 2; ++i) {
        display().refresh();
        app->refresh_this_device();
        EXPECT_FALSE(display().layout_dirty()) << i;
        EXPECT_TRUE(display().invalid_areas().empty()) << i;
        app->host.reset();  // the same again with access off
        app->refresh_this_device();
    }
}

TEST_F(HomePage, AFixedPasswordCannotBeRenewed) {
    settings.server = "";
    // A fixed password is shown as it is and cannot be renewed; the eye button still hides it.
    options.host_password = "fixed-pass";
    start_home();
    start_host();
    EXPECT_EQ(home().password_caption->text(), "Fixed password");
    EXPECT_EQ(home().password_value->text(), "fixed-pass");
    EXPECT_FALSE(shown(home().renew_button));
    EXPECT_TRUE(shown(home().eye_button));
}

TEST_F(HomePage, TheSidebarStatusCardFollowsTheServerLink) {
    start_home();
    HostStatus online, connecting, unset, failed;
    online.link_state = "online";
    connecting.link_state = "connecting";
    failed.link_state = "cannot resolve id.example";
    const struct {
        std::string server;
        const HostStatus* status;
        kit::Color dot;
        const char* title;
        // A null status means access is off, and an empty link state counts as still connecting.
        // Any other state is shown in red as the detail.
        const char* detail;
    } cases[] = {
        {"", &online, theme::text_5, "No ID server", "Local network only"},
        {"id.example:443", nullptr, theme::text_5, "Access is off", "Turn it on to be reachable"},
        {"id.example:443", &online, theme::green, "Connected to the server", "End-to-end encrypted \xC2\xB7 TLS 1.3"},
        {"id.example:443", &connecting, theme::amber, "Connecting to the server", "This takes a few seconds"},
        {"id.example:443", &unset, theme::amber, "Connecting to the server", "This takes a few seconds"},
        {"id.example:443", &failed, theme::red, "Server unreachable", "cannot resolve id.example"},
    };
    for (const auto& c : cases) {
        app->settings.server = c.server;
        app->show_server_state(c.status);
        EXPECT_EQ(home().status_dot->get_style_bg_color(), c.dot) << c.title;
        EXPECT_EQ(home().status_title->text(), c.title);
        EXPECT_EQ(home().status_detail->text(), c.detail);
    }
}

TEST_F(HomePage, ApprovalLineSaysWhetherConnectionsAreAsked) {
    start_home();
    // Connecting without asking is drawn in amber, asking for approval in green.
    app->show_approval_mode(false);
    EXPECT_EQ(home().approval_line->text(), "Anyone with the password connects without asking.");
    EXPECT_EQ(home().approval_line->get_style_text_color(), theme::amber_text);
    EXPECT_EQ(home().shield->get_style_image_recolor(), theme::amber);
    app->show_approval_mode(true);
    EXPECT_EQ(home().approval_line->text(), "You are asked to approve every connection.");
    EXPECT_EQ(home().shield->get_style_image_recolor(), theme::green);
}

// Groups of three are counted from the right, so a leading group can be shorter, as "1234" becomes
// "1 234". An empty ID gives a placeholder.
TEST(HomeTexts, DeviceIdsAreGroupedByThreeFromTheRight) {
    const struct {
        const char* id;
        const char* shown;
    } cases[] = {
        {"", "\xE2\x80\x93 \xE2\x80\x93 \xE2\x80\x93"},
        {"123456789", "123 456 789"},
        {"1234567890", "1 234 567 890"},
        {"12", "12"},
        {"1234", "1 234"},
    };
    for (const auto& c : cases) EXPECT_EQ(grouped_id(c.id), c.shown) << c.id;
}

// The first address, without its port, is the network line. A single address gets the port passed
// in, not its own; more addresses list the others without ports. None means through the server.
TEST(HomeTexts, ReachLinesNameTheFirstAddressAndTheOthersOrThePort) {
    const struct {
        std::vector<std::string> addresses;
        const char* network;
        const char* detail;
    } cases[] = {
        {{}, "Through the server", "Not reachable on this network"},
        {{"192.168.1.20:47800"}, "192.168.1.20", "Same network connects directly \xC2\xB7 port 47800"},
        {{"192.168.1.20:47800", "10.0.0.2:47800", "172.16.0.9:47800"}, "192.168.1.20",
         "Also 10.0.0.2, 172.16.0.9"},
        {{"myhost"}, "myhost", "Same network connects directly \xC2\xB7 port 47800"},
    };
    for (const auto& c : cases) {
        const ReachLines lines = reach_lines(c.addresses, 47800);
        EXPECT_EQ(lines.network, c.network);
        EXPECT_EQ(lines.detail, c.detail);
    }
}

}  // namespace
}  // namespace remote::ui::test
