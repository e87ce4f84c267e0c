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
// Cells are half the cutoff wide, so a centre's partners lie within two
// cells either side (a neighbourhood of 125 such cells holds about 60% of the
// volume of 27 cells of the full cutoff); an axis too short for five cells is
// one cell. Each unordered pair of cells within reach is visited from exactly
// one side (a half stencil), with offsets wrapped in a periodic box and cut
// at the walls otherwise: with at least five cells along an axis no
// neighbour is ever reached twice.
class PairCellList {
public:
    // Whether the list can serve: finite positive cutoff and box lengths,
    // finite centres, and in a periodic box centres within one box length of
    // the box, so that folding a displacement cannot err by a whole cell.
    static bool applies(const MCDomain& domain, const std::vector<Vector3d>& positions, double cutoff);

    PairCellList(const MCDomain& domain, const std::vector<Vector3d>& positions, double cutoff);

    std::size_t cell_count() const { return cell_starts_.size() - 1; }
    std::array<std::size_t, 3> cells_per_axis() const { return {count_x_, count_y_, count_z_}; }
    // How many cells either side hold partners, per axis (0 or 2).
    std::array<std::size_t, 3> reach_per_axis() const { return {reach_x_, reach_y_, reach_z_}; }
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
    std::size_t reach_x_ = 0;
    std::size_t reach_y_ = 0;
    std::size_t reach_z_ = 0;
    std::vector<std::size_t> order_;
    std::vector<std::size_t> cell_starts_;
};

}  // namespace morvane
