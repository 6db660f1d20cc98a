// The viewer's transfer engine and the host's file service talking over a
// real connection on 127.0.0.1, and the engine against scripted hosts that
// misbehave.
#include "files/file_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "files/file_service.h"
#include "files/fs_helpers.h"
#include "tests/files/transfer_fixture.h"
#include "tests/support/temp_dir.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using test::FileSession;
using test::SessionOptions;
using test::TempDir;
using test::read_file;
using test::write_file;

// Upper bound in milliseconds for every wait in this file, 60 seconds, so a transfer that hangs
// fails its test instead of blocking the run.
constexpr int kWaitMs = 60000;

// Reports whether any name at any depth below `folder` contains ".qevpart" anywhere, not just at
// the end, so "k.bin (2).qevpart" also counts.
bool has_partial(const std::string& folder) {
    std::error_code ec;
    // The error_code overloads end the walk without throwing; a folder that does not exist or
    // cannot be read yields false.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".qevpart") != std::string::npos) return true;
    }
    return false;
}

// A host folder and a viewer folder, with a session between them.
class FileTransferTest : public ::testing::Test {
protected:
    // Each test gets two fresh temporary folders; their paths are copied into strings so tests can
    // build paths with `+`.
    void SetUp() override {
        host_dir = host_tmp.path();
        viewer_dir = viewer_tmp.path();
    }
    // Tests call this after they have set up options, files or environment. A second call
    // constructs the new FileSession before the old one is destroyed, so two sessions briefly
    // exist at once.
    void start(SessionOptions options = {}) { session = std::make_unique<FileSession>(std::move(options)); }
    // The reference points into the current session, so it is valid only after start() and until
    // the session is reset or replaced.
    FileTransfer& engine() { return session->transfer(); }

    // Waits for one job to end and returns its last state. An id of 0 means download() queued
    // nothing, so it is flagged first. On a timeout the returned job is default-constructed, and
    // the caller's state check then fails too.
    TransferJob finish(int32_t id) {
        TransferJob job;
        EXPECT_NE(id, 0);
        EXPECT_TRUE(session->wait_job(id, job, kWaitMs)) << "job " << id << " did not finish";
        return job;
    }

    // All jobs, once none is queued or running.
    std::vector<TransferJob> settle() {
        // Polls job snapshots until none is Queued or Running and returns the last one taken;
        // after a timeout that snapshot may still hold unfinished jobs. The change counter is read
        // here only because jobs() requires it.
        std::vector<TransferJob> jobs;
        EXPECT_TRUE(test::wait_until(
            [&] {
                uint64_t changes = 0;
                jobs = engine().jobs(changes);
                return std::none_of(jobs.begin(), jobs.end(), [](const TransferJob& j) {
                    return j.state == TransferState::Queued || j.state == TransferState::Running;
                });
            },
            kWaitMs));
        return jobs;
    }

    // Members are destroyed in reverse order, so `session` goes before both temp folders: the
    // engine and service stop before their folders are deleted under them.
    TempDir host_tmp;
    TempDir viewer_tmp;
    std::string host_dir;
    std::string viewer_dir;
    std::unique_ptr<FileSession> session;
};

// ------------------------------------------------------------- listings

class RemoteListingTest : public FileTransferTest {
protected:
    // Builds a home folder with mixed-case names and sets HOME and XDG_CONFIG_HOME before start(),
    // so the service runs with these values when it resolves "" and "~desktop".
    void SetUp() override {
        FileTransferTest::SetUp();
        home = host_dir + "/home";
        fs::create_directories(home + "/Desktop/notes");
        fs::create_directories(home + "/zeta");
        write_file(home + "/B.txt", "bb");
        write_file(home + "/a.txt", "a");
        write_file(home + "/Desktop/todo.txt", "todo");
        home_env = std::make_unique<test::EnvSetting>("HOME", home.c_str());
        config_env = std::make_unique<test::EnvSetting>("XDG_CONFIG_HOME", (home + "/.config").c_str());
        start();
    }
    // Undoes SetUp in reverse: the session ends before the environment variables are restored, so
    // the service never runs under the restored values.
    void TearDown() override {
        session.reset();
        config_env.reset();
        home_env.reset();
    }

    // Folders get a trailing '/', so the expected lists also check the folder flag and not just
    // the name.
    static std::vector<std::string> names(const RemoteListing& listing) {
        std::vector<std::string> out;
        for (const FileEntry& e : listing.entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
        return out;
    }

    std::string home;
    std::unique_ptr<test::EnvSetting> home_env;
    std::unique_ptr<test::EnvSetting> config_env;
};

// The expected order puts folders before files and ignores case within each group: "a.txt" comes
// before "B.txt". entries[3] is B.txt, whose two bytes "bb" give size 2. The expected path is
// canonicalised because the temp folder's path may go through a symlink.
TEST_F(RemoteListingTest, HomeIsListedSortedWithSizes) {
    RemoteListing listing;
    ASSERT_TRUE(engine().list_remote("", listing)) << listing.error;
    EXPECT_EQ(listing.path, fs::canonical(home).string());
    EXPECT_EQ(names(listing), (std::vector<std::string>{"Desktop/", "zeta/", "a.txt", "B.txt"}));
    EXPECT_EQ(listing.entries[3].size, 2u);
    EXPECT_GT(listing.entries[3].mtime, 0u);
}

// The alias works bare, with a trailing '/' and with a trailing '\', and each spelling lists the
// same Desktop folder.
TEST_F(RemoteListingTest, DesktopAliasIsListed) {
    for (const std::string& alias : {std::string("~desktop"), std::string("~desktop/"), std::string("~desktop\\")}) {
        RemoteListing listing;
        ASSERT_TRUE(engine().list_remote(alias, listing)) << listing.error;
        EXPECT_EQ(listing.path, fs::canonical(home + "/Desktop").string()) << alias;
        EXPECT_EQ(names(listing), (std::vector<std::string>{"notes/", "todo.txt"})) << alias;
    }
}

// The root's contents differ between machines, so the test checks only the sort order and two
// folders that any POSIX system has.
TEST_F(RemoteListingTest, RootIsTheRootFolder) {
    RemoteListing listing;
    ASSERT_TRUE(engine().list_remote("/", listing)) << listing.error;
    EXPECT_EQ(listing.path, "/");
    EXPECT_TRUE(std::is_sorted(listing.entries.begin(), listing.entries.end(), entry_less));
    const std::vector<std::string> got = names(listing);
    EXPECT_NE(std::find(got.begin(), got.end(), "tmp/"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "etc/"), got.end());
}

// Asks for a listing of a folder with five more entries than kMaxListEntries and expects exactly
// kMaxListEntries back, still sorted. This shows the cap cuts the list rather than refusing it.
TEST_F(RemoteListingTest, ALargeFolderIsCappedOnTheWire) {
    const std::string big = host_dir + "/big";
    fs::create_directory(big);
    for (std::size_t i = 0; i < kMaxListEntries + 5; ++i) {
        const std::string path = big + "/f" + std::to_string(i);
        // Empty files are enough here, since only the number of entries matters.
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Polled like the interface's file pane.
    const uint32_t id = engine().request_list(big);
    RemoteListing listing;
    // request_list returns at once with an id; take_listing stays false until the reply for that
    // id has arrived.
    ASSERT_TRUE(test::wait_until([&] { return engine().take_listing(id, listing); }, kWaitMs));
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(listing.entries.size(), kMaxListEntries);
    EXPECT_TRUE(std::is_sorted(listing.entries.begin(), listing.entries.end(), entry_less));
    EXPECT_FALSE(engine().take_listing(id, listing));  // handed out once
}

// A file given as a folder fails with "not a folder", and the error echoes the path as given, not
// canonicalised. Turning `allowed` off makes the host refuse, and the listing comes back with no
// entries.
TEST_F(RemoteListingTest, FailuresAndRefusalsComeBackAsErrors) {
    RemoteListing listing;
    EXPECT_FALSE(engine().list_remote(home + "/a.txt", listing));
    EXPECT_EQ(listing.error, "not a folder");
    EXPECT_EQ(listing.path, home + "/a.txt");
    session->allowed = false;
    EXPECT_FALSE(engine().list_remote(home, listing));
    EXPECT_EQ(listing.error, "not allowed in this session");
    EXPECT_TRUE(listing.entries.empty());
}

// ------------------------------------------------------ files both ways

class FileTransferSizeTest : public FileTransferTest, public ::testing::WithParamInterface<std::size_t> {};

// Each size writes different bytes because the seed is size + 1. The target folder "in" does not
// exist yet, so the download must create it. folder_names shows that no partial file is left next
// to the result.
TEST_P(FileTransferSizeTest, DownloadArrivesWhole) {
    start();
    const std::size_t size = GetParam();
    write_file(host_dir + "/data.bin", test::pattern_bytes(size, static_cast<uint32_t>(size) + 1));
    const int32_t id = engine().download(host_dir + "/data.bin", false, viewer_dir + "/in");
    TransferJob job = finish(id);
    ASSERT_EQ(job.state, TransferState::Done) << job.error;
    EXPECT_EQ(job.direction, TransferJob::kDownload);
    EXPECT_EQ(job.name, "data.bin");
    EXPECT_EQ(job.final_path, viewer_dir + "/in/data.bin");
    EXPECT_EQ(job.size, size);
    EXPECT_EQ(job.transferred, size);
    EXPECT_EQ(test::sha256_of_file(job.final_path), test::sha256_of_file(host_dir + "/data.bin"));
    EXPECT_EQ(test::folder_names(viewer_dir + "/in"), std::vector<std::string>{"data.bin"});
}

// upload() returns how many jobs it queued rather than a job id, so the job is found through
// settle(). The upload uses seed size + 2 so its bytes differ from the download case.
TEST_P(FileTransferSizeTest, UploadArrivesWhole) {
    start();
    const std::size_t size = GetParam();
    write_file(viewer_dir + "/data.bin", test::pattern_bytes(size, static_cast<uint32_t>(size) + 2));
    ASSERT_EQ(engine().upload(viewer_dir + "/data.bin", host_dir + "/up"), 1);
    std::vector<TransferJob> jobs = settle();
    ASSERT_EQ(jobs.size(), 1u);
    const TransferJob& job = jobs[0];
    ASSERT_EQ(job.state, TransferState::Done) << job.error;
    EXPECT_EQ(job.direction, TransferJob::kUpload);
    EXPECT_EQ(job.final_path, host_dir + "/up/data.bin");
    EXPECT_EQ(job.size, size);
    EXPECT_EQ(job.transferred, size);
    EXPECT_EQ(test::sha256_of_file(host_dir + "/up/data.bin"), test::sha256_of_file(viewer_dir + "/data.bin"));
    EXPECT_EQ(test::folder_names(host_dir + "/up"), std::vector<std::string>{"data.bin"});
}

// The middle sizes sit on either side of 65536 bytes, the piece size seen in the cancel test: one
// byte short, exact, and one byte over. 0 checks an empty file and 10 MiB checks a long run of
// pieces.
INSTANTIATE_TEST_SUITE_P(Sizes, FileTransferSizeTest,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                           std::size_t{65537}, std::size_t{10 * 1024 * 1024}));

// 3 × 65536 + 10 = 196618 bytes travel as four pieces: three of 65536 bytes and one of 10. Each
// step bumps the change counter, giving at least eight changes per transfer in either direction.
TEST_F(FileTransferTest, ProgressIsCountedPieceByPiece) {
    start();
    const std::size_t size = 3 * 65536 + 10;
    write_file(host_dir + "/a.bin", test::pattern_bytes(size, 3));
    write_file(viewer_dir + "/b.bin", test::pattern_bytes(size, 4));
    uint64_t before = 0;
    engine().jobs(before);
    TransferJob down = finish(engine().download(host_dir + "/a.bin", false, viewer_dir));
    ASSERT_EQ(down.state, TransferState::Done) << down.error;
    uint64_t after_download = 0;
    engine().jobs(after_download);
    // Added, running, size known, four pieces, done.
    EXPECT_GE(after_download - before, 8u);
    engine().upload(viewer_dir + "/b.bin", host_dir);
    std::vector<TransferJob> jobs = settle();
    ASSERT_EQ(jobs.back().state, TransferState::Done) << jobs.back().error;
    uint64_t after_upload = 0;
    engine().jobs(after_upload);
    EXPECT_GE(after_upload - after_download, 8u);
    // Clearing finished jobs empties the list and is itself a change, so a view polling the
    // counter sees the list shrink.
    engine().clear_finished();
    uint64_t cleared = 0;
    EXPECT_TRUE(engine().jobs(cleared).empty());
    EXPECT_GT(cleared, after_upload);
}

// Each side already has report.pdf, so each copy lands as "report (2).pdf". The number goes before
// the extension, and the file that was there first keeps its content.
TEST_F(FileTransferTest, TakenNamesGetANumberBothWays) {
    start();
    write_file(host_dir + "/report.pdf", "host copy");
    write_file(viewer_dir + "/report.pdf", "viewer copy");

    TransferJob down = finish(engine().download(host_dir + "/report.pdf", false, viewer_dir));
    ASSERT_EQ(down.state, TransferState::Done) << down.error;
    EXPECT_EQ(down.final_path, viewer_dir + "/report (2).pdf");
    EXPECT_EQ(read_file(viewer_dir + "/report.pdf"), "viewer copy");
    EXPECT_EQ(read_file(down.final_path), "host copy");

    engine().upload(viewer_dir + "/report.pdf", host_dir);
    std::vector<TransferJob> jobs = settle();
    ASSERT_EQ(jobs.back().state, TransferState::Done) << jobs.back().error;
    EXPECT_EQ(jobs.back().final_path, host_dir + "/report (2).pdf");
    EXPECT_EQ(read_file(host_dir + "/report.pdf"), "host copy");
    EXPECT_EQ(read_file(host_dir + "/report (2).pdf"), "viewer copy");
}

// Each side already holds files named like the partial file the transfer would use. The test
// checks that they survive unchanged and that each finished file appears beside them under its
// plain name.
TEST_F(FileTransferTest, FilesNamedLikePartialFilesAreLeftAlone) {
    start();
    write_file(host_dir + "/x.bin", "from host");
    write_file(viewer_dir + "/x.bin.qevpart", "viewer's own");
    write_file(viewer_dir + "/y.bin", "from viewer");
    write_file(host_dir + "/y.bin.qevpart", "host's own");
    fs::create_directory(host_dir + "/up");
    write_file(host_dir + "/up/y.bin.qevpart", "host's own");

    TransferJob down = finish(engine().download(host_dir + "/x.bin", false, viewer_dir));
    ASSERT_EQ(down.state, TransferState::Done) << down.error;
    EXPECT_EQ(read_file(viewer_dir + "/x.bin"), "from host");
    EXPECT_EQ(read_file(viewer_dir + "/x.bin.qevpart"), "viewer's own");

    engine().upload(viewer_dir + "/y.bin", host_dir + "/up");
    std::vector<TransferJob> jobs = settle();
    ASSERT_EQ(jobs.back().state, TransferState::Done) << jobs.back().error;
    EXPECT_EQ(read_file(host_dir + "/up/y.bin"), "from viewer");
    EXPECT_EQ(read_file(host_dir + "/up/y.bin.qevpart"), "host's own");
    EXPECT_EQ(test::folder_names(host_dir + "/up"), (std::vector<std::string>{"y.bin", "y.bin.qevpart"}));
    EXPECT_EQ(test::folder_names(viewer_dir), (std::vector<std::string>{"x.bin", "x.bin.qevpart", "y.bin"}));
}

// Four ways to fail, none of which may leave a file. A folder downloaded as a file fails on the
// host with "is a folder". A local file that does not exist fails with "cannot read" plus its
// path. With `allowed` off, the host refuses both directions.
TEST_F(FileTransferTest, RefusalsAndHostErrorsFailTheJob) {
    start();
    write_file(host_dir + "/a.txt", "a");
    write_file(viewer_dir + "/b.txt", "b");
    fs::create_directory(host_dir + "/folder");

    TransferJob folder = finish(engine().download(host_dir + "/folder", false, viewer_dir));
    EXPECT_EQ(folder.state, TransferState::Failed);
    EXPECT_EQ(folder.error, "is a folder");

    engine().upload(viewer_dir + "/missing.txt", host_dir);
    std::vector<TransferJob> jobs = settle();
    EXPECT_EQ(jobs.back().state, TransferState::Failed);
    EXPECT_EQ(jobs.back().error, "cannot read " + viewer_dir + "/missing.txt");

    session->allowed = false;
    TransferJob refused = finish(engine().download(host_dir + "/a.txt", false, viewer_dir));
    EXPECT_EQ(refused.state, TransferState::Failed);
    EXPECT_EQ(refused.error, "not allowed in this session");
    engine().upload(viewer_dir + "/b.txt", host_dir);
    jobs = settle();
    EXPECT_EQ(jobs.back().state, TransferState::Failed);
    EXPECT_EQ(jobs.back().error, "not allowed in this session");

    EXPECT_EQ(test::folder_names(viewer_dir), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(test::folder_names(host_dir), (std::vector<std::string>{"a.txt", "folder"}));
}

// ---------------------------------------------------------------- folders

void make_tree(const std::string& root) {
    fs::create_directories(root + "/empty");
    fs::create_directories(root + "/sub/deeper/emptier");
    fs::create_directories(root + "/sub/also empty");
    write_file(root + "/top.txt", "top");
    write_file(root + "/sub/zero", "");
    write_file(root + "/sub/piece.bin", test::pattern_bytes(65537, 11));
    write_file(root + "/sub/deeper/leaf.bin", test::pattern_bytes(200000, 12));
}

// Because viewer/tree exists, the tree lands in "tree (2)". The folder job's name is the host
// folder's name, a '/', two spaces and the file count in brackets: "tree/  (4)". Its size is
// 265540. The digest comparison includes the empty folders, so they must be created too.
TEST_F(FileTransferTest, AFolderTreeDownloadsWithItsEmptyFolders) {
    start();
    make_tree(host_dir + "/tree");
    fs::create_directory(viewer_dir + "/tree");  // taken: the download gets a folder of its own
    const int32_t id = engine().download(host_dir + "/tree", true, viewer_dir);
    std::vector<TransferJob> jobs = settle();
    TransferJob folder;
    ASSERT_TRUE(session->find_job(id, folder));
    ASSERT_EQ(folder.state, TransferState::Done) << folder.error;
    EXPECT_EQ(folder.name, "tree/  (4)");
    EXPECT_EQ(folder.final_path, viewer_dir + "/tree (2)");
    EXPECT_EQ(folder.size, 3u + 65537u + 200000u);
    EXPECT_EQ(test::tree_digest(viewer_dir + "/tree (2)"), test::tree_digest(host_dir + "/tree"));
    EXPECT_TRUE(test::folder_names(viewer_dir + "/tree").empty());

    // The per-file jobs are named by their local path, starting with the numbered folder "tree
    // (2)", not with the host's "tree".
    std::set<std::string> names;
    for (const TransferJob& job : jobs) {
        if (job.id == id) continue;
        EXPECT_EQ(job.state, TransferState::Done) << job.name << ": " << job.error;
        names.insert(job.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"tree (2)/top.txt", "tree (2)/sub/zero", "tree (2)/sub/piece.bin",
                                            "tree (2)/sub/deeper/leaf.bin"}));
}

// upload() returns 4, one job per file; folders count for nothing. dest has no "tree" yet, so the
// job names keep the plain name.
TEST_F(FileTransferTest, AFolderTreeUploadsWithItsFiles) {
    start();
    make_tree(viewer_dir + "/tree");
    fs::create_directory(host_dir + "/dest");
    EXPECT_EQ(engine().upload(viewer_dir + "/tree", host_dir + "/dest"), 4);
    std::vector<TransferJob> jobs = settle();
    std::set<std::string> names;
    for (const TransferJob& job : jobs) {
        EXPECT_EQ(job.state, TransferState::Done) << job.name << ": " << job.error;
        names.insert(job.name);
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"tree/top.txt", "tree/sub/zero", "tree/sub/piece.bin", "tree/sub/deeper/leaf.bin"}));
    // Files carry their folders along; the message set has no way to make a
    // folder that holds no file, so empty folders stay behind.
    std::map<std::string, std::string> expected;
    // The expected host tree is the viewer tree with its "dir" entries dropped, then each folder
    // that holds a file added back.
    for (const auto& [path, digest] : test::tree_digest(viewer_dir + "/tree")) {
        if (digest == "dir") continue;
        expected[path] = digest;
        // "sub/deeper/leaf.bin" adds "sub/deeper" and then "sub". "sub/deeper/emptier" holds no
        // file and so is not added back.
        for (fs::path up = fs::path(path).parent_path(); !up.empty(); up = up.parent_path()) {
            expected[up.string()] = "dir";
        }
    }
    const std::map<std::string, std::string> got = test::tree_digest(host_dir + "/dest/tree");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.at("sub/deeper/leaf.bin"), test::sha256_of_file(viewer_dir + "/tree/sub/deeper/leaf.bin"));
}

// ------------------------------------------------- cancels and drop-outs

TEST_F(FileTransferTest, CancellingARunningDownloadLeavesNothing) {
    start();
    write_file(host_dir + "/big.bin", test::pattern_bytes(4 * 1024 * 1024, 5));
    write_file(host_dir + "/after.txt", "after");
    // The gate holds back the viewer's FileData messages that match this test. While it holds one,
    // the job is mid-transfer with exactly one 65536-byte piece counted, as the checks below show.
    session->viewer_gate.arm([](const Message& m) { return m.type == static_cast<uint8_t>(MessageType::FileData); });
    const int32_t id = engine().download(host_dir + "/big.bin", false, viewer_dir);
    ASSERT_TRUE(session->viewer_gate.wait_holding(kWaitMs));
    TransferJob running;
    ASSERT_TRUE(session->find_job(id, running));
    EXPECT_EQ(running.state, TransferState::Running);
    EXPECT_EQ(running.transferred, 65536u);
    // The cancel is issued while the gate holds the next piece. Releasing the gate then lets the
    // worker see the cancellation and end the job.
    engine().cancel(id);
    session->viewer_gate.release();
    TransferJob job = finish(id);
    EXPECT_EQ(job.state, TransferState::Cancelled);
    EXPECT_EQ(job.error, "");
    // The job shows as cancelled at once; the worker then removes the partial file.
    EXPECT_TRUE(test::wait_until([&] { return test::folder_names(viewer_dir).empty(); }, kWaitMs));

    // The session goes on.
    TransferJob next = finish(engine().download(host_dir + "/after.txt", false, viewer_dir));
    ASSERT_EQ(next.state, TransferState::Done) << next.error;
    EXPECT_EQ(test::folder_names(viewer_dir), std::vector<std::string>{"after.txt"});
}

// First, a probe checks that claim_partial_file can mark a file on this file system; if it cannot,
// the test is skipped. The probe is deleted right away so it does not show up in later folder
// listings.
TEST_F(FileTransferTest, PartialFilesAreMarkedAndAKilledViewersLeftoverGoes) {
    {
        const int fd = ::open((viewer_dir + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const bool marks = claim_partial_file(fd);
        ::close(fd);
        ASSERT_EQ(::unlink((viewer_dir + "/probe").c_str()), 0);
        if (!marks) GTEST_SKIP() << "the file system here keeps no extended attributes";
    }
    start();
    // A viewer killed while downloading k.bin left its marked partial file
    // (its lock went with it); a file only named like one is someone else's.
    {
        // Stands in for a killed viewer's leftover: a partial file with the mark, held open by no
        // running transfer.
        const int fd = ::open((viewer_dir + "/k.bin.qevpart").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(claim_partial_file(fd));
        ::close(fd);
    }
    // This name only looks like a partial file and carries no mark, so nothing below may remove
    // it.
    write_file(viewer_dir + "/k.bin (2).qevpart", "not ours");
    write_file(host_dir + "/k.bin", test::pattern_bytes(4 * 1024 * 1024, 7));

    session->viewer_gate.arm([](const Message& m) { return m.type == static_cast<uint8_t>(MessageType::FileData); });
    const int32_t id = engine().download(host_dir + "/k.bin", false, viewer_dir);
    ASSERT_TRUE(session->viewer_gate.wait_holding(kWaitMs));
    // The running download writes a marked partial file, which no clean-up takes.
    EXPECT_EQ(test::folder_names(viewer_dir), (std::vector<std::string>{"k.bin (2).qevpart", "k.bin.qevpart"}));
    // The test needs only a positive length from getxattr, so 16 bytes of buffer is enough.
    char value[16];
    EXPECT_GT(::getxattr((viewer_dir + "/k.bin.qevpart").c_str(), "user.qev-connect.partial", value, sizeof value), 0);
    EXPECT_EQ(remove_stale_partial_files(viewer_dir + "/k.bin", ".qevpart"), 0);
    session->viewer_gate.release();

    TransferJob job = finish(id);
    ASSERT_EQ(job.state, TransferState::Done) << job.error;
    EXPECT_EQ(test::folder_names(viewer_dir), (std::vector<std::string>{"k.bin", "k.bin (2).qevpart"}));
    EXPECT_EQ(read_file(viewer_dir + "/k.bin (2).qevpart"), "not ours");
    // The finished file keeps no mark.
    EXPECT_LT(::getxattr(job.final_path.c_str(), "user.qev-connect.partial", value, sizeof value), 0);
}

// The first download is held at its first piece while the second waits in the queue. Cancelling
// the second means it never starts, and no file of its name appears.
TEST_F(FileTransferTest, CancellingAQueuedJobSkipsIt) {
    start();
    write_file(host_dir + "/big.bin", test::pattern_bytes(1024 * 1024, 5));
    write_file(host_dir + "/skipped.txt", "skipped");
    session->viewer_gate.arm([](const Message& m) { return m.type == static_cast<uint8_t>(MessageType::FileData); });
    const int32_t first = engine().download(host_dir + "/big.bin", false, viewer_dir);
    const int32_t second = engine().download(host_dir + "/skipped.txt", false, viewer_dir);
    ASSERT_TRUE(session->viewer_gate.wait_holding(kWaitMs));
    engine().cancel(second);
    session->viewer_gate.release();
    EXPECT_EQ(finish(first).state, TransferState::Done);
    TransferJob skipped = finish(second);
    EXPECT_EQ(skipped.state, TransferState::Cancelled);
    EXPECT_EQ(test::folder_names(viewer_dir), std::vector<std::string>{"big.bin"});
}

// Big enough that the host's inbox and the socket buffers cannot take it all
// while the host's receive loop stands still.
constexpr std::size_t kStallingUpload = 64 * 1024 * 1024;

// The host gate holds the host's FileData messages, so the host stops taking pieces after it has
// created big.bin.qevpart. With 64 MiB to send, the viewer's outgoing queue passes kQueueLimit,
// which shows the engine is waiting for it to drain.
TEST_F(FileTransferTest, CancellingARunningUploadLeavesNothingOnTheHost) {
    start();
    test::write_pattern_file(viewer_dir + "/big.bin", kStallingUpload, 6);
    session->host_gate.arm([](const Message& m) { return m.type == static_cast<uint8_t>(MessageType::FileData); });
    engine().upload(viewer_dir + "/big.bin", host_dir);
    ASSERT_TRUE(session->host_gate.wait_holding(kWaitMs));
    ASSERT_EQ(test::folder_names(host_dir), std::vector<std::string>{"big.bin.qevpart"});
    // The engine waits for the queue to drain: the upload is in mid-course.
    ASSERT_TRUE(test::wait_until(
        [&] { return session->viewer().queued_bytes.load() > FileTransfer::kQueueLimit; }, kWaitMs));
    uint64_t changes = 0;
    // upload() returns a count, not an id, and this job is the only one, so it is found as the
    // first entry.
    const int32_t id = engine().jobs(changes).at(0).id;
    engine().cancel(id);
    session->host_gate.release();
    TransferJob job = finish(id);
    EXPECT_EQ(job.state, TransferState::Cancelled);
    // The cancel came mid-course, so fewer bytes than the file's size were counted.
    EXPECT_LT(job.transferred, job.size);
    // Once a later listing is answered, the host has handled the cancel.
    RemoteListing listing;
    ASSERT_TRUE(engine().list_remote(host_dir, listing)) << listing.error;
    // The host keeps the listing's folder empty: the partial big.bin.qevpart it made was removed
    // after the cancel.
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_TRUE(test::folder_names(host_dir).empty());
}

// The host end is closed while the viewer gate holds a piece. The job must fail with "connection
// lost" and its partial file must go, even though the viewer's receive loop has not moved on.
TEST_F(FileTransferTest, ADroppedConnectionDuringADownloadLeavesNothing) {
    start();
    write_file(host_dir + "/big.bin", test::pattern_bytes(4 * 1024 * 1024, 8));
    session->viewer_gate.arm([](const Message& m) { return m.type == static_cast<uint8_t>(MessageType::FileData); });
    const int32_t id = engine().download(host_dir + "/big.bin", false, viewer_dir);
    ASSERT_TRUE(session->viewer_gate.wait_holding(kWaitMs));
    ASSERT_TRUE(has_partial(viewer_dir));
    session->host().close();
    // The engine notices the end by itself while the receive loop stands still.
    TransferJob job = finish(id);
    EXPECT_EQ(job.state, TransferState::Failed);
    EXPECT_EQ(job.error, "connection lost");
    session->viewer_gate.release();
    EXPECT_TRUE(test::folder_names(viewer_dir).empty());

    // Later jobs fail at once instead of waiting.
    TransferJob later = finish(engine().download(host_dir + "/big.bin", false, viewer_dir));
    EXPECT_EQ(later.error, "connection lost");
    RemoteListing listing;
    EXPECT_FALSE(engine().list_remote(host_dir, listing));
    EXPECT_TRUE(test::folder_names(viewer_dir).empty());
}

// The viewer end is closed while the upload waits for its queue to drain. The viewer job fails.
// Once the host gate is released and the host's session has ended, the host's partial file is
// gone.
TEST_F(FileTransferTest, ADroppedConnectionDuringAnUploadLeavesNothing) {
    start();
    test::write_pattern_file(viewer_dir + "/big.bin", kStallingUpload, 9);
    session->host_gate.arm([](const Message& m) { return m.type == static_cast<uint8_t>(MessageType::FileData); });
    engine().upload(viewer_dir + "/big.bin", host_dir);
    ASSERT_TRUE(session->host_gate.wait_holding(kWaitMs));
    ASSERT_TRUE(test::wait_until(
        [&] { return session->viewer().queued_bytes.load() > FileTransfer::kQueueLimit; }, kWaitMs));
    session->viewer().close();
    std::vector<TransferJob> jobs = settle();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].state, TransferState::Failed);
    EXPECT_EQ(jobs[0].error, "connection lost");
    session->host_gate.release();
    ASSERT_TRUE(session->wait_host_ended(kWaitMs));
    EXPECT_TRUE(test::folder_names(host_dir).empty());
}

TEST_F(FileTransferTest, DestroyingTheEngineMidDownloadRemovesThePartialFile) {
    start();
    write_file(host_dir + "/big.bin", test::pattern_bytes(2 * 1024 * 1024, 10));
    {
        // A second engine on the same viewer connection: the replies go to the session's own
        // engine, so this download waits with its partial file open until the engine is destroyed
        // at the closing brace.
        FileTransfer second(session->viewer());
        // The pump feeds the fixture's engine; this one gets no reply and
        // waits with its partial file open.
        const int32_t id = second.download(host_dir + "/big.bin", false, viewer_dir);
        ASSERT_NE(id, 0);
        ASSERT_TRUE(test::wait_until([&] { return has_partial(viewer_dir); }, kWaitMs));
    }
    EXPECT_TRUE(test::folder_names(viewer_dir).empty());
}

// ------------------------------------------------------------------ TLS

TEST_F(FileTransferTest, TransfersWorkOverTls) {
    SessionOptions options;
    options.tls = true;
    start(options);
    const std::size_t size = 10 * 1024 * 1024 + 3;
    write_file(host_dir + "/down.bin", test::pattern_bytes(size, 21));
    write_file(viewer_dir + "/up.bin", test::pattern_bytes(size, 22));
    TransferJob down = finish(engine().download(host_dir + "/down.bin", false, viewer_dir));
    ASSERT_EQ(down.state, TransferState::Done) << down.error;
    EXPECT_EQ(test::sha256_of_file(down.final_path), test::sha256_of_file(host_dir + "/down.bin"));
    engine().upload(viewer_dir + "/up.bin", host_dir);
    std::vector<TransferJob> jobs = settle();
    ASSERT_EQ(jobs.back().state, TransferState::Done) << jobs.back().error;
    EXPECT_EQ(test::sha256_of_file(host_dir + "/up.bin"), test::sha256_of_file(viewer_dir + "/up.bin"));
}

// -------------------------------------------------------- hostile hosts

struct Entry {
    std::string name;
    bool is_dir;
    uint64_t size;
};

// Writes a listing reply in the order id, an empty string, path, count, then per entry: name,
// folder flag, size and mtime. cut_bytes drops bytes from the end. With 5, the last entry's 8-byte
// mtime is left with 3 bytes, so only the first two entries parse whole.
void send_listing(Connection& c, uint32_t id, const std::string& path, const std::vector<Entry>& entries,
                  std::size_t cut_bytes = 0) {
    PayloadWriter w;
    w.put_u32(id).put_string("").put_string(path).put_u32(static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) w.put_string(e.name).put_u8(e.is_dir ? 1 : 0).put_u64(e.size).put_u64(0);
    w.bytes.resize(w.bytes.size() - cut_bytes);
    c.send(MessageType::FileListReply, w.bytes);
}

// Announces the size of `announced_content` in FileBegin, then sends `sent_content` as a single
// FileData and ends with FileEnd. When the two strings differ in length, the host sends more or
// less than it announced.
void send_file(Connection& c, uint32_t id, const std::string& announced_content, const std::string& sent_content) {
    PayloadWriter begin;
    begin.put_u32(id).put_u64(announced_content.size());
    c.send(MessageType::FileBegin, begin.bytes);
    c.send(MessageType::FileData, test::data_payload(id, sent_content));
    c.send(MessageType::FileEnd, test::id_string_payload(id, ""));
}

// A host that answers from a table: listings by path, files by path.
struct ScriptedHost {
    std::map<std::string, std::vector<Entry>> folders;
    std::map<std::string, std::string> files;
    std::mutex mutex;
    std::vector<std::string> requested;  // FileGet paths
    std::vector<uint32_t> cancelled;

    void operator()(Connection& c, const Message& m) {
        PayloadReader r(m.payload);
        const uint32_t id = r.get_u32();
        if (m.type == static_cast<uint8_t>(MessageType::FileCancel)) {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled.push_back(id);
            return;
        }
        const std::string path = r.get_string();
        if (m.type == static_cast<uint8_t>(MessageType::FileList)) {
            // Unasked replies come first; the engine must not keep them.
            send_listing(c, id + 1000, path, {{"unasked", false, 1}});
            send_listing(c, id, path, folders[path]);
        } else if (m.type == static_cast<uint8_t>(MessageType::FileGet)) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                requested.push_back(path);
            }
            send_file(c, id, files[path], files[path]);
        }
    }
};

// The host lists names that are not plain names: "..", ".", "", "a/b", one with a NUL,
// "../escape", "C:\" and "/etc/passwd". Only "ok.txt" and the folder "sub" with its "fine.txt" may
// be fetched, and nothing may be written outside target/evil. The folder job counts 2 files.
TEST_F(FileTransferTest, AHostileListingWritesNothingOutsideTheTargetFolder) {
    auto host = std::make_shared<ScriptedHost>();
    // Built by concatenation, because a string literal containing '\0' would end at the NUL when
    // converted to std::string.
    const std::string zero_name = std::string("x") + '\0' + "y";
    host->folders["/srv/evil"] = {{"..", true, 0},      {".", true, 0},          {"", false, 1},
                                  {"a/b", false, 4},    {zero_name, false, 4},   {"../escape", false, 4},
                                  {"ok.txt", false, 2}, {"sub", true, 0},        {"C:\\", true, 0}};
    host->folders["/srv/evil/sub"] = {{"..", false, 4}, {"fine.txt", false, 4}, {"/etc/passwd", false, 4}};
    host->files["/srv/evil/ok.txt"] = "ok";
    host->files["/srv/evil/sub/fine.txt"] = "fine";
    SessionOptions options;
    options.scripted_host = [host](Connection& c, const Message& m) { (*host)(c, m); };
    start(options);

    const std::string target = viewer_dir + "/target";
    fs::create_directory(target);
    const int32_t id = engine().download("/srv/evil", true, target);
    std::vector<TransferJob> jobs = settle();
    for (const TransferJob& job : jobs) EXPECT_EQ(job.state, TransferState::Done) << job.name << ": " << job.error;
    TransferJob folder;
    ASSERT_TRUE(session->find_job(id, folder));
    EXPECT_EQ(folder.name, "evil/  (2)");

    EXPECT_EQ(test::folder_names(viewer_dir), std::vector<std::string>{"target"});
    // The "evil" folder inside target got no number, because target held no "evil" before.
    EXPECT_EQ(test::tree_digest(target), (std::map<std::string, std::string>{
                                             {"evil", "dir"},
                                             {"evil/ok.txt", test::sha256_of("ok")},
                                             {"evil/sub", "dir"},
                                             {"evil/sub/fine.txt", test::sha256_of("fine")},
                                         }));
    std::lock_guard<std::mutex> lock(host->mutex);
    EXPECT_EQ(std::set<std::string>(host->requested.begin(), host->requested.end()),
              (std::set<std::string>{"/srv/evil/ok.txt", "/srv/evil/sub/fine.txt"}));
}

// A drive root given in Windows form lands in a local folder named "drive". Because viewer/drive
// exists, it lands as "drive (2)". "bad:name" and "x\y" are not plain names for this host and are
// skipped. The host paths requested are joined with '\'.
TEST_F(FileTransferTest, AWindowsHostsDriveDownloadsInItsOwnGrammar) {
    auto host = std::make_shared<ScriptedHost>();
    host->folders["D:\\"] = {{"docs", true, 0}, {"a.txt", false, 1}, {"bad:name", false, 1}, {"x\\y", false, 1}};
    host->folders["D:\\docs"] = {{"b.txt", false, 2}};
    host->files["D:\\a.txt"] = "a";
    host->files["D:\\docs\\b.txt"] = "bb";
    SessionOptions options;
    options.scripted_host = [host](Connection& c, const Message& m) { (*host)(c, m); };
    start(options);
    fs::create_directory(viewer_dir + "/drive");
    const int32_t id = engine().download("D:\\", true, viewer_dir);
    TransferJob queued;
    ASSERT_TRUE(session->find_job(id, queued));
    EXPECT_EQ(queued.name, "drive/");
    std::vector<TransferJob> jobs = settle();
    for (const TransferJob& job : jobs) EXPECT_EQ(job.state, TransferState::Done) << job.name << ": " << job.error;
    TransferJob folder;
    ASSERT_TRUE(session->find_job(id, folder));
    EXPECT_EQ(folder.final_path, viewer_dir + "/drive (2)");
    EXPECT_EQ(test::tree_digest(viewer_dir + "/drive (2)"), (std::map<std::string, std::string>{
                                                                {"a.txt", test::sha256_of("a")},
                                                                {"docs", "dir"},
                                                                {"docs/b.txt", test::sha256_of("bb")},
                                                            }));
    std::lock_guard<std::mutex> lock(host->mutex);
    EXPECT_EQ(std::set<std::string>(host->requested.begin(), host->requested.end()),
              (std::set<std::string>{"D:\\a.txt", "D:\\docs\\b.txt"}));
}

// A download whose last part is "..", "." or contains a NUL, a Windows name containing ':', or
// "..\.." returns 0 and adds no job. A POSIX host's own name holding ':' and '\' downloads under
// the same name.
TEST_F(FileTransferTest, DownloadsOfNamesThatAreNoPlainNameAreNotQueued) {
    start();
    const std::vector<std::string> refused = {"/srv/..", "/srv/.", "/srv/a" + std::string(1, '\0'), "C:\\x\\a:b",
                                              "..\\.."};
    for (const std::string& path : refused) EXPECT_EQ(engine().download(path, false, viewer_dir), 0) << path;
    uint64_t changes = 0;
    EXPECT_TRUE(engine().jobs(changes).empty());
    // A POSIX host's names may hold ':' and '\'.
    write_file(host_dir + "/12:30 a\\b.txt", "colon");
    TransferJob job = finish(engine().download(host_dir + "/12:30 a\\b.txt", false, viewer_dir));
    ASSERT_EQ(job.state, TransferState::Done) << job.error;
    EXPECT_EQ(read_file(viewer_dir + "/12:30 a\\b.txt"), "colon");
}

// The host announces 5 bytes ("short") and then sends 11 ("much longer"). The job fails, the
// engine sends exactly one FileCancel, and the partial file is removed. `cancels` is atomic
// because the handler runs on another thread.
TEST_F(FileTransferTest, AHostSendingMoreThanItAnnouncedIsStopped) {
    std::atomic<int> cancels{0};
    SessionOptions options;
    options.scripted_host = [&](Connection& c, const Message& m) {
        PayloadReader r(m.payload);
        const uint32_t id = r.get_u32();
        if (m.type == static_cast<uint8_t>(MessageType::FileGet)) send_file(c, id, "short", "much longer");
        if (m.type == static_cast<uint8_t>(MessageType::FileCancel)) ++cancels;
    };
    start(options);
    TransferJob job = finish(engine().download("/srv/f.txt", false, viewer_dir));
    EXPECT_EQ(job.state, TransferState::Failed);
    EXPECT_EQ(job.error, "more data than announced");
    EXPECT_TRUE(test::wait_until([&] { return cancels.load() == 1; }, kWaitMs));
    EXPECT_TRUE(test::folder_names(viewer_dir).empty());
}

// ScriptedHost sends an unasked reply under id + 1000 before the real one. Only the reply for the
// requested id can be taken.
TEST_F(FileTransferTest, ListingRepliesAreKeptOnlyForRequestsOutstanding) {
    auto host = std::make_shared<ScriptedHost>();
    host->folders["/a"] = {{"one", false, 1}, {"two", true, 0}};
    SessionOptions options;
    options.scripted_host = [host](Connection& c, const Message& m) { (*host)(c, m); };
    start(options);
    const uint32_t id = engine().request_list("/a");
    RemoteListing listing;
    ASSERT_TRUE(test::wait_until([&] { return engine().take_listing(id, listing); }, kWaitMs));
    EXPECT_EQ(listing.entries.size(), 2u);
    // The unasked reply under id + 1000 came first and was dropped.
    EXPECT_FALSE(engine().take_listing(id + 1000, listing));
}

// Cutting 5 bytes leaves the third entry incomplete. The listing fails with "bad listing" but
// keeps the two entries that parsed whole.
TEST_F(FileTransferTest, AListingCutShortIsABadListing) {
    SessionOptions options;
    options.scripted_host = [](Connection& c, const Message& m) {
        PayloadReader r(m.payload);
        const uint32_t id = r.get_u32();
        if (m.type == static_cast<uint8_t>(MessageType::FileList)) {
            send_listing(c, id, "/a", {{"one", false, 1}, {"two", false, 2}, {"three", false, 3}}, 5);
        }
    };
    start(options);
    RemoteListing listing;
    EXPECT_FALSE(engine().list_remote("/a", listing));
    EXPECT_EQ(listing.error, "bad listing");
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[1].name, "two");
}

TEST_F(FileTransferTest, AListingIsBoundedInBytes) {
    // 200 names of 60,000 bytes fit in one frame but are far more than any
    // folder holds: the listing keeps entries only up to its byte bound.
    const std::string long_name(60000, 'n');
    SessionOptions options;
    options.scripted_host = [&](Connection& c, const Message& m) {
        PayloadReader r(m.payload);
        const uint32_t id = r.get_u32();
        if (m.type != static_cast<uint8_t>(MessageType::FileList)) return;
        std::vector<Entry> entries(200, Entry{long_name, false, 1});
        entries.push_back({"last", false, 1});
        send_listing(c, id, "/a", entries);
    };
    start(options);
    RemoteListing listing;
    ASSERT_TRUE(engine().list_remote("/a", listing)) << listing.error;
    ASSERT_FALSE(listing.entries.empty());
    std::size_t kept = 0;
    // Each kept entry costs its name length plus kListingEntryCost. The sum stays within
    // kMaxListingBytes, and adding one more long name would exceed it, so the cut fell at the last
    // entry that fit.
    for (const FileEntry& entry : listing.entries) kept += entry.name.size() + FileTransfer::kListingEntryCost;
    EXPECT_LE(kept, FileTransfer::kMaxListingBytes);
    EXPECT_GT(kept + long_name.size() + FileTransfer::kListingEntryCost, FileTransfer::kMaxListingBytes);
    EXPECT_NE(listing.entries.back().name, "last");
}

// A host whose every folder holds `files` files and one sub-folder, without
// end; names are `name_bytes` long.
struct EndlessHost {
    int files = 1;
    std::size_t name_bytes = 1;
    std::atomic<int> listed{0};

    void operator()(Connection& c, const Message& m) {
        PayloadReader r(m.payload);
        const uint32_t id = r.get_u32();
        const std::string path = r.get_string();
        if (m.type == static_cast<uint8_t>(MessageType::FileList)) {
            ++listed;
            std::vector<Entry> entries{{std::string(name_bytes, 'd'), true, 0}};
            for (int i = 0; i < files; ++i)
                entries.push_back({std::to_string(i) + std::string(name_bytes, 'f'), false, 1});
            send_listing(c, id, path, entries);
        } else if (m.type == static_cast<uint8_t>(MessageType::FileGet)) {
            send_file(c, id, "x", "x");
        }
    }
};

// In the limits, the first field is the one the "folders" case lowers to 4, the second the one the
// "files" case lowers to 3, and the third the path-byte bound. Each case lowers one and leaves the
// others loose.
TEST_F(FileTransferTest, AFolderDownloadStopsAtItsBounds) {
    // Each bound alone stops the walk; what was collected up to it is
    // fetched, and no more.
    const struct {
        const char* what;
        int files_per_folder;
        std::size_t name_bytes;
        FileTransfer::FolderLimits limits;
        std::size_t want_files;  // 0: bounded by path bytes, checked below
    } cases[] = {
        {"files, within one folder", 10, 1, {20000, 3, FileTransfer::kMaxFolderPathBytes}, 3},
        {"folders", 2, 1, {4, 100000, FileTransfer::kMaxFolderPathBytes}, 6},
        {"path bytes", 1, 200, {20000, 100000, 64 * 1024}, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto host = std::make_shared<EndlessHost>();
        host->files = test.files_per_folder;
        host->name_bytes = test.name_bytes;
        SessionOptions options;
        options.scripted_host = [host](Connection& c, const Message& m) { (*host)(c, m); };
        start(options);
        // The limits are set after start() and before the download that walks the tree.
        engine().folder_limits = test.limits;
        TempDir target;
        const int32_t id = engine().download("/srv/tree", true, target.path());
        const std::vector<TransferJob> jobs = settle();
        TransferJob folder;
        ASSERT_TRUE(session->find_job(id, folder));
        ASSERT_EQ(folder.state, TransferState::Done) << folder.error;
        std::size_t files = 0, path_bytes = 0;
        // The folder job is skipped, so only per-file jobs are counted and their names summed.
        // With 200-byte names, the sum must stay within the 64 KiB bound.
        for (const TransferJob& job : jobs) {
            if (job.id == id) continue;
            EXPECT_EQ(job.state, TransferState::Done) << job.name << ": " << job.error;
            ++files;
            // A file's job name is its local path below the target folder.
            path_bytes += job.name.size();
        }
        if (test.want_files != 0) {
            EXPECT_EQ(files, test.want_files);
        } else {
            EXPECT_GT(files, 5u);
            EXPECT_LE(path_bytes, test.limits.path_bytes);
        }
        // The folder job's name reports how many files were actually fetched, whichever bound
        // stopped the walk.
        EXPECT_EQ(folder.name, "tree/  (" + std::to_string(files) + ")");
        // Ending the session here means the next case's start() does not build a second session
        // while this one still exists.
        session.reset();
    }
}

// The job name is the local path starting from the root folder's last component: "/home/u/tree
// (2)/b" gives "tree (2)/b". A path that only shares a prefix with the root ("treetop"), or equals
// the root, gets the host path instead.
TEST(FolderFileJobName, BeginsWithTheDownloadedFoldersOwnName) {
    const struct {
        const char* root;
        const char* local;
        const char* expected;
    } cases[] = {
        {"tree", "tree/a.txt", "tree/a.txt"},                      // into the working folder ("")
        {"/tree", "/tree/sub/a.txt", "tree/sub/a.txt"},            // into "/"
        {"/home/u/tree", "/home/u/tree/a.txt", "tree/a.txt"},
        {"/home/u/tree (2)", "/home/u/tree (2)/b", "tree (2)/b"},  // a numbered folder
        {"./tree", "./tree/a", "tree/a"},
        {"/home/u/tree", "/home/u/treetop/a", "/srv/host path"},   // not inside: the host path
        {"/home/u/tree", "/home/u/tree", "/srv/host path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folder_file_job_name(c.root, c.local, "/srv/host path"), c.expected) << c.root << " " << c.local;
}

// The host ignores every message. With answer_timeout_ms at 200, the upload must fail with "no
// answer from the remote device" well inside 20 seconds. The timeout is set after start() and
// before the upload.
TEST_F(FileTransferTest, AnUploadToAHostThatNeverAnswersFails) {
    SessionOptions options;
    options.scripted_host = [](Connection&, const Message&) {};
    start(options);
    engine().answer_timeout_ms = 200;
    write_file(viewer_dir + "/a.txt", "a");
    const int64_t start_us = now_us();
    engine().upload(viewer_dir + "/a.txt", "/srv");
    std::vector<TransferJob> jobs = settle();
    EXPECT_EQ(jobs.at(0).state, TransferState::Failed);
    EXPECT_EQ(jobs.at(0).error, "no answer from the remote device");
    // 20 seconds is far below kWaitMs, so this check shows the 200 ms timeout was used rather than
    // the test's own wait bound.
    EXPECT_LT(now_us() - start_us, 20'000'000);
}

}  // namespace
}  // namespace remote
