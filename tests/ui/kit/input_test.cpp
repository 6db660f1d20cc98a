/*
 * These tests drive KitFixture's simulated pointer over small object trees. They check the order
 * of press, release, click, lost and value events, and the pressed, hovered, checked and focused
 * states that follow the pointer. They also cover hit testing through object_at, widened click
 * areas, draw order, hidden flags, overflow, focus moving on click, drag scrolling and event
 * bubbling. Recorder logs events as text so a whole sequence can be compared at once. ScrollList
 * supplies a scrollable column whose rows count their clicks.
 */
#include <gtest/gtest.h>

#include "tests/ui/kit/test_font.h"

namespace remote::ui::kit {
namespace {

using testing::KitFixture;

// Collects "name event" strings in the order the callbacks fire, for comparison with an expected
// sequence.
struct Recorder {
    std::vector<std::string> events;
    void watch(Obj* o, const std::string& name) {
        for (auto [code, what] : {std::pair{EventCode::Pressed, "pressed"}, std::pair{EventCode::Clicked, "clicked"},
                                  std::pair{EventCode::ValueChanged, "value"}, std::pair{EventCode::PressLost, "lost"},
                                  std::pair{EventCode::Released, "released"}}) {
            // name and a std::string copy of the label are captured by value because the loop's
            // pair and the caller's string do not outlive the call. this is captured by reference,
            // so the Recorder must outlive any further events on the object.
            o->add_event_cb([this, name, what = std::string(what)](Event&) { events.push_back(name + " " + what); }, code);
        }
    }
};

TEST(KitInput, ClickOnlyWhenReleasedInsideThePressedObject) {
    struct Case {
        int32_t release_x, release_y;
        std::vector<std::string> expected;
    };
    // The button spans 10..39 on each axis, so 39 is its last pixel and 40 the first outside.
    // Leaving fires "lost" before "released", and then no "clicked" follows.
    const Case cases[] = {
        {20, 20, {"button pressed", "button released", "button clicked"}},
        {39, 39, {"button pressed", "button released", "button clicked"}},              // last pixel
        {40, 20, {"button pressed", "button lost", "button released"}},                 // one past it
        {200, 200, {"button pressed", "button lost", "button released"}},
    };
    for (const Case& c : cases) {
        KitFixture f;
        Obj* button = f.sized(f.scr, 30, 30);
        button->set_pos(10, 10);
        button->add_flag(kFlagClickable);
        // The label takes no hit, so a press on it is given to the clickable button beneath.
        Label* text = Label::create(button);  // not clickable: the press goes to the button
        text->set_text("ok");
        Recorder r;
        r.watch(button, "button");
        auto& p = f.display.pointer();
        p.set(20, 20, true);
        EXPECT_TRUE(button->has_state(kStatePressed));
        p.set(c.release_x, c.release_y, true);
        // The pressed state follows the held pointer: it is on only while the pointer is over the
        // button.
        EXPECT_EQ(button->has_state(kStatePressed), c.release_x < 40 && c.release_y < 40);
        p.set(c.release_x, c.release_y, false);
        EXPECT_FALSE(button->has_state(kStatePressed));
        EXPECT_EQ(r.events, c.expected) << c.release_x << "," << c.release_y;
    }
}

TEST(KitInput, ComingBackInsideBeforeReleaseStillClicks) {
    KitFixture f;
    Obj* b = f.sized(f.scr, 30, 30);
    b->add_flag(kFlagClickable);
    Recorder r;
    r.watch(b, "b");
    auto& p = f.display.pointer();
    p.set(5, 5, true);
    // Leaving and coming back while held restores the pressed state, so the release still ends
    // with a click.
    p.move(100, 100);
    p.move(6, 6);
    EXPECT_TRUE(b->has_state(kStatePressed));
    p.release();
    EXPECT_EQ(r.events.back(), "b clicked");
}

TEST(KitInput, WidenedClickAreaTopmostChildAndHover) {
    KitFixture f;
    Obj* under = f.sized(f.scr, 50, 50);
    under->add_flag(kFlagClickable);
    Obj* over = f.sized(f.scr, 20, 20);
    over->set_pos(60, 0);
    over->add_flag(kFlagClickable);
    // The widened area adds 5 px on each side: over spans 60..79, so hits reach from 55. 56 falls
    // inside and 54 falls between the two objects, leaving the screen.
    over->set_ext_click_area(5);
    f.display.update_layout();
    EXPECT_EQ(f.display.object_at(10, 10), under);
    EXPECT_EQ(f.display.object_at(56, 10), over);  // 4 px left of it
    EXPECT_EQ(f.display.object_at(54, 10), f.scr);
    // move_foreground() puts under on top. Once it is 100 wide it covers x 65 and wins the hit,
    // until hiding it lets over win again.
    under->move_foreground();
    under->set_size(100, 100);
    f.display.update_layout();
    EXPECT_EQ(f.display.object_at(65, 10), under);  // now drawn on top
    under->add_flag(kFlagHidden);
    EXPECT_EQ(f.display.object_at(65, 10), over);

    // Hover follows a pointer that is not pressed.
    f.display.pointer().move(65, 10);
    EXPECT_TRUE(over->has_state(kStateHovered));
    f.display.pointer().move(200, 200);
    EXPECT_FALSE(over->has_state(kStateHovered));
}

TEST(KitInput, SwitchTogglesWithValueChangedBeforeClicked) {
    KitFixture f;
    Switch* s = Switch::create(f.scr);
    f.display.update_layout();
    Recorder r;
    r.watch(s, "switch");
    bool seen_checked = false;
    // This callback reads the checked state during ValueChanged, showing the toggle is applied
    // before the event is sent.
    s->add_event_cb([&](Event& e) { seen_checked = e.target->has_state(kStateChecked); }, EventCode::ValueChanged);
    auto& p = f.display.pointer();
    p.set(5, 5, true);
    p.set(5, 5, false);
    EXPECT_TRUE(s->has_state(kStateChecked));
    EXPECT_TRUE(seen_checked);
    EXPECT_EQ(r.events, (std::vector<std::string>{"switch pressed", "switch released", "switch value", "switch clicked"}));
    // Released outside: no change.
    p.set(5, 5, true);
    // Release at 100,100 is outside the switch, so there is no toggle; the next full click at 5,5
    // turns it off.
    p.set(100, 100, false);
    EXPECT_TRUE(s->has_state(kStateChecked));
    p.set(5, 5, true);
    p.set(5, 5, false);
    EXPECT_FALSE(s->has_state(kStateChecked));
}

TEST(KitInput, ClickFocusesTheTextareaAndAnotherClickMovesTheFocus) {
    KitFixture f;
    Textarea* ta = Textarea::create(f.scr);
    Obj* button = f.sized(f.scr, 20, 20);
    button->set_pos(0, 100);
    // kFlagClickFocusable lets the button take focus on click. The textarea is focused by a click
    // without any flag set here.
    button->add_flag(kFlagClickable | kFlagClickFocusable);
    f.display.update_layout();
    auto& p = f.display.pointer();
    p.set(5, 5, true);
    p.set(5, 5, false);
    EXPECT_EQ(f.display.focused(), ta);
    EXPECT_TRUE(ta->has_state(kStateFocused));
    p.set(5, 105, true);
    p.set(5, 105, false);
    EXPECT_FALSE(ta->has_state(kStateFocused));
    EXPECT_EQ(f.display.focused(), button);
}

TEST(KitInput, HandlerDeletingThePressedObjectIsSafe) {
    KitFixture f;
    Obj* dialog = f.sized(f.scr, 100, 100);
    Obj* close = f.sized(dialog, 20, 20);
    close->add_flag(kFlagClickable | kFlagClickFocusable);
    int deletes = 0;
    close->add_event_cb([&](Event&) { ++deletes; }, EventCode::Delete);
    dialog->add_event_cb([&](Event&) { ++deletes; }, EventCode::Delete);
    // The Released handler deletes the dialog, and with it the button being dispatched. The test
    // expects both Delete callbacks, an empty screen, cleared focus, and later presses reaching
    // only the screen.
    close->add_event_cb([&](Event&) { dialog->del(); }, EventCode::Released);
    auto& p = f.display.pointer();
    p.set(5, 5, true);
    p.set(5, 5, false);
    EXPECT_EQ(deletes, 2);
    EXPECT_EQ(f.scr->child_count(), 0u);
    EXPECT_EQ(f.display.focused(), nullptr);
    p.set(5, 5, true);  // nothing left under the pointer but the screen
    p.set(5, 5, false);
}


TEST(KitInput, OverflowVisibleLetsChildrenOutsideBeDrawnAndHit) {
    // The child at 30..39 lies outside its 20 px parent. Without kFlagOverflowVisible it is
    // neither hit nor drawn, and x 35 falls to the screen; with the flag it is both, in opaque
    // green.
    for (bool overflow : {false, true}) {
        testing::KitFixture f;
        Obj* parent = f.sized(f.scr, 20, 20);
        parent->set_flag(kFlagOverflowVisible, overflow);
        Obj* child = f.sized(parent, 10, 10);
        child->set_pos(30, 0);
        child->add_flag(kFlagClickable);
        child->set_style_bg_opa(kOpaCover);
        child->set_style_bg_color(Color::hex(0x00FF00));
        f.display.refresh();
        EXPECT_EQ(f.display.object_at(35, 5), overflow ? child : f.scr) << overflow;
        EXPECT_EQ(f.display.canvas().pixel(35, 5), overflow ? 0xFF00FF00u : 0u) << overflow;
    }
}

TEST(KitInput, TextareaCursorShowsOnlyWhileFocused) {
    testing::KitFixture f;
    Textarea* ta = Textarea::create(f.scr);
    ta->set_style_border_width(0);
    ta->set_style_bg_opa(kOpaTransparent);
    // The textarea's own border and background are switched off so that only the cursor part's 2
    // px green border paints at the probed pixels.
    ta->set_style_border_color(Color::hex(0x00FF00), kPartCursor);
    ta->set_style_border_width(2, kPartCursor);
    ta->add_text("ab");
    f.display.refresh();
    // Content starts at 4 (padding); the cursor stands after two 8 px characters.
    auto cursor = [&] { return f.display.canvas().pixel(4 + 16, 8); };
    EXPECT_EQ(cursor(), 0u);
    f.display.focus(ta);
    f.display.refresh();
    EXPECT_EQ(cursor(), 0xFF00FF00u);
    // Moving the cursor back one 8 px character shifts its stroke from 4 + 16 to 4 + 8.
    ta->cursor_left();
    f.display.refresh();
    EXPECT_EQ(cursor(), 0u);
    EXPECT_EQ(f.display.canvas().pixel(4 + 8, 8), 0xFF00FF00u);
}


// A 100 x 100 scrollable column of five full-width 50 px rows: 250 of content gives a 150 px
// scroll range. Row 1 spans y 50..99 when unscrolled, and every click on a row increments clicks.
struct ScrollList : testing::KitFixture {
    Obj* list;
    std::vector<Obj*> rows;
    int clicks = 0;
    ScrollList() {
        list = sized(scr, 100, 100);
        list->add_flag(kFlagScrollable);
        list->set_flex_flow(FlexFlow::Column);
        for (int i = 0; i < 5; ++i) {
            Obj* r = sized(list, pct(100), 50);
            r->add_flag(kFlagClickable);
            r->add_event_cb([this](Event&) { ++clicks; }, EventCode::Clicked);
            rows.push_back(r);
        }
        display.update_layout();
    }
};

TEST(KitInput, DraggingScrollableContentScrollsInsteadOfClicking) {
    struct Case {
        std::vector<int32_t> moves;  // y positions after a press at y = 60
        int32_t scroll;
        int clicks;
    };
    // The press is at y 60. A 5 px move stays a click, while a 30 px drag up scrolls 30. From 30
    // back to 40 undoes 10, leaving 20. Dragging down at the top scrolls nothing, and the far drag
    // to -200 stops at the 150 limit.
    const Case cases[] = {
        {{55}, 0, 1},                // under the limit: a click
        {{50, 30}, 30, 0},           // content follows the pointer up
        {{30, 40}, 20, 0},           // and back down
        {{90}, 0, 1},                // nothing above the top: no scroll, the click stays
        {{-200}, 150, 0},            // held at the end of the content
    };
    for (const Case& c : cases) {
        ScrollList f;
        auto& p = f.display.pointer();
        p.set(50, 60, true);
        for (int32_t y : c.moves) p.set(50, y, true);
        const int32_t last = c.moves.back();
        EXPECT_EQ(f.list->scroll_y(), c.scroll) << last;
        // Row 1 stays pressed only while no scroll began and the pointer is still inside its
        // 50..99 span.
        EXPECT_EQ(f.rows[1]->has_state(kStatePressed), c.scroll == 0 && last >= 50 && last < 100) << last;
        p.set(50, last, false);
        if (c.scroll == 0 && (last < 50 || last >= 100)) continue;  // released off the row: no click either way
        EXPECT_EQ(f.clicks, c.clicks) << last;
    }
}

TEST(KitInput, ScrollTargetIsTheFirstAncestorThatCanStillMove) {
    ScrollList f;
    // The third argument is the drag delta: a negative one moves content up, which needs content
    // below. At the top a positive one finds nothing to move, and after scrolling by -150 the
    // answers swap.
    EXPECT_EQ(f.display.scroll_target(50, 60, -60), f.list);   // content below: can go up
    EXPECT_EQ(f.display.scroll_target(50, 60, 60), nullptr);   // already at the top
    // deepest_at returns the row under the point even though the scroll target is its list.
    EXPECT_EQ(f.display.deepest_at(50, 60), f.rows[1]);
    f.list->scroll_by(0, -150);
    EXPECT_EQ(f.display.scroll_target(50, 60, -60), nullptr);
    EXPECT_EQ(f.display.scroll_target(50, 60, 60), f.list);
    EXPECT_EQ(f.display.scroll_target(200, 200, 60), nullptr);  // outside: the screen has nothing to scroll
}


TEST(KitInput, BubblingEventsReachTheParentsHandlers) {
    testing::KitFixture f;
    Obj* parent = f.sized(f.scr, 50, 50);
    Obj* child = f.sized(parent, 20, 20);
    child->add_flag(kFlagClickable);
    std::vector<std::pair<Obj*, Obj*>> seen;  // target, current target
    // The parent sees the child's click only once the child has kFlagEventBubble. target stays the
    // child, while current_target is the parent running the handler.
    parent->add_event_cb([&](Event& e) { seen.emplace_back(e.target, e.current_target); }, EventCode::Clicked);
    auto click = [&] {
        f.display.pointer().set(5, 5, true);
        f.display.pointer().set(5, 5, false);
    };
    click();
    EXPECT_TRUE(seen.empty());
    child->add_flag(kFlagEventBubble);
    click();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, child);
    EXPECT_EQ(seen[0].second, parent);
}

}  // namespace
}  // namespace remote::ui::kit
