#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mc_domain.hpp"
#include "random_engine.hpp"
#include "sphere_configuration.hpp"
#include "vector3d.hpp"

namespace morvane::test_support {

// A box as the companion module makes one: volume = (Lx * Ly) * Lz.
inline std::shared_ptr<MCDomain> make_box(double lx, double ly, double lz, bool periodic) {
    auto domain = std::make_shared<MCDomain>();
    domain->length_x = lx;
    domain->length_y = ly;
    domain->length_z = lz;
    domain->volume = (lx * ly) * lz;
    domain->periodic = periodic;
    return domain;
}

inline std::shared_ptr<MCDomain> make_cube(double length, bool periodic) {
    return make_box(length, length, length, periodic);
}

// Centres drawn uniformly in [0, lx) x [0, ly) x [0, lz), x then y then z.
inline std::vector<Vector3d> uniform_positions(std::size_t count, double lx, double ly, double lz,
                                               std::uint64_t seed) {
    RandomEngine engine(seed);
    std::vector<Vector3d> positions(count);
    for (auto& position : positions) {
        position.x = uniform_unit_interval(engine) * lx;
        position.y = uniform_unit_interval(engine) * ly;
        position.z = uniform_unit_interval(engine) * lz;
    }
    return positions;
}

// Spheres on a simple cubic lattice of the box, radii cycling through the
// given ones: a valid, loose start.
inline std::shared_ptr<SphereConfiguration> lattice(const MCDomain& box, int per_axis,
                                                    const std::vector<double>& radii) {
    auto configuration = std::make_shared<SphereConfiguration>();
    int n = 0;
    for (int i = 0; i < per_axis; ++i) {
        for (int j = 0; j < per_axis; ++j) {
            for (int k = 0; k < per_axis; ++k, ++n) {
                configuration->center_positions.push_back({(i + 0.5) * box.length_x / per_axis,
                                                           (j + 0.5) * box.length_y / per_axis,
                                                           (k + 0.5) * box.length_z / per_axis});
                const std::size_t c = static_cast<std::size_t>(n) % radii.size();
                configuration->radii_values.push_back(radii[c]);
                configuration->class_index_values.push_back(static_cast<std::int32_t>(c));
            }
        }
    }
    return configuration;
}

}  // namespace morvane::test_support
