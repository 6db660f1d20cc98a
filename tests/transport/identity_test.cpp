/*
 * Exercises the TLS identity layer: the digest and hex helpers, the folder and file helpers, and
 * Identity::load_or_create. That call either builds an identity in memory or loads, replaces or
 * writes a key.pem and cert.pem pair in a folder. An empty machine string gives a random identity.
 * A non-empty one gives an identity whose serial comes from that string, so a stored pair can be
 * told apart as this computer's or another's. The tests cover file modes, ownership and file-type
 * refusals, a new pair held in memory until commit(), rekey statements signed by the old key, and
 * a forced failure of the random generator.
 */
#include "transport/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "transport/labels.h"
#include "transport/random.h"

namespace remote::tls {
namespace {

using remote::test::read_file;
using remote::test::TempDir;
using remote::test::write_file;

// Rebuilds the serial a machine identity should carry: the first 16 bytes of sha256(label +
// machine), with the top two bits of the first byte forced to 01. Clearing bit 7 keeps the
// serial's first byte below 0x80, and setting bit 6 keeps that byte nonzero, so the value always
// spans all 16 bytes. For example, a leading 0xFF becomes 0x7F and a leading 0x00 becomes 0x40.
std::vector<uint8_t> expected_serial(const std::string& machine) {
    std::string input(remote::labels::kSerialLabel);
    input += machine;
    Fingerprint digest = sha256(input.data(), input.size());
    std::vector<uint8_t> serial(digest.begin(), digest.begin() + 16);
    serial[0] = static_cast<uint8_t>((serial[0] & 0x3F) | 0x40);
    return serial;
}

// Lists a folder's entries without "." and "..", so tests can check that no temporary or stray
// files are left. It returns an empty set when the folder cannot be opened.
std::set<std::string> folder_entries(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// Masks with 07777 rather than 0777, so a comparison with 0600 also fails if setuid, setgid or
// sticky bits are set. A failed stat is reported through EXPECT_EQ and yields 0.
mode_t file_mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Draws fail while an instance lives.
struct FailingGenerator {
    // Turns on failure of every random draw for this object's lifetime. The destructor turns it
    // back off, so later tests get a working generator even if an assertion returns early.
    FailingGenerator() { testing::fail_random_draws(true); }
    ~FailingGenerator() { testing::fail_random_draws(false); }
};

TEST(TlsHelpers, Sha256AndHex) {
    Fingerprint digest = sha256("abc", 3);
    // The digest of a fixed three-byte input is compared with a fixed expected value, which covers
    // both sha256 and the lowercase hex output of to_hex.
    EXPECT_EQ(to_hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TlsHelpers, ParseFingerprint) {
    const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const Fingerprint expected = sha256("abc", 3);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string colons;
    // Builds the colon-separated form: no colon before the first pair, then one before each later
    // pair, giving "xx:xx:...".
    for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {hex, true},
        {upper, true},
        {colons, true},
        {"  " + hex.substr(0, 10) + " : " + hex.substr(10) + " ", true},
        {hex.substr(0, 62), false},
        {hex + "00", false},
        {hex.substr(0, 63) + "g", false},
        {"", false},
        {hex.substr(0, 63) + "-" + hex.substr(63), false},
    };
    for (const Case& c : cases) {
        Fingerprint out{};
        // Prefills the output with 0x5A, so a parser that reports success without writing every
        // byte is caught by the comparison below.
        out.fill(0x5A);
        EXPECT_EQ(parse_fingerprint(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, expected) << c.text;
        }
    }
}

TEST(TlsHelpers, MakeDirsAndReadTextFile) {
    TempDir dir;
    const std::string nested = dir.file("a/b/c");
    make_dirs(nested);
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Checks that the created folder is private (0700). The repeated call below checks that an
    // existing folder causes no error.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    make_dirs(nested);  // exists already: nothing happens

    std::string text = "left";
    // A missing file returns false and leaves the output string as it was.
    EXPECT_FALSE(read_text_file(dir.file("missing"), text));
    EXPECT_EQ(text, "left");
    write_file(dir.file("empty"), "");
    EXPECT_TRUE(read_text_file(dir.file("empty"), text));
    EXPECT_EQ(text, "");
    // Embedded NUL and CR LF bytes must come back byte for byte, so read_text_file does no
    // text-mode translation and does not stop at NUL.
    std::string binary("a\0b\r\n", 5);
    write_file(dir.file("bin"), binary);
    EXPECT_TRUE(read_text_file(dir.file("bin"), text));
    EXPECT_EQ(text, binary);
}

TEST(Identity, RandomIdentityIsWrittenOnceAndLoadedUnchanged) {
    TempDir dir;
    std::string error;
    auto first = Identity::load_or_create(dir.path(), error, "");
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->common_name(), "vorn-remote");
    EXPECT_EQ(first->folder, dir.path());
    ASSERT_EQ(first->serial().size(), 16u);
    // A random identity's 16-byte serial also keeps its top bit clear.
    EXPECT_EQ(first->serial()[0] & 0x80, 0);
    // The fingerprint is the SHA-256 of the DER certificate bytes, not of the PEM text.
    EXPECT_EQ(first->fingerprint, sha256(first->certificate.data(), first->certificate.size()));
    EXPECT_EQ(read_file(dir.file("key.pem")), first->key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")), first->cert_pem);
    EXPECT_EQ(file_mode(dir.file("key.pem")), 0600u);
    EXPECT_EQ(file_mode(dir.file("cert.pem")), 0600u);
    // Exactly the two files are left behind, which rules out leftover temporary files from
    // writing.
    EXPECT_EQ(folder_entries(dir.path()), (std::set<std::string>{"key.pem", "cert.pem"}));

    // A second load must read the stored pair back, not generate a new one. It must also leave
    // both files' contents unchanged.
    auto second = Identity::load_or_create(dir.path(), error, "");
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    EXPECT_EQ(second->folder, dir.path());
    EXPECT_EQ(read_file(dir.file("key.pem")), first->key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")), first->cert_pem);
}

TEST(Identity, FolderIsCreatedPrivate) {
    TempDir dir;
    std::string error;
    const std::string folder = dir.file("config/qev-connect");
    auto identity = Identity::load_or_create(folder, error, "machine");
    ASSERT_TRUE(identity) << error;
    // The missing folder and its parent are created on demand, and the innermost folder is created
    // with mode 0700.
    EXPECT_EQ(file_mode(folder), 0700u);
    EXPECT_EQ(read_file(folder + "/key.pem"), identity->key_pem);
}

TEST(Identity, InMemoryIdentities) {
    std::string error;
    // An empty folder keeps the identity in memory only, so nothing is written and folder stays
    // empty.
    auto random_one = Identity::load_or_create("", error, "");
    ASSERT_TRUE(random_one) << error;
    EXPECT_EQ(random_one->common_name(), "vorn-remote");
    EXPECT_TRUE(random_one->folder.empty());

    auto computer = Identity::load_or_create("", error, "machine-A");
    ASSERT_TRUE(computer) << error;
    EXPECT_EQ(computer->common_name(), "qev-connect");
    // A machine identity's serial is exactly the derived value, with its top two bits 01.
    EXPECT_EQ(computer->serial(), expected_serial("machine-A"));
    EXPECT_EQ(computer->serial()[0] & 0xC0, 0x40);
    EXPECT_NE(expected_serial("machine-A"), expected_serial("machine-B"));

    // The key is never derived from the machine string: the same string
    // gives the same serial but a different key every time.
    auto again = Identity::load_or_create("", error, "machine-A");
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->serial(), computer->serial());
    EXPECT_NE(again->fingerprint, computer->fingerprint);
    EXPECT_NE(again->key_pem, computer->key_pem);
}

TEST(Identity, ComputerIdentityIsKeptAcrossStarts) {
    TempDir dir;
    std::string error;
    auto first = Identity::load_or_create(dir.path(), error, "machine-A");
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->common_name(), "qev-connect");
    EXPECT_EQ(file_mode(dir.file("key.pem")), 0600u);
    // Records the inode so the test can tell a reload from a rewrite, since writing a new file and
    // renaming it would change the inode.
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("key.pem").c_str(), &before), 0);

    ::testing::internal::CaptureStderr();
    auto second = Identity::load_or_create(dir.path(), error, "machine-A");
    // Loading this computer's own stored identity logs nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    EXPECT_EQ(second->folder, dir.path());
    // A matching stored identity is used as it is, so there is no superseded identity to hand
    // over.
    EXPECT_FALSE(second->previous());
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("key.pem").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "key.pem was rewritten";
}

TEST(Identity, AnotherComputersIdentityIsReplaced) {
    TempDir dir;
    std::string error;
    auto other = Identity::load_or_create(dir.path(), error, "machine-A");
    ASSERT_TRUE(other) << error;

    ::testing::internal::CaptureStderr();
    // The stored serial belongs to machine-A, so loading as machine-B logs a line and writes a
    // fresh pair at once. No previous identity is kept, unlike the random-to-machine case further
    // down.
    auto mine = Identity::load_or_create(dir.path(), error, "machine-B");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(mine) << error;
    EXPECT_EQ(log, "[identity] the identity in " + dir.path() + " is not this computer's: replaced\n");
    EXPECT_EQ(mine->serial(), expected_serial("machine-B"));
    EXPECT_NE(mine->fingerprint, other->fingerprint);
    EXPECT_FALSE(mine->previous());
    EXPECT_EQ(read_file(dir.file("key.pem")), mine->key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")), mine->cert_pem);
    EXPECT_EQ(file_mode(dir.file("key.pem")), 0600u);
    EXPECT_EQ(folder_entries(dir.path()), (std::set<std::string>{"key.pem", "cert.pem"}));
}

// A stored pair that cannot be used: refused without a machine string (files
// kept), replaced with one.
class UnusablePair : public ::testing::TestWithParam<const char*> {
protected:
    // Writes one of three unusable pairs built from two independent in-memory identities a and b.
    // The kinds are a certificate whose base64 body does not decode, a key cut off halfway, and
    // a's key with b's certificate. expected_error stays empty where the error text comes from the
    // TLS library, and the tests then check only the prefix and that some text follows it.
    void store_pair(const std::string& folder, std::string& expected_error) {
        std::string error;
        auto a = Identity::load_or_create("", error, "");
        auto b = Identity::load_or_create("", error, "");
        ASSERT_TRUE(a && b) << error;
        const std::string kind = GetParam();
        if (kind == "corrupt certificate") {
            write_file(folder + "/key.pem", a->key_pem);
            write_file(folder + "/cert.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
            expected_error = "";  // mbedtls's own text
        } else if (kind == "corrupt key") {
            write_file(folder + "/key.pem", a->key_pem.substr(0, a->key_pem.size() / 2));
            write_file(folder + "/cert.pem", a->cert_pem);
            expected_error = "";
        } else {
            write_file(folder + "/key.pem", a->key_pem);
            write_file(folder + "/cert.pem", b->cert_pem);
            expected_error = "key does not match certificate";
        }
    }
};

TEST_P(UnusablePair, IsRefusedWithoutMachineString) {
    TempDir dir;
    std::string expected_error;
    store_pair(dir.path(), expected_error);
    const std::string key_before = read_file(dir.file("key.pem"));
    const std::string cert_before = read_file(dir.file("cert.pem"));
    std::string error;
    // Without a machine string there is nothing to replace the pair with, so the load fails and
    // both files must stay byte for byte as they were.
    EXPECT_FALSE(Identity::load_or_create(dir.path(), error, ""));
    const std::string prefix = "cannot read identity in " + dir.path() + ": ";
    ASSERT_EQ(error.substr(0, prefix.size()), prefix);
    EXPECT_GT(error.size(), prefix.size());
    if (!expected_error.empty()) {
        EXPECT_EQ(error, prefix + expected_error);
    }
    EXPECT_EQ(read_file(dir.file("key.pem")), key_before);
    EXPECT_EQ(read_file(dir.file("cert.pem")), cert_before);
}

TEST_P(UnusablePair, IsReplacedWithMachineString) {
    TempDir dir;
    std::string expected_error;
    store_pair(dir.path(), expected_error);
    std::string error;
    // With a machine string, the unusable pair is overwritten by a new machine identity right
    // away, with no previous identity. The reload below proves the written pair is the one
    // returned.
    auto identity = Identity::load_or_create(dir.path(), error, "machine-A");
    ASSERT_TRUE(identity) << error;
    EXPECT_EQ(identity->common_name(), "qev-connect");
    EXPECT_FALSE(identity->previous());
    EXPECT_EQ(read_file(dir.file("key.pem")), identity->key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")), identity->cert_pem);
    auto again = Identity::load_or_create(dir.path(), error, "machine-A");
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->fingerprint, identity->fingerprint);
}

INSTANTIATE_TEST_SUITE_P(Identity, UnusablePair,
                         ::testing::Values("corrupt certificate", "corrupt key", "mismatched pair"));

// Something other than a regular file of sensible size where key.pem or
// cert.pem should be: never read (a FIFO would hold the start-up forever, a
// link may lead anywhere), so it counts like a pair that does not parse.
struct OddEntry {
    const char* file;
    const char* kind;
};

void PrintTo(const OddEntry& entry, std::ostream* out) { *out << entry.file << " as " << entry.kind; }

class OddIdentityFile : public ::testing::TestWithParam<OddEntry> {
protected:
    // Stores a random pair in dir and writes a second in-memory pair into other, as a target for
    // links. It then replaces one of dir's files with the entry under test. before_ is taken with
    // lstat, so for a link it describes the link itself and not its target.
    void SetUp() override {
        std::string error;
        stored_ = Identity::load_or_create(dir.path(), error, "");
        ASSERT_TRUE(stored_) << error;
        elsewhere_ = Identity::load_or_create("", error, "");
        ASSERT_TRUE(elsewhere_) << error;
        write_file(other.file("key.pem"), elsewhere_->key_pem);
        write_file(other.file("cert.pem"), elsewhere_->cert_pem);

        const std::string file = GetParam().file;
        const std::string kind = GetParam().kind;
        path = dir.file(file);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        if (kind == "link") {
            // A usable pair, but reached through a link.
            ASSERT_EQ(::unlink(dir.file("key.pem" == file ? "cert.pem" : "key.pem").c_str()), 0);
            ASSERT_EQ(::symlink(other.file(file).c_str(), path.c_str()), 0);
            write_file(dir.file("key.pem" == file ? "cert.pem" : "key.pem"),
                       "key.pem" == file ? elsewhere_->cert_pem : elsewhere_->key_pem);
        } else if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (kind == "folder") {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        } else {
            // The right text, followed by far more than any PEM file holds.
            write_file(path, (file == "key.pem" ? stored_->key_pem : stored_->cert_pem) +
                                 std::string(65 * 1024, '\n'));
        }
        ASSERT_EQ(::lstat(path.c_str(), &before_), 0);
    }

    // Runs a load that must not wait for anything. Should it hang on the
    // FIFO, a writer that opens and closes it lets it go, and the test fails.
    std::shared_ptr<Identity> load(const std::string& machine, std::string& error) {
        // Runs the load on its own thread so a blocking open of a FIFO cannot hang the test
        // runner. The lambda captures error and machine by reference, which is fine because
        // result.get() is called before this function returns.
        auto result = std::async(std::launch::async, [&] { return Identity::load_or_create(dir.path(), error, machine); });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the load waits on " << path;
            // Opening the FIFO for writing without blocking succeeds only if a reader has it open.
            // Closing it straight away then gives that reader end-of-file, letting the hung load
            // return so result.get() does not wait forever.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        return result.get();
    }

    // The entry counts as untouched only if lstat still finds the same inode with the same file
    // type, so a link, FIFO or folder was neither followed into, deleted nor replaced.
    bool odd_entry_unchanged() const {
        struct stat now {};
        return ::lstat(path.c_str(), &now) == 0 && now.st_ino == before_.st_ino &&
               (now.st_mode & S_IFMT) == (before_.st_mode & S_IFMT);
    }

    TempDir dir;
    TempDir other;
    std::string path;
    std::shared_ptr<Identity> stored_;
    std::shared_ptr<Identity> elsewhere_;
    struct stat before_ {};
};

TEST_P(OddIdentityFile, IsRefusedWithoutMachineString) {
    std::string error;
    EXPECT_FALSE(load("", error));
    // rfind with position 0 is a starts-with check. The message must name the offending file right
    // after the folder prefix.
    EXPECT_EQ(error.rfind("cannot read identity in " + dir.path() + ": " + GetParam().file, 0), 0u) << error;
    EXPECT_TRUE(odd_entry_unchanged());
}

TEST_P(OddIdentityFile, IsReplacedWithMachineString) {
    std::string error;
    auto identity = load("machine-A", error);
    ASSERT_TRUE(identity) << error;
    // Odd entries are treated like an unusable pair, so the result is a fresh identity with no
    // previous one. The fingerprint check below shows the linked pair was not adopted.
    EXPECT_FALSE(identity->previous()) << "the odd pair was taken for a stored identity";
    EXPECT_NE(identity->fingerprint, elsewhere_->fingerprint);
    for (const char* name : {"key.pem", "cert.pem"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(dir.file(name).c_str(), &st), 0);
        // Each odd entry has been replaced by a regular 0600 file, not written through a link or
        // into a FIFO.
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(read_file(dir.file("key.pem")), identity->key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")), identity->cert_pem);
    // What a link led to is left alone.
    EXPECT_EQ(read_file(other.file("key.pem")), elsewhere_->key_pem);
    EXPECT_EQ(read_file(other.file("cert.pem")), elsewhere_->cert_pem);
}

INSTANTIATE_TEST_SUITE_P(Identity, OddIdentityFile,
                         ::testing::Values(OddEntry{"key.pem", "link"}, OddEntry{"cert.pem", "link"},
                                           OddEntry{"key.pem", "fifo"}, OddEntry{"cert.pem", "fifo"},
                                           OddEntry{"key.pem", "folder"}, OddEntry{"key.pem", "oversized"},
                                           OddEntry{"cert.pem", "oversized"}),
                         [](const auto& info) {
                             const std::string file = info.param.file;
                             return file.substr(0, file.find('.')) + "_" + info.param.kind;
                         });

TEST(Identity, FolderAndKeyOpenToOthersAreMadePrivate) {
    TempDir dir;
    std::string error;
    auto first = Identity::load_or_create(dir.path(), error, "machine-A");
    ASSERT_TRUE(first) << error;
    // Opens up the folder and both files. A reload must tighten all three back to private modes
    // and still keep the stored identity.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.file("key.pem").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.file("cert.pem").c_str(), 0644), 0);

    auto again = Identity::load_or_create(dir.path(), error, "machine-A");
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->fingerprint, first->fingerprint) << "the stored identity is kept";
    EXPECT_EQ(file_mode(dir.path()), 0700u);
    EXPECT_EQ(file_mode(dir.file("key.pem")), 0600u);
    EXPECT_EQ(file_mode(dir.file("cert.pem")), 0600u);
}

TEST(Identity, AnotherUsersFolderOrKeyIsRefused) {
    // Changing a file's owner needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    const uid_t nobody = 65534;
    // The empty string stands for the folder itself, and each pass gives away exactly one of
    // folder, key.pem or cert.pem.
    for (const char* given_away : {"", "key.pem", "cert.pem"}) {
        SCOPED_TRACE(*given_away ? given_away : "the folder");
        TempDir dir;
        std::string error;
        auto first = Identity::load_or_create(dir.path(), error, "machine-A");
        ASSERT_TRUE(first) << error;
        const std::string path = *given_away ? dir.file(given_away) : dir.path();
        const std::string key_before = read_file(dir.file("key.pem"));
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);

        for (const char* machine : {"machine-A", ""}) {
            error.clear();
            // A path owned by another user is refused even with a machine string. This differs
            // from an unusable pair, which a machine string would replace.
            EXPECT_FALSE(Identity::load_or_create(dir.path(), error, machine));
            const std::string what = *given_away ? std::string(given_away) : "the folder";
            EXPECT_EQ(error, "cannot use identity in " + dir.path() + ": " + what + " belongs to another user");
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The refused load must not change ownership back or rewrite the key.
        EXPECT_EQ(st.st_uid, nobody) << "left as it was";
        EXPECT_EQ(read_file(dir.file("key.pem")), key_before);
    }
}

TEST(Identity, FromPemRefusesMismatchedPair) {
    std::string error;
    auto a = Identity::load_or_create("", error, "");
    auto b = Identity::load_or_create("", error, "");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(Identity::from_pem(a->key_pem, b->cert_pem, error));
    EXPECT_EQ(error, "key does not match certificate");
    auto same = Identity::from_pem(a->key_pem, a->cert_pem, error);
    ASSERT_TRUE(same) << error;
    EXPECT_EQ(same->fingerprint, a->fingerprint);
    // from_pem is given no folder, so the identity it returns has none.
    EXPECT_TRUE(same->folder.empty());
}

TEST(Identity, OnlyKeyPresentMakesNewPair) {
    TempDir dir;
    // A key with no certificate beside it is not treated as an unusable pair. Even without a
    // machine string a fresh random pair is written over it.
    write_file(dir.file("key.pem"), "whatever");
    std::string error;
    auto identity = Identity::load_or_create(dir.path(), error, "");
    ASSERT_TRUE(identity) << error;
    EXPECT_EQ(identity->common_name(), "vorn-remote");
    EXPECT_EQ(read_file(dir.file("key.pem")), identity->key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")), identity->cert_pem);
}

TEST(Identity, SupersededIdentityUntilCommit) {
    TempDir dir;
    std::string error;
    auto old_identity = Identity::load_or_create(dir.path(), error, "");
    ASSERT_TRUE(old_identity) << error;

    // Loading a stored random identity with a machine string gives a new machine identity. The old
    // identity stays available through previous() and stays on disk until commit().
    auto identity = Identity::load_or_create(dir.path(), error, "machine-A");
    ASSERT_TRUE(identity) << error;
    EXPECT_EQ(identity->common_name(), "qev-connect");
    EXPECT_EQ(identity->folder, dir.path());
    auto previous = identity->previous();
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->fingerprint, old_identity->fingerprint);
    EXPECT_EQ(previous->common_name(), "vorn-remote");
    // Nothing is written before the commit.
    EXPECT_EQ(read_file(dir.file("key.pem")), old_identity->key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")), old_identity->cert_pem);

    // commit() writes the new pair, clears previous(), and leaves no extra files in the folder.
    identity->commit();
    EXPECT_FALSE(identity->previous());
    EXPECT_EQ(read_file(dir.file("key.pem")), identity->key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")), identity->cert_pem);
    EXPECT_EQ(file_mode(dir.file("key.pem")), 0600u);
    EXPECT_EQ(folder_entries(dir.path()), (std::set<std::string>{"key.pem", "cert.pem"}));

    auto reloaded = Identity::load_or_create(dir.path(), error, "machine-A");
    ASSERT_TRUE(reloaded) << error;
    EXPECT_EQ(reloaded->fingerprint, identity->fingerprint);
    EXPECT_FALSE(reloaded->previous());
}

TEST(Identity, FailedCommitKeepsSupersededIdentity) {
    TempDir dir;
    const std::string folder = dir.file("id");
    std::string error;
    ASSERT_TRUE(Identity::load_or_create(folder, error, "")) << error;
    auto identity = Identity::load_or_create(folder, error, "machine-A");
    ASSERT_TRUE(identity && identity->previous()) << error;

    // The folder turns into a file: nothing can be written there.
    ASSERT_EQ(::unlink((folder + "/key.pem").c_str()), 0);
    ASSERT_EQ(::unlink((folder + "/cert.pem").c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    write_file(folder, "in the way");

    ::testing::internal::CaptureStderr();
    identity->commit();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[identity] cannot write " + folder + "\n");
    // A failed commit logs the folder and keeps previous(), so the old identity stays usable.
    EXPECT_TRUE(identity->previous());

    ASSERT_EQ(::unlink(folder.c_str()), 0);
    // With the path gone, commit() creates the folder again and writes the pair.
    identity->commit();  // a later commit tries again
    EXPECT_FALSE(identity->previous());
    EXPECT_EQ(read_file(folder + "/key.pem"), identity->key_pem);
}

TEST(Identity, WriteFailureIsReported) {
    TempDir dir;
    const std::string folder = dir.file("blocked");
    // The folder path is taken by a regular file, so creating the folder fails, both with and
    // without a machine string.
    write_file(folder, "a file, not a folder");
    std::string error;
    EXPECT_FALSE(Identity::load_or_create(folder, error, "machine-A"));
    EXPECT_EQ(error, "cannot write identity to " + folder);
    EXPECT_FALSE(Identity::load_or_create(folder, error, ""));
    EXPECT_EQ(error, "cannot write identity to " + folder);
}

TEST(Identity, RekeyStatement) {
    std::string error;
    auto identity = Identity::load_or_create("", error, "machine-A");
    ASSERT_TRUE(identity) << error;
    // Includes an all-zero fingerprint to show that the statement is built the same way for any
    // value.
    for (const Fingerprint& fp : {identity->fingerprint, Fingerprint{}, sha256("x", 1)}) {
        std::string statement = rekey_statement(fp);
        // The 85 characters are the 21-character label followed by 64 hex digits for the 32-byte
        // fingerprint.
        EXPECT_EQ(statement.size(), 85u);
        EXPECT_EQ(statement.substr(0, 21), remote::labels::kRekeyLabel);
        EXPECT_EQ(statement.substr(21), to_hex(fp));
    }
}

TEST(Identity, SignAndVerifyStatement) {
    std::string error;
    auto old_identity = Identity::load_or_create("", error, "");
    auto identity = Identity::load_or_create("", error, "machine-A");
    ASSERT_TRUE(old_identity && identity) << error;
    // The old identity signs a statement naming the new identity's fingerprint. A verifier with
    // the old certificate can then accept the new one.
    const std::string statement = rekey_statement(identity->fingerprint);
    std::vector<uint8_t> signature;
    ASSERT_TRUE(old_identity->sign(statement, signature));
    EXPECT_FALSE(signature.empty());

    Fingerprint fp{};
    std::string cn;
    EXPECT_TRUE(verify_statement(old_identity->certificate, statement, signature, fp, cn));
    EXPECT_EQ(fp, old_identity->fingerprint);
    EXPECT_EQ(cn, "vorn-remote");

    // Verifying against the wrong certificate fails, yet fp and cn are still filled from that
    // certificate. They are written once the certificate parses, whatever the signature check
    // decides.
    EXPECT_FALSE(verify_statement(identity->certificate, statement, signature, fp, cn));
    EXPECT_EQ(fp, identity->fingerprint);
    EXPECT_EQ(cn, "qev-connect");

    std::string changed = statement;
    // Toggles the last hex digit between '0' and '1', so the statement keeps its form but names a
    // different fingerprint.
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(verify_statement(old_identity->certificate, changed, signature, fp, cn));
    std::vector<uint8_t> bad_signature = signature;
    bad_signature[bad_signature.size() / 2] ^= 0x01;
    EXPECT_FALSE(verify_statement(old_identity->certificate, statement, bad_signature, fp, cn));
    EXPECT_FALSE(verify_statement(old_identity->certificate, statement, {}, fp, cn));

    Fingerprint untouched{};
    untouched.fill(0x77);
    std::string untouched_cn = "unchanged";
    // A certificate cut to 20 bytes does not parse, and the outputs prefilled below must come back
    // untouched.
    std::vector<uint8_t> broken(old_identity->certificate.begin(), old_identity->certificate.begin() + 20);
    EXPECT_FALSE(verify_statement(broken, statement, signature, untouched, untouched_cn));
    Fingerprint expected_untouched{};
    expected_untouched.fill(0x77);
    EXPECT_EQ(untouched, expected_untouched);
    EXPECT_EQ(untouched_cn, "unchanged");
}

TEST(Identity, FailingGenerator) {
    std::string error;
    // A first successful load ensures the generator is already set up before failure is switched
    // on.
    ASSERT_TRUE(Identity::load_or_create("", error, "")) << error;  // generator set up
    FailingGenerator failing;
    unsigned char buffer[8];
    try {
        random_bytes(buffer, sizeof buffer);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "random generator failed");
    }
    // The generator callback reports failure with a nonzero return instead of throwing.
    EXPECT_NE(rng(nullptr, buffer, sizeof buffer), 0);
    try {
        // A random in-memory identity lets the generator's exception propagate out of
        // load_or_create.
        Identity::load_or_create("", error, "");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "random generator failed");
    }
    TempDir dir;
    // With a folder and a machine string, the failure is returned as a "key generation failed: "
    // error instead, and nothing is written to the folder.
    EXPECT_FALSE(Identity::load_or_create(dir.path(), error, "machine-A"));
    EXPECT_EQ(error.rfind("key generation failed: ", 0), 0u) << error;
    EXPECT_TRUE(folder_entries(dir.path()).empty());
}

}  // namespace
}  // namespace remote::tls
