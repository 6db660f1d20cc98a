// What the viewer's input becomes before it travels: key codes by key
// position, the keys a typing host gets as text, window points in the host's
// picture and wheel steps; and the main window's full screen.
#include <gtest/gtest.h>

#include <SDL.h>

#include "tests/ui/app/app_fixture.h"
#include "ui/input_map.h"
#include "ui/window.h"

namespace remote::ui {
namespace {

// Checks the pure input mappings against tables of cases. key_code turns an SDL scancode into a
// number, and key_goes_as_text decides from the scancode and modifier bits whether a key is left
// to typed text. fit_video places the picture in the window, and picture_point carries window
// points into picture pixels. wheel_steps turns and clamps wheel motion, and
// without_carriage_returns strips pasted text. The last test runs the App through the shared
// fixture and watches both its fullscreen field and the SDL window flag; each table loop streams
// the case's label into the failure message, so a failing row names itself.
TEST(KeyCode, IsTheKeysPositionWhateverTheLayoutMakesOfIt) {
    // sym: what the local layout types on that key; it must not matter.
    struct Case {
        const char* what;
        SDL_Scancode scancode;
        // Never passed to key_code. The Turkish rows give a sym that differs from the key's US
        // letter, so equal results show that only the scancode counts.
        SDL_Keycode sym;
        // The expected codes equal SDL's scancode values up to right GUI at 231. The two SDL-only
        // keys past it, mute and mode, expect 0, as does the unknown key.
        uint16_t code;
    };
    const Case cases[] = {
        {"a on a US layout", SDL_SCANCODE_A, SDLK_a, 4},
        {"the same key shifted", SDL_SCANCODE_A, SDLK_a, 4},
        {"left Shift", SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, 225},
        {"right GUI, the last key of the page", SDL_SCANCODE_RGUI, SDLK_RGUI, 231},
        {"Turkish Q: dotless i on the I key", SDL_SCANCODE_I, 0x131, 12},
        {"Turkish Q: s-cedilla on the semicolon key", SDL_SCANCODE_SEMICOLON, 0x15F, 51},
        {"Turkish Q: g-breve on the left bracket key", SDL_SCANCODE_LEFTBRACKET, 0x11F, 47},
        {"Turkish Q: dotted i on the apostrophe key", SDL_SCANCODE_APOSTROPHE, SDLK_i, 52},
        {"Turkish F: f on the Q key", SDL_SCANCODE_Q, SDLK_f, 20},
        {"Turkish F: the extra key of non-US keyboards", SDL_SCANCODE_NONUSBACKSLASH, SDLK_LESS, 100},
        {"keypad Enter", SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, 88},
        {"SDL's own media key: no usage", SDL_SCANCODE_AUDIOMUTE, SDLK_AUDIOMUTE, 0},
        {"SDL's mode key: no usage", SDL_SCANCODE_MODE, SDLK_MODE, 0},
        {"unknown", SDL_SCANCODE_UNKNOWN, SDLK_UNKNOWN, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(key_code(c.scancode), c.code) << c.what;
}

TEST(KeyGoesAsText, LeavesOutTextKeysUnlessAShortcutModifierIsHeld) {
    struct Case {
        const char* what;
        SDL_Scancode scancode;
        // SDL KMOD_ bits, possibly combined, as in the row with Ctrl, keypad 1 and Num Lock.
        uint16_t mod;
        // True for letters, digits, space, slash, keypad operators and the non-US key, and for
        // keypad digits and point only with Num Lock. False for Enter, Backspace, Tab, Caps Lock,
        // F1 and arrows, and for any key held with Ctrl, right Alt or GUI; Shift and Caps Lock
        // leave it true.
        bool as_text;
    };
    const Case cases[] = {
        {"a", SDL_SCANCODE_A, KMOD_NONE, true},
        {"A with Shift", SDL_SCANCODE_A, KMOD_LSHIFT, true},
        {"a with Caps Lock", SDL_SCANCODE_A, KMOD_CAPS, true},
        {"0", SDL_SCANCODE_0, KMOD_NONE, true},
        {"Enter", SDL_SCANCODE_RETURN, KMOD_NONE, false},
        {"Backspace", SDL_SCANCODE_BACKSPACE, KMOD_NONE, false},
        {"Tab", SDL_SCANCODE_TAB, KMOD_NONE, false},
        {"space", SDL_SCANCODE_SPACE, KMOD_NONE, true},
        {"slash", SDL_SCANCODE_SLASH, KMOD_NONE, true},
        {"Caps Lock", SDL_SCANCODE_CAPSLOCK, KMOD_NONE, false},
        {"keypad divide", SDL_SCANCODE_KP_DIVIDE, KMOD_NONE, true},
        {"keypad plus", SDL_SCANCODE_KP_PLUS, KMOD_NONE, true},
        {"keypad Enter", SDL_SCANCODE_KP_ENTER, KMOD_NONE, false},
        {"keypad 1 without Num Lock moves", SDL_SCANCODE_KP_1, KMOD_NONE, false},
        {"keypad 1 with Num Lock types", SDL_SCANCODE_KP_1, KMOD_NUM, true},
        {"keypad point with Num Lock", SDL_SCANCODE_KP_PERIOD, KMOD_NUM, true},
        {"the non-US key", SDL_SCANCODE_NONUSBACKSLASH, KMOD_NONE, true},
        {"Ctrl+a is a shortcut", SDL_SCANCODE_A, KMOD_LCTRL, false},
        {"right Alt+a", SDL_SCANCODE_A, KMOD_RALT, false},
        {"GUI+a", SDL_SCANCODE_A, KMOD_LGUI, false},
        {"Ctrl with keypad 1 and Num Lock", SDL_SCANCODE_KP_1, KMOD_NUM | KMOD_LCTRL, false},
        {"F1", SDL_SCANCODE_F1, KMOD_NONE, false},
        {"left arrow", SDL_SCANCODE_LEFT, KMOD_NONE, false},
    };
    for (const Case& c : cases) EXPECT_EQ(key_goes_as_text(c.scancode, c.mod), c.as_text) << c.what;
}

TEST(PicturePoint, MapsWindowPointsThroughScaledAndOneToOneVideo) {
    // A 640 x 480 picture in a 900 x 600 window is scaled to 800 x 600 at
    // x 50; in a 644 x 484 window it shows 1:1 at (2, 2).
    const Rect scaled = fit_video(900, 600, 640, 480);
    // Worked: 640 x 1.25 = 800 and 480 x 1.25 = 600 fills the height, leaving (900 - 800) / 2 = 50
    // on each side.
    ASSERT_EQ(scaled, (Rect{50, 0, 800, 600}));
    const Rect one_to_one = fit_video(644, 484, 640, 480);
    ASSERT_EQ(one_to_one, (Rect{2, 2, 640, 480}));
    struct Case {
        const char* what;
        Rect video;
        int32_t x, y;
        // Two flags and a pixel. Outside the picture the second flag is false and the pixel is
        // clamped to the nearest edge; a default value means no mapping at all.
        PicturePoint expected;
    };
    // Scaled rows subtract the offset and divide by 1.25: (175 - 50) / 1.25 = 100 and 100 / 1.25 =
    // 80. (849 - 50) / 1.25 = 639.2 gives the last column 639, while 850 gives 640, one past it,
    // and is clamped.
    const Case cases[] = {
        {"scaled: top-left pixel", scaled, 50, 0, {true, true, 0, 0}},
        {"scaled: a point inside", scaled, 175, 100, {true, true, 100, 80}},
        {"scaled: last window pixel of the picture", scaled, 849, 599, {true, true, 639, 479}},
        {"scaled: right of the picture, clamped", scaled, 850, 300, {true, false, 639, 240}},
        {"scaled: far left, clamped", scaled, 0, 300, {true, false, 0, 240}},
        {"scaled: below the window, clamped", scaled, 400, 2000, {true, false, 280, 479}},
        {"scaled: above the window", scaled, 400, -40, {true, false, 280, 0}},
        {"1:1: top-left pixel", one_to_one, 2, 2, {true, true, 0, 0}},
        {"1:1: a point inside", one_to_one, 102, 82, {true, true, 100, 80}},
        {"1:1: last pixel", one_to_one, 641, 481, {true, true, 639, 479}},
        {"1:1: one past the last pixel", one_to_one, 642, 481, {true, false, 639, 479}},
        {"1:1: two before the first pixel", one_to_one, 0, 0, {true, false, 0, 0}},
        {"empty video rectangle", Rect{0, 0, 0, 600}, 10, 10, {}},
    };
    // A rectangle of zero width yields the default value, as the last row expects.
    for (const Case& c : cases) EXPECT_EQ(picture_point(c.video, 640, 480, c.x, c.y), c.expected) << c.what;
    // A 0 x 0 picture also yields the default, whatever the window point.
    EXPECT_EQ(picture_point(scaled, 0, 0, 100, 100), PicturePoint{}) << "no picture";
    // Far-off points do not wrap around in 32-bit arithmetic.
    EXPECT_EQ(picture_point(Rect{0, 0, 1, 1}, 65535, 65535, 2'000'000'000, 5),
              (PicturePoint{true, false, 65534, 65534}));
}

TEST(WheelSteps, FollowTheWheelsDirectionAndFitTheWire) {
    // Without the flag the steps pass through unchanged.
    EXPECT_EQ(wheel_steps(0, 2, false), (WheelSteps{0, 2}));
    // The flag negates both axes: -1 becomes 1 and 3 becomes -3.
    EXPECT_EQ(wheel_steps(-1, 3, true), (WheelSteps{1, -3}));
    // Steps beyond range clamp to the signed 16-bit limits, 32767 and -32768.
    EXPECT_EQ(wheel_steps(100000, -100000, false), (WheelSteps{32767, -32768}));
}

TEST(WithoutCarriageReturns, KeepsLineFeeds) {
    // A CR LF pair keeps its LF, and a lone CR is dropped rather than turned into a line feed, so
    // b and c join.
    EXPECT_EQ(without_carriage_returns("a\r\nb\rc\n"), "a\nbc\n");
}

using FullScreen = test::AppFixture;

TEST_F(FullScreen, TogglesAndIsLeftWhenTheSessionEnds) {
    // Builds the window and the App before anything below touches them.
    start();
    SDL_Window* w = window.sdl_window();
    const auto desktop_fullscreen = [w] {
        // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit as well, so the
        // whole mask is compared; a window in exclusive fullscreen would fail this check.
        return (SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
    };
    app->toggle_fullscreen();
    EXPECT_TRUE(app->fullscreen);
    EXPECT_TRUE(desktop_fullscreen());
    app->toggle_fullscreen();
    EXPECT_FALSE(app->fullscreen);
    EXPECT_FALSE(desktop_fullscreen());
    // Turned on a third time so that ending the session has a fullscreen state to leave.
    app->toggle_fullscreen();
    // An empty reason: the fullscreen checks after it do not depend on one.
    app->finish_session("");
    EXPECT_FALSE(app->fullscreen);
    EXPECT_FALSE(desktop_fullscreen());
}

}  // namespace
}  // namespace remote::ui
