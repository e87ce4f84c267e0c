#pragma once

#include <cstdint>
#include <vector>

#include "radius_sampler.hpp"

namespace morvane {

// Every sphere gets the same radius and class 0; no engine output is used.
class ConstantRadiusSampler final : public RadiusSampler {
public:
    explicit ConstantRadiusSampler(double radius);

    double sample_radius(RandomEngine& engine) override;
    double maximum_radius() override;
    std::int32_t class_index_of(double radius) override;

    double radius() const { return radius_; }

private:
    double radius_;
};

// A finite set of radii drawn with given number fractions; the class label
// of a sphere is the index of its radius bin. One engine output per draw
// (more only when an output rounds to 1.0), none with a single bin.
class DiscreteRadiusSampler final : public RadiusSampler {
public:
    DiscreteRadiusSampler(std::vector<double> radii, std::vector<double> number_fractions);

    double sample_radius(RandomEngine& engine) override;
    double maximum_radius() override;
    // The first bin of exactly this radius; -1 for a radius of no bin.
    std::int32_t class_index_of(double radius) override;

    const std::vector<double>& radii() const { return radii_; }
    const std::vector<double>& number_fractions() const { return number_fractions_; }

private:
    std::vector<double> radii_;
    std::vector<double> number_fractions_;
    std::vector<double> cumulative_;
    double maximum_radius_;
};

}  // namespace morvane
