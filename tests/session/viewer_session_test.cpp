// The viewer session against a host played by the test: a real TLS peer on
// 127.0.0.1 that runs the password proof with its own key exchange and then
// sends exactly what each test needs, so that every answer of the viewer can
// be seen on the wire.
#include "session/viewer_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "session/h264_encoder.h"
#include "tests/session/doubles.h"
#include "tests/session/loopback_host.h"
#include "tests/session/x264_stream.h"
#include "tests/support/child_process.h"
#include "tests/support/server/test_server.h"
#include "tests/support/temp_dir.h"
#include "transport/identity.h"
#include "transport/lan.h"
#include "transport/pake.h"
#include "transport/tls_stream.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace remote {
namespace {

using Fingerprint = std::array<uint8_t, 32>;

// The password both sides use unless a test passes its own.
constexpr const char* kPassword = "482913";

// Polls condition (as test::eventually) with this file's own default time.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 10000) {
    return test::eventually(condition, timeout_ms);
}

// Keeps FFmpeg's complaints about the deliberately broken packets off the
// test output.
class QuietFfmpeg {
public:
    // Saves the current FFmpeg log level and lowers output to fatal messages for the object's
    // lifetime. The destructor puts the saved level back, so a test that returns early still
    // restores it.
    QuietFfmpeg() : level_(av_log_get_level()) { av_log_set_level(AV_LOG_FATAL); }
    ~QuietFfmpeg() { av_log_set_level(level_); }
    QuietFfmpeg(const QuietFfmpeg&) = delete;
    QuietFfmpeg& operator=(const QuietFfmpeg&) = delete;

private:
    int level_;
};

// The message type as the byte that Message::type holds, for comparisons.
uint8_t type_of(MessageType type) { return static_cast<uint8_t>(type); }

// The next message that is not a Ping (the viewer pings once a second).
bool next_message(Connection& c, Message& m) {
    std::string error;
    // Returns false once receive fails, so callers end their loops when the connection is over.
    while (c.receive(m, error)) {
        if (m.type != type_of(MessageType::Ping))
            return true;
    }
    return false;
}

// Reads messages (answering nothing) until the connection ends.
void drain_until_closed(Connection& c) {
    Message m;
    std::string error;
    c.receive_timeout_ms = 0;
    while (c.receive(m, error)) {
    }
}

// Waits until the viewer sends Bye or the connection ends; the Bye's reason,
// or "(closed)".
std::string bye_or_close(Connection& c) {
    Message m;
    std::string error;
    // Bounds each receive to 10 s, so a viewer that never says Bye cannot hold the host thread for
    // long.
    c.receive_timeout_ms = 10000;
    while (c.receive(m, error)) {
        if (m.type == type_of(MessageType::Bye))
            return PayloadReader(m.payload).get_string();
    }
    return "(closed)";
}

// A host played by the test. It listens on 127.0.0.1 (a port the system
// picks), takes one viewer, runs TLS with an identity of its own and then the
// script on the connection.
class ScriptedHost {
public:
    using Script = std::function<void(Connection&, ScriptedHost&)>;

    // Listening starts before the thread does, so address() is valid as soon as the constructor
    // returns. Port 0 lets the system choose the port.
    explicit ScriptedHost(Script script) : identity(test::new_test_identity()) {
        std::string error;
        EXPECT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        thread_ = std::thread([this, script = std::move(script)] { serve(script); });
    }
    // The listener is stopped first, which ends an accept that is still waiting when no viewer
    // came, so the join does not hang.
    ~ScriptedHost() {
        listener.stop();
        join();
    }
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(listener.port); }
    const Fingerprint& fingerprint() const { return identity->fingerprint; }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

    std::shared_ptr<tls::Identity> identity;
    Listener listener;
    // Set when a TCP connection arrives, before the TLS handshake. This lets a test tell a
    // connection that was tried from one that was never made.
    std::atomic<bool> accepted{false};

private:
    void serve(const Script& script) {
        std::string peer, error;
        // Only one viewer is taken: once the script returns, the thread ends and nothing more is
        // accepted.
        Socket s = listener.accept(peer, error);
        if (s == kInvalidSocket)
            return;
        accepted = true;
        set_nonblocking(s, true);
        auto stream = tls::peer_handshake(s, 1, identity, 10000, error, std::string());
        if (!stream) {
            close_socket(s);
            return;
        }
        // The script runs on this thread, and each receive waits at most 10 s.
        Connection c(s, peer, std::move(stream));
        c.receive_timeout_ms = 10000;
        script(c, *this);
    }

    std::thread thread_;
};

// What the host saw of the password proof.
struct Proof {
    // Each field is set only once its step has passed, so a host_proof that stopped early leaves
    // the later fields at their defaults.
    bool got_auth = false;
    bool tag_ok = false;
    std::string viewer_name;
    Message after_challenge;  // what came instead of a right AuthConfirm
};

void send_hello(Connection& c, uint16_t version, const std::string& name, const std::string& round_one) {
    // HostHello carries the protocol version, the host name and the host's first key-exchange
    // round.
    c.send(MessageType::HostHello, PayloadWriter().put_u16(version).put_string(name).put_string(round_one).bytes);
}

// The host's half of the proof: HostHello, Auth, AuthChallenge, AuthConfirm.
Proof host_proof(Connection& c, const Fingerprint& own, const std::string& password = kPassword,
                 const std::string& name = "test host") {
    // Plays the host's side in order. It sends HostHello with round one, then reads the viewer's
    // Auth with its two rounds and its name. It answers with an AuthChallenge holding its own
    // round two and a 32-byte confirmation tag, then reads the viewer's AuthConfirm. A failed step
    // returns the proof as far as it got.
    Proof proof;
    Pake pake(false, password, own, c.peer_fingerprint);
    std::string one, two;
    EXPECT_TRUE(pake.write_round_one(one));
    send_hello(c, 2, name, one);
    Message m;
    std::string error;
    // A viewer that rejected the hello sends something else or nothing, and got_auth stays false.
    if (!c.receive(m, error) || m.type != type_of(MessageType::Auth))
        return proof;
    proof.got_auth = true;
    PayloadReader auth(m.payload);
    const std::string viewer_one = auth.get_string(), viewer_two = auth.get_string();
    proof.viewer_name = auth.get_string();
    EXPECT_TRUE(auth.ok);
    if (!pake.read_round_one(viewer_one) || !pake.read_round_two(viewer_two) || !pake.write_round_two(two) ||
        !pake.derive())
        return proof;
    const Fingerprint tag = pake.confirm_tag(false);
    c.send(MessageType::AuthChallenge, PayloadWriter().put_string(two).put_bytes(tag.data(), tag.size()).bytes);
    if (!c.receive(m, error))
        return proof;
    // The confirmation must carry at least 32 bytes that match the tag the host expects from the
    // viewer. Anything else is kept for the test, such as the viewer's Bye after a wrong password.
    if (m.type == type_of(MessageType::AuthConfirm) && m.payload.size() >= 32 &&
        pake.check_tag(true, m.payload.data()))
        proof.tag_ok = true;
    else
        proof.after_challenge = m;
    return proof;
}

void send_auth_result(Connection& c, uint8_t ok, const std::string& error, uint16_t width, uint16_t height,
                      const std::string& features) {
    c.send(MessageType::AuthResult,
           PayloadWriter().put_u8(ok).put_string(error).put_u16(width).put_u16(height).put_string(features).bytes);
}

void send_pending(Connection& c, const std::string& text, int seconds) {
    PayloadWriter w;
    w.put_string(text);
    // A negative seconds value leaves the field out, which tests the viewer's default for a
    // Pending without it. Other values are cut to 16 bits.
    if (seconds >= 0)
        w.put_u16(static_cast<uint16_t>(seconds));
    c.send(MessageType::Pending, w.bytes);
}

// Passes the proof, announces a consent time of seconds, then says nothing.
ScriptedHost::Script pending_then_silent(int seconds) {
    // Used where the viewer must give up on its own: the host answers nothing after the Pending.
    return [seconds](Connection& c, ScriptedHost& h) {
        ASSERT_TRUE(host_proof(c, h.fingerprint()).tag_ok);
        send_pending(c, "wait", seconds);
        drain_until_closed(c);
    };
}

// Admits the viewer (640 x 360) and checks that its first message is
// CursorMode 1; then runs `after`.
ScriptedHost::Script admitting(std::function<void(Connection&, ScriptedHost&)> after,
                               const std::string& features = "", const std::string& name = "test host") {
    return [after = std::move(after), features, name](Connection& c, ScriptedHost& host) {
        const Proof proof = host_proof(c, host.fingerprint(), kPassword, name);
        // A failed proof adds a failure and skips `after`, so a test's later steps never run
        // against a host that did not admit.
        if (!proof.tag_ok) {
            ADD_FAILURE() << "the viewer did not pass the proof";
            return;
        }
        send_auth_result(c, 1, "", 640, 360, features);
        Message m;
        if (!next_message(c, m)) {
            ADD_FAILURE() << "nothing after admission";
            return;
        }
        EXPECT_EQ(m.type, type_of(MessageType::CursorMode));
        EXPECT_EQ(m.payload, std::vector<uint8_t>{1});
        after(c, host);
    };
}

// Everything the callbacks saw.
struct Recorder {
    // The callbacks run on the viewer's threads while the test reads, so each callback and each
    // reader takes the mutex.
    std::mutex mutex;
    std::vector<std::pair<ConnectStage, int>> stages;
    std::vector<std::string> statuses;
    std::vector<std::string> clipboard;
    int updates = 0;

    void attach(ViewerSession& v) {
        v.on_stage = [this](ConnectStage stage, int value) {
            std::lock_guard<std::mutex> lock(mutex);
            stages.emplace_back(stage, value);
        };
        v.on_status = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(text);
        };
        v.on_update = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++updates;
        };
        v.on_clipboard = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            clipboard.push_back(text);
        };
    }
    int update_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return updates;
    }
    std::vector<std::string> clips() {
        std::lock_guard<std::mutex> lock(mutex);
        return clipboard;
    }
};

// Connects a viewer to host with the test password.
bool connect_to(ViewerSession& viewer, ScriptedHost& host, std::string& error,
                const std::string& password = kPassword) {
    // Each call makes a new viewer identity. The empty ServerEndpoint gives the viewer no ID
    // server.
    return viewer.connect(host.address(), password, test::new_test_identity(), ServerEndpoint{}, error);
}

// H.264 pictures from the real encoder (libx264), each with its own pattern.
class TestStream {
public:
    // Opens libx264 at the given size for 30 fps. pixels holds four bytes per pixel.
    TestStream(int width = 160, int height = 96) : width(width), height(height), pixels(width * height * 4) {
        EncoderParams params;
        params.source_width = width;
        params.source_height = height;
        params.fps = 30;
        params.preferred = "libx264";
        std::string error;
        EXPECT_TRUE(encoder.open(params, error)) << error;
    }
    // One encoded picture (all packets joined).
    std::vector<uint8_t> next(bool key = false) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = &pixels[(y * width + x) * 4];
                // Squares of 16 x 16 pixels in two grays, shifted by the picture count, so each
                // picture differs from the one before.
                const bool on = (((x / 16) + (y / 16) + count) % 2) == 0;
                p[0] = p[1] = p[2] = on ? 230 : 20;
                p[3] = 0;
            }
        std::vector<EncodedPacket> packets;
        std::string error;
        // The row stride is four bytes per pixel, and the timestamp grows by 33 per picture. key
        // asks the encoder for a key frame.
        EXPECT_TRUE(encoder.encode(pixels.data(), width * 4, count * 33, key, packets, error)) << error;
        ++count;
        // The packets of one picture are joined into one byte string, which goes out as one Video
        // message.
        std::vector<uint8_t> joined;
        for (const EncodedPacket& packet : packets)
            joined.insert(joined.end(), packet.bytes.begin(), packet.bytes.end());
        return joined;
    }

    const int width, height;

private:
    H264Encoder encoder;
    std::vector<uint8_t> pixels;
    int count = 0;
};

void send_video(Connection& c, uint64_t capture_us, uint32_t frame, uint16_t width, uint16_t height,
                const std::vector<uint8_t>& data) {
    // The Video payload holds the capture time, the frame number, the width and the height, then
    // the encoded bytes.
    PayloadWriter w;
    w.put_u64(capture_us).put_u32(frame).put_u16(width).put_u16(height).put_bytes(data.data(), data.size());
    c.send(MessageType::Video, 0, w.bytes.data(), w.bytes.size());
}

std::vector<uint8_t> garbage(size_t size, unsigned seed = 7) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// Reads until the FrameAck of frame; counts the KeyframeRequests on the way.
bool await_ack(Connection& c, uint32_t frame, int* keyframe_requests = nullptr) {
    Message m;
    while (next_message(c, m)) {
        if (m.type == type_of(MessageType::KeyframeRequest) && keyframe_requests != nullptr)
            ++*keyframe_requests;
        if (m.type == type_of(MessageType::FrameAck)) {
            // A FrameAck carries the frame number first, then a second 32-bit value that is read
            // only to check the length.
            PayloadReader r(m.payload);
            const uint32_t acked = r.get_u32();
            r.get_u32();
            EXPECT_TRUE(r.ok);
            if (acked == frame)
                return true;
        }
    }
    // False when the connection ended before that frame was acknowledged.
    return false;
}

// ---------------------------------------------------------------------------

TEST(DeviceId, OnlyNineDigitsWithBlanksAndDashesAreAnId) {
    // Only nine digits make an ID. Blanks and dashes between or around the digits are dropped. A
    // tab, dots, a colon or a non-ASCII digit make the text no ID, which parse_device_id returns
    // as empty.
    const struct {
        const char* text;
        const char* id;
    } cases[] = {
        {"123456789", "123456789"},
        {"123 456 789", "123456789"},
        {"123-456-789", "123456789"},
        {" 1-2 3456789 ", "123456789"},
        {"12345678", ""},
        {"1234567890", ""},
        {"123 456 789\t", ""},
        {"123.456.789", ""},
        {"192.168.1.5", ""},
        {"host:47800", ""},
        {"", ""},
        {"---", ""},
        {"１23456789", ""},  // a full-width digit is no digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_device_id(c.text), c.id) << "\"" << c.text << "\"";
}

TEST(ViewerConnect, AdmittedByAddress) {
    std::string viewer_name, bye;
    ScriptedHost host(admitting(
        [&](Connection& c, ScriptedHost&) { bye = bye_or_close(c); }, "clipboard,touch", "Büro-PC"));
    Recorder recorder;
    std::string error;
    {
        // The session lives in its own block, so that its destruction, which sends the Bye, comes
        // before host.join.
        ViewerSession viewer;
        recorder.attach(viewer);
        ASSERT_TRUE(connect_to(viewer, host, error)) << error;
        EXPECT_TRUE(viewer.connected);
        EXPECT_FALSE(viewer.via_server);
        EXPECT_FALSE(viewer.found_on_lan);
        // touch comes from the "touch" item of the feature list the host sent.
        EXPECT_TRUE(viewer.touch);
        EXPECT_EQ(viewer.host_name(), "Büro-PC");
        EXPECT_EQ(viewer.host_fingerprint(), host.fingerprint());
        EXPECT_EQ(viewer.peer_address(), host.address());
        EXPECT_EQ(viewer.host_width, 640u);
        EXPECT_EQ(viewer.host_height, 360u);
        EXPECT_EQ(viewer.end_reason(), "");
        const ViewerStats stats = viewer.stats();
        EXPECT_EQ(stats.width, 640u);
        EXPECT_EQ(stats.height, 360u);
        EXPECT_EQ(stats.frames, 0u);
        // bytes counts what arrived before any video, here the messages of the admission.
        EXPECT_GT(stats.bytes, 0u);
    }
    host.join();
    // Destroying the session says goodbye with the owner's reason.
    EXPECT_EQ(bye, "viewer closed the session");
    // Without a Pending, no AwaitingConsent stage appears, and no status text either.
    const std::vector<std::pair<ConnectStage, int>> expected = {
        {ConnectStage::Reached, 0}, {ConnectStage::Encrypted, 0}, {ConnectStage::Authenticated, 0}};
    EXPECT_EQ(recorder.stages, expected);
    EXPECT_TRUE(recorder.statuses.empty());
}

TEST(ViewerConnect, SendsTheComputerNameAsViewerName) {
    Proof seen;
    ScriptedHost host([&](Connection& c, ScriptedHost& h) {
        seen = host_proof(c, h.fingerprint());
        // Refusing after the proof still lets the test see the name that the viewer's Auth
        // carried.
        send_auth_result(c, 0, "no", 0, 0, "");
    });
    ViewerSession viewer;
    std::string error;
    EXPECT_FALSE(connect_to(viewer, host, error));
    host.join();
    EXPECT_TRUE(seen.tag_ok);
    const std::string name = computer_name();
    // An empty computer name is replaced by the viewer's fixed fallback name.
    EXPECT_EQ(seen.viewer_name, name.empty() ? "Qev Connect viewer" : name);
}

TEST(ViewerConnect, HostNameIsCutAtACharacterBoundary) {
    // 127 bytes of "a" and a two-byte character: the character would cross
    // the limit and is dropped whole.
    const std::string name = std::string(127, 'a') + "é";
    ScriptedHost host(admitting([](Connection& c, ScriptedHost&) { drain_until_closed(c); }, "", name));
    ViewerSession viewer;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    // The 127 letters fit. The two bytes of the last character would cross the limit, so the
    // character is dropped whole rather than cut in half.
    EXPECT_EQ(viewer.host_name(), std::string(127, 'a'));
}

// Only version 2 is accepted, and a hello without its round-one string counts as incompatible too.
// In every case the viewer stops before sending Auth.
TEST(ViewerConnect, HostHelloOfAnotherVersionIsRefused) {
    const struct {
        const char* what;
        std::function<void(Connection&, const std::string& round_one)> hello;
    } cases[] = {
        {"version 3", [](Connection& c, const std::string& one) { send_hello(c, 3, "host", one); }},
        {"version 1", [](Connection& c, const std::string& one) { send_hello(c, 1, "host", one); }},
        {"short hello",
         [](Connection& c, const std::string&) {
             c.send(MessageType::HostHello, PayloadWriter().put_u16(2).put_string("host").bytes);
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Starts true, so the test also fails if the script never reaches its receive.
        bool got_auth = true;
        ScriptedHost host([&](Connection& c, ScriptedHost& h) {
            Pake pake(false, kPassword, h.fingerprint(), c.peer_fingerprint);
            std::string one;
            pake.write_round_one(one);
            test.hello(c, one);
            Message m;
            std::string error;
            got_auth = c.receive(m, error) && m.type == type_of(MessageType::Auth);
        });
        ViewerSession viewer;
        std::string error;
        EXPECT_FALSE(connect_to(viewer, host, error));
        EXPECT_EQ(error, "incompatible host version");
        host.join();
        EXPECT_FALSE(got_auth);
    }
}

TEST(ViewerConnect, RefusalsBeforeAdmissionCarryTheHostsText) {
    using Step = std::function<void(Connection&, ScriptedHost&)>;
    // after_confirm runs the whole proof and then `then`. after_auth sends the hello, waits for
    // the viewer's Auth and acts before any challenge, so the viewer is still in the middle of the
    // proof.
    auto after_confirm = [](std::function<void(Connection&)> then) -> Step {
        return [then](Connection& c, ScriptedHost& h) {
            if (host_proof(c, h.fingerprint()).tag_ok)
                then(c);
            drain_until_closed(c);
        };
    };
    auto after_auth = [](std::function<void(Connection&)> then) -> Step {
        return [then](Connection& c, ScriptedHost& h) {
            Pake pake(false, kPassword, h.fingerprint(), c.peer_fingerprint);
            std::string one;
            pake.write_round_one(one);
            send_hello(c, 2, "host", one);
            Message m;
            std::string error;
            if (c.receive(m, error) && m.type == type_of(MessageType::Auth))
                then(c);
            drain_until_closed(c);
        };
    };
    auto bye = [](const std::string& reason) {
        return [reason](Connection& c) { c.send(MessageType::Bye, PayloadWriter().put_string(reason).bytes); };
    };
    // A crafted host's long text (what fits in a message before the proof):
    // only its first 300 bytes are kept, cut before the euro sign that would
    // end past them.
    std::string longest = "a";
    while (longest.size() + 3 <= 65000) longest += "\xE2\x82\xAC";
    // longest grows by three-byte characters while it stays within 65,000 bytes. The kept text is
    // 1 + 99 x 3 = 298 bytes: a 100th character would end at byte 301, past the 300 bytes kept.
    std::string shown = "a";
    for (int i = 0; i < 99; ++i) shown += "\xE2\x82\xAC";
    const struct {
        const char* what;
        Step script;
        std::string error;
    } cases[] = {
        {"locked out before hello",
         [&](Connection& c, ScriptedHost&) {
             bye("too many wrong passwords, try again later")(c);
             drain_until_closed(c);
         },
         "too many wrong passwords, try again later"},
        {"the longest reason before hello",
         [&](Connection& c, ScriptedHost&) {
             bye(longest)(c);
             drain_until_closed(c);
         },
         shown},
        {"the longest refusal after Auth",
         after_auth([&](Connection& c) { send_auth_result(c, 0, longest, 0, 0, ""); }), shown},
        {"the longest refusal after the proof",
         after_confirm([&](Connection& c) { send_auth_result(c, 0, longest, 0, 0, ""); }), shown},
        {"Bye without reason before hello",
         [&](Connection& c, ScriptedHost&) {
             bye("")(c);
             drain_until_closed(c);
         },
         ""},
        {"another message first",
         [](Connection& c, ScriptedHost&) {
             // A Pong as the first message is neither a hello nor a Bye.
             c.send(MessageType::Pong, PayloadWriter().put_u64(1).put_u64(2).bytes);
             drain_until_closed(c);
         },
         "unexpected message from host"},
        {"host closes at once", [](Connection& c, ScriptedHost&) { c.close(); },
         "no answer from host: connection closed by peer"},
        {"key exchange refused",
         after_auth([](Connection& c) { send_auth_result(c, 0, "authentication failed", 0, 0, ""); }),
         "authentication failed"},
        {"refusal without text", after_auth([](Connection& c) { send_auth_result(c, 0, "", 0, 0, ""); }),
         "refused by host"},
        {"Bye without text after Auth", after_auth(bye("")), "refused by host"},
        {"Bye after Auth", after_auth(bye("host stopped")), "host stopped"},
        {"another message after Auth",
         after_auth([](Connection& c) { c.send(MessageType::Pong, PayloadWriter().put_u64(1).put_u64(2).bytes); }),
         "unexpected message from host"},
        {"declined", after_confirm([](Connection& c) {
             send_auth_result(c, 0, "the remote user declined the connection", 0, 0, "");
         }),
         "the remote user declined the connection"},
        {"refused without text after the proof",
         after_confirm([](Connection& c) { send_auth_result(c, 0, "", 0, 0, ""); }), "refused by host"},
        {"another message counts as a refusal",
         after_confirm([](Connection& c) {
             c.send(MessageType::MonitorList, PayloadWriter().put_string("odd answer").bytes);
         }),
         "odd answer"},
        {"an ok byte on another message is no admission",
         after_confirm([](Connection& c) {
             c.send(MessageType::StreamInfo, PayloadWriter().put_u8(1).bytes);
         }),
         // The payload read from its start as a string: a length byte of 1
         // and nothing after it gives an empty text.
         "refused by host"},
        {"Bye while waiting", after_confirm(bye("host stopped")), "host stopped"},
        {"Bye without reason while waiting", after_confirm(bye("")), ""},
        {"host leaves while waiting", after_confirm([](Connection& c) { c.close(); }),
         "no answer from host: connection closed by peer"},
        {"silence while waiting", after_confirm([](Connection&) {}), "no answer from host: timed out"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ScriptedHost host(test.script);
        ViewerSession viewer;
        // Shortened waits keep the cases that end in silence fast.
        viewer.timings.admission_ms = 300;
        viewer.timings.turn_ms = 100;
        std::string error;
        EXPECT_FALSE(connect_to(viewer, host, error));
        EXPECT_EQ(error, test.error);
        EXPECT_FALSE(viewer.connected);
        // A failed connect leaves no end reason, and a disconnect afterwards does not set one.
        viewer.disconnect("done");
        EXPECT_EQ(viewer.end_reason(), "");
    }
}

// ---------------------------------------------------------------------------
// Texts a host sends reach the owner cleaned: no escape sequences, control
// characters or broken UTF-8, whatever the host put in them.

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct HostText {
    const char* what;
    std::string sent, kept;
};

std::vector<HostText> host_texts() {
    // r is the replacement character that broken UTF-8 becomes in the expected texts.
    const std::string r = kReplacement;
    return {
        {"plain", "Office PC", "Office PC"},
        {"other scripts", "B\xC3\xBCro \xE2\x9C\x93 \xF0\x9F\x96\xA5", "B\xC3\xBCro \xE2\x9C\x93 \xF0\x9F\x96\xA5"},
        {"no-break space", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"terminal escapes", "\x1b]0;OWNED\x07\x1b[2J\x1b[31m fake host", "]0;OWNED[2J[31m fake host"},
        {"C1 controls as UTF-8 (NEL, CSI)", "a\xC2\x85" "b\xC2\x9B" "c", "abc"},
        {"a C1 byte alone", "a\x85" "b", "a" + r + "b"},
        {"DEL, backspace, line ends and tab", "a\x7f" "b\x08" "c\r\n\td", "abcd"},
        {"ill-formed UTF-8", "x\xC3(y\xC0\xAFz\xED\xA0\x80", "x" + r + "(y" + r + r + "z" + r + r + r},
        {"a character the sender cut", "end \xE2\x82", "end " + r},
    };
}

// A text whose last character crosses limit once its escape is dropped:
// the character goes whole.
HostText cut_at(size_t limit) {
    // The escape is 4 bytes, and only its first byte is dropped. That leaves 3 bytes plus limit -
    // 4 letters, which is limit - 1 bytes. The final two-byte character would make limit + 1, so
    // it is dropped whole.
    return {"a character across the limit", "\x1b[1m" + std::string(limit - 4, 'n') + "\xC3\xA9",
            "[1m" + std::string(limit - 4, 'n')};
}

class HostName : public test::LoopbackHostTest {
protected:
    // The fixture's host uses kPassword. options, start_host, end_host and viewer_identity belong
    // to the fixture.
    HostName() : LoopbackHostTest(kPassword, "") {}
};

TEST_F(HostName, ArrivesWithoutControlCharacters) {
    std::vector<HostText> cases = host_texts();
    cases.push_back(cut_at(ViewerSession::kMaxHostNameBytes));
    for (const HostText& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts a host under its own name and ends it afterwards, so one viewer meets
        // each name.
        options.name = c.sent;
        ASSERT_NO_FATAL_FAILURE(start_host());
        ViewerSession viewer;
        std::string error;
        ASSERT_TRUE(viewer.connect(host_address(), kPassword, viewer_identity, ServerEndpoint{}, error)) << error;
        EXPECT_EQ(viewer.host_name(), c.kept);
        viewer.disconnect("test over");
        end_host();
    }
}

enum class TextPlace { ByeBeforeHello, Refusal, Pending, ByeInSession, EncoderName, MonitorName };

// A host that sends text at place; what the viewer hands on of it: the
// connect error, the waiting text, the end reason or the stream's or
// monitor's name.
ScriptedHost::Script sending_at(TextPlace place, const std::string& text) {
    // Each place is one moment at which the viewer takes text from the host: a Bye before the
    // hello, a refusal after the proof, a Pending text followed by a refusal so that connect ends,
    // a Bye once admitted, the encoder name of a StreamInfo, and the name in a one-entry monitor
    // list.
    auto bye = [text](Connection& c) { c.send(MessageType::Bye, PayloadWriter().put_string(text).bytes); };
    auto after_proof = [](std::function<void(Connection&)> then) -> ScriptedHost::Script {
        return [then](Connection& c, ScriptedHost& h) {
            if (host_proof(c, h.fingerprint()).tag_ok)
                then(c);
            drain_until_closed(c);
        };
    };
    auto in_session = [](std::function<void(Connection&)> then) {
        return admitting([then](Connection& c, ScriptedHost&) {
            then(c);
            drain_until_closed(c);
        });
    };
    switch (place) {
    case TextPlace::ByeBeforeHello:
        return [bye](Connection& c, ScriptedHost&) {
            bye(c);
            drain_until_closed(c);
        };
    case TextPlace::Refusal:
        return after_proof([text](Connection& c) { send_auth_result(c, 0, text, 0, 0, ""); });
    case TextPlace::Pending:
        return after_proof([text](Connection& c) {
            send_pending(c, text, 30);
            send_auth_result(c, 0, "declined", 0, 0, "");
        });
    case TextPlace::ByeInSession:
        return in_session(bye);
    case TextPlace::EncoderName:
        return in_session([text](Connection& c) {
            c.send(MessageType::StreamInfo,
                   PayloadWriter().put_string(text).put_u16(640).put_u16(360).put_u16(30).put_u32(2000).bytes);
        });
    case TextPlace::MonitorName:
        return in_session([text](Connection& c) {
            c.send(MessageType::MonitorList,
                   PayloadWriter().put_u8(0).put_u8(1).put_u16(640).put_u16(360).put_u8(1).put_string(text).bytes);
        });
    }
    // Reached only with a value outside the enumeration.
    return {};
}

std::string viewer_keeps(TextPlace place, const std::string& text) {
    ScriptedHost host(sending_at(place, text));
    ViewerSession viewer;
    Recorder recorder;
    recorder.attach(viewer);
    std::string error;
    const bool connected = connect_to(viewer, host, error);
    // Only the three places inside a session end in an admitted connection; for the others,
    // connect must fail.
    const bool admitted = place == TextPlace::ByeInSession || place == TextPlace::EncoderName ||
                          place == TextPlace::MonitorName;
    EXPECT_EQ(connected, admitted) << error;
    if (!connected || !admitted) {
        // For a Pending, the text goes to the status callback rather than into the connect error.
        if (place != TextPlace::Pending)
            return error;
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.statuses.empty() ? "(no waiting text)" : recorder.statuses[0];
    }
    if (place == TextPlace::EncoderName) {
        // Waits until the StreamInfo has been read, which its width of 640 shows.
        EXPECT_TRUE(eventually([&] { return viewer.stream_info().width == 640; }));
        return viewer.stream_info().encoder;
    }
    if (place == TextPlace::MonitorName) {
        int32_t selected = -1, changes = 0;
        EXPECT_TRUE(eventually([&] { return !viewer.monitors(selected, changes).empty(); }));
        const std::vector<MonitorEntry> list = viewer.monitors(selected, changes);
        return list.empty() ? "(no monitor)" : list[0].name;
    }
    // For a Bye in the session, the text comes back as the end reason once the session is over.
    EXPECT_TRUE(eventually([&] { return !viewer.connected; }));
    return viewer.end_reason();
}

TEST(HostTexts, ReasonsAndNamesArriveWithoutControlCharacters) {
    std::vector<HostText> cases = host_texts();
    // All texts other than the host name are cut at the peer-text limit.
    cases.push_back(cut_at(ViewerSession::kMaxPeerTextBytes));
    const struct {
        const char* what;
        TextPlace place;
    } places[] = {
        {"Bye before hello", TextPlace::ByeBeforeHello},
        {"refusal", TextPlace::Refusal},
        {"waiting text", TextPlace::Pending},
        {"Bye in the session", TextPlace::ByeInSession},
        {"encoder name", TextPlace::EncoderName},
        {"monitor name", TextPlace::MonitorName},
    };
    for (const auto& place : places)
        for (const HostText& c : cases)
            EXPECT_EQ(viewer_keeps(place.place, c.sent), c.kept) << place.what << ", " << c.what;
}

// The host's proof uses one password and the viewer another. The viewer finds the mismatch in the
// challenge's tag, sends Bye with "wrong password" instead of AuthConfirm, and reports the same
// text.
TEST(ViewerConnect, WrongPasswordIsFoundByTheViewerWhichSaysBye) {
    Proof seen;
    ScriptedHost host([&](Connection& c, ScriptedHost& h) { seen = host_proof(c, h.fingerprint(), "111111"); });
    ViewerSession viewer;
    std::string error;
    EXPECT_FALSE(connect_to(viewer, host, error, "222222"));
    EXPECT_EQ(error, "wrong password");
    host.join();
    EXPECT_TRUE(seen.got_auth);
    EXPECT_FALSE(seen.tag_ok);
    EXPECT_EQ(seen.after_challenge.type, type_of(MessageType::Bye));
    EXPECT_EQ(PayloadReader(seen.after_challenge.payload).get_string(), "wrong password");
}

TEST(ViewerConnect, ChallengeWithoutTheWholeTagIsAWrongPassword) {
    Message after;
    ScriptedHost host([&](Connection& c, ScriptedHost& h) {
        Pake pake(false, kPassword, h.fingerprint(), c.peer_fingerprint);
        std::string one, two;
        pake.write_round_one(one);
        send_hello(c, 2, "host", one);
        Message m;
        std::string error;
        ASSERT_TRUE(c.receive(m, error)) << error;
        PayloadReader auth(m.payload);
        ASSERT_TRUE(pake.read_round_one(auth.get_string()));
        ASSERT_TRUE(pake.read_round_two(auth.get_string()));
        ASSERT_TRUE(pake.write_round_two(two));
        ASSERT_TRUE(pake.derive());
        const Fingerprint tag = pake.confirm_tag(false);
        // The right round and 31 of the 32 tag bytes.
        c.send(MessageType::AuthChallenge, PayloadWriter().put_string(two).put_bytes(tag.data(), 31).bytes);
        // The viewer's answer is kept, to check that it is a Bye.
        c.receive(after, error);
    });
    ViewerSession viewer;
    std::string error;
    EXPECT_FALSE(connect_to(viewer, host, error));
    EXPECT_EQ(error, "wrong password");
    host.join();
    EXPECT_EQ(after.type, type_of(MessageType::Bye));
}

TEST(ViewerConnect, PendingKeepsTheAttemptAliveAndReachesTheOwner) {
    // With 0 s announced and no margin, each Pending allows max(1,500, 0) = 1,500 ms. Four of them
    // 500 ms apart keep the attempt open for about 2 s, longer than the 300 ms admission wait.
    ScriptedHost host([](Connection& c, ScriptedHost& h) {
        ASSERT_TRUE(host_proof(c, h.fingerprint()).tag_ok);
        // Each Pending gives the viewer another 1.5 s; together they last
        // longer than both the admission wait and one Pending's wait.
        for (int i = 0; i < 4; ++i) {
            send_pending(c, "Waiting for the person at the remote device to accept...", 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        send_auth_result(c, 1, "", 320, 200, "");
        drain_until_closed(c);
    });
    ViewerSession viewer;
    Recorder recorder;
    recorder.attach(viewer);
    viewer.timings.admission_ms = 300;
    viewer.timings.turn_ms = 100;
    viewer.timings.pending_min_ms = 1500;
    viewer.timings.pending_margin_ms = 0;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    EXPECT_EQ(viewer.host_width, 320u);
    const std::vector<std::pair<ConnectStage, int>> expected = {
        {ConnectStage::Reached, 0},         {ConnectStage::Encrypted, 0},       {ConnectStage::Authenticated, 0},
        {ConnectStage::AwaitingConsent, 0}, {ConnectStage::AwaitingConsent, 0}, {ConnectStage::AwaitingConsent, 0},
        {ConnectStage::AwaitingConsent, 0}};
    // Each Pending reports AwaitingConsent with the 0 seconds it announced.
    EXPECT_EQ(recorder.stages, expected);
    EXPECT_EQ(recorder.statuses,
              std::vector<std::string>(4, "Waiting for the person at the remote device to accept..."));
}

TEST(ViewerConnect, PendingWithoutSecondsMeansThirty) {
    ScriptedHost host([](Connection& c, ScriptedHost& h) {
        ASSERT_TRUE(host_proof(c, h.fingerprint()).tag_ok);
        // -1 sends the Pending without its seconds, which the viewer reads as 30. 70000 & 0xFFFF
        // is 4,464 and is reported as sent.
        send_pending(c, "please wait", -1);
        send_pending(c, "please wait", 70000 & 0xFFFF);
        send_auth_result(c, 1, "", 320, 200, "");
        drain_until_closed(c);
    });
    ViewerSession viewer;
    Recorder recorder;
    recorder.attach(viewer);
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    // Reached, Encrypted and Authenticated, then one AwaitingConsent for each Pending.
    ASSERT_EQ(recorder.stages.size(), 5u);
    EXPECT_EQ(recorder.stages[3], std::make_pair(ConnectStage::AwaitingConsent, 30));
    EXPECT_EQ(recorder.stages[4], std::make_pair(ConnectStage::AwaitingConsent, 70000 & 0xFFFF));
}

TEST(ViewerConnect, WaitAfterPendingCoversTheConsentTimeTheHostAnnounced) {
    // The host will wait 2 s for its user and answers at the very end of that
    // time: the viewer's wait must last beyond the announced time (here the
    // shortened minimum alone would have given up after 200 ms).
    ScriptedHost host([](Connection& c, ScriptedHost& h) {
        ASSERT_TRUE(host_proof(c, h.fingerprint()).tag_ok);
        send_pending(c, "Waiting for the person at the remote device to accept...", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        send_auth_result(c, 1, "", 320, 200, "");
        drain_until_closed(c);
    });
    ViewerSession viewer;
    // The wait after a Pending is the longer of pending_min and the announced time plus the
    // margin: max(200, 2,000 + 3,000) = 5,000 ms. The answer after 2.5 s therefore arrives in
    // time.
    viewer.timings.admission_ms = 200;
    viewer.timings.turn_ms = 100;
    viewer.timings.pending_min_ms = 200;
    viewer.timings.pending_margin_ms = 3000;
    std::string error;
    EXPECT_TRUE(connect_to(viewer, host, error)) << error;
}

TEST(ViewerConnect, SilenceAfterPendingEndsWhenTheWaitRunsOut) {
    ScriptedHost host(pending_then_silent(1));
    ViewerSession viewer;
    viewer.timings.admission_ms = 200;
    viewer.timings.turn_ms = 100;
    viewer.timings.pending_min_ms = 200;
    // The wait is max(200, 1,000 + 300) = 1,300 ms after the Pending.
    viewer.timings.pending_margin_ms = 300;
    std::string error;
    const int64_t start = now_us();
    EXPECT_FALSE(connect_to(viewer, host, error));
    const int64_t waited_ms = (now_us() - start) / 1000;
    EXPECT_EQ(error, "no answer from host: timed out");
    // 1 s announced plus the margin, counted from the Pending.
    EXPECT_GE(waited_ms, 1300);
    EXPECT_LT(waited_ms, 10000);
}

TEST(ViewerConnect, OnePendingCannotHoldTheViewerForHours) {
    // The host announces the longest consent time it can and then says
    // nothing: the viewer waits for the capped time and the margin only.
    ScriptedHost host(pending_then_silent(65535));
    ViewerSession viewer;
    Recorder recorder;
    recorder.attach(viewer);
    viewer.timings.admission_ms = 200;
    viewer.timings.turn_ms = 50;
    viewer.timings.pending_min_ms = 100;
    viewer.timings.pending_margin_ms = 100;
    // The announced time is capped before the margin is added: max(100, min(65,535 s, 300 ms) +
    // 100) = 400 ms, well within the 30 s allowed below.
    viewer.timings.pending_cap_ms = 300;
    std::atomic<bool> ended{false};
    bool ok = true;
    std::string error;
    std::thread attempt([&] {
        ok = connect_to(viewer, host, error);
        ended = true;
    });
    const bool in_time = eventually([&] { return ended.load(); }, 30000);
    if (!in_time)
        viewer.cancel = true;  // ends the attempt that would have waited for hours
    attempt.join();
    EXPECT_TRUE(in_time);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "no answer from host: timed out");
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // The stage still reports the seconds as the host announced them, uncapped.
    EXPECT_EQ(recorder.stages.back(), std::make_pair(ConnectStage::AwaitingConsent, 65535));
}

TEST(AdmissionDeadline, EachPendingStartsTheWaitAfreshWithinTheCap) {
    // With the product's timings: 10 s for admission, after Pending the
    // longer of 60 s and the announced time (at most 300 s) plus 15 s.
    struct Step {
        int64_t at_ms;
        int pending;  // seconds announced by a Pending arriving then; < 0: none
        bool passed;  // whether the wait is over then
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"no Pending: the admission wait", {{10000, -1, false}, {10001, -1, true}}},
        {"a short consent time: the least wait", {{5000, 30, false}, {65000, -1, false}, {65001, -1, true}}},
        {"a long consent time and the margin", {{0, 120, false}, {135000, -1, false}, {135001, -1, true}}},
        {"hours announced: the cap and the margin", {{0, 65535, false}, {315000, -1, false}, {315001, -1, true}}},
        {"a later Pending starts afresh",
         {{0, 120, false}, {100000, 0, false}, {160000, -1, false}, {160001, -1, true}}},
        {"also when that ends the wait sooner", {{0, 120, false}, {10000, 0, false}, {70001, -1, true}}},
        {"after the admission wait has run out", {{11000, -1, true}, {11000, 0, false}, {71001, -1, true}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        int64_t now = 0;
        // The deadline reads the test's own clock in microseconds, so each step sets the time
        // exactly.
        AdmissionDeadline deadline(ViewerTimings{}, [&] { return now; });
        for (const Step& step : test.steps) {
            // After the last Pending, the deadline is its time plus max(60 s, min(announced, 300
            // s) + 15 s). That gives 5 + 60 = 65 s for 30 s announced, 0 + 135 s for 120 s, and 0
            // + 315 s for hours. Without a Pending, the 10 s admission wait holds. passed turns
            // true only after the deadline, not at it.
            now = step.at_ms * 1000;
            if (step.pending >= 0)
                deadline.pending(step.pending);
            // A Pending after the admission wait ran out still opens a new wait: 11 s + 60 s = 71
            // s.
            EXPECT_EQ(deadline.passed(), step.passed) << "at " << step.at_ms << " ms";
        }
    }
}

TEST(ViewerConnect, LargeMessagesWaitForTheHostsProof) {
    // Until the host has proved the password the viewer takes messages of
    // 64 KiB at most; afterwards those of a session.
    const std::string big(40000, 'x');  // two of them make more than 64 KiB
    const struct {
        const char* what;
        ScriptedHost::Script script;
        const char* error;  // nullptr: admitted
    } cases[] = {
        {"hello",
         [&](Connection& c, ScriptedHost&) {
             // Before the proof, such a hello fails at the receive itself, and the error names a
             // payload that is too large.
             c.send(MessageType::HostHello, PayloadWriter().put_u16(2).put_string(big).put_string(big).bytes);
             drain_until_closed(c);
         },
         "no answer from host: RMED payload too large"},
        {"challenge",
         [&](Connection& c, ScriptedHost& h) {
             Pake pake(false, kPassword, h.fingerprint(), c.peer_fingerprint);
             std::string one;
             ASSERT_TRUE(pake.write_round_one(one));
             send_hello(c, 2, "host", one);
             Message m;
             std::string error;
             ASSERT_TRUE(c.receive(m, error)) << error;
             // The challenge comes after Auth but before the host has proved anything, so the same
             // limit applies.
             c.send(MessageType::AuthChallenge, PayloadWriter().put_string(big).put_string(big).bytes);
             drain_until_closed(c);
         },
         "no answer from host: RMED payload too large"},
        {"admission after the proof",
         [&](Connection& c, ScriptedHost& h) {
             ASSERT_TRUE(host_proof(c, h.fingerprint()).tag_ok);
             // After the proof, the large AuthResult is taken. Its error text is ignored because
             // ok is 1, and "touch" is still found as the item after the 40,000-byte one.
             send_auth_result(c, 1, big, 320, 200, big + ",touch");
             drain_until_closed(c);
         },
         nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ScriptedHost host(test.script);
        ViewerSession viewer;
        std::string error;
        const bool ok = connect_to(viewer, host, error);
        if (test.error == nullptr) {
            EXPECT_TRUE(ok) << error;
            EXPECT_TRUE(viewer.touch);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, test.error);
        }
        viewer.disconnect("done");
        host.join();
    }
}

TEST(ViewerConnect, CancelWhileWaitingSaysByeAndFails) {
    const struct {
        const char* what;
        bool pending;
    } cases[] = {{"waiting for admission", false}, {"waiting for consent", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        std::string bye;
        ScriptedHost host([&](Connection& c, ScriptedHost& h) {
            ASSERT_TRUE(host_proof(c, h.fingerprint()).tag_ok);
            if (test.pending)
                send_pending(c, "wait", 30);
            bye = bye_or_close(c);
        });
        ViewerSession viewer;
        std::atomic<bool> waiting{false};
        // waiting is set at the stage where the viewer waits: Authenticated without a Pending,
        // AwaitingConsent with one.
        viewer.on_stage = [&](ConnectStage stage, int) {
            if (stage == (test.pending ? ConnectStage::AwaitingConsent : ConnectStage::Authenticated))
                waiting = true;
        };
        std::string error;
        bool ok = true;
        int64_t cancelled_at = 0;
        std::thread attempt([&] { ok = connect_to(viewer, host, error); });
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        cancelled_at = now_us();
        // Cancelling from another thread ends connect with "cancelled", and the host sees the
        // viewer's Bye "viewer cancelled".
        viewer.cancel = true;
        attempt.join();
        EXPECT_LT(now_us() - cancelled_at, 5'000'000);  // one turn (1 s) at most, with slack
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "cancelled");
        host.join();
        EXPECT_EQ(bye, "viewer cancelled");
    }
}

TEST(ViewerConnect, TouchIsOneItemOfTheFeatureList) {
    // touch needs an item that equals "touch" exactly; "touchscreen" and "touchpad" do not count.
    const struct {
        const char* features;
        bool touch;
    } cases[] = {
        {"touch", true},       {"clipboard,touch", true}, {"a,touch,b", true},
        {"touchscreen", false}, {"clipboard,touchpad", false}, {"", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.features);
        ScriptedHost host(admitting([](Connection& c, ScriptedHost&) { drain_until_closed(c); }, test.features));
        ViewerSession viewer;
        std::string error;
        ASSERT_TRUE(connect_to(viewer, host, error)) << error;
        EXPECT_EQ(viewer.touch, test.touch);
    }
}

TEST(ViewerConnect, DestroyingAnUnusedSessionSendsNothingAndReturnsAtOnce) {
    const int64_t start = now_us();
    {
        ViewerSession viewer;
        // Without a connection, disconnect sets no reason and the senders send nothing. open_shell
        // still numbers its shells 1, 2 and so on.
        viewer.disconnect("nothing to end");
        EXPECT_EQ(viewer.end_reason(), "");
        EXPECT_FALSE(viewer.connected);
        // The senders do nothing without a connection.
        viewer.send_clipboard("text");
        viewer.request_keyframe();
        viewer.set_view_size(10, 10);
        EXPECT_EQ(viewer.open_shell(80, 25), 1u);
        EXPECT_EQ(viewer.open_shell(80, 25), 2u);
        viewer.close_shell(1);
        VideoFrame frame = viewer.take_frame();
        EXPECT_EQ(frame.picture, nullptr);
        EXPECT_EQ(viewer.stats().bytes, 0u);
    }
    EXPECT_LT(now_us() - start, 1'000'000);
}

TEST(ViewerConnect, TextThatIsNoIdGoesToTheAddressPath) {
    ViewerSession viewer;
    // Limits the attempt on the address to 2 s.
    viewer.timings.connect_ms = 2000;
    std::string error;
    EXPECT_FALSE(viewer.connect("123 456 789\t", kPassword, test::new_test_identity(), ServerEndpoint{"server:1", ""}, error));
    EXPECT_FALSE(viewer.via_server);
    EXPECT_FALSE(viewer.found_on_lan);
    EXPECT_FALSE(error.empty());
    // The trailing tab makes the text no ID, so even with a server given, the error has nothing to
    // do with the ID server.
    EXPECT_EQ(error.find("ID server"), std::string::npos) << error;
}

// A LAN responder on loopback that announces the scripted host under an ID.
struct LanAnnouncer {
    LanAnnouncer(const std::string& id, uint16_t tcp_port, const Fingerprint& fingerprint) {
        // The responder listens on loopback, on a UDP port the system chooses. It answers for id
        // with the host's TCP port and the given fingerprint.
        LanResponderOptions options;
        options.udp_port = 0;
        options.bind_address = "127.0.0.1";
        std::string error;
        started = responder.start([id] { return id; }, tcp_port, fingerprint, error, options);
        EXPECT_TRUE(started) << error;
    }
    void aim(ViewerSession& viewer) const {
        // Points the viewer's LAN lookup at that port on loopback only, with 2 s to wait.
        viewer.lan_options.port = responder.udp_port;
        viewer.lan_options.targets = {"127.0.0.1"};
        viewer.timings.lan_lookup_ms = 2000;
    }
    LanResponder responder;
    bool started = false;
};

TEST(ViewerConnect, IdFoundOnTheLocalNetwork) {
    ScriptedHost host(admitting([](Connection& c, ScriptedHost&) { drain_until_closed(c); }));
    LanAnnouncer lan("123456789", host.listener.port, host.fingerprint());
    ViewerSession viewer;
    lan.aim(viewer);
    Recorder recorder;
    recorder.attach(viewer);
    std::string error;
    ASSERT_TRUE(viewer.connect("123-456-789", kPassword, test::new_test_identity(), ServerEndpoint{}, error)) << error;
    EXPECT_TRUE(viewer.found_on_lan);
    EXPECT_FALSE(viewer.via_server);
    // A session found on the LAN shows its ID in groups of three digits as the peer address.
    EXPECT_EQ(viewer.peer_address(), "123 456 789");
    EXPECT_EQ(viewer.host_fingerprint(), host.fingerprint());
    ASSERT_GE(recorder.stages.size(), 2u);
    EXPECT_EQ(recorder.stages[0].first, ConnectStage::Reached);
    EXPECT_EQ(recorder.stages[1].first, ConnectStage::Encrypted);
}

TEST(ViewerConnect, LanAnswerWithAnotherCertificateIsSkipped) {
    const struct {
        const char* what;
        std::string server;
        std::string error;
    } cases[] = {
        {"no server", "", "no ID server configured; enter an IP address instead"},
        // Through the server, which is refused here before anything is
        // sent: the server's certificate is not pinned.
        {"server set", "id.example.net", kNoPinText},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        bool got_hello_reply = false;
        ScriptedHost host([&](Connection& c, ScriptedHost& h) {
            Pake pake(false, kPassword, h.fingerprint(), c.peer_fingerprint);
            std::string one;
            pake.write_round_one(one);
            send_hello(c, 2, "host", one);
            Message m;
            std::string error;
            got_hello_reply = c.receive(m, error);
        });
        // The answer names the right port but a fingerprint with one bit changed. The viewer
        // connects and completes TLS, then drops the connection before Auth and goes on to the
        // server path.
        Fingerprint other = host.fingerprint();
        other[0] ^= 1;
        LanAnnouncer lan("987654321", host.listener.port, other);
        ViewerSession viewer;
        lan.aim(viewer);
        std::string error;
        EXPECT_FALSE(viewer.connect("987654321", kPassword, test::new_test_identity(), ServerEndpoint{test.server, ""}, error));
        EXPECT_EQ(error, test.error);
        EXPECT_FALSE(viewer.found_on_lan);
        host.join();
        EXPECT_TRUE(host.accepted);  // the answer was tried ...
        EXPECT_FALSE(got_hello_reply);  // ... and dropped after the handshake
    }
}

TEST(ViewerConnect, WithoutLanLookupAnIdNeedsTheServer) {
    ViewerSession viewer;
    // With the LAN lookup off, the ID goes straight to the server path, which fails at once
    // without a server.
    viewer.lan_lookup = false;
    std::string error;
    const int64_t start = now_us();
    EXPECT_FALSE(viewer.connect("123456789", kPassword, test::new_test_identity(), ServerEndpoint{}, error));
    EXPECT_EQ(error, "no ID server configured; enter an IP address instead");
    EXPECT_TRUE(viewer.via_server);
    EXPECT_LT(now_us() - start, 300'000);  // no lookup of 400 ms happened
}

// ---------------------------------------------------------------------------
// After admission.

TEST(ViewerReceive, VideoIsDecodedAcknowledgedAndKept) {
    std::vector<uint32_t> acks;
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        TestStream video;
        // StreamInfo carries the encoder name, width, height, frame rate and kilobits per second.
        // The host then waits for each FrameAck before it sends the next picture.
        c.send(MessageType::StreamInfo,
               PayloadWriter().put_string("libx264").put_u16(160).put_u16(96).put_u16(30).put_u32(900).bytes);
        for (uint32_t frame = 1; frame <= 5; ++frame) {
            send_video(c, static_cast<uint64_t>(now_us()), frame, 160, 96, video.next());
            Message m;
            while (next_message(c, m) && m.type != type_of(MessageType::FrameAck)) {
            }
            PayloadReader r(m.payload);
            acks.push_back(r.get_u32());
        }
        // A header cut short is ignored without an acknowledgement.
        c.send(MessageType::Video, PayloadWriter().put_u64(1).put_u32(6).bytes);
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    Recorder recorder;
    recorder.attach(viewer);
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_TRUE(eventually([&] { return viewer.stats().frames == 5; }));
    const StreamInfo info = viewer.stream_info();
    EXPECT_EQ(info.encoder, "libx264");
    EXPECT_EQ(info.width, 160u);
    EXPECT_EQ(info.fps, 30u);
    EXPECT_EQ(info.kbps, 900u);
    // The size from the StreamInfo also becomes the host size.
    EXPECT_EQ(viewer.host_width, 160u);
    EXPECT_EQ(viewer.host_height, 96u);

    // take_frame hands over the latest picture, which the caller frees with av_frame_free.
    VideoFrame frame = viewer.take_frame();
    ASSERT_NE(frame.picture, nullptr);
    EXPECT_EQ(frame.frame_no, 5u);
    EXPECT_EQ(frame.picture->width, 160);
    EXPECT_EQ(frame.picture->height, 96);
    EXPECT_LE(frame.capture_us, now_us());
    av_frame_free(&frame.picture);
    // Taken once only.
    VideoFrame again = viewer.take_frame();
    EXPECT_EQ(again.picture, nullptr);
    EXPECT_EQ(again.frame_no, 0u);

    viewer.disconnect("done");
    host.join();
    EXPECT_EQ(acks, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(viewer.stats().keyframe_requests, 0u);
    EXPECT_GE(recorder.update_count(), 5);
}

TEST(ViewerReceive, VideoLargerThanTheStreamAnnouncedIsRefused) {
    // The host announces 160 x 96 and sends 320 x 192: the frame is
    // acknowledged but shows nothing, and a key frame is asked for; once the
    // larger size is announced, it decodes.
    const QuietFfmpeg quiet;
    int keyframe_requests = 0;
    bool acked = false;
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        auto stream_info = [&](uint16_t width, uint16_t height) {
            c.send(MessageType::StreamInfo,
                   PayloadWriter().put_string("libx264").put_u16(width).put_u16(height).put_u16(30).put_u32(900).bytes);
        };
        TestStream large(320, 192);
        stream_info(160, 96);
        send_video(c, static_cast<uint64_t>(now_us()), 1, 320, 192, large.next(true));
        // The first frame is still acknowledged, and exactly one KeyframeRequest comes along with
        // it.
        acked = await_ack(c, 1, &keyframe_requests);
        stream_info(320, 192);
        send_video(c, static_cast<uint64_t>(now_us()), 2, 320, 192, large.next(true));
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    // Only the second frame counts as shown, once the StreamInfo allows 320 x 192.
    ASSERT_TRUE(eventually([&] { return viewer.stats().frames == 1; }));
    VideoFrame frame = viewer.take_frame();
    ASSERT_NE(frame.picture, nullptr);
    EXPECT_EQ(frame.frame_no, 2u);
    EXPECT_EQ(frame.picture->width, 320);
    av_frame_free(&frame.picture);
    viewer.disconnect("done");
    host.join();
    EXPECT_TRUE(acked);
    EXPECT_EQ(keyframe_requests, 1);
    EXPECT_EQ(viewer.stats().keyframe_requests, 1u);
}

TEST(ViewerReceive, AStreamPastTheDecodersBoundsEndsTheSessionWithAClearText) {
    // A valid stream whose sequence asks for sixteen reference frames (the
    // size of the picture is refused the same way): the viewer says why and
    // ends, whatever size the host announced.
    const QuietFfmpeg quiet;
    const std::vector<std::vector<uint8_t>> stream = test::x264_stream(64, 48, 16, 2);
    ASSERT_EQ(stream.size(), 2u);
    std::string said;
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        // An announced size of 8192 x 8192 does not let the stream through.
        c.send(MessageType::StreamInfo,
               PayloadWriter().put_string("libx264").put_u16(8192).put_u16(8192).put_u16(30).put_u32(900).bytes);
        send_video(c, static_cast<uint64_t>(now_us()), 1, 64, 48, stream[0]);
        send_video(c, static_cast<uint64_t>(now_us()), 2, 64, 48, stream[1]);
        said = bye_or_close(c);
    }));
    ViewerSession viewer;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_TRUE(eventually([&] { return !viewer.connected; }));
    host.join();
    EXPECT_EQ(said, "the host sent a picture this viewer cannot show");
    EXPECT_EQ(viewer.end_reason(), "the host sent a picture this viewer cannot show");
    // Nothing was shown before the session ended.
    EXPECT_EQ(viewer.stats().frames, 0u);
}

TEST(ViewerReceive, DecodingErrorsAskForOneKeyFrameAndAKeyFrameRecovers) {
    QuietFfmpeg quiet;
    int requests_during_errors = -1, requests_after = -1;
    std::atomic<bool> done{false};
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        TestStream video;
        send_video(c, now_us(), 1, 160, 96, video.next());
        int requests = 0;
        ASSERT_TRUE(await_ack(c, 1, &requests));
        // Three bad packets in a row, one of them large: one request only.
        send_video(c, now_us(), 2, 160, 96, garbage(1000));
        // Four MiB of random bytes, with seeds of their own.
        send_video(c, now_us(), 3, 160, 96, garbage(4 * 1024 * 1024, 8));
        send_video(c, now_us(), 4, 160, 96, garbage(1000, 9));
        ASSERT_TRUE(await_ack(c, 4, &requests));
        requests_during_errors = requests;
        // The host answers with a key frame; the stream is whole again.
        send_video(c, now_us(), 5, 160, 96, video.next(true));
        send_video(c, now_us(), 6, 160, 96, video.next());
        requests = 0;
        ASSERT_TRUE(await_ack(c, 6, &requests));
        requests_after = requests;
        done = true;
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    // A ten-minute retry period keeps a second request from coming during the test, so a count of
    // one shows that the errors led to a single request.
    viewer.timings.keyframe_retry_ms = 600000;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // Frames 1, 5 and 6 decode; the three random ones do not.
    ASSERT_TRUE(eventually([&] { return viewer.stats().frames == 3; }));
    EXPECT_TRUE(viewer.connected);
    EXPECT_EQ(viewer.stats().keyframe_requests, 1u);
    VideoFrame frame = viewer.take_frame();
    EXPECT_EQ(frame.frame_no, 6u);
    av_frame_free(&frame.picture);
    viewer.disconnect("done");
    host.join();
    EXPECT_EQ(requests_during_errors, 1);
    EXPECT_EQ(requests_after, 0);
}

TEST(ViewerReceive, KeyFrameRequestsRepeatAfterTheRetryPeriod) {
    QuietFfmpeg quiet;
    int64_t first_us = 0, second_us = 0;
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        const int64_t deadline = now_us() + 10'000'000;
        // Sends random packets until the second KeyframeRequest has been seen or 10 s have passed,
        // reading up to each FrameAck in between.
        for (uint32_t frame = 1; second_us == 0 && now_us() < deadline; ++frame) {
            send_video(c, now_us(), frame, 160, 96, garbage(1000));
            Message m;
            while (next_message(c, m) && m.type != type_of(MessageType::FrameAck)) {
                if (m.type == type_of(MessageType::KeyframeRequest))
                    (first_us == 0 ? first_us : second_us) = now_us();
            }
        }
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    viewer.timings.keyframe_retry_ms = 300;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_TRUE(eventually([&] { return viewer.stats().keyframe_requests >= 2; }));
    viewer.disconnect("done");
    host.join();
    ASSERT_NE(second_us, 0);
    EXPECT_GE(second_us - first_us, 300'000 - 50'000);  // the wire adds no delay of its own beyond jitter
}

TEST(ViewerReceive, ClipboardFromTheHostUpToOneMebibyte) {
    const std::string full(1048576, 'x');
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        auto clip = [&](uint8_t kind, const std::string& text) {
            c.send(MessageType::Clipboard, PayloadWriter().put_u8(kind).put_bytes(text.data(), text.size()).bytes);
        };
        // Kind 1 is text, and even the empty text is handed on. Kind 2, a text one byte over 1 MiB
        // and a message without its kind byte are dropped; exactly 1 MiB is kept.
        clip(1, "");
        clip(2, "other format");
        clip(1, full + "y");  // one byte too many
        clip(1, full);
        c.send(MessageType::Clipboard, 0, nullptr, 0);  // no format byte
        clip(1, "héllo");
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    Recorder recorder;
    recorder.attach(viewer);
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_TRUE(eventually([&] {
        auto clips = recorder.clips();
        return !clips.empty() && clips.back() == "héllo";
    }));
    // Only these three texts arrive, in order, and the session survives the bad messages.
    const std::vector<std::string> expected = {"", full, "héllo"};
    EXPECT_TRUE(recorder.clips() == expected);
    EXPECT_TRUE(viewer.connected);
}

TEST(ViewerReceive, MonitorListAndCursorShape) {
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        // The list holds the selected index (255 for all), the count, then each monitor's width,
        // height, primary flag and name.
        c.send(MessageType::MonitorList, PayloadWriter()
                                             .put_u8(255)
                                             .put_u8(2)
                                             .put_u16(1920).put_u16(1080).put_u8(1).put_string("DP-1")
                                             .put_u16(1280).put_u16(1024).put_u8(0).put_string("HDMI-1")
                                             .bytes);
        // Cut short: the list stays as it was.
        c.send(MessageType::MonitorList, PayloadWriter().put_u8(0).put_u8(3).put_u16(800).bytes);
        CursorImage image;
        image.visible = true;
        image.width = image.height = 2;
        image.hot_x = 1;
        image.pixels.assign(16, 0x80);
        c.send(MessageType::CursorShape, encode_cursor(image));
        // Too short to hold a cursor image.
        c.send(MessageType::CursorShape, PayloadWriter().put_u8(1).bytes);  // broken
        c.send(MessageType::MonitorList, PayloadWriter()
                                             .put_u8(1)
                                             .put_u8(1)
                                             .put_u16(800).put_u16(600).put_u8(0).put_string("VGA")
                                             .bytes);
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    Recorder recorder;
    recorder.attach(viewer);
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    int32_t selected = 0, change = 0;
    ASSERT_TRUE(eventually([&] {
        viewer.monitors(selected, change);
        // change counts the lists taken: the first and the last, but not the one cut short.
        return change == 2;
    }));
    std::vector<MonitorEntry> list = viewer.monitors(selected, change);
    EXPECT_EQ(selected, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "VGA");
    EXPECT_EQ(list[0].width, 800);
    // Every list and every cursor message wakes the owner, also the broken ones.
    EXPECT_GE(recorder.update_count(), 5);
    int32_t cursor_change = 0;
    const CursorImage cursor = viewer.cursor(cursor_change);
    // Only the well-formed cursor shape was counted.
    EXPECT_EQ(cursor_change, 1);
    EXPECT_TRUE(cursor.visible);
    EXPECT_EQ(cursor.width, 2);
    EXPECT_EQ(cursor.hot_x, 1);
    EXPECT_EQ(viewer.cursor_changes(), 1);
}

TEST(ViewerReceive, FirstMonitorListSelectsAllAs255) {
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        c.send(MessageType::MonitorList, PayloadWriter()
                                             .put_u8(255)
                                             .put_u8(2)
                                             .put_u16(1920).put_u16(1080).put_u8(1).put_string("DP-1")
                                             .put_u16(1280).put_u16(1024).put_u8(0).put_string("HDMI-1")
                                             .bytes);
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    int32_t selected = 0, change = 0;
    ASSERT_TRUE(eventually([&] {
        viewer.monitors(selected, change);
        return change == 1;
    }));
    const std::vector<MonitorEntry> list = viewer.monitors(selected, change);
    // The selected index 255 is reported as -1.
    EXPECT_EQ(selected, -1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].primary);
    EXPECT_FALSE(list[1].primary);
    EXPECT_EQ(list[1].name, "HDMI-1");
    EXPECT_EQ(list[1].height, 1024);
}

TEST(ViewerReceive, SessionEndsWithTheHostsReason) {
    // A reason of 65,534 bytes is cut to its first 300.
    std::string longest(65534, 'x');
    const struct {
        const char* what;
        std::function<void(Connection&)> end;
        std::string reason;
    } cases[] = {
        {"Bye with a reason",
         [](Connection& c) { c.send(MessageType::Bye, PayloadWriter().put_string("host stopped").bytes); },
         "host stopped"},
        {"Bye without reason", [](Connection& c) { c.send(MessageType::Bye, PayloadWriter().put_string("").bytes); },
         "host closed the session"},
        {"the longest reason, cut",
         [&](Connection& c) { c.send(MessageType::Bye, PayloadWriter().put_string(longest).bytes); },
         std::string(300, 'x')},
        {"Bye without payload", [](Connection& c) { c.send(MessageType::Bye, 0, nullptr, 0); },
         "host closed the session"},
        {"host closes the connection", [](Connection& c) { c.close(); },
         "connection lost: connection closed by peer"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
            test.end(c);
            drain_until_closed(c);
        }));
        ViewerSession viewer;
        Recorder recorder;
        recorder.attach(viewer);
        std::string error;
        ASSERT_TRUE(connect_to(viewer, host, error)) << error;
        ASSERT_TRUE(eventually([&] { return !viewer.connected; }));
        EXPECT_EQ(viewer.end_reason(), test.reason);
        // The owner is woken when the session ends, too.
        EXPECT_TRUE(eventually([&] { return recorder.update_count() >= 1; }));
        // The owner's later disconnect sends nothing and keeps the first reason.
        viewer.disconnect("viewer closed the session");
        EXPECT_EQ(viewer.end_reason(), test.reason);
    }
}

TEST(ViewerReceive, SilentHostEndsTheSessionAfterTheReceiveTimeOut) {
    ScriptedHost host(admitting([](Connection& c, ScriptedHost&) { drain_until_closed(c); }));
    ViewerSession viewer;
    // The host reads but never answers, not even the Pings. After 500 ms without a message, the
    // viewer ends with "timed out".
    viewer.timings.receive_ms = 500;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    const int64_t start = now_us();
    ASSERT_TRUE(eventually([&] { return !viewer.connected; }));
    EXPECT_EQ(viewer.end_reason(), "connection lost: timed out");
    // At least 400 ms, which allows for the part of the wait that passed before start was taken.
    EXPECT_GE(now_us() - start, 400'000);
}

TEST(ViewerReceive, PongsGiveTheRoundTripAndTheClockOffset) {
    // The host's clock runs 5 s ahead of the viewer's.
    constexpr int64_t kAhead = 5'000'000;
    std::atomic<int> pongs{0};
    // The host answers each Ping with the Ping's value and its own clock, kAhead ahead. After the
    // third Pong it sends one picture stamped on that clock.
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        TestStream video;
        Message m;
        std::string error;
        c.receive_timeout_ms = 0;
        bool sent_video = false;
        while (c.receive(m, error)) {
            if (m.type != type_of(MessageType::Ping))
                continue;
            const uint64_t echoed = PayloadReader(m.payload).get_u64();
            c.send(MessageType::Pong,
                   PayloadWriter().put_u64(echoed).put_u64(static_cast<uint64_t>(now_us() + kAhead)).bytes);
            if (++pongs >= 3 && !sent_video) {
                // A picture captured now on the host's clock.
                send_video(c, static_cast<uint64_t>(now_us() + kAhead), 1, 160, 96, video.next());
                sent_video = true;
            }
        }
    }));
    ViewerSession viewer;
    // Pings every 50 ms, so three Pongs come quickly.
    viewer.timings.ping_ms = 50;
    std::string error;
    const int64_t before = now_us();
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_TRUE(eventually([&] { return viewer.stats().frames == 1; }));
    const int64_t after = now_us();
    const ViewerStats stats = viewer.stats();
    EXPECT_GT(stats.rtt_ms, 0.0);
    EXPECT_LT(stats.rtt_ms, 2000.0);
    // The offset is the host's clock minus this one, near kAhead.
    EXPECT_NEAR(static_cast<double>(viewer.clock_offset_us), static_cast<double>(kAhead), 1'000'000.0);
    VideoFrame frame = viewer.take_frame();
    ASSERT_NE(frame.picture, nullptr);
    // The capture time comes back on this computer's clock.
    EXPECT_GE(frame.capture_us, before - 1'000'000);
    EXPECT_LE(frame.capture_us, after + 1'000'000);
    av_frame_free(&frame.picture);
}

TEST(ViewerReceive, ClockOffsetFollowsTheFastestExchange) {
    ViewerSession viewer;
    // A long refresh age keeps the best exchange in charge for the first part of the test.
    viewer.timings.clock_refresh_ms = 60000;
    auto pong = [](int64_t echoed, int64_t host_time) {
        Message m;
        m.type = type_of(MessageType::Pong);
        m.payload = PayloadWriter().put_u64(static_cast<uint64_t>(echoed)).put_u64(static_cast<uint64_t>(host_time)).bytes;
        return m;
    };
    // Sent 200 us ago, the host stamped it 900 us after sending: the round
    // trip is about 200 us and the offset about 900 - 100 = 800 us.
    int64_t echoed = now_us() - 200;
    viewer.on_pong(pong(echoed, echoed + 900));
    const double first_rtt = viewer.stats().rtt_ms;
    EXPECT_GE(first_rtt, 0.2);
    const int64_t first_offset = viewer.clock_offset_us;
    // offset = host time - (echoed + round trip / 2). With a round trip of at least 200 us, that
    // is at most 900 - 100 = 800.
    EXPECT_LE(first_offset, 800);
    EXPECT_GE(first_offset, 900 - static_cast<int64_t>(first_rtt * 1000) / 2 - 1);

    // A slower exchange does not move the offset, but it is the last round trip.
    echoed = now_us() - 50'000;
    viewer.on_pong(pong(echoed, echoed + 123'456));
    // The offset stays because the earlier exchange had the shorter round trip, while stats still
    // show this last round trip.
    EXPECT_EQ(viewer.clock_offset_us, first_offset);
    EXPECT_GE(viewer.stats().rtt_ms, 50.0);

    // A Pong cut short changes nothing.
    Message cut = pong(0, 0);
    // Only 8 of the 16 bytes a Pong needs remain.
    cut.payload.resize(8);
    viewer.on_pong(cut);
    EXPECT_GE(viewer.stats().rtt_ms, 50.0);

    // Once the best exchange is older than the refresh age, the current one counts.
    viewer.timings.clock_refresh_ms = 1;
    const int64_t wait_from = now_us();
    ASSERT_TRUE(eventually([&] { return now_us() - wait_from > 2000; }));
    echoed = now_us() - 50'000;
    viewer.on_pong(pong(echoed, echoed + 123'456));
    // Now offset = 123,456 - rtt / 2, with rtt of at least 50,000 us, so at most 123,456 - 25,000.
    EXPECT_LE(viewer.clock_offset_us, 123'456 - 25'000);
    EXPECT_GE(viewer.clock_offset_us, 123'456 - 25'000 - 1'000'000);
}

TEST(ViewerReceive, RemoteCommandLines) {
    std::vector<Message> from_viewer;
    std::atomic<bool> exit_sent{false};
    // The host reads the first ShellOpen only. It sends output for shell 1 in two pieces, output
    // for an unknown shell 99, and exits for shells 1 and 2, one of them cut short. Then it
    // collects what the viewer sends, up to ShellClose.
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        Message m;
        ASSERT_TRUE(next_message(c, m));
        from_viewer.push_back(m);  // ShellOpen
        c.send(MessageType::ShellOutput, PayloadWriter().put_u32(1).put_bytes("hello\r\nwor", 10).bytes);
        c.send(MessageType::ShellOutput, PayloadWriter().put_u32(1).put_bytes("ld\n", 3).bytes);
        c.send(MessageType::ShellOutput, PayloadWriter().put_u32(99).put_bytes("nobody", 6).bytes);
        c.send(MessageType::ShellExit, PayloadWriter().put_u32(1).put_u32(0xFFFFFFFFu).put_string("").bytes);
        c.send(MessageType::ShellExit, PayloadWriter().put_u32(2).put_u32(0).bytes);  // short: ignored
        c.send(MessageType::ShellExit, PayloadWriter().put_u32(2).put_u32(0).put_string("shell ended").bytes);
        exit_sent = true;
        while (next_message(c, m)) {
            from_viewer.push_back(m);
            if (m.type == type_of(MessageType::ShellClose))
                break;
        }
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    // A request for 10 columns and 1,000 rows goes out as 20 and 300, as the ShellOpen payload
    // below shows.
    const uint32_t first = viewer.open_shell(10, 1000);
    const uint32_t second = viewer.open_shell(80, 25);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    ShellView view;
    ASSERT_TRUE(eventually([&] { return viewer.shell_view(1, 0, view) && view.exited; }));
    // The two pieces are joined and "\r\n" becomes "\n". The exit code 0xFFFFFFFF shows as -1, and
    // an exit without text adds a line with the code.
    EXPECT_EQ(view.text, "hello\nworld\n\n[exited, code -1]\n");
    EXPECT_EQ(view.exit_text, "");
    // Nothing new since that change.
    ShellView same;
    // A view is returned only when its change counter is past the one given.
    EXPECT_FALSE(viewer.shell_view(1, view.change, same));
    ShellView other;
    ASSERT_TRUE(eventually([&] { return viewer.shell_view(2, 0, other) && other.exited; }));
    EXPECT_EQ(other.exit_text, "shell ended");
    // With an exit text, the text takes the place of the code in the added line.
    EXPECT_EQ(other.text, "\n[shell ended]\n");

    // Empty input sends nothing; only "ls\n" reaches the host.
    viewer.shell_input(2, "");
    viewer.shell_input(2, "ls\n");
    viewer.close_shell(2);
    // After close_shell the shell has no view.
    EXPECT_FALSE(viewer.shell_view(2, 0, other));
    viewer.disconnect("done");
    host.join();

    // Two ShellOpens, one ShellInput and one ShellClose. Neither the output for shell 99 nor the
    // short ShellExit led to any message.
    ASSERT_EQ(from_viewer.size(), 4u);
    EXPECT_EQ(from_viewer[0].type, type_of(MessageType::ShellOpen));
    EXPECT_EQ(from_viewer[0].payload, PayloadWriter().put_u32(1).put_u16(20).put_u16(300).bytes);
    EXPECT_EQ(from_viewer[1].type, type_of(MessageType::ShellOpen));
    EXPECT_EQ(from_viewer[1].payload, PayloadWriter().put_u32(2).put_u16(80).put_u16(25).bytes);
    EXPECT_EQ(from_viewer[2].type, type_of(MessageType::ShellInput));
    EXPECT_EQ(from_viewer[2].payload, PayloadWriter().put_u32(2).put_bytes("ls\n", 3).bytes);
    EXPECT_EQ(from_viewer[3].type, type_of(MessageType::ShellClose));
    EXPECT_EQ(from_viewer[3].payload, PayloadWriter().put_u32(2).bytes);
}

TEST(ViewerReceive, SendersWriteTheirPayloads) {
    std::vector<Message> received;
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        Message m;
        while (next_message(c, m)) {
            received.push_back(m);
            if (m.type == type_of(MessageType::Bye))
                break;
        }
    }));
    ViewerSession viewer;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    const InputEvent move = input_move(300, 200);
    const std::string full(1048576, 'c');
    viewer.send_input(move);
    viewer.send_clipboard("");
    viewer.send_clipboard(full + "d");
    viewer.send_clipboard(full);
    viewer.select_monitor(-1);
    viewer.select_monitor(258);
    viewer.set_view_size(-5, 70000);
    viewer.set_quality(3, 300);
    viewer.request_keyframe();
    viewer.disconnect("viewer closed the session");
    host.join();
    EXPECT_EQ(viewer.end_reason(), "viewer closed the session");
    // After the end nothing more goes out.
    viewer.request_keyframe();

    // The empty clipboard and the one over 1 MiB are not sent. -1 goes out as 255, for all
    // monitors, and 258 as its low byte 2. The view size is held to 0 and 65,535, and the quality
    // value 300 goes out as its low byte 44. The KeyframeRequest sent after the Bye does not
    // appear.
    const std::vector<std::pair<MessageType, std::vector<uint8_t>>> expected = {
        {MessageType::Input, encode_input_event(move)},
        {MessageType::Clipboard, PayloadWriter().put_u8(1).put_bytes(full.data(), full.size()).bytes},
        {MessageType::SelectMonitor, {255}},
        {MessageType::SelectMonitor, {2}},
        {MessageType::ViewSize, PayloadWriter().put_u16(0).put_u16(65535).bytes},
        {MessageType::SetQuality, {3, 44}},
        {MessageType::KeyframeRequest, {}},
        {MessageType::Bye, PayloadWriter().put_string("viewer closed the session").bytes},
    };
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received[i].type, type_of(expected[i].first)) << i;
        EXPECT_TRUE(received[i].payload == expected[i].second) << i;
    }
}

TEST(ViewerReceive, FileRepliesReachTheTransferEngine) {
    // The scripted host answers the first FileList with two entries.
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        Message m;
        std::string error;
        c.receive_timeout_ms = 10000;
        while (c.receive(m, error)) {
            if (m.type != static_cast<uint8_t>(MessageType::FileList)) continue;
            PayloadReader request(m.payload);
            const uint32_t id = request.get_u32();
            PayloadWriter reply;
            // FileListReply carries the request's id, an error text (empty here), the path and the
            // count. Then each entry has a name, a directory flag, a size and one more 64-bit
            // value.
            reply.put_u32(id).put_string("").put_string("/srv").put_u32(2);
            reply.put_string("a.txt").put_u8(0).put_u64(5).put_u64(100);
            reply.put_string("sub").put_u8(1).put_u64(0).put_u64(200);
            c.send(MessageType::FileListReply, reply.bytes);
            break;
        }
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    // The transfer engine exists only once the viewer is connected.
    EXPECT_EQ(viewer.file_transfer, nullptr);
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_NE(viewer.file_transfer, nullptr);
    RemoteListing listing;
    // list_remote sends the FileList and returns with the host's reply.
    ASSERT_TRUE(viewer.file_transfer->list_remote("/srv", listing)) << listing.error;
    EXPECT_EQ(listing.path, "/srv");
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].name, "a.txt");
    EXPECT_EQ(listing.entries[0].size, 5u);
    EXPECT_TRUE(listing.entries[1].is_dir);
}

TEST(ViewerReceive, AFailingCallbackEndsTheSessionWithAnError) {
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        c.send(MessageType::Clipboard, PayloadWriter().put_u8(1).put_bytes("x", 1).bytes);
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    // An exception thrown from a callback ends the session with "viewer error: " followed by its
    // message.
    viewer.on_clipboard = [](const std::string&) { throw std::runtime_error("owner failed"); };
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_TRUE(eventually([&] { return !viewer.connected; }));
    EXPECT_EQ(viewer.end_reason(), "viewer error: owner failed");
    viewer.disconnect("done");
    host.join();
}

TEST(ViewerReceive, StatisticsCoverTheLastWindow) {
    std::atomic<bool> stop{false};
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        TestStream video;
        for (uint32_t frame = 1; !stop; ++frame) {
            send_video(c, now_us(), frame, 160, 96, video.next());
            if (!await_ack(c, frame))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the host's frame interval
        }
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    // Waits until a frame rate has been measured.
    ASSERT_TRUE(eventually([&] { return viewer.stats().fps > 0; }));
    stop = true;
    const ViewerStats stats = viewer.stats();
    EXPECT_GT(stats.mbps, 0.0);
    EXPECT_GE(stats.latency_ms, 0.0);
    EXPECT_GE(stats.latency_max_ms, stats.latency_ms);
    EXPECT_LT(stats.fps, 1000.0);
    EXPECT_GE(stats.frames, 1u);
    EXPECT_GT(stats.bytes, 1000u);
    viewer.disconnect("done");
}

// QEV_DUMP_VIDEO is read once per process, so the test runs itself again in
// a child process with the variable set.
TEST(ViewerDump, WritesEveryReceivedVideoPacket) {
    // The dump variable is unset in the parent run and set, pointing at the file, in the child.
    QuietFfmpeg quiet;
    const char* dump = std::getenv("QEV_DUMP_VIDEO");
    if (dump == nullptr) {
        test::TempDir dir;
        const std::string path = dir.file("stream.h264");
        char self[4096] = {};
        // The path of the running test binary, so that it can start itself again.
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        // Runs only this test in the child, with the variable pointing into a temporary directory.
        test::ChildProcess child(self, {"--gtest_filter=ViewerDump.WritesEveryReceivedVideoPacket"},
                                 {"QEV_DUMP_VIDEO=" + path});
        ASSERT_TRUE(child.started());
        const std::string output = child.read_rest(60000);
        EXPECT_EQ(child.wait(60000), 0) << output;
        // The parent checks only that the child passed and wrote something.
        EXPECT_FALSE(test::read_file(path).empty());
        return;
    }
    std::vector<uint8_t> sent;
    ScriptedHost host(admitting([&](Connection& c, ScriptedHost&) {
        TestStream video;
        for (uint32_t frame = 1; frame <= 3; ++frame) {
            // The bad packet is written as received, too.
            const std::vector<uint8_t> data = frame == 2 ? garbage(500) : video.next();
            sent.insert(sent.end(), data.begin(), data.end());
            send_video(c, now_us(), frame, 160, 96, data);
            ASSERT_TRUE(await_ack(c, frame));
        }
        c.send(MessageType::Bye, PayloadWriter().put_string("done").bytes);
        drain_until_closed(c);
    }));
    ViewerSession viewer;
    std::string error;
    ASSERT_TRUE(connect_to(viewer, host, error)) << error;
    ASSERT_TRUE(eventually([&] { return !viewer.connected; }));
    host.join();
    const std::string written = test::read_file(dump);
    // The file holds the packets as received, back to back, the bad one included.
    EXPECT_EQ(written, std::string(sent.begin(), sent.end()));
}

}  // namespace
}  // namespace remote
