#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "random_engine.hpp"
#include "vector3d.hpp"

namespace morvane {

// The rectangular simulation box [0, Lx) x [0, Ly) x [0, Lz). The field
// order and widths are a layout contract with the companion module.
struct MCDomain {
    double length_x = 0.0;
    double length_y = 0.0;
    double length_z = 0.0;
    // Set by whoever creates the domain; every packing fraction and density
    // divides by this field and never recomputes it from the lengths.
    double volume = 0.0;
    bool periodic = true;

    Vector3d wrap_position_if_periodic(const Vector3d& position) const {
        if (!periodic) {
            return position;
        }
        return {wrap_coordinate(position.x, length_x), wrap_coordinate(position.y, length_y),
                wrap_coordinate(position.z, length_z)};
    }

    double minimum_image_displacement(double displacement, double box_length) const {
        if (!periodic) {
            return displacement;
        }
        // std::round rounds halfway cases away from zero; the multiply and
        // subtract are one fused operation.
        const double images = std::round(displacement / box_length);
        return std::fma(-images, box_length, displacement);
    }

    Vector3d sample_uniform_position(RandomEngine& engine, double margin) const {
        double low = 0.0;
        if (!periodic) {
            low = margin > 0.0 ? margin : 0.0;
            if (length_x - low <= low || length_y - low <= low || length_z - low <= low) {
                throw std::invalid_argument("Margin is too large for the domain size.");
            }
        }
        Vector3d position;
        position.x = uniform_coordinate(engine, low, periodic ? length_x : length_x - low);
        position.y = uniform_coordinate(engine, low, periodic ? length_y : length_y - low);
        position.z = uniform_coordinate(engine, low, periodic ? length_z : length_z - low);
        if (periodic) {
            // Only matters when rounding put a coordinate exactly at L.
            position = wrap_position_if_periodic(position);
        }
        return position;
    }

    static double wrap_coordinate(double coordinate, double box_length) {
        double wrapped = std::fmod(coordinate, box_length);
        if (wrapped < 0.0) {
            wrapped += box_length;
        }
        return wrapped;
    }

    static double uniform_coordinate(RandomEngine& engine, double low, double high) {
        const double t = uniform_unit_interval(engine);
        return std::fma(t, high - low, low);
    }
};

// The companion module and the Monte Carlo modules read these fields directly.
static_assert(offsetof(MCDomain, length_x) == 0, "MCDomain layout");
static_assert(offsetof(MCDomain, length_y) == 8, "MCDomain layout");
static_assert(offsetof(MCDomain, length_z) == 16, "MCDomain layout");
static_assert(offsetof(MCDomain, volume) == 24, "MCDomain layout");
static_assert(offsetof(MCDomain, periodic) == 32, "MCDomain layout");
static_assert(sizeof(bool) == 1, "periodic is one byte");

}  // namespace morvane
