// Text layout: paragraphs broken into lines and lines cut with dots, from
// each paragraph's character stops measured once.
#include <algorithm>
#include <limits>
#include <string>

#include "ui/kit/draw.h"
#include "ui/kit/font.h"

namespace remote::ui::kit {

namespace {

bool continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Rounds 1/64 px to whole pixels (halves up), kept inside the coordinates' range.
int32_t round26(int64_t v) {
    const int64_t px = (v + 32) >> 6;
    return static_cast<int32_t>(std::clamp<int64_t>(px, -kCoordMax, kCoordMax));
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// One paragraph's characters and the pieces of it that lines are made of.
class Paragraph {
public:
    Paragraph(std::string_view text, const Font& font, int32_t letter_space)
        : text_(text), letter_space_(letter_space) {
        font.cluster_stops(text, stops_);
        if (stops_.empty() || stops_.back().byte != text.size()) stops_.push_back({static_cast<uint32_t>(text.size()), 0});
    }
    // Characters in the paragraph.
    size_t size() const { return stops_.size() - 1; }
    bool space(size_t i) const { return text_[stops_[i].byte] == ' '; }
    int32_t width(size_t i, size_t j) const { return j > i ? stops_width(stops_, i, j, letter_space_) : 0; }
    std::string_view piece(size_t i, size_t j) const {
        return text_.substr(stops_[i].byte, stops_[j].byte - stops_[i].byte);
    }
    // The end of the piece from i to j without its trailing spaces.
    size_t trimmed(size_t i, size_t j) const {
        while (j > i && space(j - 1)) --j;
        return j;
    }

private:
    std::string_view text_;
    int32_t letter_space_;
    std::vector<ClusterStop> stops_;
};

// Where the line starting at character `start` ends: after the longest run
// of whole words that fits, or, when one word alone is wider than the line,
// after as many of its characters as fit (at least one).
size_t line_end(const Paragraph& p, size_t start, size_t end, int32_t max_width) {
    size_t fit = start, word_end = start;
    for (size_t k = start; k < end; ++k) {
        if (!p.space(k)) {
            word_end = k + 1;
            continue;
        }
        if (k == start) continue;
        if (p.width(start, word_end) > max_width) break;
        fit = k;
    }
    if (fit > start) return fit;
    fit = start + 1;
    for (size_t k = fit; k < p.size() && !p.space(k); ++k) {
        if (p.width(start, k + 1) > max_width) break;
        fit = k + 1;
    }
    return fit;
}

void wrap_paragraph(std::string_view text, const Font& font, int32_t ls, int32_t max_width, size_t max_lines,
                    std::vector<std::string_view>& out) {
    const Paragraph p(text, font, ls);
    const size_t end = p.trimmed(0, p.size());
    size_t start = 0;
    while (out.size() < max_lines) {
        if (start >= end || p.width(start, end) <= max_width) {
            out.push_back(p.piece(start, std::max(start, end)));
            return;
        }
        const size_t fit = line_end(p, start, end, max_width);
        out.push_back(p.piece(start, p.trimmed(start, fit)));
        start = fit;
        while (start < p.size() && p.space(start)) ++start;
        if (start >= p.size()) return;
    }
}

}  // namespace

void Font::cluster_stops(std::string_view utf8, std::vector<ClusterStop>& out) const {
    out.clear();
    int64_t x = 0;
    for (size_t i = 0; i < utf8.size();) {
        size_t next = i + 1;
        while (next < utf8.size() && continuation(utf8[next])) ++next;
        out.push_back({static_cast<uint32_t>(i), x});
        x += int64_t{text_width(utf8.substr(i, next - i))} * 64;
        i = next;
    }
    out.push_back({static_cast<uint32_t>(utf8.size()), x});
}

int32_t stops_width(const std::vector<ClusterStop>& stops, size_t i, size_t j, int32_t letter_space) {
    const int64_t spacing = int64_t{letter_space} * static_cast<int64_t>(j - i - 1);
    return static_cast<int32_t>(
        std::clamp<int64_t>(round26(stops[j].x - stops[i].x) + spacing, -kCoordMax, kCoordMax));
}

std::vector<std::string_view> wrap_text(std::string_view text, const Font& font, int32_t letter_space,
                                        int32_t max_width, size_t max_lines) {
    std::vector<std::string_view> lines;
    while (lines.size() < max_lines) {
        const size_t nl = text.find('\n');
        const std::string_view para = text.substr(0, nl);
        if (max_width >= kCoordMax) lines.push_back(para);
        else wrap_paragraph(para, font, letter_space, std::max(1, max_width), max_lines, lines);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string cut_with_dots(std::string_view line, const Font& font, int32_t letter_space, int32_t max_width) {
    static constexpr std::string_view kDots = "...";
    // What fits the width is no more than a few bytes a pixel: the rest of a
    // long line is never measured.
    const size_t limit = 4 * (static_cast<size_t>(std::clamp(max_width, 0, kCoordMax)) + 16);
    std::string_view head = line;
    if (head.size() > limit) {
        size_t end = limit;
        while (end > 0 && continuation(head[end])) --end;
        head = head.substr(0, end);
    }
    const Paragraph p(head, font, letter_space);
    auto shown = [&](size_t k) { return std::string(trim_right(p.piece(0, k))).append(kDots); };
    auto fits = [&](size_t k) { return font.text_width(shown(k), letter_space) <= max_width; };
    // The estimate from the stops, then made exact by measuring the result
    // itself (kerning into the dots can move it a character either way).
    const int32_t dots = font.text_width(kDots, letter_space);
    size_t k = 0;
    while (k < p.size() && p.width(0, p.trimmed(0, k + 1)) + letter_space + dots <= max_width) ++k;
    while (k < p.size() && fits(k + 1)) ++k;
    while (k > 0 && !fits(k)) --k;
    return shown(k);
}

}  // namespace remote::ui::kit
