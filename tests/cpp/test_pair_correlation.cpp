/*
 * Checks Result's pair histogram and partial pair correlation g. The vectorised all-pairs kernel
 * is compared with a plain half histogram on every available instruction set, using inputs built
 * to hit rounding ties. Small configurations pin g to hand-computed values, and sampling tests
 * rebuild the Floyd sample independently to fix both the chosen pairs and their order. Validation
 * tests pin the exception messages in the order the checks run. Helpers build a Result from
 * positions and labels, form the plain half histogram, fold it into ordered form and capture
 * runtime_error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "mc_domain.hpp"
#include "pair_histogram_kernel.hpp"
#include "random_engine.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_box;
using test_support::uniform_positions;


// Labels and the class count are passed separately, so a test can set labels outside the class
// range.
Result make_result(std::shared_ptr<MCDomain> domain, const std::vector<Vector3d>& positions,
                   const std::vector<std::int32_t>& labels, std::uint64_t classes) {
    auto configuration = std::make_shared<SphereConfiguration>();
    configuration->center_positions = positions;
    configuration->radii_values.assign(positions.size(), 0.01);
    configuration->class_index_values = labels;
    return Result(std::move(domain), std::move(configuration), classes, Statistics{});
}

// Labels cycle through the classes, e.g. 5 particles with 2 classes get 0, 1, 0, 1, 0.
std::vector<std::int32_t> cycling_labels(std::size_t count, std::int32_t classes) {
    std::vector<std::int32_t> labels(count);
    for (std::size_t i = 0; i < count; ++i) {
        labels[i] = static_cast<std::int32_t>(i % static_cast<std::size_t>(classes));
    }
    return labels;
}

// The unordered half histogram built from the plain per-pair distances, with
// the bin formed by a plain division: what every fast path must reproduce.
std::vector<std::uint64_t> plain_half_histogram(const Result& result, std::uint64_t bins) {
    // The grid comes from the box; for a 1 x 2 x 3 box, r_max is 0.5 (see the RadialGrid test).
    const RadialGrid grid = result.get_radial_grid(bins);
    const PartialPairDistances pairs = result.compute_partial_pair_distances(0, 0);
    const std::uint64_t classes = result.number_of_classes;
    std::vector<std::uint64_t> half(classes * classes * bins, 0);
    for (std::size_t i = 0; i < pairs.distances.size(); ++i) {
        // No r_max test is needed here, because the walled-box case below shows that a pair beyond
        // r_max is left out of `distances`. `bin < bins` drops a quotient equal to `bins`, as at
        // r_max exactly.
        const auto bin = static_cast<std::uint64_t>(pairs.distances[i] / grid.bin_width);
        if (bin < bins) {
            const auto a = static_cast<std::uint64_t>(pairs.first_class_indices[i]);
            const auto b = static_cast<std::uint64_t>(pairs.second_class_indices[i]);
            // Each pair is counted once, oriented as first class then second class.
            ++half[(a * classes + b) * bins + bin];
        }
    }
    return half;
}

// Turns a half histogram into the ordered one: [a][b] = half[a][b] + half[b][a], which doubles the
// diagonal.
std::vector<std::uint64_t> ordered_from_half(const std::vector<std::uint64_t>& half, std::uint64_t classes,
                                             std::uint64_t bins) {
    std::vector<std::uint64_t> ordered(half.size(), 0);
    for (std::uint64_t a = 0; a < classes; ++a) {
        for (std::uint64_t b = 0; b < classes; ++b) {
            for (std::uint64_t k = 0; k < bins; ++k) {
                ordered[(a * classes + b) * bins + k] =
                    half[(a * classes + b) * bins + k] + half[(b * classes + a) * bins + k];
            }
        }
    }
    return ordered;
}

// Returns the what() text of a runtime_error, or a fixed marker if the call returns normally;
// other exception types propagate out.
template <typename Call>
std::string runtime_error_message(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no runtime_error>";
}

// ---------------------------------------------------------------------------
// The vectorised all-pairs loop against the plain form, on every code path the
// processor offers and on inputs built to hit its rounding shortcuts.

struct LoopCase {
    const char* name;
    std::vector<Vector3d> positions;
    double lx, ly, lz;
    std::int32_t classes;
    std::uint64_t bins;
};

// Scenarios for the vectorised all-pairs loop.
std::vector<LoopCase> loop_cases() {
    std::vector<LoopCase> cases;
    cases.push_back({"uniform", uniform_positions(700, 3.0, 3.5, 4.0, 11), 3.0, 3.5, 4.0, 3, 37});
    // Lattice spacing L/8: many displacements are exactly half a box length
    // (the rounding tie) and many distances sit exactly on bin edges.
    std::vector<Vector3d> lattice;
    // 8^3 points at spacing 0.25 in a 2-long cube: a displacement of 1.0 is exactly half the box.
    // With r_max 1.0 and 8 bins of 0.125, on-axis distances fall on bin edges.
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            for (int k = 0; k < 8; ++k) {
                lattice.push_back({i * 0.25, j * 0.25, k * 0.25});
            }
        }
    }
    cases.push_back({"lattice", lattice, 2.0, 2.0, 2.0, 2, 8});
    // Centres outside the box, several images away, negative, and coincident.
    std::vector<Vector3d> scattered = uniform_positions(300, 50.0, 50.0, 50.0, 5);
    // The x shift makes coordinates negative, and scaling y by -3 puts centres up to 150 below
    // zero, many 2.5-long boxes away.
    for (auto& position : scattered) {
        position.x -= 25.0;
        position.y *= -3.0;
    }
    // Two copies of centre 3 make three coincident centres, whose zero distances fall in bin 0.
    scattered.push_back(scattered[3]);
    scattered.push_back(scattered[3]);
    cases.push_back({"outside_box", scattered, 1.5, 2.5, 3.0, 4, 64});
    // Displacements a few ulps around half of a box length whose reciprocal
    // is inexact: a reciprocal shortcut picks the wrong image for some, and
    // the two images straddle r_max.
    std::vector<Vector3d> half_box = uniform_positions(100, 3.0, 3.0, 3.0, 17);
    half_box.push_back({0.0, 0.0, 0.0});
    // The seven steps -3 to 3 give offsets of 1.5 moved by |step| representable doubles up or
    // down. Each offset is placed along x, -y and z from the centre at the origin.
    for (int step = -3; step <= 3; ++step) {
        double offset = 1.5;
        for (int i = 0; i < std::abs(step); ++i) {
            offset = std::nextafter(offset, step > 0 ? 3.0 : 0.0);
        }
        half_box.push_back({offset, 0.0, 0.0});
        half_box.push_back({0.0, -offset, 0.0});
        half_box.push_back({0.0, 0.0, offset});
    }
    cases.push_back({"half_box_ties", half_box, 3.0, 3.0, 3.0, 2, 10});
    // With one class and one bin, every pair below r_max lands in the same cell.
    cases.push_back({"one_bin", uniform_positions(200, 1.0, 1.0, 1.0, 9), 1.0, 1.0, 1.0, 1, 1});
    return cases;
}

TEST(AllPairsLoop, EveryCodePathMatchesThePlainFormExactly) {
    using pair_kernel::InstructionSet;
    for (const LoopCase& c : loop_cases()) {
        for (const bool periodic : {true, false}) {
            const Result result = make_result(make_box(c.lx, c.ly, c.lz, periodic), c.positions,
                                              cycling_labels(c.positions.size(), c.classes),
                                              static_cast<std::uint64_t>(c.classes));
            const RadialGrid grid = result.get_radial_grid(c.bins);
            const std::vector<std::uint64_t> plain = plain_half_histogram(result, c.bins);
            // The kernel must accept every case, so the comparisons below really exercise it.
            ASSERT_TRUE(pair_kernel::all_pairs_kernel_applies(*result.domain, result.number_of_classes, c.bins,
                                                              grid.r_max, grid.bin_width));

            pair_kernel::AllPairsProblem problem;
            problem.domain = result.domain.get();
            problem.number_of_classes = result.number_of_classes;
            problem.number_of_bins = c.bins;
            problem.r_max = grid.r_max;
            problem.bin_width = grid.bin_width;
            for (std::size_t i = 0; i < c.positions.size(); ++i) {
                problem.add_particle(c.positions[i],
                                     static_cast<std::uint32_t>(result.sphere_configuration->class_index_values[i]));
            }
            for (const InstructionSet set : {InstructionSet::baseline, InstructionSet::avx2, InstructionSet::avx512}) {
                if (!pair_kernel::instruction_set_available(set)) {
                    continue;
                }
                std::vector<std::uint64_t> half(plain.size(), 0);
                // Equality with `plain` also requires the kernel to orient each pair as first and
                // second class the same way the plain distances do.
                pair_kernel::count_all_pairs(set, problem, half);
                EXPECT_EQ(half, plain) << c.name << " periodic=" << periodic << " set=" << static_cast<int>(set);
            }

            std::uint64_t examined = 0;
            const PairCountArray histogram =
                result.build_partial_histogram_ordered(c.bins, grid.r_max, grid.bin_width, 0, 0, examined);
            EXPECT_EQ(histogram.values(), ordered_from_half(plain, result.number_of_classes, c.bins)) << c.name;
            const std::uint64_t n = c.positions.size();
            // The uncapped loop examines each unordered pair once, e.g. 302 * 301 / 2 for
            // outside_box.
            EXPECT_EQ(examined, n * (n - 1) / 2);
        }
    }
}

// ---------------------------------------------------------------------------
// Small configurations whose g is known by hand.

TEST(PartialPairCorrelation, TwoParticlesGiveVolumeOverShellInTheirBin) {
    // Box 4, so r_max is 2.0 and 4 bins are 0.5 wide. The single pair is 1.0 apart, which puts it
    // in bin 2.
    const auto box = make_box(4.0, 4.0, 4.0, true);
    const Result result = make_result(box, {{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}}, {0, 0}, 1);
    const auto [g, centers] = result.compute_partial_pair_correlation_function(4, 0, 0);
    const RadialGrid grid = result.get_radial_grid(4);
    ASSERT_EQ(centers, grid.bin_centers);
    std::uint64_t examined = 0;
    const PairCountArray histogram = result.build_partial_histogram_ordered(4, 2.0, 0.5, 0, 0, examined);
    EXPECT_EQ(examined, 1u);
    // distance 1 falls in bin 2 of width 0.5
    EXPECT_EQ(histogram.values(), (std::vector<std::uint64_t>{0, 0, 2, 0}));
    const auto expected = result.get_uncorrelated_Cij(4).first;
    // The expectation for a same-class pair is shell volume x (1 / 64) x 2, where 64 is the box
    // volume and 2 = 2 x 1 for the two members.
    EXPECT_EQ(expected(0, 0, 2), grid.shell_volumes[2] * ((1.0 / 64.0) * 2.0));
    // The g value is the count (2) times the scale 1.0, over the expectation.
    EXPECT_EQ(g.values(), (std::vector<double>{0.0, 0.0, (2.0 * 1.0) / expected(0, 0, 2), 0.0}));
    // Substituting gives 2 / (shell x 2 / 64) = 64 / shell.
    EXPECT_NEAR(g(0, 0, 2), 64.0 / grid.shell_volumes[2], 1e-12);
}

TEST(PartialPairCorrelation, SingleMemberAndAbsentClassesGiveZeros) {
    // class 0: three members, class 1: one member, class 2: none
    const auto box = make_box(6.0, 6.0, 6.0, true);
    // Box 6 gives r_max 3.0 and 6 bins of 0.5. The class-1 particle at (0, 1.5, 0) lies 1.5, 1.80
    // and 2.66 from the class-0 members, so its cross pairs fall in bins 3, 3 and 5.
    const Result result = make_result(box, {{0, 0, 0}, {1, 0, 0}, {0, 1.5, 0}, {0, 0, 2.2}}, {0, 0, 1, 0}, 3);
    const auto g = result.compute_partial_pair_correlation_function(6, 0, 0).first;
    for (std::size_t k = 0; k < 6; ++k) {
        // A class with one member has no same-class pair, and an absent class has no pairs at all;
        // both give 0, not a division by zero.
        EXPECT_EQ(g(1, 1, k), 0.0);
        for (std::size_t other = 0; other < 3; ++other) {
            EXPECT_EQ(g(2, other, k), 0.0);
            EXPECT_EQ(g(other, 2, k), 0.0);
        }
        EXPECT_DOUBLE_EQ(g(0, 1, k), g(1, 0, k));
    }
    // Two of the single member's cross pairs (distances 1.5 and 1.80) lie in
    // bin 3 of width 0.5; each counts in [0][1] and in [1][0].
    const RadialGrid grid = result.get_radial_grid(6);
    // The cross-class expectation uses 3 x 1 member products over volume 216, in the same form as
    // the same-class one.
    const double expected_01 = grid.shell_volumes[3] * ((1.0 / 216.0) * 3.0);
    EXPECT_EQ(g(0, 1, 3), 2.0 / expected_01);
    // The class-0 pair 1.0 apart fills bin 2 of the diagonal.
    EXPECT_GT(g(0, 0, 2), 0.0);
}

TEST(PartialPairCorrelation, PairAtRadialLimitOrRoundingToLastBinIsDropped) {
    struct Case {
        const char* name;
        double separation;
        std::uint64_t bins;
        std::uint64_t counted;
    };
    // r_max 0.5; just below r_max with three bins the quotient rounds to 3.
    const double below = std::nextafter(0.5, 0.0);
    for (const Case c : {Case{"exactly_r_max", 0.5, 4, 0}, Case{"rounds_to_n_bins", below, 3, 0},
                         Case{"just_inside", below, 4, 2}}) {
        for (const bool periodic : {true, false}) {
            const Result result = make_result(make_box(1.0, 1.0, 1.0, periodic),
                                              {{0.0, 0.0, 0.0}, {c.separation, 0.0, 0.0}}, {0, 0}, 1);
            const RadialGrid grid = result.get_radial_grid(c.bins);
            std::uint64_t examined = 0;
            const PairCountArray histogram =
                result.build_partial_histogram_ordered(c.bins, grid.r_max, grid.bin_width, 0, 0, examined);
            std::uint64_t total = 0;
            for (const std::uint64_t count : histogram.values()) {
                total += count;
            }
            EXPECT_EQ(total, c.counted) << c.name << " periodic=" << periodic;
            // The pair is examined even when its bin is dropped.
            EXPECT_EQ(examined, 1u) << c.name;
        }
    }
}

// Centres at x = 1 and 9 are 8 apart directly but 2 apart through the periodic boundary.
TEST(PartialPairCorrelation, PeriodicBoxMeasuresThroughTheBoundary) {
    for (const bool periodic : {true, false}) {
        const Result result = make_result(make_box(10.0, 10.0, 10.0, periodic), {{1.0, 5.0, 5.0}, {9.0, 5.0, 5.0}},
                                          {0, 0}, 1);
        const PartialPairDistances pairs = result.compute_partial_pair_distances(0, 0);
        if (periodic) {
            EXPECT_EQ(pairs.distances, (std::vector<double>{2.0}));
        } else {
            EXPECT_TRUE(pairs.distances.empty());  // 8 is beyond r_max 5
        }
        // In the periodic 10-long box, 6 maps to -4, and the half-box ties 5 and -5 map to -5 and
        // 5. The walled box leaves the vector unchanged.
        const Vector3d image = result.apply_minimum_image({6.0, 5.0, -5.0});
        EXPECT_EQ(image.x, periodic ? -4.0 : 6.0);
        EXPECT_EQ(image.y, periodic ? -5.0 : 5.0);
        EXPECT_EQ(image.z, periodic ? 5.0 : -5.0);
    }
}

// 2000 uniform centres in two classes form an ideal gas, so g stays within 0.05 of 1 from bin 3
// on. The three smallest shells are not checked.
TEST(PartialPairCorrelation, GIsSymmetricAndNearOneForAnIdealGas) {
    const Result result = make_result(make_box(10.0, 10.0, 10.0, true), uniform_positions(2000, 10.0, 10.0, 10.0, 3),
                                      cycling_labels(2000, 2), 2);
    const auto g = result.compute_partial_pair_correlation_function(10, 0, 0).first;
    for (std::size_t k = 3; k < 10; ++k) {
        EXPECT_DOUBLE_EQ(g(0, 1, k), g(1, 0, k));
        for (std::size_t a = 0; a < 2; ++a) {
            for (std::size_t b = 0; b < 2; ++b) {
                EXPECT_NEAR(g(a, b, k), 1.0, 0.05) << a << b << k;
            }
        }
    }
}

// r_max is half the shortest side (0.5) and 4 bins are 0.125 wide, with centres at the bin
// midpoints.
TEST(RadialGrid, OneByTwoByThreeBoxWithFourBins) {
    const Result result = make_result(make_box(1.0, 2.0, 3.0, true), {}, {}, 0);
    const RadialGrid grid = result.get_radial_grid(4);
    EXPECT_EQ(grid.r_max, 0.5);
    EXPECT_EQ(grid.bin_width, 0.125);
    EXPECT_EQ(grid.bin_centers, (std::vector<double>{1.0 / 16, 3.0 / 16, 5.0 / 16, 7.0 / 16}));
    // The volume of shell 1 is a constant times the difference of the cubes of its outer and inner
    // radii, 0.25 and 0.125.
    EXPECT_EQ(grid.shell_volumes[1], 4.1887902047863905 * (0.25 * 0.25 * 0.25 - 0.125 * 0.125 * 0.125));
    // Zero bins yields an empty grid rather than an error.
    EXPECT_TRUE(result.get_radial_grid(0).bin_centers.empty());
}

// ---------------------------------------------------------------------------
// The capped sample.

// Floyd's algorithm written out independently with an ordered set.
std::vector<std::pair<std::uint64_t, std::uint64_t>> floyd_pairs(std::uint64_t n, std::uint64_t m,
                                                                 std::uint64_t seed) {
    // Picks m distinct indices out of n(n-1)/2: for each j from total - m upward it draws v in [0,
    // j] and inserts j instead if v is already taken. Since the set is ordered, the pairs come out
    // by ascending index.
    RandomEngine engine(seed);
    const std::uint64_t total = n * (n - 1) / 2;
    std::set<std::uint64_t> chosen;
    for (std::uint64_t j = total - m; j < total; ++j) {
        const std::uint64_t v = uniform_integer_below(engine, j + 1);
        chosen.insert(chosen.count(v) ? j : v);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (std::uint64_t index : chosen) {
        std::uint64_t p = 0;
        // Row p holds n - 1 - p pairs. For n = 4, indices 0 to 2 are (0, 1..3), index 3 is (1, 2)
        // and index 5 is (2, 3).
        while (index >= n - 1 - p) {
            index -= n - 1 - p;
            ++p;
        }
        pairs.emplace_back(p, p + 1 + index);
    }
    return pairs;
}

TEST(PairSampling, SeedFixesTheSampleAndItsVisitingOrder) {
    struct Case {
        std::uint64_t particles;
        std::uint64_t cap;
    };
    // The second case has pair indices of 24 bits: several sorting passes.
    for (const Case c : {Case{60, 250}, Case{5000, 3000}}) {
        std::vector<Vector3d> positions(c.particles);
        // The distance of pair (p, q) is q^2 - p^2, exact and unique to the pair.
        for (std::size_t i = 0; i < c.particles; ++i) {
            // Centre i sits at x = i squared.
            positions[i] = {static_cast<double>(i * i), 0.0, 0.0};
        }
        // The walled box of side 4n^2 holds every centre, and its half-side 2n^2 exceeds the
        // largest distance (n - 1)^2, so every sampled pair is within range.
        const double length = 4.0 * static_cast<double>(c.particles * c.particles);
        const Result result = make_result(make_box(length, length, length, false), positions,
                                          cycling_labels(c.particles, 3), 3);
        for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{12345}}) {
            std::vector<double> expected;
            std::vector<std::int32_t> expected_first;
            for (const auto& [p, q] : floyd_pairs(c.particles, c.cap, seed)) {
                expected.push_back(static_cast<double>(q * q - p * p));
                expected_first.push_back(static_cast<std::int32_t>(p % 3));
            }
            const PartialPairDistances pairs = result.compute_partial_pair_distances(c.cap, seed);
            // The expected pairs come in ascending pair-index order, which fixes the visiting
            // order as well as the membership.
            EXPECT_EQ(pairs.distances, expected) << c.particles << " seed " << seed;
            EXPECT_EQ(pairs.first_class_indices, expected_first) << c.particles << " seed " << seed;
        }
        // Different seeds must choose different samples.
        EXPECT_NE(result.compute_partial_pair_distances(c.cap, 1).distances,
                  result.compute_partial_pair_distances(c.cap, 2).distances);
    }
}

TEST(PairSampling, CappedEstimateIsReproducibleAndScaled) {
    const Result result = make_result(make_box(5.0, 5.0, 5.0, true), uniform_positions(300, 5.0, 5.0, 5.0, 21),
                                      cycling_labels(300, 2), 2);
    // 300 particles give 44850 pairs, so a cap of 5000 is a real sample.
    const std::uint64_t total = 300 * 299 / 2;
    const RadialGrid grid = result.get_radial_grid(8);
    std::uint64_t examined = 0;
    const PairCountArray histogram =
        result.build_partial_histogram_ordered(8, grid.r_max, grid.bin_width, 5000, 7, examined);
    EXPECT_EQ(examined, 5000u);
    const auto g = result.compute_partial_pair_correlation_function(8, 5000, 7).first;
    EXPECT_EQ(g.values(), result.compute_partial_pair_correlation_function(8, 5000, 7).first.values());
    EXPECT_NE(g.values(), result.compute_partial_pair_correlation_function(8, 5000, 8).first.values());
    const auto expected = result.get_uncorrelated_Cij(8).first;
    // Each sampled count is scaled up by 44850 / 5000 = 8.97 to stand for all pairs.
    const double scale = static_cast<double>(total) / 5000.0;
    EXPECT_EQ(Result::compute_pair_sampling_scale(300, 5000), scale);
    EXPECT_EQ(g(1, 0, 5), (static_cast<double>(histogram(1, 0, 5)) * scale) / expected(1, 0, 5));
}

// 120 particles give 7140 pairs. Any cap of at least 7140, up to 2^62, must give the uncapped g
// whatever the seed.
TEST(PairSampling, CapAtOrAboveThePairCountIsTheUncappedEstimate) {
    const Result result = make_result(make_box(5.0, 5.0, 5.0, false), uniform_positions(120, 5.0, 5.0, 5.0, 4),
                                      cycling_labels(120, 3), 3);
    const std::uint64_t total = 120 * 119 / 2;
    const auto uncapped = result.compute_partial_pair_correlation_function(9, 0, 0).first.values();
    for (const std::uint64_t cap : {total, total + 1, std::uint64_t{1} << 62}) {
        for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{99}}) {
            EXPECT_EQ(result.compute_partial_pair_correlation_function(9, cap, seed).first.values(), uncapped);
        }
        EXPECT_EQ(Result::compute_pair_sampling_scale(120, cap), 1.0);
    }
    // One pair short of all of them is a real sample with its own scale.
    EXPECT_EQ(Result::compute_pair_sampling_scale(120, total - 1),
              static_cast<double>(total) / static_cast<double>(total - 1));
    // A cap of 0 means no sampling, so the scale is 1.
    EXPECT_EQ(Result::compute_pair_sampling_scale(120, 0), 1.0);
}

TEST(PairSampling, SampleDistanceDrawsTwoDistinctParticlesReproducibly) {
    // These three centres form a right triangle with sides 3, 4 and 5, so any draw of two distinct
    // particles returns one of those.
    const std::vector<Vector3d> positions = {{0, 0, 0}, {3, 0, 0}, {0, 4, 0}};
    const Result result = make_result(make_box(100.0, 100.0, 100.0, false), positions, {0, 0, 0}, 1);
    RandomEngine first(5);
    RandomEngine second(5);
    for (int draw = 0; draw < 20; ++draw) {
        const double distance = result.sample_distance(3, positions, first);
        EXPECT_TRUE(distance == 3.0 || distance == 4.0 || distance == 5.0) << distance;
        // A second engine with the same seed must reproduce the same sequence of draws.
        EXPECT_EQ(distance, result.sample_distance(3, positions, second));
    }
    RandomEngine engine(1);
    // Throws for a count of 1 (no second particle) and for 4 (more than there are positions).
    EXPECT_THROW(result.sample_distance(1, positions, engine), std::runtime_error);
    EXPECT_THROW(result.sample_distance(4, positions, engine), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Messages, in the order the checks run.

TEST(PartialPairCorrelation, ValidationMessagesInOrder) {
    struct Case {
        const char* name;
        std::function<void(Result&)> spoil;
        std::uint64_t bins;
        const char* message;
    };
    // Each case spoils a valid three-particle, two-class Result in one way. The first two use 0
    // bins: one_particle must fail before the bin check and no_bins only on it, which fixes the
    // order of the checks.
    const std::vector<Case> cases = {
        {"one_particle", [](Result& r) { r.sphere_configuration->center_positions.resize(1); }, 0,
         "Need at least two particles to compute partial pair correlation."},
        {"no_bins", [](Result&) {}, 0, "number_of_distance_bins must be > 0."},
        {"no_labels", [](Result& r) { r.sphere_configuration->class_index_values.clear(); }, 4,
         "class_index_values must be set for partial pair correlation."},
        {"label_count", [](Result& r) { r.sphere_configuration->class_index_values.push_back(0); }, 4,
         "class_index_values {4} and center_positions {3} must have the same length."},
        {"no_classes", [](Result& r) { r.number_of_classes = 0; }, 4, "number_of_classes must be > 0."},
        {"no_volume", [](Result& r) { r.domain->volume = 0.0; }, 4, "domain->volume must be > 0."},
        {"bad_label", [](Result& r) { r.sphere_configuration->class_index_values[1] = 2; }, 4,
         "Invalid class index in class_index_values."},
    };
    for (const Case& c : cases) {
        Result result = make_result(make_box(2.0, 2.0, 2.0, true), {{0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}}, {0, 1, 0}, 2);
        c.spoil(result);
        EXPECT_EQ(runtime_error_message([&] { result.compute_partial_pair_correlation_function(c.bins, 0, 0); }),
                  c.message)
            << c.name;
    }
}

// Classes are checked when counting, not only at construction. Label 7 with one class is rejected
// on both the uncapped (cap 0) and sampled (cap 1) paths and when counting particles per class.
TEST(PartialPairCorrelation, LabelChangedAfterConstructionIsRejectedBeforeCounting) {
    Result result = make_result(make_box(2.0, 2.0, 2.0, true), {{0, 0, 0}, {0.5, 0, 0}}, {0, 0}, 1);
    result.sphere_configuration->class_index_values[1] = 7;
    for (const std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{1}}) {
        std::uint64_t examined = 0;
        EXPECT_EQ(runtime_error_message([&] { result.build_partial_histogram_ordered(4, 1.0, 0.25, cap, 0, examined); }),
                  "Invalid class index in class_index_values.");
    }
    EXPECT_EQ(runtime_error_message([&] { result.count_particles_per_class(); }),
              "Invalid class index in class_index_values.");
}

TEST(PartialPairDistances, MessagesAndTheOneParticleCase) {
    Result result = make_result(make_box(2.0, 2.0, 2.0, true), {{0, 0, 0}, {0.5, 0, 0}}, {0, 0}, 1);
    result.sphere_configuration->class_index_values.clear();
    EXPECT_EQ(runtime_error_message([&] { result.compute_partial_pair_distances(0, 0); }),
              "compute_partial_pair_distances requires sphere_configuration->class_index_values to be set.");
    result.sphere_configuration->class_index_values = {0, 0, 0};
    EXPECT_EQ(runtime_error_message([&] { result.compute_partial_pair_distances(0, 0); }),
              "class_index_values and center_positions must have the same length.");
    result.sphere_configuration->center_positions.resize(1);
    // With one particle, the distances call returns three empty vectors rather than throwing,
    // unlike g, which needs two.
    const PartialPairDistances none = result.compute_partial_pair_distances(0, 0);
    EXPECT_TRUE(none.distances.empty() && none.first_class_indices.empty() && none.second_class_indices.empty());
}

TEST(PartialPairCorrelation, GFromHistogramSkipsEmptyOrUndefinedExpectations) {
    PairCountArray histogram(1, 3);
    histogram.values() = {4, 6, 8};
    PairValueArray expected(1, 3);
    expected.values() = {2.0, 0.0, std::nan("")};
    // The bins give 4 x 1.5 / 2 = 3. A zero expectation and a NaN expectation both give 0.
    EXPECT_EQ(Result::compute_g_from_histogram_and_expected(histogram, expected, 1.5).values(),
              (std::vector<double>{3.0, 0.0, 0.0}));
    // A histogram and expectation of different shapes throw invalid_argument.
    EXPECT_THROW(Result::compute_g_from_histogram_and_expected(histogram, PairValueArray(1, 2), 1.0),
                 std::invalid_argument);
    // Two classes and 3 bins give 2 x 2 x 3 = 12 zeros.
    EXPECT_EQ(Result::make_zero_matrix_expected(2, 3).values(), std::vector<double>(12, 0.0));
}

}  // namespace
}  // namespace morvane
