#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mc_domain.hpp"
#include "random_engine.hpp"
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

}  // namespace morvane::test_support
