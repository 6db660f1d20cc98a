// The settings page as its user meets it: each control changes the settings
// and settings.conf (a new App on the same folder shows the change), the port
// field's range, the language switch rebuilding the interface, failed saves,
// the autostart entry and the two buttons that open addresses.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "tests/support/effective_user.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/app/app_fixture.h"
#include "ui/settings_page.h"
#include "ui/translate.h"

namespace remote::ui::test {
namespace {

using kit::Obj;
using remote::test::ScopedEnv;
using remote::test::TempDir;

// Walks from o up through each ancestor and answers false as soon as any of them carries the
// hidden flag, so a widget inside a hidden section counts as not shown even when its own flag is
// clear. A null pointer answers true because the loop never runs.
bool shown(const Obj* o) {
    for (; o != nullptr; o = o->parent())
        if (o->has_flag(kit::kFlagHidden)) return false;
    return true;
}

// Reads only the checked state bit; o must not be null.
bool checked(const Obj* o) { return o->has_state(kit::kStateChecked); }

// The index of the checked segment of a segmented control; -1 for none.
int selected(const Obj* control) {
    // The first checked segment stores its index, and any further checked segment turns the result
    // into -2. Two checked segments, say 0 and 2, therefore give -2 and never pass as a valid
    // choice.
    int found = -1;
    for (size_t i = 0; i < control->child_count(); ++i)
        if (checked(control->child(static_cast<int32_t>(i)))) found = found == -1 ? static_cast<int>(i) : -2;
    return found;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

// Every test builds its App through open(), which starts from the fixture's settings and options,
// so those must be set before open() is called. reopen() and on_disk() go by what load_settings
// finds in folder.
class SettingsPage : public AppFixture {
protected:
    void TearDown() override {
        // The base teardown runs first, so the App is gone before the language is reset.
        AppFixture::TearDown();
        // The language is the process's: the next test starts in English.
        set_language("en");
    }
    // A new App with the page shown at a section.
    void open(int section) {
        start();
        display().load_screen(app->home.screen);
        app->show_page(kPageSettings);
        app->show_settings_section(section);
        // Advancing 20 ms lets deferred work, such as the rebuild after a language click, run
        // before the test looks at the widgets.
        advance_ms(20);
    }
    // What a new App on the same folder starts with.
    void reopen(int section) {
        // The old App is dropped before settings is replaced, so the new one sees only what the
        // file holds and nothing the previous run kept in memory.
        app.reset();
        settings = on_disk();
        stored.reset();
        open(section);
    }
    // Starts from a default Settings, so any field the file does not name keeps its default; that
    // is what lets the first test compare against expected after removing the file.
    Settings on_disk() {
        Settings s;
        load_settings(s, folder.path());
        return s;
    }
    SettingsPageUi& ui() { return app->settings_page; }
    bool toast_shows(const std::string& text) {
        // Both must hold: the toast box and its ancestors are shown, and the label text matches
        // exactly. A hidden toast that still carries the same text does not pass.
        return shown(app->overlay.toast_box) && app->overlay.toast_label->text() == text;
    }
    void key(SDL_Keycode sym) {
        // Only the type and the key symbol are set; modifiers and scancode stay zero.
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        app->handle_ui_key(e);
    }
    void type(const std::string& text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        // snprintf cuts text that does not fit the fixed event buffer and always ends it with a
        // NUL, so an overlong string arrives shortened instead of running past the buffer.
        std::snprintf(e.text.text, sizeof e.text.text, "%s", text.c_str());
        app->handle_ui_key(e);
    }
    // Focuses the port field, empties it and types the text.
    void type_port(const std::string& text) {
        click(ui().port);
        // Clicking must focus the field; a fatal failure here returns only from this helper, and
        // the calling test goes on.
        ASSERT_EQ(app->focused_input, ui().port);
        // Moving to the end first makes each backspace remove the last character, so the loop
        // empties the field wherever the cursor was.
        key(SDLK_END);
        while (!ui().port->text().empty()) key(SDLK_BACKSPACE);
        type(text);
    }
};

// ---------------------------------------------------------------- controls

TEST_F(SettingsPage, EachControlChangesItsSettingAndTheFileAndANewAppShowsIt) {
    TempDir xdg;
    // Points the user configuration folder at a scratch directory, so the autostart case writes
    // its entry there.
    ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.path().c_str());
    using Getter = std::function<Obj*(SettingsPageUi&)>;
    // before edits the starting settings, and control picks the widget to click. change applies
    // the same edit to the expected copy, and shows_it checks the widget after a new App has read
    // the file.
    const struct {
        const char* name;
        int section;
        std::function<void(Settings&)> before;
        Getter control;
        std::function<void(Settings&)> change;
        std::function<bool(SettingsPageUi&)> shows_it;
    } cases[] = {
        {"approval", kSectionSecurity, [](Settings&) {}, [](SettingsPageUi& u) { return u.approval; },
         [](Settings& s) { s.ask_consent = false; }, [](SettingsPageUi& u) { return !checked(u.approval); }},
        {"clipboard", kSectionSecurity, [](Settings&) {}, [](SettingsPageUi& u) { return u.clipboard; },
         [](Settings& s) { s.clipboard = false; }, [](SettingsPageUi& u) { return !checked(u.clipboard); }},
        {"approval back on", kSectionSecurity, [](Settings& s) { s.ask_consent = false; },
         [](SettingsPageUi& u) { return u.approval; }, [](Settings& s) { s.ask_consent = true; },
         [](SettingsPageUi& u) { return checked(u.approval); }},
        {"direct", kSectionNetwork, [](Settings&) {}, [](SettingsPageUi& u) { return u.direct; },
         [](Settings& s) { s.direct = false; }, [](SettingsPageUi& u) { return !checked(u.direct); }},
        {"speed", kSectionPicture, [](Settings&) {}, [](SettingsPageUi& u) { return u.quality->child(0); },
         [](Settings& s) { s.quality = 0; }, [](SettingsPageUi& u) { return selected(u.quality) == 0; }},
        {"quality", kSectionPicture, [](Settings&) {}, [](SettingsPageUi& u) { return u.quality->child(2); },
         [](Settings& s) { s.quality = 2; }, [](SettingsPageUi& u) { return selected(u.quality) == 2; }},
        {"mobile", kSectionPicture, [](Settings&) {}, [](SettingsPageUi& u) { return u.bandwidth->child(1); },
         [](Settings& s) { s.bandwidth = 1000; },
         [](SettingsPageUi& u) {
             // Segment 1 stands for 1000; the note under the control is checked along with the
             // selection.
             return selected(u.bandwidth) == 1 &&
                    u.bandwidth_note->text() == "At most 1 Mbit/s: up to about 450 MB an hour";
         }},
        {"fiber", kSectionPicture, [](Settings&) {}, [](SettingsPageUi& u) { return u.bandwidth->child(3); },
         [](Settings& s) { s.bandwidth = 10000; }, [](SettingsPageUi& u) { return selected(u.bandwidth) == 3; }},
        {"no limit", kSectionPicture, [](Settings& s) { s.bandwidth = 3000; },
         [](SettingsPageUi& u) { return u.bandwidth->child(0); }, [](Settings& s) { s.bandwidth = 0; },
         [](SettingsPageUi& u) {
             return selected(u.bandwidth) == 0 &&
                    u.bandwidth_note->text() == "Set by the picture priority; nothing holds it back";
         }},
        {"autostart", kSectionGeneral, [](Settings&) {}, [](SettingsPageUi& u) { return u.autostart; },
         [](Settings& s) { s.autostart = true; }, [](SettingsPageUi& u) { return checked(u.autostart); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        // With no file at the start, the file after the click can hold only what the click wrote;
        // the settings from before are never saved.
        std::filesystem::remove(folder.file("settings.conf"));
        settings = Settings{};
        c.before(settings);
        stored.reset();
        open(c.section);
        Settings expected = settings;
        c.change(expected);

        // The control is fetched from the page now shown, since each case opens a new App with new
        // widgets.
        click(c.control(ui()));
        advance_ms(20);
        EXPECT_EQ(app->settings, expected);
        // Only the changed field is written: the file had none of the others.
        EXPECT_EQ(on_disk(), expected);

        // reopen reads the file back, so a passing shows_it proves the change survived on disk and
        // not only in memory.
        reopen(c.section);
        EXPECT_TRUE(c.shows_it(ui()));
    }
}

// Bandwidth 2000 matches none of the segment values 0, 1000, 3000 and 10000 and lands on segment
// 3, while -5 lands on segment 0 with the no-limit note. Port 0 leaves the field empty. Only "tr"
// and "en" select segments 1 and 2; anything else, including "", selects 0.
TEST_F(SettingsPage, ControlsStartFromTheEffectiveSettings) {
    const struct {
        std::string language;
        int32_t bandwidth;
        uint16_t port;
        int language_option;
        int bandwidth_option;
        const char* bandwidth_note;
        const char* port_text;
    } cases[] = {
        {"tr", 1000, 5000, 1, 1, "At most 1 Mbit/s: up to about 450 MB an hour", "5000"},
        {"en", 3000, 65535, 2, 2, "At most 3 Mbit/s: up to about 1.3 GB an hour", "65535"},
        // Only the exact codes choose a language.
        {"TR", 2000, 0, 0, 3, "At most 10 Mbit/s: up to about 4.5 GB an hour", ""},
        {"tr-TR", -5, 1, 0, 0, "Set by the picture priority; nothing holds it back", "1"},
        {"", 10000, 80, 0, 3, "At most 10 Mbit/s: up to about 4.5 GB an hour", "80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language + " " + std::to_string(c.bandwidth));
        app.reset();
        set_language("en");  // the page reads the setting, whatever the interface speaks
        settings = Settings{};
        settings.language = c.language;
        settings.bandwidth = c.bandwidth;
        settings.port = c.port;
        open(kSectionGeneral);
        EXPECT_EQ(selected(ui().language), c.language_option);
        EXPECT_EQ(selected(ui().bandwidth), c.bandwidth_option);
        EXPECT_EQ(ui().bandwidth_note->text(), c.bandwidth_note);
        EXPECT_EQ(ui().port->text(), c.port_text);
        // The placeholder does not depend on the stored port: it is the same for 0, 1 and 65535.
        EXPECT_EQ(ui().port->placeholder_text(), "47800");
    }
}

// ---------------------------------------------------------------- the port

TEST_F(SettingsPage, PortFieldTakesOnlyPortsInRangeAndIsWrittenOnEnter) {
    settings.port = 5000;
    // A saved 5000 gives the first "not before Enter" check a known value to find.
    ASSERT_TRUE(settings.save(folder.path()));
    open(kSectionNetwork);
    const struct {
        const char* typed;
        const char* field;
        uint16_t port;
    } cases[] = {
        {"8080", "8080", 8080},
        {"0", "0", 0},
        {"65535", "65535", 65535},
        // Out of range: the default port, never the low 16 bits (4464, 34463).
        {"70000", "70000", 0},
        {"99999", "99999", 0},
        {"1", "1", 1},
        {"00443", "00443", 443},
        // Only digits, at most five.
        {"8a0-8 0", "8080", 8080},
        {"1234567", "12345", 12345},
        {"", "", 0},
    };
    // Holds what the previous Enter stored, so each case checks that typing alone left the file
    // unchanged.
    uint16_t written = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Cases run in order on one App. "00443" keeps its zeros in the field but stores 443.
        // "8a0-8 0" loses every non-digit and becomes 8080, and "1234567" stops at 12345.
        type_port(c.typed);
        EXPECT_EQ(ui().port->text(), c.field);
        // The in-memory setting follows the field on every keystroke, before anything is written.
        EXPECT_EQ(app->settings.port, c.port);
        EXPECT_EQ(on_disk().port, written);  // not before Enter
        key(SDLK_RETURN);
        EXPECT_EQ(on_disk().port, c.port);
        EXPECT_TRUE(toast_shows("Saved"));
        written = c.port;
    }
    // The port is typed but not confirmed, and reopen drops the App without pressing Enter, so the
    // file keeps the 0 from the empty last case.
    type_port("2222");
    reopen(kSectionNetwork);
    EXPECT_EQ(app->settings.port, 0);  // Enter was not pressed
    EXPECT_EQ(ui().port->text(), "");
}

TEST_F(SettingsPage, AnEditedPortIsWrittenWhenThePageIsLeftOrTheInterfaceRebuilt) {
    settings.port = 5000;
    open(kSectionNetwork);
    const struct {
        const char* name;
        std::function<void(App&)> leave;
    } ways[] = {
        {"another page", [](App& a) { a.show_page(kPageConnect); }},
        {"rebuild", [](App& a) { a.rebuild_ui(); }},
    };
    // Each way types a different port, so the value found on disk can only have come from that
    // way's own write.
    uint16_t port = 6000;
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        // The settings page is shown again each time because the previous way left it.
        app->show_page(kPageSettings);
        app->show_settings_section(kSectionNetwork);
        advance_ms(20);
        type_port(std::to_string(port));
        // Before leaving, the typed port must not be on disk yet.
        EXPECT_NE(on_disk().port, port);
        w.leave(*app);
        EXPECT_EQ(on_disk().port, port);
        // After the write, the App no longer marks an edit as pending.
        EXPECT_FALSE(app->port_edit_pending);
        ++port;
    }
}

// ---------------------------------------------------------------- language

TEST_F(SettingsPage, LanguageSwitchRebuildsTheInterfaceInTurkishAndShowsTheSettingsAgain) {
    open(kSectionGeneral);
    kit::Obj* old_screen = app->home.screen;
    // Segment 1 of the language control stands for "tr".
    click(ui().language->child(1));
    // The rebuild waits until the click was handled.
    EXPECT_EQ(app->home.screen, old_screen);
    // The setting is already in the file although the interface has not been rebuilt yet.
    EXPECT_EQ(on_disk().language, "tr");
    advance_ms(20);
    // After the deferred step, the home screen is a new object and is the one the display shows.
    ASSERT_NE(app->home.screen, old_screen);
    EXPECT_EQ(display().active_screen(), app->home.screen);
    EXPECT_EQ(app->home.current_page, kPageSettings);
    // The rebuild returns to the settings page at the section that was open, with the language
    // control now on segment 1.
    EXPECT_TRUE(shown(ui().sections[kSectionGeneral]));
    EXPECT_EQ(selected(ui().language), 1);
    // dump() holds the text of the whole rebuilt interface: the translated labels must be there
    // and the English autostart label gone.
    const std::string turkish = dump();
    for (const char* text : {"Ayarlar", "Genel", "Dil", "Sistem", "Bilgisayarla birlikte başlat"})
        EXPECT_NE(turkish.find(text), std::string::npos) << text;
    EXPECT_EQ(turkish.find("Start with the computer"), std::string::npos);

    // Back to English, from the rebuilt page.
    click(ui().language->child(2));
    advance_ms(20);
    EXPECT_EQ(on_disk().language, "en");
    EXPECT_EQ(app->home.current_page, kPageSettings);
    const std::string english = dump();
    EXPECT_NE(english.find("Start with the computer"), std::string::npos);
    EXPECT_EQ(english.find("Ayarlar"), std::string::npos);
}

TEST_F(SettingsPage, ARebuildKeepsTheSectionShown) {
    open(kSectionNetwork);
    app->rebuild_ui();
    advance_ms(20);
    // The section index survives the rebuild. Exactly one section is shown and one tab checked:
    // the network one.
    EXPECT_EQ(app->settings_section, kSectionNetwork);
    for (int i = 0; i < kSettingsSectionCount; ++i) {
        EXPECT_EQ(shown(ui().sections[static_cast<size_t>(i)]), i == kSectionNetwork) << i;
        EXPECT_EQ(checked(ui().tabs[static_cast<size_t>(i)]), i == kSectionNetwork) << i;
    }
}

// ---------------------------------------------------------------- sections

TEST_F(SettingsPage, OneSectionShowsAtATimeAndItsTabIsMarked) {
    window.resize(900, 200);  // short enough for the page to scroll
    open(kSectionGeneral);
    const struct {
        int asked;
        int shown;
    } cases[] = {{3, 3}, {5, 5}, {-1, 0}, {6, 0}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        display().update_layout();
        // Scrolling down first, and asserting that it moved, makes the later check of scroll_y
        // against 0 prove that switching sections scrolls back to the top.
        ui().scroller->scroll_by(0, -40);
        ASSERT_NE(ui().scroller->scroll_y(), 0);
        app->show_settings_section(c.asked);
        display().update_layout();
        EXPECT_EQ(app->settings_section, c.shown);
        EXPECT_EQ(ui().scroller->scroll_y(), 0);
        for (int i = 0; i < kSettingsSectionCount; ++i) {
            const auto k = static_cast<size_t>(i);
            EXPECT_EQ(shown(ui().sections[k]), i == c.shown) << i;
            EXPECT_EQ(checked(ui().tabs[k]), i == c.shown) << i;
            // The chosen tab's label takes theme::text, and every other label takes theme::icon.
            EXPECT_EQ(ui().tab_labels[k]->get_style_text_color(), i == c.shown ? theme::text : theme::icon) << i;
        }
    }
    // A tab click reaches the same state as calling show_settings_section.
    click(ui().tabs[kSectionAbout]);
    EXPECT_EQ(app->settings_section, kSectionAbout);
    EXPECT_TRUE(shown(ui().sections[kSectionAbout]));
}

// ---------------------------------------------------------------- failures

TEST_F(SettingsPage, AFailedSaveShowsTheToastAndKeepsTheChangeForThisRun) {
    TempDir xdg;
    ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.path().c_str());
    // The configuration folder lies under a file: nothing can be written there.
    remote::test::write_file(folder.file("blocker"), "");
    options.config_dir = folder.file("blocker/qev-connect");
    const struct {
        const char* name;
        int section;
        std::function<Obj*(SettingsPageUi&)> control;
        std::function<bool(const Settings&)> kept;
        const char* toast;
    } cases[] = {
        {"approval (saved with a restart)", kSectionSecurity, [](SettingsPageUi& u) { return u.approval; },
         [](const Settings& s) { return !s.ask_consent; }, "Settings could not be saved"},
        {"autostart (written only)", kSectionGeneral, [](SettingsPageUi& u) { return u.autostart; },
         [](const Settings& s) { return s.autostart; }, "Settings could not be saved"},
        // Told after the rebuild, in the new language.
        {"language", kSectionGeneral, [](SettingsPageUi& u) { return u.language->child(1); },
         [](const Settings& s) { return s.language == "tr"; }, "Ayarlar kaydedilemedi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        // The language case switches the process's language, so each case starts in English again.
        set_language("en");
        settings = Settings{};
        open(c.section);
        click(c.control(ui()));
        advance_ms(20);
        EXPECT_TRUE(toast_shows(c.toast)) << app->overlay.toast_label->text();
        // The in-memory settings keep the change even though the file could not be written.
        EXPECT_TRUE(c.kept(app->settings));
    }
}

// ---------------------------------------------------------------- autostart

TEST_F(SettingsPage, AutostartSwitchWritesAndRemovesTheEntry) {
    TempDir xdg;
    ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.path().c_str());
    // The entry lives in the autostart folder under XDG_CONFIG_HOME.
    const std::string entry = xdg.file("autostart/qev-connect.desktop");
    open(kSectionGeneral);

    click(ui().autostart);
    EXPECT_TRUE(exists(entry));
    // The entry's command line must end with these two flags.
    EXPECT_NE(remote::test::read_file(entry).find(" --listen --background\n"), std::string::npos);
    EXPECT_TRUE(on_disk().autostart);

    click(ui().autostart);
    EXPECT_FALSE(checked(ui().autostart));
    EXPECT_FALSE(exists(entry));
    EXPECT_FALSE(app->settings.autostart);
    EXPECT_FALSE(on_disk().autostart);

    // An App that starts with the setting on writes the entry again.
    settings.autostart = true;
    // The entry was removed above, so finding it again proves start() wrote it from the setting
    // alone.
    app.reset();
    start();
    EXPECT_TRUE(exists(entry));
}

TEST_F(SettingsPage, AutostartThatCannotBeWrittenPutsTheSwitchBackAndStoresNothing) {
    TempDir xdg;
    ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.path().c_str());
    // A regular file where the autostart folder should be makes creating that folder fail.
    remote::test::write_file(xdg.file("autostart"), "a file where the folder goes");
    open(kSectionGeneral);

    click(ui().autostart);
    // The switch is put back off, the setting stays false and the error text shows in the toast.
    EXPECT_FALSE(checked(ui().autostart));
    EXPECT_FALSE(app->settings.autostart);
    EXPECT_TRUE(toast_shows("cannot create the autostart folder"));
    // The settings file was never created: a failed autostart stores nothing.
    EXPECT_FALSE(exists(folder.file("settings.conf")));
}

// ---------------------------------------------------------------- opening addresses

// A stand-in for the desktop's opener, found first on PATH: it sends the
// count and each argument it got, one a line, into a pipe the test reads.
// The opener never starts as root: a test run by root acts as another user
// (acting()) where it opens something.
class FakeOpener {
public:
    // Builds the pipe and the script in a scratch folder, puts that folder first on PATH and opens
    // the reading end before any click, so the script's write finds a reader waiting.
    FakeOpener() {
        fifo_ = dir_.file("seen");
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        remote::test::give_to_nobody(dir_.path());
        remote::test::give_to_nobody(fifo_);
        const std::string script = dir_.file("xdg-open");
        // printf repeats its format for every argument, so one address gives two lines: "1" and
        // the address. The pipe path sits in single quotes for the shell.
        remote::test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + fifo_ + "'\n");
        chmod(script.c_str(), 0755);
        const char* old = std::getenv("PATH");
        // An unset PATH falls back to /usr/bin:/bin behind the scratch folder. ScopedEnv is held
        // by pointer because its value is only known here, after dir_ exists.
        path_ = std::make_unique<ScopedEnv>("PATH", (dir_.path() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
        listen();
    }
    ~FakeOpener() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The lines of one run of the opener; empty when none ran in time.
    std::vector<std::string> next() {
        std::string text;
        // The 20 s limit covers the whole wait, not each read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll just goes round to the deadline check again.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[512];
            // The end is non-blocking, so a read with no data returns -1 and the loop polls again.
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // An end of file before any text only means no writer has come yet, so the loop keeps
            // waiting. Once text has arrived, an end of file marks the end of that run.
            if (n == 0 && !text.empty()) break;  // the opener closed its end
        }
        // A fresh end waits for the next run instead of reporting this one's close.
        listen();
        std::vector<std::string> lines;
        std::istringstream in(text);
        // getline splits at each newline; the script's final newline adds no empty last line.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    void listen() {
        if (fd_ >= 0) ::close(fd_);
        // Opening a FIFO for reading with O_NONBLOCK succeeds at once even with no writer, so
        // setting up never blocks. O_CLOEXEC keeps this end out of processes the App starts.
        fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }

    TempDir dir_;
    std::string fifo_;
    std::unique_ptr<ScopedEnv> path_;
    int fd_ = -1;
};

TEST_F(SettingsPage, OpenButtonsHandTheFolderAndTheWebSiteToTheOpener) {
    FakeOpener opener;
    open(kSectionAbout);
    for (const auto& [button, address] : {std::pair{ui().folder_button, "file://" + folder.path()},
                                          std::pair{ui().website_button, std::string("https://") + QEV_WEB_HOST}}) {
        {
            // The click happens inside the EffectiveUser scope, which ends before the test waits
            // on the pipe.
            remote::test::EffectiveUser user;
            click(button);
        }
        // Exactly one argument arrives: the address is never split and nothing is put before it.
        EXPECT_EQ(opener.next(), (std::vector<std::string>{"1", address}));
    }
}

// Root's opener would be a file manager or browser of root's on the user's
// display: as root both buttons start nothing.
TEST_F(SettingsPage, AsRootTheOpenButtonsStartNothing) {
    // The case only has meaning when the process runs as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string marker = dir.file("ran");
    // The script only creates a marker file, so its absence afterwards shows it never ran.
    remote::test::write_file(dir.file("xdg-open"), "#!/bin/sh\ntouch '" + marker + "'\n");
    ::chmod(dir.file("xdg-open").c_str(), 0755);
    ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
    open(kSectionAbout);
    click(ui().folder_button);
    click(ui().website_button);
    std::string error;
    // Called directly, the function also refuses and names the reason in the error.
    EXPECT_FALSE(open_with_system("https://example.org/", error));
    EXPECT_NE(error.find("not as root"), std::string::npos) << error;
    EXPECT_FALSE(exists(marker));
}

TEST(FolderUrl, NamesTheFolderWhateverItsNameHolds) {
    const struct {
        // Across the cases, a backslash becomes a slash, a space %20, '#' %23, '?' %3F and '%'
        // %25, so a literal "%20" stays distinct as "%2520". Bytes above ASCII are written one by
        // one as uppercase hex.
        std::string path, url;
    } cases[] = {
        {"/home/ada/.config/qev-connect", "file:///home/ada/.config/qev-connect"},
        {"/home/ada\\qev", "file:///home/ada/qev"},
        {"/home/a b/#1?x%20", "file:///home/a%20b/%231%3Fx%2520"},
        {"/home/ay\xC5\x9F" "e", "file:///home/ay%C5%9Fe"},
    };
    for (const auto& c : cases) EXPECT_EQ(folder_url(c.path), c.url) << c.path;
}

TEST(OpenWithSystem, AnAddressIsOneArgumentAndOnlyWebAndFileAddressesGo) {
    FakeOpener opener;
    TempDir scratch;
    std::string error;
    // No shell reads it: the text arrives as it is, and nothing it names runs.
    const std::string odd = "file://" + scratch.path() + "/a b;touch " + scratch.path() + "/ran$(id)`id`";
    remote::test::give_to_nobody(scratch.path());
    // The call runs as another user when the test is root, since open_with_system refuses root.
    remote::test::EffectiveUser user;
    ASSERT_TRUE(open_with_system(odd, error)) << error;
    EXPECT_EQ(opener.next(), (std::vector<std::string>{"1", odd}));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));

    // Refused: plain http, an option-like "--help", the javascript: and ftp: schemes, the empty
    // string, and https or file addresses holding a line feed or carriage return. Each refusal
    // must also fill the error.
    for (const std::string refused :
         {"http://example.org", "--help", "javascript:alert(1)", "ftp://x", "", "https://a\nb", "file:///a\rb"}) {
        error.clear();
        EXPECT_FALSE(open_with_system(refused, error)) << refused;
        EXPECT_FALSE(error.empty()) << refused;
    }
}

}  // namespace
}  // namespace remote::ui::test
