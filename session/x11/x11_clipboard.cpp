// The host clipboard on X11: the CLIPBOARD selection, served and read by an
// unmapped window on a thread and connection of its own. Text passes through
// byte for byte as UTF8_STRING (STRING is Latin-1 by definition and is
// converted); large texts go in INCR chunks in both directions.
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "session/x11/x11_display.h"
#include "session/x11/x11_keys.h"
#include "session/x11/x11_layer.h"
#include "transport/mutex.h"

namespace remote {

namespace {

// Texts above this size are sent in INCR chunks of kChunk bytes.
constexpr size_t kIncrThreshold = 256 * 1024;
constexpr size_t kChunk = 64 * 1024;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string latin1_to_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string utf8_to_latin1(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : utf8_to_utf32(text)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(ClipboardChange on_change, const X11ClipboardWaits& waits)
        : on_change_(std::move(on_change)), waits_(waits) {}
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    bool start(const std::string& display_name);
    void set_text(const std::string& text) override;

private:
    enum class Reading { Idle, Converting, Chunks };

    // One chunked answer to another client.
    struct Outgoing {
        Window requestor = 0;
        Atom property = 0;
        Atom type = 0;
        std::string data;
        size_t offset = 0;
        int64_t deadline = 0;
    };

    bool set_up(const std::string& display_name);
    void run();
    void loop();
    void dispatch(XEvent& event);
    void take_ownership(const std::string& text);
    Time server_time();
    void answer(const XSelectionRequestEvent& request);
    bool put_data(Window requestor, Atom property, Atom type, const std::string& data);
    void send_next_chunk(Window requestor, Atom property);
    void start_reading(Time time);
    void on_selection_notify(const XSelectionEvent& event);
    void on_chunk();
    void finish_reading(bool ok);
    void expire(int64_t now);
    int next_timeout(int64_t now) const;

    ClipboardChange on_change_;
    const X11ClipboardWaits waits_;
    std::thread thread_;
    x11::FdOwner wake_fd_;  // eventfd that wakes the clipboard thread

    // Guards ready_, started_, stop_ and pending_, the hand-over between the
    // owner's threads and the clipboard thread; ready_cv_ is waited on with it.
    Mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ GUARDED_BY(mutex_) = false;
    bool started_ GUARDED_BY(mutex_) = false;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::string pending_ GUARDED_BY(mutex_);

    // Everything below belongs to the clipboard thread.
    x11::DisplayOwner display_;
    Window window_ = 0;
    int fixes_event_ = 0;
    Atom clipboard_ = 0;
    Atom targets_ = 0;
    Atom utf8_ = 0;
    Atom text_ = 0;
    Atom incr_ = 0;
    Atom timestamp_ = 0;
    // Each reading takes the next of these properties, so that an owner
    // still writing the chunks of an abandoned reading cannot mix them into
    // the next one.
    Atom read_properties_[4] = {};
    size_t read_round_ = 0;
    Atom read_property_ = 0;
    Atom time_property_ = 0;

    std::string last_;   // text last reported or last written
    std::string owned_;  // text served while this window owns CLIPBOARD
    bool owner_ = false;
    Time owned_since_ = CurrentTime;
    std::vector<Outgoing> outgoing_;

    Reading reading_ = Reading::Idle;
    Atom read_target_ = 0;
    Atom read_type_ = 0;  // type of the text received
    Time read_time_ = CurrentTime;
    int64_t read_deadline_ = 0;
    size_t read_announced_ = 0;  // smallest size an INCR owner announced
    bool read_again_ = false;
    std::string incoming_;
};

X11Clipboard::~X11Clipboard() {
    {
        MutexLock lock(mutex_);
        stop_ = true;
    }
    if (wake_fd_.valid()) {
        const uint64_t one = 1;
        ssize_t ignored = write(wake_fd_.get(), &one, sizeof(one));
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
}

bool X11Clipboard::start(const std::string& display_name) {
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_.valid()) return false;
    try {
        thread_ = std::thread([this, display_name] {
            bool ok = false;
            try {
                ok = set_up(display_name);
            } catch (...) {
                ok = false;
            }
            {
                MutexLock lock(mutex_);
                started_ = ok;
                ready_ = true;
            }
            ready_cv_.notify_all();
            if (ok) run();
        });
    } catch (...) {
        return false;
    }
    MutexLock lock(mutex_);
    ready_cv_.wait(lock.unique_lock(), [this]() REQUIRES(mutex_) { return ready_; });
    return started_;
}

bool X11Clipboard::set_up(const std::string& display_name) {
    std::string error;
    display_.reset(x11::open_display(display_name, error));
    if (!display_) return false;
    int event_base = 0;
    int error_base = 0;
    if (!x11::has_extension(display_, "XFIXES") || !XFixesQueryExtension(display_, &event_base, &error_base)) {
        display_.reset();
        return false;
    }
    int major = 5;
    int minor = 0;
    XFixesQueryVersion(display_, &major, &minor);
    fixes_event_ = event_base;

    const char* names[] = {"CLIPBOARD",           "TARGETS",           "UTF8_STRING",         "TEXT",
                           "INCR",                "TIMESTAMP",         "QEV_CLIPBOARD_DATA0", "QEV_CLIPBOARD_TIME",
                           "QEV_CLIPBOARD_DATA1", "QEV_CLIPBOARD_DATA2", "QEV_CLIPBOARD_DATA3"};
    Atom atoms[11] = {};
    XInternAtoms(display_, const_cast<char**>(names), 11, False, atoms);
    clipboard_ = atoms[0];
    targets_ = atoms[1];
    utf8_ = atoms[2];
    text_ = atoms[3];
    incr_ = atoms[4];
    timestamp_ = atoms[5];
    time_property_ = atoms[7];
    read_properties_[0] = atoms[6];
    read_properties_[1] = atoms[8];
    read_properties_[2] = atoms[9];
    read_properties_[3] = atoms[10];
    read_property_ = read_properties_[0];

    x11::ErrorTrap trap(display_);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_.get()), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    XFixesSelectSelectionInput(display_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    if (!trap.finish() || !window_) {
        display_.reset();
        return false;
    }
    return true;
}

void X11Clipboard::set_text(const std::string& text) {
    {
        MutexLock lock(mutex_);
        pending_ = text;
    }
    const uint64_t one = 1;
    ssize_t ignored = write(wake_fd_.get(), &one, sizeof(one));
    (void)ignored;
}

void X11Clipboard::run() {
    try {
        loop();
    } catch (...) {
        // A failure (such as running out of memory) ends the clipboard's
        // work; the owner still joins the thread as usual.
    }
    if (!x11::display_lost(display_)) XDestroyWindow(display_, window_);
    display_.reset();
}

void X11Clipboard::loop() {
    for (;;) {
        while (!x11::display_lost(display_) && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            dispatch(event);
        }
        std::string text;
        {
            MutexLock lock(mutex_);
            if (stop_) return;
            text.swap(pending_);
        }
        const bool lost = x11::display_lost(display_);
        // An empty text means an earlier wake-up already wrote the latest one.
        if (!text.empty() && !lost) {
            take_ownership(text);
            continue;
        }
        const int64_t now = now_ms();
        expire(now);
        if (x11::wait_for_events(display_, wake_fd_.get(), lost ? -1 : next_timeout(now)) == x11::WaitEnd::Other) {
            uint64_t count = 0;
            ssize_t ignored = read(wake_fd_.get(), &count, sizeof(count));
            (void)ignored;
        }
    }
}

int X11Clipboard::next_timeout(int64_t now) const {
    int64_t nearest = -1;
    if (reading_ != Reading::Idle) nearest = read_deadline_;
    for (const Outgoing& o : outgoing_) {
        if (nearest < 0 || o.deadline < nearest) nearest = o.deadline;
    }
    if (nearest < 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(nearest - now + 1, 0, INT_MAX));
}

void X11Clipboard::expire(int64_t now) {
    if (reading_ != Reading::Idle && now >= read_deadline_) finish_reading(false);
    outgoing_.erase(std::remove_if(outgoing_.begin(), outgoing_.end(),
                                   [now](const Outgoing& o) { return now >= o.deadline; }),
                    outgoing_.end());
}

void X11Clipboard::dispatch(XEvent& event) {
    if (event.type == fixes_event_ + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        // Our own writes and a vanished owner are no new text, nor is a
        // notice that was overtaken by our own write.
        if (notify.selection == clipboard_ && notify.owner != window_ && notify.owner != None &&
            !(owner_ && XGetSelectionOwner(display_, clipboard_) == window_)) {
            start_reading(notify.selection_timestamp);
        }
        return;
    }
    switch (event.type) {
        case SelectionRequest:
            answer(event.xselectionrequest);
            break;
        case SelectionClear:
            // A notice that was overtaken by our taking the clipboard again
            // is ignored.
            if (event.xselectionclear.selection == clipboard_ && XGetSelectionOwner(display_, clipboard_) != window_) {
                owner_ = false;
                owned_.clear();
            }
            break;
        case SelectionNotify:
            on_selection_notify(event.xselection);
            break;
        case PropertyNotify:
            if (event.xproperty.window == window_) {
                if (event.xproperty.atom == read_property_ && event.xproperty.state == PropertyNewValue &&
                    reading_ == Reading::Chunks) {
                    on_chunk();
                }
            } else if (event.xproperty.state == PropertyDelete) {
                send_next_chunk(event.xproperty.window, event.xproperty.atom);
            }
            break;
        default:
            break;
    }
}

// A server timestamp for taking the selection: the time of a property change
// on our own window. Its notice comes before the answer to the round trip,
// so it is in the queue once XSync returns.
Time X11Clipboard::server_time() {
    XChangeProperty(display_, window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    if (x11::display_lost(display_)) return CurrentTime;
    XSync(display_, False);
    struct Match {
        static Bool is_time(Display*, XEvent* event, XPointer arg) {
            const auto* self = reinterpret_cast<const X11Clipboard*>(arg);
            return event->type == PropertyNotify && event->xproperty.window == self->window_ &&
                   event->xproperty.atom == self->time_property_;
        }
    };
    XEvent event;
    if (!x11::display_lost(display_) &&
        XCheckIfEvent(display_, &event, Match::is_time, reinterpret_cast<XPointer>(this))) {
        return event.xproperty.time;
    }
    return CurrentTime;
}

void X11Clipboard::take_ownership(const std::string& text) {
    last_ = text;  // so that this text is not reported when it comes back
    owned_ = text;
    // A reading still under way would only bring back the text this write
    // replaces.
    reading_ = Reading::Idle;
    read_again_ = false;
    incoming_.clear();
    const Time time = server_time();
    if (x11::display_lost(display_)) return;
    XSetSelectionOwner(display_, clipboard_, window_, time);
    owner_ = XGetSelectionOwner(display_, clipboard_) == window_;
    owned_since_ = time;
    if (!owner_) owned_.clear();
}

bool X11Clipboard::put_data(Window requestor, Atom property, Atom type, const std::string& data) {
    if (data.size() <= kIncrThreshold) {
        XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        return true;
    }
    // The requestor deletes the INCR property to ask for each chunk; the
    // last chunk is followed by an empty one.
    XSelectInput(display_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    const auto same = [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; };
    outgoing_.erase(std::remove_if(outgoing_.begin(), outgoing_.end(), same), outgoing_.end());
    Outgoing transfer;
    transfer.requestor = requestor;
    transfer.property = property;
    transfer.type = type;
    transfer.data = data;
    transfer.deadline = now_ms() + waits_.send_ms;
    outgoing_.push_back(std::move(transfer));
    return true;
}

void X11Clipboard::send_next_chunk(Window requestor, Atom property) {
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                           [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    if (it == outgoing_.end()) return;
    const size_t size = std::min(kChunk, it->data.size() - it->offset);
    XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(size));
    it->offset += size;
    it->deadline = now_ms() + waits_.send_ms;
    if (size == 0) {
        outgoing_.erase(it);
        const bool more = std::any_of(outgoing_.begin(), outgoing_.end(),
                                      [&](const Outgoing& o) { return o.requestor == requestor; });
        if (!more) XSelectInput(display_, requestor, NoEventMask);
    }
}

void X11Clipboard::answer(const XSelectionRequestEvent& request) {
    // A requestor that went away meanwhile makes these requests fail; that
    // concerns nobody, so the errors end with the trap.
    x11::ErrorTrap trap(display_);
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Clients from before the property field was used leave it empty.
    const Atom property = request.property != None ? request.property : request.target;
    if (owner_ && request.selection == clipboard_) {
        if (request.target == targets_) {
            const Atom list[] = {targets_, timestamp_, utf8_, text_, XA_STRING};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 5);
            reply.xselection.property = property;
        } else if (request.target == timestamp_) {
            const long time = static_cast<long>(owned_since_);
            XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            reply.xselection.property = property;
        } else if (request.target == utf8_ || request.target == text_) {
            if (put_data(request.requestor, property, utf8_, owned_)) reply.xselection.property = property;
        } else if (request.target == XA_STRING) {
            if (put_data(request.requestor, property, XA_STRING, utf8_to_latin1(owned_))) {
                reply.xselection.property = property;
            }
        }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
}

void X11Clipboard::start_reading(Time time) {
    if (reading_ != Reading::Idle) {
        read_again_ = true;
        return;
    }
    read_target_ = utf8_;
    read_type_ = None;
    read_time_ = time;
    read_announced_ = 0;
    incoming_.clear();
    read_property_ = read_properties_[++read_round_ % 4];
    XDeleteProperty(display_, window_, read_property_);
    XConvertSelection(display_, clipboard_, utf8_, read_property_, window_, time);
    reading_ = Reading::Converting;
    read_deadline_ = now_ms() + waits_.read_ms;
}

void X11Clipboard::on_selection_notify(const XSelectionEvent& event) {
    // Owners answer with the time of the request (some with none).
    const bool time_matches = read_time_ == CurrentTime || event.time == read_time_ || event.time == CurrentTime;
    if (reading_ != Reading::Converting || event.requestor != window_ || event.selection != clipboard_ ||
        event.target != read_target_ || !time_matches) {
        return;  // not the answer to the request under way
    }
    if (event.property == None) {
        if (read_target_ == utf8_) {
            // The owner has no UTF-8: ask for Latin-1 text.
            read_target_ = XA_STRING;
            XConvertSelection(display_, clipboard_, XA_STRING, read_property_, window_, read_time_);
            read_deadline_ = now_ms() + waits_.read_ms;
            return;
        }
        finish_reading(false);
        return;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Size and type first, so that no oversized text is read at all.
    if (XGetWindowProperty(display_, window_, read_property_, 0, 0, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success) {
        finish_reading(false);
        return;
    }
    if (data) XFree(data);
    if (type == incr_) {
        // The INCR value is the text's smallest size: a text that is too
        // large is not read at all (the property stays, so no chunk comes).
        long* size_hint = nullptr;
        unsigned long hint_items = 0;
        if (XGetWindowProperty(display_, window_, read_property_, 0, 1, False, incr_, &type, &format, &hint_items,
                               &after, reinterpret_cast<unsigned char**>(&size_hint)) == Success &&
            size_hint) {
            const bool have_size = hint_items == 1 && format == 32;
            const unsigned long announced = have_size ? static_cast<unsigned long>(*size_hint) : 0;
            const bool too_large = announced > kMaxClipboardText;
            XFree(size_hint);
            read_announced_ = announced;
            if (too_large) {
                finish_reading(false);
                return;
            }
        }
        // Chunks follow, each announced by a new value of the property.
        XDeleteProperty(display_, window_, read_property_);
        reading_ = Reading::Chunks;
        read_deadline_ = now_ms() + waits_.read_ms;
        return;
    }
    if (after > kMaxClipboardText || format != 8) {
        XDeleteProperty(display_, window_, read_property_);
        finish_reading(false);
        return;
    }
    data = nullptr;
    if (XGetWindowProperty(display_, window_, read_property_, 0, static_cast<long>((after + 3) / 4), True,
                           AnyPropertyType, &type, &format, &items, &after, &data) != Success) {
        finish_reading(false);
        return;
    }
    if (data) {
        incoming_.assign(reinterpret_cast<const char*>(data), items);
        XFree(data);
    }
    read_type_ = type;
    finish_reading(true);
}

void X11Clipboard::on_chunk() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Read at most what still fits under the limit, plus a little to notice
    // an overflow; delete the property to ask for the next chunk.
    const long room = static_cast<long>((kMaxClipboardText - std::min(incoming_.size(), kMaxClipboardText)) / 4 + 2);
    if (XGetWindowProperty(display_, window_, read_property_, 0, room, True, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success) {
        finish_reading(false);
        return;
    }
    const size_t bytes = items * static_cast<size_t>(format / 8);
    if (data && format == 8) incoming_.append(reinterpret_cast<const char*>(data), bytes);
    if (items > 0) read_type_ = type;
    if (data) XFree(data);
    read_deadline_ = now_ms() + waits_.read_ms;
    if (after > 0 || incoming_.size() > kMaxClipboardText || (format != 8 && items > 0)) {
        finish_reading(false);
        return;
    }
    // The empty chunk ends the transfer; one that ends before the size the
    // owner announced lost part of the text.
    if (items == 0) finish_reading(incoming_.size() >= read_announced_);
}

void X11Clipboard::finish_reading(bool ok) {
    reading_ = Reading::Idle;
    std::string text;
    text.swap(incoming_);
    // Owners may answer with another type than the one asked for; STRING
    // is Latin-1 whatever was asked.
    if (ok && read_type_ == XA_STRING) text = latin1_to_utf8(text);
    if (ok && !text.empty() && text.size() <= kMaxClipboardText && text != last_) {
        last_ = text;
        if (on_change_) {
            try {
                on_change_(text);
            } catch (...) {
                // The owner's callback failed for this text; the clipboard goes on.
            }
        }
    }
    if (read_again_) {
        read_again_ = false;
        start_reading(CurrentTime);
    }
}

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard(const std::string& display_name, ClipboardChange on_change,
                                              std::string& error, const X11ClipboardWaits& waits) {
    auto clipboard = std::make_unique<X11Clipboard>(std::move(on_change), waits);
    if (!clipboard->start(display_name)) {
        error = "cannot create the clipboard window";
        return nullptr;
    }
    return clipboard;
}

std::unique_ptr<Clipboard> make_x11_clipboard(const std::string& display_name, ClipboardChange on_change,
                                              std::string& error) {
    return make_x11_clipboard(display_name, std::move(on_change), error, X11ClipboardWaits{});
}

std::unique_ptr<Clipboard> make_x11_clipboard(ClipboardChange on_change, std::string& error) {
    return make_x11_clipboard(std::string(), std::move(on_change), error);
}

}  // namespace remote
