// The dot-matrix figure: a grid of small chamfered dots, a few lit in the
// accent, optionally a route across the grid between two larger end dots
// with a light packet running along it while a connection is being made.
// It is a plain kit object that paints itself on draw-main from a small
// state record and animates with one timer: idle, every 700 ms a lit dot may
// wander; animating, every 33 ms the packet moves on.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ui/kit/kit.h"

namespace remote::ui {

// The colour of unlit dots (the palette's `line`).
inline constexpr kit::Color matrix_unlit = kit::Color::hex(0x22262B);

// Timer periods of the two states.
inline constexpr uint32_t kMatrixIdleMs = 700;
inline constexpr uint32_t kMatrixAnimatingMs = 33;

// The figure's state, owned by its object (as its user data) and freed with it.
struct DotMatrix {
    int32_t cols = 1, rows = 1;
    int32_t cell = 0;
    int32_t gap = 0;
    std::vector<uint8_t> dots;  // cols x rows, row-major: 0 unlit, else the lit opacity
    uint32_t seed = 0;          // the figure's random generator
    kit::Timer* timer = nullptr;
    bool show_route = false;
    int32_t phase = -1;  // -1 idle, else 0..999: the packet's place in thousandths of the route
    std::vector<std::pair<int32_t, int32_t>> route;  // cell coordinates
    int32_t band_top = -1, band_bottom = -2;          // rows kept free of wandering dots

    int32_t pitch() const { return cell + gap; }
    uint8_t& at(int32_t c, int32_t r) { return dots[static_cast<size_t>(r) * cols + c]; }
    // Advances the generator and returns the draw (the state's upper 24 bits).
    uint32_t next();
};

// Makes the object a dot-matrix figure of as many dots as fit the size,
// some lit at random (more toward the right), idle; the object is sized to
// the grid. Returns the state.
DotMatrix* dot_matrix(kit::Obj* obj, int32_t width, int32_t height, int32_t cell, int32_t gap, uint32_t seed);
// The state of an object made a figure by dot_matrix (its user data); null
// once the figure is being deleted.
DotMatrix* matrix_of(const kit::Obj* obj);

// A box holding the connecting figure: a route along the middle row, one
// row up over its middle stretch, four lit dots off the route's rows.
kit::Obj* route_figure(kit::Obj* parent, int32_t width, int32_t height);

// Starts the packet (33 ms ticks) or returns to idle (700 ms); redraws.
void set_matrix_animating(kit::Obj* obj, bool on);

// The packet's centre in pixels relative to the object's top-left for the
// state's phase, or none (idle, fewer than two route points, or past the end).
std::optional<kit::Point> packet_center(const DotMatrix& m);

}  // namespace remote::ui
