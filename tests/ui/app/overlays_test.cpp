// The main window's overlays: the connecting overlay's steps and countdown,
// the toast, the end of a session and the "Connection ended" dialog.
#include <string>
#include <vector>

#include "tests/ui/app/app_fixture.h"
#include "ui/dot_matrix.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui::test {
namespace {

// Drives the App's overlay methods through the shared app fixture and checks the widgets they
// leave behind. The Overlays fixture reads state back from app->overlay. look classifies one
// connecting step from which marker shows and which theme colours its label and circle carry,
// turning lists the spinners whose animations run, and find_button searches a widget tree by
// label. Time moves only through advance_ms, so deadlines are compared with the fixture's now_us,
// and coordinates are read after display().update_layout(). Each test sets any options, such as
// the session window flag, before calling start().
bool shown(const kit::Obj* o) { return !o->has_flag(kit::kFlagHidden); }

// Helpers shared by the overlay tests; they read the App that start() builds.
class Overlays : public AppFixture {
protected:
    OverlayUi& ov() { return app->overlay; }

    // What a step shows: "hidden" (its row), "pending", "progress", "done",
    // "failed", or "mixed" when its marker and text disagree.
    std::string look(size_t i) {
        const ConnectStepUi& s = ov().steps[i];
        if (!shown(s.row)) return "hidden";
        // Each bool counts as 0 or 1, so the sum is the number of visible markers; none, or more
        // than one, reads as mixed.
        const int markers = shown(s.pending) + shown(s.spinner) + shown(s.done);
        if (markers != 1) return "mixed";
        const kit::Color text = s.label->get_style_text_color();
        // Read from the pending circle whatever marker shows, because pending and failed differ
        // only by these colours, not by which marker is visible.
        const kit::Color circle_bg = s.pending->get_style_bg_color();
        const kit::Color circle_border = s.pending->get_style_border_color();
        // Progress and done are decided by the visible marker and the label colour alone.
        if (shown(s.spinner) && text == theme::text) return "progress";
        if (shown(s.done) && text == theme::text_2) return "done";
        if (shown(s.pending) && text == theme::text_3 && circle_bg == theme::panel &&
            circle_border == theme::line_strong)
            return "pending";
        if (shown(s.pending) && text == theme::red_text && circle_bg == theme::red_bg && circle_border == theme::red)
            return "failed";
        // Any other pairing, such as a visible spinner with dim text, reads as mixed, so a
        // half-updated step fails the comparison.
        return "mixed";
    }
    std::vector<std::string> looks() {
        std::vector<std::string> out;
        // One entry per step, in index order, so tests compare the whole list at once.
        for (size_t i = 0; i < ov().steps.size(); ++i) out.push_back(look(i));
        return out;
    }
    // The spinners whose animation runs.
    std::vector<size_t> turning() {
        std::vector<size_t> out;
        // Asks the fixture's kit about running animations rather than visibility, so a spinner
        // that was hidden but still animating would be caught.
        for (size_t i = 0; i < ov().steps.size(); ++i)
            if (kit.anim_running(ov().steps[i].spinner)) out.push_back(i);
        return out;
    }
    // The figure's dot matrix owns a timer; its paused state tells whether the figure animates.
    bool figure_timer_paused() { return matrix_of(ov().figure)->timer->paused(); }
    std::string button_text(kit::Obj* b) { return button_label(b)->text(); }
    // The home screen the App returns to (the home page's own when built).
    kit::Obj* home_screen() {
        // Creates an empty screen when the home page has none yet, so finishing a session has a
        // screen to load and the test has one to compare with.
        if (app->home.screen == nullptr) app->home.screen = display().create_screen();
        return app->home.screen;
    }
    kit::Obj* find_button(kit::Obj* root, const std::string& text) {
        // Searches depth-first in child order: the first matching button wins, and null comes back
        // when the tree has none.
        for (size_t i = 0; i < root->child_count(); ++i) {
            kit::Obj* c = root->child(static_cast<int32_t>(i));
            // Objects without a button label give null and are only searched further down.
            if (kit::Label* l = button_label(c); l != nullptr && l->text() == text) return c;
            if (kit::Obj* found = find_button(c, text)) return found;
        }
        return nullptr;
    }
};

TEST_F(Overlays, StepsFollowTheStage) {
    start();
    struct Case {
        int stage;
        std::vector<std::string> looks;
    };
    // Stage -2 leaves all three pending. Stage n marks steps 0 to n done and the next one in
    // progress, so stage 1 shows done, done, progress. At stage 2 no step is in progress, and only
    // stage 3 shows the fourth row.
    const Case cases[] = {
        {-2, {"pending", "pending", "pending", "hidden"}},
        {-1, {"progress", "pending", "pending", "hidden"}},
        {0, {"done", "progress", "pending", "hidden"}},
        {1, {"done", "done", "progress", "hidden"}},
        {2, {"done", "done", "done", "hidden"}},
        {3, {"done", "done", "done", "progress"}},
    };
    // Forwards and then backwards: each stage sets every marker afresh.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < std::size(cases); ++k) {
            // The backward pass reads the table from its end: k = 0 gives stage 3 and k = 5 gives
            // stage -2.
            const Case& c = pass == 0 ? cases[k] : cases[std::size(cases) - 1 - k];
            app->update_connecting(c.stage, 0);
            EXPECT_EQ(looks(), c.looks) << "stage " << c.stage;
        }
    }
}

TEST_F(Overlays, ApprovalCountdownStartsFromTheHostsTime) {
    start();
    struct Case {
        int value;
        int seconds;
    };
    // 12 and 120 are taken as given; 0 and a negative value fall back to 30 seconds.
    for (const Case c : {Case{12, 12}, Case{0, 30}, Case{-4, 30}, Case{120, 120}}) {
        app->update_connecting(3, c.value);
        EXPECT_EQ(ov().countdown_seconds, c.seconds) << c.value;
        // The deadline is now plus the seconds in microseconds; for example, 12 s gives now_us +
        // 12,000,000.
        EXPECT_EQ(ov().countdown_until_us, now_us + int64_t{c.seconds} * 1'000'000) << c.value;
        EXPECT_EQ(ov().countdown_bar->value(), c.seconds) << c.value;  // the range holds the whole time
        EXPECT_EQ(ov().countdown_label->text(), std::to_string(c.seconds) + " s") << c.value;
        EXPECT_TRUE(shown(ov().countdown_group));
        // Moving the clock 5 s between cases shows that each call takes the deadline afresh from
        // its own time, not from the first call.
        advance_ms(5000);
    }
    // Any other stage ends the countdown.
    app->update_connecting(2, 0);
    // Zero marks that no countdown is running.
    EXPECT_EQ(ov().countdown_until_us, 0);
    EXPECT_FALSE(shown(ov().countdown_group));
}

TEST_F(Overlays, AFailureMarksTheStepInProgressAndTheNextAttemptStartsClean) {
    start();
    // Arguments in the order checked below: the title, the name under it, the first step's label
    // and the note.
    app->prepare_connecting("123 456 789", "", "The server found the device", "Through the server");
    app->show_connecting(true);
    app->update_connecting(3, 20);
    // Fails at stage 3, so the step in progress, the fourth, turns failed while the first three
    // stay done.
    app->fail_connecting("The remote user declined the connection");
    EXPECT_EQ(looks(), (std::vector<std::string>{"done", "done", "done", "failed"}));
    EXPECT_TRUE(shown(ov().error));
    EXPECT_EQ(ov().error->text(), "The remote user declined the connection");
    EXPECT_FALSE(shown(ov().countdown_group));
    EXPECT_EQ(ov().countdown_until_us, 0);
    // The cancel button is relabelled; it comes back as Cancel on the next attempt.
    EXPECT_EQ(button_text(ov().cancel), "Close");
    EXPECT_TRUE(turning().empty());

    app->prepare_connecting("10.0.0.5", "Office PC", "Device reached", "Direct, end-to-end encrypted");
    // prepare_connecting alone resets the steps to the first one in progress and clears the error.
    EXPECT_EQ(looks(), (std::vector<std::string>{"progress", "pending", "pending", "hidden"}));
    app->update_connecting(3, 20);
    EXPECT_EQ(looks(), (std::vector<std::string>{"done", "done", "done", "progress"}));
    EXPECT_FALSE(shown(ov().error));
    EXPECT_EQ(button_text(ov().cancel), "Cancel");
    EXPECT_EQ(ov().title->text(), "10.0.0.5");
    EXPECT_TRUE(shown(ov().subtitle));
    EXPECT_EQ(ov().steps[0].label->text(), "Device reached");
    EXPECT_EQ(ov().note->text(), "Direct, end-to-end encrypted");
    // Without a name the line under the title goes.
    app->prepare_connecting("123 456 789", "", "The server found the device", "Through the server");
    // An empty name hides the subtitle that the previous attempt showed.
    EXPECT_FALSE(shown(ov().subtitle));
}

// The program idles at well under a percent of a core: a hidden overlay
// must not keep a 33 ms figure or a spinner running.
TEST_F(Overlays, AnimationsRunOnlyWhileTheOverlayShows) {
    start();
    // Right after start, before any overlay is shown, nothing animates.
    EXPECT_TRUE(figure_timer_paused());
    EXPECT_TRUE(turning().empty());

    app->prepare_connecting("123 456 789", "", "The server found the device", "Through the server");
    app->show_connecting(true);
    app->update_connecting(0, 0);
    EXPECT_FALSE(figure_timer_paused());
    // Stage 0 puts step 1 in progress, so only its spinner turns.
    EXPECT_EQ(turning(), std::vector<size_t>{1});
    const int32_t phase = matrix_of(ov().figure)->phase;
    // Advancing one animation period must move the figure's phase, which shows that its timer
    // runs.
    advance_ms(kMatrixAnimatingMs);
    EXPECT_NE(matrix_of(ov().figure)->phase, phase);  // the packet runs
    app->update_connecting(2, 0);                     // nothing in progress between two steps
    EXPECT_TRUE(turning().empty());
    app->update_connecting(3, 0);
    // Stage 3 shows the fourth row and turns its spinner.
    EXPECT_EQ(turning(), std::vector<size_t>{3});

    // Hiding the overlay must pause the figure's timer and stop the spinner in the same call,
    // without waiting for time to pass.
    app->show_connecting(false);
    EXPECT_TRUE(figure_timer_paused());
    EXPECT_TRUE(turning().empty());
}

TEST_F(Overlays, ANewerToastReplacesTheShownOneAndGetsTheFullTime) {
    start();
    EXPECT_FALSE(shown(ov().toast_box));
    EXPECT_EQ(ov().toast_until_us, 0);
    app->toast("ID copied");
    EXPECT_TRUE(shown(ov().toast_box));
    EXPECT_EQ(ov().toast_label->text(), "ID copied");
    // A toast lasts 2.8 s from the call.
    EXPECT_EQ(ov().toast_until_us, now_us + 2'800'000);
    advance_ms(2000);
    // At 2 s, 0.8 s of the first toast remain. The new text replaces it, and the deadline restarts
    // at a full 2.8 s.
    app->toast("Settings could not be saved");
    EXPECT_EQ(ov().toast_label->text(), "Settings could not be saved");
    EXPECT_EQ(ov().toast_until_us, now_us + 2'800'000);
    // Bottom centre of the window, 32 px above the edge.
    display().update_layout();
    // Read only after the layout pass above, so the box has its final place.
    const kit::Area a = ov().toast_box->coords();
    // y2 is the last row inside the box, so y2 + 1 is its bottom edge, which must sit 32 px above
    // the window's bottom.
    EXPECT_EQ(a.y2 + 1, window.height() - 32);
    // x1 + x2 + 1 is twice the box centre and must equal the window width within 1 px; for
    // example, a box from 300 to 499 in an 800 px window gives 300 + 499 + 1 = 800.
    EXPECT_LE(std::abs((a.x1 + a.x2 + 1) - window.width()), 1);
}

TEST_F(Overlays, ALongToastWrapsInsideItsBox) {
    start();
    app->toast("Session ended: the host's identity does not match what the server says (possible interception)");
    display().update_layout();
    const kit::Area box = ov().toast_box->coords(), text = ov().toast_label->coords();
    // The box stays within 600 px, so this long text has to wrap rather than widen it.
    EXPECT_LE(box.width(), 600);
    EXPECT_GE(text.x1, box.x1);
    EXPECT_LE(text.x2, box.x2);
    EXPECT_LE(text.y2, box.y2);
    // A label taller than one line of the body font has wrapped.
    EXPECT_GT(text.height(), theme::font_body_medium().line_height());  // on more than one line
}

TEST_F(Overlays, AToastShowsAboveTheConnectingOverlay) {
    start();
    app->show_connecting(true);
    app->toast("The connection opens in a new window");
    // child(-1) is the last child of the top layer.
    EXPECT_EQ(display().top_layer()->child(-1), ov().toast_box);
    display().update_layout();
    const kit::Area a = ov().toast_box->coords();
    // The object hit at the box centre belongs to the toast, so the connecting overlay does not
    // cover it.
    EXPECT_EQ(display().deepest_at((a.x1 + a.x2) / 2, (a.y1 + a.y2) / 2)->parent(), ov().toast_box);
}

TEST_F(Overlays, FinishingASessionBringsBackTheIdleHomeScreen) {
    start();
    // Fetched before finishing, so it is the screen the App must come back to.
    kit::Obj* home = home_screen();
    kit::Obj* session = display().create_screen();
    display().load_screen(session);
    // Puts the App in a viewing session by hand, with video shown and a connecting step in
    // progress, so every part the finish resets is set first.
    app->viewing = true;
    window.set_video_shown(true);
    app->show_connecting(true);
    app->update_connecting(1, 0);

    // Reverts all of that and shows the reason as a toast.
    app->finish_session("Session ended: disconnected by host");
    EXPECT_EQ(display().active_screen(), home);
    EXPECT_FALSE(app->viewing);
    EXPECT_FALSE(window.video_shown());
    EXPECT_FALSE(shown(ov().connecting));
    EXPECT_TRUE(figure_timer_paused());
    EXPECT_TRUE(turning().empty());
    EXPECT_TRUE(shown(ov().toast_box));
    EXPECT_EQ(ov().toast_label->text(), "Session ended: disconnected by host");

    // Without a reason nothing is said.
    advance_ms(3000);
    // The toast is hidden and its deadline cleared by hand, so the next call is seen not to show
    // one.
    ov().toast_box->add_flag(kit::kFlagHidden);
    ov().toast_until_us = 0;
    app->finish_session("");
    EXPECT_FALSE(shown(ov().toast_box));
    EXPECT_EQ(ov().toast_until_us, 0);
}

TEST_F(Overlays, ConnectionEndedDialogShowsTheDeviceAndReasonAndCloses) {
    start();
    // Counted first, so the dialog's own child on the top layer can be checked.
    const size_t layer_children = display().top_layer()->child_count();
    app->show_session_ended("x-ray_unit (123 456 782)", "Disconnected by host");
    ASSERT_NE(ov().ended_dialog, nullptr);
    EXPECT_TRUE(shown(ov().ended_dialog));
    EXPECT_EQ(display().top_layer()->child(-1), ov().ended_dialog);
    std::string tree = dump();
    // The title is the translated text in upper case; labels appear quoted in the dump.
    EXPECT_NE(tree.find("\"" + upper_tr("Connection ended") + "\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"The connection to x-ray_unit (123 456 782) has ended.\""), std::string::npos);
    EXPECT_NE(tree.find("\"Disconnected by host\""), std::string::npos);

    // A second notice replaces the first: one dialog at a time.
    app->show_session_ended("Office PC", "Session ended.");
    // Still only one more child than before: the first dialog went when the second came.
    EXPECT_EQ(display().top_layer()->child_count(), layer_children + 1);
    tree = dump();
    EXPECT_EQ(tree.find("x-ray_unit"), std::string::npos);
    EXPECT_NE(tree.find("\"The connection to Office PC has ended.\""), std::string::npos);

    kit::Obj* close = find_button(ov().ended_dialog, "Close");
    ASSERT_NE(close, nullptr);
    click(close);
    // The pointer is cleared on click, but the object leaves the layer only after time passes,
    // hence the 20 ms step.
    EXPECT_EQ(ov().ended_dialog, nullptr);
    advance_ms(20);
    EXPECT_EQ(display().top_layer()->child_count(), layer_children);
    EXPECT_EQ(dump().find("Office PC"), std::string::npos);
    // In an ordinary window, Close dismisses the dialog without quitting.
    EXPECT_FALSE(app->quit);
}

TEST_F(Overlays, TheDeviceGoesWhereTheLanguagePutsIt) {
    // Sets Turkish before start builds the widgets. The destructor sets English back even when an
    // expectation fails, so later tests are unaffected.
    struct Turkish {
        Turkish() { set_language("tr"); }
        ~Turkish() { set_language("en"); }
    } turkish;
    start();
    app->show_session_ended("Office PC", "");
    const std::string tree = dump();
    // In Turkish the device name opens the sentence, ahead of the rest.
    EXPECT_NE(tree.find("\"Office PC ile bağlantı sona erdi.\""), std::string::npos) << tree;
}

TEST_F(Overlays, ASessionWindowTurnsIntoTheEndedDialogAndCloseQuits) {
    // Must be set before start, which builds the window from the options.
    options.session = true;
    start();
    app->viewing = true;
    app->show_session_ended("123 456 789", "The remote user declined the connection");
    ASSERT_NE(ov().ended_dialog, nullptr);
    // Showing the dialog ends the viewing state.
    EXPECT_FALSE(app->viewing);
    // Fully opaque, since a session window has no pages behind it.
    EXPECT_EQ(ov().ended_dialog->get_style_bg_opa(), kit::kOpaCover);
    // The window is the card's size now.
    EXPECT_EQ(window.width(), 460);
    display().update_layout();
    const kit::Obj* card = ov().ended_dialog->child(0);
    // After layout the dialog's first child, its card, fills the window exactly.
    EXPECT_EQ(card->coords().width(), window.width());
    EXPECT_EQ(card->coords().height(), window.height());
    click(find_button(ov().ended_dialog, "Close"));
    // Unlike the ordinary window, Close here quits the program.
    EXPECT_TRUE(app->quit);
}

// A session window has no pages to show behind its connecting overlay.
class ConnectingBackdrop : public Overlays, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectingBackdrop, IsOpaqueOnlyInASessionWindow) {
    options.session = GetParam();
    start();
    // Partial opacity 178 lets the page behind show through; a session window gets full cover.
    EXPECT_EQ(ov().connecting->get_style_bg_opa(), GetParam() ? kit::kOpaCover : kit::Opa{178});
}

// Runs the test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(SessionWindowOrNot, ConnectingBackdrop, ::testing::Bool());

}  // namespace
}  // namespace remote::ui::test
