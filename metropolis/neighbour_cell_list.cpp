#include "neighbour_cell_list.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane {

namespace {

// Sphere indices and cell numbers are 32-bit; twice the sphere count bounds
// the number of cells.
constexpr std::size_t largest_sphere_count = std::size_t{1} << 30;

// No axis gets more cells than this, so a cell is never narrower than a
// millionth of its box length.
constexpr double largest_axis_count = 1e6;

}  // namespace

void NeighbourCellList::configure(const MCDomain& domain, double overlap_distance, std::size_t sphere_count) {
    active_ = false;
    periodic_ = domain.periodic;
    lengths_ = {domain.length_x, domain.length_y, domain.length_z};
    count_x_ = count_y_ = count_z_ = 1;
    head_.clear();
    neighbour_cells_x_.clear();
    neighbour_cells_y_.clear();
    neighbour_cells_z_.clear();
    if (sphere_count == 0 || sphere_count >= largest_sphere_count) {
        return;
    }
    if (!std::isfinite(overlap_distance) || !(overlap_distance > 0.0)) {
        return;
    }
    for (const double length : lengths_) {
        if (!std::isfinite(length) || !(length > 0.0)) {
            return;
        }
    }
    // Centres, cell indices and squared distances are all exact to a few
    // units in the last place of a box length. A relative margin of 1e-6 on
    // the width, with at most 1e6 cells per axis, leaves every cell wider
    // than the overlap distance by at least 1e-12 box lengths, far more than
    // those rounding errors: a pair whose computed squared distance counts as
    // an overlap always lies in neighbouring cells.
    const double minimum_width = overlap_distance * (1.0 + 1e-6);
    std::array<double, 3> counts{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        counts[axis] = std::clamp(std::floor(lengths_[axis] / minimum_width), 1.0, largest_axis_count);
    }
    // A sparse box would otherwise get far more cells than spheres; wider
    // cells are always safe, so shrink the grid evenly, then axis by axis.
    const double largest_cell_count = std::max(2.0 * static_cast<double>(sphere_count), 27.0);
    double product = counts[0] * counts[1] * counts[2];
    if (product > largest_cell_count) {
        const double scale = std::cbrt(largest_cell_count / product);
        for (double& count : counts) {
            count = std::max(1.0, std::floor(count * scale));
        }
        product = counts[0] * counts[1] * counts[2];
        while (product > largest_cell_count) {
            double& largest = *std::max_element(counts.begin(), counts.end());
            const double reduced = std::max(1.0, std::floor(largest * (largest_cell_count / product)));
            largest = reduced < largest ? reduced : largest - 1.0;
            product = counts[0] * counts[1] * counts[2];
        }
    }
    count_x_ = static_cast<std::int32_t>(counts[0]);
    count_y_ = static_cast<std::int32_t>(counts[1]);
    count_z_ = static_cast<std::int32_t>(counts[2]);
    if (std::max({count_x_, count_y_, count_z_}) < 3) {
        count_x_ = count_y_ = count_z_ = 1;
        return;
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        inverse_width_[axis] = counts[axis] / lengths_[axis];
    }
    neighbour_cells_x_ = axis_neighbour_table(count_x_, periodic_);
    neighbour_cells_y_ = axis_neighbour_table(count_y_, periodic_);
    neighbour_cells_z_ = axis_neighbour_table(count_z_, periodic_);
    active_ = true;
}

std::vector<NeighbourCellList::AxisNeighbours> NeighbourCellList::axis_neighbour_table(std::int32_t count,
                                                                                       bool periodic) {
    std::vector<AxisNeighbours> table(static_cast<std::size_t>(count));
    for (std::int32_t cell = 0; cell < count; ++cell) {
        AxisNeighbours& neighbours = table[static_cast<std::size_t>(cell)];
        if (count < 3) {
            // Every cell of a short axis is a neighbour; listing each once
            // keeps a sphere from being visited twice.
            for (std::int32_t other = 0; other < count; ++other) {
                neighbours.cells[static_cast<std::size_t>(neighbours.count++)] = other;
            }
            continue;
        }
        for (std::int32_t offset = -1; offset <= 1; ++offset) {
            std::int32_t other = cell + offset;
            if (other < 0 || other >= count) {
                if (!periodic) {
                    continue;
                }
                other = (other + count) % count;
            }
            neighbours.cells[static_cast<std::size_t>(neighbours.count++)] = other;
        }
    }
    return table;
}

bool NeighbourCellList::is_inside_closed_box(const Vector3d& center) const {
    return center.x >= 0.0 && center.x <= lengths_[0] && center.y >= 0.0 && center.y <= lengths_[1] &&
           center.z >= 0.0 && center.z <= lengths_[2];
}

std::int32_t NeighbourCellList::cell_of_position(const Vector3d& center) const {
    return (axis_cell(center.z, 2) * count_y_ + axis_cell(center.y, 1)) * count_x_ + axis_cell(center.x, 0);
}

void NeighbourCellList::rebuild(const std::vector<Vector3d>& centers, const std::vector<double>& radii) {
    const std::size_t count = centers.size();
    const double not_a_number = std::numeric_limits<double>::quiet_NaN();
    empty_marker_ = static_cast<std::int32_t>(count);
    entries_.resize(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        entries_[i] = {centers[i].x, centers[i].y, centers[i].z, radii[i]};
    }
    entries_[count] = {not_a_number, not_a_number, not_a_number, not_a_number};
    head_.assign(
        static_cast<std::size_t>(count_x_) * static_cast<std::size_t>(count_y_) * static_cast<std::size_t>(count_z_),
        empty_marker_);
    next_.assign(count + 1, empty_marker_);
    previous_.assign(count, -1);
    cell_of_sphere_.assign(count, -1);
    unbinned_.clear();
    unbinned_slot_.assign(count, -1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t index = static_cast<std::int32_t>(i);
        if (is_inside_closed_box(centers[i])) {
            link(index, cell_of_position(centers[i]));
        } else {
            unbinned_slot_[i] = static_cast<std::int32_t>(unbinned_.size());
            unbinned_.push_back(index);
        }
    }
}

void NeighbourCellList::move(std::int32_t index, const Vector3d& center) {
    const std::size_t i = static_cast<std::size_t>(index);
    Entry& entry = entries_[i];
    entry.x = center.x;
    entry.y = center.y;
    entry.z = center.z;
    const std::int32_t cell = cell_of_position(center);
    if (cell_of_sphere_[i] == cell) {
        return;
    }
    if (cell_of_sphere_[i] >= 0) {
        unlink(index);
    } else {
        // The last unbinned sphere takes the freed slot.
        const std::int32_t slot = unbinned_slot_[i];
        const std::int32_t last = unbinned_.back();
        unbinned_[static_cast<std::size_t>(slot)] = last;
        unbinned_slot_[static_cast<std::size_t>(last)] = slot;
        unbinned_.pop_back();
        unbinned_slot_[i] = -1;
    }
    link(index, cell);
}

void NeighbourCellList::link(std::int32_t index, std::int32_t cell) {
    const std::size_t i = static_cast<std::size_t>(index);
    std::int32_t& first = head_[static_cast<std::size_t>(cell)];
    next_[i] = first;
    previous_[i] = -1;
    if (first != empty_marker_) {
        previous_[static_cast<std::size_t>(first)] = index;
    }
    first = index;
    cell_of_sphere_[i] = cell;
}

void NeighbourCellList::unlink(std::int32_t index) {
    const std::size_t i = static_cast<std::size_t>(index);
    const std::int32_t before = previous_[i];
    const std::int32_t after = next_[i];
    if (before >= 0) {
        next_[static_cast<std::size_t>(before)] = after;
    } else {
        head_[static_cast<std::size_t>(cell_of_sphere_[i])] = after;
    }
    if (after != empty_marker_) {
        previous_[static_cast<std::size_t>(after)] = before;
    }
    cell_of_sphere_[i] = -1;
}

}  // namespace morvane
