#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "session/x11/x11_display.h"
#include "session/x11/x11_layer.h"
#include "tests/session/x11/x11_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/xvfb.h"

namespace remote {
namespace {

constexpr const char* kXclip = "/usr/bin/xclip";
constexpr const char* kXsel = "/usr/bin/xsel";

// A text of exactly size bytes with line ends of both kinds and two-byte
// characters in it.
std::string sample_text(size_t size, char seed) {
    std::string text;
    text.reserve(size + 8);
    int line = 0;
    while (text.size() < size) {
        text += "line ";
        text += std::to_string(line++);
        text.push_back(seed);
        text += line % 3 == 0 ? "\r\n" : "\n";
        if (line % 5 == 0) text += "\xC4\x9F\xC3\xBC";  // ğü
    }
    text.resize(size);
    return text;
}

// The layer's clipboard against xclip as the second X client.
class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok());
        make_clipboard(X11ClipboardWaits{});
    }

    // The clipboard's thread reports into the members below: it ends first.
    void TearDown() override { clipboard_.reset(); }

    // (Re)makes the layer's clipboard under test.
    void make_clipboard(const X11ClipboardWaits& waits) {
        clipboard_.reset();
        std::string error;
        clipboard_ = make_x11_clipboard(
            server_.display(),
            [this](const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex_);
                reported_.push_back(text);
                cv_.notify_all();
            },
            error, waits);
        ASSERT_NE(clipboard_, nullptr) << error;
    }

    // The next text the layer reported, if one comes in time.
    std::optional<std::string> next_report() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(test::kWaitMs), [this] { return !reported_.empty(); })) {
            return std::nullopt;
        }
        std::string text = std::move(reported_.front());
        reported_.erase(reported_.begin());
        return text;
    }

    // The window that owns the clipboard now.
    Window clipboard_owner() {
        if (!watcher_) watcher_ = std::make_unique<test::XClient>(server_.display());
        return XGetSelectionOwner(watcher_->display, XInternAtom(watcher_->display, "CLIPBOARD", False));
    }

    // Copies text on the host with xclip, which keeps serving it until
    // something else takes the clipboard; returns once xclip owns it, so
    // that copies follow each other in order.
    void copy_on_host(const std::string& text, const std::string& target = "UTF8_STRING") {
        copy_with(kXclip, {"-display", server_.display(), "-selection", "clipboard", "-t", target, "-i", "-quiet"},
                  text);
    }

    // The same with xsel, which serves large texts in small INCR chunks.
    void copy_with_xsel(const std::string& text) {
        copy_with(kXsel, {"--display", server_.display(), "--clipboard", "--input", "--nodetach"}, text);
    }

    void copy_with(const std::string& program, const std::vector<std::string>& args, const std::string& text) {
        const Window before = clipboard_owner();
        auto owner = std::make_unique<test::ChildProcess>(program, args);
        ASSERT_TRUE(owner->started());
        ASSERT_TRUE(owner->write_stdin(text));
        owner->close_stdin();
        owners_.push_back(std::move(owner));
        ASSERT_TRUE(test::eventually([&] {
            const Window now = clipboard_owner();
            return now != None && now != before;
        }));
    }

    // What a paste on the host gives (xclip's output; empty when it fails).
    std::string paste_on_host(const std::string& target = "UTF8_STRING") {
        std::string out;
        const int code = test::run_tool(
            kXclip, {"-display", server_.display(), "-selection", "clipboard", "-t", target, "-o"}, &out);
        return code == 0 ? out : std::string();
    }

    // Waits until a paste on the host gives text.
    bool host_pastes(const std::string& text, const std::string& target = "UTF8_STRING") {
        return test::eventually([&] { return paste_on_host(target) == text; });
    }

    test::Xvfb server_{320, 240};
    std::unique_ptr<Clipboard> clipboard_;
    std::unique_ptr<test::XClient> watcher_;
    std::vector<std::unique_ptr<test::ChildProcess>> owners_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> reported_;
};

TEST_F(ClipboardTest, TenBytesTravelBothWaysUnchanged) {
    const std::string from_host = "a\r\nb\nc\xC4\x9F!z";
    ASSERT_EQ(from_host.size(), 10u);
    copy_on_host(from_host);
    EXPECT_EQ(next_report(), from_host);

    const std::string from_viewer = "x\ny\r\n\xE2\x82\xAC"
                                    "12";
    ASSERT_EQ(from_viewer.size(), 10u);
    clipboard_->set_text(from_viewer);
    EXPECT_TRUE(host_pastes(from_viewer));

    // The layer's own write was not reported: the next report is the next copy.
    copy_on_host("after");
    EXPECT_EQ(next_report(), "after");
}

TEST_F(ClipboardTest, OneMebibyteTravelsBothWays) {
    const std::string from_host = sample_text(1048576, 'h');
    copy_on_host(from_host);
    const auto report = next_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->size(), from_host.size());
    EXPECT_TRUE(*report == from_host);

    const std::string from_viewer = sample_text(1048576, 'v');
    clipboard_->set_text(from_viewer);
    EXPECT_TRUE(host_pastes(from_viewer));
}

TEST_F(ClipboardTest, LargeTextInSmallChunksArrivesWhole) {
    // xsel sends 900 KB in chunks of a few KB. The reading waits for the
    // owner far longer than this test does, so only an event loop that never
    // sleeps on events it already holds brings the text in time.
    make_clipboard(X11ClipboardWaits{600000, 600000});
    const std::string from_host = sample_text(900 * 1024, 's');
    copy_with_xsel(from_host);
    const auto report = next_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->size(), from_host.size());
    EXPECT_TRUE(*report == from_host);
}

// An INCR transfer is whole only when it brought at least the size its
// owner announced.
TEST_F(ClipboardTest, IncrTransferShorterThanAnnouncedIsNotReported) {
    struct Case {
        long announced;
        size_t sent;
        bool reported;
    };
    for (const Case& c : {Case{300000, 300000, true}, Case{300000, 299999, false}, Case{300000, 120000, false},
                          Case{100000, 150000, true}}) {
        SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.sent) + " sent");
        test::ChildProcess owner(test::test_program("x11_incr_owner"),
                                 {server_.display(), std::to_string(c.announced), std::to_string(c.sent)});
        std::string line;
        ASSERT_TRUE(owner.read_line(line, test::kWaitMs));
        ASSERT_EQ(line, "owner\n");
        ASSERT_TRUE(owner.read_line(line, test::kWaitMs));
        ASSERT_EQ(line, "sent\n");
        std::string expected(c.sent, '\0');
        for (size_t i = 0; i < c.sent; ++i) expected[i] = static_cast<char>('a' + i % 26);
        // The next copy's report comes after whatever the transfer gave.
        const std::string marker = "after " + std::to_string(c.sent);
        copy_on_host(marker);
        EXPECT_EQ(owner.wait(test::kWaitMs), 0);
        if (c.reported) {
            const auto report = next_report();
            ASSERT_TRUE(report.has_value());
            EXPECT_EQ(report->size(), expected.size());
            EXPECT_TRUE(*report == expected);
        }
        EXPECT_EQ(next_report(), marker);
    }
}

TEST_F(ClipboardTest, TextAboveOneMebibyteIsNotReported) {
    copy_on_host(sample_text(1048577, 'x'));
    copy_on_host("small");
    EXPECT_EQ(next_report(), "small");
}

TEST_F(ClipboardTest, RepeatsAndTheViewersOwnTextAreNotReported) {
    copy_on_host("one");
    EXPECT_EQ(next_report(), "one");
    copy_on_host("one");
    // The first xclip ends once the second one has taken the clipboard.
    EXPECT_EQ(owners_[0]->wait(test::kWaitMs), 0);
    clipboard_->set_text("two");
    ASSERT_TRUE(host_pastes("two"));
    copy_on_host("two");  // the viewer's text copied again on the host
    copy_on_host("three");
    EXPECT_EQ(next_report(), "three");
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(reported_.empty()) << reported_.front();
}

TEST_F(ClipboardTest, OffersItsTargetsAndLatin1) {
    clipboard_->set_text("caf\xC3\xA9 \xC4\x9F");  // café ğ
    ASSERT_TRUE(host_pastes("caf\xC3\xA9 \xC4\x9F"));
    EXPECT_EQ(paste_on_host("TEXT"), "caf\xC3\xA9 \xC4\x9F");
    EXPECT_EQ(paste_on_host("STRING"), "caf\xE9 ?");
    const std::string targets = paste_on_host("TARGETS");
    for (const char* name : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) {
        EXPECT_NE(targets.find(name), std::string::npos) << targets;
    }
}

TEST_F(ClipboardTest, ReadsLatin1FromOwnersWithoutUtf8) {
    copy_on_host("caf\xE9", "STRING");
    EXPECT_EQ(next_report(), "caf\xC3\xA9");
}

TEST_F(ClipboardTest, QuickWritesEndWithTheLastText) {
    for (int i = 0; i < 20; ++i) clipboard_->set_text("text " + std::to_string(i));
    EXPECT_TRUE(host_pastes("text 19"));
}

TEST(X11Clipboard, FactoryFailsWithoutAServer) {
    std::string error;
    EXPECT_EQ(make_x11_clipboard(":65000", nullptr, error), nullptr);
    EXPECT_EQ(error, "cannot create the clipboard window");
}

TEST(X11Clipboard, ALostServerEndsNothing) {
    test::Xvfb server(320, 240);
    ASSERT_TRUE(server.ok());
    std::string error;
    auto clipboard = make_x11_clipboard(server.display(), nullptr, error);
    ASSERT_NE(clipboard, nullptr) << error;
    // A connection of our own watches the server (connecting anew afterwards
    // could reach another test's server on the same display number).
    Display* watcher = x11::open_display(server.display(), error);
    ASSERT_NE(watcher, nullptr) << error;
    server.kill_now();
    clipboard->set_text("nobody reads this");
    clipboard.reset();
    // The server really is gone: the calls above ran against a lost connection.
    std::string text;
    EXPECT_FALSE(x11::sync_ok(watcher, text));
    EXPECT_TRUE(x11::display_lost(watcher));
    x11::close_display(watcher);
}

}  // namespace
}  // namespace remote
