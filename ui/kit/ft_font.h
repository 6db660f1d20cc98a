// A kit::Font over a font file: FreeType rasterises the glyphs, HarfBuzz
// shapes the text (kerning, marks). Every glyph is rendered once per quarter-
// pixel pen position it is met at, anti-aliased, into an alpha-only image
// and kept; shaped lines are kept too, so that measuring and drawing the
// same label again costs no shaping.
//
// Fonts are used on the interface's thread only: the caches are not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/kit/font.h"

namespace remote::ui::kit {

struct FtFontOptions {
    // Pair kerning from the face's GPOS table (HarfBuzz's "kern" feature).
    bool kerning = true;
    // Ligatures and contextual alternates; off for text that must keep one
    // glyph per character, such as a terminal's.
    bool ligatures = true;
    // Bytes the shaped lines kept for measuring and drawing again may take;
    // the least recently used go first, and a line bigger than this is
    // shaped each time it is used.
    size_t shape_cache_bytes = size_t{4} << 20;
};

class FtFont final : public Font {
public:
    // Loads the face at the pixel size (the em's height in pixels, may be
    // fractional). The line height is what the interface wants, not the
    // face's own; the baseline centres the face's ascent and descent in it.
    // Throws std::runtime_error when the file cannot be read as a font.
    FtFont(const std::string& path, double pixel_size, int32_t line_height, FtFontOptions options = {});
    ~FtFont() override;
    FtFont(const FtFont&) = delete;
    FtFont& operator=(const FtFont&) = delete;

    int32_t line_height() const override { return line_height_; }
    int32_t baseline() const override { return baseline_; }
    int32_t text_width(std::string_view utf8, int32_t letter_space = 0) const override;
    void draw(Canvas& canvas, int32_t x, int32_t y, std::string_view utf8, Color color, Opa opa,
              int32_t letter_space = 0) const override;
    void cluster_stops(std::string_view utf8, std::vector<ClusterStop>& out) const override;

    double pixel_size() const { return pixel_size_; }
    // Whether the face has a glyph of its own for the code point.
    bool has_glyph(char32_t code_point) const;
    // Advance of one code point in pixels, unrounded.
    double advance(char32_t code_point) const;
    // Rows of the rendered "H" whose strongest pixel is at least half covered.
    int32_t cap_height() const;
    // Bytes the shaped lines kept take now (never more than the options allow).
    size_t shape_cache_bytes() const { return run_bytes_; }

private:
    struct Glyph {
        int32_t left = 0;  // bitmap offset from the pen, x to the right
        int32_t top = 0;   // bitmap top above the baseline
        ImageA8 image;
    };
    struct PlacedGlyph {
        uint32_t cluster = 0;  // first byte of the character it belongs to
        int32_t pen = 0;       // pen position in 1/64 px from the line's start
        int16_t dx = 0;        // offsets from the pen in 1/64 px, y upward
        int16_t dy = 0;
        uint16_t index = 0;
    };
    struct Run {
        std::vector<PlacedGlyph> glyphs;
        int64_t advance = 0;  // whole line in 1/64 px
        int32_t clusters = 0;
    };
    struct Handles;

    // The line shaped: from the cache, or shaped now (and kept when it fits
    // the cache). The reference holds until the next call.
    const Run& shape(std::string_view utf8) const;
    void shape_into(std::string_view utf8, Run& run) const;
    void evict_runs(size_t room) const;
    // What a kept line costs in bytes.
    static size_t entry_bytes(size_t text_bytes, size_t glyphs);
    // The glyph rendered with its pen `phase` quarters of a pixel to the right.
    const Glyph& glyph(uint32_t index, int32_t phase) const;

    std::unique_ptr<Handles> handles_;
    double pixel_size_;
    int32_t line_height_;
    int32_t baseline_ = 0;
    FtFontOptions options_;

    // Caches of the interface's thread.
    // Rendered glyphs by index and pen phase: bounded by the face's glyph
    // count times the phases.
    mutable std::unordered_map<uint64_t, Glyph> glyphs_;
    // Shaped lines, least recently used at the back, bounded in bytes.
    mutable std::list<std::pair<std::string, Run>> runs_;
    mutable std::unordered_map<std::string_view, std::list<std::pair<std::string, Run>>::iterator> run_index_;
    mutable size_t run_bytes_ = 0;
    // A line too big to keep, shaped for the call at hand.
    mutable Run scratch_;
};

// Renders single glyphs of a face into square images whose rows and columns
// are the face's em square at that size (the baseline where the face puts
// it): what an icon font needs.
class EmSquareRasterizer {
public:
    // Throws std::runtime_error when the file cannot be read as a font.
    explicit EmSquareRasterizer(const std::string& path);
    ~EmSquareRasterizer();
    EmSquareRasterizer(const EmSquareRasterizer&) = delete;
    EmSquareRasterizer& operator=(const EmSquareRasterizer&) = delete;

    bool has_glyph(char32_t code_point) const;
    // A size x size image; empty (0 x 0) when the face lacks the code point
    // or the size is not positive. Ink outside the square is cut off.
    ImageA8 render(char32_t code_point, int32_t size);

private:
    struct Face;
    std::unique_ptr<Face> face_;
};

// The pixel size at which a face's rendered cap height ("H") is the wanted
// one; among the sizes that give it, the one whose own line height lies
// nearest the wanted line height. When no size gives the cap height exactly,
// the nearest cap height wins. Throws std::runtime_error for an unreadable file.
double pixel_size_for(const std::string& path, int32_t line_height, int32_t cap_height);

}  // namespace remote::ui::kit
