// Test doubles behind the host session's factories, for sessions without a
// display: a capturer that draws a frame counter a test can read back from a
// decoded picture, an injector that records what it was asked to do, and a
// clipboard in memory. Each double is made by a factory bound to a shared
// record, which a test configures and reads from any thread while the
// session owns the double itself. At the end: helpers for tests that run
// whole sessions (waiting, reading pictures back, the host's log).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/capturer.h"
#include "session/clipboard.h"
#include "session/injector.h"
#include "transport/input_event.h"

namespace remote {
class ViewerSession;
}

namespace remote::test {

// ---------------------------------------------------------------------------
// Picture marks. The fake screen draws black (bit 0) and white (bit 1) blocks
// of 16 x 16 pixels into the top left corner, which survive H.264 and scaling
// down to about half size:
//   rows 0 and 1: the frame counter, 16 bits, bit 0 leftmost in row 0;
//   row 2, blocks 0-3: the monitor tag (selected monitor index + 1; 0 for
//   the whole screen); blocks 4 and 5: white then black, a sync mark.
// The rest of the picture is a flat grey that differs per monitor.
inline constexpr int kMarkBlock = 16;
inline constexpr int kCounterBits = 16;
inline constexpr int kTagBits = 4;
inline constexpr int kMarksWidth = 8 * kMarkBlock;   // smallest picture holding every mark
inline constexpr int kMarksHeight = 3 * kMarkBlock;

struct PictureMarks {
    int64_t counter = -1;  // -1: unreadable (picture too small or sync mark wrong)
    int tag = -1;
};

// Reads the marks from a picture of width x height, rows stride bytes apart.
// bytes_per_pixel 1 reads a luma plane (the Y plane of a decoded picture),
// 4 reads BGRX. source_width and source_height give the size of the captured
// picture when the picture was scaled (0: not scaled).
PictureMarks read_marks(const uint8_t* pixels, int stride, int width, int height, int bytes_per_pixel,
                        int source_width = 0, int source_height = 0);
inline int64_t read_frame_counter(const uint8_t* pixels, int stride, int width, int height, int bytes_per_pixel = 1,
                                  int source_width = 0, int source_height = 0) {
    return read_marks(pixels, stride, width, height, bytes_per_pixel, source_width, source_height).counter;
}

Monitor make_monitor(int32_t x, int32_t y, int32_t width, int32_t height, bool primary, std::string name);

// ---------------------------------------------------------------------------
// Capturer double.
class FakeScreen {
public:
    // Without monitors: one primary 320 x 240 monitor named "FAKE1".
    explicit FakeScreen(std::vector<Monitor> monitors = {});

    // Settings; every one may change while a session runs.
    // The monitors a capturer lists; a running capturer sees a new list at
    // its next select_monitor. Sizes are used as given (odd ones too, so
    // that tests reach the host's rounding).
    void set_monitors(std::vector<Monitor> monitors);
    // The counter advances with every successful grab (on at start); while
    // off, the picture stays the same.
    void set_advancing(bool on);
    // Grabs write the change hint (1 changed, 0 unchanged since the
    // capturer's previous grab) instead of leaving it at -1.
    void set_change_hints(bool on);
    void fail_first_grabs(int count);  // the next count grabs fail
    void set_failing(bool on);         // every grab fails while on
    void fail_for_us(int64_t duration_us);  // grabs fail from now for that long
    void set_grab_error(const std::string& text);  // "fake capture failed" at start
    void set_cursor(const CursorImage& cursor);   // hidden cursor at start
    // The factory fails with this text (empty: it works).
    void fail_factory(const std::string& error);
    // Runs inside the factory before it makes a capturer (a test may block
    // there or throw from it).
    void set_factory_hook(std::function<void()> hook);

    // Records.
    uint32_t counter() const;   // value of the counter drawn by the last grab
    int grabs() const;          // successful grabs, all capturers
    int failed_grabs() const;
    int capturers_made() const;
    int capturers_alive() const;
    bool draw_cursor() const;   // last set_draw_cursor value of the newest capturer
    int selected_index() const; // selection of the newest capturer
    std::vector<int> selections() const;  // every select_monitor index asked for

    // Waits until check() holds or the time is up; check may call the accessors.
    bool wait_until(const std::function<bool()>& check, int timeout_ms) const;
    bool wait_for_grabs(int count, int timeout_ms) const;
    bool wait_for_failed_grabs(int count, int timeout_ms) const;

private:
    friend class FakeCapturer;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Monitor> monitors_;
    bool advancing_ = true;
    bool change_hints_ = false;
    int fail_next_ = 0;
    bool failing_ = false;
    int64_t failing_until_us_ = 0;
    std::string grab_error_ = "fake capture failed";
    CursorImage cursor_;
    std::string factory_error_;
    std::function<void()> factory_hook_;

    uint32_t counter_ = 0;
    int grabs_ = 0;
    int failed_grabs_ = 0;
    int made_ = 0;
    int alive_ = 0;
    bool draw_cursor_ = true;
    int selected_ = 0;
    std::vector<int> selections_;
};

CapturerFactory fake_capturer_factory(std::shared_ptr<FakeScreen> screen);

// ---------------------------------------------------------------------------
// Injector double.
struct InjectedEvent {
    InputEvent event;
    uint32_t picture_width = 0;
    uint32_t picture_height = 0;
    Monitor monitor;  // the monitor set on the injector when the event came
};

class InputRecord {
public:
    std::vector<InjectedEvent> events() const;
    size_t event_count() const;
    int release_calls() const;   // release_all calls
    std::vector<Monitor> monitors_set() const;
    int injectors_made() const;
    int injectors_alive() const;

    // Waits until check() holds or the time is up; check may call the accessors.
    bool wait_until(const std::function<bool()>& check, int timeout_ms) const;
    bool wait_for_events(size_t count, int timeout_ms) const;
    bool wait_for_releases(int count, int timeout_ms) const;

    void fail_factory(const std::string& error);  // empty: the factory works
    // inject throws std::runtime_error with this text (empty: off).
    void throw_on_inject(const std::string& what);

private:
    friend class RecordingInjector;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<InjectedEvent> events_;
    int releases_ = 0;
    std::vector<Monitor> monitors_;
    int made_ = 0;
    int alive_ = 0;
    std::string factory_error_;
    std::string throw_text_;
};

InjectorFactory recording_injector_factory(std::shared_ptr<InputRecord> record);

// ---------------------------------------------------------------------------
// Clipboard double.
class ClipboardRecord {
public:
    std::vector<std::string> texts() const;  // every set_text, in order
    int clipboards_made() const;
    int clipboards_alive() const;

    // Waits until check() holds or the time is up; check may call the accessors.
    bool wait_until(const std::function<bool()>& check, int timeout_ms) const;
    bool wait_for_texts(size_t count, int timeout_ms) const;

    // Simulates text copied on the host: calls the live clipboard's change
    // callback on the calling thread. False when no clipboard lives.
    bool copy_on_host(const std::string& text);

    void fail_factory(const std::string& error);  // empty: the factory works

private:
    friend class MemoryClipboard;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> texts_;
    ClipboardChange on_change_;
    int made_ = 0;
    int alive_ = 0;
    std::string factory_error_;
};

ClipboardFactory memory_clipboard_factory(std::shared_ptr<ClipboardRecord> record);

// ---------------------------------------------------------------------------
// Whole sessions.

// Polls condition until it holds (true) or timeout_ms have passed (false).
bool eventually(const std::function<bool()>& condition, int timeout_ms = 15000);

// One picture as the viewer decoded it, with the marks the fake screen drew.
struct Seen {
    int64_t counter = -1;
    int tag = -1;
    int width = 0;
    int height = 0;
    uint32_t frame_no = 0;
};

// Takes pictures from the viewer until one satisfies want. The marks are read
// for a capture of source_width x source_height (0: the picture's own size).
bool await_picture(ViewerSession& viewer, const std::function<bool(const Seen&)>& want, Seen& out,
                   int source_width = 0, int source_height = 0, int timeout_ms = 15000);

// Every line the host logs while it lives, for the checks on the host's side.
class HostLog {
public:
    HostLog();
    ~HostLog();
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    bool contains(const std::string& text);
    // Waits until a line contains text.
    bool wait_for(const std::string& text, int timeout_ms = 15000);

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace remote::test
