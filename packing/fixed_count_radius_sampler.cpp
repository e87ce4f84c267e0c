/*
 * Implements a sampler that deals radii without replacement from a deck holding a fixed count per
 * bin. The constructor validates the bins, sums the counts, finds the largest radius that can be
 * dealt, and fills the deck. sample_radius removes one radius per call and records its bin, so
 * class_index_of can label the sphere just placed. refill and deal_from reset the deck to full or
 * to a given partial state.
 */
#include "fixed_count_radius_sampler.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace morvane {

FixedCountRadiusSampler::FixedCountRadiusSampler(std::vector<double> radii, std::vector<std::uint64_t> counts)
    : RadiusSampler(radii.size()), radii_(std::move(radii)), counts_(std::move(counts)) {
    if (radii_.empty()) {
        throw std::invalid_argument("radii must not be empty.");
    }
    // Bin indices must fit the int32 class labels that class_index_of returns.
    if (radii_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("too many radius bins.");
    }
    for (const double radius : radii_) {
        if (!std::isfinite(radius) || !(radius > 0.0)) {
            throw std::invalid_argument("radius must be finite and positive.");
        }
    }
    if (counts_.size() != radii_.size()) {
        throw std::invalid_argument("counts must have the same length as radii.");
    }
    for (std::size_t bin = 0; bin < counts_.size(); ++bin) {
        // The check runs before the addition, so the running total can never wrap around.
        if (counts_[bin] > std::numeric_limits<std::uint64_t>::max() - total_) {
            throw std::invalid_argument("counts must sum to at most 2**64 - 1.");
        }
        total_ += counts_[bin];
        // Bins with a zero count are never dealt, so they do not raise the maximum radius.
        if (counts_[bin] > 0 && radii_[bin] > maximum_radius_) {
            maximum_radius_ = radii_[bin];
        }
    }
    if (total_ == 0) {
        throw std::invalid_argument("counts must sum to a positive value.");
    }
    refill();
}

void FixedCountRadiusSampler::refill() {
    remaining_ = counts_;
    remaining_total_ = total_;
    last_dealt_bin_ = -1;
}

void FixedCountRadiusSampler::deal_from(const std::vector<std::uint64_t>& remaining) {
    if (remaining.size() != counts_.size()) {
        throw std::invalid_argument("remaining counts must give one count per bin.");
    }
    std::uint64_t total = 0;
    for (std::size_t bin = 0; bin < counts_.size(); ++bin) {
        if (remaining[bin] > counts_[bin]) {
            throw std::invalid_argument("remaining counts must not exceed the counts of their bins.");
        }
        total += remaining[bin];
    }
    remaining_ = remaining;
    remaining_total_ = total;
    last_dealt_bin_ = -1;
}

double FixedCountRadiusSampler::sample_radius(RandomEngine& engine) {
    if (remaining_total_ == 0) {
        throw std::runtime_error("the fixed-count radius sampler has dealt all its radii.");
    }
    // The position of the dealt radius in the deck laid out bin by bin; a
    // deck of one bin needs no draw.
    std::size_t bin = 0;
    std::uint64_t position = 0;
    for (std::size_t b = 0; b < remaining_.size(); ++b) {
        // A bin holding every remaining radius is dealt with no draw; position is set nonzero only
        // so that the draw below is skipped.
        if (remaining_[b] == remaining_total_) {
            bin = b;
            position = remaining_total_;
            break;
        }
    }
    if (position == 0) {
        position = uniform_integer_below(engine, remaining_total_);
        // Walks the bins, subtracting their counts until the position falls inside one, and always
        // passes over zero-count bins. Example: remaining {2, 0, 3} with a draw of 3 gives 3 >= 2,
        // leaving 1 at bin 1; 1 >= 0 moves on to bin 2; 1 < 3 deals from bin 2.
        while (position >= remaining_[bin]) {
            position -= remaining_[bin];
            ++bin;
        }
    }
    --remaining_[bin];
    --remaining_total_;
    last_dealt_bin_ = static_cast<std::int32_t>(bin);
    return radii_[bin];
}

double FixedCountRadiusSampler::maximum_radius() { return maximum_radius_; }

std::int32_t FixedCountRadiusSampler::class_index_of(double radius) {
    // Checking the bin just dealt first labels a radius shared by several bins with the bin it
    // came from; with radii {1, 1} the search alone would always give bin 0.
    if (last_dealt_bin_ >= 0 && radii_[static_cast<std::size_t>(last_dealt_bin_)] == radius) {
        return last_dealt_bin_;
    }
    for (std::size_t bin = 0; bin < radii_.size(); ++bin) {
        if (radii_[bin] == radius) {
            return static_cast<std::int32_t>(bin);
        }
    }
    return -1;
}

}  // namespace morvane
