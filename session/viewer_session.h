// The viewer side of one remote session.
//
// One ViewerSession serves one connection attempt and, when the host admits
// the viewer, that one session. connect() reaches the host (by address, or by
// 9-digit device ID on the local network), runs TLS and the password proof,
// waits for admission (also while the person at the host decides), and then
// starts two threads of its own: the receive thread decodes the video,
// acknowledges every frame, keeps the host's monitor list, stream description
// and cursor, hands clipboard text to the owner and feeds the remote command
// lines; the ping thread sends a Ping every second, whose Pong answers give
// the round trip and the offset between the two clocks.
//
// The owner reports nothing to the session but sets four callbacks before
// connect, reads the rest through accessors that copy under the session's
// mutex, sends input and control messages through the senders, and destroys
// the object to end everything.
//
// Texts that come from the host (host name, Bye, refusal and waiting texts,
// end reasons, encoder and monitor names) are cleaned as they arrive
// (clean_peer_text: well-formed UTF-8, no control characters); the host name
// is cut to kMaxHostNameBytes, the others to kMaxPeerTextBytes. Owners show,
// log and keep them as they are. Clipboard text and command-line output stay
// as the host sent them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/file_transfer.h"
#include "link/server_link.h"
#include "session/peer_text.h"
#include "files/shell_screen.h"
#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/input_event.h"
#include "transport/lan.h"
#include "transport/mutex.h"

struct AVFrame;

namespace remote {

namespace tls {
class Identity;
}
class H264Decoder;

// Progress of connect, reported through on_stage with an int value.
enum class ConnectStage : int {
    Reached = 0,          // a TCP connection to the host exists
    Encrypted = 1,        // TLS is up and the host's identity is checked
    Authenticated = 2,    // the password proof passed; waiting for admission
    AwaitingConsent = 3,  // the host asks its user; value = seconds it waits
};

// The digits of text when it is a device ID: only digits, blanks and dashes,
// exactly 9 digits. Anything else (also a tab) gives an empty string.
std::string parse_device_id(const std::string& text);

// The latest decoded picture as take_frame hands it out.
struct VideoFrame {
    // YUV 4:2:0 picture; null when there is none. The caller owns it and
    // frees it with av_frame_free.
    AVFrame* picture = nullptr;
    int64_t capture_us = 0;  // host capture time on this computer's now_us clock
    uint32_t frame_no = 0;
};

// One monitor of the host.
struct MonitorEntry {
    int32_t width = 0;
    int32_t height = 0;
    bool primary = false;
    std::string name;
};

// The host's last StreamInfo.
struct StreamInfo {
    std::string encoder;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t kbps = 0;
};

// Snapshot of the statistics. The rates cover the last window of about one
// second that a Video message closed.
struct ViewerStats {
    double fps = 0;             // pictures per second
    double mbps = 0;            // megabits per second of video data
    double latency_ms = 0;      // mean capture-to-decoded latency
    double latency_max_ms = 0;  // largest latency
    double rtt_ms = 0;          // last round trip of a Ping
    uint32_t width = 0;         // the host's picture size
    uint32_t height = 0;
    uint64_t frames = 0;             // pictures decoded since admission
    uint64_t keyframe_requests = 0;  // KeyframeRequest sent after decoding errors
    uint64_t bytes = 0;              // bytes sent plus received on the connection
};

// One remote command line as shell_view hands it out.
struct ShellView {
    std::string text;  // the last 600 lines
    uint64_t change = 0;
    bool exited = false;
    std::string exit_text;
};

// Time-outs and periods of a session, in milliseconds. The defaults are the
// product's; tests shorten them.
struct ViewerTimings {
    int lan_lookup_ms = 400;       // asking the local network for an ID
    int lan_connect_ms = 1500;     // TCP connect to a host that answered
    int lan_handshake_ms = 3000;   // TLS with a host that answered
    int connect_ms = 10000;        // TCP connect to an address
    int handshake_ms = 10000;      // TLS handshake on the direct path
    int answer_ms = 10000;         // each answer of the host before admission
    int admission_ms = 10000;      // wait for admission after the password proof
    int turn_ms = 1000;            // one turn of the waits for the host (how fast a cancel works)
    // Each Pending starts the wait afresh: it lasts the longer of
    // pending_min_ms and the host's announced consent time plus
    // pending_margin_ms, the announced time counted up to pending_cap_ms.
    int pending_min_ms = 60000;
    int pending_margin_ms = 15000;
    int pending_cap_ms = 300000;
    int receive_ms = 15000;        // silence that ends an admitted session
    int ping_ms = 1000;            // Ping period
    int keyframe_retry_ms = 1000;  // least time between error-driven KeyframeRequests
    int clock_refresh_ms = 10000;  // age after which the clock offset is taken anew
};

// When the viewer stops waiting for the host's admission. The wait begins
// when the password proof has passed and lasts admission_ms; each Pending
// starts it afresh from its arrival (see ViewerTimings), so a host that keeps
// sending Pending keeps the viewer waiting, but no single message holds it
// longer than the capped consent time and the margin.
class AdmissionDeadline {
public:
    using Clock = std::function<int64_t()>;  // microseconds

    // Starts the wait for admission at clock().
    AdmissionDeadline(const ViewerTimings& timings, Clock clock);
    // A Pending that announced this many seconds arrived now.
    void pending(int announced_seconds);
    // Whether now is past the end of the wait.
    bool passed() const;

private:
    ViewerTimings timings_;
    Clock clock_;
    int64_t deadline_us_ = 0;
};

class ViewerSession {
public:
    // Longest host name kept (bytes; cut at a UTF-8 character boundary).
    static constexpr size_t kMaxHostNameBytes = 128;
    // A reason or status text of the host (Bye, refusal, Pending), and its
    // encoder and monitor names, cleaned (clean_peer_text) and cut to this
    // many bytes before it is kept or shown.
    static constexpr size_t kMaxPeerTextBytes = kMaxPeerReasonBytes;
    static std::string peer_text(const std::string& text);
    // Largest clipboard text sent or accepted (1 MiB).
    static constexpr size_t kMaxClipboardBytes = 1048576;
    // Lines of a remote command line handed out by shell_view.
    static constexpr size_t kShellViewLines = 600;

    ViewerSession();
    // Disconnects with "viewer closed the session" (sent as Bye only while
    // connected) and frees everything. Does not block when never connected.
    ~ViewerSession();
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    // Reaches the host and waits until it admits or refuses the viewer.
    // target: an address ("host", "host:port", "[v6]:port") or a device ID.
    // An ID is first looked for on the local network; an ID found nowhere
    // there is reached through the ID server and a relay (without a server:
    // "no ID server configured; enter an IP address instead"). Through a
    // relay the host must present the certificate the server names.
    // True: admitted, the receive and ping threads run. False: error holds
    // the reason. Called once per object. Never throws.
    bool connect(const std::string& target, const std::string& password, std::shared_ptr<tls::Identity> identity,
                 const ServerEndpoint& server, std::string& error);

    // Ends the session: while connected sends Bye with reason and records it
    // as the end reason; closes the connection; joins both threads. Called by
    // the owner, never from a callback.
    void disconnect(const std::string& reason);

    // The first reason stored wins; clears connected.
    void set_end_reason(const std::string& reason);
    std::string end_reason() const;
    std::string host_name() const;
    // The connection's peer text: the connected address, or the device ID in
    // groups of three digits. Empty before connect made the connection.
    std::string peer_address() const;
    std::array<uint8_t, 32> host_fingerprint() const;

    // Calls on_stage when it is set.
    void report_stage(ConnectStage stage, int value);

    // Accessors for the owner (each copies under the mutex).
    VideoFrame take_frame();
    ViewerStats stats() const;
    std::vector<MonitorEntry> monitors(int32_t& selected, int32_t& change) const;
    StreamInfo stream_info() const;
    // The cursor image the host last sent (the viewer draws it) and its
    // change counter.
    CursorImage cursor(int32_t& change) const;
    int32_t cursor_changes() const;
    // False when no shell has the ID or its change counter equals last_change.
    bool shell_view(uint32_t id, uint64_t last_change, ShellView& out) const;

    // Senders; each does nothing while not connected (see open_shell and
    // close_shell for what they do in any case).
    void send_input(const InputEvent& event);
    void send_clipboard(const std::string& text);  // 1 byte .. 1 MiB
    void select_monitor(int index);                // negative: all monitors
    void set_view_size(int width, int height);     // clamped to 0..65535
    void set_quality(int preset, int fps);         // low 8 bits of each
    void request_keyframe();
    uint32_t open_shell(int columns, int rows);    // columns 20..500, rows 5..300
    void shell_input(uint32_t id, const std::string& bytes);
    void close_shell(uint32_t id);

    // Thread bodies and the Pong handling of the receive thread.
    void receive_loop();
    void ping_loop();
    void on_pong(const Message& message);

    // Settings, made before connect.
    bool lan_lookup = true;  // false: an ID goes straight to the server
    ViewerTimings timings;
    LanLookupOptions lan_options;

    // Callbacks, set before connect and not changed afterwards.
    // on_update runs on the receive thread (sometimes with the session's
    // mutex held) and must only signal the owner; on_clipboard runs on the
    // receive thread; on_stage and on_status on the thread that runs connect.
    std::function<void()> on_update;
    std::function<void(const std::string&)> on_status;
    std::function<void(ConnectStage, int)> on_stage;
    std::function<void(const std::string&)> on_clipboard;
    // The transfer engine of this session: folder listings of the host,
    // downloads and uploads. Made at admission (null before); the receive
    // thread hands it the host's file replies.
    std::unique_ptr<FileTransfer> file_transfer;

    // Set by the owner from any thread to abandon connect in whatever stage
    // it is: a TCP connect or TLS handshake under way, the wait for the ID
    // server's answer and for the host at the relay give up within
    // kCancelSliceMs (the relay's within 200 ms), the wait for the host's
    // answers within one turn; only the connection to the ID server itself
    // runs to its own end first. connect then fails with "cancelled".
    std::atomic<bool> cancel{false};

    std::atomic<bool> connected{false};
    std::atomic<bool> via_server{false};
    std::atomic<bool> found_on_lan{false};
    std::atomic<bool> touch{false};  // the host's features name "touch"
    std::atomic<uint32_t> host_width{0};
    std::atomic<uint32_t> host_height{0};
    std::atomic<int64_t> clock_offset_us{0};  // host clock minus viewer clock

private:
    struct ShellEntry {
        ShellScreen screen;
        bool exited = false;
        std::string exit_text;
    };

    // A host reached over TCP: the socket (closed with this object unless
    // the connection has taken it), the TLS stream when the local network
    // lookup has already made it, the connection's peer text and, through
    // the server, the host key that the server names.
    struct ReachedHost {
        ReachedHost() = default;
        ~ReachedHost() {
            stream.reset();
            if (socket != kInvalidSocket)
                close_socket(socket);
        }
        ReachedHost(const ReachedHost&) = delete;
        ReachedHost& operator=(const ReachedHost&) = delete;

        Socket socket = kInvalidSocket;
        std::unique_ptr<tls::Stream> stream;
        std::string peer;
        std::array<uint8_t, 32> server_host_key{};
    };
    // What the host's admission carried.
    struct Admission {
        uint16_t width = 0;
        uint16_t height = 0;
        std::string features;
    };

    bool run_connect(const std::string& target, const std::string& password,
                     const std::shared_ptr<tls::Identity>& identity, const ServerEndpoint& server, std::string& error);
    // The steps of connect, in order; each false ends it with error set.
    bool reach(const std::string& target, const std::shared_ptr<tls::Identity>& identity,
               const ServerEndpoint& server, ReachedHost& reached, std::string& error);
    bool find_on_lan(const std::string& id, const std::shared_ptr<tls::Identity>& identity, ReachedHost& reached);
    bool secure(ReachedHost& reached, const std::shared_ptr<tls::Identity>& identity, std::string& error);
    bool prove(const std::string& password, const tls::Identity& identity, std::string& host_name,
               std::string& error);
    bool await_admission(Admission& admission, std::string& error);
    bool admit(const std::string& host_name, const Admission& admission, std::string& error);
    // Closes the connection and fails connect with text.
    bool fail_connect(const std::string& text, std::string& error);
    // Fails connect with "cancelled": before the message connection exists,
    // and once it does (the host is told with Bye "viewer cancelled").
    bool cancelled_before_connection(std::string& error);
    bool cancelled_connect(std::string& error);
    // One message of the host before admission: waits up to answer_ms in
    // turns of turn_ms and gives up with "cancelled" once cancel is set.
    bool receive_answer(Message& m, std::string& receive_error);
    void send_bye(const std::string& reason);
    bool start_threads(std::string& error);
    void run_receive_loop();
    struct VideoState;
    // Hands one message to its handler; true when it was the host's goodbye,
    // whose text is then the reason.
    bool handle_message(const Message& message, VideoState& video, std::string& reason);
    static std::string bye_reason(const Message& message);
    // True when the stream cannot be shown and the session ends.
    bool handle_video(const Message& message, VideoState& video);
    void handle_clipboard(const Message& message);
    void handle_monitor_list(const Message& message);
    void handle_stream_info(const Message& message, H264Decoder& decoder);
    void handle_cursor_shape(const Message& message);
    void handle_shell(const Message& message);
    void send(MessageType type, const std::vector<uint8_t>& payload);
    void notify_update();
    void fail_with_exception(const char* what);

    // The connection is declared first so that it is destroyed last.
    std::unique_ptr<Connection> connection;
    std::thread receive_thread;
    std::thread ping_thread;

    // Guards the shells, the end reason, the host's name and fingerprint,
    // the latest picture, the monitor list, the stream description, the
    // cursor, the figures shown and the measuring window behind them, and
    // the best round trip.
    mutable Mutex mutex;
    std::map<uint32_t, ShellEntry> shells GUARDED_BY(mutex);
    uint32_t next_shell_id GUARDED_BY(mutex) = 1;
    std::string end_reason_ GUARDED_BY(mutex);
    std::string host_name_ GUARDED_BY(mutex);
    std::array<uint8_t, 32> host_fingerprint_ GUARDED_BY(mutex){};

    VideoFrame latest GUARDED_BY(mutex);
    std::vector<MonitorEntry> monitor_list GUARDED_BY(mutex);
    int32_t monitor_selected GUARDED_BY(mutex) = -1;
    int32_t monitor_changes GUARDED_BY(mutex) = 0;
    StreamInfo stream GUARDED_BY(mutex);
    CursorImage cursor_image GUARDED_BY(mutex);
    int32_t cursor_change GUARDED_BY(mutex) = 0;

    ViewerStats shown GUARDED_BY(mutex);
    int64_t window_start_us GUARDED_BY(mutex) = 0;
    uint64_t window_frames GUARDED_BY(mutex) = 0;
    uint64_t window_bytes GUARDED_BY(mutex) = 0;
    double window_latency_sum GUARDED_BY(mutex) = 0;
    double window_latency_max GUARDED_BY(mutex) = 0;

    int64_t best_rtt_us GUARDED_BY(mutex) = -1;
    int64_t best_rtt_at_us GUARDED_BY(mutex) = 0;
};

}  // namespace remote
