// Keys, typed text and the pointer on the pages: one focused text field at a
// time, edited by the App itself; the pointer goes to the kit.
#include <SDL.h>

#include <algorithm>

#include "ui/app.h"
#include "ui/field_keys.h"
#include "ui/translate.h"

namespace remote::ui {

namespace {

constexpr int32_t kWheelStep = 60;

}  // namespace

// Strips spaces and regroups the digits in threes, carrying the caret along. Any other character
// returns the text and caret unchanged. Example: "1234567" with caret 4 gives "123 456 7" with
// caret 5, just after the 4.
GroupedText group_id_text(const std::string& text, int32_t caret) {
    std::string digits;
    int32_t before = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ') continue;
        if (c < '0' || c > '9') return {text, caret};
        // `before` counts digits ahead of the caret, so spaces removed before it do not shift it.
        if (static_cast<int32_t>(i) < caret) ++before;
        digits += c;
    }
    GroupedText out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 3 == 0) out.text += ' ';
        out.text += digits[i];
    }
    if (before > 0) {
        // Each full group of three before the caret adds one space ahead of it.
        out.caret = before + (before - 1) / 3;
        // A caret that ends a group moves past the following space, but only when more digits
        // follow: with caret 3 in "1234", it goes to 4.
        if (before % 3 == 0 && before < static_cast<int32_t>(digits.size())) ++out.caret;
    }
    return out;
}

void App::register_input(kit::Textarea* field) {
    inputs.push_back(field);
    field->add_event_cb([this, field](kit::Event&) { focus_input(field); }, kit::EventCode::Pressed);
    // A field that goes (a closed dialog, a rebuilt page) leaves the list.
    field->add_event_cb(
        [this, field](kit::Event&) {
            // The App holds these fields as plain pointers, so nulling them here keeps later key
            // handling off a deleted field.
            std::erase(inputs, field);
            if (focused_input == field) focused_input = nullptr;
            if (port_input == field) port_input = nullptr;
            if (rename_input == field) rename_input = nullptr;
        },
        kit::EventCode::Delete);
}

void App::clear_inputs() {
    for (kit::Textarea* f : inputs) f->remove_state(kit::kStateFocused);
    // A port edit not yet saved is saved before focus is dropped, as leaving the field would
    // otherwise do.
    if (focused_input != nullptr && focused_input == port_input && port_edit_pending) {
        port_edit_pending = false;
        save_settings();
    }
    focused_input = nullptr;
    // Fields stay alive but are no longer tracked; a page being rebuilt registers its new fields
    // again.
    inputs.clear();
}

void App::focus_input(kit::Textarea* field) {
    for (kit::Textarea* f : inputs)
        if (f != field) f->remove_state(kit::kStateFocused);
    // Moving focus away from the port field saves a pending port edit. A null field leaves every
    // field unfocused.
    if (focused_input != nullptr && focused_input == port_input && field != port_input && port_edit_pending) {
        port_edit_pending = false;
        save_settings();
    }
    if (field != nullptr) field->add_state(kit::kStateFocused);
    focused_input = field;
}

void App::regroup_id_field() {
    kit::Textarea* f = home.remote_id;
    if (f == nullptr) return;
    const GroupedText g = group_id_text(f->text(), f->cursor_pos());
    // Resetting only on a real change avoids moving the caret for edits that keep the grouping.
    if (g.text == f->text()) return;
    f->set_text(g.text);
    f->set_cursor_pos(g.caret);
}

void App::handle_ui_key(const SDL_Event& event) {
    kit::Textarea* f = focused_input;
    auto after_edit = [this, f] {
        // A port edit is only marked here; it is saved on Enter, on leaving the field or on
        // clearing the inputs.
        if (f == port_input) port_edit_pending = true;
        if (f == home.remote_id) regroup_id_field();
    };
    switch (event.type) {
    case SDL_KEYDOWN: {
        if (f == nullptr) return;
        const SDL_Keycode key = event.key.keysym.sym;
        switch (apply_field_key(*f, key, event.key.keysym.mod)) {
        case FieldKey::kEdited:
            after_edit();
            return;
        case FieldKey::kMoved:
            return;
        case FieldKey::kNotEditing:
            // Only keys the field did not consume go on to Tab, Enter and Escape.
            break;
        }
        const bool connect_field = f == home.remote_id || f == home.remote_password;
        if (key == SDLK_TAB) {
            // Tab swaps between the ID and password fields and does nothing in other fields.
            if (connect_field) focus_input(f == home.remote_id ? home.remote_password : home.remote_id);
        } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
            if (f == rename_input) {
                close_rename(true);
            } else if (connect_field) {
                start_connect(home.remote_id->text(), home.remote_password->text());
            } else if (port_edit_pending) {
                port_edit_pending = false;
                save_settings();
                toast(tr("Saved"));
            }
        } else if (key == SDLK_ESCAPE) {
            if (f == rename_input) cancel_rename();
        }
        return;
    }
    case SDL_TEXTINPUT:
        if (f == nullptr) return;
        f->add_text(event.text.text);
        after_edit();
        return;
    case SDL_MOUSEMOTION:
        // The left button's held state goes with each move, so the kit can follow drags.
        main_window.push_pointer(event.motion.x, event.motion.y, (event.motion.state & SDL_BUTTON_LMASK) != 0);
        return;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (event.button.button != SDL_BUTTON_LEFT) return;
        main_window.push_pointer(event.button.x, event.button.y, event.type == SDL_MOUSEBUTTONDOWN);
        return;
    case SDL_MOUSEWHEEL: {
        if (event.wheel.y == 0 || home.pages.empty()) return;
        // Only vertical scrolling is used. A flipped wheel is negated, and each step scrolls the
        // current page by kWheelStep.
        const int32_t steps = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y;
        home.pages[static_cast<size_t>(home.current_page)]->scroll_by(0, steps * kWheelStep);
        return;
    }
    default:
        return;
    }
}

}  // namespace remote::ui
