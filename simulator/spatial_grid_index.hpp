#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "mc_domain.hpp"
#include "vector3d.hpp"

namespace morvane {

// Integer coordinate of a grid cell.
struct CellIndex {
    std::int64_t ix = 0;
    std::int64_t iy = 0;
    std::int64_t iz = 0;
};

struct CellIndexEqual {
    bool operator()(const CellIndex& a, const CellIndex& b) const noexcept {
        return a.ix == b.ix && a.iy == b.iy && a.iz == b.iz;
    }
};

// The golden-ratio combine over the three coordinates, in wrapping unsigned
// arithmetic with logical shifts.
struct CellIndexHasher {
    std::uint64_t operator()(const CellIndex& cell) const noexcept {
        constexpr std::uint64_t golden = 0x9e3779b97f4a7c15ULL;
        std::uint64_t h = static_cast<std::uint64_t>(cell.ix);
        h ^= static_cast<std::uint64_t>(cell.iy) + golden + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(cell.iz) + golden + (h << 6) + (h >> 2);
        return h;
    }
};

// Cubic cells over the box; only occupied cells exist, in a flat
// open-addressing table placed by the cell hash. A 16-byte slot holds the
// cell's key, its first sphere and the tail of a chain holding any further
// spheres, so the usual cell of one sphere costs one slot and a lookup never
// allocates. Memory stays proportional to the number of spheres. Sphere
// indices must stay below 2^32 - 1 (a configuration that large would need
// far more memory than its index does).
class SpatialGridIndex {
public:
    // Fails with "Box lengths must be positive." when a length is <= 0.
    SpatialGridIndex(const std::shared_ptr<MCDomain>& domain, double cell_size);

    CellIndex cell_of(const Vector3d& position) const;

    void insert_sphere(const Vector3d& position, std::uint64_t sphere_index);

    // Every sphere of every cell within `range` of the position's cell, cell
    // after cell (x outermost, z innermost), each cell's spheres in insertion
    // order. On a periodic axis with fewer than 2 * range + 1 cells a cell is
    // visited, and its spheres listed, more than once.
    void append_neighbor_sphere_indices(const Vector3d& position, std::int64_t range,
                                        std::vector<std::uint64_t>& out) const;

    // Calls visit(sphere_index) for the spheres of every distinct cell within
    // `range` of the position's cell, each cell once and in no particular
    // order, until visit returns true; returns whether it did. When that block
    // holds more cells than are occupied, every occupied cell is visited
    // instead. Meant for yes/no questions, whose answer cannot depend on
    // order or repetition.
    // prefetch(sphere_index), when given, is called for a sphere shortly
    // before it is visited, so the caller can request its data early.
    template <class Visitor>
    bool any_sphere_near(const Vector3d& position, std::int64_t range, Visitor&& visit) const {
        return any_sphere_near(position, range, visit, [](std::uint64_t) {});
    }
    template <class Visitor, class Prefetch>
    bool any_sphere_near(const Vector3d& position, std::int64_t range, Visitor&& visit, Prefetch&& prefetch) const;

    // Calls visit(sphere_index) for every sphere in the grid until it
    // returns true; returns whether it did.
    template <class Visitor>
    bool any_sphere(Visitor&& visit) const;

    std::size_t occupied_cell_count() const { return occupied_cells_; }

    double cell_size = 0.0;
    double length_x = 0.0;
    double length_y = 0.0;
    double length_z = 0.0;
    bool periodic = true;
    std::int64_t cells_x = 1;
    std::int64_t cells_y = 1;
    std::int64_t cells_z = 1;

private:
    static constexpr std::uint32_t empty_slot = ~std::uint32_t{0};

    // The key is the cell's number in x-major order whenever the box has
    // fewer than 2^63 cells, which identifies it exactly. Beyond that (cells
    // far smaller than the box) the key is the cell hash and the coordinates
    // sit in wide_keys_ beside the slot.
    struct Slot {
        std::uint64_t key;
        // The cell's first sphere, or empty_slot for an unused slot.
        std::uint32_t first_sphere;
        // One more than the position in overflow_ of the cell's newest further
        // sphere; 0 while the cell holds one sphere.
        std::uint32_t last_overflow;
    };
    struct OverflowEntry {
        std::uint32_t sphere_index;
        std::uint32_t previous;  // same encoding as Slot::last_overflow
    };

    struct AxisSpan {
        std::int64_t first;
        std::int64_t count;
    };

    // The 27 offsets of a range-1 block, for a query in the upper half of its
    // cell on every axis: own cell, then that octant, then the rest.
    static const std::int64_t nearest_first_offsets[27][3];

    std::int64_t axis_cell(double coordinate, std::int64_t cell_count) const;
    bool position_in_upper_half(double coordinate) const {
        const double scaled = coordinate / cell_size;
        return scaled - std::floor(scaled) >= 0.5;
    }
    // A neighbour coordinate one cell outside [0, n) brought back in; only
    // used where the block spans three distinct cells on every axis.
    static std::int64_t wrap_neighbor(std::int64_t coordinate, std::int64_t cell_count) {
        if (coordinate < 0) {
            return coordinate + cell_count;
        }
        if (coordinate >= cell_count) {
            return coordinate - cell_count;
        }
        return coordinate;
    }
    template <class Visitor, class Prefetch>
    bool any_sphere_in_nearest_first_order(const Vector3d& position, const CellIndex& center, Visitor& visit,
                                           Prefetch& prefetch) const;
    AxisSpan distinct_axis_span(std::int64_t center, std::int64_t range, std::int64_t cell_count) const;

    std::uint64_t cell_number(const CellIndex& cell) const {
        return (static_cast<std::uint64_t>(cell.ix) * static_cast<std::uint64_t>(cells_y) +
                static_cast<std::uint64_t>(cell.iy)) *
                   static_cast<std::uint64_t>(cells_z) +
               static_cast<std::uint64_t>(cell.iz);
    }
    CellIndex cell_of_number(std::uint64_t number) const;
    std::uint64_t key_of(const CellIndex& cell) const {
        return wide_keys_enabled_ ? CellIndexHasher{}(cell) : cell_number(cell);
    }
    CellIndex cell_in_slot(std::size_t position) const {
        return wide_keys_enabled_ ? wide_keys_[position] : cell_of_number(slots_[position].key);
    }
    std::size_t home_slot(const CellIndex& cell) const;
    bool known_empty(const CellIndex& cell) const {
        if (occupancy_.empty()) {
            return false;
        }
        const std::uint64_t bit = cell_number(cell);
        return (occupancy_[bit >> 6] >> (bit & 63) & 1) == 0;
    }
    // Position of the cell's slot, or of the empty slot where it would go.
    std::size_t slot_position_of(const CellIndex& cell) const { return slot_position_from(cell, home_slot(cell)); }
    std::size_t slot_position_from(const CellIndex& cell, std::size_t home) const {
        const std::uint64_t key = key_of(cell);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t position = home;; position = (position + 1) & mask) {
            const Slot& slot = slots_[position];
            if (slot.first_sphere == empty_slot ||
                (slot.key == key && (!wide_keys_enabled_ || CellIndexEqual{}(wide_keys_[position], cell)))) {
                return position;
            }
        }
    }
    const Slot* find_cell(const CellIndex& cell) const {
        if (known_empty(cell)) {
            return nullptr;
        }
        const Slot& slot = slots_[slot_position_of(cell)];
        return slot.first_sphere == empty_slot ? nullptr : &slot;
    }
    void grow_table();
    void mark_occupied(const CellIndex& cell);
    void build_occupancy_if_affordable();

    // The cell's spheres newest first, the first sphere last.
    template <class Visitor>
    bool visit_cell(const Slot& slot, Visitor& visit) const {
        for (std::uint32_t entry = slot.last_overflow; entry != 0; entry = overflow_[entry - 1].previous) {
            if (visit(static_cast<std::uint64_t>(overflow_[entry - 1].sphere_index))) {
                return true;
            }
        }
        return visit(static_cast<std::uint64_t>(slot.first_sphere));
    }

    std::vector<Slot> slots_;
    std::vector<CellIndex> wide_keys_;
    bool wide_keys_enabled_ = false;
    unsigned table_bits_ = 0;
    std::size_t occupied_cells_ = 0;
    std::size_t stored_spheres_ = 0;
    std::vector<OverflowEntry> overflow_;
    // One bit per cell of the box, set for occupied cells: most neighbour
    // cells are empty, and the bitmap answers them from a few kilobytes
    // instead of a table lookup each. It exists only once the box has at
    // most 64 cells per stored sphere, so it never takes more than a byte per
    // sphere and memory stays proportional to the spheres.
    std::vector<std::uint64_t> occupancy_;
};

template <class Visitor>
bool SpatialGridIndex::any_sphere(Visitor&& visit) const {
    for (const Slot& slot : slots_) {
        if (slot.first_sphere != empty_slot && visit_cell(slot, visit)) {
            return true;
        }
    }
    return false;
}

template <class Visitor, class Prefetch>
bool SpatialGridIndex::any_sphere_near(const Vector3d& position, std::int64_t range, Visitor&& visit,
                                       Prefetch&& prefetch) const {
    if (range < 0 || occupied_cells_ == 0) {
        return false;
    }
    const CellIndex center = cell_of(position);
    const AxisSpan span_x = distinct_axis_span(center.ix, range, cells_x);
    const AxisSpan span_y = distinct_axis_span(center.iy, range, cells_y);
    const AxisSpan span_z = distinct_axis_span(center.iz, range, cells_z);
    const double block_cells =
        static_cast<double>(span_x.count) * static_cast<double>(span_y.count) * static_cast<double>(span_z.count);
    if (block_cells > static_cast<double>(occupied_cells_)) {
        return any_sphere(visit);
    }
    if (range == 1 && span_x.count == 3 && span_y.count == 3 && span_z.count == 3) {
        return any_sphere_in_nearest_first_order(position, center, visit, prefetch);
    }
    for (std::int64_t i = 0; i < span_x.count; ++i) {
        std::int64_t ix = span_x.first + i;
        if (ix >= cells_x) {
            ix -= cells_x;
        }
        for (std::int64_t j = 0; j < span_y.count; ++j) {
            std::int64_t iy = span_y.first + j;
            if (iy >= cells_y) {
                iy -= cells_y;
            }
            for (std::int64_t k = 0; k < span_z.count; ++k) {
                std::int64_t iz = span_z.first + k;
                if (iz >= cells_z) {
                    iz -= cells_z;
                }
                const Slot* slot = find_cell(CellIndex{ix, iy, iz});
                if (slot != nullptr && visit_cell(*slot, visit)) {
                    return true;
                }
            }
        }
    }
    return false;
}

template <class Visitor, class Prefetch>
bool SpatialGridIndex::any_sphere_in_nearest_first_order(const Vector3d& position, const CellIndex& center,
                                                         Visitor& visit, Prefetch& prefetch) const {
    // Most answers are found in the query's own cell or in the seven cells
    // of the octant it lies towards, so those come first; the far cells are
    // only reached when nothing near says yes.
    const std::int64_t toward_x = position_in_upper_half(position.x) ? 1 : -1;
    const std::int64_t toward_y = position_in_upper_half(position.y) ? 1 : -1;
    const std::int64_t toward_z = position_in_upper_half(position.z) ? 1 : -1;
    auto neighbor = [&](int i) {
        const std::int64_t* offset = nearest_first_offsets[i];
        return CellIndex{wrap_neighbor(center.ix + offset[0] * toward_x, cells_x),
                         wrap_neighbor(center.iy + offset[1] * toward_y, cells_y),
                         wrap_neighbor(center.iz + offset[2] * toward_z, cells_z)};
    };
    // The near eight one by one: in a dense packing one of them usually
    // answers at once.
    constexpr int near_cells = 8;
    for (int i = 0; i < near_cells; ++i) {
        const Slot* slot = find_cell(neighbor(i));
        if (slot != nullptr && visit_cell(*slot, visit)) {
            return true;
        }
    }
    // The far nineteen together: their slot lookups, then their spheres'
    // data, are requested before any is waited for, since in a large packing
    // each is a cache miss.
    constexpr int far_cells = 27 - near_cells;
    CellIndex cells[far_cells];
    std::size_t homes[far_cells];
    int candidates = 0;
    for (int i = near_cells; i < 27; ++i) {
        const CellIndex cell = neighbor(i);
        if (known_empty(cell)) {
            continue;
        }
        homes[candidates] = home_slot(cell);
        __builtin_prefetch(&slots_[homes[candidates]]);
        cells[candidates++] = cell;
    }
    const Slot* occupied[far_cells];
    int found = 0;
    for (int k = 0; k < candidates; ++k) {
        const Slot& slot = slots_[slot_position_from(cells[k], homes[k])];
        if (slot.first_sphere != empty_slot) {
            prefetch(static_cast<std::uint64_t>(slot.first_sphere));
            occupied[found++] = &slot;
        }
    }
    for (int k = 0; k < found; ++k) {
        if (visit_cell(*occupied[k], visit)) {
            return true;
        }
    }
    return false;
}

}  // namespace morvane
