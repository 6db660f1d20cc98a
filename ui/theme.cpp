#include "ui/theme.h"

#include <algorithm>
#include <array>
#include <memory>

namespace remote::ui::theme {
namespace {

struct FontSpec {
    const char* path;
    int32_t line_height;
    int32_t cap_height;
    kit::FtFontOptions options;
};

constexpr kit::FtFontOptions kShaped{};
// Terminal text keeps one glyph per character at one fixed advance.
constexpr kit::FtFontOptions kMonospaced{.kerning = false, .ligatures = false};

enum FontId { kSmall, kBody, kBodyMedium, kBodySemibold, kDefault, kTitle, kLarge, kXl, kDisplay, kPageTitle, kBrand, kMono, kFontCount };

constexpr std::array<FontSpec, kFontCount> kFonts = {{
    {QEV_FONT_INTER_BOLD, 14, 8, kShaped},
    {QEV_FONT_INTER_REGULAR, 16, 9, kShaped},
    {QEV_FONT_INTER_MEDIUM, 16, 9, kShaped},
    {QEV_FONT_INTER_SEMIBOLD, 16, 9, kShaped},
    {QEV_FONT_INTER_REGULAR, 20, 12, kShaped},
    {QEV_FONT_INTER_MEDIUM, 21, 12, kShaped},
    {QEV_FONT_INTER_BOLD, 24, 14, kShaped},
    {QEV_FONT_INTER_BOLD, 29, 17, kShaped},
    {QEV_FONT_INTER_BOLD, 43, 31, kShaped},
    {QEV_FONT_MONTSERRAT_BLACK, 23, 13, kShaped},
    {QEV_FONT_MONTSERRAT_BLACK, 16, 10, kShaped},
    {QEV_FONT_JETBRAINS_MONO, 18, 9, kMonospaced},
}};

class Fonts {
public:
    Fonts() {
        for (size_t i = 0; i < kFonts.size(); ++i) {
            const FontSpec& s = kFonts[i];
            const double size = kit::pixel_size_for(s.path, s.line_height, s.cap_height);
            fonts_[i] = std::make_unique<kit::FtFont>(s.path, size, s.line_height, s.options);
        }
    }
    const kit::FtFont& get(FontId id) const { return *fonts_[id]; }

private:
    std::array<std::unique_ptr<kit::FtFont>, kFontCount> fonts_;
};

const kit::FtFont& font(FontId id) {
    static const Fonts fonts;
    return fonts.get(id);
}

}  // namespace

const kit::FtFont& font_small() { return font(kSmall); }
const kit::FtFont& font_body() { return font(kBody); }
const kit::FtFont& font_body_medium() { return font(kBodyMedium); }
const kit::FtFont& font_body_semibold() { return font(kBodySemibold); }
const kit::FtFont& font_default() { return font(kDefault); }
const kit::FtFont& font_title() { return font(kTitle); }
const kit::FtFont& font_large() { return font(kLarge); }
const kit::FtFont& font_xl() { return font(kXl); }
const kit::FtFont& font_display() { return font(kDisplay); }
const kit::FtFont& font_page_title() { return font(kPageTitle); }
const kit::FtFont& font_brand() { return font(kBrand); }
const kit::FtFont& font_mono() { return font(kMono); }

}  // namespace remote::ui::theme

namespace remote::ui {
namespace {

// The corner pixels a chamfer leaves open, e x e of them, filled row by row:
// a pixel whose distance from the cut corner, counted as column plus row
// (0-based, from the corner inward), is above e lies wholly inside the cut
// line and takes the opacity; one at exactly e is cut through its middle
// and takes half.
void fill_corner(kit::Canvas& canvas, int32_t corner_x, int32_t corner_y, int32_t dir, int32_t e, kit::Color color,
                 kit::Opa opa) {
    const kit::Opa half = static_cast<kit::Opa>((opa + 1) / 2);
    for (int32_t b = 0; b < e; ++b) {
        const int32_t y = corner_y + dir * b;
        // Row b: column e - b is half covered, columns above it fully.
        const int32_t half_a = e - b;
        if (half_a < e) canvas.blend_pixel(corner_x + dir * half_a, y, color, half);
        if (half_a + 1 < e) {
            const int32_t xa = corner_x + dir * (half_a + 1), xb = corner_x + dir * (e - 1);
            canvas.fill(kit::Area{std::min(xa, xb), y, std::max(xa, xb), y}, color, opa);
        }
    }
}

}  // namespace

void draw_chamfered(kit::Canvas& canvas, const kit::Area& a, int32_t cut, kit::Color color, kit::Opa opa) {
    if (a.empty()) return;
    const int32_t e = cut < 0 ? 0 : std::min(cut, (std::min(a.y2 - a.y1, a.x2 - a.x1) + 1) / 2);
    if (e == 0) {
        canvas.fill(a, color, opa);
        return;
    }
    canvas.fill(kit::Area{a.x1 + e, a.y1, a.x2, a.y1 + e - 1}, color, opa);
    canvas.fill(kit::Area{a.x1, a.y1 + e, a.x2, a.y2 - e}, color, opa);
    canvas.fill(kit::Area{a.x1, a.y2 - e + 1, a.x2 - e, a.y2}, color, opa);
    // The two cut corners, each restricted to the pixels the rectangles
    // leave open so that no pixel is blended twice.
    fill_corner(canvas, a.x1, a.y1, 1, e, color, opa);
    fill_corner(canvas, a.x2, a.y2, -1, e, color, opa);
}

int32_t dot_cut(int32_t size) { return std::max(2, size * 22 / 100 + 1); }
int32_t avatar_cut(int32_t size) { return size * 22 / 100; }

std::string upper_tr(std::string_view in) {
    std::string out;
    out.reserve(in.size() + in.size() / 2);
    for (size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        const auto next = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0u;
        if (c == 'i') {
            out += "\xC4\xB0";  // İ
        } else if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC3 && next >= 0xA0 && next <= 0xBE && next != 0xB7) {
            out += '\xC3';  // à..þ to À..Þ; ÷ and ÿ stay
            out += static_cast<char>(next - 0x20);
            ++i;
        } else if (c == 0xC4 && next == 0xB1) {
            out += 'I';  // ı
            ++i;
        } else if ((c == 0xC4 || c == 0xC5) && next == 0x9F) {
            out += static_cast<char>(c);  // ğ to Ğ, ş to Ş
            out += '\x9E';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string initials(std::string_view name) {
    std::string out;
    bool word_start = true;
    for (const char ch : name) {
        if (out.size() == 2) break;
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '-' || c == '.' || c == '_') {
            word_start = true;
            continue;
        }
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word_start && alnum) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        word_start = false;
    }
    return out.empty() ? "?" : out;
}

}  // namespace remote::ui
