// The editing keys every one-line text field of the interface takes alike.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>

#include "ui/kit/kit.h"

namespace remote::ui {

// What a key did to a field.
enum class FieldKey {
    kNotEditing,  // no editing key: the caller's own keys may apply
    kMoved,       // the caret moved (or nothing to paste); the text is as it was
    kEdited,      // the text changed
};

// Backspace and Delete, Ctrl+V (the clipboard's text on one line), Home,
// End, Left and Right, applied to the field.
FieldKey apply_field_key(kit::Textarea& field, SDL_Keycode key, uint16_t mod);

// The local clipboard's text on one line: carriage returns and line feeds go.
std::string clipboard_line();

}  // namespace remote::ui
