/*
 * Checks that the range-limited pair histogram built through a cell list matches, count for count,
 * the all-pairs histogram cut at r_max, over several box shapes, periodic and walled boxes,
 * instruction sets and thread counts. A shared helper turns positions into a Result with cycling
 * class labels. A plain reference histogram recounts from the per-pair distances, and a table of
 * range cases feeds the main comparison. Further tests pin the cell grid and stencil reach, the
 * normalisation and argument checks of the range estimator, and the contact-shell counter against
 * a direct double loop over reduced distances.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contact_shell_histogram.hpp"
#include "mc_domain.hpp"
#include "pair_cell_list.hpp"
#include "pair_histogram_within_range.hpp"
#include "random_engine.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_box;
using test_support::uniform_positions;

// Gives every sphere radius 0.01 and label (i * 7) % classes. With 3 classes, particles 0 to 3 get
// labels 0, 1, 2, 0; with 2 classes the labels alternate 0, 1. The Result's class count is the
// same `classes`, so every label is in range.
Result make_result(std::shared_ptr<MCDomain> domain, const std::vector<Vector3d>& positions, std::int32_t classes) {
    auto configuration = std::make_shared<SphereConfiguration>();
    configuration->center_positions = positions;
    configuration->radii_values.assign(positions.size(), 0.01);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        configuration->class_index_values.push_back(static_cast<std::int32_t>((i * 7) % classes));
    }
    return Result(std::move(domain), std::move(configuration), static_cast<std::uint64_t>(classes), Statistics{});
}

// The ordered histogram of every pair closer than r_max from the plain
// per-pair distances and a plain division: the all-pairs estimator
// restricted to the range.
std::vector<std::uint64_t> plain_histogram(const Result& result, std::uint64_t bins, double r_max) {
    // For the cube case this is 2.5 / 50 = 0.05.
    const double bin_width = r_max / static_cast<double>(bins);
    // A cap of 0 with seed 0 asks for every pair rather than a sample.
    const PartialPairDistances pairs = result.compute_partial_pair_distances(0, 0);
    const std::uint64_t classes = result.number_of_classes;
    std::vector<std::uint64_t> ordered(classes * classes * bins, 0);
    for (std::size_t i = 0; i < pairs.distances.size(); ++i) {
        // The negated comparison also drops a NaN distance and a distance exactly equal to r_max.
        if (!(pairs.distances[i] < r_max)) {
            continue;
        }
        // The quotient can round up to `bins` for a distance just below r_max, which the next
        // check drops.
        const auto bin = static_cast<std::uint64_t>(pairs.distances[i] / bin_width);
        if (bin < bins) {
            const auto a = static_cast<std::uint64_t>(pairs.first_class_indices[i]);
            const auto b = static_cast<std::uint64_t>(pairs.second_class_indices[i]);
            // Each pair is counted in both orientations, so a same-class pair adds 2 to its
            // diagonal bin and the histogram total is twice the number of pairs in range.
            ++ordered[(a * classes + b) * bins + bin];
            ++ordered[(b * classes + a) * bins + bin];
        }
    }
    return ordered;
}

// One scenario for the range histogram: centres, box lengths, class and bin counts, and the
// cutoff.
struct RangeCase {
    const char* name;
    std::vector<Vector3d> positions;
    double lx, ly, lz;
    std::int32_t classes;
    std::uint64_t bins;
    double r_max;
    // Whether the cell list serves (otherwise the all-pairs fallback does).
    bool cell_list;
};

std::vector<RangeCase> range_cases() {
    std::vector<RangeCase> cases;
    // uniform_positions takes the count, the three lengths and a seed; here the cube box has the
    // lengths the centres were drawn in.
    cases.push_back({"cube", uniform_positions(2000, 12.0, 12.0, 12.0, 3), 12.0, 12.0, 12.0, 2, 50, 2.5, true});
    cases.push_back({"elongated", uniform_positions(1500, 4.0, 9.0, 21.0, 4), 4.0, 9.0, 21.0, 3, 40, 1.9, true});
    // Five cells along two axes: -2 and +3 are the same neighbour, which the
    // periodic stencil must visit once.
    cases.push_back({"five_cells", uniform_positions(1500, 5.3, 5.3, 20.0, 5), 5.3, 5.3, 20.0, 1, 30, 2.0, true});
    // Fewer than three cells along an axis: that axis is one cell.
    cases.push_back({"slab", uniform_positions(1500, 20.0, 20.0, 4.5, 6), 20.0, 20.0, 4.5, 2, 25, 2.2, true});
    // A range of exactly half the box: one cell along every axis.
    cases.push_back({"half_box", uniform_positions(600, 5.0, 5.0, 5.0, 7), 5.0, 5.0, 5.0, 2, 20, 2.5, true});
    // Lattice spacing 0.25 with bins of 0.125: distances on bin edges and
    // displacements on the half-box tie.
    std::vector<Vector3d> lattice;
    // 24 x 24 x 12 points at spacing 0.25 fill the 6 x 6 x 3 box exactly. Every on-axis distance
    // is a multiple of 0.25 and so a whole number of 0.125-wide bins, and half of the z length
    // (1.5) is exactly six spacings.
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 24; ++j) {
            for (int k = 0; k < 12; ++k) {
                lattice.push_back({i * 0.25, j * 0.25, k * 0.25});
            }
        }
    }
    cases.push_back({"lattice", lattice, 6.0, 6.0, 3.0, 2, 8, 1.0, true});
    // Centres a little outside the box (a walled box keeps them, a periodic
    // one folds them).
    std::vector<Vector3d> spilled = uniform_positions(1500, 12.0, 12.0, 12.0, 8);
    // The centres were drawn in a 12-long cube but the box is 10 long, so they spill past the
    // upper faces on every axis. The x shift puts some centres below zero, and the z stretch
    // reaches 12.6.
    for (auto& position : spilled) {
        position.x -= 1.0;
        position.z *= 1.05;
    }
    cases.push_back({"spilled", spilled, 10.0, 10.0, 10.0, 2, 30, 1.5, true});
    // Centres many boxes away: the grid cannot place them, the all-pairs
    // loop takes over with the same counts.
    std::vector<Vector3d> far = uniform_positions(400, 50.0, 50.0, 50.0, 9);
    // The centres come from a 50-long draw in a 10-long box, and this one is moved four box
    // lengths below the origin. For the periodic box, `cell_list` is false here.
    far[5].y = -40.0;
    cases.push_back({"far_outside", far, 10.0, 10.0, 10.0, 2, 30, 1.5, false});
    return cases;
}

TEST(PairsWithinRange, CellListHistogramEqualsTheAllPairsHistogramBitForBit) {
    for (const RangeCase& c : range_cases()) {
        for (const bool periodic : {true, false}) {
            // `make_box`'s last argument picks a periodic or a walled box.
            const Result result = make_result(make_box(c.lx, c.ly, c.lz, periodic), c.positions, c.classes);
            const double bin_width = c.r_max / static_cast<double>(c.bins);
            const std::string label = std::string(c.name) + (periodic ? " periodic" : " walled");
            // A walled box bins any finite centre.
            EXPECT_EQ(PairCellList::applies(*result.domain, c.positions, c.r_max), c.cell_list || !periodic) << label;
            std::uint64_t examined = 0;
            // The Result's own uncapped loop is checked against plain_histogram before the cell
            // list is judged against it, so both references agree.
            const PairCountArray all_pairs =
                result.build_partial_histogram_ordered(c.bins, c.r_max, bin_width, 0, 0, examined);
            ASSERT_EQ(all_pairs.values(), plain_histogram(result, c.bins, c.r_max)) << label;
            std::uint64_t in_range = 0;
            for (const std::uint64_t count : all_pairs.values()) {
                in_range += count;
            }
            // A nonzero total keeps the equality below from passing on two all-zero arrays.
            ASSERT_GT(in_range, 0u) << label;
            // Counts are integers, so every split over threads must give the same array exactly.
            for (const unsigned threads : {1u, 2u, 3u, 8u}) {
                const PairCountArray cells =
                    build_partial_histogram_within_range(result, c.bins, c.r_max, bin_width, threads);
                EXPECT_EQ(cells.values(), all_pairs.values()) << label << " threads=" << threads;
            }
        }
    }
}

// Checks the grid directly: the cells per axis and how many cells the stencil reaches each way.
TEST(PairCellList, CellsAreHalfTheCutoffWhereFiveFitAndOneCellOtherwise) {
    struct Case {
        double lx, ly, lz, cutoff;
        std::array<std::size_t, 3> cells;
        std::array<std::size_t, 3> reach;
    };
    // A reach of 2 goes with half-cutoff cells, since two of them span the cutoff. A reach of 0
    // goes with an axis collapsed to one cell, as in the slab's z axis and every axis of the
    // half-box cube.
    const Case cases[] = {
        {5.3, 5.3, 20.0, 2.0, {5, 5, 19}, {2, 2, 2}},
        {20.0, 20.0, 4.5, 2.2, {18, 18, 1}, {2, 2, 0}},
        {5.0, 5.0, 5.0, 2.5, {1, 1, 1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto box = make_box(c.lx, c.ly, c.lz, true);
        const PairCellList cells(*box, uniform_positions(2000, c.lx, c.ly, c.lz, 1), c.cutoff);
        EXPECT_EQ(cells.cells_per_axis(), c.cells) << c.lx << " " << c.lz;
        EXPECT_EQ(cells.reach_per_axis(), c.reach) << c.lx << " " << c.lz;
    }
}

// Drives pair_kernel::count_pairs_in_cells directly on every instruction set the processor offers
// and compares the result with the Result's uncapped ordered histogram.
TEST(PairsWithinRange, EveryCodePathAndThreadCountGivesTheSameCounts) {
    using pair_kernel::InstructionSet;
    const std::vector<Vector3d> positions = uniform_positions(4000, 15.0, 15.0, 15.0, 21);
    const Result result = make_result(make_box(15.0, 15.0, 15.0, true), positions, 3);
    const double r_max = 2.0;
    const std::uint64_t bins = 64;
    std::uint64_t examined = 0;
    const PairCountArray all_pairs = result.build_partial_histogram_ordered(bins, r_max, r_max / bins, 0, 0, examined);

    const PairCellList cells(*result.domain, positions, r_max);
    // At least five cells on x means the multi-cell stencil is exercised rather than the
    // single-cell case.
    ASSERT_GE(cells.cells_per_axis()[0], 5u);
    pair_kernel::AllPairsProblem problem;
    problem.domain = result.domain.get();
    problem.number_of_classes = 3;
    problem.number_of_bins = bins;
    problem.r_max = r_max;
    problem.bin_width = r_max / bins;
    // Particles are added in the cell list's order rather than input order, so the problem's i-th
    // particle is the i-th entry of cells.order().
    for (const std::size_t i : cells.order()) {
        problem.add_particle(positions[i],
                             static_cast<std::uint32_t>(result.sphere_configuration->class_index_values[i]));
    }
    for (const InstructionSet set : {InstructionSet::baseline, InstructionSet::avx2, InstructionSet::avx512}) {
        // Instruction sets the processor lacks are skipped rather than failed.
        if (!pair_kernel::instruction_set_available(set)) {
            continue;
        }
        for (const unsigned threads : {1u, 2u, 5u}) {
            std::vector<std::uint64_t> half(all_pairs.values().size(), 0);
            pair_kernel::count_pairs_in_cells(set, problem, cells, threads, half);
            std::vector<std::uint64_t> ordered(half.size());
            // Folds the half histogram into ordered form: [a][b] is half[a][b] + half[b][a]. This
            // doubles the diagonal, matching the double increment of the all-pairs histogram.
            for (std::uint64_t a = 0; a < 3; ++a) {
                for (std::uint64_t b = 0; b < 3; ++b) {
                    for (std::uint64_t k = 0; k < bins; ++k) {
                        ordered[(a * 3 + b) * bins + k] = half[(a * 3 + b) * bins + k] + half[(b * 3 + a) * bins + k];
                    }
                }
            }
            EXPECT_EQ(ordered, all_pairs.values()) << "set=" << static_cast<int>(set) << " threads=" << threads;
        }
    }
}

// Checks the normalisation of the range estimator and how it rejects a bad range.
TEST(PairsWithinRange, NormalisesLikeTheEstimatorAndChecksTheRange) {
    const std::vector<Vector3d> positions = uniform_positions(500, 6.0, 6.0, 6.0, 2);
    const Result result = make_result(make_box(6.0, 6.0, 6.0, true), positions, 2);
    // At half the box the range estimator is the uncapped estimator.
    const auto [expected_g, expected_centers] = result.compute_partial_pair_correlation_function(40, 0, 0);
    const auto [g, centers] = compute_partial_pair_correlation_function_within_range(result, 40, 3.0, 2);
    EXPECT_EQ(g.values(), expected_g.values());
    EXPECT_EQ(centers, expected_centers);
    // Zero, a negative value, NaN and anything just above 3.0 all throw, so an r_max is accepted
    // here only in (0, 3.0].
    for (const double bad : {0.0, -1.0, 3.0000001, std::nan("")}) {
        EXPECT_THROW(compute_partial_pair_correlation_function_within_range(result, 40, bad, 1), std::invalid_argument)
            << bad;
    }
}

// ---------------------------------------------------------------------------
// Contact shells.

SphereConfiguration bidisperse_configuration(std::size_t count, double length, std::uint64_t seed) {
    // Random centres, not a hard-sphere packing: every reduced distance
    // occurs, overlaps included.
    SphereConfiguration configuration;
    // Every third particle (i % 3 == 0) is large, with radius 0.7 and class 1. The rest are small,
    // with radius 0.5 and class 0, so contact lies at 1.0, 1.2 or 1.4.
    configuration.center_positions = uniform_positions(count, length, length, length, seed);
    for (std::size_t i = 0; i < count; ++i) {
        const bool large = i % 3 == 0;
        configuration.radii_values.push_back(large ? 0.7 : 0.5);
        configuration.class_index_values.push_back(large ? 1 : 0);
    }
    return configuration;
}

// Recomputes the contact-shell counts with a direct loop over every unordered pair and requires
// exact agreement, both in a small and a larger box, periodic and walled.
TEST(ContactShells, CountEveryPairOnceByItsReducedDistance) {
    const double width = 0.05;
    const std::uint64_t shells = 6;
    for (const double length : {5.0, 14.0}) {
        for (const bool periodic : {true, false}) {
            const auto domain = make_box(length, length, length, periodic);
            const SphereConfiguration configuration = bidisperse_configuration(1200, length, 31);
            // Arguments: two classes, shells 0.05 wide in reduced distance, six shells.
            const ContactShellCounts counts = count_contact_shells(*domain, configuration, 2, width, shells);
            ClassPairArray<std::uint64_t> expected(2, shells);
            std::vector<std::uint64_t> inside(4, 0);
            const auto& positions = configuration.center_positions;
            for (std::size_t p = 0; p < positions.size(); ++p) {
                for (std::size_t q = p + 1; q < positions.size(); ++q) {
                    const double distance =
                        minimum_image_pair_distance(*domain, positions[q].x - positions[p].x,
                                                    positions[q].y - positions[p].y, positions[q].z - positions[p].z);
                    // Example: two small spheres 1.02 apart have reduced distance 1.02 / 1.0 =
                    // 1.02, so shell k = floor(0.02 / 0.05) = 0.
                    const double reduced = distance / (configuration.radii_values[p] + configuration.radii_values[q]);
                    const auto a = static_cast<std::size_t>(configuration.class_index_values[p]);
                    const auto b = static_cast<std::size_t>(configuration.class_index_values[q]);
                    // Overlapping pairs go only to inside_contact, never into a shell. A
                    // cross-class pair is counted in both orientations and a same-class pair once,
                    // unlike the range histogram.
                    if (reduced < 1.0) {
                        ++inside[a * 2 + b];
                        if (a != b) {
                            ++inside[b * 2 + a];
                        }
                    } else if ((reduced - 1.0) / width < static_cast<double>(shells)) {
                        const auto k = static_cast<std::size_t>((reduced - 1.0) / width);
                        ++expected(a, b, k);
                        if (a != b) {
                            ++expected(b, a, k);
                        }
                    }
                }
            }
            EXPECT_EQ(counts.shells.values(), expected.values()) << length << " periodic=" << periodic;
            EXPECT_EQ(counts.inside_contact, inside) << length << " periodic=" << periodic;
            // The first cross-class shell must be populated so that the comparison is not vacuous.
            EXPECT_GT(expected(0, 1, 0), 0u);
        }
    }
}

// Every call below throws invalid_argument: one class while labels 0 and 1 are present, a zero
// shell width, zero shells, and a negative radius.
TEST(ContactShells, RejectsInputsItCannotBin) {
    const auto domain = make_box(5.0, 5.0, 5.0, true);
    SphereConfiguration configuration = bidisperse_configuration(10, 5.0, 1);
    EXPECT_THROW(count_contact_shells(*domain, configuration, 1, 0.05, 4), std::invalid_argument);
    EXPECT_THROW(count_contact_shells(*domain, configuration, 2, 0.0, 4), std::invalid_argument);
    EXPECT_THROW(count_contact_shells(*domain, configuration, 2, 0.05, 0), std::invalid_argument);
    configuration.radii_values[2] = -1.0;
    EXPECT_THROW(count_contact_shells(*domain, configuration, 2, 0.05, 4), std::invalid_argument);
}

}  // namespace
}  // namespace morvane
