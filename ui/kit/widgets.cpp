/*
 * Implements the label, image, switch, text area, arc, spinner and bar widgets on top of Obj: each
 * create call adopts a new object into its parent and clears the flags it does not use, most also
 * adding class styles per part and state, and each draw_main paints the main rectangle before its
 * own content. Setters store the value and invalidate, and those that change size also mark the
 * layout dirty. Labels cache up to two line layouts of their text, keyed by the layout inputs, so
 * measuring and drawing reuse one wrap. The spinner drives its arc's angles through a repeating
 * kit animation.
 */
#include "ui/kit/widgets.h"

#include <algorithm>
#include <cmath>

#include "ui/kit/display.h"
#include "ui/kit/draw.h"
#include "ui/kit/font.h"

namespace remote::ui::kit {

namespace {

// Multiplies two 0..255 opacities with rounding: 255 with 128 gives (32640 + 127) / 255 = 128.
Opa scale(Opa a, Opa b) { return static_cast<Opa>((uint32_t{a} * b + 127) / 255); }

// Decodes one UTF-8 character at i and moves i past it (a broken byte counts as itself).
uint32_t next_cp(std::string_view s, size_t& i) {
    const uint8_t b = static_cast<uint8_t>(s[i++]);
    // The lead byte's high bits give how many continuation bytes follow and how many of its own
    // low bits carry the value; a byte below 0xC0 stands alone.
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
    // Decoding stops at the first byte that is not a continuation or at the end, so a cut sequence
    // yields its partial value and the next call starts at the stray byte.
    for (; extra > 0 && i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80; --extra)
        cp = (cp << 6) | (static_cast<uint8_t>(s[i++]) & 0x3F);
    return cp;
}

// Byte index of the character numbered chars; a count past the end stops at the string's size and
// a count of 0 or less gives 0.
size_t byte_offset(std::string_view s, int32_t chars) {
    size_t i = 0;
    for (int32_t n = 0; n < chars && i < s.size(); ++n) next_cp(s, i);
    return i;
}

int32_t count_chars(std::string_view s) {
    int32_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) next_cp(s, i);
    return n;
}

// The text properties of one part, read together so drawing and measuring use the same set.
struct TextStyle {
    const Font* font;
    Color color;
    Opa opa;
    int32_t letter_space, line_space;
    TextAlign align;
};

// Each property is read for the given part, so the placeholder part can carry its own font, colour
// and opacity.
TextStyle text_style(const Obj& o, uint32_t part) {
    return TextStyle{o.style<const Font*>(Prop::TextFont, part), o.style<Color>(Prop::TextColor, part),
                     o.style<Opa>(Prop::TextOpa, part), o.style<int32_t>(Prop::TextLetterSpace, part),
                     o.style<int32_t>(Prop::TextLineSpace, part), o.style<TextAlign>(Prop::TextAlign, part)};
}

// The box inside the padding alone: switches, arcs and bars draw their
// indicators there, over their own border, as in LVGL.
Area inside_padding(const Obj& o) {
    const Area& c = o.coords();
    return Area{c.x1 + o.style<int32_t>(Prop::PadLeft), c.y1 + o.style<int32_t>(Prop::PadTop),
                c.x2 - o.style<int32_t>(Prop::PadRight), c.y2 - o.style<int32_t>(Prop::PadBottom)};
}

void base_draw(Obj& o, DrawContext& ctx) {
    // The main part's rectangle, drawn with the display's shadow cache at the context's opacity.
    draw_rect(*ctx.canvas, o.coords(), rect_desc(o, kPartMain), ctx.opa, &o.display()->shadow_cache());
}

}  // namespace

// ---------------------------------------------------------------- label

Label* Label::create(Obj* parent) {
    Label* l = adopt(parent, new Label(parent, nullptr));
    // A label takes no clicks or focus and does not scroll.
    l->flags_ &= ~(kFlagClickable | kFlagClickFocusable | kFlagScrollable);
    return l;
}

void Label::set_text(std::string_view text) {
    // Equal text returns early, so no redraw, cache reset or layout pass happens.
    if (text == text_) return;
    invalidate();
    text_ = text;
    // Both cache slots hold views into text_, so they are cleared before they could be read
    // against the new string.
    for (Lines& l : cache_) l = Lines{};
    mark_layout_dirty();
}

const Label::Lines& Label::lines(const Font* font, int32_t letter_space, int32_t width, size_t max_lines,
                                 bool dots) const {
    // A layout is reused only when all five inputs match.
    for (const Lines& l : cache_)
        if (l.font == font && l.letter_space == letter_space && l.width == width && l.max_lines == max_lines &&
            l.dots == dots)
            return l;
    // Otherwise the two slots are overwritten in turn, so the two most recent distinct layouts
    // stay cached.
    Lines& l = cache_[cache_next_];
    cache_next_ = (cache_next_ + 1) % 2;
    // With dots, one line more than shown tells whether the text goes on.
    const size_t wanted = dots ? max_lines + 1 : max_lines;
    l = Lines{font, letter_space, width, max_lines, dots, wrap_text(text_, *font, letter_space, width, wanted), {}, 0,
              false, {}};
    // More lines than max_lines means the text goes on past what is shown, so the last shown line
    // gets dots.
    if (dots && l.lines.size() > max_lines) cut_last_line(text_, l);
    for (size_t i = 0; i < l.lines.size(); ++i) {
        // Only the last line of a cut layout is measured from its dotted text.
        const bool dotted = l.cut && i + 1 == l.lines.size();
        l.widths.push_back(font->text_width(dotted ? std::string_view(l.dotted) : l.lines[i], letter_space));
        l.max_width = std::max(l.max_width, l.widths.back());
    }
    return l;
}

// The last line shown runs on to its paragraph's end and is cut, with dots,
// at the last character that fits.
void Label::cut_last_line(std::string_view text, Lines& l) {
    // Drops the extra line; the lines are views into text, so the pointer difference gives the
    // byte where the last shown line starts.
    l.lines.resize(l.max_lines);
    const size_t start = static_cast<size_t>(l.lines.back().data() - text.data());
    // Without a later newline find returns npos and substr takes the rest of the text.
    const std::string_view rest = text.substr(start, text.find('\n', start) - start);
    // The line keeps its start but no characters of its own; drawing and measuring use dotted
    // instead.
    l.lines.back() = rest.substr(0, 0);
    l.dotted = cut_with_dots(rest, *l.font, l.letter_space, l.width);
    l.cut = true;
}

void Label::set_long_mode(LongMode m) {
    mode_ = m;
    invalidate();
    mark_layout_dirty();
}

int32_t Label::self_content_width() const {
    const TextStyle t = text_style(*this, kPartMain);
    // At kCoordMax wrap_text keeps each paragraph whole, so this is the width of the widest
    // paragraph.
    return t.font == nullptr ? 0 : lines(t.font, t.letter_space, kCoordMax).max_width;
}

int32_t Label::self_content_height(int32_t content_width) const {
    const TextStyle t = text_style(*this, kPartMain);
    if (t.font == nullptr) return 0;
    const int32_t n = static_cast<int32_t>(lines(t.font, t.letter_space, mode_ == LongMode::Wrap ? content_width : kCoordMax).lines.size());
    // For example 3 lines of a 20 px font with 4 px line space need 3 * 20 + 2 * 4 = 68 px.
    return n * t.font->line_height() + std::max(0, n - 1) * t.line_space;
}

const Label::Lines* Label::layout() const {
    const TextStyle t = text_style(*this, kPartMain);
    // Without a font there is no layout, and shown_text then returns an empty string.
    if (t.font == nullptr) return nullptr;
    const Area ca = content_area();
    if (mode_ != LongMode::Dot) return &lines(t.font, t.letter_space, mode_ == LongMode::Wrap ? ca.width() : kCoordMax);
    // As many lines as fit; the last one shown ends in "..." when the text goes on.
    const int32_t lh = t.font->line_height();
    // Counts the lines that fit with one line space between each: a 68 px box of 20 px lines and 4
    // px spacing fits (68 + 4) / 24 = 3; at least one line is kept even in a smaller box.
    const size_t fit = static_cast<size_t>(std::max(1, (ca.height() + t.line_space) / (lh + t.line_space)));
    return &lines(t.font, t.letter_space, ca.width(), fit, true);
}

std::vector<std::string_view> Label::with_dots(const Lines& l) {
    std::vector<std::string_view> out = l.lines;
    if (l.cut) out.back() = l.dotted;
    return out;
}

std::string Label::shown_text() const {
    const Lines* l = layout();
    if (l == nullptr) return {};
    const std::vector<std::string_view> out = with_dots(*l);
    std::string s;
    // Lines are joined with newlines, none after the last.
    for (size_t i = 0; i < out.size(); ++i) s.append(i > 0 ? "\n" : "").append(out[i]);
    return s;
}

void Label::draw_main(DrawContext& ctx) {
    base_draw(*this, ctx);
    const TextStyle t = text_style(*this, kPartMain);
    if (t.font == nullptr || text_.empty()) return;
    // Text is clipped to the whole object box within the damaged area, so glyphs may reach into
    // the padding.
    ctx.canvas->set_clip(ctx.clip.intersect(coords_));
    const Lines& l = *layout();
    const Opa opa = scale(ctx.opa, t.opa);
    const Area ca = content_area();
    // An uncut layout draws its line views directly, without the copy with_dots makes.
    if (!l.cut) {
        draw_lines(*ctx.canvas, ca, l.lines, l.widths, *t.font, t.color, opa, t.letter_space, t.line_space, t.align);
        return;
    }
    draw_lines(*ctx.canvas, ca, with_dots(l), l.widths, *t.font, t.color, opa, t.letter_space, t.line_space, t.align);
}

// ---------------------------------------------------------------- image

Image* Image::create(Obj* parent) {
    Image* im = adopt(parent, new Image(parent, nullptr));
    // An image takes no clicks or focus and does not scroll.
    im->flags_ &= ~(kFlagClickable | kFlagClickFocusable | kFlagScrollable);
    return im;
}

void Image::set_src(const ImageA8* src) {
    invalidate();
    // Only one source is kept: setting an A8 image drops the ARGB picture, and the other overload
    // does the reverse.
    src_ = src;
    picture_ = nullptr;
    mark_layout_dirty();
}

void Image::set_src(const ImageArgb* src) {
    invalidate();
    picture_ = src;
    src_ = nullptr;
    mark_layout_dirty();
}

void Image::set_inner_align(ImageAlign a) {
    align_ = a;
    invalidate();
}

int32_t Image::self_content_width() const {
    // The A8 image is checked first, then the picture; with neither the size is 0.
    return src_ != nullptr ? src_->width : picture_ != nullptr ? picture_->width : 0;
}

int32_t Image::self_content_height(int32_t) const {
    return src_ != nullptr ? src_->height : picture_ != nullptr ? picture_->height : 0;
}

void Image::draw_main(DrawContext& ctx) {
    base_draw(*this, ctx);
    const Area ca = content_area();
    ctx.canvas->set_clip(ctx.clip.intersect(ca));
    // The ARGB picture is drawn if set; otherwise the A8 image is centred unscaled, tinted with
    // the recolor style.
    if (picture_ != nullptr) {
        draw_picture(ctx, ca);
        return;
    }
    if (src_ == nullptr) return;
    const int32_t x = ca.x1 + (ca.width() - src_->width) / 2, y = ca.y1 + (ca.height() - src_->height) / 2;
    ctx.canvas->blend_image(x, y, *src_, style<Color>(Prop::ImageRecolor), scale(ctx.opa, style<Opa>(Prop::ImageOpa)));
}

void Image::draw_picture(DrawContext& ctx, const Area& box) {
    const ImageArgb& p = *picture_;
    if (p.width <= 0 || p.height <= 0 || box.empty()) return;
    // Cover: the smaller scale that fills the box both ways; centre: no scaling.
    double scale_f = 1.0;
    if (align_ == ImageAlign::Cover)
        scale_f = std::max(static_cast<double>(box.width()) / p.width, static_cast<double>(box.height()) / p.height);
    // For example a 100x100 picture in a 200x100 box scales by 2 to 200x200 and sits 50 px above
    // the box top, the clip cutting the overflow.
    const double w = p.width * scale_f, h = p.height * scale_f;
    const double ox = box.x1 + (box.width() - w) / 2, oy = box.y1 + (box.height() - h) / 2;
    const Opa opa = scale(ctx.opa, style<Opa>(Prop::ImageOpa));
    const Area clip = ctx.canvas->clip();
    const Area target = Area{static_cast<int32_t>(ox), static_cast<int32_t>(oy), static_cast<int32_t>(ox + w) - 1,
                             static_cast<int32_t>(oy + h) - 1}.intersect(clip);
    // Source reads clamp to the edges, so the bilinear neighbours of border pixels repeat the
    // border.
    auto at = [&](int32_t x, int32_t y) {
        return p.pixels[static_cast<size_t>(std::clamp(y, 0, p.height - 1)) * p.width + std::clamp(x, 0, p.width - 1)];
    };
    for (int32_t y = target.y1; y <= target.y2; ++y) {
        // Maps the destination pixel's centre back into source space; fy and fx hold the
        // fractional part in 1/256 steps.
        const double sy = (y + 0.5 - oy) / scale_f - 0.5;
        const int32_t y0 = static_cast<int32_t>(std::floor(sy));
        const uint32_t fy = static_cast<uint32_t>((sy - y0) * 256);
        for (int32_t x = target.x1; x <= target.x2; ++x) {
            const double sx = (x + 0.5 - ox) / scale_f - 0.5;
            const int32_t x0 = static_cast<int32_t>(std::floor(sx));
            const uint32_t fx = static_cast<uint32_t>((sx - x0) * 256);
            // Bilinear between the four nearest source pixels, channel by channel.
            const uint32_t q[4] = {at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)};
            // The four weights always sum to 65536, so adding half of that and shifting by 16
            // rounds each channel back to 0..255.
            const uint32_t wts[4] = {(256 - fx) * (256 - fy), fx * (256 - fy), (256 - fx) * fy, fx * fy};
            uint32_t ch[4] = {0, 0, 0, 0};
            for (int k = 0; k < 4; ++k)
                for (int c = 0; c < 4; ++c) ch[c] += ((q[k] >> (8 * c)) & 0xFF) * wts[k];
            for (uint32_t& v : ch) v = (v + 32768) >> 16;
            // Bytes 2, 1 and 0 of each pixel fill the colour in that order, and byte 3 scales the
            // opacity.
            const Color color{static_cast<uint8_t>(ch[2]), static_cast<uint8_t>(ch[1]), static_cast<uint8_t>(ch[0])};
            ctx.canvas->blend_pixel(x, y, color, scale(opa, static_cast<Opa>(ch[3])));
        }
    }
}

// ---------------------------------------------------------------- switch

Switch* Switch::create(Obj* parent) {
    Switch* s = adopt(parent, new Switch(parent, nullptr));
    // A switch is checkable and does not scroll.
    s->flags_ = (s->flags_ | kFlagCheckable) & ~kFlagScrollable;
    s->add_class_style(Prop::BgOpa, StyleValue::of(int32_t{kOpaCover}));
    s->add_class_style(Prop::BgColor, StyleValue::of(Color::hex(0xB0B4B8)));
    s->add_class_style(Prop::Radius, StyleValue::of(kRadiusCircle));
    s->add_class_style(Prop::Radius, StyleValue::of(kRadiusCircle), kPartIndicator);
    s->add_class_style(Prop::BgOpa, StyleValue::of(int32_t{kOpaCover}), kPartIndicator | kStateChecked);
    s->add_class_style(Prop::BgColor, StyleValue::of(Color::hex(0x2196F3)), kPartIndicator | kStateChecked);
    s->add_class_style(Prop::BgOpa, StyleValue::of(int32_t{kOpaCover}), kPartKnob);
    s->add_class_style(Prop::BgColor, StyleValue::of(Color::hex(0xFFFFFF)), kPartKnob);
    s->add_class_style(Prop::Radius, StyleValue::of(kRadiusCircle), kPartKnob);
    // A padding of -4 on the knob part shrinks the knob 4 px on each side, so a 30 px high switch
    // gets a 22 px knob.
    for (Prop p : {Prop::PadTop, Prop::PadBottom, Prop::PadLeft, Prop::PadRight})
        s->add_class_style(p, StyleValue::of(-4), kPartKnob);
    return s;
}

int32_t Switch::extra_draw_size() const {
    // How far a positive knob padding lets the knob reach outside the switch; the default negative
    // padding gives 0.
    int32_t e = 0;
    for (Prop p : {Prop::PadTop, Prop::PadBottom, Prop::PadLeft, Prop::PadRight})
        e = std::max(e, style<int32_t>(p, kPartKnob));
    return std::max(0, e);
}

void Switch::draw_main(DrawContext& ctx) {
    base_draw(*this, ctx);
    ShadowCache* sc = &display_->shadow_cache();
    const Area ind = inside_padding(*this);
    draw_rect(*ctx.canvas, ind, rect_desc(*this, kPartIndicator), scale(ctx.opa, style<Opa>(Prop::Opa, kPartIndicator)), sc);
    // The knob: a square as high as the switch at the end its state points to,
    // grown (positive) or shrunk (negative) by the knob's padding.
    const int32_t h = height();
    // Checked puts the knob's square at the right end, unchecked at the left.
    const int32_t x1 = has_state(kStateChecked) ? coords_.x2 - h + 1 : coords_.x1;
    const Area knob{x1 - style<int32_t>(Prop::PadLeft, kPartKnob), coords_.y1 - style<int32_t>(Prop::PadTop, kPartKnob),
                    x1 + h - 1 + style<int32_t>(Prop::PadRight, kPartKnob),
                    coords_.y2 + style<int32_t>(Prop::PadBottom, kPartKnob)};
    draw_rect(*ctx.canvas, knob, rect_desc(*this, kPartKnob), scale(ctx.opa, style<Opa>(Prop::Opa, kPartKnob)), sc);
}

// ---------------------------------------------------------------- textarea

Textarea* Textarea::create(Obj* parent) {
    Textarea* t = adopt(parent, new Textarea(parent, nullptr));
    t->flags_ &= ~kFlagScrollable;
    t->add_class_style(Prop::BgOpa, StyleValue::of(int32_t{kOpaCover}));
    t->add_class_style(Prop::BorderWidth, StyleValue::of(1));
    t->add_class_style(Prop::BorderColor, StyleValue::of(Color::hex(0x808080)));
    for (Prop p : {Prop::PadTop, Prop::PadBottom, Prop::PadLeft, Prop::PadRight}) t->add_class_style(p, StyleValue::of(4));
    t->add_class_style(Prop::BorderSide, StyleValue::of(int32_t{kBorderLeft}), kPartCursor);
    t->add_class_style(Prop::BorderWidth, StyleValue::of(1), kPartCursor);
    t->add_class_style(Prop::BorderColor, StyleValue::of(Color::hex(0x000000)), kPartCursor);
    // The cursor part is invisible unless the text area is focused, and draw_main skips the cursor
    // when its opacity comes out 0.
    t->add_class_style(Prop::Opa, StyleValue::of(int32_t{0}), kPartCursor);
    t->add_class_style(Prop::Opa, StyleValue::of(int32_t{kOpaCover}), kPartCursor | kStateFocused);
    t->add_class_style(Prop::TextColor, StyleValue::of(Color::hex(0x808080)), kPartTextareaPlaceholder);
    return t;
}

int32_t Textarea::char_count() const { return count_chars(text_); }

bool Textarea::accepted(uint32_t cp) const {
    if (cp == '\n' || cp == '\r') return false;  // one line
    // An empty accepted list lets every other character through.
    return accepted_.empty() || accepted_.find(static_cast<char32_t>(cp)) != std::u32string::npos;
}

void Textarea::changed() {
    invalidate();
    mark_layout_dirty();
    send_event(EventCode::ValueChanged);
}

void Textarea::set_text(std::string_view text) {
    text_.clear();
    cursor_ = 0;
    add_text(text);
    // add_text reports a change only when it inserted something, so clearing to empty text reports
    // it here.
    if (text.empty()) changed();
}

void Textarea::add_text(std::string_view text) {
    std::string take;
    int32_t count = char_count(), added = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t from = i;
        const uint32_t cp = next_cp(text, i);
        // Rejected characters are skipped without ending the loop, while reaching max_length stops
        // it; a max_length of 0 means no limit.
        if (!accepted(cp)) continue;
        if (max_length_ != 0 && static_cast<uint32_t>(count) >= max_length_) break;
        take.append(text.substr(from, i - from));
        ++count;
        ++added;
    }
    if (added == 0) return;
    // cursor_ counts characters, so it is turned into a byte offset before the accepted bytes go
    // in.
    text_.insert(byte_offset(text_, cursor_), take);
    cursor_ += added;
    changed();
}

void Textarea::delete_char() {
    if (cursor_ == 0) return;
    // The erased range is the whole character before the cursor, however many bytes it takes.
    const size_t a = byte_offset(text_, cursor_ - 1), b = byte_offset(text_, cursor_);
    text_.erase(a, b - a);
    --cursor_;
    changed();
}

void Textarea::delete_char_forward() {
    if (cursor_ >= char_count()) return;
    const size_t a = byte_offset(text_, cursor_), b = byte_offset(text_, cursor_ + 1);
    text_.erase(a, b - a);
    changed();
}

void Textarea::set_placeholder_text(std::string_view text) {
    placeholder_ = text;
    invalidate();
    mark_layout_dirty();
}

void Textarea::set_password_mode(bool on) {
    password_ = on;
    invalidate();
}

void Textarea::set_password_bullet(std::string_view bullet) {
    bullet_ = bullet;
    invalidate();
}

void Textarea::set_accepted_chars(std::string_view chars) {
    accepted_.clear();
    // Each decoded character becomes one entry, which accepted searches by code point.
    for (size_t i = 0; i < chars.size();) accepted_.push_back(static_cast<char32_t>(next_cp(chars, i)));
}

void Textarea::set_cursor_pos(int32_t pos) {
    const int32_t v = std::clamp(pos, 0, char_count());
    if (v == cursor_) return;
    cursor_ = v;
    invalidate();
}

std::string Textarea::shown_text() const {
    if (!password_) return text_;
    std::string s;
    // One bullet per character, so the shown text has char_count() times the bullet's size in
    // bytes, which draw_main uses to place the cursor.
    for (int32_t i = char_count(); i > 0; --i) s += bullet_;
    return s;
}

int32_t Textarea::self_content_height(int32_t) const {
    const Font* f = style<const Font*>(Prop::TextFont);
    return f != nullptr ? f->line_height() : 0;
}

void Textarea::draw_main(DrawContext& ctx) {
    base_draw(*this, ctx);
    const Area ca = content_area();
    const Area clip = ctx.clip.intersect(ca);
    if (clip.empty()) return;
    ctx.canvas->set_clip(clip);
    const TextStyle t = text_style(*this, kPartMain);
    if (t.font == nullptr) return;
    if (text_.empty() && !placeholder_.empty()) {
        const TextStyle p = text_style(*this, kPartTextareaPlaceholder);
        const Font* pf = p.font != nullptr ? p.font : t.font;
        pf->draw(*ctx.canvas, ca.x1, ca.y1, placeholder_, p.color, scale(ctx.opa, p.opa), p.letter_space);
    }
    const std::string shown = shown_text();
    const std::string_view sv = shown;
    // The cursor's byte in the shown text: in password mode each character is one bullet of
    // bullet_.size() bytes.
    const size_t cur_byte = password_ ? bullet_.size() * static_cast<size_t>(cursor_) : byte_offset(text_, cursor_);
    // One letter space follows the last character before the cursor.
    const int32_t cursor_x = t.font->text_width(sv.substr(0, cur_byte), t.letter_space) + (cursor_ > 0 ? t.letter_space : 0);
    // Scroll sideways so the cursor stays inside the field.
    const int32_t room = std::max(1, ca.width() - 2);
    // With 100 px of room, a cursor at 130 px and no scroll, scroll_x_ becomes 30; it is kept
    // across draws, so the text only moves when the cursor leaves the visible span.
    if (cursor_x - scroll_x_ > room) scroll_x_ = cursor_x - room;
    if (cursor_x < scroll_x_) scroll_x_ = cursor_x;
    if (!shown.empty())
        t.font->draw(*ctx.canvas, ca.x1 - scroll_x_, ca.y1, shown, t.color, scale(ctx.opa, t.opa), t.letter_space);
    // The cursor as its part's rectangle, one character wide.
    const Opa copa = scale(ctx.opa, style<Opa>(Prop::Opa, kPartCursor));
    if (copa == 0) return;
    size_t next = cur_byte;
    // At the end of the text the cursor is as wide as a space.
    std::string_view ch = " ";
    if (cur_byte < sv.size()) {
        next_cp(sv, next);
        ch = sv.substr(cur_byte, next - cur_byte);
    }
    const int32_t x = ca.x1 - scroll_x_ + cursor_x;
    const Area cur{x, ca.y1, x + std::max(1, t.font->text_width(ch, 0)) - 1, ca.y1 + t.font->line_height() - 1};
    // The cursor is clipped to the whole object, so at the content edge it can reach into the
    // padding.
    ctx.canvas->set_clip(ctx.clip.intersect(coords_));
    draw_rect(*ctx.canvas, cur, rect_desc(*this, kPartCursor), copa, nullptr);
}

// ---------------------------------------------------------------- arc and spinner

Arc* Arc::create(Obj* parent) {
    Arc* a = adopt(parent, new Arc(parent, nullptr));
    a->flags_ &= ~(kFlagClickable | kFlagClickFocusable | kFlagScrollable);
    a->add_class_style(Prop::ArcWidth, StyleValue::of(8));
    a->add_class_style(Prop::ArcColor, StyleValue::of(Color::hex(0xE0E0E0)));
    a->add_class_style(Prop::ArcRounded, StyleValue::of(1));
    a->add_class_style(Prop::ArcWidth, StyleValue::of(8), kPartIndicator);
    a->add_class_style(Prop::ArcColor, StyleValue::of(Color::hex(0x2196F3)), kPartIndicator);
    a->add_class_style(Prop::ArcRounded, StyleValue::of(1), kPartIndicator);
    // Sets the indicator angles from the default angles, range and value.
    a->update_indicator();
    return a;
}

void Arc::set_rotation(int32_t deg) {
    rotation_ = deg;
    invalidate();
}

void Arc::set_bg_angles(int32_t start, int32_t end) {
    bg_start_ = start;
    bg_end_ = end;
    update_indicator();
}

void Arc::set_angles(int32_t start, int32_t end) {
    ind_start_ = start;
    ind_end_ = end;
    invalidate();
}

void Arc::set_range(int32_t min, int32_t max) {
    min_ = min;
    // max is kept above min, so the divisions in update_indicator and the bar's drawing never see
    // zero.
    max_ = std::max(min + 1, max);
    value_ = std::clamp(value_, min_, max_);
    update_indicator();
}

void Arc::set_value(int32_t v) {
    const int32_t c = std::clamp(v, min_, max_);
    if (c == value_) return;
    value_ = c;
    update_indicator();
}

void Arc::set_mode(Mode m) {
    mode_ = m;
    update_indicator();
}

void Arc::update_indicator() {
    // For example a background from 135 to 45 spans -90 + 360 = 270; value 50 in 0..100 gives part
    // 135, so the indicator runs from 135 to 270, or from 270 to 405 in reverse mode.
    int32_t span = bg_end_ - bg_start_;
    if (span < 0) span += 360;
    const int32_t part = static_cast<int32_t>(int64_t{span} * (value_ - min_) / (max_ - min_));
    if (mode_ == Mode::Reverse) ind_start_ = bg_start_ + span - part, ind_end_ = bg_start_ + span;
    else ind_start_ = bg_start_, ind_end_ = bg_start_ + part;
    invalidate();
}

void Arc::draw_main(DrawContext& ctx) {
    base_draw(*this, ctx);
    const Area ca = inside_padding(*this);
    const int32_t r = std::min(ca.width(), ca.height()) / 2;
    if (r <= 0) return;
    const int32_t cx = ca.x1 + ca.width() / 2, cy = ca.y1 + ca.height() / 2;
    ctx.canvas->set_clip(ctx.clip);
    auto arc = [&](uint32_t part, int32_t radius, int32_t a, int32_t b) {
        const Opa o = scale(ctx.opa, scale(style<Opa>(Prop::ArcOpa, part), style<Opa>(Prop::Opa, part)));
        int32_t span = b - a;
        if (span < 0) span += 360;
        // Angles a whole turn apart that reduce to 0, such as 10 and -350, mean a full circle.
        if (span == 0 && b != a) span = 360;
        draw_arc(*ctx.canvas, cx, cy, radius, style<int32_t>(Prop::ArcWidth, part), a + rotation_, a + rotation_ + span,
                 style<Color>(Prop::ArcColor, part), o, style<int32_t>(Prop::ArcRounded, part) != 0);
    };
    int32_t bg_end = bg_end_;
    // A background of more than one turn is cut to exactly one.
    if (bg_end - bg_start_ >= 360) bg_end = bg_start_ + 360;
    arc(kPartMain, r, bg_start_, bg_end);
    // The indicator's radius shrinks by the larger of its left and top padding and never grows.
    const int32_t ind_r = r - std::max({style<int32_t>(Prop::PadLeft, kPartIndicator), style<int32_t>(Prop::PadTop, kPartIndicator), 0});
    // Equal indicator angles, as at the minimum value, draw nothing.
    if (ind_end_ != ind_start_) arc(kPartIndicator, ind_r, ind_start_, ind_end_);
}

Spinner* Spinner::create(Obj* parent) {
    Spinner* s = adopt(parent, new Spinner(parent, nullptr));
    s->flags_ &= ~(kFlagClickable | kFlagClickFocusable | kFlagScrollable);
    s->add_class_style(Prop::ArcWidth, StyleValue::of(8));
    s->add_class_style(Prop::ArcColor, StyleValue::of(Color::hex(0xE0E0E0)));
    s->add_class_style(Prop::ArcRounded, StyleValue::of(1));
    s->add_class_style(Prop::ArcWidth, StyleValue::of(8), kPartIndicator);
    s->add_class_style(Prop::ArcColor, StyleValue::of(Color::hex(0x2196F3)), kPartIndicator);
    s->add_class_style(Prop::ArcRounded, StyleValue::of(1), kPartIndicator);
    s->rotation_ = 270;
    s->bg_start_ = 0;
    // The background is a full circle; only the indicator arc moves.
    s->bg_end_ = 360;
    s->start();
    return s;
}

void Spinner::set_anim_params(uint32_t period_ms, int32_t arc_length_deg) {
    // The period is at least 1 ms, as it becomes the animation's duration.
    period_ = std::max<uint32_t>(1, period_ms);
    length_ = arc_length_deg;
    // Restarting replaces the running animation, since anim_start drops any other with the same
    // var and tag.
    start();
}

void Spinner::start() {
    Anim a;
    a.var = this;
    a.exec = [](void* var, int32_t v) {
        auto* s = static_cast<Spinner*>(var);
        // Each tick moves both ends, so an arc of length_ degrees turns once per period, repeating
        // for ever.
        s->set_angles(v, v + s->length_);
    };
    a.start = 0;
    a.end = 360;
    a.duration = period_;
    a.repeat = kRepeatInfinite;
    kit().anim_start(std::move(a));
}

// ---------------------------------------------------------------- bar

Bar* Bar::create(Obj* parent) {
    Bar* b = adopt(parent, new Bar(parent, nullptr));
    b->flags_ &= ~(kFlagClickable | kFlagClickFocusable | kFlagScrollable);
    b->add_class_style(Prop::BgOpa, StyleValue::of(int32_t{kOpaCover}));
    b->add_class_style(Prop::BgColor, StyleValue::of(Color::hex(0xE0E0E0)));
    b->add_class_style(Prop::Radius, StyleValue::of(kRadiusCircle));
    b->add_class_style(Prop::BgOpa, StyleValue::of(int32_t{kOpaCover}), kPartIndicator);
    b->add_class_style(Prop::BgColor, StyleValue::of(Color::hex(0x2196F3)), kPartIndicator);
    b->add_class_style(Prop::Radius, StyleValue::of(kRadiusCircle), kPartIndicator);
    return b;
}

void Bar::set_range(int32_t min, int32_t max) {
    min_ = min;
    max_ = std::max(min + 1, max);
    value_ = std::clamp(value_, min_, max_);
    invalidate();
}

void Bar::set_value(int32_t v) {
    const int32_t c = std::clamp(v, min_, max_);
    if (c == value_) return;
    value_ = c;
    invalidate();
}

void Bar::draw_main(DrawContext& ctx) {
    base_draw(*this, ctx);
    const Area in = inside_padding(*this);
    // At the minimum no indicator is drawn.
    if (in.empty() || value_ == min_) return;
    Area ind = in;
    // Taller than wide means a vertical bar filling up from the bottom, otherwise it fills from
    // the left: 200 px wide at 25 in 0..100 gives len 50, ending at x1 + 49.
    if (in.height() > in.width()) {
        const int32_t len = static_cast<int32_t>(int64_t{in.height()} * (value_ - min_) / (max_ - min_));
        ind.y1 = in.y2 - len + 1;
    } else {
        const int32_t len = static_cast<int32_t>(int64_t{in.width()} * (value_ - min_) / (max_ - min_));
        ind.x2 = in.x1 + len - 1;
    }
    ctx.canvas->set_clip(ctx.clip);
    draw_rect(*ctx.canvas, ind, rect_desc(*this, kPartIndicator), scale(ctx.opa, style<Opa>(Prop::Opa, kPartIndicator)),
              &display_->shadow_cache());
}

}  // namespace remote::ui::kit
