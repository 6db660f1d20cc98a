// Whole sessions in one process: a real host session (with the test doubles
// for the screen, the input and the clipboard, and libx264) and a real viewer
// session talk over TLS on 127.0.0.1. The viewer reads the frame counter
// that the fake screen draws back out of the decoded pictures, so every
// check on the video is a check on what really arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "session/h264_encoder.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "tests/session/doubles.h"
#include "tests/support/server/test_server.h"
#include "transport/identity.h"
#include "transport/socket.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace remote {
namespace {

using test::await_picture;
using test::ClipboardRecord;
using test::eventually;
using test::FakeScreen;
using test::HostLog;
using test::InputRecord;
using test::make_monitor;
using test::Seen;

// The password the host is set up with in SetUp and that connect() sends unless a test passes
// another; the lock-out test uses "000000" as a wrong one.
constexpr const char* kPassword = "246810";
// The only status text the consent test expects the viewer to have reported while the host waits
// for an answer.
constexpr const char* kWaitingText = "Waiting for the person at the remote device to accept...";

// An encoder that replaces one packet with garbage, as a damaged network or
// a faulty encoder would, and notes the key frames asked for afterwards.
struct CorruptionScript {
    // Guards every field below; the encoder updates them on the host's side while the test thread
    // reads them.
    std::mutex mutex;
    // Packets are counted across all encode calls, so with 10 the eleventh packet the encoder ever
    // produces is the one replaced.
    int corrupt_at = 10;  // index of the packet to spoil
    int packets = 0;
    // Set once the packet has been replaced; it stays set, and forced_keys_after counts only from
    // then on.
    bool corrupted = false;
    // Number of encode calls asked for a key frame after the corruption; the test reads it to see
    // that the host answered the viewer's request.
    int forced_keys_after = 0;
};

// Wraps the real libx264 encoder, so the stream is genuine encoder output except for the one
// spoiled packet.
class CorruptingEncoder : public H264Encoder {
public:
    explicit CorruptingEncoder(std::shared_ptr<CorruptionScript> script) : script_(std::move(script)) {}

    bool encode(const uint8_t* pixels, int stride, int64_t time_ms, bool force_key,
                std::vector<EncodedPacket>& packets, std::string& error) override {
        // Only the packets this call appends are counted and maybe spoiled; entries already in the
        // vector are left alone.
        const size_t before = packets.size();
        // A failing encode is passed straight through and neither counts packets nor touches the
        // script.
        if (!H264Encoder::encode(pixels, stride, time_ms, force_key, packets, error))
            return false;
        std::lock_guard<std::mutex> lock(script_->mutex);
        // Checked before this call's packets are scanned, so the call that spoils a packet never
        // counts its own force_key.
        if (script_->corrupted && force_key)
            ++script_->forced_keys_after;
        for (size_t i = before; i < packets.size(); ++i) {
            // Post-increment compares the count before this packet, so the packet at index
            // corrupt_at is hit; the count keeps rising, so this matches just once.
            if (script_->packets++ == script_->corrupt_at) {
                // The fixed seed 7 gives the same garbage on every run, keeping the test
                // repeatable.
                std::mt19937 random(7);
                // Whatever length the real packet had, it becomes exactly 1000 bytes.
                packets[i].bytes.assign(1000, 0);
                for (uint8_t& b : packets[i].bytes)
                    b = static_cast<uint8_t>(random());
                // Clears the key flag so the spoiled packet is not labelled as a key frame.
                packets[i].key = false;
                script_->corrupted = true;
            }
        }
        return true;
    }

private:
    std::shared_ptr<CorruptionScript> script_;
};

// A TCP link between the viewer and the host that the test can cut (as when
// the host's process is killed) or freeze (as when the host hangs or the
// network drops everything without closing anything).
class BreakableLink {
public:
    explicit BreakableLink(uint16_t target_port) : target_port_(target_port) {
        std::string error;
        EXPECT_TRUE(listener_.listen("127.0.0.1", 0, error)) << error;
        thread_ = std::thread([this] { run(); });
    }
    // Sets stop_ so the relay loop ends at its next 20 ms poll round, stops the listener, and
    // joins before the members the thread uses are destroyed.
    ~BreakableLink() {
        stop_ = true;
        listener_.stop();
        thread_.join();
    }
    BreakableLink(const BreakableLink&) = delete;
    BreakableLink& operator=(const BreakableLink&) = delete;

    // The address a viewer dials instead of the host's own, so all its traffic passes through the
    // relay.
    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port); }
    // The relay loop sees cut_ within one 20 ms round and closes both sockets, so each side sees
    // its connection go away.
    void cut() { cut_ = true; }
    // Stops forwarding but keeps both sockets open, so neither side sees a close; nothing clears
    // frozen_ again.
    void freeze() { frozen_ = true; }

private:
    // Relays exactly one connection: after the first viewer is accepted no further accept happens.
    void run() {
        std::string peer, error;
        Socket viewer = listener_.accept(peer, error);
        if (viewer == kInvalidSocket)
            return;
        // Only the viewer's socket is made non-blocking; the host's is used as connect_tcp returns
        // it.
        set_nonblocking(viewer, true);
        // The host is dialled only once a viewer has arrived, so the host sees one connection per
        // relayed viewer; on failure the viewer's socket is closed and the thread ends.
        Socket host = connect_tcp("127.0.0.1:" + std::to_string(target_port_), 0, peer, error, 5000);
        if (host == kInvalidSocket) {
            close_socket(viewer);
            return;
        }
        // One 64 KiB buffer serves both directions, since each read is sent on before the next
        // one.
        std::vector<uint8_t> buffer(64 * 1024);
        while (!stop_ && !cut_) {
            // While frozen, poll with no descriptors is a 20 ms sleep; stop_ and cut_ are still
            // checked, so the destructor and cut() still end the thread.
            if (frozen_) {
                ::poll(nullptr, 0, 20);
                continue;
            }
            pollfd fds[2] = {{viewer, POLLIN, 0}, {host, POLLIN, 0}};
            // A timeout or poll error just starts another round, which rechecks the flags every 20
            // ms.
            if (::poll(fds, 2, 20) <= 0)
                continue;
            bool ended = false;
            // Index 0 is the viewer, whose bytes go to the host; index 1 is the host, whose bytes
            // go to the viewer.
            for (int i = 0; i < 2 && !ended; ++i) {
                // POLLHUP and POLLERR also lead to a read, so a closed or failed side ends the
                // link instead of being skipped each round.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const Socket from = fds[i].fd;
                const Socket to = i == 0 ? host : viewer;
                const int n = recv_some(from, buffer.data(), buffer.size());
                // A zero-byte read does not end the link; only a negative read or a send that
                // fails within 10000 does.
                if (n < 0 || (n > 0 && !send_all(to, buffer.data(), static_cast<size_t>(n), 10000)))
                    ended = true;
            }
            if (ended)
                break;
        }
        // Both sockets are closed on every way out of the loop: stop, cut, or a failed read or
        // send.
        close_socket(viewer);
        close_socket(host);
    }

    uint16_t target_port_;
    Listener listener_;
    // These three flags are written by the test thread and read by the relay thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> frozen_{false};
    std::thread thread_;
};

class SessionEndToEnd : public ::testing::Test {
protected:
    // Port 0 lets the host bind any free port; each test gets fresh identities, and every viewer
    // of a test shares viewer_identity.
    void SetUp() override {
        options.identity = test::new_test_identity();
        options.listen_address = "127.0.0.1";
        options.port = 0;
        options.password = kPassword;
        options.name = "e2e host";
        options.encoder = "libx264";
        viewer_identity = test::new_test_identity();
    }

    // Viewers are destroyed before the host is stopped.
    void TearDown() override {
        viewers.clear();
        if (host)
            host->stop();
    }

    // Tests that need a special encoder pass their own factory; the others get the default one.
    void start_host(EncoderFactory make_encoder = default_encoder_factory()) {
        host = std::make_unique<HostSession>(options, test::fake_capturer_factory(screen),
                                             test::recording_injector_factory(input),
                                             test::memory_clipboard_factory(clipboard), std::move(make_encoder));
        std::string error;
        ASSERT_TRUE(host->start(error)) << error;
        // options.port is 0, so the bound port has to be read back from the status.
        port = host->status().port;
        ASSERT_NE(port, 0);
    }

    std::string host_address() const { return "127.0.0.1:" + std::to_string(port); }

    // A new viewer (owned by the fixture) with its callbacks set up.
    ViewerSession& new_viewer() {
        viewers.push_back(std::make_unique<ViewerSession>());
        ViewerSession& v = *viewers.back();
        v.on_clipboard = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            viewer_clips.push_back(text);
        };
        v.on_stage = [this](ConnectStage stage, int value) {
            std::lock_guard<std::mutex> lock(mutex);
            stages.emplace_back(stage, value);
        };
        v.on_status = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(text);
        };
        return v;
    }

    // An empty address means the host itself; the link tests pass the relay's address instead.
    bool connect(ViewerSession& v, std::string& error, const std::string& password = kPassword,
                 const std::string& address = std::string()) {
        return v.connect(address.empty() ? host_address() : address, password, viewer_identity, ServerEndpoint{},
                         error);
    }

    // Connects a new viewer that must be admitted.
    ViewerSession& admitted_viewer() {
        ViewerSession& v = new_viewer();
        std::string error;
        EXPECT_TRUE(connect(v, error)) << error;
        return v;
    }

    // Returns a copy taken under the lock, so the caller can inspect it while callbacks keep
    // appending.
    std::vector<std::string> clips() {
        std::lock_guard<std::mutex> lock(mutex);
        return viewer_clips;
    }

    HostOptions options;
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<InputRecord> input = std::make_shared<InputRecord>();
    std::shared_ptr<ClipboardRecord> clipboard = std::make_shared<ClipboardRecord>();
    std::unique_ptr<HostSession> host;
    uint16_t port = 0;
    std::shared_ptr<tls::Identity> viewer_identity;
    std::vector<std::unique_ptr<ViewerSession>> viewers;

    std::mutex mutex;
    std::vector<std::string> viewer_clips;
    // Every connect stage the viewer reports, with its value, in the order reported.
    std::vector<std::pair<ConnectStage, int>> stages;
    std::vector<std::string> statuses;
};

TEST_F(SessionEndToEnd, FramesArriveInOrderWithTheirCounters) {
    start_host();
    ViewerSession& viewer = admitted_viewer();
    ASSERT_TRUE(viewer.connected);
    EXPECT_EQ(viewer.host_name(), "e2e host");
    EXPECT_EQ(viewer.host_fingerprint(), options.identity->fingerprint);

    std::vector<Seen> pictures;
    for (int i = 0; i < 20; ++i) {
        Seen seen;
        // Each wait takes the next picture with a non-negative counter; twenty are collected to
        // check their order.
        ASSERT_TRUE(await_picture(viewer, [](const Seen& s) { return s.counter >= 0; }, seen)) << "picture " << i;
        pictures.push_back(seen);
    }
    for (size_t i = 1; i < pictures.size(); ++i) {
        // Both the drawn counter and the decoded frame number must rise strictly from one picture
        // to the next.
        EXPECT_GT(pictures[i].counter, pictures[i - 1].counter) << i;
        EXPECT_GT(pictures[i].frame_no, pictures[i - 1].frame_no) << i;
    }
    for (const Seen& s : pictures) {
        EXPECT_EQ(s.width, 320);
        EXPECT_EQ(s.height, 240);
        EXPECT_EQ(s.tag, 1);  // monitor 0
    }
    // No counter the screen has not drawn yet.
    EXPECT_LE(pictures.back().counter, static_cast<int64_t>(screen->counter()));

    const StreamInfo info = viewer.stream_info();
    EXPECT_EQ(info.encoder, "libx264");
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.fps, 30u);
    EXPECT_GT(info.kbps, 0u);
    const ViewerStats stats = viewer.stats();
    EXPECT_GE(stats.frames, 20u);
    EXPECT_EQ(stats.width, 320u);
    // A clean stream should never make the viewer ask for a key frame.
    EXPECT_EQ(stats.keyframe_requests, 0u);
    const HostStatus status = host->status();
    EXPECT_TRUE(status.viewer_connected);
    EXPECT_EQ(status.encoder, "libx264");
}

TEST_F(SessionEndToEnd, SizesFollowTheWidthLimitAndTheViewersArea) {
    // A 640 x 480 monitor with a width limit of 320 gives 320 x 240, the same aspect at half size.
    screen->set_monitors({make_monitor(0, 0, 640, 480, true, "BIG")});
    options.max_width = 320;
    start_host();
    ViewerSession& viewer = admitted_viewer();
    // The admission already carries the limited size.
    EXPECT_EQ(viewer.host_width, 320u);
    EXPECT_EQ(viewer.host_height, 240u);
    Seen seen;
    ASSERT_TRUE(await_picture(
        viewer, [](const Seen& s) { return s.width == 320 && s.height == 240 && s.counter >= 0; }, seen, 640, 480));

    // A picture area of 160 x 160 shrinks the video to fit (a quarter).
    viewer.set_view_size(160, 160);
    // A 160 x 160 area limits the width to 160; at 4:3 that makes 160 x 120.
    ASSERT_TRUE(await_picture(viewer, [](const Seen& s) { return s.width == 160 && s.height == 120; }, seen));
    EXPECT_TRUE(eventually([&] { return viewer.stream_info().width == 160 && viewer.stream_info().height == 120; }));

    // No area: back to the width limit.
    viewer.set_view_size(0, 0);
    // With the area cleared, only the width limit holds again, so the size returns to 320 x 240.
    ASSERT_TRUE(await_picture(viewer, [](const Seen& s) { return s.width == 320 && s.height == 240; }, seen));
    EXPECT_TRUE(eventually([&] { return viewer.stream_info().width == 320; }));
}

TEST_F(SessionEndToEnd, SelectMonitorSwitchesThePictureAndTheInput) {
    // LEFT is 320 x 240 at x 0 and RIGHT 256 x 192 at x 320, so the whole desktop is 320 + 256 =
    // 576 wide.
    screen->set_monitors({make_monitor(0, 0, 320, 240, true, "LEFT"), make_monitor(320, 0, 256, 192, false, "RIGHT")});
    start_host();
    ViewerSession& viewer = admitted_viewer();
    int32_t selected = -5, change = 0;
    // change counts the monitor list updates the viewer has received; the loop waits for the first
    // one before the list is read.
    ASSERT_TRUE(eventually([&] {
        viewer.monitors(selected, change);
        return change >= 1;
    }));
    std::vector<MonitorEntry> list = viewer.monitors(selected, change);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "RIGHT");
    EXPECT_EQ(list[1].width, 256);
    EXPECT_TRUE(list[0].primary);
    EXPECT_EQ(selected, 0);

    Seen seen;
    // Pictures of LEFT carry tag 1 and those of RIGHT tag 2, one above the monitor's index, while
    // tag 0 means the whole screen.
    ASSERT_TRUE(await_picture(viewer, [](const Seen& s) { return s.tag == 1; }, seen));
    viewer.select_monitor(1);
    ASSERT_TRUE(await_picture(viewer, [](const Seen& s) { return s.tag == 2; }, seen));
    EXPECT_EQ(seen.width, 256);
    EXPECT_EQ(seen.height, 192);
    ASSERT_TRUE(eventually([&] {
        viewer.monitors(selected, change);
        return selected == 1;
    }));

    // Input now lands on the monitor shown, scaled for the picture shown.
    const InputEvent move = input_move(100, 50);
    // The event reaches the injector unchanged; the monitor and picture size recorded with it are
    // what the host uses to place it.
    viewer.send_input(move);
    ASSERT_TRUE(input->wait_for_events(1, 15000));
    const test::InjectedEvent injected = input->events().back();
    EXPECT_EQ(injected.event, move);
    EXPECT_EQ(injected.monitor.name, "RIGHT");
    EXPECT_EQ(injected.picture_width, 256u);
    EXPECT_EQ(injected.picture_height, 192u);

    // All monitors: the whole screen, tagged 0.
    viewer.select_monitor(-1);
    // 576 is the combined width of both monitors.
    ASSERT_TRUE(await_picture(viewer, [](const Seen& s) { return s.tag == 0 && s.width == 576; }, seen));
    ASSERT_TRUE(eventually([&] {
        viewer.monitors(selected, change);
        return selected == -1;
    }));
}

TEST_F(SessionEndToEnd, SetQualityChangesThePreset) {
    options.quality = 1;
    start_host();
    ViewerSession& viewer = admitted_viewer();
    // Balanced starts at 30 and may step down when this machine is slow.
    ASSERT_TRUE(eventually([&] {
        const uint32_t fps = viewer.stream_info().fps;
        return fps == 30 || fps == 20 || fps == 15 || fps == 10;
    }));
    viewer.set_quality(0, 0);
    // Quality 0 is expected to settle at 5 fps and quality 2 at 60 fps.
    ASSERT_TRUE(eventually([&] { return viewer.stream_info().fps == 5; }));
    viewer.set_quality(2, 0);
    ASSERT_TRUE(eventually([&] { return viewer.stream_info().fps == 60; }));
    EXPECT_EQ(viewer.stream_info().encoder, "libx264");
    Seen seen;
    EXPECT_TRUE(await_picture(viewer, [](const Seen& s) { return s.counter >= 0; }, seen));
}

TEST_F(SessionEndToEnd, ACorruptedPacketMakesTheViewerAskForAKeyFrameAndRecover) {
    // Saves libav's log level and allows only fatal messages, since decoding the garbage packet
    // makes the decoder report errors; the level is put back at the end.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_FATAL);
    auto script = std::make_shared<CorruptionScript>();
    // The factory shares the script with the test, which reads the counts the encoder keeps.
    start_host([script] { return std::make_unique<CorruptingEncoder>(script); });
    ViewerSession& viewer = admitted_viewer();
    // The viewer's own statistics show it asked for a key frame after the bad packet.
    ASSERT_TRUE(eventually([&] { return viewer.stats().keyframe_requests >= 1; }));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_TRUE(script->corrupted);
    }
    // Pictures drawn after the request still arrive whole: the host answered
    // with a key frame and the viewer decodes again.
    const int64_t after = screen->counter();
    Seen seen;
    EXPECT_TRUE(await_picture(viewer, [&](const Seen& s) { return s.counter > after; }, seen));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_GE(script->forced_keys_after, 1);
    }
    EXPECT_TRUE(viewer.connected);
    av_log_set_level(level);
}

TEST_F(SessionEndToEnd, InputReachesTheInjectorInOrder) {
    start_host();
    ViewerSession& viewer = admitted_viewer();
    std::vector<InputEvent> sent;
    for (int i = 0; i < 6; ++i) {
        // Six moves from (0, 0) to (50, 25), stepping 10 across and 5 down.
        sent.push_back(input_move(static_cast<uint16_t>(10 * i), static_cast<uint16_t>(5 * i)));
    }
    sent.push_back(input_button(1, true));
    sent.push_back(input_button(1, false));
    sent.push_back(input_key(0x04, true));  // A
    // Text with a non-ASCII letter checks that text input arrives byte for byte.
    sent.push_back(input_text("çay"));
    for (const InputEvent& e : sent)
        viewer.send_input(e);

    ASSERT_TRUE(input->wait_for_events(sent.size(), 15000));
    const std::vector<test::InjectedEvent> got = input->events();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].event, sent[i]) << i;
        // With the default fake screen every event is tied to the single monitor FAKE1 at 320 x
        // 240.
        EXPECT_EQ(got[i].picture_width, 320u);
        EXPECT_EQ(got[i].picture_height, 240u);
        EXPECT_EQ(got[i].monitor.name, "FAKE1");
    }

    // The key is still held when the session ends: the host lets go of it.
    const int releases = input->release_calls();
    viewer.disconnect("viewer closed the session");
    EXPECT_TRUE(input->wait_for_releases(releases + 1, 15000));
}

TEST_F(SessionEndToEnd, BlockedInputReleasesKeysAndIsDropped) {
    start_host();
    ViewerSession& viewer = admitted_viewer();
    const InputEvent key = input_key(0x05, true);
    viewer.send_input(key);
    ASSERT_TRUE(input->wait_for_events(1, 15000));

    // Counted before blocking, so the release caused by blocking is the one awaited.
    const int releases = input->release_calls();
    host->block_input(true);
    InputEvent other = key;
    other.key = 0x06;
    // Sent while blocked: it must bring a release of held keys and must not be injected.
    viewer.send_input(other);
    EXPECT_TRUE(input->wait_for_releases(releases + 1, 15000));

    host->block_input(false);
    InputEvent after = key;
    after.key = 0x07;
    viewer.send_input(after);
    // Waiting for two events means the pressed key plus the one sent after unblocking; 0x06 must
    // not be among them.
    ASSERT_TRUE(input->wait_for_events(2, 15000));
    const std::vector<test::InjectedEvent> got = input->events();
    ASSERT_EQ(got.size(), 2u);  // the blocked event never reached the injector
    EXPECT_EQ(got[1].event, after);
}

TEST_F(SessionEndToEnd, ClipboardTravelsBothWaysUpToOneMebibyte) {
    start_host();
    ViewerSession& viewer = admitted_viewer();
    // 1048576 bytes is exactly one mebibyte, the largest text allowed; full + "x" is one byte
    // over.
    const std::string full(1048576, 'v');

    // Viewer to host.
    viewer.send_clipboard(full + "x");  // one byte too many: not sent
    viewer.send_clipboard(full);
    viewer.send_clipboard("end");
    // Only two texts arrive, in the order sent, because the oversized one never leaves the viewer.
    ASSERT_TRUE(clipboard->wait_for_texts(2, 15000));
    std::vector<std::string> at_host = clipboard->texts();
    ASSERT_EQ(at_host.size(), 2u);
    EXPECT_TRUE(at_host[0] == full);
    EXPECT_EQ(at_host[1], "end");

    // Host to viewer.
    ASSERT_TRUE(clipboard->copy_on_host(full + "h"));
    ASSERT_TRUE(clipboard->copy_on_host(full));
    ASSERT_TRUE(clipboard->copy_on_host("done"));
    // Waits for "done", the last text copied, before counting what the viewer received.
    ASSERT_TRUE(eventually([&] {
        const auto got = clips();
        return !got.empty() && got.back() == "done";
    }));
    const std::vector<std::string> at_viewer = clips();
    ASSERT_EQ(at_viewer.size(), 2u);
    EXPECT_TRUE(at_viewer[0] == full);
}

TEST_F(SessionEndToEnd, ByeFromTheViewerEndsBothSides) {
    HostLog log;
    start_host();
    ViewerSession& viewer = admitted_viewer();
    ASSERT_TRUE(eventually([&] { return host->status().viewer_connected; }));
    viewer.disconnect("viewer closed the session");
    EXPECT_EQ(viewer.end_reason(), "viewer closed the session");
    EXPECT_FALSE(viewer.connected);
    EXPECT_TRUE(eventually([&] { return !host->status().viewer_connected; }));
    // The viewer's reason appears in the host log, so the host learned why the session ended.
    EXPECT_TRUE(eventually([&] { return log.contains("disconnected: viewer closed the session"); }));
}

TEST_F(SessionEndToEnd, ByeFromTheHostEndsBothSides) {
    // Two ways for the host to end a session; both must reach the viewer as "disconnected by
    // host".
    const struct {
        const char* what;
        std::function<void(HostSession&)> end;
    } cases[] = {
        {"the host drops the viewer", [](HostSession& h) { h.disconnect_viewer(); }},
        {"the host stops", [](HostSession& h) { h.stop(); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        start_host();
        ViewerSession& viewer = admitted_viewer();
        ASSERT_TRUE(eventually([&] { return host->status().viewer_connected; }));
        test.end(*host);
        ASSERT_TRUE(eventually([&] { return !viewer.connected; }));
        EXPECT_EQ(viewer.end_reason(), "disconnected by host");
        EXPECT_TRUE(eventually([&] { return !host->status().viewer_connected; }));
        // Viewers are cleared and the host stopped so the next case starts a fresh host;
        // start_host replaces the old one.
        viewers.clear();
        host->stop();
    }
}

TEST_F(SessionEndToEnd, AKilledHostEndsTheViewer) {
    start_host();
    BreakableLink link(port);
    ViewerSession& viewer = new_viewer();
    std::string error;
    // The viewer goes through the relay so the test can kill the connection under it.
    ASSERT_TRUE(connect(viewer, error, kPassword, link.address())) << error;
    Seen seen;
    ASSERT_TRUE(await_picture(viewer, [](const Seen& s) { return s.counter >= 0; }, seen));
    link.cut();
    ASSERT_TRUE(eventually([&] { return !viewer.connected; }));
    // rfind with position 0 is a prefix check; what follows the prefix depends on how the socket
    // failed.
    EXPECT_EQ(viewer.end_reason().rfind("connection lost: ", 0), 0u) << viewer.end_reason();
    // The host notices too and is free for the next viewer.
    EXPECT_TRUE(eventually([&] { return !host->status().viewer_connected; }));
    // The next viewer dials the host directly, since the relay serves one connection only.
    ViewerSession& next = new_viewer();
    EXPECT_TRUE(connect(next, error)) << error;
}

TEST_F(SessionEndToEnd, AHostThatFallsSilentEndsTheViewerWithinItsTimeOut) {
    start_host();
    BreakableLink link(port);
    ViewerSession& viewer = new_viewer();
    // A one-second receive time-out: the frozen link never closes, so only this time-out can end
    // the viewer.
    viewer.timings.receive_ms = 1000;
    std::string error;
    ASSERT_TRUE(connect(viewer, error, kPassword, link.address())) << error;
    Seen seen;
    ASSERT_TRUE(await_picture(viewer, [](const Seen& s) { return s.counter >= 0; }, seen));
    link.freeze();
    const int64_t frozen_at = now_us();
    ASSERT_TRUE(eventually([&] { return !viewer.connected; }));
    const int64_t took_us = now_us() - frozen_at;
    EXPECT_EQ(viewer.end_reason(), "connection lost: timed out");
    // Ten seconds leaves room for the one-second time-out on a slow machine.
    EXPECT_LT(took_us, 10'000'000);
}

TEST_F(SessionEndToEnd, WrongPasswordsAndTheLockOut) {
    start_host();
    // Five wrong attempts in a row, each reported as a wrong password.
    for (int i = 0; i < 5; ++i) {
        ViewerSession& viewer = new_viewer();
        std::string error;
        EXPECT_FALSE(connect(viewer, error, "000000"));
        EXPECT_EQ(error, "wrong password") << "attempt " << i + 1;
    }
    // The fifth failure locked the host: even the right password is turned
    // away before any proof.
    ViewerSession& viewer = new_viewer();
    std::string error;
    // The right password on the sixth attempt is refused with the lock-out message instead.
    EXPECT_FALSE(connect(viewer, error));
    EXPECT_EQ(error, "too many wrong passwords, try again later");
}

TEST_F(SessionEndToEnd, ASecondViewerIsTurnedAway) {
    start_host();
    ViewerSession& first = admitted_viewer();
    ASSERT_TRUE(first.connected);
    ViewerSession& second = new_viewer();
    std::string error;
    // A second viewer is refused while the first is connected, and the first stays connected.
    EXPECT_FALSE(connect(second, error));
    EXPECT_EQ(error, "host is busy with another viewer");
    EXPECT_TRUE(first.connected);
}

TEST_F(SessionEndToEnd, ConsentIsAskedAndItsAnswerHonoured) {
    // Every viewer must be accepted by the person at the host, who gets 20 seconds to answer.
    options.always_ask = true;
    options.consent_timeout_s = 20;
    start_host();

    // Accepted with the clipboard but without control.
    std::thread person([&] {
        if (!eventually([&] { return host->status().consent_pending; }))
            return;
        const HostStatus status = host->status();
        EXPECT_EQ(status.consent_address.empty(), false);
        host->answer_consent(status.consent_id, true, Permissions{0, 1});
    });
    ViewerSession& viewer = new_viewer();
    std::string error;
    // connect() blocks until the consent is answered, which is why the answer comes from another
    // thread.
    const bool admitted = connect(viewer, error);
    // Joined before any ASSERT can return, so the thread never outlives the test.
    person.join();
    ASSERT_TRUE(admitted) << error;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Four stages are reported; the fourth is AwaitingConsent carrying the 20-second time-out.
        ASSERT_EQ(stages.size(), 4u);
        EXPECT_EQ(stages[3], std::make_pair(ConnectStage::AwaitingConsent, 20));
        EXPECT_EQ(statuses, std::vector<std::string>{kWaitingText});
    }
    viewer.send_input(input_move(0, 0));
    viewer.send_clipboard("granted");
    ASSERT_TRUE(clipboard->wait_for_texts(1, 15000));
    EXPECT_EQ(clipboard->texts()[0], "granted");
    // The input went out ahead of the clipboard text on the same connection,
    // so the host had handled (and dropped) it before the text arrived.
    EXPECT_EQ(input->event_count(), 0u);
}

TEST_F(SessionEndToEnd, ConsentDeclinedOrUnansweredIsReportedToTheViewer) {
    options.always_ask = true;
    // A one-second time-out keeps the unanswered case short.
    options.consent_timeout_s = 1;
    start_host();
    {
        std::thread person([&] {
            if (eventually([&] { return host->status().consent_pending; }))
                host->answer_consent(host->status().consent_id, false, Permissions{});
        });
        ViewerSession& viewer = new_viewer();
        std::string error;
        EXPECT_FALSE(connect(viewer, error));
        person.join();
        EXPECT_EQ(error, "the remote user declined the connection");
    }
    {
        // No thread answers this time, so the request runs out after one second.
        ViewerSession& viewer = new_viewer();
        std::string error;
        EXPECT_FALSE(connect(viewer, error));
        EXPECT_EQ(error, "the remote user did not answer");
    }
}

}  // namespace
}  // namespace remote
