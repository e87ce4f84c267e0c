#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mc_domain.hpp"
#include "vector3d.hpp"

namespace morvane {

// Buckets sphere centres into a regular grid of cells at least as wide as the
// largest overlap distance, so every sphere that can overlap a position sits
// in the position's cell or in one of its neighbours. The grid only narrows
// the set of spheres a caller examines; the caller still decides each pair
// with its own arithmetic, so a search through the grid reaches the same
// yes/no answer as a search over all spheres.
//
// Centres outside the closed box [0, L] on some axis (possible for the
// untouched centres of a periodic starting configuration) are not binned:
// they are kept on a side list that every search visits in full.
class NeighbourCellList {
public:
    // A binned sphere as the searches read it: centre and radius side by
    // side, so one candidate costs one cache line.
    struct Entry {
        double x = 0.0;
        double y = 0.0;
        double z = 0.0;
        double radius = 0.0;
    };

    // Chooses the cell counts for the box, the largest overlap distance (the
    // largest sum of two radii) and the number of spheres. The list stays
    // inactive when no axis gets three cells (then a neighbourhood is the
    // whole box anyway), when a length is not finite and positive, or when
    // the sphere count does not fit the index type.
    void configure(const MCDomain& domain, double overlap_distance, std::size_t sphere_count);

    bool is_active() const { return active_; }
    std::array<std::int32_t, 3> cell_counts() const { return {count_x_, count_y_, count_z_}; }

    // Places every sphere; index i of the lists is sphere i.
    void rebuild(const std::vector<Vector3d>& centers, const std::vector<double>& radii);

    // Sphere `index` now sits at `center` (inside [0, L] on every axis).
    void move(std::int32_t index, const Vector3d& center);

    // Sphere `index` now has `radius`, no larger than the largest the list
    // was configured for (a swap of radii).
    void set_radius(std::int32_t index, double radius) { entries_[static_cast<std::size_t>(index)].radius = radius; }

    bool is_binned(std::int32_t index) const { return cell_of_sphere_[static_cast<std::size_t>(index)] >= 0; }

    // Calls visit(l, entry of l) for every sphere l in the cells around
    // `position` (which must lie inside [0, L] on every axis) and for every
    // unbinned sphere, until visit returns true; returns whether it did.
    //
    // Visit is also called with the empty marker: the index sphere_count()
    // and an entry whose coordinates and radius are NaN, so that every
    // distance test on it is false. Visiting the marker in place of testing
    // for an empty cell keeps the branch that ends a cell's list taken only
    // by cells holding two spheres or more, which a processor predicts far
    // better than "is this cell empty?".
    template <typename Visitor>
    bool any_candidate(const Vector3d& position, Visitor&& visit) const {
        return any_candidate(position, visit, visit);
    }

    // The same, with unbinned spheres visited by their own visitor.
    template <typename BinnedVisitor, typename UnbinnedVisitor>
    bool any_candidate(const Vector3d& position, BinnedVisitor&& visit, UnbinnedVisitor&& visit_unbinned) const {
        // Local copies: the visitor may write memory, which would otherwise
        // make the compiler reload every member after each call.
        const std::int32_t* const head = head_.data();
        const std::int32_t* const next = next_.data();
        const Entry* const entries = entries_.data();
        const std::int32_t empty_marker = empty_marker_;
        const std::int32_t count_x = count_x_;
        const std::int32_t count_y = count_y_;
        const AxisNeighbours& neighbours_x = neighbour_cells_x_[static_cast<std::size_t>(axis_cell(position.x, 0))];
        const AxisNeighbours& neighbours_y = neighbour_cells_y_[static_cast<std::size_t>(axis_cell(position.y, 1))];
        const AxisNeighbours& neighbours_z = neighbour_cells_z_[static_cast<std::size_t>(axis_cell(position.z, 2))];
        // The heads are gathered first, in loops whose trip counts do not
        // depend on the data, so the walk below has one loop to predict.
        std::array<std::int32_t, 27> heads;
        std::size_t head_count = 0;
        if (neighbours_x.count == 3 && neighbours_y.count == 3 && neighbours_z.count == 3) {
            // The common case, with constant trip counts the compiler unrolls.
            const std::int32_t x0 = neighbours_x.cells[0];
            const std::int32_t x1 = neighbours_x.cells[1];
            const std::int32_t x2 = neighbours_x.cells[2];
            for (std::size_t a = 0; a < 3; ++a) {
                const std::int32_t plane = neighbours_z.cells[a] * count_y;
                for (std::size_t b = 0; b < 3; ++b) {
                    const std::int32_t row = (plane + neighbours_y.cells[b]) * count_x;
                    heads[head_count] = head[row + x0];
                    heads[head_count + 1] = head[row + x1];
                    heads[head_count + 2] = head[row + x2];
                    head_count += 3;
                }
            }
        } else {
            for (std::int32_t a = 0; a < neighbours_z.count; ++a) {
                const std::int32_t plane = neighbours_z.cells[a] * count_y;
                for (std::int32_t b = 0; b < neighbours_y.count; ++b) {
                    const std::int32_t row = (plane + neighbours_y.cells[b]) * count_x;
                    for (std::int32_t c = 0; c < neighbours_x.count; ++c) {
                        heads[head_count++] = head[row + neighbours_x.cells[c]];
                    }
                }
            }
        }
        for (std::size_t h = 0; h < head_count; ++h) {
            std::int32_t l = heads[h];
            do {
                if (visit(l, entries[l])) {
                    return true;
                }
                l = next[l];
            } while (l != empty_marker);
        }
        for (const std::int32_t l : unbinned_) {
            if (visit_unbinned(l, entries[l])) {
                return true;
            }
        }
        return false;
    }

    // Calls visit(l, entry of l) for every sphere l in the cells around
    // `position` that are not behind it along `axis` (0, 1, 2 for x, y, z)
    // in the sense of `sign` (+1 or -1), and for every unbinned sphere. With
    // three cells or more along the axis that leaves out the layer of cells
    // behind, where no sphere can be met by a move ahead of less than a cell
    // width; with fewer every cell is visited. The cells' spheres are first
    // gathered (see gather_with_images) into `spheres` and `cells`, which
    // must hold sphere_count() + 1 entries.
    template <typename Visitor>
    void visit_ahead(const Vector3d& position, int axis, double sign, std::int32_t* spheres, std::uint8_t* cells,
                     Visitor&& visit) const {
        const std::int32_t* const head = head_.data();
        AxisNeighbours neighbours[3] = {neighbour_cells_x_[static_cast<std::size_t>(axis_cell(position.x, 0))],
                                        neighbour_cells_y_[static_cast<std::size_t>(axis_cell(position.y, 1))],
                                        neighbour_cells_z_[static_cast<std::size_t>(axis_cell(position.z, 2))]};
        AxisNeighbours& along = neighbours[axis];
        if (along.count == 3) {
            // The table lists the cells at offsets -1, 0, +1 in that order.
            if (sign > 0.0) {
                along.cells[0] = along.cells[2];
            }
            along.count = 2;
        }
        std::size_t gathered = 0;
        for (std::int32_t a = 0; a < neighbours[2].count; ++a) {
            const std::int32_t plane = neighbours[2].cells[static_cast<std::size_t>(a)] * count_y_;
            for (std::int32_t b = 0; b < neighbours[1].count; ++b) {
                const std::int32_t row = (plane + neighbours[1].cells[static_cast<std::size_t>(b)]) * count_x_;
                for (std::int32_t c = 0; c < neighbours[0].count; ++c) {
                    gathered = gather_list(head[row + neighbours[0].cells[static_cast<std::size_t>(c)]], 0, spheres,
                                           cells, gathered);
                }
            }
        }
        const Entry* const entries = entries_.data();
        for (std::size_t k = 0; k < gathered; ++k) {
            visit(spheres[k], entries[spheres[k]]);
        }
        for (const std::int32_t l : unbinned_) {
            visit(l, entries[l]);
        }
    }

    // Whether every axis has five cells or more: then the cells around a
    // position are 27 distinct cells within two cell widths, at most 0.4
    // box lengths, of it on every axis.
    bool neighbours_are_near_images() const { return active_ && std::min({count_x_, count_y_, count_z_}) >= 5; }

    // The binned spheres of any_candidate's walk around `position`, in its
    // order, for a list with neighbours_are_near_images(): writes their
    // indices to `spheres` and the number of their cell (0 to 26, x
    // fastest, then y, then z, as the walk goes) to `cells`, and returns how
    // many. Both buffers must hold sphere_count() + 1 entries. images[n]
    // holds, per axis, +L or -L for cell n across the box's face from
    // `position` and -0 otherwise: for every sphere gathered, d + image is
    // exactly the nearest image of the difference d of coordinates (d - L
    // where d > L/2, d + L where d < -L/2, else d: a gathered sphere's d
    // lies within 0.4 box lengths of 0 or of the L its cell's image names,
    // so no rounding decides between them), as x + (-0) is x for every x.
    std::size_t gather_with_images(const Vector3d& position, std::int32_t* spheres, std::uint8_t* cells,
                                   std::array<Vector3d, 27>& images) const {
        const std::int32_t* const head = head_.data();
        const std::int32_t centre[3] = {axis_cell(position.x, 0), axis_cell(position.y, 1), axis_cell(position.z, 2)};
        const std::int32_t counts[3] = {count_x_, count_y_, count_z_};
        // Per axis and layer (offsets -1, 0, +1): the cell coordinate and
        // the image of its spheres.
        std::int32_t layers[3][3];
        double layer_images[3][3];
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const std::int32_t cell = centre[axis];
            const std::int32_t count = counts[axis];
            layers[axis][0] = cell == 0 ? count - 1 : cell - 1;
            layers[axis][1] = cell;
            layers[axis][2] = cell == count - 1 ? 0 : cell + 1;
            layer_images[axis][0] = cell == 0 ? -lengths_[axis] : -0.0;
            layer_images[axis][1] = -0.0;
            layer_images[axis][2] = cell == count - 1 ? lengths_[axis] : -0.0;
        }
        std::size_t gathered = 0;
        std::uint8_t number = 0;
        for (std::size_t a = 0; a < 3; ++a) {
            const std::int32_t plane = layers[2][a] * count_y_;
            for (std::size_t b = 0; b < 3; ++b) {
                const std::int32_t row = (plane + layers[1][b]) * count_x_;
                for (std::size_t c = 0; c < 3; ++c, ++number) {
                    images[number] = {layer_images[0][c], layer_images[1][b], layer_images[2][a]};
                    gathered = gather_list(head[row + layers[0][c]], number, spheres, cells, gathered);
                }
            }
        }
        return gathered;
    }

    // Calls visit(l, entry of l) for every unbinned sphere l.
    template <typename Visitor>
    void visit_unbinned(Visitor&& visit) const {
        for (const std::int32_t l : unbinned_) {
            visit(l, entries_[static_cast<std::size_t>(l)]);
        }
    }

    const Entry& entry(std::int32_t index) const { return entries_[static_cast<std::size_t>(index)]; }

    std::int32_t sphere_count() const { return empty_marker_; }

    // The cell coordinate of a coordinate along one axis (0, 1, 2 for x, y,
    // z), exactly as the list bins it, and the width of a cell there.
    std::int32_t cell_along_axis(double coordinate, int axis) const { return axis_cell(coordinate, axis); }
    double cell_width(int axis) const {
        return lengths_[static_cast<std::size_t>(axis)] / cell_counts()[static_cast<std::size_t>(axis)];
    }

    // True when, for every binned sphere in the cells around `position`
    // (inside [0, L] on every axis), the plain difference d of coordinates
    // is its own minimum image on each axis: always in a walled box; in a
    // periodic box when the cells around do not wrap and two cell widths
    // stay well below half a box length, so that d / L rounds to zero and
    // the fused residual d - 0 * L is d.
    bool differences_are_minimum_images(const Vector3d& position) const {
        if (!periodic_) {
            return true;
        }
        return is_interior(axis_cell(position.x, 0), count_x_) && is_interior(axis_cell(position.y, 1), count_y_) &&
               is_interior(axis_cell(position.z, 2), count_z_);
    }

private:
    // The distinct cell coordinates (one to three) next to a cell along one axis.
    struct AxisNeighbours {
        std::int32_t count = 0;
        std::array<std::int32_t, 3> cells{};
    };

    // Neighbours within two cell widths, at most 0.4 box lengths with five
    // cells or more, and none across a face.
    static bool is_interior(std::int32_t cell, std::int32_t count) {
        return count >= 5 && cell > 0 && cell < count - 1;
    }

    std::int32_t axis_cell(double coordinate, int axis) const {
        const std::int32_t count = axis == 0 ? count_x_ : (axis == 1 ? count_y_ : count_z_);
        const double scaled = coordinate * inverse_width_[static_cast<std::size_t>(axis)];
        // A coordinate equal to L (or rounding just past it) belongs to the last cell.
        const std::int32_t cell = static_cast<std::int32_t>(scaled);
        return cell < count ? cell : count - 1;
    }

    // Appends the spheres of the list that starts at `l` to `spheres`, and
    // `cell` as many times to `cells`, from position `gathered`; returns the
    // new count. The first steps are taken whether or not the list has ended
    // (the empty marker is its own successor, and what is written past the
    // count is overwritten or ignored), so that short lists, the common case,
    // cost no mispredicted loop exit.
    std::size_t gather_list(std::int32_t l, std::uint8_t cell, std::int32_t* spheres, std::uint8_t* cells,
                            std::size_t gathered) const {
        constexpr int unconditional_steps = 4;
        const std::int32_t* const next = next_.data();
        const std::int32_t empty_marker = empty_marker_;
        for (int step = 0; step < unconditional_steps; ++step) {
            spheres[gathered] = l;
            cells[gathered] = cell;
            gathered += l != empty_marker ? 1 : 0;
            l = next[l];
        }
        while (l != empty_marker) {
            spheres[gathered] = l;
            cells[gathered] = cell;
            ++gathered;
            l = next[l];
        }
        return gathered;
    }

    bool is_inside_closed_box(const Vector3d& center) const;
    std::int32_t cell_of_position(const Vector3d& center) const;
    void link(std::int32_t index, std::int32_t cell);
    void unlink(std::int32_t index);
    static std::vector<AxisNeighbours> axis_neighbour_table(std::int32_t count, bool periodic);

    bool active_ = false;
    bool periodic_ = true;
    std::array<double, 3> lengths_{};
    std::array<double, 3> inverse_width_{};
    std::int32_t count_x_ = 1;
    std::int32_t count_y_ = 1;
    std::int32_t count_z_ = 1;
    std::vector<AxisNeighbours> neighbour_cells_x_;
    std::vector<AxisNeighbours> neighbour_cells_y_;
    std::vector<AxisNeighbours> neighbour_cells_z_;
    // One entry per sphere, then the empty marker's.
    std::vector<Entry> entries_;
    // Doubly linked lists threaded through the spheres: O(1) moves, no
    // allocation after a rebuild. A list ends with the empty marker, and
    // the marker's own successor is itself.
    std::int32_t empty_marker_ = 0;
    std::vector<std::int32_t> head_;
    std::vector<std::int32_t> next_;
    std::vector<std::int32_t> previous_;
    // -1 for an unbinned sphere.
    std::vector<std::int32_t> cell_of_sphere_;
    std::vector<std::int32_t> unbinned_;
    std::vector<std::int32_t> unbinned_slot_;
};

}  // namespace morvane
