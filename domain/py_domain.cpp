#include "py_domain.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "random_engine.hpp"

namespace morvane {

namespace {

// 4/3 pi as the one double every module uses.
constexpr double sphere_volume_constant = 4.1887902047863905;

// 2^63: doubles in [-2^63, 2^63) convert to std::int64_t exactly; anything
// else (NaN included) would be undefined behaviour.
constexpr double int64_range_limit = 9223372036854775808.0;

std::int64_t checked_to_int64(double rounded) {
    if (!(rounded >= -int64_range_limit && rounded < int64_range_limit)) {
        throw std::overflow_error("particle count exceeds the 64-bit integer range.");
    }
    return static_cast<std::int64_t>(rounded);
}

double round_by_mode(double value, PYDomain::RoundingMode rounding_mode) {
    // std::round rounds halves away from zero.
    return rounding_mode == PYDomain::RoundingMode::floor ? std::floor(value) : std::round(value);
}

}  // namespace

PYDomain::PYDomain(double size, std::vector<double> radii, double volume_fraction, std::vector<double> number_fractions,
                   RoundingMode rounding_mode)
    : size_(size),
      radii_(std::move(radii)),
      volume_fraction_(volume_fraction),
      number_fractions_(std::move(number_fractions)),
      rounding_mode_(rounding_mode) {
    // Comparisons are written so that NaN fails them.
    if (!std::isfinite(size_) || !(size_ > 0.0)) {
        throw std::invalid_argument("size must be positive.");
    }
    // Every density divides by the volume: a cube that underflows to zero or
    // overflows would make them all meaningless, as for the packing box.
    if (!(get_volume() > 0.0) || !std::isfinite(get_volume())) {
        throw std::invalid_argument("Box volume must be positive and finite.");
    }
    if (!std::isfinite(volume_fraction_) || !(volume_fraction_ > 0.0) || volume_fraction_ > 1.0) {
        throw std::invalid_argument("volume_fraction must be in (0, 1].");
    }
    if (radii_.empty()) {
        throw std::invalid_argument("radii must not be empty.");
    }
    for (const double radius : radii_) {
        if (!std::isfinite(radius) || !(radius > 0.0)) {
            throw std::invalid_argument("radii must be strictly positive and finite.");
        }
    }
    validate_and_normalize_number_fractions(number_fractions_, radii_.size());
    // An enumeration value that names no mode (a cast integer) would make
    // every count depend on an arbitrary branch; refuse it last, so the
    // order of the other checks is untouched.
    if (rounding_mode_ != RoundingMode::floor && rounding_mode_ != RoundingMode::round) {
        throw std::invalid_argument("rounding_mode must be floor or round.");
    }
}

void PYDomain::validate_and_normalize_number_fractions(std::vector<double>& number_fractions,
                                                       std::size_t expected_number_of_bins) {
    if (number_fractions.size() != expected_number_of_bins) {
        throw std::invalid_argument("number_fractions must have the same length as radii.");
    }
    if (number_fractions.empty()) {
        throw std::invalid_argument("number_fractions must sum to a positive value.");
    }
    double sum = 0.0;
    for (const double fraction : number_fractions) {
        if (!std::isfinite(fraction)) {
            throw std::invalid_argument("number_fractions must be finite.");
        }
        if (!(fraction >= 0.0)) {
            throw std::invalid_argument("number_fractions must be non negative.");
        }
        sum += fraction;
    }
    if (!(sum > 0.0)) {
        throw std::invalid_argument("number_fractions must sum to a positive value.");
    }
    for (double& fraction : number_fractions) {
        fraction /= sum;
    }
}

double PYDomain::get_volume() const { return (size_ * size_) * size_; }

std::vector<double> PYDomain::get_particle_volumes() const {
    std::vector<double> volumes;
    volumes.reserve(radii_.size());
    for (const double radius : radii_) {
        // This multiplication order is part of the results; keep it.
        volumes.push_back(((radius * sphere_volume_constant) * radius) * radius);
    }
    return volumes;
}

double PYDomain::get_total_particle_volume() const { return ((size_ * size_) * size_) * volume_fraction_; }

double PYDomain::get_mean_particle_volume_number_weighted() const {
    const std::vector<double> volumes = get_particle_volumes();
    double mean = 0.0;
    for (std::size_t bin = 0; bin < volumes.size(); ++bin) {
        // One rounding per term: the counts depend on this exact value.
        mean = std::fma(number_fractions_[bin], volumes[bin], mean);
    }
    return mean;
}

std::int64_t PYDomain::apply_rounding_scalar(double value) const {
    return checked_to_int64(round_by_mode(value, rounding_mode_));
}

std::vector<std::int64_t> PYDomain::apply_rounding_vector(const std::vector<double>& values) const {
    std::vector<std::int64_t> rounded;
    rounded.reserve(values.size());
    for (const double value : values) {
        const double r = round_by_mode(value, rounding_mode_);
        rounded.push_back(r < 0.0 ? 0 : checked_to_int64(r));
    }
    return rounded;
}

std::int64_t PYDomain::get_number_of_particles_total() const {
    const double mean = get_mean_particle_volume_number_weighted();
    if (!(mean > 0.0)) {
        throw std::invalid_argument("mean particle volume must be positive.");
    }
    const double expected = (((size_ * size_) * size_) * volume_fraction_) / mean;
    return std::max<std::int64_t>(apply_rounding_scalar(expected), 0);
}

std::vector<std::int64_t> PYDomain::get_number_of_particles_per_radius() const {
    const std::int64_t total = get_number_of_particles_total();
    const std::size_t number_of_bins = number_fractions_.size();
    std::vector<double> expected(number_of_bins);
    for (std::size_t bin = 0; bin < number_of_bins; ++bin) {
        expected[bin] = number_fractions_[bin] * static_cast<double>(total);
    }
    std::vector<std::int64_t> counts = apply_rounding_vector(expected);

    std::int64_t assigned = 0;
    for (const std::int64_t count : counts) {
        if (__builtin_add_overflow(assigned, count, &assigned)) {
            throw std::overflow_error("particle count exceeds the 64-bit integer range.");
        }
    }
    const std::int64_t difference = total - assigned;
    if (difference == 0) {
        return counts;
    }
    std::vector<double> remainders(number_of_bins);
    for (std::size_t bin = 0; bin < number_of_bins; ++bin) {
        remainders[bin] = expected[bin] - static_cast<double>(counts[bin]);
    }
    std::vector<std::size_t> order(number_of_bins);
    std::iota(order.begin(), order.end(), std::size_t{0});

    // Bins with equal remainders must stay in ascending bin order: that is
    // what decides ties (an insertion sort does it for small inputs; a stable
    // sort does it for any number of bins).
    if (difference > 0) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
        // Wraps around only when the deficit exceeds the number of bins.
        for (std::int64_t k = 0; k < difference; ++k) {
            ++counts[order[static_cast<std::size_t>(k) % number_of_bins]];
        }
    } else {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return remainders[a] < remainders[b]; });
        // The most rounded-up bins give back one particle each; an empty bin
        // is skipped, never made negative.
        const std::int64_t surplus = -difference;
        std::int64_t removed = 0;
        for (std::size_t position = 0; position < number_of_bins && removed < surplus; ++position) {
            std::int64_t& count = counts[order[position]];
            if (count > 0) {
                --count;
                ++removed;
            }
        }
    }
    return counts;
}

std::vector<double> PYDomain::get_particle_densities_per_radius() const {
    const std::vector<std::int64_t> counts = get_number_of_particles_per_radius();
    const double volume = get_volume();
    std::vector<double> densities;
    densities.reserve(counts.size());
    for (const std::int64_t count : counts) {
        densities.push_back(static_cast<double>(count) / volume);
    }
    return densities;
}

double PYDomain::get_particle_density_total() const {
    return static_cast<double>(get_number_of_particles_total()) / get_volume();
}

std::vector<double> PYDomain::get_volume_fraction_per_radius() const {
    const std::vector<std::int64_t> counts = get_number_of_particles_per_radius();
    const std::vector<double> volumes = get_particle_volumes();
    const double volume = get_volume();
    std::vector<double> fractions;
    fractions.reserve(counts.size());
    for (std::size_t bin = 0; bin < counts.size(); ++bin) {
        fractions.push_back((static_cast<double>(counts[bin]) * volumes[bin]) / volume);
    }
    return fractions;
}

std::vector<double> PYDomain::sample_radii(std::int64_t number_of_samples, std::uint64_t seed) const {
    if (!(number_of_samples > 0)) {
        throw std::invalid_argument("number_of_samples must be > 0.");
    }
    RandomEngine engine(seed);
    const std::size_t count = static_cast<std::size_t>(number_of_samples);
    std::vector<double> samples;
    samples.reserve(count);
    if (radii_.size() == 1) {
        samples.assign(count, radii_.front());
        return samples;
    }
    double sum = 0.0;
    for (const double fraction : number_fractions_) {
        sum += fraction;
    }
    std::vector<double> cumulative;
    cumulative.reserve(number_fractions_.size());
    double running = 0.0;
    for (const double fraction : number_fractions_) {
        running += fraction / sum;
        cumulative.push_back(running);
    }
    // Rounding must leave no gap below 1 that no bin covers.
    cumulative.back() = 1.0;
    for (std::size_t sample = 0; sample < count; ++sample) {
        const double u = uniform_unit_interval(engine);
        const auto bin = std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
        samples.push_back(radii_[static_cast<std::size_t>(bin)]);
    }
    return samples;
}

}  // namespace morvane
