// The host session against a scripted viewer built from the transport layer
// (TCP on 127.0.0.1, real TLS, the real key exchange) and the test doubles
// behind the capturer, injector, clipboard and encoder factories.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session/h264_decoder.h"
#include "session/host_session.h"
#include "tests/session/doubles.h"
#include "tests/session/encoder_double.h"
#include "tests/session/stream_clock_double.h"
#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/identity.h"
#include "transport/input_event.h"
#include "transport/pake.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace remote {
namespace {

using test::ClipboardRecord;
using test::FakeScreen;
using test::InputRecord;

// Tests that wait for something that must happen pass it as their timeout, and RawViewer and
// wait_status use it as their default, so a slow machine only makes a test slower and does not
// make it fail.
constexpr int kLong = 20000;  // generous deadline for things that must happen (ms)
// Every host that base_options() builds uses this password; admit() with any other string takes
// the wrong-password path through the key exchange.
constexpr const char* kPassword = "pass-1234";
// 1024 * 1024 bytes, the largest clipboard text the tests expect to cross in either direction; one
// byte more is dropped.
constexpr size_t kMiB = 1048576;

// Reports a failed load through ADD_FAILURE but still returns, possibly null, so a broken identity
// shows up as a failed test instead of a crash at static initialisation.
std::shared_ptr<tls::Identity> make_identity() {
    std::string error;
    auto identity = tls::Identity::load_or_create("", error, "");
    if (!identity) ADD_FAILURE() << "identity: " << error;
    return identity;
}

// A function-local static, so the host's key is made once per test process and every host in every
// test presents the same fingerprint.
const std::shared_ptr<tls::Identity>& host_identity() {
    static const auto identity = make_identity();
    return identity;
}

// A second identity, separate from the host's, so the viewer's fingerprint passed to Pake differs
// from the host's.
const std::shared_ptr<tls::Identity>& viewer_identity() {
    static const auto identity = make_identity();
    return identity;
}

// now_us() counts microseconds; dividing by 1000 truncates, so 1999 microseconds count as 1 ms.
int64_t ms_since(int64_t start_us) { return (now_us() - start_us) / 1000; }

// Collects the host's log lines.
class LogCapture {
public:
    // The observer runs on whichever host thread logs, so each line is appended under the mutex
    // and waiters in wait_for are woken.
    LogCapture() {
        set_host_log_observer([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            cv_.notify_all();
        });
    }
    // Unregisters the observer before the members go away, so a host thread that logs late does
    // not call into a destroyed capture.
    ~LogCapture() { set_host_log_observer(nullptr); }

    // Substring match against every line logged so far; a line counts however much text surrounds
    // the part.
    bool has(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return find_locked(part);
    }
    // The predicate is checked before the first wait and after every wake-up, so a line logged
    // before the call is found at once; returns false only when timeout_ms passes without a match.
    bool wait_for(const std::string& part, int timeout_ms = kLong) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return find_locked(part); });
    }
    // Counts matching lines, not occurrences: a line that holds the part twice counts once.
    int count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    // The caller must already hold mutex_.
    bool find_locked(const std::string& part) const {
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // Mutable so that the const queries can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// A TCP connection to the host on 127.0.0.1 from the given loopback source
// address (127.0.0.2 and on stand for other computers).
Socket connect_from(const std::string& source, uint16_t port, std::string* peer_out = nullptr) {
    // SOCK_CLOEXEC keeps the descriptor out of any child process.
    const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kInvalidSocket;
    // Only the address is set; sin_port stays 0, so the kernel picks the source port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close_socket(s);
        return kInvalidSocket;
    }
    set_stream_options(s);
    // peer_out names the host's end, not the source, matching what connect_tcp reports for the
    // plain path.
    if (peer_out) *peer_out = "127.0.0.1:" + std::to_string(port);
    return s;
}

// ---------------------------------------------------------------------------
// The scripted viewer.

struct Admission {
    // admit() fills this step by step; a field still at its default means that step was never
    // reached. hello is true only when all three fields of HostHello were read.
    bool hello = false;
    uint16_t version = 0;
    std::string host_name;
    bool host_tag_ok = false;
    bool got_bye = false;
    std::string bye;
    bool pending = false;
    std::string pending_text;
    // -1 means no Pending message came.
    int pending_seconds = -1;
    bool result = false;  // an AuthResult came
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    std::string features;
    std::string failure;  // receive error, or what else went wrong
};

// One entry per Video message, in arrival order; the header fields are read in the order time,
// frame, width, height.
struct VideoRecord {
    uint64_t time = 0;
    uint32_t frame = 0;
    int width = 0;
    int height = 0;
    bool key = false;
    size_t bytes = 0;      // the whole payload
    int64_t counter = -1;  // read back from the decoded picture (when decoding)
    int tag = -1;
};

// One entry per StreamInfo message; tests count them to see how often the host opened an encoder.
struct StreamInfoRecord {
    std::string encoder;
    int width = 0;
    int height = 0;
    int fps = 0;
    uint32_t kbps = 0;
};

// One monitor as the host describes it in MonitorList.
struct MonitorEntry {
    int width = 0;
    int height = 0;
    bool primary = false;
    std::string name;
};

// selected is -1 when the wire value was 255, which the tests use for all monitors.
struct MonitorListRecord {
    int selected = -1;
    std::vector<MonitorEntry> monitors;
};

// Plays the viewer over a real TLS Connection from one thread. connect() or attach() must succeed
// before any other call, since receive and send dereference connection.
class RawViewer {
public:
    // The Connection goes first. Once one was built from socket_, closing is left to it; otherwise
    // the destructor closes the bare socket, which covers a failed handshake.
    ~RawViewer() {
        connection.reset();
        if (socket_ != kInvalidSocket && !connection_made_) close_socket(socket_);
    }

    // From 127.0.0.1, or from source when given.
    bool connect(uint16_t port, std::string* error_out = nullptr, const std::string& source = std::string()) {
        std::string peer;
        std::string error;
        Socket s;
        if (source.empty())
            s = connect_tcp("127.0.0.1:" + std::to_string(port), port, peer, error, 5000);
        else
            s = connect_from(source, port, &peer);
        if (s == kInvalidSocket) {
            if (error_out) *error_out = error;
            return false;
        }
        return attach(s, peer, error_out);
    }

    // Runs the TLS handshake on a socket connected to the host (owned from here).
    bool attach(Socket s, const std::string& peer, std::string* error_out = nullptr) {
        // Stored before the handshake, so the destructor still closes the socket when the
        // handshake fails.
        socket_ = s;
        std::string error;
        // The viewer's identity is offered in the TLS handshake, with kLong as the handshake
        // deadline.
        auto stream = tls::peer_handshake(socket_, 0, viewer_identity(), kLong, error, std::string());
        if (!stream) {
            if (error_out) *error_out = error;
            return false;
        }
        connection = std::make_unique<Connection>(socket_, peer, std::move(stream));
        // From here the Connection owns the socket; the destructor no longer closes it.
        connection_made_ = true;
        return true;
    }

    bool receive(Message& message, int timeout_ms, std::string* error_out = nullptr) {
        // The timeout is set anew for each call and clamped to at least 1 ms, so a deadline that
        // has already passed still gives a short bounded wait.
        connection->receive_timeout_ms.store(std::max(timeout_ms, 1));
        std::string error;
        const bool ok = connection->receive(message, error);
        if (!ok) {
            // Kept in last_error whether or not the caller asked for it.
            last_error = error;
            if (error_out) *error_out = error;
        }
        return ok;
    }

    void send(MessageType type, const std::vector<uint8_t>& payload) { connection->send(type, payload); }

    // Runs the viewer's side of the admission up to Pending (stop_at_pending)
    // or the host's answer. A wrong password still sends its confirmation tag,
    // so that the host decides.
    Admission admit(const std::string& password, const std::string& name = "test viewer",
                    bool stop_at_pending = false) {
        // The order is HostHello, then Auth, then AuthChallenge, then AuthConfirm, then Pending,
        // AuthResult or Bye. The first failing step sets failure and returns, so a later field
        // stays at its default.
        Admission a;
        Message m;
        std::string error;
        if (!receive(m, kLong, &error)) {
            a.failure = error;
            return a;
        }
        // A Bye in place of HostHello is how a locked address is turned away before any key
        // exchange.
        if (m.type == static_cast<uint8_t>(MessageType::Bye)) {
            a.got_bye = true;
            a.bye = PayloadReader(m.payload).get_string();
            return a;
        }
        if (m.type != static_cast<uint8_t>(MessageType::HostHello)) {
            a.failure = std::string("unexpected ") + message_type_name(m.type);
            return a;
        }
        // HostHello carries a u16 version, the host's name and the host's first key-exchange
        // round, in that order.
        PayloadReader hello(m.payload);
        a.version = hello.get_u16();
        a.host_name = hello.get_string();
        const std::string host_one = hello.get_string();
        // PayloadReader's ok stays true only if every read so far fitted in the payload.
        a.hello = hello.ok;
        // The viewer side (true) of the exchange; the password and both TLS fingerprints go into
        // it, so a guess is checked against this very connection.
        Pake pake(true, password, connection->peer_fingerprint, viewer_identity()->fingerprint);
        std::string one, two;
        // Round one is written before the host's round one is read, and round two needs both; the
        // short-circuit stops at the first step that fails.
        if (!pake.write_round_one(one) || !pake.read_round_one(host_one) || !pake.write_round_two(two)) {
            a.failure = "key exchange";
            return a;
        }
        // Auth carries the viewer's two rounds and its display name.
        send(MessageType::Auth, PayloadWriter().put_string(one).put_string(two).put_string(name).bytes);
        if (!receive(m, kLong, &error)) {
            a.failure = error;
            return a;
        }
        // Anything other than AuthChallenge here is taken as the outcome, for example the Bye of
        // the host-wide guess limit or a refused Auth.
        if (m.type != static_cast<uint8_t>(MessageType::AuthChallenge)) {
            read_outcome(m, a);
            return a;
        }
        PayloadReader challenge(m.payload);
        const std::string host_two = challenge.get_string();
        // The host's confirmation tag is exactly 32 bytes, after the host's second round.
        std::array<uint8_t, 32> host_tag{};
        challenge.get_bytes(host_tag.data(), 32);
        pake.read_round_two(host_two);
        pake.derive();
        // false selects the host's side of the tag check. With a wrong password the derived keys
        // differ, so this is false, yet the viewer still answers below.
        a.host_tag_ok = challenge.ok && pake.check_tag(false, host_tag);
        // Sent even when the host's tag failed, so the host, not the viewer, decides the
        // wrong-password outcome and counts the attempt.
        const auto tag = pake.confirm_tag(true);
        connection->send(MessageType::AuthConfirm, 0, tag.data(), tag.size());
        // Reads exactly one message, so a consent test sees Pending before the answer, and
        // finish() collects the rest later.
        if (stop_at_pending) {
            if (!receive(m, kLong, &error)) {
                a.failure = error;
                return a;
            }
            read_outcome(m, a);
            return a;
        }
        finish(a);
        return a;
    }

    // Waits for the outcome after Pending (or after AuthConfirm).
    void finish(Admission& a, int timeout_ms = kLong) {
        // One deadline for the whole wait, not per message, so many Pendings cannot stretch it.
        const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
        Message m;
        std::string error;
        // A Pending sets neither flag, so the loop goes on until an AuthResult or a Bye arrives.
        while (!a.result && !a.got_bye) {
            const int left = static_cast<int>((deadline - now_us()) / 1000);
            if (left <= 0 || !receive(m, left, &error)) {
                // A receive error keeps its text; an elapsed deadline with no error reads "timed
                // out".
                a.failure = error.empty() ? "timed out" : error;
                return;
            }
            read_outcome(m, a);
        }
    }

    // Receives and records messages until check() holds or the time is up.
    bool pump_until(const std::function<bool()>& check, int timeout_ms = kLong) {
        // The check runs before each receive and once more at the deadline, so a condition met by
        // the last message is still seen.
        const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
        for (;;) {
            if (check()) return true;
            int64_t left = (deadline - now_us()) / 1000;
            if (left <= 0) return check();
            // In spacing mode only the newest unacknowledged frame is acknowledged, and at most
            // once per ack_spacing_ms. For example, with 400 ms and the last ack 150 ms ago, the
            // receive waits at most 250 ms before sending one.
            if (ack_spacing_ms > 0 && unacked_ != 0) {
                const int64_t due = (last_ack_us_ + ack_spacing_ms * 1000 - now_us()) / 1000;
                if (due <= 0) {
                    send_ack(unacked_);
                    unacked_ = 0;
                    // Goes back to the top so the check runs again before the next receive.
                    continue;
                }
                left = std::min(left, due);
            }
            // Short turns, so that checks on other things than messages are seen soon.
            left = std::min<int64_t>(left, 20);
            Message m;
            std::string error;
            if (!receive(m, static_cast<int>(left), &error)) {
                // A timeout only ends this short slice; any other error means the connection is
                // gone, so ended is set and the last check decides.
                if (error == "timed out") continue;
                ended = true;
                return check();
            }
            record(m);
        }
    }

    // Receives for the whole time (a check that something does not come).
    void pump_for(int ms) {
        // A check that never holds makes it receive, record and acknowledge for the whole time, so
        // tests can count what did not come.
        pump_until([] { return false; }, ms);
    }

    // Ping and wait for its Pong: everything sent before was handled by the
    // host's receive loop.
    bool barrier() {
        // Each barrier uses a new value, so a Pong from an earlier barrier cannot satisfy this
        // one.
        const uint64_t value = ++ping_value_;
        send(MessageType::Ping, PayloadWriter().put_u64(value).bytes);
        return pump_until([&] { return last_pong_ == value; });
    }

    // The first field is the frame number; the second is always 1000 in these tests. The time is
    // kept for the spacing in pump_until.
    void send_ack(uint32_t frame) {
        send(MessageType::FrameAck, PayloadWriter().put_u32(frame).put_u32(1000).bytes);
        last_ack_us_ = now_us();
    }

    void send_input(const InputEvent& event) { send(MessageType::Input, encode_input_event(event)); }

    // Counts only what record() has stored so far, not what is still waiting in the connection.
    size_t count_videos() const { return videos.size(); }

    // Settings.
    bool auto_ack = true;        // acknowledge every Video at once
    int64_t ack_spacing_ms = 0;  // instead: acknowledge the newest Video at most this often
    bool decode = false;         // decode Video and read the picture marks
    int source_width = 0;        // captured size, when the video is scaled
    int source_height = 0;

    // Records.
    std::unique_ptr<Connection> connection;
    // All of these records are filled by record() while pump_until or barrier runs; nothing is
    // recorded during admit().
    std::vector<VideoRecord> videos;
    std::vector<StreamInfoRecord> stream_infos;
    std::vector<MonitorListRecord> monitor_lists;
    std::vector<CursorImage> cursors;
    std::vector<std::string> clipboards;
    std::vector<std::string> byes;
    // Message types that no case in record() handles are kept whole.
    std::vector<Message> others;
    // Set when a receive fails with anything but a timeout, which is how the tests see that the
    // host hung up.
    bool ended = false;
    std::string last_error;

private:
    // Reads the messages that can end or pause admission; any other type becomes a failure.
    void read_outcome(const Message& m, Admission& a) {
        PayloadReader r(m.payload);
        switch (static_cast<MessageType>(m.type)) {
        case MessageType::Pending:
            a.pending = true;
            a.pending_text = r.get_string();
            // The wait in seconds travels as a u16, so the host can send only its low 16 bits.
            a.pending_seconds = r.get_u16();
            break;
        case MessageType::AuthResult:
            a.result = true;
            // A first byte of 1 means admitted; then come the error text, the video width and
            // height and the feature string.
            a.ok = r.get_u8() == 1;
            a.error = r.get_string();
            a.width = r.get_u16();
            a.height = r.get_u16();
            a.features = r.get_string();
            break;
        case MessageType::Bye:
            a.got_bye = true;
            a.bye = r.get_string();
            break;
        default:
            a.failure = std::string("unexpected ") + message_type_name(m.type);
            break;
        }
    }

    // Files each message by type; for a Video it also decodes and acknowledges as the settings
    // say.
    void record(const Message& m) {
        PayloadReader r(m.payload);
        switch (static_cast<MessageType>(m.type)) {
        case MessageType::Video: {
            VideoRecord v;
            v.time = r.get_u64();
            v.frame = r.get_u32();
            v.width = r.get_u16();
            v.height = r.get_u16();
            // Bit 0 of the message flags marks a key frame.
            v.key = (m.flags & 1) != 0;
            v.bytes = m.payload.size();
            // The header is 16 bytes (8 + 4 + 2 + 2), so the H.264 data starts at r.pos.
            if (decode) read_picture(m.payload.data() + r.pos, r.remaining(), v);
            videos.push_back(v);
            // With auto_ack every Video is acknowledged at once; in spacing mode only the newest
            // number is remembered for pump_until to send.
            if (auto_ack) send_ack(v.frame);
            else if (ack_spacing_ms > 0) unacked_ = v.frame;
            break;
        }
        case MessageType::StreamInfo: {
            StreamInfoRecord s;
            s.encoder = r.get_string();
            s.width = r.get_u16();
            s.height = r.get_u16();
            s.fps = r.get_u16();
            s.kbps = r.get_u32();
            stream_infos.push_back(s);
            break;
        }
        case MessageType::MonitorList: {
            MonitorListRecord list;
            const uint8_t selected = r.get_u8();
            // 255 is the wire value for all monitors and maps to -1; 0 to 254 are monitor indices.
            list.selected = selected == 255 ? -1 : selected;
            const int count = r.get_u8();
            for (int i = 0; i < count; ++i) {
                MonitorEntry e;
                e.width = r.get_u16();
                e.height = r.get_u16();
                e.primary = r.get_u8() != 0;
                e.name = r.get_string();
                list.monitors.push_back(e);
            }
            monitor_lists.push_back(list);
            break;
        }
        case MessageType::CursorShape: {
            CursorImage image;
            // A cursor message that does not decode is dropped without a record.
            if (decode_cursor(m.payload, image)) cursors.push_back(image);
            break;
        }
        case MessageType::Clipboard:
            // Only format 1 is stored; the text is every byte after the format byte.
            if (r.get_u8() == 1)
                clipboards.emplace_back(reinterpret_cast<const char*>(m.payload.data() + 1), m.payload.size() - 1);
            break;
        case MessageType::Pong:
            last_pong_ = r.get_u64();
            break;
        case MessageType::Bye:
            byes.push_back(r.get_string());
            break;
        default:
            others.push_back(m);
            break;
        }
    }

    // The decoder opens on first use; a failed open stops the test through ASSERT_TRUE, which in a
    // void function only returns from it.
    void read_picture(const uint8_t* data, size_t size, VideoRecord& v) {
        std::string error;
        if (!decoder_open_) {
            ASSERT_TRUE(decoder_.open(error)) << error;
            decoder_open_ = true;
        }
        std::vector<AVFrame*> pictures;
        // On a decode error the decoder is flushed so the next key frame starts clean; pictures
        // already returned are still read.
        if (!decoder_.decode(data, static_cast<int>(size), v.frame, pictures, error)) decoder_.flush();
        for (AVFrame* picture : pictures) {
            // When one packet yields more than one picture, the marks of the last picture win.
            const auto marks = test::read_marks(picture->data[0], picture->linesize[0], picture->width,
                                                picture->height, 1, source_width, source_height);
            v.counter = marks.counter;
            v.tag = marks.tag;
            // Each picture is freed here.
            av_frame_free(&picture);
        }
    }

    // kInvalidSocket until connect() or attach() gets a socket.
    Socket socket_ = kInvalidSocket;
    bool connection_made_ = false;
    H264Decoder decoder_;
    bool decoder_open_ = false;
    uint64_t ping_value_ = 0;
    uint64_t last_pong_ = 0;
    int64_t last_ack_us_ = 0;
    // The frame number waiting for a spaced acknowledgement; 0 means none.
    uint32_t unacked_ = 0;
};

// A plain TCP connection that never speaks.
class SilentPeer {
public:
    // Connects without TLS and never sends a byte; from source when given. The socket stays
    // kInvalidSocket when the connect fails.
    explicit SilentPeer(uint16_t port, const std::string& source = std::string()) {
        std::string peer, error;
        if (source.empty())
            socket = connect_tcp("127.0.0.1:" + std::to_string(port), port, peer, error, 5000);
        else
            socket = connect_from(source, port);
    }
    ~SilentPeer() { close_socket(socket); }
    // True when the host closed its end within timeout_ms.
    bool closed_by_host(int timeout_ms) const {
        const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
        for (;;) {
            pollfd entry{socket, POLLIN, 0};
            // The remaining time never goes below 0, so poll never gets a negative timeout, which
            // would mean wait forever.
            const int left = static_cast<int>(std::max<int64_t>((deadline - now_us()) / 1000, 0));
            if (::poll(&entry, 1, left) > 0) {
                char byte;
                const ssize_t n = ::recv(socket, &byte, 1, MSG_DONTWAIT);
                // recv returning 0 is an orderly close; an error other than EAGAIN or EWOULDBLOCK,
                // such as a reset, also means the host dropped it.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
                if (n > 0) continue;  // a TLS record; keep waiting for the end
            }
            if (now_us() >= deadline) return false;
        }
    }
    Socket socket = kInvalidSocket;
};

// ---------------------------------------------------------------------------
// Fixture: a host on a free port of 127.0.0.1 with the doubles.

class HostTest : public ::testing::Test {
protected:
    // Defaults for most tests: the shared host identity, any free port, kPassword and a fixed name
    // and encoder.
    static HostOptions base_options() {
        HostOptions o;
        o.identity = host_identity();
        // Port 0 lets the host take any free port; start() reads the real one back from status().
        o.port = 0;
        o.password = kPassword;
        o.name = "test host";
        o.encoder = "libx264";
        return o;
    }

    // The doubles share screen, input and clip with the test, so a test can change their behaviour
    // after start. Any member setup has to happen before this call.
    void start(HostOptions o, EncoderFactory encoder = default_encoder_factory()) {
        host = std::make_unique<HostSession>(std::move(o), test::fake_capturer_factory(screen),
                                             test::recording_injector_factory(input),
                                             test::memory_clipboard_factory(clip), std::move(encoder));
        // Set only when a test filled services_factory before calling start().
        if (services_factory) host->set_viewer_services(services_factory);
        std::string error;
        ASSERT_TRUE(host->start(error)) << error;
        // Every later connect in the fixture goes to this port.
        port = host->status().port;
        ASSERT_NE(port, 0);
    }

    // EXPECT rather than ASSERT, so a failed connect returns a viewer with no connection and
    // callers must check connection before using it.
    std::unique_ptr<RawViewer> connect(const std::string& source = std::string()) {
        auto viewer = std::make_unique<RawViewer>();
        std::string error;
        EXPECT_TRUE(viewer->connect(port, &error, source)) << error;
        return viewer;
    }

    // A viewer that was admitted.
    std::unique_ptr<RawViewer> admitted(Admission* out = nullptr, const std::string& name = "test viewer") {
        auto viewer = connect();
        // Without a connection admit() would dereference null, so the unconnected viewer is handed
        // back as it is.
        if (!viewer->connection) return viewer;
        Admission a = viewer->admit(kPassword, name);
        EXPECT_TRUE(a.ok) << a.error << a.failure << a.bye;
        if (out) *out = a;
        // AuthResult goes out just before the host records the viewer.
        if (a.ok) {
            EXPECT_TRUE(wait_status([](const HostStatus& s) { return s.viewer_connected; }));
        }
        return viewer;
    }

    // Polls status() every 5 ms; the check runs once more after the deadline passes, so a state
    // reached at the very end is still caught.
    bool wait_status(const std::function<bool(const HostStatus&)>& check, int timeout_ms = kLong) {
        const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
        for (;;) {
            if (check(host->status())) return true;
            if (now_us() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Stops the host before the members it shares are destroyed; start() in a later loop pass
    // replaces host without stopping it, so looping tests stop it themselves.
    void TearDown() override {
        if (host) host->stop();
        host.reset();
    }

    // Declared before host, so the capture outlives the host and stays registered while host
    // threads can still log.
    LogCapture log;
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<InputRecord> input = std::make_shared<InputRecord>();
    std::shared_ptr<ClipboardRecord> clip = std::make_shared<ClipboardRecord>();
    // Empty by default, in which case the host gets no services hook.
    ViewerServicesFactory services_factory;
    std::unique_ptr<HostSession> host;
    uint16_t port = 0;
};

// Format byte first, then the raw text; format 1 is what record() and the host treat as text.
std::vector<uint8_t> clipboard_payload(const std::string& text, uint8_t format = 1) {
    return PayloadWriter().put_u8(format).put_bytes(text.data(), text.size()).bytes;
}


// ---------------------------------------------------------------------------
// Pure rules.

TEST(HostRules, OutputSize) {
    // Captured size, max_width and view size in; expected output size out.
    struct Case {
        int w, h, max_width, view_w, view_h, out_w, out_h;
    };
    // Expected results: 2560 x 1440 at max 1280 scales by 0.5 to 1280 x 720; 1366 x 768 at max
    // 1000 gives 768 * 1000 / 1366 = 562.2, cut to 562; a view of 800 x 600 gives min(800/1920,
    // 600/1080) = 0.417, so 800 x 450; 100 x 40 raises only the short side to 64.
    const Case cases[] = {
        {2560, 1440, 1280, 0, 0, 1280, 720},   // max_width halves
        {1366, 768, 1000, 0, 0, 1000, 562},    // cut towards zero
        {100, 40, 0, 0, 0, 100, 64},           // small sides become 64
        {1919, 1079, 0, 0, 0, 1918, 1078},     // made even
        {1920, 1080, 0, 800, 600, 800, 450},   // view size limits
        {1920, 1080, 0, 0, 600, 1920, 1080},   // a 0 side means no limit
        {1920, 1080, 1280, 1600, 1200, 1280, 720},  // the smaller scale wins
        {1280, 720, 0, 2560, 1440, 1280, 720},  // never enlarged
        {640, 480, 0, 10, 10, 64, 64},
    };
    for (const Case& c : cases) {
        int32_t w = 0, h = 0;
        host_output_size(c.w, c.h, c.max_width, c.view_w, c.view_h, w, h);
        EXPECT_EQ(w, c.out_w) << c.w << "x" << c.h << " max " << c.max_width << " view " << c.view_w;
        EXPECT_EQ(h, c.out_h) << c.w << "x" << c.h << " max " << c.max_width << " view " << c.view_w;
    }
}

// Frame numbers compare by 32-bit wrap-around distance: n is ahead when (n - acked) mod 2^32 lies
// in 1..0x7FFFFFFF. For 0xFFFFFFF0 then 2 the distance is 18, so ahead; for 2 then 0xFFFFFFF0 it
// is 0xFFFFFFEE, so behind.
TEST(HostRules, AcknowledgedFrameOnlyMovesForward) {
    struct Case {
        uint32_t acked, n;
        bool raised;
        uint32_t after;
    };
    const Case cases[] = {
        {0, 1, true, 1},
        {5, 3, false, 5},                   // out of order: never lowered
        {5, 5, false, 5},
        {0xFFFFFFF0u, 2, true, 2},          // past the wrap, a small number is ahead
        {2, 0xFFFFFFF0u, false, 2},         // and a big one behind
        {0, 0x80000000u, false, 0},         // exactly half way is not ahead
        {0, 0x7FFFFFFFu, true, 0x7FFFFFFFu},
    };
    for (const Case& c : cases) {
        std::atomic<uint32_t> acked{c.acked};
        // The return value says whether the stored number moved; a number that is not ahead leaves
        // it untouched.
        EXPECT_EQ(raise_acked_frame(acked, c.n), c.raised) << c.acked << " <- " << c.n;
        EXPECT_EQ(acked.load(), c.after) << c.acked << " <- " << c.n;
    }
}

TEST(HostRules, ViewerNameIsCleaned) {
    // One two-byte character, used to test the 64-byte cut on a character boundary.
    const std::string e_acute = "\xC3\xA9";   // 2 bytes
    std::string accents;
    for (int i = 0; i < 50; ++i) accents += e_acute;  // 100 bytes
    struct Case {
        std::string in, out;
    };
    // Expected: the escape, CR, LF and DEL bytes go while the printable rest stays; invalid bytes
    // become the three-byte U+FFFD. "a" plus two-byte characters cut at 64 would end on a lead
    // byte at index 63, so 63 bytes are kept.
    const Case cases[] = {
        {"alice", "alice"},
        {"", ""},
        {"a\x1b[31mb\r\nc\x7f" "d", "a[31mbcd"},
        {"x\xC2\x85y\xC2\xA0z", "xy\xC2\xA0z"},        // NEL (a C1 control) goes, NBSP stays
        {"x\x85y\xC3(z", "x\xEF\xBF\xBDy\xEF\xBF\xBD(z"},    // bytes that are no UTF-8 become U+FFFD
        {std::string(100, 'n'), std::string(64, 'n')},
        {"a" + accents, "a" + accents.substr(0, 62)},     // 65th byte would split a character
        {accents, accents.substr(0, 64)},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_viewer_name(c.in), c.out) << c.in;
}

// All 40 tasks run even though 6 of them (i = 0, 7, ..., 35) throw; join_all waits for all of them
// and no exception reaches the test.
TEST(HostRules, WorkerGroupJoinsEveryTaskAndSwallowsExceptions) {
    std::atomic<int> ran{0};
    {
        WorkerGroup group;
        for (int i = 0; i < 40; ++i)
            group.spawn([&ran, i] {
                ++ran;
                if (i % 7 == 0) throw std::runtime_error("task failed");
            });
        group.join_all();
        EXPECT_EQ(ran.load(), 40);
        // Spawned after join_all and never joined by hand; the count of 41 after the block shows
        // the destructor waits for it.
        group.spawn([&ran] { ++ran; });
    }  // the destructor joins the last one
    EXPECT_EQ(ran.load(), 41);
}

// ---------------------------------------------------------------------------
// Construction, start and stop.

TEST(HostLifecycle, PasswordAndNameDefaults) {
    // Default options: no password given, so the host makes one of six digits.
    HostOptions o;
    // Null factories are enough here because nothing is started.
    HostSession generated(o, nullptr, nullptr, nullptr);
    ASSERT_EQ(generated.password().size(), 6u);
    EXPECT_EQ(generated.password().find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(generated.name(), "Qev Connect host");

    o.password = "given";
    o.name = "desk";
    HostSession given(o, nullptr, nullptr, nullptr);
    EXPECT_EQ(given.password(), "given");
    EXPECT_EQ(given.name(), "desk");
    // Before start(): not listening, port 0, and control and clipboard both on.
    const HostStatus status = given.status();
    EXPECT_FALSE(status.direct);
    EXPECT_EQ(status.port, 0);
    EXPECT_TRUE(status.control);
    EXPECT_TRUE(status.clipboard);
}

// Each case leaves out one thing start() needs and expects a fixed error text and no listener.
TEST(HostLifecycle, StartRefusals) {
    struct Case {
        bool identity, direct;
        std::string server, error;
    };
    const Case cases[] = {
        {false, true, "", "host has no identity"},
        {true, false, "", "neither direct nor server mode"},
    };
    for (const Case& c : cases) {
        HostOptions o;
        if (c.identity) o.identity = host_identity();
        o.direct = c.direct;
        o.server = c.server;
        o.port = 0;
        HostSession host(o, nullptr, nullptr, nullptr);
        std::string error;
        EXPECT_FALSE(host.start(error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(host.status().direct);
    }
}

// A second start() while running succeeds and keeps the same port; a second stop() is harmless.
TEST(HostLifecycle, StartTwiceAndStopTwice) {
    HostOptions o;
    o.identity = host_identity();
    o.port = 0;
    HostSession host(o, nullptr, nullptr, nullptr);
    std::string error;
    ASSERT_TRUE(host.start(error)) << error;
    const HostStatus first = host.status();
    EXPECT_TRUE(first.direct);
    EXPECT_NE(first.port, 0);
    EXPECT_EQ(first.link_state, "");
    ASSERT_TRUE(host.start(error));
    EXPECT_EQ(host.status().port, first.port);
    host.stop();
    host.stop();
    EXPECT_FALSE(host.status().direct);
    // Nothing listens any more.
    std::string peer;
    // A connect that fails shows the listener is gone after stop(); 2 s bounds the attempt.
    const Socket s = connect_tcp("127.0.0.1:" + std::to_string(first.port), first.port, peer, error, 2000);
    EXPECT_EQ(s, kInvalidSocket);
    if (s != kInvalidSocket) close_socket(s);
}

// Listeners on `count` consecutive ports starting at a free port found now.
std::vector<std::unique_ptr<Listener>> occupy_run(int count, uint16_t& base) {
    // A probe on port 0 finds one free port, then the run from it is taken; any gap taken by
    // someone else starts a new attempt. Gives up after 50 attempts and returns empty.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Listener probe;
        std::string error;
        if (!probe.listen("127.0.0.1", 0, error)) continue;
        base = probe.port;
        probe.close();
        // Keeps base + count - 1 inside the 16-bit port range, so the cast below cannot wrap to a
        // low port.
        if (base + count - 1 > 65535) continue;
        std::vector<std::unique_ptr<Listener>> run;
        for (int i = 0; i < count; ++i) {
            auto l = std::make_unique<Listener>();
            if (!l->listen("127.0.0.1", static_cast<uint16_t>(base + i), error)) break;
            run.push_back(std::move(l));
        }
        if (static_cast<int>(run.size()) == count) return run;
    }
    return {};
}

// The requested port is held by this test, so the host must move on and log both numbers.
TEST(HostLifecycle, TakenPortFallsBackToTheNextFreeOne) {
    LogCapture log;
    uint16_t base = 0;
    auto taken = occupy_run(1, base);
    ASSERT_EQ(taken.size(), 1u);
    HostOptions o;
    o.identity = host_identity();
    o.port = base;
    HostSession host(o, nullptr, nullptr, nullptr);
    std::string error;
    ASSERT_TRUE(host.start(error)) << error;
    const uint16_t bound = host.status().port;
    EXPECT_GT(bound, base);
    // The fallback tries at most 10 ports after the requested one.
    EXPECT_LE(bound, base + 10);
    EXPECT_TRUE(log.has("port " + std::to_string(base) + " is taken, listening on " + std::to_string(bound)));
    host.stop();
}

// Base and the 10 ports after it are all held, so every try fails and start() reports the error of
// the first port.
TEST(HostLifecycle, ElevenTakenPortsFailWithTheFirstError) {
    uint16_t base = 0;
    auto taken = occupy_run(11, base);
    if (taken.empty()) GTEST_SKIP() << "no run of 11 free ports";
    HostOptions o;
    o.identity = host_identity();
    o.port = base;
    HostSession host(o, nullptr, nullptr, nullptr);
    std::string error;
    EXPECT_FALSE(host.start(error));
    // rfind(prefix, 0) == 0 tests that the error starts with the prefix.
    EXPECT_EQ(error.rfind("cannot listen on 127.0.0.1:" + std::to_string(base) + ":", 0), 0u) << error;
    EXPECT_FALSE(host.status().direct);
}

TEST(HostLifecycle, FallbackStopsAtTheLastPort) {
    // 65530..65535 taken: the ports after 65535 are not tried (they would
    // wrap around to 0 and "succeed").
    std::vector<std::unique_ptr<Listener>> taken;
    for (int p = 65530; p <= 65535; ++p) {
        auto l = std::make_unique<Listener>();
        std::string error;
        // Skipped, not failed, when another process holds one of these ports.
        if (!l->listen("127.0.0.1", static_cast<uint16_t>(p), error)) GTEST_SKIP() << "port " << p << " is busy";
        taken.push_back(std::move(l));
    }
    HostOptions o;
    o.identity = host_identity();
    o.port = 65530;
    HostSession host(o, nullptr, nullptr, nullptr);
    std::string error;
    EXPECT_FALSE(host.start(error));
    EXPECT_EQ(error.rfind("cannot listen on 127.0.0.1:65530:", 0), 0u) << error;
}

// ---------------------------------------------------------------------------
// Admission.

TEST_F(HostTest, RightPasswordIsAdmittedAndStreams) {
    // The feature string is sent back unchanged in AuthResult.
    HostOptions o = base_options();
    o.features = "touch,files";
    start(o);
    auto viewer = connect();
    Admission a = viewer->admit(kPassword, "alice");
    ASSERT_TRUE(a.ok) << a.error << a.failure;
    // Protocol version 2 in HostHello.
    EXPECT_EQ(a.version, 2);
    EXPECT_EQ(a.host_name, "test host");
    EXPECT_TRUE(a.host_tag_ok);
    // The size of the default fake monitor, which is below every limit and already even.
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(a.height, 240);
    EXPECT_EQ(a.features, "touch,files");
    EXPECT_TRUE(log.has("authenticated (alice)"));

    // Decoding is turned on after admission so the counter and tag marks of each picture can be
    // read.
    viewer->decode = true;
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 10; }));
    ASSERT_FALSE(viewer->monitor_lists.empty());
    EXPECT_EQ(viewer->monitor_lists[0].selected, 0);
    ASSERT_EQ(viewer->monitor_lists[0].monitors.size(), 1u);
    EXPECT_EQ(viewer->monitor_lists[0].monitors[0].name, "FAKE1");
    ASSERT_EQ(viewer->stream_infos.size(), 1u);
    EXPECT_EQ(viewer->stream_infos[0].encoder, "libx264");
    EXPECT_EQ(viewer->stream_infos[0].width, 320);
    EXPECT_EQ(viewer->stream_infos[0].height, 240);
    EXPECT_EQ(viewer->stream_infos[0].fps, 30);
    EXPECT_TRUE(viewer->videos[0].key);
    int64_t last_counter = -1;
    for (size_t i = 0; i < viewer->videos.size(); ++i) {
        const VideoRecord& v = viewer->videos[i];
        // Frame numbers start at 1 and have no gaps while every frame is acknowledged at once.
        EXPECT_EQ(v.frame, i + 1);
        EXPECT_EQ(v.width, 320);
        EXPECT_EQ(v.height, 240);
        ASSERT_GE(v.counter, 0) << "frame " << v.frame;
        // Each picture decodes and its counter rises, so no stale or repeated picture was sent.
        EXPECT_GT(v.counter, last_counter) << "frame " << v.frame;
        EXPECT_EQ(v.tag, 1);
        last_counter = v.counter;
    }
    const HostStatus status = host->status();
    EXPECT_TRUE(status.viewer_connected);
    EXPECT_EQ(status.viewer_name, "alice");
    EXPECT_EQ(status.viewer_address.rfind("127.0.0.1:", 0), 0u) << status.viewer_address;
    EXPECT_EQ(status.encoder, "libx264");
    EXPECT_EQ(status.stream_width, 320);
    EXPECT_TRUE(status.control);
    EXPECT_EQ(status.monitor.name, "FAKE1");
    EXPECT_GT(status.since_us, 0);

    // The viewer's Bye reason appears in the host's log line.
    viewer->send(MessageType::Bye, PayloadWriter().put_string("viewer closed the session").bytes);
    EXPECT_TRUE(log.wait_for("disconnected: viewer closed the session"));
    EXPECT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    const HostStatus after = host->status();
    EXPECT_EQ(after.viewer_name, "");
    EXPECT_EQ(after.viewer_address, "");
    EXPECT_EQ(after.fps, 0);
    EXPECT_EQ(after.encoder, "libx264");  // kept
    // Ending the session destroys its capturer and injector and releases held input at least once.
    EXPECT_TRUE(screen->wait_until([&] { return screen->capturers_alive() == 0; }, kLong));
    EXPECT_TRUE(input->wait_until([&] { return input->injectors_alive() == 0; }, kLong));
    EXPECT_GE(input->release_calls(), 1);
}

TEST_F(HostTest, WrongPasswordIsRefused) {
    start(base_options());
    auto viewer = connect();
    Admission a = viewer->admit("not the password");
    // A wrong password yields keys that differ, so the host's tag does not check, but the host
    // still answers with an AuthResult.
    EXPECT_FALSE(a.host_tag_ok);
    ASSERT_TRUE(a.result) << a.failure;
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "wrong password");
    EXPECT_TRUE(log.wait_for("refused: wrong password"));
    EXPECT_FALSE(host->status().viewer_connected);
}

// Five wrong answers from one address arm the lock.
TEST_F(HostTest, FiveWrongPasswordsLockTheHost) {
    start(base_options());
    for (int i = 0; i < 5; ++i) {
        auto viewer = connect();
        Admission a = viewer->admit("wrong");
        EXPECT_EQ(a.error, "wrong password") << "attempt " << i + 1;
    }
    // Even the right password is not heard while the lock holds.
    auto viewer = connect();
    Admission a = viewer->admit(kPassword);
    // A locked address gets a Bye in place of HostHello, so no key exchange happens.
    EXPECT_FALSE(a.hello);
    EXPECT_TRUE(a.got_bye);
    EXPECT_EQ(a.bye, "too many wrong passwords, try again later");
    EXPECT_TRUE(log.wait_for("refused: locked"));
}

// Four wrong answers, one right one, then one wrong one would reach five if the count were not
// reset.
TEST_F(HostTest, RightPasswordResetsTheCount) {
    start(base_options());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(connect()->admit("wrong").error, "wrong password");
    {
        auto viewer = admitted();
        viewer->send(MessageType::Bye, PayloadWriter().put_string("done").bytes);
        ASSERT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    }
    // Counting starts again: one more wrong attempt does not lock.
    EXPECT_EQ(connect()->admit("wrong").error, "wrong password");
    Admission a = connect()->admit(kPassword);
    EXPECT_TRUE(a.hello);
    EXPECT_TRUE(a.ok) << a.error << a.bye;
}

// The fifth attempt is the right one: it arms the lock, but the right tag lifts it.
TEST_F(HostTest, FifthAttemptWithTheRightPasswordLiftsTheLock) {
    start(base_options());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(connect()->admit("wrong").error, "wrong password");
    {
        auto viewer = admitted();  // the fifth attempt arms the lock, the right tag lifts it
        viewer->send(MessageType::Bye, PayloadWriter().put_string("done").bytes);
        ASSERT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    }
    Admission a = connect()->admit(kPassword);
    EXPECT_TRUE(a.ok) << a.error << a.bye;
}

TEST_F(HostTest, LockRunsOutAfterItsTime) {
    HostOptions o = base_options();
    // A 2 s lock, so the test can wait for it to run out.
    o.timings.lockout_us = 2'000'000;
    start(o);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(connect()->admit("wrong").error, "wrong password");
    // Taken before the fifth wrong answer, which starts the lock; so at least 2000 ms must pass
    // before a HostHello comes again.
    const int64_t before_fifth = now_us();
    EXPECT_EQ(connect()->admit("wrong").error, "wrong password");
    EXPECT_EQ(connect()->admit(kPassword).bye, "too many wrong passwords, try again later");
    // Served again once the lock has run out, not before.
    std::unique_ptr<RawViewer> served;
    const int64_t deadline = now_us() + int64_t{kLong} * 1000;
    // Tries every 50 ms; each refusal before the lock ends must be the lock's Bye.
    while (now_us() < deadline) {
        auto viewer = connect();
        Admission a = viewer->admit(kPassword);
        if (a.hello) {
            EXPECT_TRUE(a.ok) << a.error;
            served = std::move(viewer);
            break;
        }
        EXPECT_EQ(a.bye, "too many wrong passwords, try again later");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(served);
    EXPECT_GE(ms_since(before_fifth), 2000);
}

// Six junk Auths, more than the five that would lock, are all refused before the password is
// checked, so none counts.
TEST_F(HostTest, AttemptsThatFailBeforeTheProofDoNotCount) {
    start(base_options());
    for (int i = 0; i < 6; ++i) {
        auto viewer = connect();
        Message m;
        ASSERT_TRUE(viewer->receive(m, kLong));
        ASSERT_EQ(m.type, static_cast<uint8_t>(MessageType::HostHello));
        // An Auth whose rounds are not key-exchange messages.
        viewer->send(MessageType::Auth,
                     PayloadWriter().put_string("junk").put_string("junk").put_string("x").bytes);
        // Rounds that are not valid key-exchange messages are answered with a failed AuthResult
        // and a general text, not "wrong password".
        ASSERT_TRUE(viewer->receive(m, kLong));
        ASSERT_EQ(m.type, static_cast<uint8_t>(MessageType::AuthResult));
        PayloadReader r(m.payload);
        EXPECT_EQ(r.get_u8(), 0);
        EXPECT_EQ(r.get_string(), "authentication failed");
    }
    Admission a = connect()->admit(kPassword);
    EXPECT_TRUE(a.ok) << a.error << a.bye;
}

// Before admission any message other than Auth makes the host close the connection without a
// reply.
TEST_F(HostTest, SomethingElseThanAuthIsNotAnswered) {
    start(base_options());
    auto viewer = connect();
    Message m;
    ASSERT_TRUE(viewer->receive(m, kLong));
    // A Ping is allowed after admission, but here it comes before Auth.
    viewer->send(MessageType::Ping, PayloadWriter().put_u64(1).bytes);
    std::string error;
    EXPECT_FALSE(viewer->receive(m, kLong, &error)) << message_type_name(m.type);
    // The host closes the connection and logs the message type it got.
    EXPECT_EQ(error, "connection closed by peer");
    EXPECT_TRUE(log.wait_for("no Auth (Ping)"));
}

TEST_F(HostTest, SilenceBeforeAuthTimesOut) {
    HostOptions o = base_options();
    // 300 ms, so the host gives up long before the viewer's kLong receive.
    o.timings.auth_receive_timeout_ms = 300;
    start(o);
    auto viewer = connect();
    Message m;
    ASSERT_TRUE(viewer->receive(m, kLong));
    std::string error;
    EXPECT_FALSE(viewer->receive(m, kLong, &error));
    EXPECT_TRUE(log.wait_for("no Auth (timed out)"));
}

// An oversized message before admission is refused by size.
TEST_F(HostTest, BigFramesAreRefusedBeforeAdmission) {
    start(base_options());
    auto viewer = connect();
    Message m;
    ASSERT_TRUE(viewer->receive(m, kLong));
    // 100 KiB of filler as an Auth.
    viewer->send(MessageType::Auth, std::vector<uint8_t>(100 * 1024, 'a'));
    std::string error;
    EXPECT_FALSE(viewer->receive(m, kLong, &error));
    // The log carries the connection's own error text for the oversized message.
    EXPECT_TRUE(log.wait_for("no Auth (RMED payload too large)"));
}

TEST_F(HostTest, ViewerNameIsCleanedBeforeItIsShownOrLogged) {
    start(base_options());
    // An escape sequence that would set a terminal title, a bell and CR LF, followed by 40
    // three-byte characters (120 bytes).
    std::string name = "eve\x1b]0;title\x07\r\n";
    for (int i = 0; i < 40; ++i) name += "\xE2\x82\xAC";  // euro signs, 3 bytes each
    Admission a;
    auto viewer = admitted(&a, name);
    const std::string shown = host->status().viewer_name;
    // The escape, BEL, CR and LF bytes go, leaving "eve]0;title", 11 bytes. The 53 bytes left
    // under 64 take 17 whole three-byte characters (51 bytes), so the name is 62 bytes.
    EXPECT_EQ(shown.rfind("eve]0;title", 0), 0u) << shown;
    EXPECT_LE(shown.size(), 64u);
    EXPECT_EQ((shown.size() - 11) % 3, 0u) << "a character was split";
    for (unsigned char c : shown) EXPECT_GE(c, 0x20);
    // The log shows the same cleaned name as the status.
    EXPECT_TRUE(log.has("authenticated (" + shown + ")"));
}


TEST_F(HostTest, ViewersByeReasonIsCleanedBeforeItIsLogged) {
    start(base_options());
    auto viewer = admitted();
    // An escape sequence, BEL, a second escape, the two-byte C1 control NEL, a lone 0x85 byte,
    // "!", CR LF and 400 x's.
    viewer->send(MessageType::Bye,
                 PayloadWriter().put_string("gone\x1b]0;OWNED\x07\x1b[2J\xC2\x85\x85!\r\n" + std::string(400, 'x')).bytes);
    // Control characters go, the lone byte becomes U+FFFD, and the reason is cut to 300 bytes.
    const std::string kept = "gone]0;OWNED[2J\xEF\xBF\xBD!";
    // kept is 19 bytes: "gone]0;OWNED[2J" (15), U+FFFD (3) and "!"; 281 x's make up the 300-byte
    // cut.
    const std::string logged = "disconnected: " + kept + std::string(300 - kept.size(), 'x');
    ASSERT_TRUE(log.wait_for(logged));
    // One more x would mean the reason was not cut at 300.
    EXPECT_FALSE(log.has(logged + "x"));
}

// ---------------------------------------------------------------------------
// Consent.

class ConsentTest : public HostTest {
protected:
    // Every admission waits for the person at the host; the timeout comes from consent_seconds,
    // which subclass constructors set before SetUp runs.
    void SetUp() override {
        HostOptions o = base_options();
        o.always_ask = true;
        o.consent_timeout_s = consent_seconds;
        start(o);
    }
    // Waits until the host shows a request and returns it.
    HostStatus pending_request() {
        // The request shows in status() only some time after Pending was sent, so this polls for
        // it.
        EXPECT_TRUE(wait_status([](const HostStatus& s) { return s.consent_pending; }));
        return host->status();
    }
    int consent_seconds = 30;
};

TEST_F(ConsentTest, AcceptedWithRights) {
    auto viewer = connect();
    // An empty viewer name; stop_at_pending returns right after the Pending message.
    Admission a = viewer->admit(kPassword, "", true);
    ASSERT_TRUE(a.pending) << a.failure << a.error;
    EXPECT_EQ(a.pending_text, "Waiting for the person at the remote device to accept...");
    EXPECT_EQ(a.pending_seconds, 30);
    const HostStatus request = pending_request();
    // Request ids start at 1 for a new host.
    EXPECT_EQ(request.consent_id, 1u);
    // An empty name is shown as "unknown".
    EXPECT_EQ(request.consent_name, "unknown");
    EXPECT_EQ(request.consent_address.rfind("127.0.0.1:", 0), 0u);
    // Some seconds may pass between Pending and this read, so anything from 25 to 30 is accepted.
    EXPECT_GE(request.consent_seconds_left, 25);
    EXPECT_LE(request.consent_seconds_left, 30);

    // No control, clipboard shared.
    host->answer_consent(request.consent_id, true, Permissions{0, 1});
    // Picks up the AuthResult that the answer released.
    viewer->finish(a);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(wait_status([](const HostStatus& s) { return s.viewer_connected; }));
    const HostStatus status = host->status();
    EXPECT_FALSE(status.consent_pending);
    EXPECT_EQ(status.consent_id, 1u);  // kept
    EXPECT_EQ(status.consent_name, "");
    EXPECT_FALSE(status.control);
    EXPECT_TRUE(status.clipboard);

    // Without control the key event is dropped; the clipboard text still gets through.
    viewer->send_input(input_key(4, true));
    viewer->send(MessageType::Clipboard, clipboard_payload("shared"));
    // Once the Pong comes, the host has handled both messages, so the empty event count is final.
    ASSERT_TRUE(viewer->barrier());
    EXPECT_EQ(input->event_count(), 0u);  // input is dropped without control
    ASSERT_TRUE(clip->wait_for_texts(1, kLong));
    EXPECT_EQ(clip->texts()[0], "shared");
}

TEST_F(ConsentTest, AcceptedWithControlButWithoutClipboard) {
    auto viewer = connect();
    Admission a = viewer->admit(kPassword, "bob", true);
    ASSERT_TRUE(a.pending);
    const HostStatus request = pending_request();
    EXPECT_EQ(request.consent_name, "bob");
    // Control on, clipboard off.
    host->answer_consent(request.consent_id, true, Permissions{1, 0});
    viewer->finish(a);
    ASSERT_TRUE(a.ok) << a.error;
    viewer->send(MessageType::Clipboard, clipboard_payload("not shared"));
    viewer->send_input(input_key(4, true));
    // The key arriving proves control; the barrier then shows the clipboard message was handled
    // and dropped.
    ASSERT_TRUE(input->wait_for_events(1, kLong));
    ASSERT_TRUE(viewer->barrier());
    EXPECT_TRUE(clip->texts().empty());
    EXPECT_FALSE(host->status().clipboard);
}

TEST_F(ConsentTest, Declined) {
    auto viewer = connect();
    Admission a = viewer->admit(kPassword, "bob", true);
    ASSERT_TRUE(a.pending);
    // Declining needs no permissions.
    host->answer_consent(pending_request().consent_id, false, Permissions{});
    viewer->finish(a);
    ASSERT_TRUE(a.result) << a.failure;
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "the remote user declined the connection");
    EXPECT_TRUE(log.wait_for("not admitted: the remote user declined the connection"));
    EXPECT_FALSE(host->status().consent_pending);
    EXPECT_FALSE(host->status().viewer_connected);
}

// Ids go up by one per request, so an answer carrying the previous id must not touch the new
// request.
TEST_F(ConsentTest, StaleAnswerIsIgnored) {
    auto first = connect();
    Admission a = first->admit(kPassword, "bob", true);
    ASSERT_TRUE(a.pending);
    const uint64_t old_id = pending_request().consent_id;
    host->answer_consent(old_id, false, Permissions{});
    first->finish(a);
    EXPECT_EQ(a.error, "the remote user declined the connection");

    auto second = connect();
    Admission b = second->admit(kPassword, "carol", true);
    ASSERT_TRUE(b.pending);
    // Waits until the second request is the one showing, so the stale answer below is tested
    // against it.
    ASSERT_TRUE(wait_status([&](const HostStatus& s) { return s.consent_pending && s.consent_id == old_id + 1; }));
    host->answer_consent(old_id, true, Permissions{});  // answers the old request: ignored
    EXPECT_TRUE(host->status().consent_pending);
    // The current id admits carol.
    host->answer_consent(old_id + 1, true, Permissions{});
    second->finish(b);
    EXPECT_TRUE(b.ok) << b.error;
}

class ShortConsentTest : public ConsentTest {
protected:
    // Set in the constructor, so the fixture's SetUp starts the host with a 1 s consent timeout.
    ShortConsentTest() { consent_seconds = 1; }
};

TEST_F(ShortConsentTest, NoAnswerTimesOut) {
    auto viewer = connect();
    const int64_t start = now_us();
    Admission a = viewer->admit(kPassword, "bob", true);
    ASSERT_TRUE(a.pending);
    EXPECT_EQ(a.pending_seconds, 1);
    const HostStatus request = pending_request();
    // An answer with an id that was never given out is ignored, so the request runs out.
    host->answer_consent(request.consent_id + 1, true, Permissions{});  // wrong id
    viewer->finish(a);
    ASSERT_TRUE(a.result) << a.failure;
    EXPECT_EQ(a.error, "the remote user did not answer");
    // The wait is measured from before admit() started, so it covers the whole 1 s timeout.
    EXPECT_GE(ms_since(start), 1000);
    EXPECT_TRUE(log.wait_for("not admitted: the remote user did not answer"));
}

class LongConsentTest : public ConsentTest {
protected:
    // 70000 s, more than a u16 holds, and long enough that only stop() can end the wait.
    LongConsentTest() { consent_seconds = 70000; }
};

TEST_F(LongConsentTest, PendingCarriesTheLowBitsAndStopEndsTheWait) {
    auto viewer = connect();
    Admission a = viewer->admit(kPassword, "bob", true);
    ASSERT_TRUE(a.pending);
    // 70000 & 0xFFFF = 4464, the low 16 bits that fit in the Pending field.
    EXPECT_EQ(a.pending_seconds, 70000 & 0xFFFF);
    pending_request();
    const int64_t start = now_us();
    // stop() must end the pending wait without waiting out the timeout.
    host->stop();
    EXPECT_LT(ms_since(start), 5000);
    viewer->finish(a);
    ASSERT_TRUE(a.result) << a.failure;
    EXPECT_EQ(a.error, "host stopped");
    EXPECT_TRUE(log.has("not admitted: host stopped"));
}

// Dropping the viewer closes its connection while the request shows, and the host must withdraw
// the request.
TEST_F(ConsentTest, ViewerThatLeavesEndsTheRequest) {
    auto viewer = connect();
    Admission a = viewer->admit(kPassword, "bob", true);
    ASSERT_TRUE(a.pending);
    pending_request();
    viewer.reset();
    EXPECT_TRUE(log.wait_for("not admitted: viewer left"));
    EXPECT_FALSE(host->status().consent_pending);
}

// ---------------------------------------------------------------------------
// One viewer at a time.

TEST_F(HostTest, SecondViewerIsToldTheHostIsBusy) {
    // The first viewer holds the only slot.
    start(base_options());
    auto first = admitted();
    // The slot is asked for once the password is proved.
    Admission a = connect()->admit(kPassword);
    // The second viewer gets through the key exchange, with a valid host tag, before it hears the
    // host is busy.
    EXPECT_TRUE(a.hello);
    EXPECT_TRUE(a.host_tag_ok);
    EXPECT_TRUE(a.got_bye) << a.error << a.failure;
    EXPECT_EQ(a.bye, "host is busy with another viewer");
    EXPECT_TRUE(host->status().viewer_connected);
}

// A stranger that only reads HostHello must not keep the owner out.
TEST_F(HostTest, ConnectionThatProvesNothingDoesNotHoldTheSlot) {
    start(base_options());
    // From another loopback address, so it is a different peer to the host.
    auto stranger = connect("127.0.0.2");
    Message m;
    ASSERT_TRUE(stranger->receive(m, kLong));
    ASSERT_EQ(m.type, static_cast<uint8_t>(MessageType::HostHello));
    // The stranger stays silent; the owner gets in meanwhile.
    Admission a = connect()->admit(kPassword);
    EXPECT_TRUE(a.ok) << a.error << a.bye << a.failure;
}

TEST_F(HostTest, WrongPasswordsLockOnlyTheAddressThatSentThem) {
    start(base_options());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(connect("127.0.0.2")->admit("wrong").error, "wrong password");
    EXPECT_EQ(connect("127.0.0.2")->admit(kPassword).bye, "too many wrong passwords, try again later");
    Admission a = connect()->admit(kPassword);
    EXPECT_TRUE(a.ok) << a.error << a.bye << a.failure;
}

TEST_F(HostTest, GuessesFromManyAddressesMeetTheHostWideLimit) {
    HostOptions o = base_options();
    // A window allows 3 attempts for the whole host, whatever their addresses.
    o.timings.host_attempts_per_window = 3;
    start(o);
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        EXPECT_EQ(connect(source)->admit("wrong").error, "wrong password") << source;
    // A fourth address has made no guess of its own, but the host-wide limit is reached, so it
    // gets a Bye in place of AuthChallenge.
    Admission a = connect("127.0.0.5")->admit("wrong");
    EXPECT_FALSE(a.host_tag_ok);  // no challenge, so nothing to check a guess against
    EXPECT_EQ(a.bye, "too many wrong passwords, try again later");
}

// A connection that does not prove the password in time is ended, whatever
// the time-out of each single step.
struct SlowStrangerCase {
    // Names the case in the test's name.
    const char* name;
    bool handshake;  // the stranger finishes TLS and reads HostHello, then stays silent
};

// Lets gtest print the case by its name.
void PrintTo(const SlowStrangerCase& c, std::ostream* os) { *os << c.name; }

class SlowStrangerTest : public HostTest, public ::testing::WithParamInterface<SlowStrangerCase> {};

TEST_P(SlowStrangerTest, IsEndedAtTheLimit) {
    HostOptions o = base_options();
    // 300 ms overall for an unproved connection, far below the 10 s of a single step.
    o.timings.unauthenticated_limit_ms = 300;  // each step alone may take 10 s
    start(o);
    std::unique_ptr<RawViewer> viewer;
    std::unique_ptr<SilentPeer> silent;
    const int64_t start_us = now_us();
    if (GetParam().handshake) {
        viewer = connect();
        Message m;
        ASSERT_TRUE(viewer->receive(m, kLong));
        ASSERT_EQ(m.type, static_cast<uint8_t>(MessageType::HostHello));
        std::string error;
        // After HostHello the viewer sends nothing, so the host ends the connection when the
        // overall limit runs out.
        EXPECT_FALSE(viewer->receive(m, kLong, &error));
        EXPECT_TRUE(log.wait_for("no Auth (timed out)"));
    } else {
        // A connection that never starts TLS must be closed by the same overall limit.
        silent = std::make_unique<SilentPeer>(port);
        EXPECT_TRUE(silent->closed_by_host(kLong));
    }
    // Well under the 10 s a single step may take, so the overall limit ended it.
    EXPECT_LT(ms_since(start_us), 5000);
}

// The third argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, SlowStrangerTest,
                         ::testing::Values(SlowStrangerCase{"SilentTcp", false}, SlowStrangerCase{"NoAuth", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, WaitingViewerIsServedWhenTheSlotFrees) {
    HostOptions o = base_options();
    o.timings.slot_tries = 1000;  // plenty of time for the first one to leave
    start(o);
    auto first = admitted();
    auto second = connect();
    // The Bye goes before the second viewer's key exchange, so that viewer finds the slot busy and
    // waits for it.
    first->send(MessageType::Bye, PayloadWriter().put_string("bye").bytes);
    Admission a = second->admit(kPassword);
    EXPECT_TRUE(a.ok) << a.error << a.bye << a.failure;
}

// ---------------------------------------------------------------------------
// The first picture and the admission size.

struct SizeCase {
    // The captured size and max_width, with the video size expected in AuthResult and in the first
    // StreamInfo.
    int w, h, max_width, out_w, out_h;
};

class AdmissionSizeTest : public HostTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(AdmissionSizeTest, AuthResultCarriesTheVideoSize) {
    const SizeCase c = GetParam();
    // The single monitor has the case's size before start, so the first picture has that size.
    screen->set_monitors({test::make_monitor(0, 0, c.w, c.h, true, "M")});
    HostOptions o = base_options();
    o.max_width = c.max_width;
    start(o);
    Admission a;
    auto viewer = admitted(&a);
    EXPECT_EQ(a.width, c.out_w);
    EXPECT_EQ(a.height, c.out_h);
    // The encoder follows with the same size.
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->stream_infos.empty(); }));
    EXPECT_EQ(viewer->stream_infos[0].width, c.out_w);
    EXPECT_EQ(viewer->stream_infos[0].height, c.out_h);
}

// The same sizes as the first four rule cases, now seen from a viewer.
INSTANTIATE_TEST_SUITE_P(Sizes, AdmissionSizeTest,
                         ::testing::Values(SizeCase{2560, 1440, 1280, 1280, 720},
                                           SizeCase{1366, 768, 1000, 1000, 562},
                                           SizeCase{100, 40, 0, 100, 64},
                                           SizeCase{1919, 1079, 0, 1918, 1078}));

TEST_F(HostTest, FirstPictureIsRetried) {
    HostOptions o = base_options();
    // A 2 ms pause between first grabs keeps the retries quick.
    o.timings.first_grab_wait_ms = 2;
    start(o);
    // 29 failures are still within the tries; the next test shows that 30 are not.
    screen->fail_first_grabs(29);
    Admission a;
    auto viewer = admitted(&a);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(screen->failed_grabs(), 29);
}

TEST_F(HostTest, NoFirstPictureRefusesTheViewer) {
    HostOptions o = base_options();
    o.timings.first_grab_wait_ms = 2;
    start(o);
    // 30 failed grabs use up every try, so admission fails with the grab error.
    screen->fail_first_grabs(30);
    screen->set_grab_error("screen is locked");
    auto viewer = connect();
    Admission a = viewer->admit(kPassword);
    ASSERT_TRUE(a.result) << a.failure;
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "host cannot capture the screen: screen is locked");
    EXPECT_EQ(screen->failed_grabs(), 30);
    EXPECT_TRUE(log.wait_for("capture unavailable: screen is locked"));
    EXPECT_EQ(host->status().last_error, "screen is locked");
}

TEST_F(HostTest, NoCapturerRefusesTheViewer) {
    start(base_options());
    // Set after start(): the capturer factory is only called during an admission.
    screen->fail_factory("no display");
    auto viewer = connect();
    Admission a = viewer->admit(kPassword);
    EXPECT_EQ(a.error, "host cannot capture the screen: no display");
}

TEST_F(HostTest, NoInjectorMeansNoInputButTheSessionRuns) {
    // Set before start(); a missing injector only disables input, and pictures still flow.
    input->fail_factory("no input device");
    start(base_options());
    auto viewer = admitted();
    EXPECT_TRUE(log.wait_for("input disabled: no input device"));
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 2; }));
}

// ---------------------------------------------------------------------------
// Clipboard.

TEST_F(HostTest, ClipboardFromTheViewerUpToOneMebibyte) {
    start(base_options());
    auto viewer = admitted();
    const std::string exact(kMiB, 'x');
    // 1 MiB + 1 bytes is dropped. Format 2 is not text, an empty payload has no format byte, so
    // neither arrives; exactly 1 MiB and the empty text do.
    viewer->send(MessageType::Clipboard, clipboard_payload(exact + "y"));  // one byte too many
    viewer->send(MessageType::Clipboard, clipboard_payload("other format", 2));
    viewer->send(MessageType::Clipboard, {});                                // too short
    viewer->send(MessageType::Clipboard, clipboard_payload(exact));
    viewer->send(MessageType::Clipboard, clipboard_payload(""));
    // Waits for the two expected texts, then the barrier shows nothing else was handled, so the
    // count of 2 is final.
    ASSERT_TRUE(clip->wait_for_texts(2, kLong));
    ASSERT_TRUE(viewer->barrier());
    const auto texts = clip->texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].size(), kMiB);
    EXPECT_EQ(texts[0], exact);
    EXPECT_EQ(texts[1], "");
}

TEST_F(HostTest, ClipboardToTheViewerUpToOneMebibyte) {
    start(base_options());
    auto viewer = admitted();
    // One host clipboard exists by the time the viewer is admitted.
    ASSERT_EQ(clip->clipboards_made(), 1);
    const std::string exact(kMiB, 'z');
    ASSERT_TRUE(clip->copy_on_host(exact + "!"));  // not sent
    ASSERT_TRUE(clip->copy_on_host(exact));
    ASSERT_TRUE(clip->copy_on_host("last"));
    // A text over the limit is skipped without a message, so the first clipboard the viewer sees
    // is the exact 1 MiB one.
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->clipboards.size() >= 2; }));
    EXPECT_EQ(viewer->clipboards[0], exact);
    EXPECT_EQ(viewer->clipboards[1], "last");
}

TEST_F(HostTest, ClipboardOptionOffSharesNothing) {
    HostOptions o = base_options();
    // With the clipboard option off the host never makes a clipboard, even when the viewer sends
    // one.
    o.clipboard = false;
    start(o);
    auto viewer = admitted();
    viewer->send(MessageType::Clipboard, clipboard_payload("hello"));
    ASSERT_TRUE(viewer->barrier());
    EXPECT_EQ(clip->clipboards_made(), 0);
    EXPECT_FALSE(host->status().clipboard);
}

TEST_F(HostTest, HostClipboardIsMadeOncePerStart) {
    start(base_options());
    for (int i = 0; i < 2; ++i) {
        auto viewer = admitted();
        viewer->send(MessageType::Bye, PayloadWriter().put_string("done").bytes);
        ASSERT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    }
    // Two sessions in a row reuse one clipboard; stop() destroys it.
    EXPECT_EQ(clip->clipboards_made(), 1);
    EXPECT_EQ(clip->clipboards_alive(), 1);
    host->stop();
    EXPECT_EQ(clip->clipboards_alive(), 0);
}

// ---------------------------------------------------------------------------
// Quality and the acknowledgement window.

TEST_F(HostTest, QualityPresetThreeIsIgnored) {
    start(base_options());
    auto viewer = admitted();
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->stream_infos.empty() && !viewer->videos.empty(); }));
    // Presets go up to 2; 3 is ignored whatever the frame rate.
    viewer->send(MessageType::SetQuality, PayloadWriter().put_u8(3).put_u8(60).bytes);
    viewer->send(MessageType::SetQuality, PayloadWriter().put_u8(2).bytes);  // too short
    ASSERT_TRUE(viewer->barrier());
    // Two more frames: the stream thread has looked at its requests since.
    const size_t seen = viewer->videos.size();
    // Three more frames make sure the stream thread has looked at its requests after the ignored
    // ones.
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= seen + 3; }));
    EXPECT_EQ(viewer->stream_infos.size(), 1u);

    // Preset 0 with 5 fps reopens the encoder at 5 fps.
    viewer->send(MessageType::SetQuality, PayloadWriter().put_u8(0).put_u8(5).bytes);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->stream_infos.size() >= 2; }));
    EXPECT_EQ(viewer->stream_infos[1].fps, 5);
    viewer->send(MessageType::SetQuality, PayloadWriter().put_u8(2).put_u8(60).bytes);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->stream_infos.size() >= 3; }));
    EXPECT_EQ(viewer->stream_infos[2].fps, 60);
    // Exactly three openings, so the ignored requests opened nothing.
    EXPECT_EQ(viewer->stream_infos.size(), 3u);
}

TEST_F(HostTest, NoMoreThanThreeFramesWaitForAcknowledgement) {
    start(base_options());
    auto viewer = admitted();
    // With no acknowledgements, the host sends three frames and then holds.
    viewer->auto_ack = false;
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 3; }));
    // Half a second more shows the fourth frame is really held back.
    viewer->pump_for(500);
    EXPECT_EQ(viewer->videos.size(), 3u);

    // Out of order: the later, lower number does not take back the first.
    viewer->send_ack(3);
    // Arrives after 3 but is lower, so the acknowledged number stays at 3 and frames 4 to 6 may
    // go.
    viewer->send_ack(2);
    ASSERT_TRUE(viewer->barrier());
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 6; }));
    viewer->pump_for(500);
    EXPECT_EQ(viewer->videos.size(), 6u);
    // Holding skips no frame number.
    for (size_t i = 0; i < viewer->videos.size(); ++i) EXPECT_EQ(viewer->videos[i].frame, i + 1);
}

// ---------------------------------------------------------------------------
// Input.

TEST_F(HostTest, InputReachesTheInjectorInOrderWithTheVideoSize) {
    screen->set_monitors({test::make_monitor(0, 0, 640, 480, true, "BIG")});
    HostOptions o = base_options();
    // A 640 x 480 monitor at max width 320 gives 320 x 240 pictures, and input events carry that
    // size.
    o.max_width = 320;
    start(o);
    auto viewer = admitted();
    // Twenty moves, each with y = 2x, to check order and values.
    for (uint16_t i = 0; i < 20; ++i) viewer->send_input(input_move(i, static_cast<uint16_t>(i * 2)));
    viewer->send_input(input_key(4, true));
    // A one-byte payload that does not decode is dropped; the key release after it still arrives.
    viewer->send(MessageType::Input, {0xEE});  // does not decode
    viewer->send_input(input_key(4, false));
    // 20 moves plus 2 keys; the bad message adds nothing.
    ASSERT_TRUE(input->wait_for_events(22, kLong));
    const auto events = input->events();
    ASSERT_EQ(events.size(), 22u);
    for (uint16_t i = 0; i < 20; ++i) {
        EXPECT_EQ(events[i].event, input_move(i, static_cast<uint16_t>(i * 2)));
        EXPECT_EQ(events[i].picture_width, 320u);
        EXPECT_EQ(events[i].picture_height, 240u);
        EXPECT_EQ(events[i].monitor.name, "BIG");
    }
    EXPECT_EQ(events[20].event, input_key(4, true));
    EXPECT_EQ(events[21].event, input_key(4, false));
}

TEST_F(HostTest, BlockedInputReleasesKeysOnceAndDropsEvents) {
    start(base_options());
    auto viewer = admitted();
    // A key held before the block, so the block has something to release.
    viewer->send_input(input_key(225, true));  // left shift held
    ASSERT_TRUE(input->wait_for_events(1, kLong));
    // Counted now, because releases also happen at other times.
    const int releases_before = input->release_calls();

    // Blocking releases held keys once and drops events until unblocked.
    host->block_input(true);
    EXPECT_TRUE(host->status().input_blocked);
    viewer->send_input(input_key(4, true));
    viewer->send_input(input_key(4, false));
    viewer->send_input(input_move(5, 5));
    ASSERT_TRUE(viewer->barrier());
    // Only the shift from before the block was injected.
    EXPECT_EQ(input->event_count(), 1u);
    EXPECT_EQ(input->release_calls(), releases_before + 1);

    host->block_input(false);
    viewer->send_input(input_key(5, true));
    // After unblocking the next event is the second one injected.
    ASSERT_TRUE(input->wait_for_events(2, kLong));
    EXPECT_EQ(input->events()[1].event, input_key(5, true));
    // Blocking again releases again.
    host->block_input(true);
    viewer->send_input(input_key(6, true));
    ASSERT_TRUE(viewer->barrier());
    EXPECT_EQ(input->release_calls(), releases_before + 2);

    // The end of the session releases too and clears the block.
    viewer->send(MessageType::Bye, PayloadWriter().put_string("bye").bytes);
    // The Bye adds one more release, the third since releases_before.
    ASSERT_TRUE(input->wait_for_releases(releases_before + 3, kLong));
    ASSERT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    // A new session must not start blocked.
    EXPECT_FALSE(host->status().input_blocked);
}


// ---------------------------------------------------------------------------
// Encoder.

TEST_F(HostTest, EncoderThatGivesNoPacketsIsReplaced) {
    // The script makes an encoder under the first name open, give no packets and later be
    // replaced.
    auto script = std::make_shared<test::EncoderScript>();
    script->stand_in["h264_nvenc"] = "libx264";  // opens, named as the hardware encoder
    // This encoder takes frames but never returns a packet.
    script->silent.insert("h264_nvenc");
    // Every encoder tried between the first name and libx264 fails to open.
    for (const char* name : {"h264_qsv", "h264_amf", "h264_mf", "libopenh264"}) script->fail_open[name] = "";
    HostOptions o = base_options();
    o.encoder = "h264_nvenc";
    // At 10 fps the ten frames without packets pass in about a second.
    o.fps = 10;
    start(o, test::scripted_encoder_factory(script));
    auto viewer = admitted();
    viewer->decode = true;
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 3; }));
    // One StreamInfo for the silent encoder and one for its replacement.
    ASSERT_EQ(viewer->stream_infos.size(), 2u);
    EXPECT_EQ(viewer->stream_infos[0].encoder, "h264_nvenc");
    EXPECT_EQ(viewer->stream_infos[1].encoder, "libx264");
    EXPECT_TRUE(log.has("encoder h264_nvenc gave nothing for 10 frames; trying the next one"));
    // The replacement starts with a key frame and its pictures decode.
    EXPECT_TRUE(viewer->videos[0].key);
    // The silent encoder sent nothing, so the first Video the viewer sees is frame 1, from the
    // replacement.
    EXPECT_EQ(viewer->videos[0].frame, 1u);
    for (const VideoRecord& v : viewer->videos) EXPECT_GE(v.counter, 10);
    const auto tried = script->tried_copy();
    // The silent encoder was tried once and then left out.
    EXPECT_EQ(std::count(tried.begin(), tried.end(), "h264_nvenc"), 1) << "an excluded encoder was tried again";
    EXPECT_EQ(host->status().encoder, "libx264");
}

TEST_F(HostTest, EncoderThatFailedToOpenIsTriedAgainInTheNextSession) {
    auto script = std::make_shared<test::EncoderScript>();
    script->stand_in["h264_nvenc"] = "libx264";
    // Fails only its first open, so the first session falls back to libx264 and the second session
    // tries it again and gets it.
    script->fail_open_once["h264_nvenc"] = "device busy";
    for (const char* name : {"h264_qsv", "h264_amf", "h264_mf", "libopenh264"}) script->fail_open[name] = "";
    HostOptions o = base_options();
    o.encoder = "h264_nvenc";
    start(o, test::scripted_encoder_factory(script));
    for (const char* expected : {"libx264", "h264_nvenc"}) {
        auto viewer = admitted();
        ASSERT_TRUE(viewer->pump_until([&] { return !viewer->stream_infos.empty(); }));
        EXPECT_EQ(viewer->stream_infos[0].encoder, expected);
        viewer->send(MessageType::Bye, PayloadWriter().put_string("bye").bytes);
        ASSERT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    }
}

TEST_F(HostTest, SoftwareEncoderThatGivesNoPacketsIsKept) {
    auto script = std::make_shared<test::EncoderScript>();
    // libx264 gives no packets, but it is the software encoder, so it is not replaced.
    script->silent.insert("libx264");
    HostOptions o = base_options();
    o.fps = 10;
    start(o, test::scripted_encoder_factory(script));
    auto viewer = admitted();
    // 25 encodes at 10 fps is well past the 10 frames that would replace any other encoder.
    ASSERT_TRUE(viewer->pump_until([&] { return script->encode_count() >= 25; }));
    EXPECT_EQ(viewer->stream_infos.size(), 1u);
    EXPECT_FALSE(log.has("gave nothing"));
}

TEST_F(HostTest, NoEncoderEndsTheSession) {
    auto script = std::make_shared<test::EncoderScript>();
    for (const char* name : {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf", "libopenh264", "libx264"})
        script->fail_open[name] = std::string(name) == "libx264" ? "out of memory" : "";
    start(base_options(), test::scripted_encoder_factory(script));
    auto viewer = admitted();
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->byes.empty(); }));
    EXPECT_EQ(viewer->byes[0].rfind("no usable H.264 encoder (", 0), 0u) << viewer->byes[0];
    EXPECT_NE(viewer->byes[0].find("libx264: out of memory"), std::string::npos) << viewer->byes[0];
    EXPECT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    // The Bye reason is also the host's last error.
    EXPECT_EQ(host->status().last_error, viewer->byes[0]);
}

// ---------------------------------------------------------------------------
// Capture failures while streaming.

TEST_F(HostTest, CaptureThatFailsTooLongEndsTheSession) {
    HostOptions o = base_options();
    // 300 ms of failing capture ends the session.
    o.timings.capture_give_up_us = 300'000;
    start(o);
    auto viewer = admitted();
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 2; }));
    screen->set_grab_error("display went away");
    const int64_t start_us = now_us();
    // The grab error is set first, so every failure from here reports it.
    screen->set_failing(true);
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->byes.empty(); }));
    EXPECT_EQ(viewer->byes[0], "host capture failed: display went away");
    // Measured from when failing began, so at least the 300 ms give-up time passed.
    EXPECT_GE(ms_since(start_us), 300);
    // Each failure is first logged as being retried; the final log line has no "(retrying)".
    EXPECT_TRUE(log.has("capture failed: display went away (retrying)"));
    EXPECT_TRUE(log.wait_for("capture failed: display went away"));
    EXPECT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    EXPECT_EQ(host->status().last_error, "display went away");
}

TEST_F(HostTest, CaptureThatWorksAgainGoesOnWithAKeyFrame) {
    start(base_options());
    auto viewer = admitted();
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 5; }));
    // Counted now, because failures before this point do not count.
    const int failed = screen->failed_grabs();
    screen->set_failing(true);
    // Three more failed grabs, but not enough to give up.
    ASSERT_TRUE(screen->wait_for_failed_grabs(failed + 3, kLong));
    const size_t before = viewer->videos.size();
    screen->set_failing(false);
    // Only Videos after `before` are searched, so an earlier key frame does not count.
    ASSERT_TRUE(viewer->pump_until([&] {
        for (size_t i = before; i < viewer->videos.size(); ++i)
            if (viewer->videos[i].key) return true;
        return false;
    }));
    EXPECT_TRUE(log.wait_for("capture works again after "));
    EXPECT_TRUE(viewer->byes.empty());
}

// ---------------------------------------------------------------------------
// Stop.

TEST_F(HostTest, StopDoesNotWaitForAHandshakeThatNeverComes) {
    start(base_options());
    // A TCP connection that never starts TLS.
    SilentPeer silent(port);
    ASSERT_NE(silent.socket, kInvalidSocket);
    // The host has the connection once a second one is accepted after it.
    auto viewer = admitted();
    const int64_t start_us = now_us();
    host->stop();
    EXPECT_LT(ms_since(start_us), 5000);  // the handshake alone may take 10 s
    // stop() also closes the connection that never finished its handshake.
    EXPECT_TRUE(silent.closed_by_host(kLong));
}

TEST_F(HostTest, StopDoesNotWaitForAnAuthThatNeverComes) {
    start(base_options());
    auto viewer = connect();
    Message m;
    ASSERT_TRUE(viewer->receive(m, kLong));
    ASSERT_EQ(m.type, static_cast<uint8_t>(MessageType::HostHello));
    const int64_t start_us = now_us();
    host->stop();
    // The viewer stays silent after HostHello; stop() ends the connection instead of waiting for
    // Auth.
    EXPECT_LT(ms_since(start_us), 5000);  // the receive alone may take 10 s
    std::string error;
    // The viewer's receive fails because stop() closed the connection.
    EXPECT_FALSE(viewer->receive(m, kLong, &error)) << message_type_name(m.type);
}

TEST_F(HostTest, StopSaysByeToTheAdmittedViewer) {
    start(base_options());
    auto viewer = admitted();
    const int64_t start_us = now_us();
    // An admitted viewer is told why before the connection closes.
    host->stop();
    EXPECT_LT(ms_since(start_us), 5000);
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->byes.empty(); }));
    EXPECT_EQ(viewer->byes[0], "disconnected by host");
    EXPECT_FALSE(host->status().viewer_connected);
    EXPECT_FALSE(host->status().direct);
}

TEST_F(HostTest, NobodyIsAdmittedOnceStopHasBegun) {
    start(base_options());
    // The worker of the next viewer waits inside the capturer factory, after
    // its password proof and before its admission, until the test lets it go.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool inside = false;
    bool open = false;
    // Runs inside the capturer factory on the host's worker: it signals that it is inside, then
    // blocks until the test opens the gate.
    screen->set_factory_hook([&] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        inside = true;
        gate_cv.notify_all();
        gate_cv.wait(lock, [&] { return open; });
    });
    auto viewer = connect();
    // Its own thread, because admit() blocks while the worker waits at the gate.
    std::thread admitting([&] {
        Admission a = viewer->admit(kPassword);
        EXPECT_FALSE(a.ok) << "admitted after stop";
        EXPECT_EQ(a.error, "host stopped");
    });
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        // Waits until the worker has proved the password and entered the factory.
        ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::milliseconds(kLong), [&] { return inside; }));
    }
    // stop() runs on a thread of its own, because it has to wait for the blocked worker.
    std::thread stopping([&] { host->stop(); });
    // Let the worker go once stop has begun (the listener no longer accepts).
    const int64_t deadline = now_us() + int64_t{kLong} * 1000;
    // Connects until one is refused, which shows stop() has closed the listener; each accepted
    // probe is closed at once.
    for (;;) {
        std::string peer, error;
        const Socket probe = connect_tcp("127.0.0.1:" + std::to_string(port), port, peer, error, 1000);
        if (probe == kInvalidSocket) break;
        close_socket(probe);
        ASSERT_LT(now_us(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        // With stop under way, the worker resumes and must refuse the viewer with "host stopped".
        open = true;
        gate_cv.notify_all();
    }
    stopping.join();
    admitting.join();
    EXPECT_FALSE(host->status().viewer_connected);
    EXPECT_TRUE(log.has("not admitted: host stopped"));
}

// Silent connections fill a cap of waiting connections; the owner, from
// 127.0.0.1, still gets in, and the oldest silent one makes room.
struct CrowdCase {
    // The caps for the case and the source addresses of the silent connections.
    const char* name;
    int32_t max_pending;
    int32_t per_address;
    std::vector<std::string> sources;  // of the silent connections, in order
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class CrowdTest : public HostTest, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdTest, OwnerGetsInAndTheOldestSilentOneGoes) {
    const CrowdCase& c = GetParam();
    HostOptions o = base_options();
    o.timings.max_pending_connections = c.max_pending;
    o.timings.max_unproved_per_address = c.per_address;
    // 600 s timeouts, so only the caps can drop a connection.
    o.timings.handshake_timeout_ms = 600'000;  // nothing ends by time in this test
    o.timings.unauthenticated_limit_ms = 600'000;
    start(o);
    std::vector<std::unique_ptr<SilentPeer>> silent;
    // Opened in order, so the front one is the oldest.
    for (const std::string& source : c.sources) {
        silent.push_back(std::make_unique<SilentPeer>(port, source));
        ASSERT_NE(silent.back()->socket, kInvalidSocket) << source;
    }
    Admission a = connect()->admit(kPassword);
    EXPECT_TRUE(a.ok) << a.error << a.bye << a.failure;
    // The owner's connection made room by dropping the oldest silent one.
    EXPECT_TRUE(silent.front()->closed_by_host(kLong));
    EXPECT_TRUE(log.has("too many connections waiting; dropped one from " + c.sources.front()));
    // A timeout of 0 checks each of the others once, right now.
    for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->closed_by_host(0)) << i;
    const int64_t start_us = now_us();
    host->stop();
    EXPECT_LT(ms_since(start_us), 5000);
}

// Four connections from one address pass its cap of 3; three from different addresses fill a list
// of 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrowdTest,
    ::testing::Values(CrowdCase{"OneAddressAtItsCap", 16, 3, {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}},
                      CrowdCase{"ManyAddressesFillTheList", 3, 4, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, ProvedConnectionsAreNotDroppedAndTheListStaysBounded) {
    HostOptions o = base_options();
    // A list of one, which the waiting second viewer fills.
    o.timings.max_pending_connections = 1;
    o.timings.slot_tries = 1000;  // the second viewer waits for the slot, proved
    start(o);
    auto first = admitted();
    auto second = connect();
    std::thread waiting([&] {
        Admission a = second->admit(kPassword);
        EXPECT_TRUE(a.ok) << a.error << a.bye << a.failure;
    });
    // Two authenticated lines show the second viewer has proved the password and is waiting for
    // the slot.
    ASSERT_TRUE(test::eventually([&] { return log.count("authenticated (test viewer)") >= 2; }, kLong));
    SilentPeer refused(port);
    // The list holds only a proved connection, which is not dropped, so the new one is closed.
    EXPECT_TRUE(refused.closed_by_host(kLong));
    EXPECT_TRUE(log.wait_for("too many connections waiting; closed"));
    // The Bye frees the slot so the waiting viewer gets in and its thread ends.
    first->send(MessageType::Bye, PayloadWriter().put_string("bye").bytes);
    waiting.join();
}

TEST_F(HostTest, ViewerThatLeavesDuringTheFirstPictureIsNotBlamedOnAStop) {
    HostOptions o = base_options();
    // A million tries, so only the viewer leaving can end the grab loop.
    o.timings.first_grab_tries = 1'000'000;  // grabs go on until the viewer is seen gone
    o.timings.first_grab_wait_ms = 5;
    start(o);
    // Every grab fails, so admission stays in the first-picture loop.
    screen->set_failing(true);
    auto viewer = connect();
    std::thread admitting([&] { viewer->admit(kPassword); });
    ASSERT_TRUE(screen->wait_for_failed_grabs(1, kLong));
    // Closing the connection from the test thread while admit() waits on another thread.
    viewer->connection->close();
    admitting.join();
    EXPECT_TRUE(log.wait_for("not admitted: connection closed by peer"));
    // The reason logged is the viewer leaving, not a stop.
    EXPECT_FALSE(log.has("host stopped"));
}

// Descriptors that run out make accept fail; the host keeps listening and
// admits the viewer that waited once some are free.
TEST_F(HostTest, AdmitsAgainOnceDescriptorsAreFree) {
    start(base_options());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int open_now = 0;
    // The highest open descriptor below 4096 gives open_now, used to set a limit just above what
    // is open.
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) open_now = fd + 1;
    rlimit lowered = saved;
    // 32 descriptors of room, used up at once by the dup loop below.
    lowered.rlim_cur = static_cast<rlim_t>(open_now + 32);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> spent;
    // Duplicates stdin until the limit is hit; EMFILE shows the limit stopped it.
    for (int fd; (fd = ::dup(0)) >= 0;) spent.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // One descriptor for the viewer's end; then none is left for the host.
    ::close(spent.back());
    // One descriptor is freed for the test's socket; the host's accept then finds none.
    spent.pop_back();
    std::string peer;
    const Socket s = connect_from("127.0.0.1", port, &peer);
    const bool connected = s != kInvalidSocket;
    // Waits until the host has logged the failed accept while no descriptor is free.
    const bool failed = connected && log.wait_for("accept failed: ");
    // The descriptors and the limit are given back before any assertion, so a failure here does
    // not leave the process short for later tests.
    for (int fd : spent) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(failed);
    RawViewer viewer;
    std::string error;
    // The socket was accepted once descriptors were free again, so TLS and admission go on over
    // it.
    ASSERT_TRUE(viewer.attach(s, peer, &error)) << error;
    Admission a = viewer.admit(kPassword);
    EXPECT_TRUE(a.ok) << a.error << a.bye << a.failure;
    EXPECT_TRUE(log.has("accepting connections again"));
    // One failure line per spell of failing accepts, however often accept was retried.
    EXPECT_EQ(log.count("accept failed: "), 1);  // once per spell, not per retry
}

// ---------------------------------------------------------------------------
// Exceptions stay inside the host's threads.

TEST_F(HostTest, ExceptionBeforeAdmissionEndsOnlyThatConnection) {
    start(base_options());
    // The exception is thrown in the worker after the password proof, which sends it as a Bye.
    screen->set_factory_hook([] { throw std::runtime_error("capture exploded"); });
    auto viewer = connect();
    Admission a = viewer->admit(kPassword);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.got_bye);
    EXPECT_EQ(a.bye, "host error: capture exploded");
    EXPECT_TRUE(log.wait_for("host error: capture exploded"));
    screen->set_factory_hook(nullptr);
    // A second viewer gets in, showing the slot was freed.
    auto next = admitted();  // the slot was given back
}

TEST_F(HostTest, ExceptionInTheSessionEndsItCleanly) {
    start(base_options());
    auto viewer = admitted();
    // The next injected event throws inside the session.
    input->throw_on_inject("injector exploded");
    viewer->send_input(input_move(1, 1));
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->byes.empty(); }));
    EXPECT_EQ(viewer->byes[0], "host error: injector exploded");
    EXPECT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    EXPECT_TRUE(screen->wait_until([&] { return screen->capturers_alive() == 0; }, kLong));
    // An empty text turns throwing off again.
    input->throw_on_inject("");
    auto next = admitted();
}

// ---------------------------------------------------------------------------
// Monitors, view size, cursor.

TEST_F(HostTest, MonitorListAndSelection) {
    // The primary monitor is the second in the list; it is shown first.
    screen->set_monitors({test::make_monitor(-640, 0, 640, 480, false, "LEFT"),
                          test::make_monitor(0, 0, 320, 240, true, "MAIN")});
    start(base_options());
    Admission a;
    auto viewer = admitted(&a);
    // The first picture is of MAIN, 320 wide.
    EXPECT_EQ(a.width, 320);
    viewer->decode = true;
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->monitor_lists.empty() && !viewer->videos.empty(); }));
    const MonitorListRecord& first = viewer->monitor_lists[0];
    EXPECT_EQ(first.selected, 1);
    ASSERT_EQ(first.monitors.size(), 2u);
    EXPECT_EQ(first.monitors[0].width, 640);
    EXPECT_FALSE(first.monitors[0].primary);
    EXPECT_EQ(first.monitors[0].name, "LEFT");
    EXPECT_TRUE(first.monitors[1].primary);
    // The injector gets the shown monitor when the session starts.
    ASSERT_EQ(input->monitors_set().size(), 1u);
    EXPECT_EQ(input->monitors_set()[0].name, "MAIN");

    // Another monitor: new list, new size at once, picture of that monitor.
    viewer->send(MessageType::SelectMonitor, PayloadWriter().put_u8(0).bytes);
    // Waits until the list, StreamInfo and a picture of the left monitor have arrived.
    ASSERT_TRUE(viewer->pump_until([&] {
        return viewer->monitor_lists.size() >= 2 && viewer->stream_infos.size() >= 2 && viewer->videos.back().tag == 1 &&
               viewer->videos.back().width == 640;
    }));
    EXPECT_EQ(viewer->monitor_lists[1].selected, 0);
    EXPECT_EQ(viewer->stream_infos[1].width, 640);
    EXPECT_EQ(viewer->stream_infos[1].height, 480);
    EXPECT_TRUE(log.has("showing monitor 1"));
    EXPECT_EQ(host->status().monitor.name, "LEFT");
    // Input now goes to that monitor, after letting go of what was held.
    const int releases = input->release_calls();
    viewer->send_input(input_move(10, 10));
    ASSERT_TRUE(input->wait_for_events(1, kLong));
    EXPECT_EQ(input->events()[0].monitor.name, "LEFT");
    EXPECT_EQ(input->events()[0].picture_width, 640u);
    // Switching monitors releases held input once.
    EXPECT_EQ(input->release_calls(), releases + 1);

    // No such monitor: logged, list with the unchanged selection.
    viewer->send(MessageType::SelectMonitor, PayloadWriter().put_u8(7).bytes);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->monitor_lists.size() >= 3; }));
    // A missing monitor leaves selection 0 and sends the list again.
    EXPECT_EQ(viewer->monitor_lists[2].selected, 0);
    EXPECT_TRUE(log.wait_for("monitor 7: no such monitor"));

    // 255: all monitors.
    viewer->send(MessageType::SelectMonitor, PayloadWriter().put_u8(255).bytes);
    ASSERT_TRUE(viewer->pump_until([&] {
        return viewer->monitor_lists.size() >= 4 && !viewer->videos.empty() && viewer->videos.back().tag == 0;
    }));
    EXPECT_EQ(viewer->monitor_lists[3].selected, -1);
    // Every request reaches the screen, including the index that does not exist.
    EXPECT_EQ(screen->selections(), (std::vector<int>{0, 7, -1}));
    EXPECT_TRUE(log.has("showing all monitors"));
    EXPECT_EQ(host->status().monitor.name, "all");
    // All monitors side by side: 640 + 320 = 960 wide.
    EXPECT_EQ(viewer->stream_infos.back().width, 960);
}

TEST_F(HostTest, ViewSizeReopensTheEncoderAfterAQuietTime) {
    screen->set_monitors({test::make_monitor(0, 0, 1280, 720, true, "WIDE")});
    start(base_options());
    auto viewer = admitted();
    viewer->decode = true;
    viewer->source_width = 1280;
    viewer->source_height = 720;
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->stream_infos.empty() && !viewer->videos.empty(); }));
    // A burst: only the last size counts, once, after the quiet time.
    const int64_t sent_us = now_us();
    // Three sizes in a row; only 640 x 480 counts, applied once after a quiet time.
    for (int w : {900, 700, 640}) viewer->send(MessageType::ViewSize, PayloadWriter().put_u16(w).put_u16(480).bytes);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->stream_infos.size() >= 2; }));
    // The last size is applied no sooner than 400 ms after the burst.
    EXPECT_GE(ms_since(sent_us), 400);
    EXPECT_EQ(viewer->stream_infos[1].width, 640);
    // 1280 x 720 in a 640 x 480 view scales by min(0.5, 0.667) = 0.5, giving 640 x 360.
    EXPECT_EQ(viewer->stream_infos[1].height, 360);
    ASSERT_TRUE(viewer->pump_until([&] {
        return viewer->videos.back().width == 640 && viewer->videos.back().counter >= 0;
    }));
    // 0 x 0 means no view limit, so the full 1280 x 720 comes back.
    viewer->send(MessageType::ViewSize, PayloadWriter().put_u16(0).put_u16(0).bytes);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->stream_infos.size() >= 3; }));
    EXPECT_EQ(viewer->stream_infos[2].width, 1280);
    EXPECT_EQ(viewer->stream_infos[2].height, 720);
    // The same size again changes nothing.
    viewer->send(MessageType::ViewSize, PayloadWriter().put_u16(0).put_u16(0).bytes);
    // The same size again does not reopen the encoder.
    viewer->pump_for(700);
    EXPECT_EQ(viewer->stream_infos.size(), 3u);
}

TEST_F(HostTest, ViewerThatDrawsTheCursorGetsItsShapeScaled) {
    CursorImage arrow;
    arrow.shape_id = 7;
    arrow.visible = true;
    arrow.width = 32;
    arrow.height = 32;
    arrow.hot_x = 4;
    arrow.hot_y = 6;
    // An opaque white 32 x 32 image with 4 bytes per pixel.
    arrow.pixels.assign(32 * 32 * 4, 0xFF);
    screen->set_cursor(arrow);
    screen->set_monitors({test::make_monitor(0, 0, 640, 480, true, "M")});
    HostOptions o = base_options();
    // 640 wide down to 320 halves the picture, so the cursor is halved too.
    o.max_width = 320;
    start(o);
    auto viewer = admitted();
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 3; }));
    // The host draws the cursor into the picture until the viewer asks for it.
    EXPECT_TRUE(screen->draw_cursor());
    EXPECT_TRUE(viewer->cursors.empty());
    // Mode 1 makes the viewer draw it: the host stops drawing and sends the shape.
    viewer->send(MessageType::CursorMode, PayloadWriter().put_u8(1).bytes);
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->cursors.empty(); }));
    EXPECT_FALSE(screen->draw_cursor());
    EXPECT_TRUE(viewer->cursors[0].visible);
    // 32 halved is 16, and hot spot 4 halved is 2.
    EXPECT_EQ(viewer->cursors[0].width, 16);
    EXPECT_EQ(viewer->cursors[0].hot_x, 2);
    // A new shape is sent once; hiding it sends the hidden form.
    arrow.shape_id = 8;
    // A new shape_id makes the host send the shape again.
    screen->set_cursor(arrow);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->cursors.size() >= 2; }));
    CursorImage hidden;
    hidden.shape_id = 9;
    screen->set_cursor(hidden);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->cursors.size() >= 3; }));
    EXPECT_FALSE(viewer->cursors[2].visible);
    viewer->pump_for(300);
    // The hidden shape is sent once and not repeated.
    EXPECT_EQ(viewer->cursors.size(), 3u);
    // Back to the host drawing it.
    viewer->send(MessageType::CursorMode, PayloadWriter().put_u8(0).bytes);
    ASSERT_TRUE(screen->wait_until([&] { return screen->draw_cursor(); }, kLong));
}

// ---------------------------------------------------------------------------
// Unchanged pictures, balanced preset, statistics.

TEST_F(HostTest, UnchangedPictureIsRefinedFifteenTimes) {
    struct Case {
        std::string encoder;
        bool last_is_key;
    };
    // For libx264 the sixteenth picture is not a key frame; under the other encoder name it is.
    for (const Case& c : {Case{"libx264", false}, Case{"h264_nvenc", true}}) {
        SCOPED_TRACE(c.encoder);
        auto script = std::make_shared<test::EncoderScript>();
        script->stand_in["h264_nvenc"] = "libx264";
        // A fresh screen before each start, because the doubles are created by start() from this
        // pointer.
        screen = std::make_shared<FakeScreen>();
        // The picture never changes.
        screen->set_advancing(false);
        HostOptions o = base_options();
        o.encoder = c.encoder;
        o.fps = 20;  // a refinement every other tick
        start(o, test::scripted_encoder_factory(script));
        auto viewer = admitted();
        ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 16; }));
        viewer->pump_for(800);
        // After 800 ms the count is still 16: one key frame, 15 refinements, and then nothing.
        ASSERT_EQ(viewer->videos.size(), 16u);
        EXPECT_TRUE(viewer->videos[0].key);
        for (size_t i = 1; i < 15; ++i) EXPECT_FALSE(viewer->videos[i].key) << i;
        EXPECT_EQ(viewer->videos[15].key, c.last_is_key);
        // Stopped before the next loop pass replaces host.
        host->stop();
    }
}

TEST_F(HostTest, ChangeHintsAreTrusted) {
    // With change hints on and an unchanged screen, the count also stops at 16.
    screen->set_change_hints(true);
    screen->set_advancing(false);
    HostOptions o = base_options();
    o.fps = 20;
    start(o);
    auto viewer = admitted();
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 16; }));
    viewer->pump_for(600);
    EXPECT_EQ(viewer->videos.size(), 16u);
    // A changed picture starts again.
    screen->set_advancing(true);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 20; }));
}

TEST_F(HostTest, BalancedPresetFollowsTheLink) {
    HostOptions o = base_options();
    // Quality 1 is the balanced preset, which follows the link.
    o.quality = 1;
    // Windows of 400 ms, with encoder reopens at least 100 ms apart.
    o.timings.balance_window_us = 400'000;
    o.timings.reopen_wait_us = 100'000;
    start(o);
    auto viewer = admitted();
    // A slow viewer: one acknowledgement every 400 ms.
    viewer->auto_ack = false;
    // Newer frames are acknowledged at most once every 400 ms.
    viewer->ack_spacing_ms = 400;
    // Waits until the rate has come down to 10 fps.
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->stream_infos.empty() && viewer->stream_infos.back().fps == 10; }));
    // One step per window, each logged; a re-open may come after two steps.
    EXPECT_EQ(viewer->stream_infos.front().fps, 30);
    for (size_t i = 1; i < viewer->stream_infos.size(); ++i)
        EXPECT_LT(viewer->stream_infos[i].fps, viewer->stream_infos[i - 1].fps);
    // 30 goes to 20, then 15, then 10, one log line per step.
    EXPECT_TRUE(log.has("balanced: 20 fps (link behind)"));
    EXPECT_TRUE(log.has("balanced: 15 fps (link behind)"));
    EXPECT_TRUE(log.has("balanced: 10 fps (link behind)"));
    const size_t infos = viewer->stream_infos.size();
    // 10 fps is the floor; more slow windows log nothing further.
    viewer->pump_for(1200);  // more windows behind: no lower rate
    EXPECT_EQ(viewer->stream_infos.size(), infos);
    EXPECT_EQ(log.count("(link behind)"), 3);
    // A prompt viewer again: three good windows raise it one step.
    viewer->ack_spacing_ms = 0;
    viewer->auto_ack = true;
    // Acknowledges the newest frame at once, so the next window is a good one.
    if (!viewer->videos.empty()) viewer->send_ack(viewer->videos.back().frame);
    // 30 s, since three good windows are needed for one step up.
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->stream_infos.back().fps == 15; }, 30000));
    EXPECT_TRUE(log.has("balanced: 15 fps (link keeps up)"));
}

TEST_F(HostTest, RatesAndStatisticsLine) {
    HostOptions o = base_options();
    // Statistics every 300 ms and rates every 200 ms, so both show up soon.
    o.timings.stats_period_us = 300'000;
    o.timings.rate_period_us = 200'000;
    start(o);
    auto viewer = admitted();
    ASSERT_TRUE(viewer->pump_until([&] {
        const HostStatus s = host->status();
        return s.fps > 0 && s.mbps > 0;
    }));
    // The line begins with "5s: " even though the period here is 300 ms.
    EXPECT_TRUE(log.wait_for("5s: ticks "));
    EXPECT_TRUE(log.wait_for(", held (waiting for acks) "));
}

// ---------------------------------------------------------------------------
// Session messages and ends.

TEST_F(HostTest, PingIsAnsweredWithTheValueAndTheHostClock) {
    start(base_options());
    auto viewer = admitted();
    // A fixed value to see it echoed in the Pong.
    viewer->send(MessageType::Ping, PayloadWriter().put_u64(0x1122334455667788ull).bytes);
    Message m;
    const int64_t deadline = now_us() + int64_t{kLong} * 1000;
    // Skips Video and other messages until the Pong; stops at the deadline.
    do {
        ASSERT_TRUE(viewer->receive(m, kLong));
        ASSERT_LT(now_us(), deadline);
    } while (m.type != static_cast<uint8_t>(MessageType::Pong));
    PayloadReader r(m.payload);
    EXPECT_EQ(r.get_u64(), 0x1122334455667788ull);
    const uint64_t host_time = r.get_u64();
    EXPECT_TRUE(r.ok);
    // The host's clock is read before the Pong is received, so it cannot be later than the test's
    // now.
    EXPECT_LE(host_time, static_cast<uint64_t>(now_us()));
    EXPECT_GT(host_time, 0u);
}

TEST_F(HostTest, DisconnectByTheHost) {
    start(base_options());
    auto viewer = admitted();
    host->disconnect_viewer();
    ASSERT_TRUE(viewer->pump_until([&] { return !viewer->byes.empty(); }));
    EXPECT_EQ(viewer->byes[0], "disconnected by host");
    EXPECT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    // A second call with nobody connected does nothing.
    host->disconnect_viewer();  // nobody there: nothing happens
}

TEST_F(HostTest, SilentViewerTimesOut) {
    HostOptions o = base_options();
    // 500 ms without a message from the viewer ends the session.
    o.timings.session_receive_timeout_ms = 500;
    start(o);
    auto viewer = admitted();
    // With no acknowledgements the viewer sends nothing at all.
    viewer->auto_ack = false;
    EXPECT_TRUE(log.wait_for("disconnected: timed out"));
    // The host closes the connection, which pump_until sees as ended.
    EXPECT_TRUE(viewer->pump_until([&] { return viewer->ended; }));
}

TEST_F(HostTest, ViewerThatGoesAwayEndsTheSession) {
    start(base_options());
    auto viewer = admitted();
    // Dropping the viewer closes its connection.
    viewer.reset();
    EXPECT_TRUE(log.wait_for("disconnected: connection closed by peer"));
    EXPECT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
}

// The file and command-line hook.
struct ServiceLog {
    // Shared by the factory, every RecordingServices and the test; all fields change under mutex.
    std::mutex mutex;
    std::vector<std::pair<uint8_t, bool>> handled;  // type, allowed
    int alive = 0;
    // Whether the connection was closing or closed when the services were destroyed.
    bool connection_closed_at_destruction = false;
};

class RecordingServices : public ViewerServices {
public:
    // Counts each live instance.
    RecordingServices(std::shared_ptr<ServiceLog> log, Connection& connection) : log_(std::move(log)), connection_(connection) {
        std::lock_guard<std::mutex> lock(log_->mutex);
        ++log_->alive;
    }
    ~RecordingServices() override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        --log_->alive;
        // Records whether the connection was already shutting down when the host destroyed the
        // hook.
        log_->connection_closed_at_destruction = connection_.closing.load() || connection_.closed.load();
    }
    // Stores each message's type and whether it was allowed, in the order the host passed them.
    void handle(const Message& message, bool allowed) override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->handled.emplace_back(message.type, allowed);
    }

private:
    std::shared_ptr<ServiceLog> log_;
    // A reference to the host's connection, read only in the destructor.
    Connection& connection_;
};

TEST_F(HostTest, FileAndShellMessagesGoToTheServicesHook) {
    auto services = std::make_shared<ServiceLog>();
    // The factory makes one hook for each admitted connection.
    services_factory = [services](Connection& connection) -> std::unique_ptr<ViewerServices> {
        return std::make_unique<RecordingServices>(services, connection);
    };
    start(base_options());
    auto viewer = admitted();
    viewer->send(MessageType::FileList, PayloadWriter().put_string("/").bytes);
    viewer->send(MessageType::ShellOpen, PayloadWriter().put_u32(1).bytes);
    ASSERT_TRUE(viewer->barrier());
    // With input blocked, later file messages arrive marked not allowed.
    host->block_input(true);
    ASSERT_TRUE(viewer->barrier());
    viewer->send(MessageType::FileGet, PayloadWriter().put_string("/a").bytes);
    viewer->send(MessageType::Register, {});  // not a session message: ignored
    ASSERT_TRUE(viewer->barrier());
    viewer->send(MessageType::Bye, PayloadWriter().put_string("bye").bytes);
    ASSERT_TRUE(wait_status([](const HostStatus& s) { return !s.viewer_connected; }));
    std::lock_guard<std::mutex> lock(services->mutex);
    // FileList, ShellOpen and FileGet; Register never reaches the hook.
    ASSERT_EQ(services->handled.size(), 3u);
    EXPECT_EQ(services->handled[0], std::make_pair(static_cast<uint8_t>(MessageType::FileList), true));
    EXPECT_EQ(services->handled[1], std::make_pair(static_cast<uint8_t>(MessageType::ShellOpen), true));
    EXPECT_EQ(services->handled[2], std::make_pair(static_cast<uint8_t>(MessageType::FileGet), false));
    EXPECT_EQ(services->alive, 0);
    // The hook is destroyed after the connection has begun closing.
    EXPECT_TRUE(services->connection_closed_at_destruction);
}

TEST_F(HostTest, FileMessagesWithoutTheHookAreIgnored) {
    start(base_options());
    auto viewer = admitted();
    viewer->send(MessageType::FileList, PayloadWriter().put_string("/").bytes);
    viewer->send(MessageType::ShellOpen, PayloadWriter().put_u32(1).bytes);
    ASSERT_TRUE(viewer->barrier());
    // Without a hook these messages are dropped and the session goes on.
    EXPECT_TRUE(host->status().viewer_connected);
}

// ---------------------------------------------------------------------------
// The stream thread on a clock the test steps: every tick happens at a known
// time, so times and figures are exact.

class SteppedStreamTest : public HostTest {
protected:
    // The stream thread waits on the test's clock, so every tick is at a known time.
    void start_stepped(HostOptions o) {
        o.stream_clock = clock;
        o.max_unacked_frames = 1000;  // no tick is held for acknowledgements
        start(std::move(o));
    }
    // Runs n ticks; their times.
    std::vector<int64_t> ticks(int n) {
        std::vector<int64_t> times;
        for (int i = 0; i < n; ++i) {
            const int64_t t = clock->step();
            EXPECT_GT(t, 0) << "the stream thread did not sleep until its next tick";
            if (t <= 0) break;
            times.push_back(t);
        }
        return times;
    }
    void TearDown() override {
        // Lets the clock run freely so stop() is not left waiting for a tick.
        clock->run_free();
        HostTest::TearDown();
    }

    // The stepped clock's starting time, in microseconds.
    const int64_t start_us = 1'000'000'000'000;
    std::shared_ptr<test::SteppedClock> clock = std::make_shared<test::SteppedClock>(start_us);
};

TEST_F(SteppedStreamTest, TicksFollowTheQualityAndVideoCarriesTheTickTime) {
    struct Case {
        int32_t quality, fps;
        double bits_per_pixel;
        int64_t interval_us;
        int stream_fps;
        uint32_t kbps;  // the automatic bitrate for 1920 x 1080 (libx264)
    };
    // Expected: quality 0 gives 5 fps (200 ms); its bitrate is 0.1 bit x 15 fps x 2,073,600
    // pixels, which gives 3110 kbps. 2 uses 0.18 x 60, so 22394. -1 gives 1 fps, which counts as
    // sqrt(30), so 2271. 5 caps 500 fps at 120, giving 12441.
    const Case cases[] = {
        {0, 30, 0.1, 200'000, 5, 3110},      // 0.1 bit x 15 fps
        {1, 30, 0.1, 33'333, 30, 6220},
        {2, 30, 0.1, 16'666, 60, 22394},     // 0.18 bit x 60 fps
        {-1, 0, 0.2, 1'000'000, 1, 2271},    // 1 fps counts as sqrt(30) fps
        {5, 500, 0.05, 8'333, 120, 12441},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        // A fresh clock and screen for each case, before start() hands them to the host.
        clock = std::make_shared<test::SteppedClock>(start_us);
        screen = std::make_shared<FakeScreen>();
        screen->set_monitors({test::make_monitor(0, 0, 1920, 1080, true, "M")});
        HostOptions o = base_options();
        o.quality = c.quality;
        o.fps = c.fps;
        o.bits_per_pixel = c.bits_per_pixel;
        start_stepped(o);
        auto viewer = admitted();
        // The first tick opens the encoder, each later one sends a picture.
        const std::vector<int64_t> times = ticks(4);
        ASSERT_EQ(times.size(), 4u);
        // Tick i + 1 falls i + 1 intervals after start_us.
        for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], start_us + int64_t(i + 1) * c.interval_us) << i;
        ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 3; }));
        ASSERT_EQ(viewer->stream_infos.size(), 1u);
        EXPECT_EQ(viewer->stream_infos[0].fps, c.stream_fps);
        EXPECT_EQ(viewer->stream_infos[0].kbps, c.kbps);
        for (size_t i = 0; i < 3; ++i) {
            // The first tick only opens the encoder, so Video i carries the time of tick i + 1.
            EXPECT_EQ(viewer->videos[i].time, static_cast<uint64_t>(times[i + 1])) << i;
            EXPECT_EQ(viewer->videos[i].frame, i + 1);
        }
        // Lets the clock run freely so stop() ends before the next case.
        clock->run_free();
        host->stop();
    }
}

TEST_F(SteppedStreamTest, StatusRatesAndStatisticsLineAreExact) {
    HostOptions o = base_options();
    o.fps = 4;  // a tick every 250 ms
    start_stepped(o);
    auto viewer = admitted();
    viewer->auto_ack = false;  // "acked 0/..." in the line

    // Ticks at 0.25, 0.5, 0.75 s: an open, then two pictures. At 1 s the rates
    // cover those two, before that tick's own picture.
    std::vector<int64_t> times = ticks(4);
    ASSERT_EQ(times.size(), 4u);
    ASSERT_EQ(times[3], start_us + 1'000'000);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 3; }));
    HostStatus s = host->status();
    // At the 1 s tick the rates cover the pictures at 0.5 and 0.75 s: 2 fps, and their bytes as
    // Mbit/s.
    EXPECT_EQ(s.fps, 2.0);
    EXPECT_DOUBLE_EQ(s.mbps, double(viewer->videos[0].bytes + viewer->videos[1].bytes) * 8 / 1e6);

    // At 5 s: 19 ticks counted, the first of them the open; every picture is
    // a new one and only the first is a key frame.
    times = ticks(16);
    ASSERT_EQ(times.size(), 16u);
    ASSERT_EQ(times.back(), start_us + 5'000'000);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 19; }));
    uint64_t bytes = 0;
    unsigned packets = 0;
    for (const VideoRecord& v : viewer->videos) {
        // Pictures at 5 s or later come after the line was made, so they are left out.
        if (v.time >= static_cast<uint64_t>(start_us + 5'000'000)) continue;
        bytes += v.bytes;
        ++packets;
    }
    const std::string counted = std::to_string(packets);
    // Ticks at 0.25 to 4.75 s are the 19 counted; the first opened the encoder and the 18 others
    // each encoded a new picture, the first of them the only key frame. Bytes are shown in whole
    // kB.
    EXPECT_TRUE(log.has("5s: ticks 19, held (waiting for acks) 0, capture failed 0, changed 18, refined 0, key 1, "
                        "encoded 18, packets " + counted + ", " + std::to_string(bytes / 1024) + " kB, acked 0/" +
                        counted));
    // The rates of the second at 4 to 5 s: four pictures.
    uint64_t second = 0;
    for (const VideoRecord& v : viewer->videos)
        if (v.time >= static_cast<uint64_t>(start_us + 4'000'000) && v.time < static_cast<uint64_t>(start_us + 5'000'000))
            second += v.bytes;
    s = host->status();
    // The four ticks from 4.25 to 5 s.
    EXPECT_EQ(s.fps, 4.0);
    EXPECT_DOUBLE_EQ(s.mbps, double(second) * 8 / 1e6);
}

TEST_F(SteppedStreamTest, QualityRequestReopensHalfASecondAfterTheLastOpen) {
    HostOptions o = base_options();
    o.quality = 2;  // a tick every 16,666 us
    start_stepped(o);
    auto viewer = admitted();
    const std::vector<int64_t> first = ticks(2);  // the open, a picture
    ASSERT_EQ(first.size(), 2u);
    // Preset 2 at 60 fps is asked for again, so the encoder reopens.
    viewer->send(MessageType::SetQuality, PayloadWriter().put_u8(2).put_u8(60).bytes);
    // The host has the request before the next ticks.
    ASSERT_TRUE(viewer->barrier());
    const std::vector<int64_t> later = ticks(40);
    ASSERT_EQ(later.size(), 40u);
    ASSERT_TRUE(viewer->pump_until([&] { return viewer->videos.size() >= 40; }));
    // Two StreamInfos: the first open and the reopen.
    ASSERT_EQ(viewer->stream_infos.size(), 2u);
    // The ticks that sent no picture opened the encoder: the first one, and
    // the first one at least 500 ms after it.
    std::vector<int64_t> opens;
    for (int64_t t : first) opens.push_back(t);
    for (int64_t t : later) opens.push_back(t);
    // Removes every tick time that carried a Video; the ticks left are the ones that opened the
    // encoder.
    for (const VideoRecord& v : viewer->videos) opens.erase(std::remove(opens.begin(), opens.end(), int64_t(v.time)), opens.end());
    // The reopen waits until 500 ms after the first open: 30 x 16,666 = 499,980 us is too soon,
    // while 31 x 16,666 = 516,646 us is the first tick at or past it.
    EXPECT_EQ(opens, (std::vector<int64_t>{first[0], first[0] + 31 * 16'666}));
}

}  // namespace
}  // namespace remote
