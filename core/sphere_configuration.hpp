#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector3d.hpp"

namespace morvane {

// 4/3*pi as the one double every module uses.
inline constexpr double sphere_volume_factor = 4.1887902047863905;

// The volume of one sphere, formed as r*((r*c)*r).
inline double sphere_volume(double radius) {
    return radius * ((radius * sphere_volume_factor) * radius);
}

// The spheres of a packing. Producers keep the invariants (equal lengths or
// no labels, finite positive radii, non-negative labels); consumers that
// depend on them check again.
struct SphereConfiguration {
    std::vector<Vector3d> center_positions;
    std::vector<double> radii_values;
    std::vector<std::int32_t> class_index_values;

    std::size_t sphere_count() const { return radii_values.size(); }

    std::int32_t number_of_classes() const {
        if (class_index_values.empty()) {
            return 0;
        }
        std::int32_t largest = class_index_values.front();
        for (const std::int32_t label : class_index_values) {
            if (label > largest) {
                largest = label;
            }
        }
        // Widened first so that the largest label cannot overflow.
        return static_cast<std::int32_t>(static_cast<std::int64_t>(largest) + 1);
    }

    // Summed in list order with one fused multiply-add per term; the
    // incremental forms elsewhere must reproduce exactly this sequence.
    double total_sphere_volume() const {
        double total = 0.0;
        for (const double radius : radii_values) {
            total = std::fma(radius, (radius * sphere_volume_factor) * radius, total);
        }
        return total;
    }
};

}  // namespace morvane
