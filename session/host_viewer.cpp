/*
 * Runs one admitted viewer's side on the host. run starts the stream thread and builds the file
 * and shell services, then loops on receives, handing each message by type to a handler. Handlers
 * that steer the video only set atomics in HostViewerState for the stream thread to take; input,
 * clipboard, ping and Bye are handled here, on the worker's thread. The shown picture travels the
 * other way: the stream thread publishes it with show, and on_input takes it before injecting.
 * When the loop ends, finish closes the connection, frees the services, joins the stream and
 * releases keys, in that order.
 */
#include "session/host_viewer.h"

#include <utility>

#include "session/host_detail.h"
#include "session/host_session.h"
#include "session/peer_text.h"
#include "transport/input_event.h"

namespace remote {

using host_detail::connection_bytes;
using host_detail::exception_text;

namespace {

// Runs what and logs an exception it lets out instead of passing it on.
template <typename F>
void guarded(const char* where, F&& what) {
    // Used in the destructor and in finish. An escaping exception would cut the teardown short
    // there, and from a destructor it would call std::terminate.
    try {
        what();
    } catch (...) {
        host_log("%s: %s", where, exception_text(std::current_exception()));
    }
}

}  // namespace

void HostViewerState::show(const ShownPicture& picture) {
    MutexLock lock(shown_mutex_);
    shown_ = picture;
    // The flag is set under the lock after shown_ is written. A take that sees it true therefore
    // reads this picture or a newer one.
    shown_changed_.store(true);
}

bool HostViewerState::take_shown(ShownPicture& out) {
    // The flag is cleared before locking. A show landing between the two is read now and read
    // again on the next take, but it is never lost.
    if (!shown_changed_.exchange(false)) return false;
    MutexLock lock(shown_mutex_);
    out = shown_;
    return true;
}

HostViewer::HostViewer(Connection& connection, const ViewerRights& rights)
    : connection_(connection), rights_(rights) {}

HostViewer::~HostViewer() {
    // The injector goes first; its destructor lets go of held keys and buttons. Each reset is
    // guarded on its own, so a throw from one does not skip the other.
    guarded("input", [&] { injector_.reset(); });
    guarded("capture", [&] { shared_.capturer.reset(); });
}

void HostViewer::make_injector(const InjectorFactory& factory) {
    // Reason logged when there is no factory, or when the factory returns null without filling in
    // error.
    std::string error = "no input injector";
    if (factory) injector_ = factory(error);
    if (injector_) {
        // The capturer is dereferenced here, so it must already be set. The input area starts with
        // its monitor and a zero size until a shown picture is taken.
        input_area_.area = shared_.capturer->monitor();
        injector_->set_monitor(input_area_.area);
    } else {
        host_log("input disabled: %s", error);
    }
}

void HostViewer::report_to(HostLink* link, std::string lan_key) {
    link_ = link;
    lan_key_ = std::move(lan_key);
}

void HostViewer::run(std::function<void()> stream, const ViewerServicesFactory& make_services,
                     int32_t receive_timeout_ms) {
    std::thread stream_thread;
    std::string failure;
    try {
        // The stream starts before the services and the loop. Every later path, including a throw,
        // therefore reaches finish, which joins it.
        stream_thread = std::thread(std::move(stream));
        if (make_services) services_ = make_services(connection_);
        connection_.receive_timeout_ms.store(receive_timeout_ms);
        receive_loop();
    } catch (...) {
        failure = exception_text(std::current_exception());
    }
    // Runs on both the normal and the exception path; a non-empty failure makes it send a Bye
    // first.
    finish(stream_thread, failure);
}

void HostViewer::receive_loop() {
    Message message;
    std::string error;
    while (connection_.receive(message, error)) {
        // Only direct sessions have a key. The byte count is reported after every received
        // message, before that message is handled.
        if (!lan_key_.empty() && link_ != nullptr) link_->lan_progress(lan_key_, connection_bytes(connection_));
        handle(message);
    }
    // A receive that fails after this host closed the connection (answering
    // a Bye, on the server's or the owner's word) did not lose it.
    receive_failed_ = !error.empty() && !connection_.closing.load();
    // Keeps a reason set earlier, such as a Bye's; only the default is replaced by the receive
    // error.
    if (!error.empty() && end_reason_ == "viewer left") end_reason_ = error;
}

void HostViewer::handle(const Message& message) {
    PayloadReader reader(message.payload);
    // Unknown types fall to default and are ignored.
    switch (static_cast<MessageType>(message.type)) {
    case MessageType::Input:
        on_input(message);
        break;
    case MessageType::KeyframeRequest:
        on_keyframe_request();
        break;
    case MessageType::FrameAck:
        on_frame_ack(reader);
        break;
    case MessageType::Ping:
        on_ping(reader);
        break;
    case MessageType::Bye:
        on_bye(reader);
        break;
    case MessageType::Clipboard:
        on_clipboard(reader);
        break;
    case MessageType::SelectMonitor:
        on_select_monitor(reader);
        break;
    case MessageType::SetQuality:
        on_set_quality(reader);
        break;
    case MessageType::ViewSize:
        on_view_size(reader);
        break;
    case MessageType::CursorMode:
        on_cursor_mode(reader);
        break;
    // File and shell messages are passed whole; the services read their own payloads.
    case MessageType::FileList:
    case MessageType::FileGet:
    case MessageType::FilePut:
    case MessageType::FileData:
    case MessageType::FileEnd:
    case MessageType::FileCancel:
    case MessageType::ShellOpen:
    case MessageType::ShellInput:
    case MessageType::ShellClose:
        on_service_message(message);
        break;
    default:
        break;
    }
}

// Events go to the part of the screen the viewer's video shows, scaled from
// the video's size. While input is blocked they are dropped, and held keys
// are let go once; they are let go too when the video comes to show
// another part of the screen.
void HostViewer::on_input(const Message& message) {
    // Without an injector or the control right, events are dropped without being decoded.
    if (!injector_ || !rights_.control.load()) return;
    InputEvent event;
    if (!decode_input_event(message.payload, event)) return;
    if (rights_.input_blocked.load()) {
        // Keys are released only on the first dropped event of a block. keys_released_ is cleared
        // by the next injected event, so a later block releases again.
        if (!keys_released_) {
            injector_->release_all();
            keys_released_ = true;
        }
        return;
    }
    ShownPicture shown;
    // True only when the stream published a new picture, so the injector is reconfigured only
    // then.
    if (shared_.take_shown(shown)) {
        // Only a change of area releases keys and moves the monitor; a change of size alone just
        // changes the scaling below.
        if (shown.area != input_area_.area) {
            injector_->release_all();
            injector_->set_monitor(shown.area);
        }
        input_area_ = shown;
    }
    injector_->inject(event, static_cast<uint32_t>(input_area_.width), static_cast<uint32_t>(input_area_.height));
    keys_released_ = false;
}

// Only flags the stream thread, which makes the keyframe.
void HostViewer::on_keyframe_request() { shared_.keyframe_wanted.store(true); }

void HostViewer::on_frame_ack(PayloadReader& reader) {
    const uint32_t frame = reader.get_u32();
    // A payload too short for the frame number leaves reader.ok false, and the ack is dropped.
    if (reader.ok) raise_acked_frame(shared_.acked_frame, frame);
}

void HostViewer::on_ping(PayloadReader& reader) {
    const uint64_t value = reader.get_u64();
    // The Pong echoes the viewer's value, then this host's now_us.
    connection_.send(MessageType::Pong, PayloadWriter().put_u64(value).put_u64(static_cast<uint64_t>(now_us())).bytes);
}

void HostViewer::on_bye(PayloadReader& reader) {
    // The reason is cleaned and cut to kMaxPeerReasonBytes. Closing makes the next receive fail,
    // which ends the loop without counting as a lost connection.
    end_reason_ = clean_peer_text(reader.get_string(), kMaxPeerReasonBytes);
    connection_.close();
}

void HostViewer::on_clipboard(PayloadReader& reader) {
    const uint8_t format = reader.get_u8();
    // Only format 1 up to kMaxClipboardText bytes is accepted. Everything after the format byte is
    // the text, taken as it stands.
    if (clipboard_ != nullptr && rights_.clipboard.load() && format == 1 && reader.ok &&
        reader.remaining() <= kMaxClipboardText) {
        clipboard_->set_text(std::string(reinterpret_cast<const char*>(reader.data + reader.pos), reader.remaining()));
    }
}

void HostViewer::on_select_monitor(PayloadReader& reader) {
    const uint8_t index = reader.get_u8();
    // 255 becomes -1 (all monitors). Any other index is stored as is, replacing a request the
    // stream has not taken yet.
    if (reader.ok) shared_.monitor_request.store(index == 255 ? -1 : index);
}

void HostViewer::on_set_quality(PayloadReader& reader) {
    const uint8_t preset = reader.get_u8();
    const uint8_t rate = reader.get_u8();
    // A preset above 2 drops the whole request, rate included.
    if (reader.ok && preset <= 2) {
        shared_.rate_request.store(rate);
        shared_.preset_request.store(preset);
    }
}

void HostViewer::on_view_size(PayloadReader& reader) {
    const int32_t width = reader.get_u16();
    const int32_t height = reader.get_u16();
    // A size equal to the stored one raises no change flag, so a repeated ViewSize does not make
    // the stream react again.
    if (reader.ok && (width != shared_.view_width.load() || height != shared_.view_height.load())) {
        shared_.view_width.store(width);
        shared_.view_height.store(height);
        shared_.view_changed.store(true);
    }
}

void HostViewer::on_cursor_mode(PayloadReader& reader) {
    const uint8_t mode = reader.get_u8();
    // Any mode other than 1 means the host draws the cursor.
    if (reader.ok) shared_.viewer_draws_cursor.store(mode == 1);
}

void HostViewer::on_service_message(const Message& message) {
    if (!services_) return;
    // Uses the same conditions as injecting input, so blocking input also stops file and shell
    // requests. The services still get the message, so they can refuse it.
    const bool allowed = injector_ && rights_.control.load() && !rights_.input_blocked.load();
    services_->handle(message, allowed);
}

void HostViewer::finish(std::thread& stream, const std::string& failure) {
    const std::string& peer = connection_.peer_address;
    if (!failure.empty()) {
        host_log("%s: host error: %s", peer, failure);
        end_reason_ = "host error: " + failure;
        // The Bye carrying the reason goes out before the close.
        host_detail::send_bye(connection_, end_reason_);
    }
    // Closing comes first. The services are freed while the stream thread still runs, and only
    // then is that thread joined.
    connection_.close();
    guarded("file and shell services", [&] { services_.reset(); });
    if (stream.joinable()) stream.join();
    // Keys are released last, once the stream has stopped.
    if (injector_) guarded("input", [&] { injector_->release_all(); });
    host_log("%s disconnected: %s", peer, end_reason_);
}

}  // namespace remote
