// A font for the kit's tests: every character is `advance` pixels wide and
// drawn as a solid box one pixel smaller all round (spaces draw nothing).
#pragma once

#include <memory>
#include <string_view>

#include "ui/kit/kit.h"

namespace remote::ui::kit::testing {

class BoxFont : public Font {
public:
    explicit BoxFont(int32_t advance = 8, int32_t line = 10) : advance_(advance), line_(line) {}
    int32_t line_height() const override { return line_; }
    int32_t baseline() const override { return line_ - 2; }
    static int32_t chars(std::string_view s) {
        int32_t n = 0;
        for (char c : s)
            if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
        return n;
    }
    int32_t text_width(std::string_view s, int32_t letter_space = 0) const override {
        const int32_t n = chars(s);
        return n == 0 ? 0 : n * advance_ + (n - 1) * letter_space;
    }
    void draw(Canvas& c, int32_t x, int32_t y, std::string_view s, Color color, Opa opa,
              int32_t letter_space = 0) const override {
        for (size_t i = 0; i < s.size(); ++i) {
            if ((static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) continue;
            if (s[i] != ' ') c.fill(Area{x + 1, y + 1, x + advance_ - 2, y + line_ - 2}, color, opa);
            x += advance_ + letter_space;
        }
    }

private:
    int32_t advance_, line_;
};

// A kit with a hand-driven clock and one display.
struct KitFixture {
    uint64_t now_ms = 1000;
    BoxFont font;
    Kit kit{[this] { return now_ms; }};
    Display display;
    Obj* scr;

    explicit KitFixture(int32_t w = 320, int32_t h = 240) : display(kit, w, h), scr(display.active_screen()) {
        kit.set_default_font(&font);
    }
    // A bare box.
    Obj* box(Obj* parent) { return Obj::create_bare(parent); }
    Obj* sized(Obj* parent, int32_t w, int32_t h) {
        Obj* o = box(parent);
        o->set_size(w, h);
        return o;
    }
    void advance(uint64_t ms) { now_ms += ms; }
};

}  // namespace remote::ui::kit::testing
