/*
 * Implements the constant and discrete radius samplers. The discrete constructor validates radii
 * and weights, normalizes the weights in place and builds their running sums once. Each draw is
 * then a single binary search over those sums.
 */
#include "radius_samplers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace morvane {

namespace {

void require_valid_radius(double radius) {
    if (!std::isfinite(radius) || !(radius > 0.0)) {
        throw std::invalid_argument("radius must be finite and positive.");
    }
}

}  // namespace

ConstantRadiusSampler::ConstantRadiusSampler(double radius) : RadiusSampler(1), radius_(radius) {
    require_valid_radius(radius);
}

double ConstantRadiusSampler::sample_radius(RandomEngine&) { return radius_; }

double ConstantRadiusSampler::maximum_radius() { return radius_; }

// Every radius maps to class 0, whether or not it equals the sampler's radius.
std::int32_t ConstantRadiusSampler::class_index_of(double) { return 0; }

DiscreteRadiusSampler::DiscreteRadiusSampler(std::vector<double> radii, std::vector<double> number_fractions)
    : RadiusSampler(radii.size()), radii_(std::move(radii)), number_fractions_(std::move(number_fractions)) {
    if (radii_.empty()) {
        throw std::invalid_argument("radii must not be empty.");
    }
    if (radii_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("too many radius bins.");
    }
    for (const double radius : radii_) {
        require_valid_radius(radius);
    }
    if (number_fractions_.size() != radii_.size()) {
        throw std::invalid_argument("number_fractions must have the same length as radii.");
    }
    double sum = 0.0;
    for (const double fraction : number_fractions_) {
        if (!std::isfinite(fraction) || fraction < 0.0) {
            throw std::invalid_argument("number_fractions must be finite and non negative.");
        }
        sum += fraction;
    }
    // Each weight can be finite while their sum overflows to infinity, which is why the second
    // test is needed.
    if (!(sum > 0.0) || !std::isfinite(sum)) {
        throw std::invalid_argument("number_fractions must sum to a positive value.");
    }
    cumulative_.reserve(number_fractions_.size());
    double running = 0.0;
    for (double& fraction : number_fractions_) {
        fraction /= sum;
        running += fraction;
        cumulative_.push_back(running);
    }
    // Rounding must not leave a gap below 1 that no bin covers.
    cumulative_.back() = 1.0;
    // The maximum is taken over all bins, including those whose weight is zero.
    maximum_radius_ = *std::max_element(radii_.begin(), radii_.end());
}

double DiscreteRadiusSampler::sample_radius(RandomEngine& engine) {
    if (radii_.size() == 1) {
        return radii_.front();
    }
    const double u = uniform_unit_interval(engine);
    // Takes the first bin whose running sum is at least u. Example: weights {1, 3} give sums
    // {0.25, 1.0}, so u = 0.25 selects bin 0 and u = 0.3 selects bin 1. A zero-weight bin after a
    // positive one repeats the previous sum, so lower_bound stops at the earlier bin instead.
    const auto bin = std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin();
    return radii_[static_cast<std::size_t>(bin)];
}

double DiscreteRadiusSampler::maximum_radius() { return maximum_radius_; }

std::int32_t DiscreteRadiusSampler::class_index_of(double radius) {
    for (std::size_t bin = 0; bin < radii_.size(); ++bin) {
        if (radii_[bin] == radius) {
            return static_cast<std::int32_t>(bin);
        }
    }
    return -1;
}

}  // namespace morvane
