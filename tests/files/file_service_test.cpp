// The host's file service against a viewer driven by hand: every request is
// written as raw messages and every answer read back in order.
#include "files/file_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fs_helpers.h"
#include "tests/files/transfer_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/system_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using test::FileSession;
using test::SessionOptions;
using test::SystemMode;
using test::TempDir;
using test::TestUser;
using test::read_file;
using test::write_file;

// Upper bound on each wait for a message, a child process or a condition.
constexpr int kWaitMs = 30000;

// Holds the fields of every reply kind; parse fills only those the message type carries and leaves
// the rest at their defaults.
struct Reply {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string error;
    std::string path;    // FileListReply path, FileDone final path
    uint64_t size = 0;   // FileBegin size
    uint32_t count = 0;  // FileListReply entries
    std::vector<FileEntry> entries;
    std::string bytes;   // FileData
};

// Every payload begins with the u32 transfer id, and the rest depends on the type. Types not
// listed yield only type and id.
Reply parse(const Message& m) {
    Reply r;
    r.type = m.type;
    PayloadReader reader(m.payload);
    r.id = reader.get_u32();
    switch (static_cast<MessageType>(m.type)) {
        case MessageType::FileListReply:
            r.error = reader.get_string();
            r.path = reader.get_string();
            r.count = reader.get_u32();
            // The loop stops once the reader fails, so a truncated listing gives fewer entries
            // than count says.
            for (uint32_t i = 0; i < r.count && reader.ok; ++i) {
                FileEntry e;
                e.name = reader.get_string();
                e.is_dir = reader.get_u8() != 0;
                e.size = reader.get_u64();
                e.mtime = reader.get_u64();
                if (reader.ok) r.entries.push_back(e);
            }
            break;
        case MessageType::FileEnd: r.error = reader.get_string(); break;
        case MessageType::FileBegin: r.size = reader.get_u64(); break;
        case MessageType::FileDone:
            r.error = reader.get_string();
            r.path = reader.get_string();
            break;
        case MessageType::FileData:
            // FileData bypasses the reader: the bytes after the 4-byte id are taken raw, up to the
            // end of the payload.
            r.bytes.assign(reinterpret_cast<const char*>(m.payload.data()) + 4, m.payload.size() - 4);
            break;
        default: break;
    }
    return r;
}

class FileServiceTest : public ::testing::Test {
protected:
    // Every session in this fixture runs with engine off; tests that need other options call start
    // again with their own.
    void start(SessionOptions options = {}) {
        options.engine = false;
        session = std::make_unique<FileSession>(std::move(options));
    }
    void SetUp() override { start(); }

    // An ASSERT inside a void helper returns only from the helper, so a failed send is reported
    // while the calling test carries on.
    void send(MessageType type, const std::vector<uint8_t>& payload) { ASSERT_TRUE(session->send(type, payload)); }

    // Uses EXPECT rather than ASSERT: a missing or wrong message is reported, and a
    // default-constructed message is still parsed and returned.
    Reply expect(MessageType type) {
        Message m;
        EXPECT_TRUE(session->next_message(m, kWaitMs)) << "no " << message_type_name(type);
        EXPECT_EQ(m.type, static_cast<uint8_t>(type)) << message_type_name(m.type);
        return parse(m);
    }

    // Everything the service sent before it answered a listing request sent
    // now: the receive thread handles messages in order, so every message
    // sent before this one has been handled by then.
    std::vector<Reply> barrier() {
        // Barrier ids start above 0x7fff0000, far from the small ids the tests use, and each
        // barrier takes a new one.
        const uint32_t id = 0x7fff0000u + ++barriers;
        send(MessageType::FileList, test::id_string_payload(id, dir.path()));
        std::vector<Reply> before;
        Message m;
        // Every reply that arrives before the marked listing is collected, whatever request it
        // answers.
        while (session->next_message(m, kWaitMs)) {
            Reply r = parse(m);
            if (r.type == static_cast<uint8_t>(MessageType::FileListReply) && r.id == id) return before;
            before.push_back(r);
        }
        ADD_FAILURE() << "no answer to the barrier listing";
        return before;
    }

    // Uploads one file by hand and returns the FileDone.
    Reply upload(uint32_t id, const std::string& target, const std::string& content) {
        // The announced size is the content's length. An empty upload sends no FileData at all,
        // and the FileEnd's empty text means the viewer reports no error.
        send(MessageType::FilePut, test::put_payload(id, target, content.size()));
        if (!content.empty()) send(MessageType::FileData, test::data_payload(id, content));
        send(MessageType::FileEnd, test::id_string_payload(id, ""));
        return expect(MessageType::FileDone);
    }

    TempDir dir;
    std::unique_ptr<FileSession> session;
    int barriers = 0;
};

// A refused session answers each request kind with its own reply type, carrying the id and the
// refusal text. A refused put creates nothing, not even its parent folder.
TEST_F(FileServiceTest, RequestsAreRefusedWhenNotAllowed) {
    session->allowed = false;
    send(MessageType::FileList, test::id_string_payload(1, dir.path()));
    Reply list = expect(MessageType::FileListReply);
    EXPECT_EQ(list.id, 1u);
    EXPECT_EQ(list.error, "not allowed in this session");
    EXPECT_EQ(list.path, dir.path());
    EXPECT_EQ(list.count, 0u);

    write_file(dir.file("a.txt"), "abc");
    send(MessageType::FileGet, test::id_string_payload(2, dir.file("a.txt")));
    Reply end = expect(MessageType::FileEnd);
    EXPECT_EQ(end.id, 2u);
    EXPECT_EQ(end.error, "not allowed in this session");

    send(MessageType::FilePut, test::put_payload(3, dir.file("sub/b.txt"), 1));
    Reply done = expect(MessageType::FileDone);
    EXPECT_EQ(done.id, 3u);
    EXPECT_EQ(done.error, "not allowed in this session");
    EXPECT_EQ(done.path, "");
    EXPECT_FALSE(fs::exists(dir.file("sub")));
}

TEST_F(FileServiceTest, UploadsOpenedBeforeARefusalAreStillHandled) {
    send(MessageType::FilePut, test::put_payload(1, dir.file("kept.txt"), 5));
    send(MessageType::FileData, test::data_payload(1, "hel"));
    send(MessageType::FilePut, test::put_payload(2, dir.file("dropped.txt"), 5));
    // The barrier guarantees both puts were handled while allowed was still true, and that neither
    // has produced a reply yet.
    ASSERT_TRUE(barrier().empty());
    // The refusal is switched on only after both uploads are open, so it must apply to new
    // requests alone.
    session->allowed = false;
    send(MessageType::FileData, test::data_payload(1, "lo"));
    send(MessageType::FileEnd, test::id_string_payload(1, ""));
    Reply done = expect(MessageType::FileDone);
    EXPECT_EQ(done.id, 1u);
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(done.path, dir.file("kept.txt"));
    EXPECT_EQ(read_file(dir.file("kept.txt")), "hello");

    // Upload 2 was open before the refusal too, so its cancel is still acted on and its partial
    // file removed.
    send(MessageType::FileCancel, test::id_payload(2));
    EXPECT_TRUE(barrier().empty());  // a cancel is never answered
    // Only the finished upload is left; dropped.txt left no partial file behind.
    EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"kept.txt"});
}

// One faulty upload: the size announced, the data pieces sent, how the viewer ends it, and the
// reply expected.
struct UploadFault {
    const char* name;
    uint64_t announced;
    std::vector<std::string> pieces;
    const char* end_error;  // null: no FileEnd; "cancel": FileCancel instead
    const char* expected;   // null: no answer at all
};

class FileServiceUploadFault : public FileServiceTest, public ::testing::WithParamInterface<UploadFault> {};

// Whatever the fault, the folder ends empty, holding neither a partial file nor the target.
TEST_P(FileServiceUploadFault, LeavesNoPartialFileBehind) {
    const UploadFault& c = GetParam();
    send(MessageType::FilePut, test::put_payload(9, dir.file("target.bin"), c.announced));
    for (const std::string& piece : c.pieces) send(MessageType::FileData, test::data_payload(9, piece));
    if (c.end_error != nullptr) {
        if (std::string(c.end_error) == "cancel") {
            send(MessageType::FileCancel, test::id_payload(9));
        } else {
            send(MessageType::FileEnd, test::id_string_payload(9, c.end_error));
        }
    }
    // The barrier gathers the single answer for id 9, if there is one.
    std::vector<Reply> replies = barrier();
    if (c.expected == nullptr) {
        EXPECT_TRUE(replies.empty());
    } else {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].type, static_cast<uint8_t>(MessageType::FileDone));
        EXPECT_EQ(replies[0].id, 9u);
        EXPECT_EQ(replies[0].error, c.expected);
        EXPECT_EQ(replies[0].path, "");
    }
    EXPECT_TRUE(test::folder_names(dir.path()).empty());
    // Whatever follows for that id is ignored.
    send(MessageType::FileData, test::data_payload(9, "x"));
    send(MessageType::FileEnd, test::id_string_payload(9, ""));
    EXPECT_TRUE(barrier().empty());
    EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

// MoreThanAnnounced sends 3 + 2 = 5 bytes against 4 and is refused without any FileEnd. EndsEarly
// sends 5 of 10 bytes and then a clean end. ViewerError has its text passed back unchanged.
// Cancelled gets no answer at all.
INSTANTIATE_TEST_SUITE_P(
    Faults, FileServiceUploadFault,
    ::testing::Values(UploadFault{"MoreThanAnnounced", 4, {"hel", "lo"}, nullptr, "more data than announced"},
                      UploadFault{"EndsEarly", 10, {"hello"}, "", "file arrived incomplete"},
                      UploadFault{"ViewerError", 5, {"hel"}, "read error (file changed while sending?)",
                                  "read error (file changed while sending?)"},
                      UploadFault{"Cancelled", 5, {"hel"}, "cancel", nullptr}),
    [](const ::testing::TestParamInfo<UploadFault>& info) { return std::string(info.param.name); });

// A relative path, an empty one, a trailing slash, a last part of ".." or ".", an embedded NUL and
// a "~" prefix are each refused with the same text.
TEST_F(FileServiceTest, BadTargetPathsAreRefused) {
    const std::vector<std::string> targets = {
        "relative.txt", "", dir.path() + "/", dir.path() + "/sub/..", dir.path() + "/.",
        dir.path() + "/a" + std::string(1, '\0') + "b", "~desktops/x.txt"};
    // Ids start at 101 and go up once per target, so every reply can be matched to its request.
    uint32_t id = 100;
    for (const std::string& target : targets) {
        send(MessageType::FilePut, test::put_payload(++id, target, 1));
        Reply done = expect(MessageType::FileDone);
        EXPECT_EQ(done.id, id);
        EXPECT_EQ(done.error, "bad target path") << target;
    }
    EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

// A second upload to an existing name gets " (2)" inserted before the extension and leaves the
// first file as it was. Missing folders on the way are created.
TEST_F(FileServiceTest, UploadCreatesFoldersAndNeverOverwrites) {
    const std::string target = dir.file("new/deeper/report.pdf");
    Reply first = upload(1, target, "first");
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.path, target);
    Reply second = upload(2, target, "second");
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.path, dir.file("new/deeper/report (2).pdf"));
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(read_file(second.path), "second");
    // Exactly the two stored files remain, with no partial file left over.
    EXPECT_EQ(test::folder_names(dir.file("new/deeper")),
              (std::vector<std::string>{"report (2).pdf", "report.pdf"}));
}

TEST_F(FileServiceTest, AnEmptyUploadIsStored) {
    Reply done = upload(1, dir.file("empty"), "");
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(read_file(dir.file("empty")), "");
}

// Existing names that look like partial files are neither reused nor opened through a link. Each
// upload picks the next free partial name instead.
TEST_F(FileServiceTest, FilesNamedLikePartialFilesAreLeftAlone) {
    write_file(dir.file("x.bin.qevpart"), "keep");
    write_file(dir.file("victim"), "victim");
    // The link points at victim, so victim's unchanged contents show the service never wrote
    // through y.bin.qevpart.
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("y.bin.qevpart").c_str()), 0);

    send(MessageType::FilePut, test::put_payload(1, dir.file("x.bin"), 3));
    send(MessageType::FilePut, test::put_payload(2, dir.file("y.bin"), 3));
    // Both puts are handled and neither has answered, so their partial files exist now.
    ASSERT_TRUE(barrier().empty());
    // The uploads write into partial files of their own.
    const std::vector<std::string> during = test::folder_names(dir.path());
    EXPECT_NE(std::find(during.begin(), during.end(), "x.bin (2).qevpart"), during.end());
    EXPECT_NE(std::find(during.begin(), during.end(), "y.bin (2).qevpart"), during.end());

    send(MessageType::FileData, test::data_payload(1, "one"));
    send(MessageType::FileData, test::data_payload(2, "two"));
    send(MessageType::FileEnd, test::id_string_payload(1, ""));
    send(MessageType::FileEnd, test::id_string_payload(2, ""));
    EXPECT_EQ(expect(MessageType::FileDone).error, "");
    EXPECT_EQ(expect(MessageType::FileDone).error, "");

    EXPECT_EQ(read_file(dir.file("x.bin")), "one");
    EXPECT_EQ(read_file(dir.file("y.bin")), "two");
    EXPECT_EQ(read_file(dir.file("x.bin.qevpart")), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.file("y.bin.qevpart")));
    EXPECT_EQ(read_file(dir.file("victim")), "victim");
    // Exactly these names remain: the stored targets, the untouched look-alike, the link and its
    // target.
    EXPECT_EQ(test::folder_names(dir.path()),
              (std::vector<std::string>{"victim", "x.bin", "x.bin.qevpart", "y.bin", "y.bin.qevpart"}));
}

// claim_partial_file marks a file with an extended attribute. The probe checks that the file
// system here keeps that mark, because telling abandoned partial files apart from foreign ones
// relies on it.
TEST_F(FileServiceTest, PartialFilesOfAKilledHostGoWhenTheTargetIsWrittenAgain) {
    {
        const int fd = ::open(dir.file("probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const bool marks = claim_partial_file(fd);
        ::close(fd);
        if (!marks) GTEST_SKIP() << "the file system here keeps no extended attributes";
        ASSERT_EQ(::unlink(dir.file("probe").c_str()), 0);
    }
    const std::string target = dir.file("T.bin");
    // Two hosts in the middle of uploads to one target: the second leaves the
    // first one's partial file alone and takes the next name. Both are killed.
    std::vector<std::unique_ptr<test::ChildProcess>> hosts;
    // Each helper process starts an upload to the same target and prints "ready" once its partial
    // file exists.
    for (int i = 0; i < 2; ++i) {
        hosts.push_back(std::make_unique<test::ChildProcess>(test::test_program("upload_host_program"),
                                                             std::vector<std::string>{target}));
        ASSERT_TRUE(hosts.back()->started());
        std::string line;
        ASSERT_TRUE(hosts.back()->read_line(line, kWaitMs)) << "no upload from host " << i;
        ASSERT_EQ(line, "ready\n");
    }
    // The second host found the first one's partial file and took the " (2)" name.
    ASSERT_EQ(test::folder_names(dir.path()), (std::vector<std::string>{"T.bin (2).qevpart", "T.bin.qevpart"}));
    for (auto& host : hosts) {
        host->kill_now(SIGKILL);
        // The child's exit status is reported as 128 plus the signal number.
        EXPECT_EQ(host->wait(kWaitMs), 128 + SIGKILL);
    }
    // Only named like a partial file: someone else's.
    write_file(dir.file("T.bin (3).qevpart"), "not ours");

    // The target is written again, twice at once: the first upload clears
    // what the killed hosts left; the second keeps the first one's live
    // partial file.
    send(MessageType::FilePut, test::put_payload(1, target, 5));
    // Two uploads to one target are opened back to back.
    send(MessageType::FilePut, test::put_payload(2, target, 6));
    // The two killed hosts' partial files are gone and their names are taken by the two new
    // uploads. The foreign "(3)" file, which carries no mark, stays.
    ASSERT_TRUE(barrier().empty());
    EXPECT_EQ(test::folder_names(dir.path()),
              (std::vector<std::string>{"T.bin (2).qevpart", "T.bin (3).qevpart", "T.bin.qevpart"}));
    send(MessageType::FileData, test::data_payload(1, "first"));
    send(MessageType::FileData, test::data_payload(2, "second"));
    send(MessageType::FileEnd, test::id_string_payload(1, ""));
    send(MessageType::FileEnd, test::id_string_payload(2, ""));
    const Reply first = expect(MessageType::FileDone);
    const Reply second = expect(MessageType::FileDone);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(first.path, target);
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(read_file(second.path), "second");
    EXPECT_EQ(read_file(dir.file("T.bin (3).qevpart")), "not ours");
    // Final names put the counter before the extension ("T (2).bin"), while partial names put it
    // after the whole name.
    EXPECT_EQ(test::folder_names(dir.path()),
              (std::vector<std::string>{"T (2).bin", "T.bin", "T.bin (3).qevpart"}));
}

// A stored file called U.qevpart keeps no mark, so a later upload to U does not take it for an
// abandoned partial file and remove it.
TEST_F(FileServiceTest, AStoredFileNamedLikeAPartialFileIsNeverTakenForOne) {
    // The viewer sends a file whose own name ends like a partial file's;
    // stored, it keeps no trace of having been one.
    EXPECT_EQ(upload(1, dir.file("U.qevpart"), "mine").error, "");
    EXPECT_EQ(upload(2, dir.file("U"), "other").error, "");
    EXPECT_EQ(read_file(dir.file("U.qevpart")), "mine");
    EXPECT_EQ(read_file(dir.file("U")), "other");
}

// Data for the two ids is interleaved, and each id's bytes go only into its own partial file. The
// first to end gets the target name, the second gets " (2)".
TEST_F(FileServiceTest, TwoUploadsToOneTargetKeepTheirOwnBytes) {
    const std::string target = dir.file("same.txt");
    send(MessageType::FilePut, test::put_payload(1, target, 6));
    send(MessageType::FilePut, test::put_payload(2, target, 6));
    for (int round = 0; round < 2; ++round) {
        send(MessageType::FileData, test::data_payload(1, "aaa"));
        send(MessageType::FileData, test::data_payload(2, "bbb"));
    }
    send(MessageType::FileEnd, test::id_string_payload(1, ""));
    send(MessageType::FileEnd, test::id_string_payload(2, ""));
    Reply one = expect(MessageType::FileDone);
    Reply two = expect(MessageType::FileDone);
    EXPECT_EQ(one.id, 1u);
    EXPECT_EQ(one.path, target);
    EXPECT_EQ(two.id, 2u);
    EXPECT_EQ(two.path, dir.file("same (2).txt"));
    EXPECT_EQ(read_file(one.path), "aaaaaa");
    EXPECT_EQ(read_file(two.path), "bbbbbb");
}

// A second put under an open id is refused. Afterwards, data and an end for id 7 get no answer and
// no file appears, so the first upload under that id does not survive either.
TEST_F(FileServiceTest, APutWithAnIdInUseIsRefused) {
    send(MessageType::FilePut, test::put_payload(7, dir.file("first.txt"), 3));
    send(MessageType::FilePut, test::put_payload(7, dir.file("second.txt"), 3));
    Reply done = expect(MessageType::FileDone);
    EXPECT_EQ(done.id, 7u);
    EXPECT_EQ(done.error, "transfer id already in use");
    send(MessageType::FileData, test::data_payload(7, "abc"));
    send(MessageType::FileEnd, test::id_string_payload(7, ""));
    EXPECT_TRUE(barrier().empty());
    EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

// A download that cannot start is answered with FileEnd alone, with no FileBegin or FileData
// before it.
TEST_F(FileServiceTest, DownloadRefusalsSendOnlyFileEnd) {
    fs::create_directory(dir.file("folder"));
    // A FIFO with no writer would block an open for reading, so it must be refused from its file
    // type.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string with_zero = dir.file("a") + std::string(1, '\0') + "b";
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.file("folder"), "is a folder"},
        {dir.file("missing"), std::strerror(ENOENT)},
        {dir.file("fifo"), "not a regular file"},  // a FIFO without a writer must not block
        {with_zero, "cannot open " + with_zero},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        send(MessageType::FileGet, test::id_string_payload(++id, c.path));
        Reply end = expect(MessageType::FileEnd);
        EXPECT_EQ(end.id, id);
        EXPECT_EQ(end.error, c.error);
    }
    // The sending worker is free for the next download.
    write_file(dir.file("ok.txt"), "ok");
    // A normal download after the refusals still gets Begin, one Data and End, so no refusal left
    // the sending worker stuck.
    send(MessageType::FileGet, test::id_string_payload(50, dir.file("ok.txt")));
    EXPECT_EQ(expect(MessageType::FileBegin).size, 2u);
    EXPECT_EQ(expect(MessageType::FileData).bytes, "ok");
    EXPECT_EQ(expect(MessageType::FileEnd).error, "");
}

// Pieces are at most 65536 bytes: 65537 bytes come as 65536 + 1, and an empty file gets FileBegin
// followed directly by FileEnd.
TEST_F(FileServiceTest, DownloadsComeInPiecesOfAtMost64KiB) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {{0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}};
    uint32_t id = 0;
    for (const Case& c : cases) {
        // The pattern is seeded with the size, so each case writes different contents to the same
        // file name.
        const std::string content = test::pattern_bytes(c.size, static_cast<uint32_t>(c.size));
        write_file(dir.file("f"), content);
        send(MessageType::FileGet, test::id_string_payload(++id, dir.file("f")));
        Reply begin = expect(MessageType::FileBegin);
        EXPECT_EQ(begin.id, id);
        EXPECT_EQ(begin.size, c.size);
        std::string received;
        for (std::size_t piece : c.pieces) {
            Reply data = expect(MessageType::FileData);
            EXPECT_EQ(data.id, id);
            EXPECT_EQ(data.bytes.size(), piece);
            received += data.bytes;
        }
        Reply end = expect(MessageType::FileEnd);
        EXPECT_EQ(end.id, id);
        EXPECT_EQ(end.error, "");
        EXPECT_EQ(received, content);
    }
    // Nothing beyond the expected pieces was sent.
    EXPECT_TRUE(barrier().empty());
}

// A failed listing echoes the requested path unchanged, including the embedded NUL, and carries no
// entries.
TEST_F(FileServiceTest, ListingFailuresCarryTheirText) {
    write_file(dir.file("file"), "x");
    const std::string with_zero = dir.path() + std::string(1, '\0');
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.file("file"), "not a folder"},
        {dir.file("missing"), std::strerror(ENOENT)},
        {with_zero, "bad path"},
    };
    uint32_t id = 0;
    for (const Case& c : cases) {
        send(MessageType::FileList, test::id_string_payload(++id, c.path));
        Reply r = expect(MessageType::FileListReply);
        EXPECT_EQ(r.id, id);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.count, 0u);
    }
}

TEST_F(FileServiceTest, TheViewerLeavingDuringAnUploadRemovesThePartialFile) {
    send(MessageType::FilePut, test::put_payload(1, dir.file("big.bin"), 1000));
    send(MessageType::FileData, test::data_payload(1, "some"));
    ASSERT_TRUE(barrier().empty());
    // The partial file's name is the target's name with ".qevpart" appended.
    ASSERT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"big.bin.qevpart"});
    // Closing the viewer end makes the host finish, and on its way out it removes the unfinished
    // upload's partial file.
    session->viewer().close();
    ASSERT_TRUE(session->wait_host_ended(kWaitMs));
    EXPECT_TRUE(test::folder_names(dir.path()).empty());
}

// ------------------------------------------------------------ user hook

TEST(FileServiceUserHook, EveryFileStepRunsInsideTheHook) {
    TempDir dir;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int calls = 0;
    SessionOptions options;
    options.engine = false;
    // The hook records how many times it ran and on which threads, then runs the work on the
    // calling thread. Returning true means someone is signed in.
    options.act_as_user = [&](const std::function<void()>& work, std::string&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            threads.insert(std::this_thread::get_id());
        }
        work();
        return true;
    };
    FileSession session(options);
    Message m;
    write_file(dir.file("a.txt"), "abc");

    ASSERT_TRUE(session.send(MessageType::FileList, test::id_string_payload(1, dir.path())));
    ASSERT_TRUE(session.next_message(m, kWaitMs));
    EXPECT_EQ(parse(m).error, "");
    EXPECT_EQ(parse(m).count, 1u);

    ASSERT_TRUE(session.send(MessageType::FileGet, test::id_string_payload(2, dir.file("a.txt"))));
    for (MessageType type : {MessageType::FileBegin, MessageType::FileData, MessageType::FileEnd}) {
        ASSERT_TRUE(session.next_message(m, kWaitMs));
        EXPECT_EQ(m.type, static_cast<uint8_t>(type));
    }

    ASSERT_TRUE(session.send(MessageType::FilePut, test::put_payload(3, dir.file("b.txt"), 2)));
    ASSERT_TRUE(session.send(MessageType::FileData, test::data_payload(3, "hi")));
    ASSERT_TRUE(session.send(MessageType::FileEnd, test::id_string_payload(3, "")));
    ASSERT_TRUE(session.next_message(m, kWaitMs));
    EXPECT_EQ(parse(m).error, "");

    // The lock is held while reading, and every reply has already arrived, so all four calls have
    // finished.
    std::lock_guard<std::mutex> lock(mutex);
    // The listing, the download's open, the upload's open and its move.
    EXPECT_EQ(calls, 4);
    // The listing worker, the sending worker and the receive thread.
    EXPECT_EQ(threads.size(), 3u);
    // The hook never runs on the test's own thread.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// When the hook returns false, each request is refused with the hook's text, and an empty text is
// replaced by a default one.
TEST(FileServiceUserHook, NobodySignedInRefusesEveryStep) {
    TempDir dir;
    for (const std::string& text : {std::string(), std::string("no seat user")}) {
        SessionOptions options;
        options.engine = false;
        // text is captured by reference and is set anew in each round of the loop.
        options.act_as_user = [&](const std::function<void()>&, std::string& error) {
            error = text;
            return false;
        };
        FileSession session(options);
        const std::string expected = text.empty() ? "nobody is signed in at that computer" : text;
        write_file(dir.file("a.txt"), "abc");
        Message m;

        ASSERT_TRUE(session.send(MessageType::FileList, test::id_string_payload(1, dir.path())));
        ASSERT_TRUE(session.next_message(m, kWaitMs));
        EXPECT_EQ(m.type, static_cast<uint8_t>(MessageType::FileListReply));
        EXPECT_EQ(parse(m).error, expected);
        EXPECT_EQ(parse(m).count, 0u);

        ASSERT_TRUE(session.send(MessageType::FileGet, test::id_string_payload(2, dir.file("a.txt"))));
        ASSERT_TRUE(session.next_message(m, kWaitMs));
        EXPECT_EQ(m.type, static_cast<uint8_t>(MessageType::FileEnd));
        EXPECT_EQ(parse(m).error, expected);

        // The put is refused before any data is sent, and b.txt never appears.
        ASSERT_TRUE(session.send(MessageType::FilePut, test::put_payload(3, dir.file("b.txt"), 2)));
        ASSERT_TRUE(session.next_message(m, kWaitMs));
        EXPECT_EQ(m.type, static_cast<uint8_t>(MessageType::FileDone));
        EXPECT_EQ(parse(m).error, expected);
        EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"a.txt"});
    }
}

// ----------------------------------------------------- running as system

// How the viewer ends an upload after the user has swapped its folder.
enum class UploadEnd { Cancel, ViewerError, AllBytes, ViewerLeaves };

// The host runs as system for a signed-in user, who swaps the folder of a
// running upload for a link to a folder of root's holding a file named like
// the upload's partial file. However the upload ends, the partial file goes
// from the folder it was made in and root's file stays.
TEST(FileServiceAsSystem, AFolderSwappedForALinkMidUploadTurnsNoDeletionElsewhere) {
    // Needs root, both to add the test user and to run the host as system.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TestUser user("qevtestfileswap");
    ASSERT_TRUE(user.ok()) << "useradd failed";
    // A temporary folder that only root can enter, holding a decoy named like the upload's partial
    // file.
    TempDir roots;  // root's, 0700
    const std::string drop = user.home + "/drop";
    const std::string away = user.home + "/drop.away";
    SystemMode system(user.uid);
    ASSERT_TRUE(running_as_system());

    const struct {
        UploadEnd end;
        const char* label;
    } cases[] = {
        {UploadEnd::Cancel, "cancelled"},
        {UploadEnd::ViewerError, "the viewer's error"},
        {UploadEnd::AllBytes, "every byte arrives"},
        {UploadEnd::ViewerLeaves, "the viewer leaves"},
    };
    // Each case recreates the user's drop folder and root's decoy, so every way of ending starts
    // from the same state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(roots.file("big.bin.qevpart"), "not ours");
        ASSERT_EQ(::mkdir(drop.c_str(), 0755), 0);
        ASSERT_EQ(::chown(drop.c_str(), user.uid, user.gid), 0);
        SessionOptions options;
        options.engine = false;
        options.act_as_user = act_as_console_user;
        auto session = std::make_unique<FileSession>(options);
        ASSERT_TRUE(session->send(MessageType::FilePut, test::put_payload(1, drop + "/big.bin", 8)));
        ASSERT_TRUE(session->send(MessageType::FileData, test::data_payload(1, "half")));
        // host_handled reaching 2 means both the put and the first data have been handled.
        ASSERT_TRUE(test::wait_until([&] { return session->host_handled.load() == 2; }, kWaitMs));
        struct stat part {};
        // The partial file is owned by the user and holds the 4 bytes sent so far, so it was
        // created on the user's behalf.
        ASSERT_EQ(::lstat((drop + "/big.bin.qevpart").c_str(), &part), 0);
        EXPECT_EQ(part.st_uid, user.uid);
        EXPECT_EQ(part.st_size, 4);

        // The user swaps the folder for a link, as any program of theirs may.
        test::ChildSetup as_user;
        as_user.as = test::RunAs{user.uid, user.gid};
        // In the shell, $0 is drop, $1 is away and $2 is root's folder. The real folder moves to
        // away and drop becomes a link to root's folder, where the same partial name exists.
        test::ChildProcess swap("/bin/sh", {"-c", "mv \"$0\" \"$1\" && ln -s \"$2\" \"$0\"", drop, away, roots.path()},
                                as_user);
        ASSERT_EQ(swap.wait(kWaitMs), 0);

        Message m;
        switch (c.end) {
            case UploadEnd::Cancel:
                ASSERT_TRUE(session->send(MessageType::FileCancel, test::id_payload(1)));
                // A cancel gets no answer, so the test waits for the handled count to reach 3
                // instead.
                ASSERT_TRUE(test::wait_until([&] { return session->host_handled.load() == 3; }, kWaitMs));
                break;
            case UploadEnd::ViewerError:
                ASSERT_TRUE(session->send(MessageType::FileEnd, test::id_string_payload(1, "stopped")));
                ASSERT_TRUE(session->next_message(m, kWaitMs));
                EXPECT_EQ(parse(m).error, "stopped");
                break;
            case UploadEnd::AllBytes:
                // The move to the final name runs as the user, whom root's
                // folder refuses.
                ASSERT_TRUE(session->send(MessageType::FileData, test::data_payload(1, "more")));
                ASSERT_TRUE(session->send(MessageType::FileEnd, test::id_string_payload(1, "")));
                ASSERT_TRUE(session->next_message(m, kWaitMs));
                EXPECT_EQ(m.type, static_cast<uint8_t>(MessageType::FileDone));
                EXPECT_NE(parse(m).error, "");
                break;
            case UploadEnd::ViewerLeaves:
                session->viewer().close();
                ASSERT_TRUE(session->wait_host_ended(kWaitMs));
                break;
        }
        // Ending the session lets the host finish its cleanup before the folders are checked.
        session.reset();

        // Root's decoy is still there and unchanged, and the real partial file is gone from the
        // moved folder.
        EXPECT_EQ(test::folder_names(roots.path()), std::vector<std::string>{"big.bin.qevpart"});
        EXPECT_EQ(read_file(roots.file("big.bin.qevpart")), "not ours");
        EXPECT_TRUE(test::folder_names(away).empty()) << "the partial file stays in its own folder";
        // drop is now the link; unlinking it and removing away leaves nothing for the next case.
        ASSERT_EQ(::unlink(drop.c_str()), 0);
        fs::remove_all(away);
    }
}

// Counts entries in /proc/self/fd. The iterator's own descriptor is included in every count, so
// differences between counts stay exact.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// One put beyond the limit gets the only reply; all the puts within it stay open without
// answering.
TEST_F(FileServiceTest, UploadsBeyondTheLimitAreRefusedAndHoldNoDescriptor) {
    const int before = open_descriptors();
    const uint32_t beyond = FileService::kMaxUploads + 1;
    for (uint32_t id = 1; id <= beyond; ++id)
        send(MessageType::FilePut, test::put_payload(id, dir.file("f" + std::to_string(id)), 1));
    std::vector<Reply> replies = barrier();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, static_cast<uint8_t>(MessageType::FileDone));
    EXPECT_EQ(replies[0].id, beyond);
    EXPECT_EQ(replies[0].error, "too many uploads at once");
    // Each open upload holds its partial file and that file's folder.
    EXPECT_LE(open_descriptors() - before, 2 * FileService::kMaxUploads);

    // One finishes; its place takes a new upload.
    send(MessageType::FileData, test::data_payload(1, "x"));
    // Finishing upload 1 frees its place, so a put under a new id succeeds.
    send(MessageType::FileEnd, test::id_string_payload(1, ""));
    EXPECT_EQ(expect(MessageType::FileDone).error, "");
    EXPECT_EQ(upload(beyond + 1, dir.file("later"), "y").error, "");
}

// --------------------------------------------------------- back-pressure

// The viewer end as a bare socket that reads only when the test says so.
class RawViewer {
public:
    // Takes the socket and closes it when destroyed.
    explicit RawViewer(Socket s) : socket_(s) {}
    ~RawViewer() { close_socket(socket_); }

    void send(MessageType type, const std::vector<uint8_t>& payload) {
        // Writes the frame header and then the payload, each with a 10-second limit.
        const FrameHeader header = make_frame_header(type, 0, static_cast<uint32_t>(payload.size()));
        ASSERT_TRUE(send_all(socket_, header.bytes(), sizeof header, 10000));
        if (!payload.empty()) {
            ASSERT_TRUE(send_all(socket_, payload.data(), payload.size(), 10000));
        }
    }

    // Reads exactly one frame. It returns false on a timeout, a bad header or a short payload.
    bool receive(Message& m) {
        FrameHeader header{};
        std::string error;
        if (!recv_all(socket_, header.bytes(), sizeof header, kWaitMs, error)) return false;
        FrameInfo info;
        if (!parse_frame_header(header, info, error)) return false;
        m.type = info.type;
        m.payload.resize(info.length);
        // A frame with no payload needs no second read.
        return info.length == 0 || recv_all(socket_, m.payload.data(), info.length, kWaitMs, error);
    }

private:
    Socket socket_;
};

// A host connection with a file service behind a receive pump, and a viewer
// end that reads only when the test says so.
struct PressureRig {
    explicit PressureRig()
        : pair(test::connect_pair(false, 32 * 1024)), host(pair.host, "viewer", nullptr), viewer(pair.viewer) {
        auto service = std::make_shared<FileService>(host);
        // The pump thread holds the service by shared pointer, passes each received message to
        // handle and then counts it in handled.
        pump = std::thread([this, service]() mutable {
            Message m;
            std::string error;
            while (host.receive(m, error)) {
                service->handle(m, true);
                ++handled;
            }
            // Once receiving fails, the connection is closed and the service released inside the
            // thread, so the service is gone before join returns.
            host.close();
            service.reset();
        });
    }
    // Closing the host makes receive fail and the pump leave its loop, and joining before the
    // members are destroyed keeps the thread off them.
    ~PressureRig() {
        host.close();
        pump.join();
    }
    test::SocketPair pair;
    Connection host;
    RawViewer viewer;
    std::atomic<int> handled{0};
    std::thread pump;
};

TEST(FileServiceBackPressure, ListingRepliesWaitForRoomAndTooManyAreRefused) {
    TempDir dir;
    // 3000 long names make each listing reply large, so a few replies are enough to fill the
    // queue.
    for (int i = 0; i < 3000; ++i) write_file(dir.file("an-entry-with-a-rather-long-name-" + std::to_string(i)), "");
    PressureRig rig;
    const int asked = FileService::kMaxListings + 8;
    for (int id = 1; id <= asked; ++id) rig.viewer.send(MessageType::FileList, test::id_string_payload(id, dir.path()));
    // All requests are handled, and the queue is already past its limit while the viewer has read
    // nothing.
    ASSERT_TRUE(test::wait_until(
        [&] { return rig.handled.load() == asked && rig.host.queued_bytes.load() > FileService::kQueueLimit; },
        kWaitMs));

    int64_t most = 0;
    int listed = 0;
    int refused = 0;
    size_t reply_size = 0;
    Message m;
    // Replies are read until every request is answered, tracking the largest queue size seen along
    // the way.
    while (listed + refused < asked && rig.viewer.receive(m)) {
        most = std::max(most, rig.host.queued_bytes.load());
        Reply r = parse(m);
        ASSERT_EQ(r.type, static_cast<uint8_t>(MessageType::FileListReply));
        if (r.error.empty()) {
            EXPECT_EQ(r.count, 3000u);
            reply_size = std::max(reply_size, m.payload.size());
            ++listed;
        } else {
            EXPECT_EQ(r.error, "too many listings at once");
            ++refused;
        }
    }
    EXPECT_EQ(listed + refused, asked);
    // Before the viewer read, at most a few replies fitted in the queue and
    // the sockets, so most of those beyond the limit found it full.
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, asked - FileService::kMaxListings);
    // The queue may exceed its limit by at most one listing reply with its 16-byte header, plus up
    // to 64 bytes for each small refusal.
    EXPECT_LE(most, FileService::kQueueLimit + static_cast<int64_t>(reply_size + 16) + asked * 64);
}

TEST(FileServiceBackPressure, DownloadsBeyondTheLimitAreRefused) {
    TempDir dir;
    write_file(dir.file("big.bin"), test::pattern_bytes(1024 * 1024, 3));
    PressureRig rig;
    // The first download cannot finish while the viewer reads nothing, so
    // every place is still taken when the last request comes.
    const uint32_t beyond = FileService::kMaxDownloads + 1;
    for (uint32_t id = 1; id <= beyond; ++id)
        rig.viewer.send(MessageType::FileGet, test::id_string_payload(id, dir.file("big.bin")));
    std::set<uint32_t> completed;
    std::string refusal;
    Message m;
    // Reading goes on until every download but the last has ended and the last one's refusal has
    // arrived. FileBegin and FileData are skipped.
    while (completed.size() < beyond - 1 || refusal.empty()) {
        ASSERT_TRUE(rig.viewer.receive(m));
        Reply r = parse(m);
        if (r.type != static_cast<uint8_t>(MessageType::FileEnd)) continue;
        if (r.id == beyond) {
            refusal = r.error;
        } else {
            EXPECT_EQ(r.error, "") << r.id;
            completed.insert(r.id);
        }
    }
    EXPECT_EQ(refusal, "too many downloads at once");
}

TEST(FileServiceBackPressure, ADownloadNeverQueuesMuchAndACancelledQueuedOneSendsNothing) {
    TempDir dir;
    const std::size_t size = 8 * 1024 * 1024;
    write_file(dir.file("big.bin"), test::pattern_bytes(size, 7));
    write_file(dir.file("small.bin"), "small");

    PressureRig rig;
    rig.viewer.send(MessageType::FileGet, test::id_string_payload(1, dir.file("big.bin")));
    rig.viewer.send(MessageType::FileGet, test::id_string_payload(2, dir.file("small.bin")));
    // The cancel is handled while download 2 is still waiting behind download 1, which cannot
    // finish while the viewer reads nothing.
    rig.viewer.send(MessageType::FileCancel, test::id_payload(2));
    // The first download has filled the queue and waits; the second is still
    // queued behind it when its cancel is handled.
    ASSERT_TRUE(test::wait_until(
        [&] { return rig.handled.load() == 3 && rig.host.queued_bytes.load() > FileService::kQueueLimit; }, kWaitMs));

    // The queue may exceed its limit by at most one FileData frame: a 16-byte header, the 4-byte
    // id and one full piece.
    const int64_t bound = FileService::kQueueLimit + 16 + 4 + static_cast<int64_t>(FileService::kPieceBytes);
    int64_t most = 0;
    std::string received;
    bool ended = false;
    Message m;
    while (!ended && rig.viewer.receive(m)) {
        most = std::max(most, rig.host.queued_bytes.load());
        Reply r = parse(m);
        // Every message belongs to download 1; nothing for the cancelled download may appear among
        // them.
        ASSERT_EQ(r.id, 1u) << message_type_name(r.type);
        if (r.type == static_cast<uint8_t>(MessageType::FileData)) received += r.bytes;
        if (r.type == static_cast<uint8_t>(MessageType::FileEnd)) {
            EXPECT_EQ(r.error, "");
            ended = true;
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_LE(most, bound);
    EXPECT_EQ(test::sha256_of(received), test::sha256_of_file(dir.file("big.bin")));

    // Nothing ever comes for the cancelled download.
    rig.viewer.send(MessageType::FileList, test::id_string_payload(3, dir.path()));
    ASSERT_TRUE(rig.viewer.receive(m));
    EXPECT_EQ(m.type, static_cast<uint8_t>(MessageType::FileListReply));
    EXPECT_EQ(parse(m).id, 3u);
}

}  // namespace
}  // namespace remote
