// SDL events as the main loop hands them to the App, for one window.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace remote::ui::test {

inline SDL_Event key_down(uint32_t window, SDL_Keycode sym) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = window;
    e.key.keysym.sym = sym;
    return e;
}

inline SDL_Event window_event(uint32_t window, uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = window;
    e.window.event = what;
    return e;
}

// The pointer at x, y of the window; state holds the buttons down (SDL_BUTTON_LMASK, ...).
inline SDL_Event motion_event(uint32_t window, int32_t x, int32_t y, uint32_t state = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.state = state;
    return e;
}

// A button (SDL_BUTTON_LEFT, ...) pressed or released at x, y of the window.
inline SDL_Event button_event(uint32_t window, bool down, uint8_t which, int32_t x, int32_t y) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window;
    e.button.button = which;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    return e;
}

}  // namespace remote::ui::test
