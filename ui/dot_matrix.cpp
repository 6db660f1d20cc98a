#include "ui/dot_matrix.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "ui/theme.h"

namespace remote::ui {
namespace {

using kit::Area;
using kit::Opa;

// How many dots a figure must have before dot_matrix lights random ones,
// and one lit dot per that many.
constexpr int32_t kDotsPerRandomLight = 14;
// Draws an idle tick spends looking for a dot to move (each way).
constexpr int kWanderDraws = 64;
// Thousandths of the route the packet moves per animation tick.
constexpr int32_t kPhaseStep = 25;

Opa scale(uint32_t a, uint32_t b) { return static_cast<Opa>(a * b / 255); }

int32_t grid_count(int32_t size, int32_t cell, int32_t gap) {
    const int32_t pitch = cell + gap;
    return pitch > 0 ? std::max(1, (size + gap) / pitch) : 1;
}

void light_random_dots(DotMatrix& m) {
    const int32_t count = m.cols * m.rows;
    if (count < kDotsPerRandomLight) return;
    for (int32_t i = 0; i < count / kDotsPerRandomLight; ++i) {
        const int32_t x = static_cast<int32_t>(m.next() % static_cast<uint32_t>(m.cols));
        const int32_t y = static_cast<int32_t>(m.next() % static_cast<uint32_t>(m.rows));
        const int32_t t = static_cast<int32_t>(m.next() % static_cast<uint32_t>(m.cols));
        if (t < x) m.at(x, y) = 255;  // denser toward the right
    }
}

bool outside_band(const DotMatrix& m, int32_t row) { return row < m.band_top || row > m.band_bottom; }

// A dot outside the band that is lit (or unlit), found within a few draws; -1 when none was.
int32_t find_wanderer(DotMatrix& m, bool lit) {
    const auto count = static_cast<uint32_t>(m.dots.size());
    for (int i = 0; i < kWanderDraws; ++i) {
        const auto index = static_cast<int32_t>(m.next() % count);
        if (outside_band(m, index / m.cols) && (m.dots[static_cast<size_t>(index)] != 0) == lit) return index;
    }
    return -1;
}

// Idle: now and then one lit dot moves to an unlit place. Returns whether one did.
bool wander(DotMatrix& m) {
    if (m.next() % 3 != 0) return false;
    const int32_t from = find_wanderer(m, true);
    if (from < 0) return false;
    const int32_t to = find_wanderer(m, false);
    if (to < 0) return false;
    m.dots[static_cast<size_t>(to)] = m.dots[static_cast<size_t>(from)];
    m.dots[static_cast<size_t>(from)] = 0;
    return true;
}

void on_matrix_timer(kit::Obj* obj) {
    DotMatrix* m = matrix_of(obj);
    if (m == nullptr || !obj->visible_on_display()) return;
    if (m->phase >= 0) {
        m->phase = (m->phase + kPhaseStep) % 1000;
        obj->invalidate();
    } else if (wander(*m)) {
        obj->invalidate();
    }
}

// --- drawing

kit::Point cell_center(const DotMatrix& m, int32_t ox, int32_t oy, std::pair<int32_t, int32_t> cell) {
    return kit::Point{ox + cell.first * m.pitch() + m.cell / 2, oy + cell.second * m.pitch() + m.cell / 2};
}

// A chamfered square of the size centred on the cell, cut like a dot of that size.
void draw_route_dot(kit::Canvas& c, const DotMatrix& m, int32_t ox, int32_t oy, std::pair<int32_t, int32_t> cell,
                    int32_t grow, Opa opa) {
    const int32_t x = ox + cell.first * m.pitch() - grow / 2, y = oy + cell.second * m.pitch() - grow / 2;
    const int32_t size = m.cell + grow;
    draw_chamfered(c, Area{x, y, x + size - 1, y + size - 1}, dot_cut(size), theme::green, opa);
}

void draw_dots(kit::Canvas& c, const DotMatrix& m, int32_t ox, int32_t oy, Opa opa) {
    const int32_t cut = dot_cut(m.cell);
    const Area clip = c.clip();
    for (int32_t col = 0; col < m.cols; ++col) {
        const int32_t x = ox + col * m.pitch();
        if (x > clip.x2 || x + m.cell - 1 < clip.x1) continue;
        // Fainter toward the left: 25 % at the first column, 100 % at the last.
        const auto unlit = static_cast<uint32_t>((25 + 75 * col / std::max(1, m.cols - 1)) * 255 / 100);
        for (int32_t row = 0; row < m.rows; ++row) {
            const int32_t y = oy + row * m.pitch();
            if (y > clip.y2 || y + m.cell - 1 < clip.y1) continue;
            const Area dot{x, y, x + m.cell - 1, y + m.cell - 1};
            draw_chamfered(c, dot, cut, matrix_unlit, scale(unlit, opa));
            const uint8_t lit = m.dots[static_cast<size_t>(row) * m.cols + col];
            if (lit != 0) draw_chamfered(c, dot, cut, theme::green, scale(lit, opa));
        }
    }
}

void draw_route(kit::Canvas& c, const DotMatrix& m, int32_t ox, int32_t oy, Opa opa) {
    for (size_t i = 0; i + 1 < m.route.size(); ++i)
        kit::draw_line(c, cell_center(m, ox, oy, m.route[i]), cell_center(m, ox, oy, m.route[i + 1]), 2, theme::green,
                       opa);
    draw_route_dot(c, m, ox, oy, m.route.front(), 4, opa);
    draw_route_dot(c, m, ox, oy, m.route.back(), 4, opa);
    draw_route_dot(c, m, ox, oy, m.route[m.route.size() / 2], 2, opa);
}

void on_matrix_draw(kit::Obj* obj, kit::DrawContext& ctx) {
    const DotMatrix* m = matrix_of(obj);
    if (m == nullptr || ctx.opa <= 2) return;
    kit::Canvas& c = *ctx.canvas;
    // Like every object's own drawing, the figure stays inside its box.
    const Area clip = ctx.clip.intersect(obj->coords());
    if (clip.empty()) return;
    c.set_clip(clip);
    const int32_t ox = obj->coords().x1, oy = obj->coords().y1;
    draw_dots(c, *m, ox, oy, ctx.opa);
    if (m->show_route && m->route.size() >= 2) draw_route(c, *m, ox, oy, ctx.opa);
    if (const auto p = packet_center(*m))
        kit::fill_rounded(c, Area{ox + p->x - 3, oy + p->y - 3, ox + p->x + 3, oy + p->y + 3}, kit::kRadiusCircle,
                          theme::text, ctx.opa);
    c.set_clip(ctx.clip);
}

}  // namespace

uint32_t DotMatrix::next() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

DotMatrix* matrix_of(const kit::Obj* obj) { return static_cast<DotMatrix*>(obj->user_data()); }

DotMatrix* dot_matrix(kit::Obj* obj, int32_t width, int32_t height, int32_t cell, int32_t gap, uint32_t seed) {
    // The state lives in the draw handler, so it goes with the object however
    // the object goes; the delete handler stops the timer.
    auto state = std::make_shared<DotMatrix>();
    DotMatrix& m = *state;
    m.cols = grid_count(width, cell, gap);
    m.rows = grid_count(height, cell, gap);
    m.cell = cell;
    m.gap = gap;
    m.dots.assign(static_cast<size_t>(m.cols) * m.rows, 0);
    m.seed = seed;
    light_random_dots(m);
    obj->set_size(m.cols * m.pitch() - gap, m.rows * m.pitch() - gap);
    obj->set_user_data(&m);
    obj->add_event_cb([state](kit::Event& e) { on_matrix_draw(e.current_target, *e.draw()); }, kit::EventCode::DrawMain);
    obj->add_event_cb(
        [](kit::Event& e) {
            kit::Obj* o = e.current_target;
            if (DotMatrix* dm = matrix_of(o)) o->kit().timer_delete(std::exchange(dm->timer, nullptr));
            o->set_user_data(nullptr);
        },
        kit::EventCode::Delete);
    // The timer outlives an object destroyed without its delete event (with
    // its display): then it only removes itself.
    m.timer = obj->kit().timer_create(
        [obj, alive = obj->handle(), kit = &obj->kit()](kit::Timer* t) {
            if (alive.expired()) {
                kit->timer_delete(t);
                return;
            }
            on_matrix_timer(obj);
        },
        kMatrixIdleMs);
    return &m;
}

kit::Obj* route_figure(kit::Obj* parent, int32_t width, int32_t height) {
    kit::Obj* obj = kit::Obj::create_bare(parent);
    DotMatrix& m = *dot_matrix(obj, width, height, 12, 6, 11);
    m.show_route = true;
    const int32_t cols = m.cols, rows = m.rows;
    const int32_t d = std::max(1, cols / 6);
    const int32_t a = std::max(d + 2, cols / 3);
    const int32_t b = std::min(cols - cols / 3, cols - 2);
    const int32_t mid = cols / 2, f = rows / 2, g = std::max(1, f) - 1;
    // Along the middle row, one row up over the middle stretch, back down.
    m.route = {{d, f}, {a, f}, {a + f - g, g}, {mid, g}, {b, g}, {b + f - g, f}, {cols - 1 - d, f}};
    // Four lit dots on the right half, off the route's rows.
    std::fill(m.dots.begin(), m.dots.end(), uint8_t{0});
    for (int i = 0; i < 4; ++i) {
        const int32_t col = mid + static_cast<int32_t>(m.next() % static_cast<uint32_t>(std::max(1, mid)));
        const int32_t o = static_cast<int32_t>(m.next() % static_cast<uint32_t>(rows));
        const int32_t row = (o < std::max(1, f) - 2 || o > f + 1) ? o : (o < g ? 0 : rows - 1);
        m.at(col, row) = 255;
    }
    m.band_top = std::max(1, f) - 2;
    m.band_bottom = f + 1;
    return obj;
}

void set_matrix_animating(kit::Obj* obj, bool on) {
    DotMatrix* m = matrix_of(obj);
    if (m == nullptr) return;
    m->phase = on ? 0 : -1;
    if (m->timer != nullptr) m->timer->set_period(on ? kMatrixAnimatingMs : kMatrixIdleMs);
    obj->invalidate();
}

std::optional<kit::Point> packet_center(const DotMatrix& m) {
    if (m.phase < 0 || m.route.size() < 2) return std::nullopt;
    const int32_t p = m.pitch();
    std::vector<int32_t> lengths;
    int64_t total = 0;
    for (size_t i = 0; i + 1 < m.route.size(); ++i) {
        const int32_t dx = m.route[i + 1].first - m.route[i].first, dy = m.route[i + 1].second - m.route[i].second;
        lengths.push_back(std::max(std::abs(dx), std::abs(dy)) * p);
        total += lengths.back();
    }
    int64_t remaining = total * m.phase / 1000;
    size_t seg = 0;
    while (seg < lengths.size() && lengths[seg] < remaining) remaining -= lengths[seg++];
    if (seg == lengths.size()) return std::nullopt;
    const auto [x0, y0] = m.route[seg];
    const int32_t dx = m.route[seg + 1].first - x0, dy = m.route[seg + 1].second - y0;
    const int64_t len = std::max(1, lengths[seg]);
    return kit::Point{x0 * p + m.cell / 2 + static_cast<int32_t>(remaining * dx * p / len),
                      y0 * p + m.cell / 2 + static_cast<int32_t>(remaining * dy * p / len)};
}

}  // namespace remote::ui
