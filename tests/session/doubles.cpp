/*
 * Test doubles for a remote session: a fake screen whose capturers draw a picture with black and
 * white blocks for a frame counter and a monitor tag, an injector that records input, and an
 * in-memory clipboard. Each double writes into a record (FakeScreen, InputRecord, ClipboardRecord)
 * that the test shares through a shared_ptr. The factory functions return lambdas that build one
 * object per session, and these objects update the record under its mutex and notify its condition
 * variable. Tests set failures on the record and then poll its accessors with the wait helpers.
 * read_marks decodes the blocks from a decoded picture so await_picture can check what the viewer
 * received, and HostLog gathers host log lines through a global observer.
 */
#include "tests/session/doubles.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "session/host_session.h"
#include "session/viewer_session.h"
#include "transport/socket.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace remote::test {

namespace {

constexpr uint8_t kWhite = 255;
constexpr uint8_t kBlack = 0;

// Fills the block (bx, by) of a BGRX picture, clipped to the picture.
void fill_block(std::vector<uint8_t>& pixels, int width, int height, int bx, int by, uint8_t value) {
    // Block (bx, by) covers kMarkBlock pixels from bx * kMarkBlock, and the same along y. The
    // min() bounds clip blocks at the edge of a small picture, and a block wholly outside the
    // picture writes nothing.
    const int x0 = bx * kMarkBlock;
    const int y0 = by * kMarkBlock;
    for (int y = y0; y < std::min(y0 + kMarkBlock, height); ++y)
        for (int x = x0; x < std::min(x0 + kMarkBlock, width); ++x) {
            // The buffer is packed at 4 bytes per pixel with a stride of width * 4, which matches
            // what FakeCapturer::grab reports.
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = p[1] = p[2] = value;
            p[3] = 255;
        }
}

// Polls check() (called without the record's lock, so it may use the
// record's accessors) whenever the record changes, at least every 20 ms.
bool wait_check(std::mutex& mutex, std::condition_variable& cv, int timeout_ms, const std::function<bool()>& check) {
    // check() runs before the lock is taken because the accessors it calls lock the same mutex,
    // and std::mutex is not recursive. The 20 ms cap also catches a change whose notify_all fired
    // between check() and wait_for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (check()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
}

}  // namespace

PictureMarks read_marks(const uint8_t* pixels, int stride, int width, int height, int bytes_per_pixel,
                        int source_width, int source_height) {
    PictureMarks marks;
    // Block positions are laid out in source-picture coordinates and scaled to the picture being
    // read. For example, a source 320 wide read at 160 wide gives sx 0.5, so a block centre at x
    // 40 is sampled at x 20.
    const double sx = source_width > 0 ? static_cast<double>(width) / source_width : 1.0;
    const double sy = source_height > 0 ? static_cast<double>(height) / source_height : 1.0;
    auto bit = [&](int bx, int by, bool& ok) {
        // Only the centre of each block is sampled, which tolerates scaling and blur at block
        // edges.
        const int x = static_cast<int>((bx * kMarkBlock + kMarkBlock / 2) * sx);
        const int y = static_cast<int>((by * kMarkBlock + kMarkBlock / 2) * sy);
        if (x >= width || y >= height) {
            ok = false;
            return 0;
        }
        const uint8_t* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * bytes_per_pixel;
        // With one byte per pixel the byte itself is the brightness. Otherwise the first three
        // channels are averaged, and 128 or more reads as a 1 bit.
        const int value = bytes_per_pixel >= 3 ? (p[0] + p[1] + p[2]) / 3 : p[0];
        return value >= 128 ? 1 : 0;
    };
    bool ok = true;
    // Blocks (4, 2) white and (5, 2) black are a fixed marker. Without it, or when a sample falls
    // outside the picture, the default-constructed marks are returned. An out-of-range bit()
    // returns 0, so the (4, 2) test already fails in that case.
    if (bit(4, 2, ok) != 1 || bit(5, 2, ok) != 0 || !ok) return marks;
    int64_t counter = 0;
    // Counter bits run eight to a row, least significant first, so bit 10 is read from block (2,
    // 1).
    for (int i = 0; i < kCounterBits; ++i) counter |= static_cast<int64_t>(bit(i % 8, i / 8, ok)) << i;
    int tag = 0;
    // Tag bits sit on row 2 from column 0, the same row as the marker.
    for (int i = 0; i < kTagBits; ++i) tag |= bit(i, 2, ok) << i;
    // A partial read never reaches the result: if any counter or tag block fell outside the
    // picture, the defaults are returned.
    if (!ok) return marks;
    marks.counter = counter;
    marks.tag = tag;
    return marks;
}

Monitor make_monitor(int32_t x, int32_t y, int32_t width, int32_t height, bool primary, std::string name) {
    Monitor m;
    m.x = x;
    m.y = y;
    m.width = width;
    m.height = height;
    m.primary = primary;
    m.name = std::move(name);
    return m;
}

// ---------------------------------------------------------------------------
// FakeScreen

FakeScreen::FakeScreen(std::vector<Monitor> monitors) : monitors_(std::move(monitors)) {
    // With no monitors given, the screen gets one primary 320x240 monitor.
    if (monitors_.empty()) monitors_.push_back(make_monitor(0, 0, 320, 240, true, "FAKE1"));
}

void FakeScreen::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard<std::mutex> lock(mutex_);
    monitors_ = std::move(monitors);
}
void FakeScreen::set_advancing(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    advancing_ = on;
}
void FakeScreen::set_change_hints(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    change_hints_ = on;
}
void FakeScreen::fail_first_grabs(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_ = count;
}
void FakeScreen::set_failing(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = on;
}
void FakeScreen::fail_for_us(int64_t duration_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This stores an absolute deadline, and grab() fails while now_us() is before it.
    failing_until_us_ = now_us() + duration_us;
}
void FakeScreen::set_grab_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    grab_error_ = text;
}
void FakeScreen::set_cursor(const CursorImage& cursor) {
    std::lock_guard<std::mutex> lock(mutex_);
    cursor_ = cursor;
}
void FakeScreen::fail_factory(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    factory_error_ = error;
}
void FakeScreen::set_factory_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    factory_hook_ = std::move(hook);
}

uint32_t FakeScreen::counter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counter_;
}
int FakeScreen::grabs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return grabs_;
}
int FakeScreen::failed_grabs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_grabs_;
}
int FakeScreen::capturers_made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
}
int FakeScreen::capturers_alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_;
}
bool FakeScreen::draw_cursor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return draw_cursor_;
}
int FakeScreen::selected_index() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return selected_;
}
std::vector<int> FakeScreen::selections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return selections_;
}
bool FakeScreen::wait_until(const std::function<bool()>& check, int timeout_ms) const {
    // All waits share changed_, which every capturer call notifies after it changes the screen's
    // state.
    return wait_check(mutex_, changed_, timeout_ms, check);
}
bool FakeScreen::wait_for_grabs(int count, int timeout_ms) const {
    return wait_until([&] { return grabs() >= count; }, timeout_ms);
}
bool FakeScreen::wait_for_failed_grabs(int count, int timeout_ms) const {
    return wait_until([&] { return failed_grabs() >= count; }, timeout_ms);
}

class FakeCapturer : public Capturer {
public:
    // A non-empty factory error makes every create fail until it is set back to empty.
    static std::unique_ptr<Capturer> create(const std::shared_ptr<FakeScreen>& screen, std::string& error) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(screen->mutex_);
            hook = screen->factory_hook_;
            if (!screen->factory_error_.empty()) {
                error = screen->factory_error_;
                return nullptr;
            }
        }
        // The hook is copied under the lock but run after it is released, so the hook may call
        // FakeScreen setters, which lock mutex_, without deadlocking.
        if (hook) hook();
        return std::make_unique<FakeCapturer>(screen);
    }

    // The capturer keeps its own copy of the monitor list and starts on the first primary monitor,
    // or on index 0 if none is primary. Each new capturer sets draw_cursor_ back to true.
    explicit FakeCapturer(std::shared_ptr<FakeScreen> screen) : screen_(std::move(screen)) {
        std::lock_guard<std::mutex> lock(screen_->mutex_);
        monitors_ = screen_->monitors_;
        index_ = 0;
        for (size_t i = 0; i < monitors_.size(); ++i)
            if (monitors_[i].primary) {
                index_ = static_cast<int>(i);
                break;
            }
        ++screen_->made_;
        ++screen_->alive_;
        screen_->draw_cursor_ = true;
        screen_->selected_ = index_;
        screen_->changed_.notify_all();
    }
    ~FakeCapturer() override {
        std::lock_guard<std::mutex> lock(screen_->mutex_);
        --screen_->alive_;
        screen_->changed_.notify_all();
    }

    bool grab(CaptureFrame& out, std::string& error) override {
        std::lock_guard<std::mutex> lock(screen_->mutex_);
        FakeScreen& s = *screen_;
        // A zero deadline means no failure window.
        const bool window = s.failing_until_us_ != 0 && now_us() < s.failing_until_us_;
        // Any of three things makes a grab fail: a countdown of failures, a persistent failing
        // flag, or the time window. Only the countdown is used up by a failure.
        if (s.fail_next_ > 0 || s.failing_ || window) {
            if (s.fail_next_ > 0) --s.fail_next_;
            ++s.failed_grabs_;
            error = s.grab_error_;
            s.changed_.notify_all();
            return false;
        }
        // grabs_ counts successful grabs across all capturers of this screen. So even when
        // advancing is off, the very first successful grab bumps the shared counter, which makes
        // the first picture carry a nonzero counter.
        if (s.advancing_ || s.grabs_ == 0) ++s.counter_;
        const uint32_t counter = s.counter_;
        const Monitor shown = monitor();
        // A zero-size monitor is clamped to 1x1 so the pixel buffer is never empty.
        const int w = std::max(shown.width, 1);
        const int h = std::max(shown.height, 1);
        // Tag 0 means the whole screen (index -1), and monitor index n gets tag n + 1. For
        // example, index 1 gives tag 2.
        const int tag = index_ < 0 ? 0 : index_ + 1;
        bool changed = first_;
        // A change of size or monitor rebuilds the whole picture. Otherwise only the counter
        // blocks are redrawn when the counter moves.
        if (w != width_ || h != height_ || tag != tag_) {
            width_ = w;
            height_ = h;
            tag_ = tag;
            pixels_.assign(static_cast<size_t>(w) * h * 4, 0);
            // The background grey depends on the tag, so different monitors look different. Tag 2
            // gives 96 + 48 = 144, and tags span 96 to 216.
            const uint8_t grey = static_cast<uint8_t>(96 + 24 * (tag % 6));
            for (size_t i = 0; i < pixels_.size(); i += 4) {
                pixels_[i] = pixels_[i + 1] = pixels_[i + 2] = grey;
                pixels_[i + 3] = 255;
            }
            for (int i = 0; i < kTagBits; ++i) fill_block(pixels_, w, h, i, 2, (tag >> i) & 1 ? kWhite : kBlack);
            fill_block(pixels_, w, h, 4, 2, kWhite);
            fill_block(pixels_, w, h, 5, 2, kBlack);
            // The bitwise complement never equals counter, so the counter blocks are always drawn
            // into the freshly built buffer.
            drawn_counter_ = ~counter;  // forces the counter blocks below
            changed = true;
        }
        if (counter != drawn_counter_) {
            for (int i = 0; i < kCounterBits; ++i)
                fill_block(pixels_, w, h, i % 8, i / 8, (counter >> i) & 1 ? kWhite : kBlack);
            drawn_counter_ = counter;
            changed = true;
        }
        first_ = false;
        // cursor() returns the cursor as it was at the last successful grab, not the screen's
        // current one.
        cursor_ = s.cursor_;
        ++s.grabs_;
        s.changed_.notify_all();
        // out.pixels points into this capturer's buffer. A size or tag change reallocates the
        // buffer, and destroying the capturer frees it.
        out.pixels = pixels_.data();
        out.width = w;
        out.height = h;
        out.stride = w * 4;
        // Dirty hints are written only when enabled, and then are 1 for the first grab, a rebuild
        // or a counter change. Otherwise out.dirty keeps the caller's value.
        if (s.change_hints_) out.dirty = changed ? 1 : 0;
        return true;
    }

    void set_draw_cursor(bool on) override {
        std::lock_guard<std::mutex> lock(screen_->mutex_);
        screen_->draw_cursor_ = on;
        screen_->changed_.notify_all();
    }

    const CursorImage& cursor() const override { return cursor_; }

    std::vector<Monitor> monitors() const override { return monitors_; }

    // Every attempt, including failed ones, is appended to selections_. The monitor list is
    // refreshed from the screen, so a set_monitors call takes effect at the next selection.
    bool select_monitor(int index, std::string& error) override {
        std::lock_guard<std::mutex> lock(screen_->mutex_);
        screen_->selections_.push_back(index);
        monitors_ = screen_->monitors_;
        if (index >= static_cast<int>(monitors_.size())) {
            error = "no such monitor";
            screen_->changed_.notify_all();
            return false;
        }
        // Any negative index means the whole screen. A failed selection keeps the previous index.
        index_ = index < 0 ? -1 : index;
        screen_->selected_ = index_;
        screen_->changed_.notify_all();
        return true;
    }

    int monitor_index() const override { return index_; }

    // For example, monitors (0, 0, 1920x1080) and (1920, 0, 1280x1024) give a box at (0, 0) of
    // 3200x1080.
    Monitor monitor() const override {
        if (index_ >= 0 && index_ < static_cast<int>(monitors_.size())) return monitors_[index_];
        // The whole screen: the box around every monitor.
        Monitor all;
        all.name = "all";
        // With no monitors, the result keeps Monitor's default geometry, and grab() still clamps
        // it to at least 1x1.
        if (monitors_.empty()) return all;
        int32_t left = monitors_[0].x, top = monitors_[0].y;
        int32_t right = left + monitors_[0].width, bottom = top + monitors_[0].height;
        for (const Monitor& m : monitors_) {
            left = std::min(left, m.x);
            top = std::min(top, m.y);
            right = std::max(right, m.x + m.width);
            bottom = std::max(bottom, m.y + m.height);
        }
        all.x = left;
        all.y = top;
        all.width = right - left;
        all.height = bottom - top;
        return all;
    }

private:
    std::shared_ptr<FakeScreen> screen_;
    std::vector<Monitor> monitors_;
    int index_ = 0;
    CursorImage cursor_;
    std::vector<uint8_t> pixels_;
    int width_ = 0;
    int height_ = 0;
    int tag_ = -1;
    uint32_t drawn_counter_ = 0;
    bool first_ = true;
};

CapturerFactory fake_capturer_factory(std::shared_ptr<FakeScreen> screen) {
    // The lambda holds the shared_ptr, so the screen outlives every capturer it makes.
    return [screen](std::string& error) { return FakeCapturer::create(screen, error); };
}

// ---------------------------------------------------------------------------
// Recording injector

std::vector<InjectedEvent> InputRecord::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}
size_t InputRecord::event_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}
int InputRecord::release_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
}
std::vector<Monitor> InputRecord::monitors_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return monitors_;
}
int InputRecord::injectors_made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
}
int InputRecord::injectors_alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_;
}
bool InputRecord::wait_until(const std::function<bool()>& check, int timeout_ms) const {
    return wait_check(mutex_, changed_, timeout_ms, check);
}
bool InputRecord::wait_for_events(size_t count, int timeout_ms) const {
    return wait_until([&] { return event_count() >= count; }, timeout_ms);
}
bool InputRecord::wait_for_releases(int count, int timeout_ms) const {
    return wait_until([&] { return release_calls() >= count; }, timeout_ms);
}
void InputRecord::fail_factory(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    factory_error_ = error;
}
void InputRecord::throw_on_inject(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    throw_text_ = what;
}

class RecordingInjector : public Injector {
public:
    // As with the other factories, a non-empty error makes each create fail until it is cleared.
    static std::unique_ptr<Injector> create(const std::shared_ptr<InputRecord>& record, std::string& error) {
        {
            std::lock_guard<std::mutex> lock(record->mutex_);
            if (!record->factory_error_.empty()) {
                error = record->factory_error_;
                return nullptr;
            }
        }
        return std::make_unique<RecordingInjector>(record);
    }

    explicit RecordingInjector(std::shared_ptr<InputRecord> record) : record_(std::move(record)) {
        std::lock_guard<std::mutex> lock(record_->mutex_);
        ++record_->made_;
        ++record_->alive_;
        record_->changed_.notify_all();
    }
    ~RecordingInjector() override {
        std::lock_guard<std::mutex> lock(record_->mutex_);
        --record_->alive_;
        record_->changed_.notify_all();
    }

    void inject(const InputEvent& event, uint32_t picture_width, uint32_t picture_height) override {
        std::lock_guard<std::mutex> lock(record_->mutex_);
        // When throwing is set, the event is not recorded and the record's lock is released as the
        // exception unwinds.
        if (!record_->throw_text_.empty()) throw std::runtime_error(record_->throw_text_);
        // Each event is stored with the picture size it was scaled against and the monitor set
        // most recently on this injector.
        record_->events_.push_back(InjectedEvent{event, picture_width, picture_height, monitor_});
        record_->changed_.notify_all();
    }
    void set_monitor(const Monitor& monitor) override {
        std::lock_guard<std::mutex> lock(record_->mutex_);
        monitor_ = monitor;
        // Every set_monitor call is kept in order, not just the latest.
        record_->monitors_.push_back(monitor);
        record_->changed_.notify_all();
    }
    void release_all() override {
        std::lock_guard<std::mutex> lock(record_->mutex_);
        ++record_->releases_;
        record_->changed_.notify_all();
    }

private:
    std::shared_ptr<InputRecord> record_;
    Monitor monitor_;
};

InjectorFactory recording_injector_factory(std::shared_ptr<InputRecord> record) {
    return [record](std::string& error) { return RecordingInjector::create(record, error); };
}

// ---------------------------------------------------------------------------
// Memory clipboard

std::vector<std::string> ClipboardRecord::texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}
int ClipboardRecord::clipboards_made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
}
int ClipboardRecord::clipboards_alive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alive_;
}
bool ClipboardRecord::wait_until(const std::function<bool()>& check, int timeout_ms) const {
    return wait_check(mutex_, changed_, timeout_ms, check);
}
bool ClipboardRecord::wait_for_texts(size_t count, int timeout_ms) const {
    return wait_until([&] { return texts().size() >= count; }, timeout_ms);
}
bool ClipboardRecord::copy_on_host(const std::string& text) {
    // Held while the callback runs, so the clipboard (and whoever gave the
    // callback) cannot go away in between.
    std::lock_guard<std::mutex> lock(mutex_);
    // This returns false when no live clipboard has registered a callback, because the clipboard's
    // destructor clears it. The callback runs under mutex_, so it must not call set_text or this
    // record's accessors on the same thread.
    if (!on_change_) return false;
    on_change_(text);
    return true;
}
void ClipboardRecord::fail_factory(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    factory_error_ = error;
}

class MemoryClipboard : public Clipboard {
public:
    static std::unique_ptr<Clipboard> create(const std::shared_ptr<ClipboardRecord>& record,
                                             ClipboardChange on_change, std::string& error) {
        {
            std::lock_guard<std::mutex> lock(record->mutex_);
            if (!record->factory_error_.empty()) {
                error = record->factory_error_;
                return nullptr;
            }
        }
        return std::make_unique<MemoryClipboard>(record, std::move(on_change));
    }

    MemoryClipboard(std::shared_ptr<ClipboardRecord> record, ClipboardChange on_change)
        : record_(std::move(record)) {
        std::lock_guard<std::mutex> lock(record_->mutex_);
        // The record holds only one callback: each new clipboard replaces it, and destroying any
        // clipboard clears it.
        record_->on_change_ = std::move(on_change);
        ++record_->made_;
        ++record_->alive_;
        record_->changed_.notify_all();
    }
    ~MemoryClipboard() override {
        std::lock_guard<std::mutex> lock(record_->mutex_);
        record_->on_change_ = nullptr;
        --record_->alive_;
        record_->changed_.notify_all();
    }
    void set_text(const std::string& text) override {
        std::lock_guard<std::mutex> lock(record_->mutex_);
        // Texts set by the session are appended in order, duplicates included.
        record_->texts_.push_back(text);
        record_->changed_.notify_all();
    }

private:
    std::shared_ptr<ClipboardRecord> record_;
};

ClipboardFactory memory_clipboard_factory(std::shared_ptr<ClipboardRecord> record) {
    return [record](ClipboardChange on_change, std::string& error) {
        return MemoryClipboard::create(record, std::move(on_change), error);
    };
}

// ---------------------------------------------------------------------------
// Whole sessions

bool eventually(const std::function<bool()>& condition, int timeout_ms) {
    // The condition is always evaluated at least once, even with a zero timeout, and is then
    // polled every 2 ms.
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    while (!condition()) {
        if (now_us() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool await_picture(ViewerSession& viewer, const std::function<bool(const Seen&)>& want, Seen& out,
                   int source_width, int source_height, int timeout_ms) {
    return eventually(
        [&] {
            // Each poll consumes one frame, including frames that do not satisfy want.
            VideoFrame frame = viewer.take_frame();
            if (frame.picture == nullptr) return false;
            Seen seen;
            const AVFrame* p = frame.picture;
            const PictureMarks marks =
                read_marks(p->data[0], p->linesize[0], p->width, p->height, 1, source_width, source_height);
            seen.counter = marks.counter;
            seen.tag = marks.tag;
            seen.width = p->width;
            seen.height = p->height;
            seen.frame_no = frame.frame_no;
            // The frame is freed before want runs, so want sees only the copied values in Seen.
            av_frame_free(&frame.picture);
            // out keeps the last picture seen even on timeout, so the caller can report what
            // actually arrived.
            out = seen;
            return want(seen);
        },
        timeout_ms);
}

HostLog::HostLog() {
    // The observer captures this, and the destructor unregisters it by setting null, so no line is
    // logged into a destroyed HostLog.
    set_host_log_observer([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    });
}

HostLog::~HostLog() { set_host_log_observer(nullptr); }

bool HostLog::contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // This is a substring match against every line collected so far.
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

bool HostLog::wait_for(const std::string& text, int timeout_ms) {
    return eventually([&] { return contains(text); }, timeout_ms);
}

}  // namespace remote::test
