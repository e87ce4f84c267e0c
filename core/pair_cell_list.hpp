#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mc_domain.hpp"
#include "vector3d.hpp"

namespace morvane {

// A contiguous run [first, end) of particles in cell order.
struct ParticleRun {
    std::size_t first = 0;
    std::size_t end = 0;
};

// Particles sorted into a regular grid of cells at least `cutoff` wide, for
// loops over every unordered pair closer than the cutoff. The grid only
// narrows which pairs a loop looks at; the loop decides each pair with the
// same distance arithmetic as the all-pairs estimator, so both count the
// same pairs.
//
// Each unordered pair of neighbouring cells is visited from exactly one side
// (a half stencil): an axis with three cells or more takes offsets -1, 0, +1
// (wrapped in a periodic box, cut at the walls otherwise), an axis with fewer
// is one cell, so no neighbour is ever reached twice.
class PairCellList {
public:
    // Whether the list can serve: finite positive cutoff and box lengths,
    // finite centres, and in a periodic box centres within one box length of
    // the box, so that folding a displacement cannot err by a whole cell.
    static bool applies(const MCDomain& domain, const std::vector<Vector3d>& positions, double cutoff);

    PairCellList(const MCDomain& domain, const std::vector<Vector3d>& positions, double cutoff);

    std::size_t cell_count() const { return cell_starts_.size() - 1; }
    std::array<std::size_t, 3> cells_per_axis() const { return {count_x_, count_y_, count_z_}; }
    // order()[i] is the index, in the caller's list, of the i-th particle in cell order.
    const std::vector<std::size_t>& order() const { return order_; }
    ParticleRun cell(std::size_t index) const { return {cell_starts_[index], cell_starts_[index + 1]}; }

    // The runs of the neighbour cells that `cell` pairs with, merged where
    // they touch; together with the cell itself they hold every partner
    // closer than the cutoff that this cell is responsible for.
    void forward_runs(std::size_t cell, std::vector<ParticleRun>& runs) const;

private:
    std::size_t axis_cell(double coordinate, double length, std::size_t count) const;

    bool periodic_ = true;
    std::size_t count_x_ = 1;
    std::size_t count_y_ = 1;
    std::size_t count_z_ = 1;
    std::vector<std::size_t> order_;
    std::vector<std::size_t> cell_starts_;
};

}  // namespace morvane
