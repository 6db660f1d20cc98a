/*
 * Holds property rules and storage for Style: which properties inherit or touch layout, each
 * property's fallback value and name, and a style's values. A Style keeps at most one value per
 * property in a small vector searched linearly, so set, get and remove each cost one scan.
 */
#include "ui/kit/style.h"

#include <algorithm>

namespace remote::ui::kit {

// Only the six text properties fall back to the parent's value.
bool prop_inherits(Prop p) {
    switch (p) {
        case Prop::TextColor:
        case Prop::TextOpa:
        case Prop::TextFont:
        case Prop::TextLetterSpace:
        case Prop::TextLineSpace:
        case Prop::TextAlign:
            return true;
        default:
            return false;
    }
}

bool prop_affects_layout(Prop p) {
    switch (p) {
        case Prop::Width: case Prop::Height: case Prop::MinWidth: case Prop::MaxWidth: case Prop::MinHeight:
        case Prop::MaxHeight: case Prop::X: case Prop::Y: case Prop::Align:
        case Prop::PadTop: case Prop::PadBottom: case Prop::PadLeft: case Prop::PadRight: case Prop::PadRow:
        case Prop::PadColumn: case Prop::MarginTop: case Prop::MarginBottom: case Prop::MarginLeft:
        case Prop::MarginRight: case Prop::FlexFlow: case Prop::FlexMainPlace: case Prop::FlexCrossPlace:
        case Prop::FlexTrackPlace: case Prop::FlexGrow: case Prop::TextFont: case Prop::TextLetterSpace:
        case Prop::TextLineSpace: case Prop::BorderWidth: case Prop::BorderSide:
            return true;
        default:
            return false;
    }
}

// True when any single stored property is layout-related; a style holding only BgColor gives
// false.
bool Style::affects_layout() const {
    return std::any_of(values_.begin(), values_.end(), [](const auto& e) { return prop_affects_layout(e.first); });
}

// Properties not listed here give a zeroed value: num 0, the default colour and a null font.
StyleValue prop_default(Prop p) {
    switch (p) {
        case Prop::BgColor:
            return StyleValue::of(Color::hex(0xFFFFFF));
        case Prop::BorderSide:
            return StyleValue::of(int32_t{kBorderFull});
        case Prop::BorderOpa:
        case Prop::TextOpa:
        case Prop::Opa:
        case Prop::ShadowOpa:
        case Prop::OutlineOpa:
        case Prop::ImageOpa:
        case Prop::ArcOpa:
            return StyleValue::of(int32_t{kOpaCover});
        case Prop::MaxWidth:
        case Prop::MaxHeight:
            return StyleValue::of(kCoordMax);
        case Prop::Width:
        case Prop::Height:
            return StyleValue::of(kSizeContent);
        default:
            return StyleValue{};
    }
}

const char* prop_name(Prop p) {
    static const char* const names[] = {
#define QEV_KIT_PROP_NAME(name, Name, type) #name,
        QEV_KIT_PROPS(QEV_KIT_PROP_NAME)
#undef QEV_KIT_PROP_NAME
    };
    // The table follows the order of QEV_KIT_PROPS, as the Prop enum does, so p must be a real
    // property, not Count.
    return names[static_cast<size_t>(p)];
}

// An existing entry is overwritten in place, keeping its position; only a new property is
// appended.
void Style::set(Prop p, StyleValue v) {
    for (auto& [prop, value] : values_) {
        if (prop == p) {
            value = v;
            return;
        }
    }
    values_.emplace_back(p, v);
}

// On a miss, out is left unchanged and false is returned.
bool Style::get(Prop p, StyleValue* out) const {
    for (const auto& [prop, value] : values_) {
        if (prop == p) {
            *out = value;
            return true;
        }
    }
    return false;
}

// Returns false when the property was never set.
bool Style::remove(Prop p) {
    const auto it = std::find_if(values_.begin(), values_.end(), [p](const auto& e) { return e.first == p; });
    if (it == values_.end()) return false;
    values_.erase(it);
    return true;
}

}  // namespace remote::ui::kit
