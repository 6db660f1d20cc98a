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

}  // namespace remote::ui::test
