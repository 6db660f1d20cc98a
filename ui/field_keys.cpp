/*
 * Turns one key press into an edit of a kit::Textarea and reports, through FieldKey, whether the
 * text changed, only the caret moved, or the key is left to the caller. Ctrl+V pastes the
 * clipboard flattened to one line by clipboard_line.
 */
#include "ui/field_keys.h"

#include <algorithm>

namespace remote::ui {

FieldKey apply_field_key(kit::Textarea& field, SDL_Keycode key, uint16_t mod) {
    switch (key) {
    case SDLK_BACKSPACE:
        field.delete_char();
        return FieldKey::kEdited;
    case SDLK_DELETE:
        field.delete_char_forward();
        return FieldKey::kEdited;
    case SDLK_v: {
        // A plain V is not an editing key here, so the caller still gets it.
        if ((mod & KMOD_CTRL) == 0) return FieldKey::kNotEditing;
        const std::string text = clipboard_line();
        if (text.empty()) return FieldKey::kMoved;
        field.add_text(text);
        return FieldKey::kEdited;
    }
    case SDLK_HOME:
        field.set_cursor_pos(0);
        return FieldKey::kMoved;
    case SDLK_END:
        field.set_cursor_pos(kit::Textarea::kCursorLast);
        return FieldKey::kMoved;
    case SDLK_LEFT:
        field.cursor_left();
        return FieldKey::kMoved;
    case SDLK_RIGHT:
        field.cursor_right();
        return FieldKey::kMoved;
    default:
        return FieldKey::kNotEditing;
    }
}

std::string clipboard_line() {
    char* raw = SDL_GetClipboardText();
    if (raw == nullptr) return {};
    // SDL hands back its own copy, which is freed once copied.
    std::string text = raw;
    SDL_free(raw);
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

}  // namespace remote::ui
