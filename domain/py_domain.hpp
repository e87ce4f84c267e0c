#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

// A polydisperse population of hard spheres in a cubic box, in SI units:
// radius bins, their number fractions and the total occupied volume
// fraction. Immutable after construction; every derived quantity is
// recomputed on each call and returned as a new value.
class PYDomain {
public:
    enum class RoundingMode : int {
        floor = 0,  // round expected counts down
        round = 1,  // round to nearest, halves away from zero
    };

    // Validates in a fixed order and stops at the first violation
    // (std::invalid_argument); the number fractions are normalised to sum to 1.
    PYDomain(double size, std::vector<double> radii, double volume_fraction, std::vector<double> number_fractions,
             RoundingMode rounding_mode);

    // Checks the fractions against the number of bins and divides them, in
    // place, by their sum.
    static void validate_and_normalize_number_fractions(std::vector<double>& number_fractions,
                                                        std::size_t expected_number_of_bins);

    double size() const { return size_; }
    const std::vector<double>& radii() const { return radii_; }
    double volume_fraction() const { return volume_fraction_; }
    const std::vector<double>& number_fractions() const { return number_fractions_; }
    RoundingMode rounding_mode() const { return rounding_mode_; }

    double get_volume() const;
    std::vector<double> get_particle_volumes() const;
    double get_total_particle_volume() const;
    double get_mean_particle_volume_number_weighted() const;

    // Rounded by the rounding mode; a result outside the signed 64-bit range
    // raises std::overflow_error instead of converting with undefined behaviour.
    std::int64_t apply_rounding_scalar(double value) const;
    // As apply_rounding_scalar per element, with negative results set to 0.
    std::vector<std::int64_t> apply_rounding_vector(const std::vector<double>& values) const;

    std::int64_t get_number_of_particles_total() const;
    // Rounded expected counts, reconciled with the total by largest remainders.
    std::vector<std::int64_t> get_number_of_particles_per_radius() const;
    std::vector<double> get_particle_densities_per_radius() const;
    double get_particle_density_total() const;
    std::vector<double> get_volume_fraction_per_radius() const;

    // Radii drawn with the bin probabilities from an MT19937-64 stream seeded
    // with `seed`; a single bin consumes no engine output.
    std::vector<double> sample_radii(std::int64_t number_of_samples, std::uint64_t seed) const;

    // The per-bin table, numbers with `precision` significant digits (%g).
    std::string bins_table(int precision) const;
    // Writes bins_table(precision) to the C runtime's stdout, without flushing.
    void print_bins(int precision) const;

private:
    double size_;
    std::vector<double> radii_;
    double volume_fraction_;
    std::vector<double> number_fractions_;
    RoundingMode rounding_mode_;
};

}  // namespace morvane
