/*
 * Tests Pake, a password proof bound to both TLS certificate fingerprints, along with equal32 and
 * random_digits. Both sides are built as (viewer?, password, host fingerprint, viewer
 * fingerprint). Exchange runs their rounds in the session's order, and the confirmation tags are
 * then compared with check_tag. confirm_tag(true) is the viewer's tag and confirm_tag(false) is
 * the host's. The cases cover agreement, a mismatch in the password or in either fingerprint, the
 * empty password, use before derive, rounds out of order, changed, cut or lengthened messages, and
 * a failing random generator.
 */
#include "transport/pake.h"

#include <cstring>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "transport/identity.h"
#include "transport/random.h"

namespace remote {
namespace {

using Bytes32 = std::array<uint8_t, 32>;

// SHA-256 of a label gives a fixed 32-byte fingerprint that is distinct for each label.
Bytes32 fingerprint_of(const char* name) {
    return tls::sha256(name, std::strlen(name));
}

const Bytes32 kHost = fingerprint_of("host certificate");
const Bytes32 kViewer = fingerprint_of("viewer certificate");
const Bytes32 kMiddle = fingerprint_of("certificate of a party in between");
const Bytes32 kZero{};

// One whole run in the order the session uses. Every step must succeed.
struct Exchange {
    // Each side is given the password and the fingerprints it believes in: the viewer gives the
    // host's and its own, the host gives its own and the one it sees for the viewer. So a case can
    // make the two sides disagree on just one item.
    Exchange(const std::string& viewer_password, const Bytes32& viewer_host_fp, const Bytes32& viewer_own_fp,
        const std::string& host_password, const Bytes32& host_own_fp, const Bytes32& host_viewer_fp)
        : viewer(true, viewer_password, viewer_host_fp, viewer_own_fp),
          host(false, host_password, host_own_fp, host_viewer_fp) {
        // The steps use EXPECT, not ASSERT, and the mismatch cases build an Exchange too. So every
        // round and derive must succeed even when the secrets differ; the mismatch shows only in
        // the tags.
        std::string host_one, viewer_one, viewer_two, host_two;
        EXPECT_TRUE(host.write_round_one(host_one));
        EXPECT_TRUE(viewer.read_round_one(host_one));
        EXPECT_TRUE(viewer.write_round_one(viewer_one));
        EXPECT_TRUE(viewer.write_round_two(viewer_two));
        EXPECT_TRUE(host.read_round_one(viewer_one));
        EXPECT_TRUE(host.read_round_two(viewer_two));
        EXPECT_TRUE(host.write_round_two(host_two));
        EXPECT_TRUE(host.derive());
        EXPECT_TRUE(viewer.read_round_two(host_two));
        EXPECT_TRUE(viewer.derive());
    }
    // Both sides accept each other's tag.
    bool agree() const {
        // The bool names whose tag is checked: the viewer checks the host's tag (false), and the
        // host checks the viewer's tag (true).
        return viewer.check_tag(false, host.confirm_tag(false)) && host.check_tag(true, viewer.confirm_tag(true));
    }
    Pake viewer;
    Pake host;
};

TEST(Pake, SamePasswordAndFingerprintsAgree) {
    Exchange run("482913", kHost, kViewer, "482913", kHost, kViewer);
    EXPECT_TRUE(run.agree());
    // Both sides compute the same tag for each direction.
    EXPECT_EQ(run.viewer.confirm_tag(false), run.host.confirm_tag(false));
    EXPECT_EQ(run.viewer.confirm_tag(true), run.host.confirm_tag(true));
    // The two directions give different tags, so a tag for one direction never matches the other.
    EXPECT_NE(run.viewer.confirm_tag(true), run.viewer.confirm_tag(false));
    EXPECT_NE(run.host.confirm_tag(true), kZero);
}

TEST(Pake, TagsDifferWhenSecretsDiffer) {
    struct Case {
        const char* what;
        std::string viewer_password;
        Bytes32 viewer_host_fp, viewer_own_fp;
        std::string host_password;
        Bytes32 host_own_fp, host_viewer_fp;
    } cases[] = {
        {"wrong password", "111111", kHost, kViewer, "222222", kHost, kViewer},
        {"password differs in case", "Secret", kHost, kViewer, "secret", kHost, kViewer},
        // A party in between runs its own TLS sessions: the host sees that
        // party's certificate, not the viewer's, even with the right password.
        {"party in between", "482913", kHost, kViewer, "482913", kHost, kMiddle},
        {"viewer pinned another host", "482913", kMiddle, kViewer, "482913", kHost, kViewer},
        {"fingerprints swapped on one side", "482913", kViewer, kHost, "482913", kHost, kViewer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange run(c.viewer_password, c.viewer_host_fp, c.viewer_own_fp, c.host_password, c.host_own_fp,
                c.host_viewer_fp);
        // The rounds all passed; only the tag checks, in both directions, reveal the mismatch.
        EXPECT_FALSE(run.viewer.check_tag(false, run.host.confirm_tag(false)));
        EXPECT_FALSE(run.host.check_tag(true, run.viewer.confirm_tag(true)));
        EXPECT_NE(run.viewer.confirm_tag(false), run.host.confirm_tag(false));
    }
}

TEST(Pake, EmptyPasswordStillRuns) {
    Exchange run("", kHost, kViewer, "", kHost, kViewer);
    EXPECT_TRUE(run.agree());
    // An empty password on one side and "0" on the other still differ.
    Exchange other("", kHost, kViewer, "0", kHost, kViewer);
    EXPECT_FALSE(other.agree());
}

TEST(Pake, NoTagCheckPassesBeforeDerive) {
    Pake viewer(true, "482913", kHost, kViewer);
    // Before derive, both tags read as all zero.
    EXPECT_EQ(viewer.confirm_tag(true), kZero);
    EXPECT_EQ(viewer.confirm_tag(false), kZero);
    // Not even against the all-zero tag it would itself report.
    EXPECT_FALSE(viewer.check_tag(false, kZero));
    EXPECT_FALSE(viewer.check_tag(true, kZero));
    // A null tag pointer is refused too.
    EXPECT_FALSE(viewer.check_tag(false, nullptr));

    // A run whose derive never happened on one side: the other side's real
    // tag is refused too.
    Exchange run("482913", kHost, kViewer, "482913", kHost, kViewer);
    // This side never ran a round or a derive, so a genuine tag from a finished run is refused.
    Pake late(false, "482913", kHost, kViewer);
    EXPECT_FALSE(late.check_tag(true, run.viewer.confirm_tag(true)));
    EXPECT_NE(run.viewer.confirm_tag(true), kZero);
}

TEST(Pake, RoundsOutOfOrderFail) {
    Pake viewer(true, "1", kHost, kViewer);
    std::string out;
    // A new viewer cannot derive, cannot read an empty round one, and cannot read round two before
    // round one.
    EXPECT_FALSE(viewer.derive());
    EXPECT_FALSE(viewer.read_round_one(""));
    EXPECT_FALSE(viewer.read_round_two("garbage"));
    EXPECT_FALSE(viewer.check_tag(true, viewer.confirm_tag(true)));
}

// A round message changed by one bit in transit is refused.
TEST(Pake, FlippedBitIsRefused) {
    Pake host(false, "482913", kHost, kViewer);
    Pake viewer(true, "482913", kHost, kViewer);
    std::string host_one, viewer_one, viewer_two, host_two;
    ASSERT_TRUE(host.write_round_one(host_one));
    ASSERT_TRUE(viewer.read_round_one(host_one));
    ASSERT_TRUE(viewer.write_round_one(viewer_one));
    ASSERT_TRUE(viewer.write_round_two(viewer_two));
    ASSERT_TRUE(host.read_round_one(viewer_one));
    ASSERT_TRUE(host.read_round_two(viewer_two));
    ASSERT_TRUE(host.write_round_two(host_two));

    // The byte positions cover both ends and several points inside the message; the set drops the
    // repeats a short message would cause.
    auto positions = [](const std::string& message) {
        std::set<size_t> at = {0, 1, 2, message.size() / 4, message.size() / 3, message.size() / 2,
                               2 * message.size() / 3, message.size() - 2, message.size() - 1};
        return at;
    };
    for (size_t at : positions(host_one)) {
        // Bits 0 and 7 are the lowest and highest bit of the byte.
        for (int bit : {0, 7}) {
            std::string changed = host_one;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            // A new viewer for each attempt, so one refused message cannot affect the next.
            Pake fresh(true, "482913", kHost, kViewer);
            EXPECT_FALSE(fresh.read_round_one(changed)) << "round one, byte " << at << " bit " << bit;
        }
    }
    for (size_t at : positions(host_two)) {
        for (int bit : {0, 7}) {
            std::string changed = host_two;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            // The viewer has read round one; try the changed round two on a copy of that state.
            Pake fresh(true, "482913", kHost, kViewer);
            std::string unused;
            // The viewer reaches the state for round two by reading the unchanged round one and
            // writing its own round one.
            ASSERT_TRUE(fresh.read_round_one(host_one));
            ASSERT_TRUE(fresh.write_round_one(unused));
            EXPECT_FALSE(fresh.read_round_two(changed)) << "round two, byte " << at << " bit " << bit;
        }
    }
    // The unchanged message still goes through.
    EXPECT_TRUE(viewer.read_round_two(host_two));
    EXPECT_TRUE(viewer.derive());
}

TEST(Pake, TruncatedOrExtendedMessagesAreRefused) {
    Pake host(false, "482913", kHost, kViewer);
    std::string one;
    ASSERT_TRUE(host.write_round_one(one));
    // Round one must have its exact length: one byte short, one extra zero byte and the empty
    // string are all refused, and only the untouched message passes.
    EXPECT_FALSE(Pake(true, "482913", kHost, kViewer).read_round_one(one.substr(0, one.size() - 1)));
    EXPECT_FALSE(Pake(true, "482913", kHost, kViewer).read_round_one(one + std::string(1, '\0')));
    EXPECT_FALSE(Pake(true, "482913", kHost, kViewer).read_round_one(""));
    EXPECT_TRUE(Pake(true, "482913", kHost, kViewer).read_round_one(one));
}

TEST(Equal32, ComparesAllBytes) {
    Bytes32 a = kHost;
    EXPECT_TRUE(equal32(a, kHost));
    // The top bit is flipped at the first, second, middle and last bytes; a single difference
    // anywhere must make equal32 false.
    for (size_t i : {0, 1, 15, 30, 31}) {
        Bytes32 b = a;
        b[i] ^= 0x80;
        EXPECT_FALSE(equal32(a, b)) << i;
        // The raw-pointer form must behave like the array form.
        EXPECT_FALSE(equal32(a.data(), b.data())) << i;
    }
}

TEST(RandomDigits, LengthAndAlphabet) {
    // A zero or negative length gives an empty string rather than an error.
    EXPECT_EQ(random_digits(0), "");
    EXPECT_EQ(random_digits(-3), "");
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        std::string digits = random_digits(6);
        ASSERT_EQ(digits.size(), 6u);
        for (char c : digits) {
            ASSERT_TRUE(c >= '0' && c <= '9') << digits;
            seen.insert(c);
        }
    }
    // 1200 uniform digits miss one of ten values with probability ~1e-54.
    EXPECT_EQ(seen.size(), 10u);
    // A long request gives exactly that many digits.
    EXPECT_EQ(random_digits(1000).size(), 1000u);
}

TEST(RandomDigits, FailingGeneratorThrows) {
    // The generator is set up before the failure is switched on, so the throw comes from the draw
    // itself.
    random_digits(1);  // generator set up
    tls::testing::fail_random_draws(true);
    bool threw = false;
    try {
        random_digits(6);
    } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "random generator failed");
    }
    // Rounds drawing from the failing generator report failure, no exception.
    Pake host(false, "1", kHost, kViewer);
    std::string out;
    bool wrote = host.write_round_one(out);
    // Failure is switched off right after the last draw, so later tests get a working generator.
    tls::testing::fail_random_draws(false);
    EXPECT_TRUE(threw);
    // write_round_one reports the failed draw by returning false.
    EXPECT_FALSE(wrote);
}

}  // namespace
}  // namespace remote
