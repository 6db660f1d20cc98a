// One admitted viewer on the host: its receive loop, which answers each
// message type in a handler of its own, the stream thread it runs beside,
// and what the two share.
//
// Threads: the connection's worker runs the receive loop (and owns the
// HostViewer); the stream thread reads HostViewerState; the host owner's
// thread blocks input through ViewerRights.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "link/host_link.h"
#include "session/capturer.h"
#include "session/clipboard.h"
#include "session/injector.h"
#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/mutex.h"

namespace remote {

// Handler of one admitted viewer's file and command-line messages (FileList,
// FileGet, FilePut, FileData, FileEnd, FileCancel, ShellOpen, ShellInput,
// ShellClose). It may answer on the connection from its own threads. allowed
// is false when the viewer has no control or its input is blocked; the
// handler then refuses in its own words. It is destroyed after the
// connection has been closed and before the stream thread is joined.
class ViewerServices {
public:
    virtual ~ViewerServices() = default;
    virtual void handle(const Message& message, bool allowed) = 0;
};

// Makes the services of one admitted viewer; null = those messages are ignored.
using ViewerServicesFactory = std::function<std::unique_ptr<ViewerServices>(Connection& connection)>;

// What the person at the host allows the admitted viewer. control and
// clipboard are set before the viewer is admitted; the owner's thread
// blocks and unblocks input at any time.
struct ViewerRights {
    std::atomic<bool> control{true};        // mouse and keyboard, files and command lines
    std::atomic<bool> clipboard{true};      // clipboard text both ways
    std::atomic<bool> input_blocked{false};
};

// What the viewer's video shows: the part of the host's screen it is taken
// from and the video's size. Input comes in video coordinates and is mapped
// onto that part.
struct ShownPicture {
    Monitor area;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const ShownPicture&) const = default;
};

// What the receive loop asks of the stream thread and what the stream tells
// it back. The requests are atomics the loop sets and the stream takes.
struct HostViewerState {
    // Made before admission; from the start of the stream thread until its
    // end only that thread uses it.
    std::unique_ptr<Capturer> capturer;
    std::atomic<int32_t> monitor_request{-2};  // -2 none, -1 all, n = monitor n
    std::atomic<int32_t> preset_request{-1};
    std::atomic<int32_t> rate_request{0};
    std::atomic<int32_t> view_width{0};  // the viewer's picture area
    std::atomic<int32_t> view_height{0};
    std::atomic<bool> view_changed{false};
    std::atomic<bool> viewer_draws_cursor{false};
    std::atomic<uint32_t> acked_frame{0};  // the newest Video the viewer acknowledged
    std::atomic<bool> keyframe_wanted{true};

    // The one record of what the video shows, which the input follows. Set
    // at admission, then by the stream thread before it sends a picture of
    // another area or size (and before the StreamInfo or MonitorList that
    // tells the viewer); taken by the receive loop before it injects.
    void show(const ShownPicture& picture) EXCLUDES(shown_mutex_);
    // The picture shown when it changed since the last take; false otherwise.
    bool take_shown(ShownPicture& out) EXCLUDES(shown_mutex_);

private:
    std::atomic<bool> shown_changed_{false};  // shown_ is new to the receive loop
    Mutex shown_mutex_;                        // guards shown_
    ShownPicture shown_ GUARDED_BY(shown_mutex_);
};

class HostViewer {
public:
    // The connection and rights outlive the viewer.
    HostViewer(Connection& connection, const ViewerRights& rights);
    // Frees the injector, then the capturer.
    ~HostViewer();
    HostViewer(const HostViewer&) = delete;
    HostViewer& operator=(const HostViewer&) = delete;

    HostViewerState& shared() { return shared_; }

    // Makes the injector and points it at the capturer's monitor; without
    // one the session runs without input (logged).
    void make_injector(const InjectorFactory& factory);
    // The host clipboard the viewer's texts go to; null = none.
    void set_clipboard(Clipboard* clipboard) { clipboard_ = clipboard; }
    // After every message received, the bytes the connection carried are
    // reported to the server link under this key (direct sessions).
    void report_to(HostLink* link, std::string lan_key);
    const std::string& lan_key() const { return lan_key_; }

    // Starts stream on a thread of its own, makes the file and command-line
    // services and runs the receive loop until the connection ends. Then the
    // connection is closed, the services freed, the stream joined and every
    // key released. An exception ends the session with Bye "host error: ...".
    void run(std::function<void()> stream, const ViewerServicesFactory& make_services,
             int32_t receive_timeout_ms);

    // Why the session ended, as logged and reported.
    const std::string& end_reason() const { return end_reason_; }
    // The connection failed under the receive (not closed by this host).
    bool receive_failed() const { return receive_failed_; }

private:
    void receive_loop();
    void handle(const Message& message);
    // One handler per message type.
    void on_input(const Message& message);
    void on_keyframe_request();
    void on_frame_ack(PayloadReader& reader);
    void on_ping(PayloadReader& reader);
    void on_bye(PayloadReader& reader);
    void on_clipboard(PayloadReader& reader);
    void on_select_monitor(PayloadReader& reader);
    void on_set_quality(PayloadReader& reader);
    void on_view_size(PayloadReader& reader);
    void on_cursor_mode(PayloadReader& reader);
    void on_service_message(const Message& message);
    // Closes, frees the services, joins the stream, releases the keys.
    void finish(std::thread& stream, const std::string& failure);

    Connection& connection_;
    const ViewerRights& rights_;
    HostViewerState shared_;

    // The rest is the receive loop's own (the worker's thread).
    std::unique_ptr<Injector> injector_;
    Clipboard* clipboard_ = nullptr;
    std::unique_ptr<ViewerServices> services_;
    HostLink* link_ = nullptr;
    std::string lan_key_;  // direct-session key at the server link; empty = not reported
    std::string end_reason_ = "viewer left";
    bool receive_failed_ = false;
    bool keys_released_ = false;  // since input was blocked
    ShownPicture input_area_;     // what the injector maps onto
};

}  // namespace remote
