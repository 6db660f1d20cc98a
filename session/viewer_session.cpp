/*
 * Runs the viewer's side of a remote session. connect() reaches the host by address, by device ID
 * on the local network, or through an ID server and relay. It then wraps the socket in TLS, proves
 * the password with a PAKE bound to both certificate fingerprints, and waits for the host to admit
 * the viewer. admit() starts a receive thread, which decodes video and tracks monitors, the
 * cursor, the clipboard, shells and file transfers. It also starts a ping thread, which measures
 * round trip and the host clock offset. State read by the interface sits under one mutex and is
 * handed out as copies, and the public send methods do nothing unless connected.
 */
#include "session/viewer_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "session/h264_decoder.h"
#include "session/peer_text.h"
#include "session/viewer_stats.h"
#include "transport/identity.h"
#include "transport/pake.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace remote {

namespace {

constexpr uint16_t kHostHelloVersion = 2;
// Seconds assumed when a Pending message carries no readable wait time.
constexpr int kPendingSecondsDefault = 30;
// ping_loop sleeps in slices this long, so a session that stops being connected stops pinging
// within about 50 ms instead of after a whole ping period.
constexpr int kPingSliceMs = 50;
// Largest message taken from a host that has not yet proved the password.
constexpr uint32_t kMaxFrameBeforeProof = 64 * 1024;

// Frees the pictures a decode call yielded that nobody took.
struct PictureList {
    std::vector<AVFrame*> pictures;
    // Pictures moved into latest are set to null first, and av_frame_free does nothing for a null
    // picture, so only the untaken ones are freed here.
    ~PictureList() {
        for (AVFrame*& picture : pictures)
            av_frame_free(&picture);
    }
};

// The process-wide copy of the received video stream (QEV_DUMP_VIDEO). The
// variable is read the first time any session handles a Video message; the
// file then stays open until the process ends, so the object is never freed.
struct VideoDump {
    Mutex mutex;  // guards decided, file and the writes to it
    bool decided GUARDED_BY(mutex) = false;
    std::FILE* file GUARDED_BY(mutex) = nullptr;
};

VideoDump& video_dump() {
    static VideoDump* dump = new VideoDump;
    return *dump;
}

void dump_video(const uint8_t* data, size_t size) {
    VideoDump& dump = video_dump();
    MutexLock lock(dump.mutex);
    // The environment variable is read once per process, under the lock. When it is unset or
    // empty, file stays null and every later call returns at once.
    if (!dump.decided) {
        dump.decided = true;
        const char* path = std::getenv("QEV_DUMP_VIDEO");
        // The e in the mode asks the C library for close-on-exec where it supports that flag.
        if (path != nullptr && path[0] != '\0')
            dump.file = std::fopen(path, "wbe");
    }
    if (dump.file == nullptr)
        return;
    if (size > 0)
        std::fwrite(data, 1, size, dump.file);
    // Flushed after each message, so the file holds every byte received so far even if the process
    // ends abruptly.
    std::fflush(dump.file);
}

// The ID in groups of three digits separated by single blanks.
std::string grouped_id(const std::string& id) {
    // Groups are counted from the end: "123456789" gets blanks before indexes 3 and 6, giving "123
    // 456 789". For a length that is not a multiple of three the short group comes first, so
    // "12345" gives "12 345".
    std::string out;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i > 0 && (id.size() - i) % 3 == 0)
            out += ' ';
        out += id[i];
    }
    return out;
}

// The unread bytes from the reader's position to the end, as raw bytes, so embedded zero bytes are
// kept.
std::string rest_of(const PayloadReader& reader) {
    return std::string(reinterpret_cast<const char*>(reader.data + reader.pos), reader.remaining());
}

// Clamped as an int before the narrowing cast, so out-of-range values saturate instead of
// wrapping: with bounds 0..65535, 70000 becomes 65535 and -5 becomes 0.
uint16_t clamp_u16(int value, int low, int high) {
    return static_cast<uint16_t>(std::clamp(value, low, high));
}

}  // namespace

// Blanks and hyphens are dropped, any other character rejects the whole text, and exactly nine
// digits are required. "123 456-789" gives "123456789", while "12345678" and "1.2.3" give an empty
// string, which reach() takes as a host address.
std::string parse_device_id(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digits += c;
        else if (c != ' ' && c != '-')
            return std::string();
    }
    return digits.size() == 9 ? digits : std::string();
}

ViewerSession::ViewerSession() = default;

// disconnect() joins both threads before anything is freed, so neither thread can still touch
// file_transfer or latest.
ViewerSession::~ViewerSession() {
    disconnect("viewer closed the session");
    // The engine keeps a plain reference to the connection: it goes first.
    file_transfer.reset();
    MutexLock lock(mutex);
    av_frame_free(&latest.picture);
}

// Only the first reason is kept, so a later failure, such as the close that follows a Bye, cannot
// replace why the session ended. connected is cleared on every call.
void ViewerSession::set_end_reason(const std::string& reason) {
    MutexLock lock(mutex);
    if (end_reason_.empty())
        end_reason_ = reason;
    connected = false;
}

std::string ViewerSession::end_reason() const {
    MutexLock lock(mutex);
    return end_reason_;
}

std::string ViewerSession::host_name() const {
    MutexLock lock(mutex);
    return host_name_;
}

std::string ViewerSession::peer_address() const {
    return connection ? connection->peer_address : std::string();
}

std::array<uint8_t, 32> ViewerSession::host_fingerprint() const {
    MutexLock lock(mutex);
    return host_fingerprint_;
}

void ViewerSession::report_stage(ConnectStage stage, int value) {
    if (on_stage)
        on_stage(stage, value);
}

// A session can connect only once: one that already has a connection or a receive thread refuses.
// Any exception from the stages becomes the error text, with the session marked not connected and
// the connection closed if one was made.
bool ViewerSession::connect(const std::string& target, const std::string& password,
                            std::shared_ptr<tls::Identity> identity, const ServerEndpoint& server,
                            std::string& error) {
    if (connection || receive_thread.joinable()) {
        error = "this session was used before";
        return false;
    }
    if (!identity) {
        error = "no TLS identity";
        return false;
    }
    try {
        return run_connect(target, password, identity, server, error);
    } catch (const std::exception& e) {
        error = std::string("cannot connect: ") + e.what();
    } catch (...) {
        error = "cannot connect";
    }
    connected = false;
    if (connection)
        connection->close();
    return false;
}

// The first deadline is admission_ms after construction; each pending() replaces it.
AdmissionDeadline::AdmissionDeadline(const ViewerTimings& timings, Clock clock)
    : timings_(timings), clock_(std::move(clock)) {
    deadline_us_ = clock_() + int64_t(timings_.admission_ms) * 1000;
}

void AdmissionDeadline::pending(int announced_seconds) {
    // The host waits the announced time for its user and may answer at its
    // very end, so the viewer waits a margin longer; but a host announcing
    // hours gets no more than the cap.
    const int64_t announced_ms = std::min<int64_t>(int64_t(std::max(announced_seconds, 0)) * 1000,
                                                   timings_.pending_cap_ms);
    // Example with a cap of 120000, a margin of 5000 and a minimum of 10000: an announced 30 s
    // waits max(10000, 35000) = 35 s, and an announced 0 or a negative value waits max(10000,
    // 5000) = 10 s.
    const int64_t wait_ms = std::max<int64_t>(timings_.pending_min_ms, announced_ms + timings_.pending_margin_ms);
    deadline_us_ = clock_() + wait_ms * 1000;
}

// Strictly after: the deadline instant itself still counts as in time.
bool AdmissionDeadline::passed() const {
    return clock_() > deadline_us_;
}

// Each stage needs the one before. reach gives a socket, secure wraps it in TLS and makes
// connection, prove authenticates, await_admission waits for the verdict, and admit starts the
// threads. Before connection exists a cancel is reported without a Bye, because cancelled_connect
// needs the connection to send one.
bool ViewerSession::run_connect(const std::string& target, const std::string& password,
                                const std::shared_ptr<tls::Identity>& identity, const ServerEndpoint& server,
                                std::string& error) {
    ReachedHost reached;
    // reach can fail because of the cancel itself, so a set cancel is reported as a cancellation
    // whichever way reach returned.
    if (!reach(target, identity, server, reached, error) || cancel)
        return cancel ? cancelled_before_connection(error) : false;
    report_stage(ConnectStage::Reached, 0);
    if (!secure(reached, identity, error))
        return cancel && !connection ? cancelled_before_connection(error) : false;
    report_stage(ConnectStage::Encrypted, 0);
    std::string host_name;
    if (!prove(password, *identity, host_name, error))
        return false;
    report_stage(ConnectStage::Authenticated, 0);
    Admission admission;
    if (!await_admission(admission, error))
        return false;
    return admit(host_name, admission, error);
}

// A TCP connection to the host: by address, or for a device ID on the local
// network (where the TLS handshake is made to check the answer) or through
// the ID server and a relay.
bool ViewerSession::reach(const std::string& target, const std::shared_ptr<tls::Identity>& identity,
                          const ServerEndpoint& server, ReachedHost& reached, std::string& error) {
    const std::string id = parse_device_id(target);
    via_server = !id.empty();
    found_on_lan = false;
    // Text that is not a nine-digit ID is dialled directly as an address on kLanPort.
    if (id.empty()) {
        reached.socket = connect_tcp(target, kLanPort, reached.peer, error, timings.connect_ms, &cancel);
        return reached.socket != kInvalidSocket;
    }
    // The local network is tried first when a lookup function is set. A cancel during that lookup
    // stops here instead of falling back to the ID server.
    if (!(lan_lookup && find_on_lan(id, identity, reached))) {
        if (cancel)
            return false;
        if (server.address.empty()) {
            error = "no ID server configured; enter an IP address instead";
            return false;
        }
        // Through the ID server and a relay: the server names a relay and
        // the host's certificate fingerprint, and hands back a socket joined
        // to that relay. The peer handshake runs through it and the host key
        // is compared once that handshake is done.
        reached.socket = connect_via_server(server, identity, id, reached.server_host_key.data(), error, &cancel);
        if (reached.socket == kInvalidSocket)
            return false;
    }
    // In both ID paths the peer is shown as the grouped ID, not as an address.
    reached.peer = grouped_id(id);
    return true;
}

// Tries the hosts that answer for the ID on the local network, in the order
// they answered; the first whose certificate is the one it announced is
// taken. Their errors are of no interest.
bool ViewerSession::find_on_lan(const std::string& id, const std::shared_ptr<tls::Identity>& identity,
                                ReachedHost& reached) {
    for (const LanPeer& answer : remote::lan_lookup(id, timings.lan_lookup_ms, lan_options)) {
        std::string answer_peer, ignored;
        if (cancel)
            return false;
        Socket s = connect_tcp(answer.address, kLanPort, answer_peer, ignored, timings.lan_connect_ms, &cancel);
        if (s == kInvalidSocket)
            continue;
        std::unique_ptr<tls::Stream> tried =
            tls::peer_handshake(s, 0, identity, timings.lan_handshake_ms, ignored, std::string(), &cancel);
        // The handshake alone shows only that the answering host has some certificate; comparing
        // it with the fingerprint announced in the lookup ties this socket to that answer. A
        // failed handshake or a mismatch closes the socket, and the next answer is tried.
        if (tried && equal32(tried->peer_fingerprint, answer.fingerprint)) {
            reached.socket = s;
            reached.stream = std::move(tried);
            // A local hit turns off the server path, so secure() makes no comparison with a
            // server-reported key.
            via_server = false;
            found_on_lan = true;
            return true;
        }
        tried.reset();
        close_socket(s);
    }
    return false;
}

// TLS with the host (unless the lookup made it), the check of the host's
// identity against the server's word, and the message connection, which
// takes only small messages until the host has proved the password.
bool ViewerSession::secure(ReachedHost& reached, const std::shared_ptr<tls::Identity>& identity,
                           std::string& error) {
    // A stream already made during the local lookup is reused, so the handshake does not run
    // twice.
    if (!reached.stream) {
        reached.stream =
            tls::peer_handshake(reached.socket, 0, identity, timings.handshake_ms, error, std::string(), &cancel);
        if (!reached.stream)
            return false;
    }
    // Only on the server path must the TLS fingerprint equal the one the ID server named. Direct
    // addresses and local hits skip this comparison.
    if (via_server && !equal32(reached.stream->peer_fingerprint, reached.server_host_key)) {
        error = "the host's identity does not match what the server says (possible interception)";
        return false;
    }
    {
        MutexLock lock(mutex);
        host_fingerprint_ = reached.stream->peer_fingerprint;
    }
    // The socket stays reached's (and is closed with it) when the
    // connection cannot start.
    connection = std::make_unique<Connection>(reached.socket, reached.peer, std::move(reached.stream),
                                              kMaxFrameBeforeProof);
    // The connection now holds the socket, so reached must no longer count it as its own.
    reached.socket = kInvalidSocket;
    // Until admission, a receive waits answer_ms; receive_answer and await_admission change this
    // per turn.
    connection->receive_timeout_ms = timings.answer_ms;
    return true;
}

bool ViewerSession::cancelled_before_connection(std::string& error) {
    error = "cancelled";
    return false;
}

// Tells the host the viewer gave up and then closes the connection, so it needs connection to
// exist.
bool ViewerSession::cancelled_connect(std::string& error) {
    send_bye("viewer cancelled");
    return fail_connect("cancelled", error);
}

// Waits up to answer_ms in all, in turns of at most turn_ms, so a cancel is noticed between turns.
bool ViewerSession::receive_answer(Message& m, std::string& receive_error) {
    Connection& c = *connection;
    const int64_t deadline = now_us() + int64_t(timings.answer_ms) * 1000;
    for (;;) {
        if (cancel) {
            receive_error = "cancelled";
            return false;
        }
        // Rounded up: with 1200 us left, left_ms is (1200 + 999) / 1000 = 2, so the last turn is 2
        // ms rather than 1.
        const int64_t left_ms = (deadline - now_us() + 999) / 1000;
        // The turn never drops below 1 ms, even past the deadline, and a turn_ms of 0 or less
        // counts as 1, so std::clamp always gets low <= high.
        c.receive_timeout_ms = std::clamp<int64_t>(left_ms, 1, std::max(timings.turn_ms, 1));
        if (c.receive(m, receive_error))
            return true;
        // Only a time-out before the deadline leads to another turn; any other receive error ends
        // the wait at once.
        if (receive_error != "timed out" || now_us() >= deadline)
            return false;
    }
}

// Text from the host that becomes a reason or a status is cleaned and capped at kMaxPeerTextBytes
// here.
std::string ViewerSession::peer_text(const std::string& text) {
    return clean_peer_text(text, kMaxPeerTextBytes);
}

// Every connect failure after the connection exists ends here. The error is cleaned like host
// text, since it may come from the host's Bye.
bool ViewerSession::fail_connect(const std::string& text, std::string& error) {
    error = peer_text(text);
    connection->close();
    return false;
}

void ViewerSession::send_bye(const std::string& reason) {
    connection->send(MessageType::Bye, PayloadWriter().put_string(reason).bytes);
}

// The host's hello and the password proof, bound to both certificates.
bool ViewerSession::prove(const std::string& password, const tls::Identity& identity, std::string& host_name,
                          std::string& error) {
    // HostHello brings the host's name and round one. The viewer answers with Auth, which carries
    // both viewer rounds and its name. The host answers with AuthChallenge (its round two and a
    // 32-byte tag) or with a refusal. Only a tag that checks lifts the size limit and releases the
    // viewer's own tag.
    Connection& c = *connection;
    // The viewer's first round does not depend on the host's, so it is made
    // while the host makes its own and its hello travels.
    Pake pake(true, password, c.peer_fingerprint, identity.fingerprint);
    std::string viewer_one, viewer_two;
    // A failed first round is acted on only after the hello is read, so a refusal or a version
    // mismatch from the host is reported first.
    const bool wrote_one = pake.write_round_one(viewer_one);

    Message m;
    std::string receive_error;
    if (!receive_answer(m, receive_error))
        return cancel ? cancelled_connect(error) : fail_connect("no answer from host: " + receive_error, error);
    std::string host_one;
    if (m.type == static_cast<uint8_t>(MessageType::HostHello)) {
        PayloadReader hello(m.payload);
        const uint16_t version = hello.get_u16();
        host_name = hello.get_string();
        host_one = hello.get_string();
        // hello.ok covers a short payload, and the version must equal kHostHelloVersion exactly;
        // the fields were read before the checks.
        if (!hello.ok || version != kHostHelloVersion)
            return fail_connect("incompatible host version", error);
    } else if (m.type == static_cast<uint8_t>(MessageType::Bye)) {
        PayloadReader bye(m.payload);
        return fail_connect(bye.get_string(), error);
    } else {
        return fail_connect("unexpected message from host", error);
    }

    if (!wrote_one || !pake.read_round_one(host_one) || !pake.write_round_two(viewer_two))
        return fail_connect("authentication failed", error);
    std::string viewer_name = computer_name();
    if (viewer_name.empty())
        viewer_name = "Qev Connect viewer";
    // The viewer is named after the computer, with a fixed fallback when the computer has no name.
    c.send(MessageType::Auth,
           PayloadWriter().put_string(viewer_one).put_string(viewer_two).put_string(viewer_name).bytes);

    if (!receive_answer(m, receive_error))
        return cancel ? cancelled_connect(error) : fail_connect("no answer from host: " + receive_error, error);
    // At this point an AuthResult is a refusal: its status byte is skipped and only its text is
    // used. A Bye's payload starts with the text itself.
    if (m.type == static_cast<uint8_t>(MessageType::AuthResult) ||
        m.type == static_cast<uint8_t>(MessageType::Bye)) {
        PayloadReader refusal(m.payload);
        if (m.type == static_cast<uint8_t>(MessageType::AuthResult))
            refusal.get_u8();
        const std::string text = peer_text(refusal.get_string());
        return fail_connect(text.empty() ? "refused by host" : text, error);
    }
    if (m.type != static_cast<uint8_t>(MessageType::AuthChallenge))
        return fail_connect("unexpected message from host", error);
    PayloadReader challenge(m.payload);
    const std::string host_two = challenge.get_string();
    const uint8_t* host_tag = challenge.take(32);
    // Because of the && chain, check_tag runs only after derive() succeeds. Any failure, whether a
    // short payload, a bad round two, a failed derivation or a tag that does not match, is
    // reported as a wrong password and announced to the host with a Bye.
    if (!challenge.ok || host_tag == nullptr || !pake.read_round_two(host_two) || !pake.derive() ||
        !pake.check_tag(false, host_tag)) {
        send_bye("wrong password");
        return fail_connect("wrong password", error);
    }
    // The host knows the password: from here on it may send what a session
    // carries.
    c.max_frame.store(kMaxPayload);
    const std::array<uint8_t, 32> viewer_tag = pake.confirm_tag(true);
    // The viewer's tag goes out without awaiting a reply; the host's verdict is read in
    // await_admission.
    c.send(MessageType::AuthConfirm, 0, viewer_tag.data(), viewer_tag.size());
    return true;
}

// The wait for the host's answer, in turns so that a cancel takes effect;
// Pending (the person at the host is asked) starts the wait afresh.
bool ViewerSession::await_admission(Admission& admission, std::string& error) {
    Connection& c = *connection;
    // now_us is given as the clock, so each passed() reads the current time.
    AdmissionDeadline deadline(timings, now_us);
    c.receive_timeout_ms = timings.turn_ms;
    Message m;
    std::string receive_error;
    for (;;) {
        if (cancel)
            return cancelled_connect(error);
        if (!c.receive(m, receive_error)) {
            // A time-out only ends a turn: the loop checks cancel and the deadline again and waits
            // once more.
            if (receive_error == "timed out" && !deadline.passed())
                continue;
            return fail_connect("no answer from host: " + receive_error, error);
        }
        if (m.type == static_cast<uint8_t>(MessageType::Pending)) {
            PayloadReader pending(m.payload);
            const std::string text = peer_text(pending.get_string());
            const uint16_t seconds = pending.get_u16();
            // A Pending of "Waiting" and 45 sets a 45 s basis; one without the seconds leaves ok
            // false, so 30 is assumed while its text is still shown. Each Pending restarts the
            // deadline from now, so a host that keeps sending them keeps the viewer waiting.
            const int announced = pending.ok ? seconds : kPendingSecondsDefault;
            deadline.pending(announced);
            if (on_status)
                on_status(text);
            report_stage(ConnectStage::AwaitingConsent, announced);
            continue;
        }
        if (m.type == static_cast<uint8_t>(MessageType::Bye)) {
            PayloadReader bye(m.payload);
            return fail_connect(bye.get_string(), error);
        }
        // AuthResult; any other message counts as a refusal whose payload is
        // read the same way from its start.
        PayloadReader result(m.payload);
        // ok is set only by an AuthResult whose status is exactly 1; 0 or any other value refuses.
        // The admission fields are read even on refusal but are then unused.
        bool ok = false;
        if (m.type == static_cast<uint8_t>(MessageType::AuthResult))
            ok = result.get_u8() == 1;
        const std::string text = peer_text(result.get_string());
        admission.width = result.get_u16();
        admission.height = result.get_u16();
        admission.features = result.get_string();
        if (!ok)
            return fail_connect(text.empty() ? "refused by host" : text, error);
        return true;
    }
}

// Admitted: the session's state, the transfer engine and the two threads.
bool ViewerSession::admit(const std::string& host_name, const Admission& admission, std::string& error) {
    Connection& c = *connection;
    {
        MutexLock lock(mutex);
        // The host name gets its own limit, kMaxHostNameBytes, not the general one.
        host_name_ = clean_peer_text(host_name, kMaxHostNameBytes);
        // Wrapping the comma-separated list in commas makes touch match only as a whole item:
        // "pen,touch" matches, "multitouch" does not.
        touch = ("," + admission.features + ",").find(",touch,") != std::string::npos;
        end_reason_.clear();
        // Statistics and the one-second video window start from zero for this session.
        shown = ViewerStats{};
        window_start_us = now_us();
        window_frames = 0;
        window_bytes = 0;
        window_latency_sum = 0;
        window_latency_max = 0;
    }
    host_width = admission.width;
    host_height = admission.height;
    // From here each receive waits receive_ms; a failed receive, a time-out included, ends the
    // receive loop and the session.
    c.receive_timeout_ms = timings.receive_ms;
    try {
        // The transfer engine is made before the threads start, so file messages the receive loop
        // sees can be handed to it.
        file_transfer = std::make_unique<FileTransfer>(c);
    } catch (const std::exception& e) {
        error = std::string("cannot start the session: ") + e.what();
        set_end_reason(error);
        c.close();
        return false;
    }
    connected = true;
    c.send(MessageType::CursorMode, PayloadWriter().put_u8(1).bytes);
    return start_threads(error);
}

// If the ping thread cannot start, the receive thread may already run. Closing the connection
// makes its receive fail, and it is joined before returning.
bool ViewerSession::start_threads(std::string& error) {
    try {
        receive_thread = std::thread([this] { receive_loop(); });
        ping_thread = std::thread([this] { ping_loop(); });
        return true;
    } catch (const std::system_error& e) {
        // Without both threads the session cannot run: end it as a whole.
        error = std::string("cannot start the session: ") + e.what();
        // set_end_reason also clears connected, so the send methods and ping_loop stop.
        set_end_reason(error);
        connection->close();
        if (receive_thread.joinable())
            receive_thread.join();
        return false;
    }
}

// The connection is closed before the joins so a receive loop waiting in receive can return.
// ping_loop sees connected false within one slice. A later call sends no second Bye, because
// connected is already false.
void ViewerSession::disconnect(const std::string& reason) {
    if (connection) {
        if (connected) {
            // Recorded before the Bye leaves: the host's answer to it (it
            // closes) must not become the reason.
            set_end_reason(reason);
            connection->send(MessageType::Bye, PayloadWriter().put_string(reason).bytes);
        }
        connection->close();
    }
    if (receive_thread.joinable())
        receive_thread.join();
    if (ping_thread.joinable())
        ping_thread.join();
    connected = false;
}

void ViewerSession::notify_update() {
    if (on_update)
        on_update();
}

// Either thread may land here when it throws. It records the error, clears connected (which ends
// ping_loop) and closes the connection. Exceptions from on_update are swallowed, because one
// leaving a thread's function would call std::terminate.
void ViewerSession::fail_with_exception(const char* what) {
    set_end_reason(std::string("viewer error: ") + what);
    if (connection)
        connection->close();
    try {
        notify_update();
    } catch (...) {
    }
}

void ViewerSession::receive_loop() {
    try {
        run_receive_loop();
    } catch (const std::exception& e) {
        fail_with_exception(e.what());
    } catch (...) {
        fail_with_exception("unknown failure");
    }
}

// The decoder and the keyframe requests made for it.
struct ViewerSession::VideoState {
    H264Decoder decoder;
    // need_key: a decode failed and no picture has come out since. requested_once and
    // last_request_us pace the KeyframeRequests.
    bool need_key = false;
    bool requested_once = false;
    int64_t last_request_us = 0;
};

void ViewerSession::run_receive_loop() {
    VideoState video;
    std::string error;
    // The decoder lives in the receive thread; if it cannot open, the session ends before any
    // message is read.
    if (!video.decoder.open(error)) {
        set_end_reason(error);
        connection->close();
        return;
    }
    std::string reason = "connection lost";
    Message m;
    std::string receive_error;
    bool said_bye = false;
    // The loop ends when a handler reports the session over, which happens only on a Bye either
    // way, or when a receive fails.
    while (!said_bye && connection->receive(m, receive_error))
        said_bye = handle_message(m, video, reason);
    // Only the default reason gets the receive error appended, as in "connection lost: timed out";
    // a reason from a Bye stays as it was.
    if (reason == "connection lost" && !receive_error.empty())
        reason += ": " + receive_error;
    set_end_reason(reason);
    connection->close();
    notify_update();
}

bool ViewerSession::handle_message(const Message& m, VideoState& video, std::string& reason) {
    switch (static_cast<MessageType>(m.type)) {
    case MessageType::Video:
        if (handle_video(m, video)) {
            // A stream past the decoder's bounds: nothing of it will show.
            reason = H264Decoder::kUnshowable;
            // The host is told why the viewer leaves before the loop ends.
            connection->send(MessageType::Bye, PayloadWriter().put_string(reason).bytes);
            return true;
        }
        break;
    case MessageType::Pong:
        on_pong(m);
        break;
    case MessageType::Bye:
        reason = bye_reason(m);
        return true;
    case MessageType::Clipboard:
        handle_clipboard(m);
        break;
    case MessageType::MonitorList:
        handle_monitor_list(m);
        break;
    case MessageType::StreamInfo:
        handle_stream_info(m, video.decoder);
        break;
    case MessageType::CursorShape:
        handle_cursor_shape(m);
        break;
    case MessageType::FileListReply:
    case MessageType::FileData:
    case MessageType::FileEnd:
    case MessageType::FileBegin:
    case MessageType::FileDone:
        // Without a transfer engine these messages are dropped.
        if (file_transfer)
            file_transfer->on_message(m);
        break;
    case MessageType::ShellOutput:
    case MessageType::ShellExit:
        handle_shell(m);
        break;
    // Unknown types are ignored rather than ending the session.
    default:
        break;
    }
    return false;
}

std::string ViewerSession::bye_reason(const Message& message) {
    PayloadReader bye(message.payload);
    const std::string text = peer_text(bye.get_string());
    // An empty or unreadable text falls back to a fixed reason.
    return text.empty() ? "host closed the session" : text;
}

void ViewerSession::handle_clipboard(const Message& message) {
    PayloadReader clip(message.payload);
    const uint8_t kind = clip.get_u8();
    // Only kind 1 is taken, the kind send_clipboard sends. The text is the rest of the payload,
    // and one larger than kMaxClipboardBytes is dropped whole.
    if (on_clipboard && clip.ok && kind == 1 && clip.remaining() <= kMaxClipboardBytes)
        on_clipboard(rest_of(clip));
}

void ViewerSession::handle_monitor_list(const Message& message) {
    PayloadReader list(message.payload);
    // The layout is the selected index and a count, then for each monitor its width, height,
    // primary flag and name.
    const uint8_t selected = list.get_u8();
    const uint8_t count = list.get_u8();
    std::vector<MonitorEntry> entries;
    for (int i = 0; i < count && list.ok; ++i) {
        MonitorEntry entry;
        entry.width = list.get_u16();
        entry.height = list.get_u16();
        entry.primary = list.get_u8() != 0;
        entry.name = peer_text(list.get_string());
        entries.push_back(std::move(entry));
    }
    // A short payload anywhere keeps the previous list but still signals an update.
    if (list.ok) {
        MutexLock lock(mutex);
        monitor_list = std::move(entries);
        // 255 means no monitor chosen, matching what select_monitor sends. The change counter
        // tells a reader a new list came even when it equals the old one.
        monitor_selected = selected == 255 ? -1 : selected;
        ++monitor_changes;
    }
    notify_update();
}

void ViewerSession::handle_stream_info(const Message& message, H264Decoder& decoder) {
    PayloadReader info(message.payload);
    StreamInfo s;
    s.encoder = peer_text(info.get_string());
    s.width = info.get_u16();
    s.height = info.get_u16();
    s.fps = info.get_u16();
    s.kbps = info.get_u32();
    // A truncated StreamInfo changes neither the decoder's limit nor the shown stream.
    if (!info.ok)
        return;
    // Pictures beyond the announced size are refused.
    decoder.limit_size(s.width, s.height);
    MutexLock lock(mutex);
    stream = std::move(s);
}

void ViewerSession::handle_cursor_shape(const Message& message) {
    CursorImage image;
    // A shape that does not decode leaves the old one; the change counter grows only on success.
    if (decode_cursor(message.payload, image)) {
        MutexLock lock(mutex);
        cursor_image = std::move(image);
        ++cursor_change;
    }
    notify_update();
}

// Returns true only when the decoder calls the stream unshowable, which ends the session; every
// other outcome, a failed decode included, returns false. The payload is the capture time on the
// host's clock, the frame number, width and height, then the H.264 bytes.
bool ViewerSession::handle_video(const Message& message, VideoState& video) {
    PayloadReader header(message.payload);
    const uint64_t capture = header.get_u64();
    const uint32_t frame_no = header.get_u32();
    const uint16_t width = header.get_u16();
    const uint16_t height = header.get_u16();
    if (!header.ok)
        return false;
    const uint8_t* data = header.data + header.pos;
    const size_t size = header.remaining();

    // Dumped before decoding, so bytes the decoder rejects are still written.
    dump_video(data, size);
    // The header's size reaches the statistics even when the decode then fails.
    host_width = width;
    host_height = height;

    PictureList decoded;
    std::string error;
    const int64_t t0 = now_us();
    const bool ok = video.decoder.decode(data, static_cast<int>(size), frame_no, decoded.pictures, error);
    const int64_t t1 = now_us();
    // An unshowable stream returns before any acknowledgement, and PictureList frees whatever was
    // decoded.
    if (!ok && error == H264Decoder::kUnshowable)
        return true;

    // After an error: ask once at once, then at most once per retry period
    // until a picture decodes again.
    if (!ok) {
        video.decoder.flush();
        video.need_key = true;
    } else if (!decoded.pictures.empty()) {
        video.need_key = false;
    }
    const int64_t retry_us = int64_t(timings.keyframe_retry_ms) * 1000;
    // Example with keyframe_retry_ms 500: a failure at 0 ms requests at once, failures at 200 and
    // 400 ms request nothing, and one at 600 ms requests again. An ok decode that yields no
    // picture keeps need_key set.
    if (video.need_key && (!video.requested_once || t1 - video.last_request_us > retry_us)) {
        connection->send(MessageType::KeyframeRequest, 0, nullptr, 0);
        {
            MutexLock lock(mutex);
            ++shown.keyframe_requests;
        }
        video.last_request_us = t1;
        video.requested_once = true;
    }

    // Every Video message that gets past the header is acknowledged, with or without pictures,
    // carrying its frame number and the decode time in microseconds cut to 32 bits.
    connection->send(MessageType::FrameAck,
                     PayloadWriter().put_u32(frame_no).put_u32(static_cast<uint32_t>(t1 - t0)).bytes);

    const size_t n = decoded.pictures.size();
    {
        MutexLock lock(mutex);
        window_bytes += size;
        // base is the capture time moved onto this machine's clock by the offset on_pong measured.
        const int64_t base = static_cast<int64_t>(capture) - clock_offset_us.load();
        // Only the newest picture is kept: each one frees the one before, so three decoded
        // pictures leave the third in latest, and an untaken picture from an earlier message is
        // replaced. Nulling the slot keeps PictureList from freeing it.
        for (AVFrame*& picture : decoded.pictures) {
            av_frame_free(&latest.picture);
            latest.picture = picture;
            latest.capture_us = base;
            latest.frame_no = frame_no;
            picture = nullptr;
        }
        if (n > 0) {
            add_frame_latency(t1, base, n, window_latency_sum, window_latency_max);
            shown.frames += n;
            window_frames += n;
        }
        // The window closes only when a Video message comes at least a second after it opened. The
        // rates use its real length, such as 1.2 s, and the counts start again.
        if (t1 - window_start_us >= 1'000'000) {
            close_video_window(static_cast<double>(t1 - window_start_us) / 1e6, window_frames, window_bytes,
                               window_latency_sum, window_latency_max, shown);
            window_start_us = t1;
            window_frames = 0;
            window_bytes = 0;
            window_latency_sum = 0;
            window_latency_max = 0;
        }
    }
    // on_update runs outside the lock, and only when a new picture is there.
    if (n > 0)
        notify_update();
    return false;
}

void ViewerSession::handle_shell(const Message& message) {
    PayloadReader reader(message.payload);
    const uint32_t id = reader.get_u32();
    if (!reader.ok)
        return;
    MutexLock lock(mutex);
    auto found = shells.find(id);
    // Messages for a shell the viewer never opened or already closed are dropped.
    if (found == shells.end())
        return;
    ShellEntry& shell = found->second;
    if (message.type == static_cast<uint8_t>(MessageType::ShellOutput)) {
        // Output is the rest of the payload, fed to the shell's screen as it comes.
        shell.screen.feed(reinterpret_cast<const char*>(reader.data + reader.pos), reader.remaining());
    } else {
        // An exit brings a code and a text. The note shows the text, or else the code read as
        // signed, so 4294967295 shows as -1. A short payload marks nothing as exited.
        const uint32_t code = reader.get_u32();
        const std::string text = reader.get_string();
        if (!reader.ok)
            return;
        shell.exited = true;
        shell.exit_text = text;
        const std::string note =
            "\n[" + (text.empty() ? "exited, code " + std::to_string(static_cast<int32_t>(code)) : text) + "]\n";
        shell.screen.feed(note);
    }
    notify_update();
}

void ViewerSession::ping_loop() {
    try {
        // A ping_ms of 0 or less still pings, once per millisecond.
        const int period = std::max(1, timings.ping_ms);
        while (connected && !connection->closed) {
            // The ping carries its send time, which on_pong reads back as echoed.
            connection->send(MessageType::Ping, PayloadWriter().put_u64(static_cast<uint64_t>(now_us())).bytes);
            // With a period of 1000 the loop sleeps 20 slices of 50 ms; with 120 it sleeps 50, 50
            // and 20.
            for (int slept = 0; slept < period; slept += kPingSliceMs) {
                if (!connected || connection->closed)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kPingSliceMs, period - slept)));
            }
        }
    } catch (const std::exception& e) {
        fail_with_exception(e.what());
    } catch (...) {
        fail_with_exception("unknown failure");
    }
}

void ViewerSession::on_pong(const Message& message) {
    PayloadReader reader(message.payload);
    const uint64_t echoed = reader.get_u64();
    const uint64_t host_time = reader.get_u64();
    if (!reader.ok)
        return;
    const int64_t now = now_us();
    // Example: echoed 1,000,000 and now 1,000,400 give rtt 400, and with host_time 5,000,200 the
    // offset is 5,000,200 - 1,000,000 - 200 = 4,000,000, taking host_time as stamped halfway.
    const int64_t rtt = now - static_cast<int64_t>(echoed);
    MutexLock lock(mutex);
    // The shown rtt is the latest round trip, not the best.
    shown.rtt_ms = static_cast<double>(rtt) / 1000.0;
    // A negative best means none yet. A longer round trip replaces the best only once
    // clock_refresh_ms has passed since it was taken, while an equal or shorter one replaces it at
    // once.
    if (best_rtt_us < 0 || rtt <= best_rtt_us || now - best_rtt_at_us > int64_t(timings.clock_refresh_ms) * 1000) {
        best_rtt_us = rtt;
        best_rtt_at_us = now;
        clock_offset_us = static_cast<int64_t>(host_time) - static_cast<int64_t>(echoed) - rtt / 2;
    }
}

// The caller receives the newest picture, and the session keeps no pointer to it. A second call
// before the next decode returns an empty frame.
VideoFrame ViewerSession::take_frame() {
    MutexLock lock(mutex);
    VideoFrame frame = latest;
    latest = VideoFrame{};
    return frame;
}

ViewerStats ViewerSession::stats() const {
    MutexLock lock(mutex);
    ViewerStats s = shown;
    s.width = host_width;
    s.height = host_height;
    // bytes counts both directions of the connection.
    if (connection)
        s.bytes = static_cast<uint64_t>(connection->bytes_sent + connection->bytes_received);
    return s;
}

std::vector<MonitorEntry> ViewerSession::monitors(int32_t& selected, int32_t& change) const {
    MutexLock lock(mutex);
    selected = monitor_selected;
    change = monitor_changes;
    return monitor_list;
}

StreamInfo ViewerSession::stream_info() const {
    MutexLock lock(mutex);
    return stream;
}

CursorImage ViewerSession::cursor(int32_t& change) const {
    MutexLock lock(mutex);
    change = cursor_change;
    return cursor_image;
}

int32_t ViewerSession::cursor_changes() const {
    MutexLock lock(mutex);
    return cursor_change;
}

bool ViewerSession::shell_view(uint32_t id, uint64_t last_change, ShellView& out) const {
    MutexLock lock(mutex);
    auto found = shells.find(id);
    // Returns false when the shell is unknown or nothing changed since last_change, so a reader
    // can poll without copying the screen each time.
    if (found == shells.end() || found->second.screen.changes() == last_change)
        return false;
    out.text = found->second.screen.text(kShellViewLines);
    out.change = found->second.screen.changes();
    out.exited = found->second.exited;
    out.exit_text = found->second.exit_text;
    return true;
}

void ViewerSession::send(MessageType type, const std::vector<uint8_t>& payload) {
    // The public send methods all come through here, so nothing is sent before admission or after
    // the end.
    if (!connected)
        return;
    connection->send(type, payload);
}

void ViewerSession::send_input(const InputEvent& event) {
    send(MessageType::Input, encode_input_event(event));
}

void ViewerSession::send_clipboard(const std::string& text) {
    // Empty text and text over kMaxClipboardBytes are not sent.
    if (text.empty() || text.size() > kMaxClipboardBytes)
        return;
    send(MessageType::Clipboard, PayloadWriter().put_u8(1).put_bytes(text.data(), text.size()).bytes);
}

void ViewerSession::select_monitor(int index) {
    // A negative index is sent as 255, which handle_monitor_list reads as -1. Other indexes are
    // sent as their low byte, so 256 becomes 0.
    const uint8_t value = index < 0 ? 255 : static_cast<uint8_t>(index & 0xFF);
    send(MessageType::SelectMonitor, PayloadWriter().put_u8(value).bytes);
}

void ViewerSession::set_view_size(int width, int height) {
    send(MessageType::ViewSize,
         PayloadWriter().put_u16(clamp_u16(width, 0, 65535)).put_u16(clamp_u16(height, 0, 65535)).bytes);
}

void ViewerSession::set_quality(int preset, int fps) {
    // Both values are cut to their low byte, not clamped: an fps of 300 is sent as 44.
    send(MessageType::SetQuality,
         PayloadWriter().put_u8(static_cast<uint8_t>(preset & 0xFF)).put_u8(static_cast<uint8_t>(fps & 0xFF)).bytes);
}

void ViewerSession::request_keyframe() {
    send(MessageType::KeyframeRequest, {});
}

uint32_t ViewerSession::open_shell(int columns, int rows) {
    uint32_t id;
    {
        MutexLock lock(mutex);
        id = next_shell_id++;
        // The entry exists before ShellOpen goes out, so output for the new ID finds a screen
        // waiting. Sizes are clamped: 10 columns become 20, and 1000 rows become 300.
        shells[id] = ShellEntry{};
    }
    send(MessageType::ShellOpen,
         PayloadWriter().put_u32(id).put_u16(clamp_u16(columns, 20, 500)).put_u16(clamp_u16(rows, 5, 300)).bytes);
    return id;
}

void ViewerSession::shell_input(uint32_t id, const std::string& bytes) {
    if (bytes.empty())
        return;
    send(MessageType::ShellInput, PayloadWriter().put_u32(id).put_bytes(bytes.data(), bytes.size()).bytes);
}

void ViewerSession::close_shell(uint32_t id) {
    {
        MutexLock lock(mutex);
        // The entry goes first, so output still on its way for this shell is dropped by
        // handle_shell.
        shells.erase(id);
    }
    send(MessageType::ShellClose, PayloadWriter().put_u32(id).bytes);
}

}  // namespace remote
