#pragma once

#include <cstdint>

#include "random_engine.hpp"

namespace morvane {

// Source of sphere radii for the RSA engine. Concrete samplers live in the
// companion module; the virtual slot order and the first data member are a
// layout contract with it. A sampler draws only through the engine it is
// given, so a seeded simulator is reproducible.
class RadiusSampler {
public:
    explicit RadiusSampler(std::uint64_t classes) : number_of_classes(classes) {}
    virtual ~RadiusSampler() = default;

    virtual double sample_radius(RandomEngine& engine) = 0;
    // An upper bound of every radius this sampler produces.
    virtual double maximum_radius() = 0;
    virtual std::int32_t class_index_of(double radius) = 0;

    std::uint64_t number_of_classes;

protected:
    RadiusSampler(const RadiusSampler&) = default;
    RadiusSampler& operator=(const RadiusSampler&) = default;
};

}  // namespace morvane
