/*
 * Maps positions to cubic cells of side cell_size and records, for each occupied cell only, which
 * spheres were inserted there, so neighbour queries touch a few cells instead of every sphere. The
 * constructor fixes the cell counts per axis and an initial 16-slot table. insert_sphere places a
 * new cell in an open-addressing table with linear probing, or chains a further sphere through
 * overflow_. It grows the table by doubling once the load limit is passed and builds the occupancy
 * bitmap once the box is small enough relative to the sphere count. The neighbour queries then
 * read the table and bitmap without changing them.
 */
#include "spatial_grid_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace morvane {

namespace {

// floor(value) as a signed 64-bit integer. Values beyond the integer range
// saturate and NaN gives 0, where a plain conversion would be undefined.
std::int64_t floor_to_int64(double value) {
    // Flooring comes first so the range checks apply to the integer that will be returned; 2^63 is
    // exactly representable as a double, and the NaN test comes after the comparisons because a
    // NaN fails both of them.
    const double floored = std::floor(value);
    constexpr double two_to_63 = 9223372036854775808.0;
    if (floored >= two_to_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (floored < -two_to_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    if (std::isnan(floored)) {
        return 0;
    }
    return static_cast<std::int64_t>(floored);
}

// C++ `%` keeps the sign of the dividend, so -1 % 5 is -1 and is shifted to 4; callers pass cell
// counts, which the constructor keeps at 1 or more.
std::int64_t non_negative_remainder(std::int64_t value, std::int64_t modulus) {
    std::int64_t remainder = value % modulus;
    if (remainder < 0) {
        remainder += modulus;
    }
    return remainder;
}

// Bucket from the cell hash: Fibonacci reduction keeps the high bits of the
// product, so neighbouring cells spread over the table.
constexpr std::uint64_t reduction_multiplier = 0x9e3779b97f4a7c15ULL;
// Gives a first table of 2^4 = 16 slots.
constexpr unsigned initial_table_bits = 4;

}  // namespace

// Each offset is multiplied per axis by the sign the query leans towards, so a 1 means the
// neighbour on the near side; the first eight entries use only 0 and 1, which makes them the own
// cell plus its octant.
const std::int64_t SpatialGridIndex::nearest_first_offsets[27][3] = {
    {0, 0, 0},  {1, 0, 0},   {0, 1, 0},   {0, 0, 1},   {1, 1, 0},    {1, 0, 1},    {0, 1, 1},
    {1, 1, 1},  {-1, 0, 0},  {0, -1, 0},  {0, 0, -1},  {-1, 1, 0},   {1, -1, 0},   {-1, 0, 1},
    {1, 0, -1}, {0, -1, 1},  {0, 1, -1},  {-1, 1, 1},  {1, -1, 1},   {1, 1, -1},   {-1, -1, 0},
    {-1, 0, -1}, {0, -1, -1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}, {-1, -1, -1}};

SpatialGridIndex::SpatialGridIndex(const std::shared_ptr<MCDomain>& domain, double size)
    : cell_size(size),
      length_x(domain->length_x),
      length_y(domain->length_y),
      length_z(domain->length_z),
      periodic(domain->periodic) {
    // Checked before the divisions below. A box shorter than one cell still gets one cell per
    // axis, because the counts are raised to at least 1.
    if (length_x <= 0.0 || length_y <= 0.0 || length_z <= 0.0) {
        throw std::invalid_argument("Box lengths must be positive.");
    }
    // Cells keep width cell_size and the count is floored, so with length 10 and size 3 an axis
    // has 3 cells.
    cells_x = std::max<std::int64_t>(1, floor_to_int64(length_x / cell_size));
    cells_y = std::max<std::int64_t>(1, floor_to_int64(length_y / cell_size));
    cells_z = std::max<std::int64_t>(1, floor_to_int64(length_z / cell_size));
    const double total_cells =
        static_cast<double>(cells_x) * static_cast<double>(cells_y) * static_cast<double>(cells_z);
    // Above this many cells the x-major cell number no longer fits the key. The threshold sits a
    // little under 2^63 ≈ 9.22e18, leaving room for rounding in the double product.
    wide_keys_enabled_ = !(total_cells < 9.0e18);
    table_bits_ = initial_table_bits;
    // Every slot starts unused. When wide keys are on, wide_keys_ runs parallel to slots_ with the
    // same size.
    slots_.assign(std::size_t{1} << table_bits_, Slot{0, empty_slot, 0});
    if (wide_keys_enabled_) {
        wide_keys_.assign(slots_.size(), CellIndex{});
    }
}

// Example with cell_size 3 and 3 cells: coordinate 9.5 gives cell 3, which wraps to 0 when
// periodic and is clamped to 2 otherwise; a coordinate of -0.5 gives -1, which becomes 2 or 0.
std::int64_t SpatialGridIndex::axis_cell(double coordinate, std::int64_t cell_count) const {
    const std::int64_t cell = floor_to_int64(coordinate / cell_size);
    if (periodic) {
        return non_negative_remainder(cell, cell_count);
    }
    return std::clamp<std::int64_t>(cell, 0, cell_count - 1);
}

CellIndex SpatialGridIndex::cell_of(const Vector3d& position) const {
    return CellIndex{axis_cell(position.x, cells_x), axis_cell(position.y, cells_y), axis_cell(position.z, cells_z)};
}

// Returns the first cell and the number of distinct cells within range along one axis; a periodic
// span may run past the end, and callers subtract the count once. Periodic example: center 1,
// range 2, 10 cells gives first 9, count 5 (cells 9, 0, 1, 2, 3). Non-periodic: same input gives
// first 0, count 4.
SpatialGridIndex::AxisSpan SpatialGridIndex::distinct_axis_span(std::int64_t center, std::int64_t range,
                                                                std::int64_t cell_count) const {
    if (periodic) {
        // 2 * range + 1 >= cell_count, written so that it cannot overflow.
        if (range >= cell_count / 2) {
            return AxisSpan{0, cell_count};
        }
        return AxisSpan{non_negative_remainder(center - range, cell_count), 2 * range + 1};
    }
    const std::int64_t first = center > range ? center - range : 0;
    const std::int64_t last = range >= cell_count - 1 - center ? cell_count - 1 : center + range;
    return AxisSpan{first, last - first + 1};
}

// Inverse of cell_number: z is the fastest-varying digit, then y, and the remaining quotient is x.
// It is only meaningful while keys are cell numbers.
CellIndex SpatialGridIndex::cell_of_number(std::uint64_t number) const {
    const std::uint64_t count_z = static_cast<std::uint64_t>(cells_z);
    const std::uint64_t count_y = static_cast<std::uint64_t>(cells_y);
    const std::uint64_t iz = number % count_z;
    const std::uint64_t rest = number / count_z;
    return CellIndex{static_cast<std::int64_t>(rest / count_y), static_cast<std::int64_t>(rest % count_y),
                     static_cast<std::int64_t>(iz)};
}

// Keeps the top table_bits_ bits of the product, which always indexes within the 2^table_bits_
// slots.
std::size_t SpatialGridIndex::home_slot(const CellIndex& cell) const {
    return static_cast<std::size_t>((CellIndexHasher{}(cell) * reduction_multiplier) >> (64 - table_bits_));
}

// The doubled table is built empty and swapped in, leaving the old contents in previous. Cells are
// unique, so reinsertion only needs to probe for a free slot and never compares keys. Moving a
// Slot whole keeps its overflow_ chain valid, because overflow_ positions do not change.
void SpatialGridIndex::grow_table() {
    std::vector<Slot> previous(std::size_t{1} << (table_bits_ + 1), Slot{0, empty_slot, 0});
    previous.swap(slots_);
    std::vector<CellIndex> previous_wide_keys;
    if (wide_keys_enabled_) {
        // Sized after the swap, so this is the new table's size; the second swap then leaves the
        // old wide keys in previous_wide_keys.
        previous_wide_keys.assign(slots_.size(), CellIndex{});
        previous_wide_keys.swap(wide_keys_);
    }
    // Incremented before any home_slot call, so positions are computed for the new table width.
    ++table_bits_;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < previous.size(); ++i) {
        if (previous[i].first_sphere == empty_slot) {
            continue;
        }
        const CellIndex cell = wide_keys_enabled_ ? previous_wide_keys[i] : cell_of_number(previous[i].key);
        std::size_t position = home_slot(cell);
        while (slots_[position].first_sphere != empty_slot) {
            position = (position + 1) & mask;
        }
        slots_[position] = previous[i];
        if (wide_keys_enabled_) {
            wide_keys_[position] = cell;
        }
    }
}

void SpatialGridIndex::mark_occupied(const CellIndex& cell) {
    const std::uint64_t bit = cell_number(cell);
    // Bit n of the map lives in word n / 64 at bit n % 64.
    occupancy_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

void SpatialGridIndex::build_occupancy_if_affordable() {
    // At most 64 cells per stored sphere: the bitmap then takes no more than
    // one byte per sphere. Counted in doubles, as the cell count can exceed
    // every integer type.
    const double total_cells =
        static_cast<double>(cells_x) * static_cast<double>(cells_y) * static_cast<double>(cells_z);
    if (wide_keys_enabled_ || total_cells > 64.0 * static_cast<double>(stored_spheres_)) {
        return;
    }
    // The extra word covers the remainder when the cell count is not a multiple of 64.
    occupancy_.assign(static_cast<std::size_t>(total_cells / 64.0) + 1, 0);
    // Cells inserted before the bitmap existed were never marked, so every occupied slot is marked
    // here once.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].first_sphere != empty_slot) {
            mark_occupied(cell_in_slot(i));
        }
    }
}

void SpatialGridIndex::insert_sphere(const Vector3d& position, std::uint64_t sphere_index) {
    // empty_slot marks an unused slot, so no real sphere may carry that index.
    if (sphere_index >= empty_slot) {
        throw std::length_error("Sphere index too large for the spatial grid.");
    }
    const std::uint32_t index = static_cast<std::uint32_t>(sphere_index);
    const CellIndex cell = cell_of(position);
    const std::size_t slot_position = slot_position_of(cell);
    Slot& slot = slots_[slot_position];
    if (slot.first_sphere != empty_slot) {
        // overflow_.size() becomes the 1-based tail stored in a 32-bit field, so it must stay
        // below empty_slot.
        if (overflow_.size() >= empty_slot - 1) {
            throw std::length_error("Too many spheres for the spatial grid.");
        }
        // The new entry points back to the old tail, so the chain runs newest first and ends at
        // the slot's first_sphere.
        overflow_.push_back(OverflowEntry{index, slot.last_overflow});
        slot.last_overflow = static_cast<std::uint32_t>(overflow_.size());
        ++stored_spheres_;
        return;
    }
    // Reached only for a cell seen for the first time; only this path counts an occupied cell and
    // may grow the table.
    slot = Slot{key_of(cell), index, 0};
    if (wide_keys_enabled_) {
        wide_keys_[slot_position] = cell;
    }
    ++occupied_cells_;
    ++stored_spheres_;
    if (!occupancy_.empty()) {
        mark_occupied(cell);
    } else {
        build_occupancy_if_affordable();
    }
    // Linear probing stays short while at most half of the slots are used.
    // With the bitmap in front, lookups of absent cells rarely reach the
    // table, and present cells are found quickly up to three quarters full.
    const std::size_t limit = occupancy_.empty() ? slots_.size() / 2 : slots_.size() / 4 * 3;
    if (occupied_cells_ > limit) {
        grow_table();
    }
}

void SpatialGridIndex::append_neighbor_sphere_indices(const Vector3d& position, std::int64_t range,
                                                      std::vector<std::uint64_t>& out) const {
    // A negative range lists nothing and leaves out unchanged.
    if (range < 0) {
        return;
    }
    const CellIndex center = cell_of(position);
    // A cell is walked newest sphere first, so its part of the list is
    // reversed into insertion order.
    auto append_cell = [&](const CellIndex& cell) {
        const Slot* slot = find_cell(cell);
        if (slot == nullptr) {
            return;
        }
        const std::size_t first = out.size();
        auto append = [&](std::uint64_t sphere_index) {
            out.push_back(sphere_index);
            return false;
        };
        visit_cell(*slot, append);
        // Reverses only the part just appended, so spheres from earlier cells keep their place.
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    };
    for (std::int64_t ix = center.ix - range; ix <= center.ix + range; ++ix) {
        for (std::int64_t iy = center.iy - range; iy <= center.iy + range; ++iy) {
            for (std::int64_t iz = center.iz - range; iz <= center.iz + range; ++iz) {
                CellIndex cell{ix, iy, iz};
                if (periodic) {
                    cell.ix = non_negative_remainder(ix, cells_x);
                    cell.iy = non_negative_remainder(iy, cells_y);
                    cell.iz = non_negative_remainder(iz, cells_z);
                } else if (ix < 0 || ix >= cells_x || iy < 0 || iy >= cells_y || iz < 0 || iz >= cells_z) {
                    continue;
                }
                append_cell(cell);
            }
        }
    }
}

}  // namespace morvane
