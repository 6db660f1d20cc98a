// The interface's icons: alpha-only images that the kit recolours. Each is
// drawn once per size and kept behind a name, so the pages ask for "folder"
// at 16 px and never care where the picture comes from; an icon of our own
// drawing can replace one by name without touching the pages.
//
// Icons are used on the interface's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/canvas.h"

namespace remote::ui::kit {

class EmSquareRasterizer;

// Draws an icon as a size x size alpha image.
using IconPainter = std::function<ImageA8(int32_t size)>;

class IconSet {
public:
    // The named icons come from glyphs of this icon font. Throws
    // std::runtime_error when the font cannot be read.
    explicit IconSet(const std::string& icon_font_path);
    ~IconSet();
    IconSet(const IconSet&) = delete;
    IconSet& operator=(const IconSet&) = delete;

    // The names of the built-in icons.
    static std::span<const std::string_view> builtin_names();

    bool has(std::string_view name) const;
    // The icon at size x size, drawn on first use and kept for the set's
    // life. An unknown name or a size outside 1..512 gives an empty image.
    const ImageA8& get(std::string_view name, int32_t size);
    // Replaces (or adds) how an icon is drawn. Images already handed out keep
    // their addresses and take the new painter's pixels.
    void replace(std::string_view name, IconPainter painter);

private:
    std::unique_ptr<EmSquareRasterizer> rasterizer_;
    std::map<std::string, IconPainter, std::less<>> painters_;
    // Keyed by name and size; std::map keeps the images where they are.
    std::map<std::pair<std::string, int32_t>, ImageA8> images_;
};

// The process's icon set over the packaged icon font, made on first use.
IconSet& icons();
// Shorthand for icons().get(name, size).
const ImageA8& icon(std::string_view name, int32_t size);

}  // namespace remote::ui::kit
