/*
 * Drives a Textarea through scripted edits and checks what it holds after each one: cursor moves
 * and deletions by character, filtering by accepted characters, a maximum length in characters,
 * change events and password display. Each test builds a KitFixture, creates a field on its screen
 * and hands a list of Steps to run, which makes one call per step and compares the field's text
 * and cursor with the step's expectation.
 */
#include <gtest/gtest.h>

#include "tests/ui/kit/test_font.h"

namespace remote::ui::kit {
namespace {

using testing::KitFixture;

// One editing step on a field and what it then holds.
struct Step {
    // Op picks the Textarea call to make; arg is read only by Add, while text and cursor are what
    // the field must hold once the step is done.
    enum Op { Add, Back, Forward, Left, Right, Home, End } op;
    std::string arg;
    std::string text;
    // Counted in characters, not bytes: adding the two-byte ğ at position 2 of "abc" leaves the
    // cursor at 3.
    int32_t cursor;
};

// Steps act on the same field in order, so each expectation rests on every step before it; a
// failure is reported with the script's name and the step index.
void run(Textarea* ta, const std::vector<Step>& steps, const std::string& name) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        switch (s.op) {
            case Step::Add: ta->add_text(s.arg); break;
            case Step::Back: ta->delete_char(); break;
            case Step::Forward: ta->delete_char_forward(); break;
            case Step::Left: ta->cursor_left(); break;
            case Step::Right: ta->cursor_right(); break;
            case Step::Home: ta->set_cursor_pos(0); break;
            // Home and End are not separate calls: they set the cursor to 0 or to kCursorLast.
            case Step::End: ta->set_cursor_pos(Textarea::kCursorLast); break;
        }
        EXPECT_EQ(ta->text(), s.text) << name << " step " << i;
        EXPECT_EQ(ta->cursor_pos(), s.cursor) << name << " step " << i;
    }
}

TEST(KitTextarea, CursorMovesAndDeletesByCharacter) {
    KitFixture f;
    Textarea* ta = Textarea::create(f.scr);
    run(ta,
        {
            {Step::Add, "abc", "abc", 3},
            {Step::Left, "", "abc", 2},
            {Step::Add, "ğ", "abğc", 3},  // two bytes, one character
            {Step::Back, "", "abc", 2},
            {Step::Home, "", "abc", 0},
            {Step::Back, "", "abc", 0},   // nothing before the start
            {Step::Left, "", "abc", 0},
            {Step::Forward, "", "bc", 0},
            {Step::End, "", "bc", 2},
            {Step::Forward, "", "bc", 2},  // nothing after the end
            {Step::Right, "", "bc", 2},
            {Step::Add, "İ\n", "bcİ", 3},  // one line: the line break is dropped
            {Step::Left, "", "bcİ", 2},
            {Step::Forward, "", "bc", 2},
        },
        "plain");
}

TEST(KitTextarea, AcceptedCharactersAndMaximumLength) {
    KitFixture f;
    Textarea* ta = Textarea::create(f.scr);
    ta->set_accepted_chars("0123456789 ");
    // Filtering comes before the limit: "12a3" drops the 'a' and keeps "123", three of the six
    // characters allowed.
    ta->set_max_length(6);
    int changes = 0;
    ta->add_event_cb([&](Event&) { ++changes; }, EventCode::ValueChanged);
    run(ta,
        {
            {Step::Add, "12a3", "123", 3},
            {Step::Add, "xyz", "123", 3},  // nothing taken
            {Step::Home, "", "123", 0},
            {Step::Add, "98 7654", "98 123", 3},  // the space counts; the limit cuts the rest
            {Step::Back, "", "98123", 2},
            {Step::Add, "55", "985123", 3},
        },
        "filtered");
    // The edits "12a3", "98 7654", the deletion and "55" change the text; "xyz" and the move to
    // the start change nothing, so four events.
    EXPECT_EQ(changes, 4);  // once per edit that changed the text
}

TEST(KitTextarea, MaximumLengthCountsCharactersAndPasswordShowsBullets) {
    KitFixture f;
    Textarea* ta = Textarea::create(f.scr);
    ta->set_max_length(3);
    ta->add_text("şşşş");
    // The limit counts characters: "şşşş" is four characters in eight bytes, and three characters,
    // six bytes, are kept.
    EXPECT_EQ(ta->text(), "şşş");
    ta->set_password_mode(true);
    // Password mode changes only shown_text, one bullet per character, while text() still returns
    // the real characters.
    EXPECT_EQ(ta->shown_text(), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(ta->text(), "şşş");
    ta->set_text("");
    EXPECT_EQ(ta->shown_text(), "");
    EXPECT_EQ(ta->cursor_pos(), 0);
}

}  // namespace
}  // namespace remote::ui::kit
