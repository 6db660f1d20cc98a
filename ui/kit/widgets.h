// The widget classes on top of Obj: label, image, switch, one-line text
// area, arc, spinner and bar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/obj.h"

namespace remote::ui::kit {

class Label : public Obj {
public:
    enum class LongMode { Wrap, Clip, Dot };
    static Label* create(Obj* parent);
    ClassId class_id() const override { return ClassId::Label; }

    void set_text(std::string_view text);
    const std::string& text() const { return text_; }
    void set_long_mode(LongMode m);
    LongMode long_mode() const { return mode_; }
    std::string text_for_dump() const override { return text_; }
    // The lines as drawn at the label's present size, joined by '\n': cut
    // and dotted as the long mode makes them.
    std::string shown_text() const;

protected:
    using Obj::Obj;
    int32_t default_width() const override { return kSizeContent; }
    int32_t default_height() const override { return kSizeContent; }
    int32_t self_content_width() const override;
    int32_t self_content_height(int32_t content_width) const override;
    void draw_main(DrawContext& ctx) override;

private:
    // The text broken for a width, at most max_lines of them, kept while
    // text, font, spacing, width and room stay: layout and every redraw
    // would otherwise measure it all again.
    struct Lines {
        const Font* font = nullptr;
        int32_t letter_space = 0;
        int32_t width = -1;
        size_t max_lines = 0;
        bool dots = false;
        std::vector<std::string_view> lines;  // views into text_
        std::vector<int32_t> widths;
        int32_t max_width = 0;
        // With dots, when the text goes on past the last line: that line as
        // shown (lines.back() is where it starts in text_).
        bool cut = false;
        std::string dotted;
    };
    const Lines& lines(const Font* font, int32_t letter_space, int32_t width, size_t max_lines = SIZE_MAX,
                       bool dots = false) const;
    static void cut_last_line(std::string_view text, Lines& l);
    // The lines for the content area; nullptr without a font.
    const Lines* layout() const;
    // The lines to draw: with dots cut, the last one is l.dotted.
    static std::vector<std::string_view> with_dots(const Lines& l);

    std::string text_;
    LongMode mode_ = LongMode::Wrap;
    mutable Lines cache_[2];  // unwrapped and wrapped, typically
    mutable size_t cache_next_ = 0;
};

// A colour picture: ARGB8888 with straight alpha, rows top to bottom.
struct ImageArgb {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;
};

// How a picture sits in the image object's content box.
enum class ImageAlign { Center, Cover };

// An image: an alpha-only one (icons) drawn in its image_recolor colour, or a
// colour picture, centred or scaled to cover the box (cut at the edges).
class Image : public Obj {
public:
    static Image* create(Obj* parent);
    ClassId class_id() const override { return ClassId::Image; }
    // The image is not copied: it must outlive the object.
    void set_src(const ImageA8* src);
    void set_src(const ImageArgb* src);
    const ImageA8* src() const { return src_; }
    void set_inner_align(ImageAlign a);

protected:
    using Obj::Obj;
    int32_t default_width() const override { return kSizeContent; }
    int32_t default_height() const override { return kSizeContent; }
    int32_t self_content_width() const override;
    int32_t self_content_height(int32_t) const override;
    void draw_main(DrawContext& ctx) override;

private:
    void draw_picture(DrawContext& ctx, const Area& box);

    const ImageA8* src_ = nullptr;
    const ImageArgb* picture_ = nullptr;
    ImageAlign align_ = ImageAlign::Center;
};

// A two-state switch: a click toggles the checked state and sends value-changed.
class Switch : public Obj {
public:
    static Switch* create(Obj* parent);
    ClassId class_id() const override { return ClassId::Switch; }

protected:
    using Obj::Obj;
    int32_t default_width() const override { return 44; }
    int32_t default_height() const override { return 24; }
    int32_t extra_draw_size() const override;
    void draw_main(DrawContext& ctx) override;
};

// A one-line text field with a cursor (a character index).
class Textarea : public Obj {
public:
    static constexpr int32_t kCursorLast = 0x7FFF;
    static Textarea* create(Obj* parent);
    ClassId class_id() const override { return ClassId::Textarea; }

    void set_text(std::string_view text);
    const std::string& text() const { return text_; }
    // Inserts at the cursor what the accepted characters and the maximum length allow.
    void add_text(std::string_view text);
    // Deletes the character before the cursor (backspace), or at it.
    void delete_char();
    void delete_char_forward();
    void set_placeholder_text(std::string_view text);
    const std::string& placeholder_text() const { return placeholder_; }
    void set_password_mode(bool on);
    bool password_mode() const { return password_; }
    void set_password_bullet(std::string_view bullet);
    void set_one_line(bool) {}  // always one line
    // Only these characters (UTF-8) are taken; empty: all.
    void set_accepted_chars(std::string_view chars);
    // At most this many characters; 0: no limit.
    void set_max_length(uint32_t n) { max_length_ = n; }
    void set_cursor_pos(int32_t pos);
    int32_t cursor_pos() const { return cursor_; }
    void cursor_left() { set_cursor_pos(std::max(0, cursor_ - 1)); }
    void cursor_right() { set_cursor_pos(cursor_ + 1); }
    // What the field shows: the text, or bullets in password mode.
    std::string shown_text() const;
    std::string text_for_dump() const override { return shown_text(); }

protected:
    using Obj::Obj;
    int32_t default_width() const override { return 200; }
    int32_t default_height() const override { return kSizeContent; }
    int32_t self_content_height(int32_t) const override;
    void draw_main(DrawContext& ctx) override;

private:
    bool accepted(uint32_t cp) const;
    int32_t char_count() const;
    void changed();

    std::string text_;
    std::string placeholder_;
    std::string bullet_ = "\xE2\x80\xA2";
    std::u32string accepted_;
    uint32_t max_length_ = 0;
    int32_t cursor_ = 0;
    bool password_ = false;
    mutable int32_t scroll_x_ = 0;
};

// A ring segment showing a value between the background angles.
class Arc : public Obj {
public:
    enum class Mode { Normal, Reverse };
    static Arc* create(Obj* parent);
    ClassId class_id() const override { return ClassId::Arc; }

    // Degrees clockwise from three o'clock, added to every angle.
    void set_rotation(int32_t deg);
    void set_bg_angles(int32_t start, int32_t end);
    // Sets the indicator directly (the spinner uses it).
    void set_angles(int32_t start, int32_t end);
    void set_range(int32_t min, int32_t max);
    void set_value(int32_t v);
    int32_t value() const { return value_; }
    void set_mode(Mode m);
    // The indicator's angles, before the rotation.
    int32_t angle_start() const { return ind_start_; }
    int32_t angle_end() const { return ind_end_; }

protected:
    using Obj::Obj;
    void draw_main(DrawContext& ctx) override;
    void update_indicator();

    int32_t rotation_ = 135;
    int32_t bg_start_ = 0, bg_end_ = 270;
    int32_t ind_start_ = 0, ind_end_ = 0;
    int32_t min_ = 0, max_ = 100, value_ = 0;
    Mode mode_ = Mode::Normal;
};

// A turning arc of a fixed length; one turn per period.
class Spinner : public Arc {
public:
    static Spinner* create(Obj* parent);
    ClassId class_id() const override { return ClassId::Spinner; }
    void set_anim_params(uint32_t period_ms, int32_t arc_length_deg);

protected:
    using Arc::Arc;

private:
    void start();
    uint32_t period_ = 1000;
    int32_t length_ = 270;
};

class Bar : public Obj {
public:
    static Bar* create(Obj* parent);
    ClassId class_id() const override { return ClassId::Bar; }
    void set_range(int32_t min, int32_t max);
    // Set at once (no animation).
    void set_value(int32_t v);
    int32_t value() const { return value_; }

protected:
    using Obj::Obj;
    int32_t default_width() const override { return 200; }
    int32_t default_height() const override { return 10; }
    void draw_main(DrawContext& ctx) override;

private:
    int32_t min_ = 0, max_ = 100, value_ = 0;
};

}  // namespace remote::ui::kit
