#pragma once

#include <memory>

#include "mc_domain.hpp"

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

}  // namespace morvane::test_support
