// Input injection on X11 through XTest. Keys go by physical position: HID
// usage -> evdev code -> X keycode (evdev + 8) when the server's keymap is
// evdev-based, else through the key's US keysym. Typed text goes through the
// keymap, or through a spare keycode mapped to the character's keysym.
#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include "app/platform.h"
#include "session/x11/x11_display.h"
#include "session/x11/x11_keys.h"
#include "session/x11/x11_layer.h"

namespace remote {

namespace {

// Spare keycodes kept for typing characters that the keymap lacks.
constexpr size_t kMaxSpares = 64;
// Most wheel steps sent for one event in either direction.
constexpr int kMaxWheelSteps = 20;

// Keys whose place the evdev check looks at; they sit at the same position
// on every layout.
struct Probe {
    KeySym keysym;
    int evdev;
};
// The numbers are the evdev codes that the keys table gives these same keysyms, so a probe found
// at keycode evdev + 8 counts as a match in load_keymap; for example, Escape at keycode 9.
constexpr Probe kProbes[] = {
    {XK_Escape, 1}, {XK_BackSpace, 14}, {XK_Tab, 15},    {XK_Return, 28},
    {XK_space, 57}, {XK_F1, 59},        {XK_Left, 105},  {XK_Control_L, 29},
};

// Turns InputEvents into XTest requests on its own display connection. It remembers pressed keys
// and buttons so that release_all can let go of them. It caches the core keymap and the primary
// monitor until server events mark them stale, and it borrows empty keycodes for characters the
// keymap lacks. make_x11_injector calls start and hands the injector out only when start succeeds.
class X11Injector final : public Injector {
public:
    // screen_ is read from display_ after the move, which works because display_ is declared
    // before screen_ and members are initialised in declaration order.
    explicit X11Injector(x11::DisplayOwner display)
        : display_(std::move(display)), screen_(DefaultScreen(display_.get())) {}
    ~X11Injector() override;
    X11Injector(const X11Injector&) = delete;
    X11Injector& operator=(const X11Injector&) = delete;

    bool start(std::string& error);

    void inject(const InputEvent& event, uint32_t picture_width, uint32_t picture_height) override;
    void set_monitor(const Monitor& monitor) override { monitor_ = monitor; }
    void release_all() override;

private:
    bool alive() const { return !x11::display_lost(display_); }
    void drain_events();
    void load_keymap();
    KeySym keymap_at(int keycode, int column) const;
    KeyCode find_keysym(KeySym keysym, int& level) const;
    KeyCode keycode_for_usage(uint16_t usage);
    void send_key(uint16_t usage, bool down);
    void send_button(int button, bool down);
    void move(uint16_t x, uint16_t y, uint32_t picture_width, uint32_t picture_height);
    void wheel(int16_t dx, int16_t dy);
    void key(uint16_t usage, bool down);
    void type_text(const std::string& text);
    void type_character(char32_t c, unsigned modifiers, int group);
    void tap(KeyCode keycode, bool with_shift);
    KeyCode spare_for(KeySym keysym);
    void restore_spares();

    x11::DisplayOwner display_;
    int screen_;
    // Whether XKEYBOARD answered; type_text reads the modifier state and group through it when
    // set, and through the core pointer query otherwise.
    bool xkb_ = false;
    bool randr_ = false;
    // RANDR's event base; drain_events recognises screen changes as randr_event_ +
    // RRScreenChangeNotify.
    int randr_event_ = 0;

    // Usages pressed and not yet released; key reads it for the Ctrl and Alt check, and
    // release_all sends a release for each.
    std::set<uint16_t> held_keys_;
    std::set<int> held_buttons_;
    Monitor monitor_;
    // True until move first reads the primary monitor, and again after each RANDR screen change.
    bool primary_stale_ = true;
    Monitor primary_;

    int min_keycode_ = 8;
    int max_keycode_ = 255;
    // Keysyms per keycode. A value of 0 (keymap unreadable) makes keymap_at give NoSymbol
    // everywhere and spare_for give up.
    int per_keycode_ = 0;
    // Flat copy of the core mapping: one row of per_keycode_ keysyms per keycode, starting at
    // min_keycode_.
    std::vector<KeySym> keymap_;
    bool keymap_stale_ = true;
    bool evdev_ = true;

    // The search for spare keycodes runs once, on the first character that needs one, against the
    // keymap as loaded at that moment.
    bool spares_found_ = false;
    std::vector<KeyCode> spares_;
    std::vector<KeySym> spare_keysyms_;  // what each spare is mapped to now (0: nothing)
    // Grows without wrapping; spare_for takes it modulo the spare count, so once every spare holds
    // a character the oldest one is remapped.
    size_t next_spare_ = 0;
};

// Sends releases for everything still held, then empties the spare keycodes that were given
// keysyms.
X11Injector::~X11Injector() {
    release_all();
    restore_spares();
}

// XTEST is required. XKEYBOARD and RANDR are optional, and the result of each is recorded in a
// flag.
bool X11Injector::start(std::string& error) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!x11::has_extension(display_, "XTEST") ||
        !XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
        error = "the X server has no XTEST extension";
        return false;
    }
    int opcode = 0;
    // XkbQueryExtension takes major and minor as the client version in and out, so they are reset
    // to the library's version after the XTest query overwrote them.
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    xkb_ = x11::has_extension(display_, "XKEYBOARD") &&
           XkbQueryExtension(display_, &opcode, &event_base, &error_base, &major, &minor);
    if (x11::has_extension(display_, "RANDR") && XRRQueryExtension(display_, &event_base, &error_base)) {
        randr_ = true;
        randr_event_ = event_base;
        // Asking for screen-change notifications on the root window is what lets drain_events mark
        // the cached primary monitor stale.
        XRRSelectInput(display_, DefaultRootWindow(display_.get()), RRScreenChangeNotifyMask);
    }
    // load_keymap talks to the server, so liveness is checked only after it.
    load_keymap();
    if (!alive()) {
        error = x11::kLostText;
        return false;
    }
    return true;
}

// Reads every queued event without blocking. A MappingNotify refreshes Xlib's own mapping and
// marks keymap_ stale; it is reloaded lazily by keycode_for_usage or type_text. A RANDR change
// updates Xlib's idea of the screen and marks the primary monitor stale.
void X11Injector::drain_events() {
    while (alive() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            keymap_stale_ = true;
        } else if (randr_ && event.type == randr_event_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            primary_stale_ = true;
        }
    }
}

void X11Injector::load_keymap() {
    // Cleared first, so a failed read is not retried on every key, only after the next
    // MappingNotify or typed text.
    keymap_stale_ = false;
    if (!alive()) return;
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    int per = 0;
    const int count = max_keycode_ - min_keycode_ + 1;
    // One request returns count rows of per keysyms each, which is why keymap_ is sized count *
    // per.
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per);
    if (!syms) {
        // evdev_ keeps its previous value here, since the probe check below is skipped.
        keymap_.clear();
        per_keycode_ = 0;
        return;
    }
    per_keycode_ = per;
    keymap_.assign(syms, syms + static_cast<size_t>(count) * per);
    XFree(syms);

    // Evdev keymap when every probe key that the keymap has sits at its
    // evdev code + 8.
    int matches = 0;
    // Probe keys the keymap lacks count on neither side. For example, seven probes at evdev + 8
    // and Escape elsewhere give matches 7 and misses 1, so evdev_ becomes false.
    int misses = 0;
    for (const Probe& probe : kProbes) {
        int level = 0;
        const KeyCode keycode = find_keysym(probe.keysym, level);
        if (!keycode) continue;
        if (keycode == probe.evdev + 8) {
            ++matches;
        } else {
            ++misses;
        }
    }
    evdev_ = matches >= 2 && misses == 0;
}

KeySym X11Injector::keymap_at(int keycode, int column) const {
    // Keycodes outside the range, or columns past per_keycode_, give NoSymbol. With min 8 and per
    // 7, keycode 10 column 1 reads index 2 * 7 + 1 = 15.
    if (keycode < min_keycode_ || keycode > max_keycode_ || column >= per_keycode_) return NoSymbol;
    return keymap_[static_cast<size_t>(keycode - min_keycode_) * per_keycode_ + column];
}

// The keycode that gives keysym in the first group without Shift (level 0)
// or with it (level 1); 0 when there is none.
KeyCode X11Injector::find_keysym(KeySym keysym, int& level) const {
    // Column 0 is scanned over all keycodes before column 1, so an unshifted match anywhere wins
    // over a shifted one; within a column the lowest keycode wins.
    for (int column = 0; column < 2; ++column) {
        for (int keycode = min_keycode_; keycode <= max_keycode_; ++keycode) {
            if (keymap_at(keycode, column) == keysym) {
                level = column;
                return static_cast<KeyCode>(keycode);
            }
        }
    }
    return 0;
}

// Usages without an evdev row give 0 on either kind of server. On an evdev keymap only the range
// is checked, not the keymap's contents: usage 0x04 gives evdev 30 and keycode 38. Otherwise the
// key's US keysym is looked up, so a row with keysym 0 (0x87) gives 0.
KeyCode X11Injector::keycode_for_usage(uint16_t usage) {
    const int evdev = usage_to_evdev(usage);
    if (!evdev) return 0;
    if (keymap_stale_) load_keymap();
    if (evdev_) {
        const int keycode = evdev + 8;
        return keycode >= min_keycode_ && keycode <= max_keycode_ ? static_cast<KeyCode>(keycode) : 0;
    }
    const KeySym keysym = usage_to_keysym(usage);
    if (!keysym) return 0;
    int level = 0;
    return find_keysym(keysym, level);
}

void X11Injector::send_key(uint16_t usage, bool down) {
    const KeyCode keycode = keycode_for_usage(usage);
    // Keycode 0 means no key; the event is dropped without notice.
    if (keycode) XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
}

void X11Injector::send_button(int button, bool down) {
    // Buttons 4 and 5 are the back and forward buttons, which X numbers 8
    // and 9 (its 4 to 7 are the wheel).
    static const unsigned kXButton[] = {0, 1, 2, 3, 8, 9};
    // Button 0 and anything above 5 are ignored; the table's first entry only keeps indices
    // aligned.
    if (button < 1 || button > 5) return;
    XTestFakeButtonEvent(display_, kXButton[button], down ? True : False, CurrentTime);
}

void X11Injector::move(uint16_t x, uint16_t y, uint32_t picture_width, uint32_t picture_height) {
    // Guards the divisions below and keeps the sizes within int.
    if (picture_width == 0 || picture_height == 0 || picture_width > INT_MAX || picture_height > INT_MAX) return;
    Monitor target = monitor_;
    // No monitor chosen (width below 1) falls back to the primary monitor, which is read once and
    // reused until RANDR reports a change.
    if (target.width < 1) {
        if (primary_stale_) {
            primary_ = x11::primary_monitor(x11::list_monitors(display_), display_);
            primary_stale_ = false;
        }
        target = primary_;
    }
    // Scales picture coordinates onto the monitor in 64-bit arithmetic so the product cannot
    // overflow. For example, a picture 1920 wide and a monitor at x 1920 and 2560 wide map x 960
    // to 1920 + 960 * 2560 / 1920 = 3200.
    const long long px = target.x + static_cast<long long>(x) * target.width / picture_width;
    const long long py = target.y + static_cast<long long>(y) * target.height / picture_height;
    // Motion coordinates travel as 16-bit values.
    const int cx = static_cast<int>(std::clamp<long long>(px, SHRT_MIN, SHRT_MAX));
    const int cy = static_cast<int>(std::clamp<long long>(py, SHRT_MIN, SHRT_MAX));
    XTestFakeMotionEvent(display_, screen_, cx, cy, CurrentTime);
}

void X11Injector::wheel(int16_t dx, int16_t dy) {
    // Each unit is one press and release of a wheel button, capped per event: dy = -300 gives 20
    // clicks of button 5.
    auto steps = [this](int amount, unsigned positive_button, unsigned negative_button) {
        const int count = std::min(std::abs(amount), kMaxWheelSteps);
        const unsigned button = amount > 0 ? positive_button : negative_button;
        for (int i = 0; i < count; ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
        }
    };
    if (dy != 0) steps(dy, 4, 5);  // up, down
    if (dx != 0) steps(dx, 7, 6);  // right, left
}

void X11Injector::key(uint16_t usage, bool down) {
    // 0x4C is Delete and 0x63 is keypad period; 0xE0 and 0xE4 are the Control keys, 0xE2 and 0xE6
    // the Alt keys. When the signal succeeds, nothing is sent and held_keys_ is left unchanged.
    if (down && (usage == 0x4C || usage == 0x63)) {
        const bool ctrl = held_keys_.count(0xE0) || held_keys_.count(0xE4);
        const bool alt = held_keys_.count(0xE2) || held_keys_.count(0xE6);
        // Ctrl+Alt+Delete is left to the background service when one
        // listens; otherwise the keys are typed like any others.
        if (ctrl && alt && signal_named_event("Global\\QEVConnectSAS")) return;
    }
    send_key(usage, down);
    // Recorded even when send_key found no keycode, so release_all still tries it; a set stores a
    // repeated press only once.
    if (down) {
        held_keys_.insert(usage);
    } else {
        held_keys_.erase(usage);
    }
}

// Presses Shift_L around the tap when it is asked for and found in the first two columns; without
// such a key the tap goes out unshifted.
void X11Injector::tap(KeyCode keycode, bool with_shift) {
    KeyCode shift = 0;
    if (with_shift) {
        int level = 0;
        shift = find_keysym(XK_Shift_L, level);
        if (shift) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    }
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
}

void X11Injector::restore_spares() {
    // Only spares currently holding a keysym are emptied, by writing per_keycode_ NoSymbols to
    // each.
    if (!alive()) return;
    // Waits until the server has emptied them; a keycode it would not empty
    // stays as it is, and its error goes no further.
    x11::ErrorTrap trap(display_);
    for (size_t i = 0; i < spares_.size(); ++i) {
        if (!spare_keysyms_[i]) continue;
        std::vector<KeySym> none(static_cast<size_t>(per_keycode_), NoSymbol);
        XChangeKeyboardMapping(display_, spares_[i], per_keycode_, none.data(), 1);
        spare_keysyms_[i] = 0;
    }
}

// A spare keycode that now gives keysym on every level. A character keeps
// its keycode while the injector lives, so that programs that read the
// keymap only after the key event still find it; the keycodes are emptied
// again when the injector goes.
KeyCode X11Injector::spare_for(KeySym keysym) {
    // A keysym already on a spare is reused without a server request.
    for (size_t i = 0; i < spares_.size(); ++i) {
        if (spare_keysyms_[i] == keysym) return spares_[i];
    }
    if (!spares_found_) {
        spares_found_ = true;
        std::set<int> used_by_keys;
        // Keycodes any table usage can reach (evdev + 8) are excluded, so a physical key press
        // never lands on a remapped spare.
        for (uint16_t usage = 0; usage < 0x100; ++usage) {
            if (const int evdev = usage_to_evdev(usage)) used_by_keys.insert(evdev + 8);
        }
        // Searches from the highest keycode down and takes keycodes that are NoSymbol in every
        // column, up to kMaxSpares of them.
        for (int keycode = max_keycode_; keycode >= min_keycode_ && spares_.size() < kMaxSpares; --keycode) {
            if (used_by_keys.count(keycode)) continue;
            bool empty = true;
            for (int column = 0; column < per_keycode_ && empty; ++column) {
                empty = keymap_at(keycode, column) == NoSymbol;
            }
            if (empty) spares_.push_back(static_cast<KeyCode>(keycode));
        }
        spare_keysyms_.assign(spares_.size(), 0);
    }
    // No spares, or an unreadable keymap, gives 0, and type_character then drops the character.
    if (spares_.empty() || per_keycode_ < 1) return 0;
    // With 64 spares, the 65th distinct character gets slot 64 % 64 = 0 and replaces the first
    // spare's keysym.
    const size_t slot = next_spare_++ % spares_.size();
    // The same keysym goes in every column, so the character comes out whatever Shift, Lock or
    // group is active.
    std::vector<KeySym> syms(static_cast<size_t>(per_keycode_), keysym);
    XChangeKeyboardMapping(display_, spares_[slot], per_keycode_, syms.data(), 1);
    spare_keysyms_[slot] = keysym;
    // Patches the local copy, so find_keysym sees the character without a reload.
    for (int column = 0; column < per_keycode_; ++column) {
        keymap_[static_cast<size_t>(spares_[slot] - min_keycode_) * per_keycode_ + column] = keysym;
    }
    return spares_[slot];
}

void X11Injector::type_character(char32_t c, unsigned modifiers, int group) {
    // Printable Latin-1 code points are their own keysyms; others use the Unicode keysym form.
    // U+00E9 gives 0xE9 and U+20AC gives 0x10020AC.
    const KeySym keysym = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF) ? static_cast<KeySym>(c)
                                                                               : 0x1000000 + static_cast<KeySym>(c);
    // Through the keymap when the key gives the character at its level, or
    // does so with an added Shift.
    if (group == 0 && !(modifiers & Mod5Mask)) {
        int level = 0;
        const KeyCode keycode = find_keysym(keysym, level);
        if (keycode) {
            KeySym lower = 0;
            KeySym upper = 0;
            XConvertCase(keysym, &lower, &upper);
            const bool shift = modifiers & ShiftMask;
            // Caps Lock flips the level only for keysyms with two distinct cases. For example, 'a'
            // at level 0 with Caps on and Shift up gives effective 1; the levels differ, so it is
            // tapped with Shift added.
            const bool caps = (modifiers & LockMask) && lower != upper;
            const int effective = (shift ? 1 : 0) ^ (caps ? 1 : 0);
            if (level == effective) {
                tap(keycode, false);
                return;
            }
            // With Shift already held, adding Shift cannot reach the other level, so the character
            // goes to a spare.
            if (!shift) {
                tap(keycode, true);
                return;
            }
        }
    }
    if (const KeyCode spare = spare_for(keysym)) tap(spare, false);
}

void X11Injector::type_text(const std::string& text) {
    // Reloads every time, so find_keysym and the spare search see the current mapping.
    load_keymap();
    unsigned modifiers = 0;
    int group = 0;
    // XKB gives both modifiers and group. The core pointer query gives modifiers only in its
    // mask's low 8 bits, and the group stays 0.
    if (xkb_) {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
            modifiers = state.mods;
            group = state.group;
        }
    } else {
        Window root = 0;
        Window child = 0;
        int a = 0;
        int b = 0;
        int c = 0;
        int d = 0;
        unsigned int mask = 0;
        if (XQueryPointer(display_, DefaultRootWindow(display_.get()), &root, &child, &a, &b, &c, &d, &mask)) {
            modifiers = mask & 0xFF;
        }
    }
    for (char32_t c : utf8_to_utf32(text)) {
        // Checked per character, since each may send several requests.
        if (!alive()) return;
        if (c == 9 || c == 10 || c == 13) {
            // Tab goes to the Tab key; LF and CR each go to Enter, so "\r\n" gives two Enter
            // presses.
            const uint16_t usage = c == 9 ? 0x2B : 0x28;
            send_key(usage, true);
            send_key(usage, false);
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            continue;  // other control characters have no key
        } else {
            type_character(c, modifiers, group);
        }
    }
}

void X11Injector::inject(const InputEvent& event, uint32_t picture_width, uint32_t picture_height) {
    // Runs first, so the keymap and monitor caches reflect server changes before this event is
    // used.
    drain_events();
    if (!alive()) return;
    switch (event.kind) {
        case InputKind::MouseMove:
            move(event.x, event.y, picture_width, picture_height);
            break;
        case InputKind::MouseButton:
            // Out-of-range buttons return before tracking and before the flush.
            if (event.button < 1 || event.button > 5) return;
            send_button(event.button, event.down);
            if (event.down) {
                held_buttons_.insert(event.button);
            } else {
                held_buttons_.erase(event.button);
            }
            break;
        case InputKind::Wheel:
            wheel(event.wheel_dx, event.wheel_dy);
            break;
        case InputKind::Key:
            key(event.key, event.down);
            break;
        case InputKind::ReleaseKeys:
            release_all();
            // release_all flushes on its own.
            return;
        case InputKind::Text:
            type_text(event.text);
            break;
        default:
            return;
    }
    // One flush per event sends every queued XTest request.
    if (alive()) XFlush(display_);
}

void X11Injector::release_all() {
    // The sets are emptied before the liveness check, so a lost connection still leaves nothing
    // marked as held.
    const std::set<uint16_t> keys = held_keys_;
    const std::set<int> buttons = held_buttons_;
    held_keys_.clear();
    held_buttons_.clear();
    if (!alive()) return;
    for (uint16_t usage : keys) send_key(usage, false);
    for (int button : buttons) send_button(button, false);
    XFlush(display_);
}

}  // namespace

// Gives nullptr with error set by open_display or by start when either fails.
std::unique_ptr<Injector> make_x11_injector(const std::string& display_name, std::string& error) {
    x11::DisplayOwner display(x11::open_display(display_name, error));
    if (!display) return nullptr;
    auto injector = std::make_unique<X11Injector>(std::move(display));
    if (!injector->start(error)) return nullptr;
    return injector;
}

std::unique_ptr<Injector> make_x11_injector(std::string& error) { return make_x11_injector(std::string(), error); }

}  // namespace remote
