// Overlays of the main window: the connecting overlay, the toast and the end
// of a viewer session.
#include <SDL.h>

#include <cstdio>
#include <functional>
#include <utility>

#include "ui/app.h"
#include "ui/dot_matrix.h"
#include "ui/kit/icons.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {
namespace {

using kit::Obj;

// Dimming of the connecting overlay and of the ended dialog over the main window; a session in its
// own window uses an opaque backdrop instead.
constexpr kit::Opa kBackdropOpa = 178;
constexpr kit::Opa kDialogShadowOpa = 153;
constexpr int32_t kDialogShadowWidth = 90;
constexpr int32_t kDialogShadowY = 30;
constexpr int32_t kDialogWidth = 460;
// Used when update_connecting reaches the waiting stage with a value of zero or less.
constexpr int kDefaultCountdownSeconds = 30;
// How long a toast stays up. toast() adds this to now() to set toast_until_us, so now() must count
// microseconds as well.
constexpr int64_t kToastMicros = 2'800'000;
// The toast row's width limit. Its label gets 600 - 2 * (16 + 1) = 566: the horizontal padding and
// the 1-pixel border on both sides.
constexpr int32_t kToastMaxWidth = 600;
constexpr int32_t kToastPadHor = 16;
// One spinner turn and its arc. They are set when a step is built, and again by
// run_connecting_animations to start a stopped spinner.
constexpr uint32_t kSpinnerTurnMs = 1000;
constexpr int32_t kSpinnerArcDegrees = 270;

// The full-window layer under a dialog: it dims (or, opaque, hides) what is
// behind and takes the clicks meant for it.
Obj* backdrop(Obj* top, kit::Opa opa) {
    Obj* b = box(top);
    b->set_size(kit::pct(100), kit::pct(100));
    b->set_style_bg_color(theme::bg_deep);
    b->set_style_bg_opa(opa);
    b->add_flag(kit::kFlagClickable);
    return b;
}

// A dialog card centred on the backdrop.
Obj* dialog_card(Obj* parent, int32_t radius, int32_t padding, int32_t gap, kit::Opa shadow_opa) {
    // A zero shadow_opa also skips the shadow's width and offset. A session in its own window
    // passes a transparent shadow, because its window shrinks to the card's size.
    Obj* c = card(parent, radius, padding);
    c->set_width(kDialogWidth);
    c->set_style_border_color(theme::line_strong);
    c->set_style_shadow_opa(shadow_opa);
    if (shadow_opa != 0) {
        c->set_style_shadow_width(kDialogShadowWidth);
        c->set_style_shadow_offset_y(kDialogShadowY);
    }
    c->add_flag(kit::kFlagClickable);
    c->center();
    c->set_style_pad_row(gap);
    return c;
}

// A row stretched to its parent's full width, so a grown child can take up the space that is left.
Obj* full_row(Obj* parent, int32_t gap) {
    Obj* r = row(parent, gap);
    r->set_width(kit::pct(100));
    return r;
}

// Shown and hidden are the two sides of the one hidden flag.
void set_shown(Obj* o, bool shown) { o->set_flag(kit::kFlagHidden, !shown); }
bool shown(const Obj* o) { return !o->has_flag(kit::kFlagHidden); }

// ---- steps

enum class StepLook { Pending, InProgress, Done };

// Steps 0 to 2 follow the stage; the last one (waiting for the other side)
// only shows while it is the stage and is never done.
StepLook step_look(int step, int stage) {
    // Worked cases. At stage -1, step 0 spins and the rest are pending. At stage 1, steps 0 and 1
    // are done, step 2 spins and step 3 is pending. At stage 3, steps 0 to 2 are done and step 3
    // spins.
    constexpr int kAwaitingStep = 3;
    if (step == kAwaitingStep) return stage == kAwaitingStep ? StepLook::InProgress : StepLook::Pending;
    if (stage >= step) return StepLook::Done;
    return stage == step - 1 ? StepLook::InProgress : StepLook::Pending;
}

void set_pending_circle_colors(const ConnectStepUi& s, kit::Color bg, kit::Color border) {
    s.pending->set_style_bg_color(bg);
    s.pending->set_style_border_color(border);
}

// Exactly one of the three markers is shown. The circle's colours are reset every time, which
// undoes the red that fail_connecting gives a failed step.
void apply_look(const ConnectStepUi& s, StepLook look) {
    set_shown(s.pending, look == StepLook::Pending);
    set_shown(s.spinner, look == StepLook::InProgress);
    set_shown(s.done, look == StepLook::Done);
    set_pending_circle_colors(s, theme::panel, theme::line_strong);
    s.label->set_style_text_color(look == StepLook::InProgress ? theme::text
                                  : look == StepLook::Done     ? theme::text_2
                                                               : theme::text_3);
}

// The 24×24 marker stacks three indicators in one place: the pending circle, the spinner and the
// done check. apply_look shows only one of them.
ConnectStepUi build_step(Obj* parent, const char* text) {
    ConnectStepUi s;
    s.row = row(parent, 12);
    Obj* marker = box(s.row);
    marker->set_size(24, 24);

    s.pending = box(marker);
    s.pending->set_size(20, 20);
    s.pending->center();
    s.pending->set_style_radius(kit::kRadiusCircle);
    s.pending->set_style_border_width(2);
    s.pending->set_style_bg_opa(kit::kOpaCover);
    set_pending_circle_colors(s, theme::panel, theme::line_strong);

    // The spinner starts turning here. build_connecting stops it again until the overlay is shown.
    s.spinner = kit::Spinner::create(marker);
    s.spinner->set_anim_params(kSpinnerTurnMs, kSpinnerArcDegrees);
    s.spinner->set_size(20, 20);
    s.spinner->center();
    s.spinner->set_style_arc_width(3);
    s.spinner->set_style_arc_color(theme::green_line);
    s.spinner->set_style_arc_width(3, kit::kPartIndicator);
    s.spinner->set_style_arc_color(theme::green, kit::kPartIndicator);

    s.done = box(marker);
    s.done->set_size(24, 24);
    s.done->set_style_radius(kit::kRadiusCircle);
    s.done->set_style_bg_color(theme::green_bg);
    s.done->set_style_bg_opa(kit::kOpaCover);
    icon(s.done, &kit::icon("check", 14), theme::green)->center();

    s.label = label(s.row, tr(text), theme::font_default(), theme::text_3);
    return s;
}

// The overlay's movement runs only while it is on screen: the figure's
// timer pauses, and of the spinners only the one shown turns.
void run_connecting_animations(OverlayUi& o, bool on) {
    // The figure and its matrix or timer may be missing; each is checked before the timer is
    // paused or resumed.
    if (o.figure != nullptr) {
        if (DotMatrix* m = matrix_of(o.figure); m != nullptr && m->timer != nullptr) {
            if (on) m->timer->resume();
            else m->timer->pause();
        }
    }
    for (const ConnectStepUi& s : o.steps) {
        if (s.spinner == nullptr) continue;
        kit::Kit& kit = s.spinner->kit();
        const bool turn = on && shown(s.spinner);
        // Stopping deletes the spinner's animation. Starting sets the parameters again, but only
        // when no animation is running, so a spinner that is already turning is not restarted.
        if (!turn) kit.anim_delete(s.spinner);
        else if (!kit.anim_running(s.spinner)) s.spinner->set_anim_params(kSpinnerTurnMs, kSpinnerArcDegrees);
    }
}

// A framed group with a label line and a bar. update_connecting sets its range and value and shows
// or hides it; show_countdown_seconds fills the label.
void build_countdown(Obj* card_obj, OverlayUi& o) {
    Obj* g = column(card_obj, 10);
    g->set_width(kit::pct(100));
    g->set_style_bg_color(theme::field);
    g->set_style_bg_opa(kit::kOpaCover);
    g->set_style_border_width(1);
    g->set_style_border_color(theme::line_hi);
    g->set_style_radius(14);
    g->set_style_pad_hor(16);
    g->set_style_pad_ver(14);
    Obj* line = full_row(g, 8);
    grow(label(line, tr("Cancelled automatically in"), theme::font_body_medium(), theme::text_3));
    o.countdown_label = label(line, "", theme::font_body_medium(), theme::text_2);
    kit::Bar* bar = kit::Bar::create(g);
    bar->set_size(kit::pct(100), 4);
    bar->set_style_bg_color(theme::line_hi);
    bar->set_style_bg_opa(kit::kOpaCover);
    bar->set_style_bg_color(theme::green, kit::kPartIndicator);
    bar->set_style_radius(2);
    bar->set_style_radius(2, kit::kPartIndicator);
    o.countdown_group = g;
    o.countdown_bar = bar;
}

void show_countdown_seconds(OverlayUi& o, int seconds) {
    char text[48];
    // The translated format must keep a single %d. Text longer than the 48-byte buffer is cut off
    // by snprintf.
    std::snprintf(text, sizeof text, tr("%d s"), seconds);
    o.countdown_label->set_text(text);
}

}  // namespace

// ---------------------------------------------------------------- connecting overlay

void App::build_connecting() {
    OverlayUi& o = overlay;
    // Built once on the top layer and hidden. show_connecting toggles it, and prepare_connecting
    // resets it before each attempt.
    o.connecting = backdrop(main_display().top_layer(), kBackdropOpa);
    o.connecting->add_flag(kit::kFlagHidden);
    Obj* c = dialog_card(o.connecting, 14, 32, 24, kDialogShadowOpa);

    o.figure = route_figure(c, 396, 64);
    set_matrix_animating(o.figure, true);

    Obj* head = column(row(c, 16), 4);
    heading(head, tr("Connecting"), theme::green);
    o.title = label(head, "", theme::font_xl(), theme::text);
    o.title->set_style_text_letter_space(1);
    o.subtitle = label(head, "", theme::font_body_medium(), theme::text_3);

    Obj* steps = column(c, 14);
    steps->set_width(kit::pct(100));
    const char* texts[] = {"Device reached", "Encrypted channel set up", "Password verified",
                           "Waiting for the other side to accept"};
    // texts has four entries, and o.steps must have no more than four; update_connecting also
    // reads steps[3] directly.
    for (size_t i = 0; i < o.steps.size(); ++i) o.steps[i] = build_step(steps, texts[i]);

    build_countdown(c, o);

    o.error = full_width(label(c, "", theme::font_body_medium(), theme::red_text));
    // Hidden at build time and again by prepare_connecting; fail_connecting shows it with the
    // message.
    o.error->add_flag(kit::kFlagHidden);  // the flow shows it with a failure

    Obj* bottom = full_row(c, 12);
    Obj* route = grow(row(bottom, 8));
    // A width of 1 plus grow lets the route and note take the row's leftover width and wrap,
    // instead of pushing the Cancel button out.
    route->set_width(1);
    icon(route, &kit::icon("lock", 14), theme::text_4);
    o.note = full_width(label(route, "", theme::font_body(), theme::text_4));
    grow(o.note)->set_width(1);
    o.cancel = secondary_button(bottom, tr("Cancel"));
    o.cancel->set_style_pad_hor(22);
    on_click(o.cancel, [this] { cancel_connect(); });

    // Sets the starting looks (step 0 spinning, countdown hidden). This also switches the
    // animations on, which is why they are stopped right after.
    update_connecting(-1, 0);
    // Hidden until the connect flow shows it: nothing moves meanwhile.
    run_connecting_animations(o, false);
}

// stage is the last step reached, from -1 (none) to 3 (waiting for the other side). value is only
// read at stage 3, as the seconds the other side has to accept.
void App::update_connecting(int stage, int value) {
    OverlayUi& o = overlay;
    for (size_t i = 0; i < o.steps.size(); ++i) apply_look(o.steps[i], step_look(static_cast<int>(i), stage));
    // The waiting step's row is on screen only at stage 3; at every other stage it is hidden, not
    // drawn as pending.
    set_shown(o.steps[3].row, stage == 3);
    if (stage == 3) {
        // With value 0 this gives 30 s: countdown_until_us = now() + 30,000,000, and the bar runs
        // from 0 to 30 and starts full.
        o.countdown_seconds = value > 0 ? value : kDefaultCountdownSeconds;
        o.countdown_until_us = now() + int64_t{o.countdown_seconds} * 1'000'000;
        o.countdown_bar->set_range(0, o.countdown_seconds);
        o.countdown_bar->set_value(o.countdown_seconds);
        // The tick counts down from here; until its next turn the full time shows.
        show_countdown_seconds(o, o.countdown_seconds);
        set_shown(o.countdown_group, true);
    } else {
        // Zero marks that no countdown is running; fail_connecting clears it the same way.
        o.countdown_until_us = 0;
        set_shown(o.countdown_group, false);
    }
    // The flow updates the steps right before it shows the overlay.
    run_connecting_animations(o, true);
}

// Clears what an earlier attempt left: the error is hidden, Close goes back to Cancel, and red
// step colours return through update_connecting. Only step 0's label is replaced; the other steps
// keep their built texts.
void App::prepare_connecting(const std::string& title, const std::string& subtitle, const std::string& first_step,
                             const std::string& note) {
    OverlayUi& o = overlay;
    o.title->set_text(title);
    o.subtitle->set_text(subtitle);
    set_shown(o.subtitle, !subtitle.empty());
    o.steps[0].label->set_text(first_step);
    o.note->set_text(note);
    set_shown(o.error, false);
    set_button_text(o.cancel, tr("Cancel"));
    update_connecting(-1, 0);
}

void App::show_connecting(bool on) {
    OverlayUi& o = overlay;
    if (o.connecting == nullptr) return;  // the agent has no such overlay
    // The overlay takes the keyboard and the mouse from the picture.
    if (on) release_held_keys();
    set_shown(o.connecting, on);
    // Brought to the front so it lies above anything else on the top layer, such as the toast or
    // an ended dialog.
    if (on) o.connecting->move_foreground();
    run_connecting_animations(o, on);
}

// Only the step whose spinner is showing turns red and goes back to a circle. Done and pending
// steps keep their looks.
void App::fail_connecting(const std::string& message) {
    OverlayUi& o = overlay;
    o.error->set_text(message);
    set_shown(o.error, true);
    o.countdown_until_us = 0;
    set_shown(o.countdown_group, false);
    set_button_text(o.cancel, tr("Close"));
    for (const ConnectStepUi& s : o.steps) {
        if (!shown(s.spinner)) continue;
        set_shown(s.spinner, false);
        set_shown(s.pending, true);
        set_pending_circle_colors(s, theme::red_bg, theme::red);
        s.label->set_style_text_color(theme::red_text);
    }
    // With its spinner hidden, the failed step stops turning; the figure keeps moving only while
    // the overlay is on screen.
    run_connecting_animations(o, shown(o.connecting));
}

// ---------------------------------------------------------------- toast

void App::build_toast() {
    OverlayUi& o = overlay;
    Obj* t = row(main_display().top_layer(), 8);
    // The toast sits at the bottom centre, 32 pixels above the window's edge.
    t->align(kit::Align::BottomMid, 0, -32);
    t->set_style_bg_color(theme::panel_hi);
    t->set_style_bg_opa(kit::kOpaCover);
    t->set_style_border_width(1);
    t->set_style_border_color(theme::line_strong);
    t->set_style_radius(12);
    t->set_style_pad_hor(kToastPadHor);
    t->set_style_pad_ver(10);
    t->set_style_shadow_color(kit::Color::hex(0x000000));
    t->set_style_shadow_opa(102);
    t->set_style_shadow_width(30);
    t->set_style_max_width(kToastMaxWidth);
    o.toast_label = label(t, "", theme::font_body_medium(), theme::text);
    // A text longer than the toast is wide wraps instead of running out of it.
    o.toast_label->set_long_mode(kit::Label::LongMode::Wrap);
    o.toast_label->set_style_max_width(kToastMaxWidth - 2 * (kToastPadHor + 1));
    // Hidden until the first toast() call.
    t->add_flag(kit::kFlagHidden);
    o.toast_box = t;
}

void App::toast(const std::string& text) {
    OverlayUi& o = overlay;
    o.toast_label->set_text(text);
    set_shown(o.toast_box, true);
    // Brought to the front so a dialog or overlay that opened later does not cover it.
    o.toast_box->move_foreground();
    // A newer toast replaces the shown one and gets the full time.
    o.toast_until_us = now() + kToastMicros;
}

// ---------------------------------------------------------------- end of a session

void App::finish_session(const std::string& reason) {
    // Keys are released first, so none stay held for the remote side once the session is torn
    // down.
    release_held_keys();
    viewing = false;
    report_session_over();
    reset_cursor();
    drop_tools_panel();
    close_menu();
    clear_presence_poll();
    leave_fullscreen();
    log_session_usage();
    save_session_thumbnail();
    main_window.set_video_shown(false);
    main_window.clear_video();
    refresh_devices();
    // Whatever the attempt left on screen goes; the home screen comes back.
    show_connecting(false);
    // The home screen may not exist; in that case the current screen is kept.
    if (home.screen != nullptr) main_display().load_screen(home.screen);
    // Turns SDL text input back on for the home screen's fields.
    SDL_StartTextInput();
    // An empty reason ends the session without a toast.
    if (!reason.empty()) toast(reason);
}

void App::show_session_ended(const std::string& device, const std::string& reason) {
    OverlayUi& o = overlay;
    // A dialog that is already shown is deleted, and its pointer cleared first, so only one ended
    // dialog exists at a time.
    if (o.ended_dialog != nullptr) std::exchange(o.ended_dialog, nullptr)->del();
    // options.session means this process runs the session in its own window. It gets an opaque
    // backdrop, no shadow, a Close button that quits, and a window cut down to the card.
    const bool own_window = options.session;
    if (own_window) {
        viewing = false;
        report_session_over();
        main_window.clear_video();
    }

    Obj* b = backdrop(main_display().top_layer(), own_window ? kit::kOpaCover : kBackdropOpa);
    Obj* c = dialog_card(b, 0, 28, 12, own_window ? kit::kOpaTransparent : kDialogShadowOpa);
    heading(c, tr("Connection ended"), theme::amber_text);
    std::string message = tr("The connection to {a} has ended.");
    // Only the first {a} in the translated text is replaced with the device name. A translation
    // without it shows no name.
    if (const size_t at = message.find("{a}"); at != std::string::npos) message.replace(at, 3, device);
    full_width(label(c, message, theme::font_large(), theme::text));
    full_width(label(c, reason, theme::font_body_medium(), theme::text_3));
    Obj* buttons = full_row(c, 10);
    buttons->set_style_pad_top(6);
    buttons->set_flex_align(kit::FlexAlign::End, kit::FlexAlign::Center, kit::FlexAlign::Center);
    Obj* close = primary_button(buttons, tr("Close"));
    o.ended_dialog = b;
    b->move_foreground();

    if (!own_window) {
        // The pointer is cleared only if it still refers to this dialog, since a newer one may
        // already have replaced it. The deletion runs asynchronously, outside the handler that
        // runs on the dialog's own button.
        on_click(close, [this, b] {
            if (overlay.ended_dialog == b) overlay.ended_dialog = nullptr;
            b->delete_async();
        });
        return;
    }
    // Setting quit ends the session process.
    on_click(close, [this] { quit = true; });
    // The session window turns into a small dialog of exactly the card's size.
    c->update_layout();
    const int32_t w = c->width(), h = c->height();
    SDL_Window* win = main_window.sdl_window();
    // Without an SDL window, the dialog stays inside the window at its current size.
    if (win == nullptr) return;
    // Fullscreen is left and the window restored before it is sized. The minimum size is set
    // before the size, so the new size is not held at an older minimum.
    SDL_SetWindowFullscreen(win, 0);
    SDL_RestoreWindow(win);
    SDL_SetWindowMinimumSize(win, w, h);
    SDL_SetWindowBordered(win, SDL_FALSE);
    SDL_SetWindowResizable(win, SDL_FALSE);
    SDL_SetWindowSize(win, w, h);
    // The UI's own display size is kept equal to the new SDL window size.
    main_window.resize(w, h);
    const int display = SDL_GetWindowDisplayIndex(win);
    // A negative display index means SDL could not tell the display, so the window is centred on
    // display 0.
    const int centred = SDL_WINDOWPOS_CENTERED_DISPLAY(display < 0 ? 0 : display);
    SDL_SetWindowPosition(win, centred, centred);
    SDL_SetWindowAlwaysOnTop(win, SDL_TRUE);
    SDL_ShowWindow(win);
    SDL_RaiseWindow(win);
}

}  // namespace remote::ui
