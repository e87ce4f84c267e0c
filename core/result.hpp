#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "class_pair_array.hpp"
#include "mc_domain.hpp"
#include "radial_grid.hpp"
#include "random_engine.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"

namespace morvane {

// Pair counts per class pair and bin (ordered pairs: a pair of classes a, b
// adds to both [a][b] and [b][a]).
using PairCountArray = ClassPairArray<std::uint64_t>;
// Expected pair counts and pair correlations per class pair and bin.
using PairValueArray = ClassPairArray<double>;

// Pairs within the radial range in visiting order, as three parallel lists.
struct PartialPairDistances {
    std::vector<double> distances;
    std::vector<std::int32_t> first_class_indices;
    std::vector<std::int32_t> second_class_indices;
};

// The record a packing run hands back. It shares the domain and the
// configuration with its producer, so later changes the producer makes to
// that configuration object show through it.
class Result {
public:
    // Checks the configuration's list lengths, then fills the per-class volumes.
    Result(std::shared_ptr<MCDomain> domain, std::shared_ptr<SphereConfiguration> sphere_configuration,
           std::uint64_t number_of_classes, const Statistics& statistics);

    void compute_partial_sphere_volumes();

    // The partial pair correlation estimator g_ab(r). None of these
    // operations changes the record; each call that samples seeds its own
    // engine, so equal arguments on an unchanged configuration give equal
    // output.
    std::vector<std::uint64_t> count_particles_per_class() const;
    RadialGrid get_radial_grid(std::uint64_t number_of_bins) const;
    Vector3d apply_minimum_image(const Vector3d& displacement) const;
    void validate_partial_pair_inputs(std::uint64_t number_of_bins) const;
    static PairValueArray make_zero_matrix_double(std::uint64_t classes, std::uint64_t bins);
    static PairValueArray make_zero_matrix_expected(std::uint64_t classes, std::uint64_t bins);
    static double compute_pair_sampling_scale(std::uint64_t particle_count, std::uint64_t maximum_pairs);
    // Advances the engine it is given.
    double sample_distance(std::uint64_t particle_count, const std::vector<Vector3d>& positions,
                           RandomEngine& engine) const;
    PartialPairDistances compute_partial_pair_distances(std::uint64_t maximum_pairs, std::uint64_t seed) const;
    PairCountArray build_partial_histogram_ordered(std::uint64_t number_of_bins, double r_max, double bin_width,
                                                   std::uint64_t maximum_pairs, std::uint64_t seed,
                                                   std::uint64_t& pairs_examined) const;
    // (expected class-pair counts of an uncorrelated system, bin centres)
    std::pair<PairValueArray, std::vector<double>> get_uncorrelated_Cij(std::uint64_t number_of_bins) const;
    // Expected class-pair counts of an uncorrelated system on any grid.
    PairValueArray uncorrelated_pair_counts(const RadialGrid& grid) const;
    static PairValueArray compute_g_from_histogram_and_expected(const PairCountArray& histogram,
                                                                const PairValueArray& expected, double scale);
    // (g array, bin centres)
    std::pair<PairValueArray, std::vector<double>> compute_partial_pair_correlation_function(
        std::uint64_t number_of_bins, std::uint64_t maximum_pairs, std::uint64_t random_seed) const;

    std::shared_ptr<MCDomain> domain;
    std::shared_ptr<SphereConfiguration> sphere_configuration;
    std::uint64_t number_of_classes = 0;
    Statistics statistics;
    std::vector<double> partial_volume_fractions;
    std::vector<double> partial_sphere_volumes;
};

}  // namespace morvane
