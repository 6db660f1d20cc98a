/*
 * Implements FtFont with HarfBuzz and FreeType: HarfBuzz shapes each line into glyphs placed in
 * 1/64 px, and FreeType renders the glyphs into A8 images. Shaped runs live in a byte-bounded,
 * most-recently-used cache, made of a list ordered by use and an index keyed by the text. Rendered
 * glyphs live in a map keyed by glyph index and quarter-pixel phase. text_width, cluster_stops and
 * draw all pass through shape(). All faces share one FreeType library while any of them is alive.
 * EmSquareRasterizer renders a code point into a square the size of the em, and pixel_size_for
 * searches for a size with the wanted cap height and line height.
 */
#include "ui/kit/ft_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ui/kit/style.h"

namespace remote::ui::kit {
namespace {

// What one kept line costs besides its text and glyphs: the list's and the
// index's nodes.
constexpr size_t kRunOverhead = 160;
// Pens stop here (about 16 million pixels), far past anything drawn.
constexpr int64_t kMaxPen = int64_t{1} << 30;
// Each glyph is rendered at up to this many pen positions within a pixel,
// so that letters keep their spacing at small sizes.
constexpr int32_t kPhases = 4;

// Division rounding toward minus infinity.
int32_t floor_div(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Rounds 1/64 px to whole pixels (halves up, also below zero).
int32_t round26(int32_t v) { return floor_div(v + 32, 64); }

// The 64-bit form of floor_div, for run advances: floor_div64(-1, 64) is -1.
int64_t floor_div64(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Saturates instead of wrapping when a HarfBuzz offset is out of int16 range.
int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// One FreeType library for every face of the process.
class Library {
public:
    Library() {
        if (FT_Init_FreeType(&lib_) != 0) throw std::runtime_error("font: FreeType cannot start");
    }
    ~Library() { FT_Done_FreeType(lib_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    FT_Library get() const { return lib_; }

private:
    FT_Library lib_ = nullptr;
};

// The weak pointer keeps nothing alive by itself: the first face creates the library, later ones
// share it, and once the last holder is gone the next call starts a new one.
std::shared_ptr<Library> shared_library() {
    static std::weak_ptr<Library> current;
    std::shared_ptr<Library> lib = current.lock();
    if (!lib) {
        lib = std::make_shared<Library>();
        current = lib;
    }
    return lib;
}

// The FreeType face alone, for measuring sizes without shaping.
struct Face {
    std::shared_ptr<Library> library;
    FT_Face face = nullptr;

    // The face holds the library, and members are destroyed after the destructor's body, so
    // FT_Done_Face always runs while the library is still alive.
    explicit Face(const std::string& path) : library(shared_library()) {
        if (FT_New_Face(library->get(), path.c_str(), 0, &face) != 0) {
            throw std::runtime_error("font: cannot read " + path);
        }
    }
    ~Face() { FT_Done_Face(face); }
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    void set_size(double pixel_size) {
        // Sizes are given in 26.6 fixed point at 72 dpi, where points equal pixels: 12.5 px
        // becomes 800.
        if (FT_Set_Char_Size(face, 0, std::lround(pixel_size * 64), 72, 72) != 0) {
            throw std::runtime_error("font: the face cannot take that size");
        }
    }

    // Renders one glyph anti-aliased with vertical-only hinting: heights
    // snap to the pixel grid (crisp baselines and cap heights) while widths
    // keep the face's proportions.
    // shift_x (in 1/64 px, 0..63) moves the outline right before rendering,
    // for pens that stand between pixels.
    bool render(uint32_t index, int32_t shift_x = 0) {
        if (FT_Load_Glyph(face, index, FT_LOAD_TARGET_LIGHT) != 0) return false;
        // Only outline glyphs can be shifted; bitmap glyphs render at the whole pixel.
        if (shift_x != 0 && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            FT_Outline_Translate(&face->glyph->outline, shift_x, 0);
        }
        return FT_Render_Glyph(face->glyph, FT_RENDER_MODE_LIGHT) == 0;
    }

    // Rows of the rendered glyph whose strongest pixel is at least half covered.
    int32_t solid_rows(char32_t code_point) {
        const FT_UInt index = FT_Get_Char_Index(face, code_point);
        // A missing glyph or a failed render counts as 0 rows; rows are reached through the pitch,
        // which can be wider than the bitmap.
        if (index == 0 || !render(index)) return 0;
        const FT_Bitmap& bm = face->glyph->bitmap;
        int32_t rows = 0;
        for (unsigned y = 0; y < bm.rows; ++y) {
            const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
            if (bm.width > 0 && *std::max_element(row, row + bm.width) >= 128) ++rows;
        }
        return rows;
    }

    // The face's own line height at the current size, in pixels.
    double natural_line_height() const {
        // face->height is in font units; y_scale turns it into 1/64 px for the current size.
        const FT_Fixed scale = face->size->metrics.y_scale;
        return FT_MulFix(face->height, scale) / 64.0;
    }
};

// The image is packed at its width, so rows are copied one at a time past the pitch's padding.
void copy_bitmap(const FT_Bitmap& bm, ImageA8& image) {
    image.width = static_cast<int32_t>(bm.width);
    image.height = static_cast<int32_t>(bm.rows);
    image.alpha.assign(static_cast<size_t>(image.width) * image.height, 0);
    for (int32_t y = 0; y < image.height; ++y) {
        const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        std::memcpy(image.alpha.data() + static_cast<size_t>(y) * image.width, row, image.width);
    }
}

}  // namespace

// ~Handles destroys the HarfBuzz font in its body, before the Face member is destroyed.
struct FtFont::Handles {
    Face ft;
    hb_font_t* hb = nullptr;
    std::vector<hb_feature_t> features;

    explicit Handles(const std::string& path) : ft(path) {}
    ~Handles() {
        if (hb != nullptr) hb_font_destroy(hb);
    }
};

FtFont::FtFont(const std::string& path, double pixel_size, int32_t line_height, FtFontOptions options)
    : handles_(std::make_unique<Handles>(path)), pixel_size_(pixel_size), line_height_(line_height),
      options_(options) {
    // NaN fails the !(pixel_size > 0) test too, so it throws along with sizes outside (0, 1000].
    if (!(pixel_size > 0) || pixel_size > 1000) throw std::runtime_error("font: no such pixel size");
    handles_->ft.set_size(pixel_size);

    // HarfBuzz reads the file on its own. The font keeps a reference to the face and the face to
    // the blob, so this code's own references are released at once.
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str());
    if (blob == nullptr) throw std::runtime_error("font: cannot read " + path);
    hb_face_t* face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    handles_->hb = hb_font_create(face);
    hb_face_destroy(face);
    // Positions come back in 1/64 px, unhinted, so that advances keep their
    // fractions (a monospaced face's 7.8 px stays 7.8 px).
    const int scale = static_cast<int>(std::lround(pixel_size * 64));
    hb_font_set_scale(handles_->hb, scale, scale);

    // Each disabled feature gets value 0 over the whole buffer.
    auto off = [&](const char* tag) {
        hb_feature_t f{};
        f.tag = hb_tag_from_string(tag, -1);
        f.value = 0;
        f.start = HB_FEATURE_GLOBAL_START;
        f.end = HB_FEATURE_GLOBAL_END;
        handles_->features.push_back(f);
    };
    if (!options.kerning) off("kern");
    if (!options.ligatures) {
        off("liga");
        off("clig");
        off("calt");
    }

    // The face's ascent and descent, centred in the wanted line height.
    hb_font_extents_t extents{};
    hb_font_get_h_extents(handles_->hb, &extents);
    const double ascent = extents.ascender / 64.0;
    const double descent = -extents.descender / 64.0;
    // Centres ascent plus descent in the line: a line height of 20 with ascent 12 and descent 4
    // puts the baseline at 14.
    baseline_ = static_cast<int32_t>(std::lround((line_height - (ascent + descent)) / 2 + ascent));
}

FtFont::~FtFont() = default;

void FtFont::shape_into(std::string_view utf8, Run& run) const {
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, utf8.data(), static_cast<int>(utf8.size()), 0, static_cast<int>(utf8.size()));
    // Direction, script and language are guessed from the text itself.
    hb_buffer_guess_segment_properties(buf);
    hb_shape(handles_->hb, buf, handles_->features.data(), static_cast<unsigned>(handles_->features.size()));
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
    run.glyphs.clear();
    run.glyphs.reserve(count);
    run.clusters = 0;
    int64_t pen = 0;
    // Each glyph stores the pen at its start, clamped to kMaxPen either way. clusters counts how
    // often the cluster changes between neighbours, and letter spacing uses it as the number of
    // characters. Glyph indices are kept in 16 bits.
    for (unsigned i = 0; i < count; ++i) {
        PlacedGlyph g;
        g.cluster = info[i].cluster;
        g.pen = static_cast<int32_t>(std::clamp<int64_t>(pen, -kMaxPen, kMaxPen));
        g.dx = clamp16(pos[i].x_offset);
        g.dy = clamp16(pos[i].y_offset);
        g.index = static_cast<uint16_t>(info[i].codepoint);
        run.clusters += i == 0 || info[i].cluster != info[i - 1].cluster ? 1 : 0;
        run.glyphs.push_back(g);
        pen += pos[i].x_advance;
    }
    run.advance = pen;
    hb_buffer_destroy(buf);
}

size_t FtFont::entry_bytes(size_t text_bytes, size_t glyphs) {
    // The estimate counts the vector's capacity, not its size, since that is what the run really
    // holds.
    return text_bytes + glyphs * sizeof(PlacedGlyph) + kRunOverhead;
}

const FtFont::Run& FtFont::shape(std::string_view utf8) const {
    // A hit moves the entry to the front; splice keeps the list node, so the index's iterator
    // still points at it. The returned reference may not survive the next shape call, which can
    // evict it or overwrite scratch_.
    if (auto it = run_index_.find(utf8); it != run_index_.end()) {
        runs_.splice(runs_.begin(), runs_, it->second);
        return it->second->second;
    }
    Run run;
    shape_into(utf8, run);
    const size_t bytes = entry_bytes(utf8.size(), run.glyphs.capacity());
    // A run larger than the whole cache is never cached; it lives in scratch_ until the next such
    // run replaces it.
    if (bytes > options_.shape_cache_bytes) {
        scratch_ = std::move(run);
        return scratch_;
    }
    evict_runs(bytes);
    runs_.emplace_front(std::string(utf8), std::move(run));
    run_index_.emplace(runs_.front().first, runs_.begin());
    run_bytes_ += bytes;
    return runs_.front().second;
}

void FtFont::evict_runs(size_t room) const {
    // Drops the least recently used runs from the back until the new entry fits, or until the
    // cache is empty.
    while (!runs_.empty() && run_bytes_ + room > options_.shape_cache_bytes) {
        const auto& [text, run] = runs_.back();
        run_bytes_ -= entry_bytes(text.size(), run.glyphs.capacity());
        run_index_.erase(text);
        runs_.pop_back();
    }
}

// The first pass gives each cluster the sum of its glyphs' advances, each being the next pen minus
// its own and the last running to the run's advance. Right-to-left glyphs arrive in visual order,
// so the stops are sorted by byte and equal clusters merged. A running sum then turns advances
// into start pens: advances 500, 500 and 640 give stops at 0, 500 and 1000, and an end at 1640.
void FtFont::cluster_stops(std::string_view utf8, std::vector<ClusterStop>& out) const {
    out.clear();
    const Run& run = shape(utf8);
    const std::vector<PlacedGlyph>& glyphs = run.glyphs;
    // Each character's advance (its glyphs' together), then the pens in the
    // text's order, which right-to-left text does not draw in.
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const int64_t advance = (i + 1 < glyphs.size() ? glyphs[i + 1].pen : run.advance) - glyphs[i].pen;
        if (out.empty() || out.back().byte != glyphs[i].cluster) out.push_back({glyphs[i].cluster, advance});
        else out.back().x += advance;
    }
    if (!std::is_sorted(out.begin(), out.end(), [](const ClusterStop& a, const ClusterStop& b) { return a.byte < b.byte; })) {
        std::stable_sort(out.begin(), out.end(), [](const ClusterStop& a, const ClusterStop& b) { return a.byte < b.byte; });
        size_t kept = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            if (kept > 0 && out[kept - 1].byte == out[i].byte) out[kept - 1].x += out[i].x;
            else out[kept++] = out[i];
        }
        out.resize(kept);
    }
    int64_t pen = 0;
    for (ClusterStop& stop : out) {
        const int64_t advance = stop.x;
        stop.x = pen;
        pen += advance;
    }
    out.push_back({static_cast<uint32_t>(utf8.size()), pen});
}

const FtFont::Glyph& FtFont::glyph(uint32_t index, int32_t phase) const {
    // The phase takes the low 8 bits and the glyph index the bits above; phases 0..3 shift the
    // outline by 0, 16, 32 or 48 of 1/64 px.
    const uint64_t key = (uint64_t{index} << 8) | static_cast<uint32_t>(phase);
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
    Glyph g;
    // A failed render is still stored as an empty glyph, so it is not retried; draw skips it.
    if (handles_->ft.render(index, phase * (64 / kPhases))) {
        const FT_GlyphSlot slot = handles_->ft.face->glyph;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        copy_bitmap(slot->bitmap, g.image);
    }
    return glyphs_.emplace(key, std::move(g)).first->second;
}

int32_t FtFont::text_width(std::string_view utf8, int32_t letter_space) const {
    if (utf8.empty()) return 0;
    const Run& run = shape(utf8);
    // The advance is rounded to pixels, halves up, and letter spacing is added between characters:
    // 500/64 px gives 8, and 3 characters with spacing 2 add 4.
    const int64_t width = floor_div64(run.advance + 32, 64) + int64_t{letter_space} * std::max(0, run.clusters - 1);
    return static_cast<int32_t>(std::clamp<int64_t>(width, -kCoordMax, kCoordMax));
}

void FtFont::draw(Canvas& canvas, int32_t x, int32_t y, std::string_view utf8, Color color, Opa opa,
                  int32_t letter_space) const {
    if (utf8.empty() || opa == 0) return;
    const Run& run = shape(utf8);
    const Area clip = canvas.clip();
    int32_t spacing = 0;  // letter spacing so far, in pixels
    for (size_t i = 0; i < run.glyphs.size(); ++i) {
        const PlacedGlyph& pg = run.glyphs[i];
        // Spacing grows only at a new cluster, so all glyphs of one character share it.
        if (i > 0 && pg.cluster != run.glyphs[i - 1].cluster) spacing += letter_space;
        // The pen to a quarter pixel: the whole pixels place the image, the
        // quarter picks which of the glyph's renderings to use.
        constexpr int32_t step = 64 / kPhases;
        // The pen plus the offset is rounded to quarter pixels, then split into whole pixels and a
        // phase: 100/64 px gives 6 quarters, that is 1 pixel and phase 2.
        const int32_t steps = floor_div(pg.pen + pg.dx + step / 2, step);
        const int32_t whole = floor_div(steps, kPhases);
        const int32_t phase = steps - whole * kPhases;
        const Glyph& g = glyph(pg.index, phase);
        if (g.image.width == 0 || g.image.height == 0) continue;
        const int32_t gx = x + spacing + whole + g.left;
        // bitmap_top counts rows above the baseline, and HarfBuzz's y offset points up, so both
        // are subtracted from the baseline's row.
        const int32_t gy = y + baseline_ - round26(pg.dy) - g.top;
        // Glyphs wholly outside the clip are skipped before any blending.
        if (gx > clip.x2 || gy > clip.y2 || gx + g.image.width <= clip.x1 || gy + g.image.height <= clip.y1) {
            continue;
        }
        canvas.blend_image(gx, gy, g.image, color, opa);
    }
}

bool FtFont::has_glyph(char32_t code_point) const { return FT_Get_Char_Index(handles_->ft.face, code_point) != 0; }

// The nominal glyph's unshaped advance in pixels, or 0 when the face has no glyph for the code
// point.
double FtFont::advance(char32_t code_point) const {
    hb_codepoint_t index = 0;
    if (!hb_font_get_nominal_glyph(handles_->hb, code_point, &index)) return 0;
    return hb_font_get_glyph_h_advance(handles_->hb, index) / 64.0;
}

// Measured at the size the face was set to in the constructor.
int32_t FtFont::cap_height() const { return handles_->ft.solid_rows(U'H'); }

struct EmSquareRasterizer::Face : kit::Face {
    using kit::Face::Face;
};

EmSquareRasterizer::EmSquareRasterizer(const std::string& path) : face_(std::make_unique<Face>(path)) {}
EmSquareRasterizer::~EmSquareRasterizer() = default;

bool EmSquareRasterizer::has_glyph(char32_t code_point) const {
    return FT_Get_Char_Index(face_->face, code_point) != 0;
}

// The size is set on every call, since each call may ask for another. A missing glyph, a size of 0
// or below, or a failed render gives an empty image.
ImageA8 EmSquareRasterizer::render(char32_t code_point, int32_t size) {
    ImageA8 image;
    const FT_UInt index = FT_Get_Char_Index(face_->face, code_point);
    if (index == 0 || size <= 0) return image;
    face_->set_size(size);
    if (!face_->render(index)) return image;
    image.width = size;
    image.height = size;
    image.alpha.assign(static_cast<size_t>(size) * size, 0);
    // The em square runs from the descender up to units-per-em above it.
    const FT_Face f = face_->face;
    // descender is negative, so em_top is the baseline's distance from the square's top: size 24,
    // 1000 units per em and descender -200 give 19.
    const int32_t em_top = static_cast<int32_t>(
        std::lround(static_cast<double>(size) * (f->units_per_EM + f->descender) / f->units_per_EM));
    const FT_Bitmap& bm = f->glyph->bitmap;
    const int32_t x0 = f->glyph->bitmap_left;
    const int32_t y0 = em_top - f->glyph->bitmap_top;
    for (int32_t y = 0; y < static_cast<int32_t>(bm.rows); ++y) {
        // Bitmap pixels that fall outside the square are dropped.
        if (y0 + y < 0 || y0 + y >= size) continue;
        const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        for (int32_t x = 0; x < static_cast<int32_t>(bm.width); ++x) {
            if (x0 + x < 0 || x0 + x >= size) continue;
            image.alpha[static_cast<size_t>(y0 + y) * size + (x0 + x)] = row[x];
        }
    }
    return image;
}

// Tries every whole size from the cap height (at least 1) up to twice the cap height plus 4. It
// keeps the size whose solid H rows miss the wanted cap height least, breaks ties by the natural
// line height, and the first size wins a full tie. A cap height of -2 or less leaves the range
// empty, and the result is 0.
double pixel_size_for(const std::string& path, int32_t line_height, int32_t cap_height) {
    Face face(path);
    double best = 0;
    int32_t best_cap_miss = 0;
    double best_line_miss = 0;
    // Cap heights run from about half to three quarters of the em.
    for (int32_t size = std::max(1, cap_height); size <= cap_height * 2 + 4; ++size) {
        face.set_size(size);
        const int32_t cap_miss = std::abs(face.solid_rows(U'H') - cap_height);
        const double line_miss = std::abs(face.natural_line_height() - line_height);
        if (best == 0 || cap_miss < best_cap_miss || (cap_miss == best_cap_miss && line_miss < best_line_miss)) {
            best = size;
            best_cap_miss = cap_miss;
            best_line_miss = line_miss;
        }
    }
    return best;
}

}  // namespace remote::ui::kit
