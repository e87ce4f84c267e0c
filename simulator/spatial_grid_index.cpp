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
constexpr unsigned initial_table_bits = 4;

}  // namespace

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
    if (length_x <= 0.0 || length_y <= 0.0 || length_z <= 0.0) {
        throw std::invalid_argument("Box lengths must be positive.");
    }
    cells_x = std::max<std::int64_t>(1, floor_to_int64(length_x / cell_size));
    cells_y = std::max<std::int64_t>(1, floor_to_int64(length_y / cell_size));
    cells_z = std::max<std::int64_t>(1, floor_to_int64(length_z / cell_size));
    table_bits_ = initial_table_bits;
    slots_.assign(std::size_t{1} << table_bits_, Slot{0, 0});
}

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

const SpatialGridIndex::CellRecord* SpatialGridIndex::find_cell(const CellIndex& cell) const {
    const std::uint64_t mixed = CellIndexHasher{}(cell) * reduction_multiplier;
    const std::uint32_t tag = static_cast<std::uint32_t>(mixed);
    const std::size_t mask = slots_.size() - 1;
    std::size_t position = static_cast<std::size_t>(mixed >> (64 - table_bits_));
    for (;;) {
        const Slot slot = slots_[position];
        if (slot.cell_number == 0) {
            return nullptr;
        }
        if (slot.tag == tag) {
            const CellRecord& record = cell_records_[slot.cell_number - 1];
            if (CellIndexEqual{}(record.index, cell)) {
                return &record;
            }
        }
        position = (position + 1) & mask;
    }
}

void SpatialGridIndex::grow_table() {
    ++table_bits_;
    slots_.assign(std::size_t{1} << table_bits_, Slot{0, 0});
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < cell_records_.size(); ++i) {
        const std::uint64_t mixed = CellIndexHasher{}(cell_records_[i].index) * reduction_multiplier;
        std::size_t position = static_cast<std::size_t>(mixed >> (64 - table_bits_));
        while (slots_[position].cell_number != 0) {
            position = (position + 1) & mask;
        }
        slots_[position] = Slot{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(mixed)};
    }
}

void SpatialGridIndex::insert_sphere(const Vector3d& position, std::uint64_t sphere_index) {
    const CellIndex cell = cell_of(position);
    const std::uint64_t entry = entries_.size();
    const std::uint64_t mixed = CellIndexHasher{}(cell) * reduction_multiplier;
    const std::uint32_t tag = static_cast<std::uint32_t>(mixed);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot_position = static_cast<std::size_t>(mixed >> (64 - table_bits_));
    for (;;) {
        Slot& slot = slots_[slot_position];
        if (slot.cell_number == 0) {
            break;
        }
        if (slot.tag == tag) {
            CellRecord& record = cell_records_[slot.cell_number - 1];
            if (CellIndexEqual{}(record.index, cell)) {
                entries_.push_back(Entry{sphere_index, record.last_entry});
                record.last_entry = entry;
                return;
            }
        }
        slot_position = (slot_position + 1) & mask;
    }
    // A new cell. Cell numbers are 32-bit; four billion occupied cells would
    // need far more memory than the spheres themselves could be given.
    if (cell_records_.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("Too many occupied grid cells.");
    }
    entries_.push_back(Entry{sphere_index, no_entry});
    cell_records_.push_back(CellRecord{cell, entry});
    slots_[slot_position] = Slot{static_cast<std::uint32_t>(cell_records_.size()), tag};
    // Linear probing stays short while at most half of the slots are used.
    if (2 * cell_records_.size() > slots_.size()) {
        grow_table();
    }
}

void SpatialGridIndex::append_neighbor_sphere_indices(const Vector3d& position, std::int64_t range,
                                                      std::vector<std::uint64_t>& out) const {
    if (range < 0) {
        return;
    }
    const CellIndex center = cell_of(position);
    // Each cell's chain runs from its newest sphere back to its oldest, so
    // the chain is appended and then reversed into insertion order.
    auto append_cell = [&](const CellIndex& cell) {
        const CellRecord* record = find_cell(cell);
        if (record == nullptr) {
            return;
        }
        const std::size_t first = out.size();
        for (std::uint64_t entry = record->last_entry; entry != no_entry; entry = entries_[entry].previous_entry) {
            out.push_back(entries_[entry].sphere_index);
        }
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
