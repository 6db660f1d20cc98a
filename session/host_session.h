// The host side of remote sessions: listens for viewers, proves the password
// with each one, asks the person at the host when configured to, and serves
// one admitted viewer at a time (screen as H.264, input, clipboard; the
// viewer's own session is a HostViewer, host_viewer.h).
//
// Threads: the owner's thread (start, stop, status, answers); the accept
// thread; one worker per incoming connection (TLS, authentication, consent,
// then the admitted viewer's receive loop); one stream thread per admitted
// viewer (capture, encode, send).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "link/host_link.h"
#include "session/capturer.h"
#include "session/clipboard.h"
#include "session/h264_encoder.h"
#include "session/host_viewer.h"
#include "session/injector.h"
#include "session/lockout.h"
#include "session/stream_clock.h"
#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/lan.h"
#include "transport/mutex.h"
#include "transport/socket.h"

namespace remote {

namespace tls {
class Identity;
}

// Every time-out and period of the host session. The defaults are the
// product's values; tests shorten them.
struct HostTimings {
    int32_t handshake_timeout_ms = 10'000;          // TLS handshake of an incoming viewer
    int32_t auth_receive_timeout_ms = 10'000;       // each receive before admission
    int32_t unauthenticated_limit_ms = 15'000;      // from accept to a proved password, at most
    int32_t session_receive_timeout_ms = 15'000;    // silence that ends an admitted session
    int32_t slot_tries = 50;                        // waits for the one-viewer slot ...
    int32_t slot_wait_ms = 20;                      // ... this far apart
    int32_t lockout_attempts = 5;                   // failed proofs in a row that lock
    int64_t lockout_us = 60'000'000;                // how long the lock holds
    int32_t host_attempts_per_window = 30;          // proofs checked, all addresses together, ...
    int64_t host_attempts_window_us = 60'000'000;   // ... per this window
    int32_t consent_slice_ms = 200;                 // consent wait re-checks this often
    int32_t first_grab_tries = 30;                  // grabs before admission ...
    int32_t first_grab_wait_ms = 100;               // ... this far apart
    int64_t capture_give_up_us = 15'000'000;        // failing grabs that end the session
    int64_t view_debounce_us = 400'000;             // quiet time after the last ViewSize
    int64_t reopen_wait_us = 500'000;               // least time between encoder re-opens
    int64_t stats_period_us = 5'000'000;            // statistics line
    int64_t rate_period_us = 1'000'000;             // fps/mbps in the status
    int64_t balance_window_us = 2'000'000;          // balanced preset's measuring window
    int32_t max_pending_connections = 16;           // connections not yet admitted, at most
    int32_t max_unproved_per_address = 4;           // of those, without a proof, per address
    uint32_t pre_admission_max_frame = 64 * 1024;   // largest frame before admission
    int64_t pre_admission_inbox_limit = 256 * 1024; // received and unread bytes before admission
    int32_t accept_retry_ms = 100;                  // back-off after accept ran out of resources
};

struct HostOptions {
    std::shared_ptr<tls::Identity> identity;  // required by start
    bool direct = true;                       // listen for direct viewers
    std::string listen_address = "127.0.0.1";
    uint16_t port = 47800;
    std::string server;              // ID server address; empty = none
    std::string server_fingerprint;  // pinned server certificate fingerprint
    std::string password;            // empty = 6 random digits
    std::string name;                // empty = "Qev Connect host"
    int32_t fps = 30;                // frame rate of the custom quality
    int32_t quality = -1;            // preset 0, 1 or 2; anything else = custom
    int32_t bitrate_kbps = 0;        // 0 = automatic
    int32_t bitrate_cap_kbps = 0;    // 0 = none
    double bits_per_pixel = 0.1;     // automatic bitrate of the custom quality
    int32_t max_width = 0;           // 0 or less = no limit
    std::string encoder;             // preferred encoder name
    int32_t max_unacked_frames = 3;
    bool always_ask = false;         // consent before every viewer
    int32_t consent_timeout_s = 30;
    bool clipboard = true;
    std::string features;            // sent at the end of AuthResult
    std::string device_key;          // for the server link; empty = machine key
    HostTimings timings;
    HostLinkTimings link_timings;    // the server link's schedule
    LanResponderOptions lan;         // the LAN responder's UDP port and limits
    std::shared_ptr<StreamClock> stream_clock;  // the stream threads' time; null = the steady clock
};

// What the person at the host grants one viewer.
struct Permissions {
    uint8_t control = 1;    // mouse and keyboard, files and command lines
    uint8_t clipboard = 1;  // clipboard text both ways (with the clipboard option)

    // Control in the low byte, clipboard in the high byte.
    uint16_t value() const { return static_cast<uint16_t>(control | (clipboard << 8)); }
    static Permissions from_value(uint16_t v) {
        return Permissions{static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
    }
};

struct HostStatus {
    bool direct = false;
    uint16_t port = 0;
    std::string id;
    std::string link_state;
    bool viewer_connected = false;
    std::string viewer_address;
    std::string encoder;
    int32_t stream_width = 0;
    int32_t stream_height = 0;
    double fps = 0;
    double mbps = 0;
    std::string last_error;
    bool consent_pending = false;
    uint64_t consent_id = 0;
    std::string consent_name;
    std::string consent_address;
    int32_t consent_seconds_left = 0;
    std::string viewer_name;
    int64_t since_us = 0;
    bool control = true;
    bool clipboard = true;
    bool input_blocked = false;
    Monitor monitor;
};

// The session's worker threads. Finished workers are joined when the next
// one is spawned, all of them by join_all.
class WorkerGroup {
public:
    WorkerGroup() = default;
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Runs task on a new thread. An exception the task lets out is logged and
    // dropped. Throws when the thread cannot be started.
    void spawn(std::function<void()> task);
    void join_all();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> done;  // the group's mutex_ guards the flag
    };
    Mutex mutex_;  // guards workers_ and each one's done flag
    std::list<Worker> workers_ GUARDED_BY(mutex_);
};

// Writes "[host] ", format with each "%s" filled by a, then b, and a line
// feed to standard error.
void host_log(const char* format, const std::string& a = std::string(), const std::string& b = std::string());

// Receives every line host_log writes (without its line feed), in addition to
// standard error; an empty function removes the observer.
void set_host_log_observer(std::function<void(const std::string& line)> observer);

// The viewer name as shown and logged: clean_peer_text to at most 64 bytes.
std::string clean_viewer_name(const std::string& name);

// Video size for a capture of w x h: max_width (0 or less = none) and the
// viewer's picture area (either side 0 = none) shrink it, keeping the shape;
// sides below 65 become 64; both are made even.
void host_output_size(int32_t w, int32_t h, int32_t max_width, int32_t view_width, int32_t view_height,
                      int32_t& out_width, int32_t& out_height);

// Raises acked to n when n is ahead of it in wrapping 32-bit order; never
// lowers it. True when it was raised.
bool raise_acked_frame(std::atomic<uint32_t>& acked, uint32_t n);

class HostSession {
public:
    // An empty password becomes 6 random digits, an empty name "Qev Connect
    // host". Nothing is started. The encoder factory makes the encoder of each
    // stream thread.
    HostSession(HostOptions options, CapturerFactory make_capturer, InjectorFactory make_injector,
                ClipboardFactory make_clipboard, EncoderFactory make_encoder = default_encoder_factory());
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Sets the factory of each admitted viewer's file and command-line
    // services; call before start.
    void set_viewer_services(ViewerServicesFactory factory);

    // Starts hosting; true when already running. With a server the host
    // registers there (and answers LAN discovery for its ID when it listens
    // on more than a loopback address). Errors: "host has no identity",
    // "neither direct nor server mode", the listener's text, "cannot make a
    // password: " + reason.
    bool start(std::string& error);
    // Ends hosting: no new viewers, the admitted one gets Bye "disconnected by
    // host", connections not admitted yet are closed, every thread joined.
    void stop();

    HostStatus status() const;
    // The account answer the server link last received (see
    // HostLink::account); 0 while the session has no link or none came.
    uint64_t account(AccountStatus& status, std::string& error) const;
    // Asks the server for this device's account through the link; false
    // without a registered link. Both are called on the thread that starts
    // and stops the session.
    bool request_account();
    void disconnect_viewer();
    // Answers the pending consent request with this id; other ids are ignored.
    void answer_consent(uint64_t id, bool accept, Permissions permissions);
    void block_input(bool on);

    const std::string& password() const { return options_.password; }
    const std::string& name() const { return options_.name; }

private:
    // One incoming connection that has not been admitted (or refused) yet,
    // oldest first in `pending_`. stop() ends the stages that would otherwise
    // block: it shuts the socket of a handshake down, closes a connection
    // whose authentication waits for a message, and says Bye to one that was
    // just admitted. The other stages (slot, consent, first picture) notice
    // the stop themselves and answer the viewer as usual. A connection in the
    // first two stages has proved nothing: it may be dropped to make room.
    // The session's mutex_ guards every field but key, which is set before
    // the connection is listed and not changed after.
    enum class Stage { Handshake, Authenticating, Waiting, Admitting };
    struct Pending {
        Stage stage = Stage::Handshake;
        Socket socket = kInvalidSocket;
        Connection* connection = nullptr;
        std::string key;       // the remote address as the lock-out counts it (set before serve)
        bool dropped = false;  // ended to make room for a newer one
        bool droppable() const { return !dropped && (stage == Stage::Handshake || stage == Stage::Authenticating); }
    };

    void accept_loop() EXCLUDES(mutex_);
    // Waits out a shortage of descriptors or memory that made accept fail;
    // false when the host stops meanwhile.
    bool accept_back_off() EXCLUDES(mutex_);
    void take_accepted(Socket socket, const std::string& peer) EXCLUDES(mutex_);
    // Lists a new connection (accepted, or joined at a relay) among the
    // waiting ones as add_pending_locked does; false (logged unless the host
    // stops) when there is no room: the caller closes its socket.
    bool list_pending(const std::shared_ptr<Pending>& pending, const std::string& peer) EXCLUDES(mutex_);
    // Adds a connection to `pending_`, dropping an older one that has proved
    // nothing when its address or the whole list is at its cap; false
    // (nothing added) when no such one is left to drop.
    bool add_pending_locked(const std::shared_ptr<Pending>& pending, std::string& dropped) REQUIRES(mutex_);
    // Ends a waiting connection's blocking stage.
    void end_pending_locked(Pending& pending, const char* bye) REQUIRES(mutex_);
    void serve(Socket socket, const std::string& peer, bool direct, const std::string& token,
               std::shared_ptr<Pending> pending) EXCLUDES(mutex_);
    std::unique_ptr<Connection> open_connection(Socket socket, const std::string& peer,
                                                const std::shared_ptr<Pending>& pending, int64_t deadline_us)
        EXCLUDES(mutex_);
    // The one-viewer slot, taken by a viewer that proved the password.
    bool take_slot() EXCLUDES(mutex_);
    void release_slot() EXCLUDES(mutex_);
    void forget_pending(const std::shared_ptr<Pending>& pending) EXCLUDES(mutex_);
    // Moves a waiting connection to another stage; false when the host is
    // stopping (the stage is not entered then).
    bool enter_stage(const std::shared_ptr<Pending>& pending, Stage stage) EXCLUDES(mutex_);
    Clipboard* clipboard() EXCLUDES(clipboard_mutex_);
    void on_host_clipboard(const std::string& text) EXCLUDES(mutex_);

    // Consent, first picture, admission and the session of a viewer that
    // proved the password and holds the slot.
    void run_session(Connection& connection, bool direct, const std::string& token,
                     const std::shared_ptr<Pending>& pending, const std::string& viewer_name) EXCLUDES(mutex_);
    // Proves the password; the lock-out counts under key. Every receive ends
    // by deadline_us at the latest.
    bool authenticate(Connection& connection, const std::string& key, int64_t deadline_us,
                      std::string& viewer_name) EXCLUDES(mutex_);
    bool ask_consent(Connection& connection, const std::string& viewer_name) EXCLUDES(mutex_);
    void take_rights() EXCLUDES(mutex_);
    // Makes the capturer and grabs the first picture; false with the error
    // text when there is none. Gives up early when the viewer leaves.
    bool first_picture(Connection& connection, HostViewerState& viewer, CaptureFrame& frame, std::string& error);
    // Sends the admitting AuthResult unless the host stops or the viewer has
    // left; false then, with the reason.
    bool admit(Connection& connection, const std::shared_ptr<Pending>& pending, int32_t width, int32_t height,
               std::string& reason) EXCLUDES(mutex_);
    // Why a viewer that got this far is not admitted.
    std::string not_admitted_reason(const Connection& connection) const;
    void record_viewer(Connection& connection, const Monitor& monitor, const std::shared_ptr<Pending>& pending,
                       const std::string& token, const std::string& viewer_name) EXCLUDES(mutex_);
    // A direct viewer's session is reported to the server link.
    void report_lan_session(Connection& connection, HostViewer& viewer) EXCLUDES(mutex_);
    // Tells the server link how a reported session ended and clears the
    // viewer from the status.
    void end_session(Connection& connection, const HostViewer& viewer) EXCLUDES(mutex_);
    void send_monitor_list(Connection& connection, Capturer& capturer);
    // Server link: makes it, starts it (and the LAN responder); the link's
    // two callbacks.
    std::unique_ptr<HostLink> make_link();
    void start_link();
    void on_incoming(const HostLink::Incoming& request);
    void spawn_relay_task(const HostLink::Incoming& request);
    void on_control(const HostLink::Control& control) EXCLUDES(mutex_);
    // One admitted viewer's stream thread (host_stream.cpp).
    class Stream;
    void stream_loop(Connection& connection, HostViewerState& viewer);
    void run_stream(Connection& connection, HostViewerState& viewer);

    HostOptions options_;
    CapturerFactory make_capturer_;
    InjectorFactory make_injector_;
    ClipboardFactory make_clipboard_;
    EncoderFactory make_encoder_;
    ViewerServicesFactory make_services_;
    std::string password_error_;  // why no password could be made

    // No mutex guards the options, the factories and the parts below: start
    // and stop (the owner's thread) set them up and take them down, and the
    // other threads run only in between.
    Listener listener_;
    std::thread accept_thread_;
    // Server link (null without a server) and the LAN responder for its ID.
    std::unique_ptr<HostLink> link_;
    LanResponder lan_responder_;

    Mutex clipboard_mutex_;  // guards host_clipboard_ and clipboard_tried_
    std::unique_ptr<Clipboard> host_clipboard_ GUARDED_BY(clipboard_mutex_);
    bool clipboard_tried_ GUARDED_BY(clipboard_mutex_) = false;

    WorkerGroup workers_;
    std::atomic<bool> running_{false};

    // Guards the status, the admitted viewer's connection and token, the
    // slot, the list of waiting connections and each one's stage, the consent
    // request and the lock-out. consent_cv_ also wakes the accept loop's
    // back-off on stop.
    mutable Mutex mutex_;
    HostStatus state_ GUARDED_BY(mutex_);
    Connection* viewer_ GUARDED_BY(mutex_) = nullptr;
    std::string session_token_ GUARDED_BY(mutex_);
    bool busy_ GUARDED_BY(mutex_) = false;
    std::list<std::shared_ptr<Pending>> pending_ GUARDED_BY(mutex_);
    uint64_t consent_counter_ GUARDED_BY(mutex_) = 0;
    int64_t consent_deadline_us_ GUARDED_BY(mutex_) = 0;
    int32_t consent_answer_ GUARDED_BY(mutex_) = -1;
    std::condition_variable consent_cv_;
    Lockout lockout_ GUARDED_BY(mutex_);
    Permissions granted_ GUARDED_BY(mutex_);

    // The admitted viewer's rights (the owner blocks its input).
    ViewerRights rights_;
};

}  // namespace remote
