#pragma once

#include <cmath>
#include <limits>

#include "mc_domain.hpp"
#include "vector3d.hpp"

namespace morvane {

// Evaluated left to right, as every squared distance of this engine is.
inline double squared_length(double dx, double dy, double dz) { return (dx * dx + dy * dy) + dz * dz; }

// The minimum image of the domain, with a shortcut that changes no bit: when
// |d| is below a quarter of the box length, d / L rounds to zero and the
// fused residual d - 0 * L is d itself. Nearly every pair the cell list
// offers takes the shortcut, which skips a division and two library calls.
class SeparationInBox {
public:
    explicit SeparationInBox(const MCDomain& domain)
        : domain_(domain),
          quarter_x_(domain.periodic ? 0.25 * domain.length_x : std::numeric_limits<double>::infinity()),
          quarter_y_(domain.periodic ? 0.25 * domain.length_y : std::numeric_limits<double>::infinity()),
          quarter_z_(domain.periodic ? 0.25 * domain.length_z : std::numeric_limits<double>::infinity()) {}

    double quarter_x() const { return quarter_x_; }
    double quarter_y() const { return quarter_y_; }
    double quarter_z() const { return quarter_z_; }

    double squared_distance(const Vector3d& first, const Vector3d& second) const {
        const double dx = component(first.x - second.x, domain_.length_x, quarter_x_);
        const double dy = component(first.y - second.y, domain_.length_y, quarter_y_);
        const double dz = component(first.z - second.z, domain_.length_z, quarter_z_);
        return squared_length(dx, dy, dz);
    }

private:
    double component(double displacement, double box_length, double quarter) const {
        if (std::fabs(displacement) < quarter) {
            return displacement;
        }
        return domain_.minimum_image_displacement(displacement, box_length);
    }

    const MCDomain& domain_;
    double quarter_x_;
    double quarter_y_;
    double quarter_z_;
};

// MCDomain::wrap_position_if_periodic on one axis. A coordinate already in
// [0, L) is its own remainder (fmod is exact and keeps the sign of a zero),
// so only the few that left the box pay for the library call.
inline double fold_into_box(double coordinate, double box_length) {
    if (coordinate >= 0.0 && coordinate < box_length) {
        return coordinate;
    }
    return MCDomain::wrap_coordinate(coordinate, box_length);
}

}  // namespace morvane
