#pragma once

#include <cstdint>
#include <vector>

#include "radius_sampler.hpp"

namespace morvane {

// Deals a fixed multiset of radii, given as a count per radius bin, in a
// random order: each draw takes one of the radii still in the deck, every
// remaining radius equally likely. A run that places every radius drawn
// therefore holds exactly the given counts. The class label of a sphere is
// the index of its bin. One engine output per draw (Lemire's method, rarely
// more), none when one bin alone is left.
class FixedCountRadiusSampler final : public RadiusSampler {
public:
    FixedCountRadiusSampler(std::vector<double> radii, std::vector<std::uint64_t> counts);

    // Takes one radius out of the deck; an empty deck is a runtime error.
    double sample_radius(RandomEngine& engine) override;
    // The largest radius of a bin with a positive count.
    double maximum_radius() override;
    // The bin of the radius dealt last when it is this radius, otherwise the
    // first bin of this radius; -1 for a radius of no bin.
    std::int32_t class_index_of(double radius) override;

    // Puts every radius back in the deck.
    void refill();
    // Makes the deck hold ``remaining`` radii of each bin, as after the draws
    // of a run that placed the others: how a run continued from a saved
    // packing deals the same radii as the uninterrupted one. Each entry must
    // not exceed the bin's count.
    void deal_from(const std::vector<std::uint64_t>& remaining);

    const std::vector<double>& radii() const { return radii_; }
    const std::vector<std::uint64_t>& counts() const { return counts_; }
    const std::vector<std::uint64_t>& remaining_counts() const { return remaining_; }
    std::uint64_t remaining_total() const { return remaining_total_; }

private:
    std::vector<double> radii_;
    std::vector<std::uint64_t> counts_;
    std::vector<std::uint64_t> remaining_;
    std::uint64_t total_ = 0;
    std::uint64_t remaining_total_ = 0;
    double maximum_radius_ = 0.0;
    std::int32_t last_dealt_bin_ = -1;
};

}  // namespace morvane
