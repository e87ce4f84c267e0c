#include "pair_cell_list.hpp"

#include <algorithm>
#include <cmath>

namespace morvane {

namespace {

// A cell is wider than the cutoff by this fraction of the box length, far
// more than the rounding of any displacement or cell index can take away.
constexpr double cell_margin = 1.0 / 1073741824.0;

struct AxisCells {
    std::size_t count = 1;
    std::size_t reach = 0;
};

// Cells along one axis: half the cutoff wide, partners up to two cells away,
// when five fit; else a single cell. (Whenever three cells of the full cutoff
// would fit, five of half of it fit too.)
AxisCells cells_along(double length, double cutoff, std::size_t largest) {
    constexpr std::size_t reach = 2;
    const double fitting = std::floor(length / (0.5 * cutoff + length * cell_margin));
    // Capping the count only widens the cells.
    if (fitting >= static_cast<double>(2 * reach + 1) && largest >= 2 * reach + 1) {
        return {fitting < static_cast<double>(largest) ? static_cast<std::size_t>(fitting) : largest, reach};
    }
    return {};
}

}  // namespace

bool PairCellList::applies(const MCDomain& domain, const std::vector<Vector3d>& positions, double cutoff) {
    if (!(cutoff > 0.0) || !std::isfinite(cutoff)) {
        return false;
    }
    const double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    for (const double length : lengths) {
        if (!(length > 0.0) || !std::isfinite(length)) {
            return false;
        }
    }
    for (const Vector3d& position : positions) {
        const double coordinates[3] = {position.x, position.y, position.z};
        for (int axis = 0; axis < 3; ++axis) {
            const double c = coordinates[axis];
            if (!std::isfinite(c)) {
                return false;
            }
            if (domain.periodic && !(c >= -lengths[axis] && c <= 2.0 * lengths[axis])) {
                return false;
            }
        }
    }
    return true;
}

PairCellList::PairCellList(const MCDomain& domain, const std::vector<Vector3d>& positions, double cutoff)
    : periodic_(domain.periodic) {
    // More cells than about four per particle only cost memory and empty visits.
    const auto largest =
        static_cast<std::size_t>(std::ceil(std::cbrt(4.0 * static_cast<double>(positions.size()) + 64.0)));
    const AxisCells along_x = cells_along(domain.length_x, cutoff, largest);
    const AxisCells along_y = cells_along(domain.length_y, cutoff, largest);
    const AxisCells along_z = cells_along(domain.length_z, cutoff, largest);
    count_x_ = along_x.count;
    count_y_ = along_y.count;
    count_z_ = along_z.count;
    reach_x_ = along_x.reach;
    reach_y_ = along_y.reach;
    reach_z_ = along_z.reach;
    const std::size_t cells = count_x_ * count_y_ * count_z_;

    std::vector<std::size_t> cell_of(positions.size());
    cell_starts_.assign(cells + 1, 0);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const Vector3d& position = positions[i];
        const std::size_t cx = axis_cell(position.x, domain.length_x, count_x_);
        const std::size_t cy = axis_cell(position.y, domain.length_y, count_y_);
        const std::size_t cz = axis_cell(position.z, domain.length_z, count_z_);
        cell_of[i] = cx + count_x_ * (cy + count_y_ * cz);
        ++cell_starts_[cell_of[i] + 1];
    }
    for (std::size_t c = 0; c < cells; ++c) {
        cell_starts_[c + 1] += cell_starts_[c];
    }
    // Counting sort, stable: within a cell the particles keep their order.
    std::vector<std::size_t> next(cell_starts_.begin(), cell_starts_.end() - 1);
    order_.resize(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        order_[next[cell_of[i]]++] = i;
    }
}

std::size_t PairCellList::axis_cell(double coordinate, double length, std::size_t count) const {
    if (count == 1) {
        return 0;
    }
    if (periodic_) {
        coordinate = MCDomain::wrap_coordinate(coordinate, length);
    }
    // A walled box may hold centres outside it; clamping keeps neighbours
    // neighbours, since it never moves two coordinates further apart.
    const double t = (coordinate / length) * static_cast<double>(count);
    if (!(t >= 0.0)) {
        return 0;
    }
    if (t >= static_cast<double>(count - 1)) {
        return count - 1;
    }
    return static_cast<std::size_t>(t);
}

void PairCellList::forward_runs(std::size_t cell, std::vector<ParticleRun>& runs) const {
    runs.clear();
    const auto cx = static_cast<long long>(cell % count_x_);
    const auto cy = static_cast<long long>((cell / count_x_) % count_y_);
    const auto cz = static_cast<long long>(cell / (count_x_ * count_y_));
    const auto rx = static_cast<long long>(reach_x_);
    const auto ry = static_cast<long long>(reach_y_);
    const auto rz = static_cast<long long>(reach_z_);
    const auto neighbour = [&](long long c, long long offset, std::size_t count, long long& out) {
        long long n = c + offset;
        const auto extent = static_cast<long long>(count);
        if (n < 0 || n >= extent) {
            if (!periodic_) {
                return false;
            }
            n = (n + extent) % extent;
        }
        out = n;
        return true;
    };
    for (long long dz = -rz; dz <= rz; ++dz) {
        for (long long dy = -ry; dy <= ry; ++dy) {
            for (long long dx = -rx; dx <= rx; ++dx) {
                // The half of the stencil after the cell itself.
                const bool forward = dz > 0 || (dz == 0 && (dy > 0 || (dy == 0 && dx > 0)));
                long long nx = 0;
                long long ny = 0;
                long long nz = 0;
                if (!forward || !neighbour(cx, dx, count_x_, nx) || !neighbour(cy, dy, count_y_, ny) ||
                    !neighbour(cz, dz, count_z_, nz)) {
                    continue;
                }
                const auto index = static_cast<std::size_t>(nx) +
                                   count_x_ * (static_cast<std::size_t>(ny) + count_y_ * static_cast<std::size_t>(nz));
                const ParticleRun run = this->cell(index);
                if (run.first < run.end) {
                    runs.push_back(run);
                }
            }
        }
    }
    std::sort(runs.begin(), runs.end(), [](const ParticleRun& a, const ParticleRun& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (const ParticleRun& run : runs) {
        if (kept > 0 && runs[kept - 1].end == run.first) {
            runs[kept - 1].end = run.end;
        } else {
            runs[kept++] = run;
        }
    }
    runs.resize(kept);
}

}  // namespace morvane
