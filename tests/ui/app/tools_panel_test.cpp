// The tools panel against a real host: a host session with the file and
// command-line services on loopback (its picture from a private X server,
// its home folder a temporary folder) and a viewer session connected to it,
// which the App views as the session screen would after a connect.
#include "tests/ui/app/app_fixture.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/host_session.h"
#include "session/viewer_services.h"
#include "session/viewer_session.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"
#include "tests/ui/app/host_fixture.h"
#include "transport/identity.h"
#include "ui/theme.h"
#include "ui/tools_panel.h"
#include "ui/translate.h"

namespace remote::ui::test {
namespace {

using remote::test::ScopedEnv;
using remote::test::TempDir;

constexpr const char* kPassword = "246810";

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A stand-in for the desktop's opener, found first on PATH, and the
// processes of its name that this test program started (running, or ended
// and not yet reaped: a child stays listed until its parent waits for it).
class DesktopOpener {
public:
    DesktopOpener() {
        EXPECT_EQ(::symlink(QEV_TEST_BIN_DIR "/record_args", dir_.file("xdg-open").c_str()), 0);
        const char* old = std::getenv("PATH");
        path_ = std::make_unique<ScopedEnv>("PATH", (dir_.path() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
    }
    std::vector<pid_t> started() const {
        // Threads and children may go while they are read: what is gone is skipped.
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream children(task.path() / "children");
            for (pid_t pid = 0; children >> pid;) {
                std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
                std::string name;
                if (std::getline(comm, name) && name == "xdg-open") found.push_back(pid);
            }
        }
        return found;
    }

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> path_;
};

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::string digest_of(const std::string& path) {
    if (!exists(path)) return "missing: " + path;
    const std::string bytes = remote::test::read_file(path);
    return tls::to_hex(tls::sha256(bytes.data(), bytes.size()));
}

std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    std::string resolved, error;
    std::vector<FileEntry> entries;
    if (!list_folder(folder, resolved, entries, error)) return {"unlistable: " + error};
    for (const FileEntry& e : entries) names.push_back(e.name);
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& each : lines_of(text))
        if (each == line) return true;
    return false;
}

// What the session screen gives the panel: its screen, shown.
void show_session_screen(App& app) {
    app.main_display().load_screen(app.session_screen.screen);
}

// Every label text below an object, one per line.
std::string texts_below(const kit::Obj* o) {
    std::string out;
    if (o->class_id() == kit::ClassId::Label) out += static_cast<const kit::Label*>(o)->text() + "\n";
    for (size_t i = 0; i < o->child_count(); ++i) out += texts_below(o->child(static_cast<int32_t>(i)));
    return out;
}

SDL_Event key_down(SDL_Keycode key, uint16_t mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    return e;
}

class ToolsPanelTest : public AppFixture {
protected:
    remote::test::Xvfb xvfb{320, 240};
    ScopedEnv display_env{"DISPLAY", xvfb.display().c_str()};
    TempDir remote_home;  // the host's home folder
    TempDir local;        // a folder of this computer
    ScopedEnv home_env{"HOME", remote_home.path().c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
    HostedSession hosted{kPassword};
    ViewerSession& viewer = hosted.viewer;

    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        AppFixture::SetUp();
        set_language("en");
        start();
        show_session_screen(*app);

        hosted.options.encoder = "libx264";
        ASSERT_NO_FATAL_FAILURE(hosted.start_host(factories, file_and_shell_services()));
        ASSERT_NO_FATAL_FAILURE(hosted.connect());
        ASSERT_TRUE(viewer.file_transfer != nullptr);
        app->viewer = &viewer;
        app->viewing = true;
    }
    void TearDown() override {
        AppFixture::TearDown();
        hosted.stop();
    }

    FilePane& here() { return app->tools.panes[0]; }
    FilePane& there() { return app->tools.panes[1]; }

    // Runs the App's turns until the condition holds (false after 30 s).
    bool until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            app->tick();
            kit.timer_handler();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Lists a folder of the host in the remote pane and waits for it.
    bool show_remote(const std::string& path) {
        app->load_pane(there(), path);
        return until([&] { return there().request == 0; }) && there().path == path;
    }
    // The row of a pane's entry with this name, scrolled into view.
    kit::Obj* row_of(FilePane& pane, const std::string& name) {
        for (size_t i = 0; i < pane.entries.size() && i < pane.list->child_count(); ++i) {
            if (pane.entries[i].name != name) continue;
            kit::Obj* row = pane.list->child(static_cast<int32_t>(i));
            row->scroll_to_view();
            return row;
        }
        ADD_FAILURE() << "no row " << name;
        return pane.list;
    }
    void double_click(kit::Obj* obj) {
        click(obj);
        click(obj);
    }
    // The newest job of the session's engine.
    TransferJob newest_job() {
        uint64_t changes = 0;
        const std::vector<TransferJob> jobs = viewer.file_transfer->jobs(changes);
        return jobs.empty() ? TransferJob{} : jobs.back();
    }
    // The cancel button of the transfers list's newest row.
    kit::Obj* newest_cancel_button() {
        kit::Obj* list = app->tools.transfers_list;
        return list->child(0)->child(-1);
    }
};

// ---------------------------------------------------------------- listings

TEST_F(ToolsPanelTest, TheRemotePaneListsAFolderAndOpensItsSubfolders) {
    remote::test::write_file(remote_home.file("alpha.txt"), "hello");
    remote::test::write_file(remote_home.file("Gamma.bin"), std::string(2048, 'g'));
    ASSERT_EQ(::mkdir(remote_home.file("beta").c_str(), 0755), 0);
    remote::test::write_file(remote_home.file("beta/inner.txt"), "in");

    app->open_tools_panel(kToolsFiles);
    ASSERT_TRUE(app->tools_panel_shown());
    // Both sides start in the user's home folder (the same folder here).
    ASSERT_TRUE(until([&] { return there().request == 0 && !there().path.empty(); }));
    EXPECT_EQ(there().path, remote_home.path());
    EXPECT_EQ(here().path, remote_home.path());
    const std::vector<std::string> expected = {"beta", "alpha.txt", "Gamma.bin"};
    for (FilePane* pane : {&here(), &there()}) {
        std::vector<std::string> names;
        for (const FileEntry& e : pane->entries) names.push_back(e.name);
        EXPECT_EQ(names, expected) << (pane->is_remote ? "remote" : "local");
        const std::string shown = texts_below(pane->list);
        for (const char* text : {"beta\n", "alpha.txt\n5 B\n", "Gamma.bin\n2 KB\n"})
            EXPECT_NE(shown.find(text), std::string::npos) << text << " in\n" << shown;
        EXPECT_EQ(pane->path_label->text(), remote_home.path());
    }

    // A double click on a folder of the remote side lists it.
    double_click(row_of(there(), "beta"));
    ASSERT_TRUE(until([&] { return there().request == 0 && there().path != remote_home.path(); }));
    EXPECT_EQ(there().path, remote_home.file("beta"));
    ASSERT_EQ(there().entries.size(), 1u);
    EXPECT_EQ(there().entries[0].name, "inner.txt");

    // A folder the host cannot list keeps the rows, and the footer replaces "Loading...".
    app->load_pane(there(), remote_home.file("nothing-here"));
    EXPECT_EQ(there().status_label->text(), "Loading...");
    ASSERT_TRUE(until([&] { return there().request == 0; }));
    EXPECT_EQ(there().path, remote_home.file("beta"));
    EXPECT_NE(texts_below(there().list).find("inner.txt"), std::string::npos);
    EXPECT_NE(there().status_label->text(), "Loading...");
    EXPECT_TRUE(visible(app->overlay.toast_box));
    EXPECT_FALSE(app->overlay.toast_label->text().empty());
}

TEST_F(ToolsPanelTest, TheHostsFileNamesShowTheirControlCharactersAsQuestionMarks) {
    // A name that retitles and clears a terminal, with DEL and a C1 control
    // (CSI as UTF-8), in a folder whose name recolours.
    const std::string name = "\x1b]0;OWNED\x07\x1b[2Jlist\x7f\xC2\x9B.txt";
    const std::string shown = "?]0;OWNED??[2Jlist??.txt";
    const std::string box = "box\x1b[31m";
    ASSERT_EQ(::mkdir(remote_home.file(box).c_str(), 0755), 0);
    remote::test::write_file(remote_home.file(box + "/" + name), "secret");

    app->open_tools_panel(kToolsFiles);
    app->load_pane(here(), local.path());
    ASSERT_TRUE(show_remote(remote_home.file(box)));
    EXPECT_EQ(there().path_label->text(), remote_home.file("box?[31m"));
    ASSERT_EQ(there().entries.size(), 1u);
    EXPECT_EQ(there().entries[0].name, name);
    EXPECT_TRUE(has_line(texts_below(there().list), shown)) << texts_below(there().list);

    // The copy keeps the name's bytes; the transfers list shows it as the pane does.
    click(row_of(there(), name));
    click(there().send_button);
    ASSERT_TRUE(until([&] { return newest_job().state == TransferState::Done; })) << newest_job().error;
    EXPECT_EQ(digest_of(local.file(name)), digest_of(remote_home.file(box + "/" + name)));
    EXPECT_TRUE(has_line(texts_below(app->tools.transfers_list), shown)) << texts_below(app->tools.transfers_list);
}

// ---------------------------------------------------------------- copying across

TEST_F(ToolsPanelTest, DownloadsAndUploadsArriveWhole) {
    ASSERT_EQ(::mkdir(remote_home.file("outbox").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(remote_home.file("inbox").c_str(), 0755), 0);
    remote::test::write_file(remote_home.file("outbox/payload.bin"), random_bytes(700 * 1024 + 13, 1));
    remote::test::write_file(local.file("up.bin"), random_bytes(300 * 1024 + 7, 2));

    app->open_tools_panel(kToolsFiles);
    app->load_pane(here(), local.path());
    ASSERT_TRUE(show_remote(remote_home.file("outbox")));

    // Remote to here: select the file, then the remote side's arrow.
    EXPECT_TRUE(there().send_button->has_state(kit::kStateDisabled));
    click(row_of(there(), "payload.bin"));
    EXPECT_FALSE(there().send_button->has_state(kit::kStateDisabled));
    click(there().send_button);
    ASSERT_TRUE(until([&] { return newest_job().state == TransferState::Done; })) << newest_job().error;
    EXPECT_EQ(digest_of(local.file("payload.bin")), digest_of(remote_home.file("outbox/payload.bin")));
    // The finished download shows in the folder it went to, and in the list.
    ASSERT_TRUE(until([&] { return texts_below(here().list).find("payload.bin") != std::string::npos; }));
    EXPECT_NE(texts_below(app->tools.transfers_list).find("payload.bin\n"), std::string::npos);
    // A file the other side named and filled is never handed to another
    // program: a click on the finished download starts nothing.
    DesktopOpener opener;
    click(app->tools.transfers_list->child(0));
    EXPECT_TRUE(opener.started().empty());

    // Here to remote.
    ASSERT_TRUE(show_remote(remote_home.file("inbox")));
    click(row_of(here(), "up.bin"));
    click(here().send_button);
    ASSERT_TRUE(until([&] {
        const TransferJob job = newest_job();
        return job.direction == TransferJob::kUpload && job.state == TransferState::Done;
    })) << newest_job().error;
    EXPECT_EQ(digest_of(remote_home.file("inbox/up.bin")), digest_of(local.file("up.bin")));
    ASSERT_TRUE(until([&] { return texts_below(there().list).find("up.bin") != std::string::npos; }));
}

TEST_F(ToolsPanelTest, ACopyWithoutADestinationFolderIsRefused) {
    remote::test::write_file(local.file("lonely.txt"), "x");
    app->open_tools_panel(kToolsFiles);
    // The remote pane still waits for its first listing.
    there().request = 0;
    there().path.clear();
    app->load_pane(here(), local.path());
    click(row_of(here(), "lonely.txt"));
    click(here().send_button);
    EXPECT_EQ(app->overlay.toast_label->text(), "Open a folder on the other side first.");
    EXPECT_TRUE(app->tools.panes[0].selected[0]);
    EXPECT_EQ(newest_job().id, 0);
}

TEST_F(ToolsPanelTest, ADroppedFileGoesToTheRemoteDesktop) {
    ASSERT_EQ(::mkdir(remote_home.file("Desktop").c_str(), 0755), 0);
    const std::string name = "notes $(x) 'q' 50%.txt";
    remote::test::write_file(local.file(name), random_bytes(40 * 1024, 3));
    app->send_dropped_file(local.file(name));
    EXPECT_EQ(app->overlay.toast_label->text(), "Sending to the remote desktop: " + name);
    EXPECT_TRUE(app->tools_panel_shown());
    EXPECT_EQ(app->tools.tab, kToolsFiles);
    ASSERT_TRUE(until([&] { return finished(newest_job().state); })) << newest_job().error;
    EXPECT_EQ(newest_job().state, TransferState::Done) << newest_job().error;
    EXPECT_EQ(digest_of(remote_home.file("Desktop/" + name)), digest_of(local.file(name)));
}

TEST_F(ToolsPanelTest, CancellingADownloadLeavesNoPartialFile) {
    remote::test::make_sparse_file(remote_home.file("big.bin"), off_t{1} << 30);
    app->open_tools_panel(kToolsFiles);
    app->load_pane(here(), local.path());
    ASSERT_TRUE(show_remote(remote_home.path()));
    click(row_of(there(), "big.bin"));
    click(there().send_button);
    // Cancel from the list while bytes are arriving.
    ASSERT_TRUE(until([&] {
        const TransferJob job = newest_job();
        return job.state == TransferState::Running && job.transferred > 0;
    }));
    ASSERT_TRUE(until([&] { return texts_below(app->tools.transfers_list).find(" / ") != std::string::npos; }));
    click(newest_cancel_button());
    EXPECT_EQ(newest_job().state, TransferState::Cancelled);
    // The running transfer ends and takes its partial file with it.
    ASSERT_TRUE(until([&] { return folder_names(local.path()).empty(); }))
        << "left behind: " << ::testing::PrintToString(folder_names(local.path()));
    ASSERT_TRUE(until([&] { return texts_below(app->tools.transfers_list).find("cancelled") != std::string::npos; }));
    EXPECT_LT(newest_job().transferred, uint64_t{1} << 30);
}

// ---------------------------------------------------------------- the command line

TEST_F(ToolsPanelTest, ACommandsOutputShowsAndExitStartsANewCommandLine) {
    app->open_tools_panel(kToolsCommandLine);
    const uint32_t first = app->tools.shell_id;
    ASSERT_NE(first, 0u);
    EXPECT_EQ(app->focused_input, app->tools.command_field);
    EXPECT_TRUE(visible(app->tools.output_label));
    kit::Textarea* field = app->tools.command_field;

    field->set_text("echo tools-$((6*7))");
    app->tools_key(key_down(SDLK_RETURN));
    EXPECT_EQ(field->text(), "");
    ASSERT_TRUE(until([&] { return has_line(app->tools.output_label->text(), "tools-42"); }))
        << app->tools.output_label->text();
    // The same command twice is kept once; Up brings it back.
    field->set_text("echo tools-$((6*7))");
    app->tools_key(key_down(SDLK_KP_ENTER));
    EXPECT_EQ(app->tools.history.size(), 1u);
    app->tools_key(key_down(SDLK_UP));
    EXPECT_EQ(field->text(), "echo tools-$((6*7))");
    app->tools_key(key_down(SDLK_DOWN));
    EXPECT_EQ(field->text(), "");

    // Once the command line has ended, Enter starts a new one and runs the command there.
    field->set_text("exit");
    app->tools_key(key_down(SDLK_RETURN));
    ASSERT_TRUE(until([&] { return app->tools.shell_exited; })) << app->tools.output_label->text();
    field->set_text("echo again-$((1+1))");
    app->tools_key(key_down(SDLK_RETURN));
    EXPECT_NE(app->tools.shell_id, first);
    ASSERT_TRUE(until([&] { return has_line(app->tools.output_label->text(), "again-2"); }))
        << app->tools.output_label->text();

    // The output follows new lines while the user stays at its bottom...
    field->set_text("seq 1 300");
    app->tools_key(key_down(SDLK_RETURN));
    kit::Obj* box = app->tools.output_box;
    ASSERT_TRUE(until([&] { return has_line(app->tools.output_label->text(), "300"); }));
    box->update_layout();
    EXPECT_GT(box->scroll_top(), 0);
    EXPECT_EQ(box->scroll_bottom(), 0);
    // ...and stays where the user scrolled up to.
    const kit::Area a = box->coords();
    app->scroll_under_pointer((a.x1 + a.x2) / 2, (a.y1 + a.y2) / 2, 3);
    box->update_layout();
    const int32_t scrolled = box->scroll_top();
    EXPECT_GT(box->scroll_bottom(), 23);
    field->set_text("echo more-$((3*3))");
    app->tools_key(key_down(SDLK_RETURN));
    ASSERT_TRUE(until([&] { return has_line(app->tools.output_label->text(), "more-9"); }));
    box->update_layout();
    EXPECT_EQ(box->scroll_top(), scrolled);

    // Escape only closes the panel.
    app->tools_key(key_down(SDLK_ESCAPE));
    EXPECT_FALSE(app->tools_panel_shown());
    EXPECT_EQ(app->focused_input, nullptr);
}

TEST_F(ToolsPanelTest, TheEndOfTheSessionPutsThePanelAway) {
    app->open_tools_panel(kToolsCommandLine);
    app->tools.command_field->set_text("echo one");
    app->tools_key(key_down(SDLK_RETURN));
    const size_t inputs_with_panel = app->inputs.size();
    app->finish_session("");
    EXPECT_EQ(app->tools.panel, nullptr);
    EXPECT_EQ(app->tools.command_field, nullptr);
    EXPECT_EQ(app->inputs.size(), inputs_with_panel - 1);
    EXPECT_EQ(app->focused_input, nullptr);
    EXPECT_EQ(app->tools.shell_id, 0u);
    EXPECT_TRUE(app->tools.history.empty());
    EXPECT_EQ(app->tools.transfers_seen, -1);
    // The next session builds it anew.
    app->viewing = true;
    show_session_screen(*app);
    app->open_tools_panel(kToolsFiles);
    EXPECT_TRUE(app->tools_panel_shown());
}

// ---------------------------------------------------------------- this computer's pane alone

// The panel on the session screen with no session: this computer's pane and
// the command field work without one.
class ToolsPanelAlone : public AppFixture {
protected:
    TempDir local;

    void SetUp() override {
        AppFixture::SetUp();
        set_language("en");
        start();
        show_session_screen(*app);
    }
    void TearDown() override {
        SDL_SetModState(KMOD_NONE);
        AppFixture::TearDown();
    }
    FilePane& here() { return app->tools.panes[0]; }
    void click_row(int32_t row, SDL_Keymod mods) {
        SDL_SetModState(mods);
        kit::Obj* r = here().list->child(row);
        r->scroll_to_view();
        click(r);
        SDL_SetModState(KMOD_NONE);
    }
    std::vector<int32_t> selected_rows() {
        std::vector<int32_t> rows;
        for (size_t i = 0; i < here().selected.size(); ++i)
            if (here().selected[i]) rows.push_back(static_cast<int32_t>(i));
        return rows;
    }
};

TEST_F(ToolsPanelAlone, ClicksWithShiftAndCtrlSelectRowsOfALongFolder) {
    for (int i = 0; i <= 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        remote::test::write_file(local.file(name), std::string(static_cast<size_t>(i % 3), 'x'));
    }
    app->open_tools_panel(kToolsFiles);
    app->load_pane(here(), local.path());
    // 400 rows, then the line for the rest; the footer counts them all.
    ASSERT_EQ(here().list->child_count(), 401u);
    EXPECT_EQ(static_cast<kit::Label*>(here().list->child(400))->text(), "... and 1 more");
    EXPECT_EQ(here().status_label->text(),
              "401 items  \xC2\xB7  Ctrl/Shift selects more, double click opens");

    struct Step {
        SDL_Keymod mods;
        int32_t row;
        std::vector<int32_t> selected;
        int32_t anchor;
    };
    const Step steps[] = {
        {KMOD_LSHIFT, 5, {5}, 5},  // no anchor yet: just that row
        {KMOD_RSHIFT, 8, {5, 6, 7, 8}, 5},
        {KMOD_RSHIFT, 3, {3, 4, 5}, 5},
        {KMOD_LCTRL, 9, {3, 4, 5, 9}, 9},
        {KMOD_RCTRL, 4, {3, 5, 9}, 4},
        {static_cast<SDL_Keymod>(KMOD_LCTRL | KMOD_LSHIFT), 1, {1, 2, 3, 4, 5, 9}, 4},
        {KMOD_NONE, 399, {399}, 399},
        {KMOD_LSHIFT, 397, {397, 398, 399}, 399},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("row " + std::to_string(step.row));
        advance_ms(1000);  // no double clicks
        click_row(step.row, step.mods);
        EXPECT_EQ(selected_rows(), step.selected);
        EXPECT_EQ(here().anchor, step.anchor);
        for (int32_t row : {step.row, step.anchor})
            EXPECT_EQ(here().list->child(row)->get_style_bg_opa(), here().selected[static_cast<size_t>(row)] ? 255 : 0);
    }
    // f397..f399 hold 1, 2 and 0 bytes.
    EXPECT_EQ(here().status_label->text(), "3 selected (3 B)");
    EXPECT_FALSE(here().send_button->has_state(kit::kStateDisabled));
}

TEST_F(ToolsPanelAlone, ADoubleClickIsTwoClicksOnOneRowWithinTheTime) {
    ASSERT_EQ(::mkdir(local.file("sub").c_str(), 0755), 0);
    remote::test::write_file(local.file("sub/inside.txt"), "x");
    remote::test::write_file(local.file("sub/other.txt"), "y");
    app->open_tools_panel(kToolsFiles);
    app->load_pane(here(), local.path());
    // Exactly 0.45 s apart: two single clicks.
    click_row(0, KMOD_NONE);
    advance_ms(450);
    click_row(0, KMOD_NONE);
    EXPECT_EQ(here().path, local.path());
    // Quicker: the folder opens.
    advance_ms(449);
    click_row(0, KMOD_NONE);
    EXPECT_EQ(here().path, local.file("sub"));
    // A file's double click selects it and starts nothing; a third quick
    // click is a single one again, a fourth a double one.
    DesktopOpener opener;
    click_row(1, KMOD_NONE);
    EXPECT_EQ(here().last_click_index, 1);
    click_row(1, KMOD_NONE);
    EXPECT_EQ(here().last_click_index, -1);
    EXPECT_EQ(selected_rows(), (std::vector<int32_t>{1}));
    EXPECT_EQ(here().path, local.file("sub"));
    EXPECT_TRUE(opener.started().empty());
    click_row(1, KMOD_NONE);
    EXPECT_EQ(here().last_click_index, 1);
    click_row(1, KMOD_NONE);
    EXPECT_EQ(here().last_click_index, -1);
    EXPECT_TRUE(opener.started().empty());
    // Up leaves the folder again.
    click(here().path_label->parent()->child(0)->child(3));
    EXPECT_EQ(here().path, local.path());
}

TEST_F(ToolsPanelAlone, KeysEditTheFocusedField) {
    app->open_tools_panel(kToolsCommandLine);
    kit::Textarea* field = app->tools.command_field;
    ASSERT_EQ(app->focused_input, field);
    SDL_SetClipboardText("x\r\ny");
    auto typed = [](const char* text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        std::snprintf(e.text.text, sizeof e.text.text, "%s", text);
        return e;
    };
    struct Step {
        SDL_Event event;
        const char* text;
    };
    const Step steps[] = {
        {typed("abc"), "abc"},
        {key_down(SDLK_LEFT), "abc"},
        {key_down(SDLK_BACKSPACE), "ac"},
        {key_down(SDLK_HOME), "ac"},
        {key_down(SDLK_DELETE), "c"},
        {key_down(SDLK_v, KMOD_RCTRL), "xyc"},
        {key_down(SDLK_END), "xyc"},
        {typed("\xC3\xA7"), "xyc\xC3\xA7"},
        {key_down(SDLK_RIGHT), "xyc\xC3\xA7"},
        {key_down(SDLK_BACKSPACE), "xyc"},
    };
    for (const Step& step : steps) {
        app->tools_key(step.event);
        EXPECT_EQ(field->text(), step.text);
    }
    app->tools.output_label->set_text("old output");
    app->tools_key(key_down(SDLK_l, KMOD_LCTRL));
    EXPECT_EQ(app->tools.output_label->text(), "");
    // Escape closes the panel; keys then do nothing here.
    app->tools_key(key_down(SDLK_ESCAPE));
    EXPECT_FALSE(app->tools_panel_shown());
    app->tools_key(typed("z"));
    EXPECT_EQ(field->text(), "xyc");
}

TEST_F(ToolsPanelAlone, TheToolbarButtonsToggleTheirTab) {
    app->toggle_tools(kToolsFiles);
    EXPECT_TRUE(app->tools_panel_shown());
    EXPECT_TRUE(visible(app->tools.files_view));
    EXPECT_FALSE(visible(app->tools.command_view));
    app->toggle_tools(kToolsCommandLine);
    EXPECT_TRUE(app->tools_panel_shown());
    EXPECT_TRUE(visible(app->tools.command_view));
    EXPECT_FALSE(visible(app->tools.files_view));
    app->toggle_tools(kToolsCommandLine);
    EXPECT_FALSE(app->tools_panel_shown());
    // Hidden, not gone: the folder shown stays.
    const std::string shown_path = app->tools.panes[0].path;
    app->toggle_tools(kToolsFiles);
    EXPECT_EQ(app->tools.panes[0].path, shown_path);
    EXPECT_FALSE(shown_path.empty());
}

// A file's time shows whole in its row: day, month, year, hours and minutes.
TEST_F(ToolsPanelTest, FileTimesShowWholeInThePanes) {
    struct When {
        int day, month, year, hour, minute;
    };
    const When whens[] = {{22, 9, 2026, 4, 38}, {28, 8, 2008, 20, 58}, {1, 1, 2011, 11, 11}};
    for (size_t i = 0; i < std::size(whens); ++i) {
        const std::string path = local.file("file" + std::to_string(i));
        remote::test::write_file(path, "x");
        std::tm parts{};
        parts.tm_mday = whens[i].day;
        parts.tm_mon = whens[i].month - 1;
        parts.tm_year = whens[i].year - 1900;
        parts.tm_hour = whens[i].hour;
        parts.tm_min = whens[i].minute;
        parts.tm_isdst = -1;
        const timespec times[2] = {{std::mktime(&parts), 0}, {std::mktime(&parts), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    app->open_tools_panel(kToolsFiles);
    app->load_pane(here(), local.path());
    for (size_t i = 0; i < std::size(whens); ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d", whens[i].day, whens[i].month, whens[i].year,
                      whens[i].hour, whens[i].minute);
        kit::Obj* row = row_of(here(), "file" + std::to_string(i));
        display().update_layout();
        ASSERT_EQ(row->child(-1)->class_id(), kit::ClassId::Label);
        const auto* date = static_cast<const kit::Label*>(row->child(-1));
        EXPECT_EQ(date->text(), text);
        EXPECT_EQ(date->shown_text(), text);
    }
}

// The date column holds every text a time is shown as, in the panes' font.
TEST(DateColumn, HoldsEveryDateText) {
    const kit::Font& font = theme::font_body();
    const int32_t column = date_column_width(font);
    EXPECT_GE(column, font.text_width("22.09.2026 04:38"));
    // Every day of twelve years, at hours and minutes that run through all digits.
    for (int day = 0; day < 12 * 366; ++day) {
        std::tm parts{};
        parts.tm_year = 2020 - 1900;
        parts.tm_mday = 1 + day;
        parts.tm_hour = day % 24;
        parts.tm_min = (day * 7) % 60;
        timegm(&parts);  // normalises the day of the year into a date
        char text[32];
        std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &parts);
        ASSERT_LE(font.text_width(text), column) << text;
    }
}

TEST(FormatSize, FollowsTheUnitSteps) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},        {1024, "1 KB"},
        {1'048'575, "1024 KB"}, {1'048'576, "1.0 MB"}, {1'073'741'823, "1024.0 MB"},
        {1'073'741'824, "1.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace remote::ui::test
