// Input while a remote picture is shown: keys, typed text, the mouse and the
// wheel over the picture go to the host; over the interface that lies on
// the picture they go to the kit. Also the cursor shown over the picture,
// the viewer's side of clipboard sharing and the toolbar's key and window
// actions.
#include <SDL.h>

#include "session/viewer_session.h"
#include "transport/input_event.h"
#include "ui/app.h"
#include "ui/translate.h"

namespace remote::ui {

namespace {

// Left Ctrl, left Alt and Delete on the keyboard page.
constexpr uint16_t kLeftCtrl = 224;
constexpr uint16_t kLeftAlt = 226;
constexpr uint16_t kDelete = 76;

bool shown(const kit::Obj* o) { return o != nullptr && !o->has_flag(kit::kFlagHidden); }

bool shown_at(const kit::Obj* o, int32_t x, int32_t y) { return shown(o) && o->coords().contains(x, y); }

void show_system_arrow() {
    SDL_SetCursor(SDL_GetDefaultCursor());
    SDL_ShowCursor(SDL_ENABLE);
}

uint32_t button_bit(uint8_t button) { return button >= 1 && button <= 32 ? 1u << (button - 1) : 0; }

// An SDL cursor of the host's picture; null when SDL cannot make one.
SDL_Cursor* make_cursor(const CursorImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
        return nullptr;
    // Blue, green, red, alpha in memory is ARGB8888 read as 32-bit words.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(image.pixels.data()), image.width, image.height, 32, image.width * 4,
        SDL_PIXELFORMAT_ARGB8888);
    if (surface == nullptr) return nullptr;
    SDL_Cursor* cursor = SDL_CreateColorCursor(surface, image.hot_x, image.hot_y);
    SDL_FreeSurface(surface);
    return cursor;
}

}  // namespace

std::string local_clipboard_text() {
    char* raw = SDL_GetClipboardText();
    if (raw == nullptr) return {};
    std::string text = raw;
    SDL_free(raw);
    return without_carriage_returns(std::move(text));
}

// ---------------------------------------------------------------- where a point lies

bool App::over_overlay(int32_t x, int32_t y) const {
    if (shown(overlay.connecting)) return true;
    const PictureParts parts = picture_parts();
    for (const kit::Obj* o : {parts.toolbar, parts.menu, parts.tab, parts.tools})
        if (shown_at(o, x, y)) return true;
    return false;
}

PicturePoint App::map_to_picture(int32_t x, int32_t y) const {
    if (main_window.video_width() <= 0) return {};
    return picture_point(main_window.video_rect(), main_window.video_width(), main_window.video_height(), x, y);
}

// ---------------------------------------------------------------- forwarding

namespace {

void send(App& app, const InputEvent& event) {
    if (app.viewer != nullptr) app.viewer->send_input(event);
}

void forward_window_event(App& app, const SDL_WindowEvent& e) {
    switch (e.event) {
        case SDL_WINDOWEVENT_FOCUS_LOST: app.release_held_keys(); break;
        case SDL_WINDOWEVENT_LEAVE:
            app.pointer_x = -1;
            app.pointer_y = -1;
            break;
        default: break;
    }
}

// A key goes up at the host only when it went down there: a key pressed
// while something else had the keyboard, or one typed as text, is not the
// host's to release.
void forward_key(App& app, const SDL_KeyboardEvent& e) {
    if (e.repeat != 0) return;  // the host repeats held keys itself
    const uint16_t code = key_code(e.keysym.scancode);
    if (code == 0) return;
    const bool down = e.type == SDL_KEYDOWN;
    if (!down) {
        if (!app.held_keys.test(code)) return;
        app.held_keys.reset(code);
        send(app, input_key(code, false));
        return;
    }
    const bool touch = app.viewer != nullptr && app.viewer->touch.load();
    if (touch && key_goes_as_text(e.keysym.scancode, e.keysym.mod)) return;
    app.held_keys.set(code);
    send(app, input_key(code, true));
}

void forward_text(App& app, const SDL_TextInputEvent& e) {
    if (app.viewer == nullptr || !app.viewer->touch.load()) return;
    // The codec cuts a long text at a character boundary.
    send(app, input_text(e.text));
}

void forward_motion(App& app, const SDL_MouseMotionEvent& e) {
    app.pointer_x = e.x;
    app.pointer_y = e.y;
    if (app.overlay_press) {
        app.main_window.push_pointer(e.x, e.y, true);
        app.set_pointer_in_picture(false);
        return;
    }
    app.main_window.push_pointer(e.x, e.y, false);
    // A drag that began on the picture follows the pointer anywhere.
    if (app.held_buttons == 0 && app.over_overlay(e.x, e.y)) {
        app.set_pointer_in_picture(false);
        return;
    }
    const PicturePoint p = app.map_to_picture(e.x, e.y);
    if (!p.mapped) return;
    app.set_pointer_in_picture(p.inside);
    if (!p.inside && app.held_buttons == 0) return;
    send(app, input_move(p.x, p.y));
}

void forward_button_down(App& app, const SDL_MouseButtonEvent& e) {
    const bool over = app.over_overlay(e.x, e.y);
    if (!over && shown(app.picture_parts().menu)) {
        app.close_menu();
        return;
    }
    if (app.held_buttons != 0 || !over) {
        if (e.button < 1 || e.button > 5) return;
        const PicturePoint p = app.map_to_picture(e.x, e.y);
        if (!p.mapped || !p.inside) return;
        send(app, input_move(p.x, p.y));
        send(app, input_button(e.button, true));
        app.held_buttons |= button_bit(e.button);
        // The release then arrives even outside the window.
        SDL_CaptureMouse(SDL_TRUE);
        return;
    }
    if (e.button != SDL_BUTTON_LEFT) return;
    app.overlay_press = true;
    const App::PictureParts parts = app.picture_parts();
    app.toolbar_press = shown_at(parts.toolbar, e.x, e.y) || shown_at(parts.tab, e.x, e.y);
    app.main_window.push_pointer(e.x, e.y, true);
}

void forward_button_up(App& app, const SDL_MouseButtonEvent& e) {
    const uint32_t bit = button_bit(e.button);
    if ((app.held_buttons & bit) != 0) {
        send(app, input_button(e.button <= 5 ? e.button : 0, false));
        app.held_buttons &= ~bit;
        if (app.held_buttons == 0) SDL_CaptureMouse(SDL_FALSE);
        return;
    }
    if (e.button == SDL_BUTTON_LEFT && app.overlay_press) {
        app.overlay_press = false;
        app.toolbar_press = false;
        app.main_window.push_pointer(e.x, e.y, false);
    }
}

void forward_wheel(App& app, const SDL_MouseWheelEvent& e) {
    const bool flipped = e.direction == SDL_MOUSEWHEEL_FLIPPED;
    if (app.over_overlay(e.mouseX, e.mouseY)) {
        if (shown(app.picture_parts().tools)) app.scroll_under_pointer(e.mouseX, e.mouseY, flipped ? -e.y : e.y);
        return;
    }
    const PicturePoint p = app.map_to_picture(e.mouseX, e.mouseY);
    if (!p.mapped || !p.inside) return;
    const WheelSteps steps = wheel_steps(e.x, e.y, flipped);
    if (steps.dx == 0 && steps.dy == 0) return;
    send(app, input_wheel(steps.dx, steps.dy));
}

}  // namespace

void App::forward_input(const SDL_Event& event) {
    const bool keyboard = event.type == SDL_KEYDOWN || event.type == SDL_KEYUP || event.type == SDL_TEXTINPUT;
    if (keyboard && shown(picture_parts().tools)) {
        tools_key(event);
        return;
    }
    switch (event.type) {
        case SDL_WINDOWEVENT: forward_window_event(*this, event.window); break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: forward_key(*this, event.key); break;
        case SDL_TEXTINPUT: forward_text(*this, event.text); break;
        case SDL_MOUSEMOTION: forward_motion(*this, event.motion); break;
        case SDL_MOUSEBUTTONDOWN: forward_button_down(*this, event.button); break;
        case SDL_MOUSEBUTTONUP: forward_button_up(*this, event.button); break;
        case SDL_MOUSEWHEEL: forward_wheel(*this, event.wheel); break;
        default: break;
    }
}

void App::release_held_keys() {
    if (viewer != nullptr) viewer->send_input(input_release_keys());
    held_keys.reset();
    if (held_buttons != 0) SDL_CaptureMouse(SDL_FALSE);
    held_buttons = 0;
}

// ---------------------------------------------------------------- the cursor over the picture

void App::apply_cursor() {
    if (!pointer_in_picture || cursor_serial == 0) {
        show_system_arrow();
    } else if (!remote_cursor_visible) {
        SDL_ShowCursor(SDL_DISABLE);
    } else {
        SDL_SetCursor(remote_cursor != nullptr ? remote_cursor : SDL_GetDefaultCursor());
        SDL_ShowCursor(SDL_ENABLE);
    }
}

void App::set_pointer_in_picture(bool inside) {
    if (inside == pointer_in_picture) return;
    pointer_in_picture = inside;
    apply_cursor();
}

void App::update_cursor() {
    if (viewer == nullptr || viewer->cursor_changes() == cursor_serial) return;
    int32_t serial = 0;
    const CursorImage image = viewer->cursor(serial);
    cursor_serial = serial;
    if (remote_cursor != nullptr) SDL_FreeCursor(std::exchange(remote_cursor, nullptr));
    remote_cursor_visible = image.visible;
    if (image.visible) remote_cursor = make_cursor(image);
    apply_cursor();
}

void App::reset_cursor() {
    pointer_in_picture = false;
    cursor_serial = 0;
    show_system_arrow();
    if (remote_cursor != nullptr) SDL_FreeCursor(std::exchange(remote_cursor, nullptr));
    remote_cursor_visible = true;
}

// ---------------------------------------------------------------- clipboard

bool App::main_window_focused() const {
    if (window_focus.has_value()) return *window_focus;
    SDL_Window* w = main_window.sdl_window();
    return w != nullptr && (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

void App::on_main_window_focus(bool focused) {
    window_focus = focused;
    if (focused) on_clipboard_update();
}

// Only the window the user works in shares the clipboard: with several
// sessions open, a copy goes to the one whose window has the focus, and a
// copy made elsewhere goes when the window gets the focus.
void App::on_clipboard_update() {
    if (!main_window_focused()) return;
    if (!settings.clipboard || viewer == nullptr || !viewer->connected.load()) return;
    std::string text = local_clipboard_text();
    if (text.empty() || text == last_clipboard) return;
    last_clipboard = std::move(text);
    viewer->send_clipboard(last_clipboard);
}

void App::store_remote_clipboard(const std::string& text) {
    {
        MutexLock lock(clipboard_lock);
        remote_clipboard = text;
        remote_clipboard_pending = true;
    }
    SDL_Event wake{};
    wake.type = wake_event;
    SDL_PushEvent(&wake);
}

void App::take_remote_clipboard() {
    std::string text;
    {
        MutexLock lock(clipboard_lock);
        if (!remote_clipboard_pending) return;
        remote_clipboard_pending = false;
        text = std::move(remote_clipboard);
        remote_clipboard.clear();
    }
    if (viewer == nullptr || !settings.clipboard) return;
    // Kept as the local clipboard will read back, so that the change it
    // causes is not sent back.
    last_clipboard = without_carriage_returns(text);
    SDL_SetClipboardText(text.c_str());
}

void App::send_clipboard() {
    if (viewer == nullptr) return;
    if (!settings.clipboard) {
        toast(tr("Clipboard sharing is off in Settings"));
        return;
    }
    std::string text = local_clipboard_text();
    if (text.empty()) {
        toast(tr("The clipboard is empty"));
        return;
    }
    last_clipboard = std::move(text);
    viewer->send_clipboard(last_clipboard);
    toast(tr("Clipboard sent to the remote device"));
}

// ---------------------------------------------------------------- toolbar actions

void App::send_ctrl_alt_del() {
    if (viewer == nullptr) return;
    for (const uint16_t key : {kLeftCtrl, kLeftAlt, kDelete}) viewer->send_input(input_key(key, true));
    for (const uint16_t key : {kDelete, kLeftAlt, kLeftCtrl}) viewer->send_input(input_key(key, false));
    toast(tr("Ctrl+Alt+Del sent"));
}

void App::toggle_fullscreen() {
    fullscreen = !fullscreen;
    if (SDL_Window* w = main_window.sdl_window())
        SDL_SetWindowFullscreen(w, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    show_fullscreen_state();
}

void App::leave_fullscreen() {
    if (fullscreen) toggle_fullscreen();
}

// A new session starts with nothing held and the pointer unknown.
void App::reset_session_input() {
    held_buttons = 0;
    overlay_press = false;
    toolbar_press = false;
    pointer_x = -1;
    pointer_y = -1;
}

}  // namespace remote::ui
