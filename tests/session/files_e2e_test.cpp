// Files and command lines through whole sessions in one process: a real host
// session with the file and shell services (and the test doubles for the
// screen, the input and the clipboard) and a real viewer session talk over
// TLS on 127.0.0.1. The host's home folder is a temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/platform.h"
#include "files/file_service.h"
#include "files/fs_helpers.h"
#include "session/host_session.h"
#include "session/viewer_services.h"
#include "session/viewer_session.h"
#include "tests/session/doubles.h"
#include "tests/support/child_process.h"
#include "tests/support/server/test_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/system_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"
#include "transport/identity.h"

namespace remote {
namespace {

// The password the host is started with in SetUp and the one every viewer sends in connect, so
// each viewer here is admitted without a prompt unless a test sets always_ask.
constexpr const char* kPassword = "135790";
// The error text a listing and a refused command line carry when the viewer lacks the grant or
// input is blocked; expect_refused compares both against it exactly.
constexpr const char* kNotAllowed = "not allowed in this session";
// The refusal text expected when the host runs as system and nobody is signed in.
constexpr const char* kNobody = "nobody is signed in at that computer";
// Default wait of 30 s for every poll in this file, twice the 15 s default of test::eventually,
// because transfers of up to 10 MiB and shells starting up may take a while.
constexpr int kWaitMs = 30000;

using test::ScopedEnv;
using test::SystemMode;
using test::TestUser;

// Polls condition (as test::eventually) with this file's own default time.
bool eventually(const std::function<bool()>& condition, int timeout_ms = kWaitMs) {
    // Only the default time differs; the polling itself is test::eventually's.
    return test::eventually(condition, timeout_ms);
}

// Deterministic filler: the same size and seed always give the same bytes, so a test can recreate
// or compare content. Each mt19937 output is 32 bits and the cast keeps its low byte only.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Reads the whole file into memory and returns the SHA-256 as hex. An unreadable file gives
// "missing: <path>" instead, which never equals a hex digest, and two missing files at different
// paths differ too, so a missing file never passes a digest comparison.
std::string digest_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "missing: " + path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    return tls::to_hex(tls::sha256(bytes.data(), bytes.size()));
}

// Every name in a folder, with the entries of its subfolders as "sub/name".
std::set<std::string> tree_of(const std::string& folder, const std::string& prefix = std::string()) {
    // An unreadable or missing folder yields an empty set, so it compares equal to an empty
    // folder.
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.insert(prefix + name);
        // lstat rather than stat: a symbolic link to a folder is listed but not descended into, so
        // a link cannot make the walk loop or leave the tree.
        struct stat st {};
        if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string& inner : tree_of(folder + "/" + name, prefix + name + "/"))
                names.insert(inner);
        }
    }
    ::closedir(dir);
    return names;
}

// Uses lstat as tree_of does, so a symbolic link to a folder does not count as a folder.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the order of the listing, so a test can check the host's sort order with one comparison.
std::vector<std::string> names_of(const std::vector<FileEntry>& entries) {
    std::vector<std::string> names;
    for (const FileEntry& entry : entries)
        names.push_back(entry.name);
    return names;
}

// Waits until a job has ended (done, failed or cancelled) and returns it.
TransferJob finished_job(FileTransfer& transfer, int32_t id, int timeout_ms = kWaitMs) {
    // Stays default-constructed when the wait times out; the caller's checks on state then report
    // the failure.
    TransferJob result;
    // The result of eventually is ignored on purpose; done_job and the tests judge the returned
    // job's state instead.
    eventually(
        [&] {
            // jobs() writes a count into changes, which is not used here.
            uint64_t changes = 0;
            for (const TransferJob& job : transfer.jobs(changes)) {
                if (job.id == id && finished(job.state)) {
                    result = job;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return result;
}

// Bytes moved so far by a job and its state (0 and state untouched when it
// is not listed).
uint64_t transferred_of(FileTransfer& transfer, int32_t id, TransferState& state) {
    // Reads one snapshot of the job list without waiting; InterruptedTransfersLeaveNothingBehind
    // polls it until the job has moved its first bytes.
    uint64_t changes = 0;
    for (const TransferJob& job : transfer.jobs(changes)) {
        if (job.id == id) {
            state = job.state;
            return job.transferred;
        }
    }
    return 0;
}

// The processes of a session (the shell's process group leader is its
// session leader), zombies left out.
std::vector<pid_t> session_members(pid_t session) {
    std::vector<pid_t> members;
    // Walks /proc, so this works only on Linux; each numeric entry is a process.
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return members;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not whole positive numbers, such as "self" or "sys".
        if (pid <= 0 || *end != '\0')
            continue;
        // A process that ends between readdir and this read gives an empty line, which the search
        // for ')' below then skips.
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The program name sits in parentheses and may itself hold spaces or ')', so the last ')'
        // marks where the fixed fields begin. For "1234 (sleep) S 1200 1234 1200 ..." the fields
        // after ") " read state S, parent 1200, group 1234, session 1200.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long ppid = 0, pgrp = 0, sid = 0;
        fields >> state >> ppid >> pgrp >> sid;
        // Zombies (Z) and dead (X) processes have ended but are not yet reaped; leaving them out
        // lets tests wait for the session to empty without depending on reaping.
        if (sid == session && state != 'Z' && state != 'X')
            members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return members;
}

// How many processes of a session run the program with this name.
size_t members_named(pid_t session, const std::string& name) {
    size_t count = 0;
    for (const pid_t pid : session_members(session)) {
        // comm is the program name that the kernel truncates to 15 characters, so names compared
        // here must be short, as "sleep" is.
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name)
            ++count;
    }
    return count;
}

// Each test starts with a fresh temporary home and viewer folder. home is declared before
// home_env, and members are built in declaration order, so home.path() exists when HOME is pointed
// at it.
class FilesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        options.identity = test::new_test_identity();
        options.listen_address = "127.0.0.1";
        // Port 0 lets the host pick a free port; start_host reads the one chosen back from
        // status().
        options.port = 0;
        options.password = kPassword;
        options.name = "files host";
        options.encoder = "libx264";
        // A viewer identity of its own, shared by every viewer of the test through connect.
        viewer_identity = test::new_test_identity();
    }

    void TearDown() override {
        // Viewers are destroyed before the host is stopped and reset, the same order start_host
        // and the interrupt test keep.
        viewers.clear();
        if (host)
            host->stop();
        host.reset();
    }

    void start_host() {
        // Drops viewers and stops any earlier host first, so a test may call this more than once,
        // as InterruptedTransfersLeaveNothingBehind does once per case.
        viewers.clear();
        if (host)
            host->stop();
        // Each new host gets fresh doubles from factories bound to the same shared records, so
        // counts in screen, input and clipboard add up across restarts.
        host = std::make_unique<HostSession>(options, test::fake_capturer_factory(screen),
                                             test::recording_injector_factory(input),
                                             test::memory_clipboard_factory(clipboard));
        // Installs the file and shell services on the host; without this call the tests here would
        // have no files or command lines to reach.
        host->set_viewer_services(file_and_shell_services());
        std::string error;
        ASSERT_TRUE(host->start(error)) << error;
        port = host->status().port;
        ASSERT_NE(port, 0);
    }

    ViewerSession& new_viewer() {
        // unique_ptr keeps each ViewerSession at a fixed address, so references returned earlier
        // stay valid when the vector grows.
        viewers.push_back(std::make_unique<ViewerSession>());
        return *viewers.back();
    }

    bool connect(ViewerSession& v, std::string& error) {
        // Connects to the host's chosen port with a default ServerEndpoint.
        return v.connect("127.0.0.1:" + std::to_string(port), kPassword, viewer_identity, ServerEndpoint{}, error);
    }

    ViewerSession& admitted_viewer() {
        ViewerSession& v = new_viewer();
        std::string error;
        // EXPECT rather than ASSERT so the function can still return its reference; a failed
        // connect is reported and the test goes on.
        EXPECT_TRUE(connect(v, error)) << error;
        EXPECT_TRUE(v.file_transfer != nullptr);
        return v;
    }

    // A job that must end as done; returns it.
    TransferJob done_job(ViewerSession& v, int32_t id) {
        // Waits for the job to end in any state, then fails the test unless it is Done, printing
        // the job's name and error.
        const TransferJob job = finished_job(*v.file_transfer, id);
        EXPECT_EQ(job.state, TransferState::Done) << job.name << ": " << job.error;
        return job;
    }

    // Waits for a line of a command line's text that equals line exactly.
    static bool shell_has_line(ViewerSession& v, uint32_t id, const std::string& line) {
        return eventually([&] {
            ShellView view;
            if (!v.shell_view(id, 0, view))
                return false;
            std::istringstream lines(view.text);
            std::string each;
            while (std::getline(lines, each)) {
                // Terminal output ends lines with "\r\n"; getline strips only the '\n', so the
                // '\r' is dropped here before comparing.
                if (!each.empty() && each.back() == '\r')
                    each.pop_back();
                // An exact match, so the echoed command line "echo hi" never counts as the output
                // line "hi".
                if (each == line)
                    return true;
            }
            return false;
        });
    }

    // Empty when the command line has not exited within the wait, which lets callers print its
    // text on failure.
    static std::optional<ShellView> exited_view(ViewerSession& v, uint32_t id) {
        ShellView result;
        if (!eventually([&] { return v.shell_view(id, 0, result) && result.exited; }))
            return std::nullopt;
        return result;
    }

    static std::string text_of(ViewerSession& v, uint32_t id) {
        ShellView view;
        // Ignores whether the view could be read; used only to print the text beside a failing
        // check.
        v.shell_view(id, 0, view);
        return view.text;
    }

    // A command that prints "@<key>=" and the value of expression.
    static std::string say(const std::string& key, const std::string& expression) {
        // say("pid", "$$") gives "echo @'pid'=$$\r": the quotes keep the typed line from
        // containing @pid=, while the shell prints "@pid=1234". The '\r' acts as the Enter key.
        return "echo @'" + key + "'=" + expression + "\r";
    }

    // The value printed after "@<key>=" by a command made with say.
    static std::string value_in_shell(ViewerSession& v, uint32_t id, const std::string& key) {
        std::string value;
        eventually([&] {
            ShellView view;
            if (!v.shell_view(id, 0, view))
                return false;
            std::istringstream lines(view.text);
            std::string each;
            while (std::getline(lines, each)) {
                if (!each.empty() && each.back() == '\r')
                    each.pop_back();
                // The command is written as echo @'key'=..., so only its
                // output (perhaps after a prompt) holds @key=.
                const size_t at = each.find("@" + key + "=");
                if (at != std::string::npos) {
                    // Skips the "@" and the "=" around the key: for "@pid=1234", at is 0 and
                    // key.size() is 3, so the value starts at index 5 and reads "1234". The value
                    // stays empty when the wait times out.
                    value = each.substr(at + key.size() + 2);
                    return true;
                }
            }
            return false;
        });
        return value;
    }

    // Checks that files and command lines are refused to this viewer.
    void expect_refused(ViewerSession& v, const std::string& text) {
        RemoteListing listing;
        // Both kinds of service are checked: a listing must fail with exactly text and no entries,
        // and a command line must open and then exit at once carrying text as its exit_text.
        EXPECT_FALSE(v.file_transfer->list_remote(home.path(), listing));
        EXPECT_EQ(listing.error, text);
        EXPECT_TRUE(listing.entries.empty());
        const uint32_t shell = v.open_shell(80, 24);
        const std::optional<ShellView> view = exited_view(v, shell);
        ASSERT_TRUE(view.has_value()) << text_of(v, shell);
        EXPECT_EQ(view->exit_text, text);
    }

    test::TempDir home;   // the host's home folder
    test::TempDir local;  // the viewer's folder
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};

    HostOptions options;
    std::shared_ptr<test::FakeScreen> screen = std::make_shared<test::FakeScreen>();
    std::shared_ptr<test::InputRecord> input = std::make_shared<test::InputRecord>();
    std::shared_ptr<test::ClipboardRecord> clipboard = std::make_shared<test::ClipboardRecord>();
    std::unique_ptr<HostSession> host;
    uint16_t port = 0;
    std::shared_ptr<tls::Identity> viewer_identity;
    std::vector<std::unique_ptr<ViewerSession>> viewers;
};

// ---------------------------------------------------------------------------
// Listings

TEST_F(FilesEndToEnd, ListingsOfRootHomeAndDesktopAreSorted) {
    // Names in mixed case, a plain folder and a Desktop folder, so the listing shows both the
    // order of folders against files and the order of names.
    test::write_file(home.file("b.txt"), "bb");
    test::write_file(home.file("A.txt"), "a");
    ASSERT_EQ(::mkdir(home.file("zeta").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.file("Desktop").c_str(), 0755), 0);
    test::write_file(home.file("Desktop/note.txt"), "12345");
    start_host();
    ViewerSession& v = admitted_viewer();

    RemoteListing listing;
    ASSERT_TRUE(v.file_transfer->list_remote("", listing)) << listing.error;
    EXPECT_EQ(listing.path, home.path());
    // Folders come first, then files, each group in name order, as the host sorts them.
    EXPECT_EQ(names_of(listing.entries), (std::vector<std::string>{"Desktop", "zeta", "A.txt", "b.txt"}));
    EXPECT_TRUE(listing.entries[0].is_dir);
    EXPECT_EQ(listing.entries[3].size, 2u);
    EXPECT_GT(listing.entries[3].mtime, 0u);

    RemoteListing desktop;
    // "~desktop" is resolved by the host to the Desktop folder inside its home.
    ASSERT_TRUE(v.file_transfer->list_remote("~desktop", desktop)) << desktop.error;
    EXPECT_EQ(desktop.path, home.file("Desktop"));
    ASSERT_EQ(names_of(desktop.entries), std::vector<std::string>{"note.txt"});
    EXPECT_EQ(desktop.entries[0].size, 5u);

    RemoteListing root;
    ASSERT_TRUE(v.file_transfer->list_remote("/", root)) << root.error;
    EXPECT_EQ(root.path, "/");
    const std::vector<std::string> names = names_of(root.entries);
    EXPECT_NE(std::find(names.begin(), names.end(), "tmp"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "usr"), names.end());
    // The root listing's content depends on the machine, so only two common folders, the order and
    // the entry cap are checked.
    EXPECT_TRUE(std::is_sorted(root.entries.begin(), root.entries.end(), entry_less));
    EXPECT_LE(root.entries.size(), kMaxListEntries);

    RemoteListing missing;
    EXPECT_FALSE(v.file_transfer->list_remote(home.file("no-such-folder"), missing));
    EXPECT_FALSE(missing.error.empty());
}

TEST_F(FilesEndToEnd, AListingStopsAtTheEntryCap) {
    ASSERT_EQ(::mkdir(home.file("many").c_str(), 0755), 0);
    // Five more empty files than the cap allows; O_CLOEXEC keeps the descriptors out of any child
    // process while they are open.
    for (size_t i = 0; i < kMaxListEntries + 5; ++i) {
        const int fd = ::open(home.file("many/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    start_host();
    ViewerSession& v = admitted_viewer();
    RemoteListing listing;
    ASSERT_TRUE(v.file_transfer->list_remote(home.file("many"), listing)) << listing.error;
    // Exactly the cap comes back, and still sorted, so the host cuts off the listing rather than
    // failing it.
    EXPECT_EQ(listing.entries.size(), kMaxListEntries);
    EXPECT_TRUE(std::is_sorted(listing.entries.begin(), listing.entries.end(), entry_less));
}

// ---------------------------------------------------------------------------
// Transfers

TEST_F(FilesEndToEnd, FilesOfEverySizeGoBothWaysUnchanged) {
    // Covers empty, one byte, one below, at and one above 65536, and 10 MiB, so each edge around
    // that size and a long transfer are exercised both ways.
    const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, 10 * 1024 * 1024};
    ASSERT_EQ(::mkdir(home.file("out").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.file("in").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(local.file("down").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(local.file("up").c_str(), 0755), 0);
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "f" + std::to_string(sizes[i]) + ".bin";
        // Different seeds for the two sides (i + 1 and i + 100), so an upload cannot pass by
        // matching the downloaded copy.
        test::write_file(home.file("out/" + name), random_bytes(sizes[i], static_cast<unsigned>(i + 1)));
        test::write_file(local.file("up/" + name), random_bytes(sizes[i], static_cast<unsigned>(i + 100)));
    }
    start_host();
    ViewerSession& v = admitted_viewer();

    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        const int32_t down = v.file_transfer->download(home.file("out/" + name), false, local.file("down"));
        ASSERT_NE(down, 0);
        const TransferJob got = done_job(v, down);
        EXPECT_EQ(got.final_path, local.file("down/" + name));
        EXPECT_EQ(got.size, size);
        EXPECT_EQ(got.transferred, size);
        EXPECT_EQ(digest_of(local.file("down/" + name)), digest_of(home.file("out/" + name)));

        // upload returns how many jobs it queued, one for a single file; its id is taken as the
        // last job listed.
        ASSERT_EQ(v.file_transfer->upload(local.file("up/" + name), home.file("in")), 1);
        uint64_t changes = 0;
        const int32_t up = v.file_transfer->jobs(changes).back().id;
        const TransferJob sent = done_job(v, up);
        EXPECT_EQ(sent.final_path, home.file("in/" + name));
        EXPECT_EQ(sent.transferred, size);
        EXPECT_EQ(digest_of(home.file("in/" + name)), digest_of(local.file("up/" + name)));
    }
    // Nothing but the finished files on either side.
    EXPECT_EQ(tree_of(local.file("down")), tree_of(home.file("out")));
    // Equal trees show that nothing beyond the finished files, such as a partial file, is left in
    // either target folder.
    EXPECT_EQ(tree_of(home.file("in")), tree_of(local.file("up")));
}

TEST_F(FilesEndToEnd, TakenNamesGetTheNextNumber) {
    // A local report.txt already exists, so each download must choose a new name rather than
    // overwrite it.
    test::write_file(home.file("report.txt"), "from the host");
    test::write_file(local.file("report.txt"), "already here");
    ASSERT_EQ(::mkdir(home.file("in").c_str(), 0755), 0);
    test::write_file(home.file("in/report.txt"), "host copy");
    start_host();
    ViewerSession& v = admitted_viewer();

    for (int n = 2; n <= 3; ++n) {
        // Two downloads into the same folder: the first becomes "report (2).txt", the second
        // "report (3).txt", since (2) is then taken.
        const int32_t down = v.file_transfer->download(home.file("report.txt"), false, local.path());
        const TransferJob got = done_job(v, down);
        const std::string expected = local.file("report (" + std::to_string(n) + ").txt");
        EXPECT_EQ(got.final_path, expected);
        EXPECT_EQ(test::read_file(expected), "from the host");
    }
    EXPECT_EQ(test::read_file(local.file("report.txt")), "already here");

    ASSERT_EQ(v.file_transfer->upload(local.file("report.txt"), home.file("in")), 1);
    uint64_t changes = 0;
    const TransferJob sent = done_job(v, v.file_transfer->jobs(changes).back().id);
    // On the host the existing in/report.txt keeps its content and the upload is renamed in the
    // same way.
    EXPECT_EQ(sent.final_path, home.file("in/report (2).txt"));
    EXPECT_EQ(test::read_file(home.file("in/report (2).txt")), "already here");
    EXPECT_EQ(test::read_file(home.file("in/report.txt")), "host copy");
}

TEST_F(FilesEndToEnd, FolderTreesGoBothWays) {
    ASSERT_EQ(::mkdir(home.file("tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.file("tree/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.file("tree/sub/deeper").c_str(), 0755), 0);
    // Empty folders at two depths and an empty file check that a tree without files in some
    // branches is still copied whole.
    ASSERT_EQ(::mkdir(home.file("tree/empty").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.file("tree/sub/empty too").c_str(), 0755), 0);
    test::write_file(home.file("tree/top.bin"), random_bytes(70000, 1));
    test::write_file(home.file("tree/sub/mid.bin"), random_bytes(1, 2));
    test::write_file(home.file("tree/sub/deeper/low.bin"), random_bytes(200000, 3));
    test::write_file(home.file("tree/sub/deeper/zero.bin"), "");
    start_host();
    ViewerSession& v = admitted_viewer();

    // The true argument asks for the folder as a whole; the id returned is only one job, so the
    // loop below waits until every listed job has ended.
    const int32_t down = v.file_transfer->download(home.file("tree"), true, local.path());
    ASSERT_NE(down, 0);
    done_job(v, down);
    ASSERT_TRUE(eventually([&] {
        uint64_t changes = 0;
        for (const TransferJob& job : v.file_transfer->jobs(changes))
            if (!finished(job.state))
                return false;
        return true;
    }));
    const std::set<std::string> tree = tree_of(home.file("tree"));
    EXPECT_EQ(tree_of(local.file("tree")), tree);
    EXPECT_TRUE(is_folder(local.file("tree/empty")));
    EXPECT_TRUE(is_folder(local.file("tree/sub/empty too")));
    for (const std::string& name : tree) {
        if (!is_folder(home.file("tree/" + name))) {
            EXPECT_EQ(digest_of(local.file("tree/" + name)), digest_of(home.file("tree/" + name))) << name;
        }
    }

    // Back up to another host folder: every file arrives in its place.
    ASSERT_EQ(::mkdir(home.file("back").c_str(), 0755), 0);
    const int queued = v.file_transfer->upload(local.file("tree"), home.file("back"));
    // Four files in the tree (top.bin, mid.bin, low.bin and zero.bin) give four queued uploads;
    // empty folders add none.
    EXPECT_EQ(queued, 4);
    uint64_t changes = 0;
    for (const TransferJob& job : v.file_transfer->jobs(changes))
        if (job.direction == TransferJob::kUpload)
            done_job(v, job.id);
    // Only files are compared on the way back; the empty folders are checked on the download side
    // above.
    for (const std::string& name : tree) {
        if (!is_folder(home.file("tree/" + name))) {
            EXPECT_EQ(digest_of(home.file("back/tree/" + name)), digest_of(home.file("tree/" + name))) << name;
        }
    }
}

// How a transfer in the middle is interrupted.
enum class Interrupt { Cancel, HostStops };

struct InterruptCase {
    bool download;
    Interrupt how;
    const char* label;
};

TEST_F(FilesEndToEnd, InterruptedTransfersLeaveNothingBehind) {
    // A 512 MiB sparse file takes little disk space yet long enough to transfer that the job can
    // be interrupted midway.
    const off_t kBig = off_t{512} * 1024 * 1024;
    const InterruptCase cases[] = {
        {true, Interrupt::Cancel, "download cancelled"},
        {false, Interrupt::Cancel, "upload cancelled"},
        {true, Interrupt::HostStops, "download, host stops"},
        {false, Interrupt::HostStops, "upload, host stops"},
    };
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh folders per case, so each case's before-and-after trees are independent of the
        // earlier ones.
        test::TempDir host_side;
        test::TempDir viewer_side;
        const std::string source = c.download ? host_side.file("big.bin") : viewer_side.file("big.bin");
        remote::test::make_sparse_file(source, kBig);
        // A file that only looks like a partial file belongs to someone else.
        const std::string target_folder = c.download ? viewer_side.path() : host_side.path();
        test::write_file(target_folder + "/big.bin" + FileService::kPartSuffix, "not ours");
        // Taken after the foreign partial file is written, so it must still be there in the trees
        // compared afterwards.
        const std::set<std::string> host_before = tree_of(host_side.path());
        const std::set<std::string> viewer_before = tree_of(viewer_side.path());

        start_host();
        ViewerSession& v = admitted_viewer();
        int32_t id = 0;
        if (c.download) {
            id = v.file_transfer->download(source, false, viewer_side.path());
        } else {
            ASSERT_EQ(v.file_transfer->upload(source, host_side.path()), 1);
            uint64_t changes = 0;
            id = v.file_transfer->jobs(changes).back().id;
        }
        ASSERT_NE(id, 0);
        TransferState state = TransferState::Queued;
        // Waits until some bytes have moved, so the interruption hits a running transfer rather
        // than a queued one.
        ASSERT_TRUE(eventually([&] { return transferred_of(*v.file_transfer, id, state) > 0; }));
        ASSERT_EQ(state, TransferState::Running);
        if (c.how == Interrupt::Cancel)
            v.file_transfer->cancel(id);
        else
            host->stop();

        const TransferJob job = finished_job(*v.file_transfer, id);
        if (c.how == Interrupt::Cancel) {
            EXPECT_EQ(job.state, TransferState::Cancelled) << job.error;
        } else {
            EXPECT_EQ(job.state, TransferState::Failed);
            EXPECT_FALSE(job.error.empty());
        }
        // Fewer bytes than the file holds proves the interruption came before the end.
        EXPECT_LT(job.transferred, static_cast<uint64_t>(kBig));
        EXPECT_TRUE(eventually([&] {
            return tree_of(host_side.path()) == host_before && tree_of(viewer_side.path()) == viewer_before;
        })) << "files left behind";
        EXPECT_EQ(test::read_file(target_folder + "/big.bin" + FileService::kPartSuffix), "not ours");
        // Each case closes its own viewers and host, so the next start_host begins from nothing.
        viewers.clear();
        host->stop();
        host.reset();
    }
}

// ---------------------------------------------------------------------------
// Command lines

TEST_F(FilesEndToEnd, ACommandsOutputAppearsAndExitGivesItsCode) {
    start_host();
    ViewerSession& v = admitted_viewer();
    const uint32_t id = v.open_shell(80, 24);
    v.shell_input(id, "echo hi\r");
    EXPECT_TRUE(shell_has_line(v, id, "hi")) << text_of(v, id);
    // The shell's exit code 3 shows up in the text as "[exited, code 3]", while exit_text stays
    // empty for an ordinary end.
    v.shell_input(id, "exit 3\r");
    const std::optional<ShellView> view = exited_view(v, id);
    ASSERT_TRUE(view.has_value()) << text_of(v, id);
    EXPECT_TRUE(view->exit_text.empty()) << view->exit_text;
    EXPECT_NE(view->text.find("[exited, code 3]"), std::string::npos) << view->text;
}

TEST_F(FilesEndToEnd, CtrlCInterruptsAndTheShellAnswersAgain) {
    start_host();
    ViewerSession& v = admitted_viewer();
    const uint32_t id = v.open_shell(80, 24);
    // Reads the shell's pid, which the test uses as the session id when counting that session's
    // processes.
    v.shell_input(id, say("pid", "$$"));
    const std::string pid = value_in_shell(v, id, "pid");
    ASSERT_FALSE(pid.empty()) << text_of(v, id);
    v.shell_input(id, "sleep 100\r");
    // Once the program is "sleep", the shell's child has made itself the
    // terminal's foreground job: before that the interrupt would reach the
    // shell instead.
    ASSERT_TRUE(eventually([&] { return members_named(std::stoi(pid), "sleep") == 1; })) << text_of(v, id);
    const int64_t start = now_us();
    // "\x03" is the Ctrl-C byte; the terminal turns it into an interrupt for the foreground job.
    v.shell_input(id, "\x03");
    // The terminal drops what was typed before it handled the interrupt, so
    // the next command goes in once the sleep has ended.
    ASSERT_TRUE(eventually([&] { return session_members(std::stoi(pid)).size() < 2; })) << text_of(v, id);
    v.shell_input(id, say("after", "$((6*7))"));
    EXPECT_EQ(value_in_shell(v, id, "after"), "42") << text_of(v, id);
    // The whole exchange must take under 60 s, well below the 100 s the sleep would run
    // uninterrupted.
    EXPECT_LT(now_us() - start, int64_t{60} * 1000 * 1000);
    ShellView view;
    ASSERT_TRUE(v.shell_view(id, 0, view));
    EXPECT_FALSE(view.exited);
}

TEST_F(FilesEndToEnd, ClosingACommandLineEndsEverythingItStarted) {
    start_host();
    ViewerSession& v = admitted_viewer();
    const uint32_t id = v.open_shell(80, 24);
    v.shell_input(id, say("pid", "$$"));
    const std::string text = value_in_shell(v, id, "pid");
    ASSERT_FALSE(text.empty()) << text_of(v, id);
    const pid_t shell = std::stoi(text);
    // One sleep in the background and one in the foreground, so the shell's session holds at least
    // three processes.
    v.shell_input(id, "sleep 1000 & sleep 1000\r");
    ASSERT_TRUE(eventually([&] { return session_members(shell).size() >= 3; })) << text_of(v, id);
    const std::vector<pid_t> started = session_members(shell);
    v.close_shell(id);
    EXPECT_TRUE(eventually([&] { return session_members(shell).empty(); }))
        << session_members(shell).size() << " processes left";
    // kill with signal 0 only checks for the process; a nonzero result means it no longer exists.
    for (pid_t pid : started)
        EXPECT_TRUE(session_members(shell).empty() || ::kill(pid, 0) != 0) << pid;
}

TEST_F(FilesEndToEnd, AFifthCommandLineIsRefused) {
    start_host();
    ViewerSession& v = admitted_viewer();
    std::vector<uint32_t> ids;
    // Each of the four is shown working before the fifth is tried, so all four are truly open when
    // the limit is reached.
    for (int i = 0; i < 4; ++i) {
        ids.push_back(v.open_shell(80, 24));
        v.shell_input(ids.back(), say("n", std::to_string(i)));
        ASSERT_EQ(value_in_shell(v, ids.back(), "n"), std::to_string(i)) << text_of(v, ids.back());
    }
    const uint32_t fifth = v.open_shell(80, 24);
    const std::optional<ShellView> view = exited_view(v, fifth);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->exit_text, "too many command lines");
    // The four go on working; after one closes another may open.
    v.shell_input(ids[3], say("still", "yes"));
    EXPECT_EQ(value_in_shell(v, ids[3], "still"), "yes");
    v.shell_input(ids[0], "exit\r");
    ASSERT_TRUE(exited_view(v, ids[0]).has_value());
    // An ended command line counts until the viewer closes it.
    v.close_shell(ids[0]);
    const uint32_t again = v.open_shell(80, 24);
    v.shell_input(again, say("again", "ok"));
    EXPECT_EQ(value_in_shell(v, again, "again"), "ok") << text_of(v, again);
}

// ---------------------------------------------------------------------------
// Permissions

TEST_F(FilesEndToEnd, WithoutTheControlGrantFilesAndCommandLinesAreRefused) {
    // always_ask makes the host wait for a consent answer before admitting anyone, within 20 s.
    options.always_ask = true;
    options.consent_timeout_s = 20;
    start_host();
    // Answers the consent request from another thread while connect runs on this one, granting
    // permissions without the control grant that files and command lines need.
    std::thread person([&] {
        if (!eventually([&] { return host->status().consent_pending; }))
            return;
        host->answer_consent(host->status().consent_id, true, Permissions{0, 1});
    });
    ViewerSession& v = new_viewer();
    std::string error;
    const bool admitted = connect(v, error);
    person.join();
    ASSERT_TRUE(admitted) << error;
    expect_refused(v, kNotAllowed);

    test::write_file(local.file("up.txt"), "x");
    // Even an upload queued by the viewer must fail with the refusal text and leave the host's
    // home empty.
    ASSERT_EQ(v.file_transfer->upload(local.file("up.txt"), home.path()), 1);
    uint64_t changes = 0;
    const TransferJob job = finished_job(*v.file_transfer, v.file_transfer->jobs(changes).back().id);
    EXPECT_EQ(job.state, TransferState::Failed);
    EXPECT_EQ(job.error, kNotAllowed);
    EXPECT_EQ(tree_of(home.path()), std::set<std::string>{});
}

TEST_F(FilesEndToEnd, BlockedInputRefusesFilesAndCommandLines) {
    start_host();
    ViewerSession& v = admitted_viewer();
    RemoteListing listing;
    // A listing succeeds before the block, so the refusal afterwards comes from blocking input and
    // not from anything else.
    ASSERT_TRUE(v.file_transfer->list_remote(home.path(), listing)) << listing.error;
    host->block_input(true);
    ASSERT_TRUE(eventually([&] { return host->status().input_blocked; }));
    expect_refused(v, kNotAllowed);
    host->block_input(false);
    ASSERT_TRUE(eventually([&] { return !host->status().input_blocked; }));
    // Unblocking restores the services for the same viewer, with no need to reconnect.
    EXPECT_TRUE(v.file_transfer->list_remote(home.path(), listing)) << listing.error;
}

// ---------------------------------------------------------------------------
// Running as system

TEST_F(FilesEndToEnd, AsSystemFilesAndCommandLinesActAsTheSignedInUser) {
    // Creating a user and acting as system need root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TestUser user("qevtestfilese2e");
    ASSERT_TRUE(user.ok()) << "useradd failed";
    test::write_file(user.home + "/mine.txt", "users file");
    ASSERT_EQ(::chown((user.home + "/mine.txt").c_str(), user.uid, user.gid), 0);
    SystemMode system(user.uid);
    ASSERT_TRUE(running_as_system());
    start_host();
    ViewerSession& v = admitted_viewer();

    RemoteListing listing;
    // An empty path means home, which as system is the signed-in user's home rather than the
    // host's HOME.
    ASSERT_TRUE(v.file_transfer->list_remote("", listing)) << listing.error;
    EXPECT_EQ(listing.path, user.home);
    const std::vector<std::string> names = names_of(listing.entries);
    EXPECT_NE(std::find(names.begin(), names.end(), "mine.txt"), names.end());

    test::write_file(local.file("gift.bin"), random_bytes(100000, 9));
    ASSERT_EQ(v.file_transfer->upload(local.file("gift.bin"), user.home), 1);
    uint64_t changes = 0;
    const TransferJob sent = done_job(v, v.file_transfer->jobs(changes).back().id);
    EXPECT_EQ(sent.final_path, user.home + "/gift.bin");
    struct stat st {};
    ASSERT_EQ(::stat((user.home + "/gift.bin").c_str(), &st), 0);
    // The uploaded file belongs to the signed-in user, not to root, showing the write happens as
    // that user.
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(digest_of(user.home + "/gift.bin"), digest_of(local.file("gift.bin")));

    // A folder the user may not write into stays untouched.
    test::TempDir closed;
    // The folder is created by root, as the test runs as root, and mode 0755 lets only its owner
    // write, so the user cannot write there and the upload must fail.
    ASSERT_EQ(::chmod(closed.path().c_str(), 0755), 0);
    ASSERT_EQ(v.file_transfer->upload(local.file("gift.bin"), closed.path()), 1);
    const TransferJob refused = finished_job(*v.file_transfer, v.file_transfer->jobs(changes).back().id);
    EXPECT_EQ(refused.state, TransferState::Failed);
    EXPECT_EQ(tree_of(closed.path()), std::set<std::string>{});

    const uint32_t id = v.open_shell(80, 24);
    // id -u run in the command line prints the user's uid, not root's 0.
    v.shell_input(id, say("uid", "$(id -u)"));
    EXPECT_EQ(value_in_shell(v, id, "uid"), std::to_string(user.uid)) << text_of(v, id);
    v.close_shell(id);
}

TEST_F(FilesEndToEnd, AsSystemWithNobodySignedInEverythingIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // No user is signed in, so both files and command lines must be refused with kNobody.
    SystemMode system(std::nullopt);
    start_host();
    ViewerSession& v = admitted_viewer();
    expect_refused(v, kNobody);
}

}  // namespace
}  // namespace remote
