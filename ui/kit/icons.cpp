#include "ui/kit/icons.h"

#include <array>

#include "ui/kit/ft_font.h"

namespace remote::ui::kit {
namespace {

constexpr int32_t kMaxIconSize = 512;

struct Builtin {
    std::string_view name;
    char32_t code_point;  // in the packaged icon font
};

// What the pages show, by the icon font's own names.
constexpr Builtin kBuiltins[] = {
    {"swap-horizontal", 0xF4E1},    // two opposed arrows: the Connect page
    {"clock", 0xF150},              // recent connections
    {"book-open-variant", 0xF0BE},  // address book
    {"chart-bar", 0xF128},          // usage
    {"settings", 0xF493},           // settings: a sun-shaped cog
    {"content-copy", 0xF18F},
    {"eye", 0xF208},
    {"eye-off", 0xF209},
    {"refresh", 0xF450},
    {"verified", 0xF565},  // a shield with a tick
    {"arrow-right", 0xF054},
    {"arrow-left", 0xF04D},
    {"arrow-up", 0xF05D},
    {"monitor", 0xF379},
    {"monitor-multiple", 0xF37A},
    {"pencil", 0xF3EB},
    {"star", 0xF4CE},
    {"star-outline", 0xF4D2},
    {"delete", 0xF1C0},  // a waste bin
    {"check", 0xF12C},
    {"lock", 0xF33E},
    {"pin", 0xF403},
    {"pause", 0xF3E4},
    {"play", 0xF40A},
    {"close", 0xF156},
    {"signal", 0xF4A2},  // signal bars
    {"tune", 0xF62E},    // three sliders
    {"folder", 0xF24B},
    {"console", 0xF18D},  // a terminal prompt
    {"keyboard", 0xF30C},
    {"clipboard", 0xF147},
    {"fullscreen", 0xF293},
    {"fullscreen-exit", 0xF294},
    {"chevron-down", 0xF140},
    {"home", 0xF2DC},
    {"file-document", 0xF219},
    {"upload", 0xF552},    // an arrow up over a line
    {"download", 0xF1DA},  // an arrow down over a line
    {"window-maximize", 0xF5AF},
    {"power", 0xF425},
};

constexpr auto kBuiltinNames = [] {
    std::array<std::string_view, std::size(kBuiltins)> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = kBuiltins[i].name;
    return names;
}();

const ImageA8 kNoImage{};

}  // namespace

IconSet::IconSet(const std::string& icon_font_path)
    : rasterizer_(std::make_unique<EmSquareRasterizer>(icon_font_path)) {
    for (const Builtin& b : kBuiltins) {
        const char32_t cp = b.code_point;
        painters_.emplace(std::string(b.name), [this, cp](int32_t size) { return rasterizer_->render(cp, size); });
    }
}

IconSet::~IconSet() = default;

std::span<const std::string_view> IconSet::builtin_names() { return kBuiltinNames; }

bool IconSet::has(std::string_view name) const { return painters_.find(name) != painters_.end(); }

const ImageA8& IconSet::get(std::string_view name, int32_t size) {
    if (size < 1 || size > kMaxIconSize) return kNoImage;
    std::pair<std::string, int32_t> key{std::string(name), size};
    if (auto it = images_.find(key); it != images_.end()) return it->second;
    const auto painter = painters_.find(name);
    if (painter == painters_.end()) return kNoImage;
    return images_.emplace(std::move(key), painter->second(size)).first->second;
}

void IconSet::replace(std::string_view name, IconPainter painter) {
    for (auto& [key, image] : images_) {
        if (key.first == name) image = painter(key.second);
    }
    painters_.insert_or_assign(std::string(name), std::move(painter));
}

IconSet& icons() {
    static IconSet set(QEV_FONT_ICONS);
    return set;
}

const ImageA8& icon(std::string_view name, int32_t size) { return icons().get(name, size); }

}  // namespace remote::ui::kit
