/*
 * Tests for MetropolisCompressor. Each parameterised case builds a periodic box with a lattice
 * start and compresses it to a target packing fraction. It then checks the reached fraction, that
 * no spheres overlap and that the caller's box is untouched. It also checks that runs split into
 * slices, or rerun after reset, match one whole run bit for bit. Further tests cover rigid groups
 * keeping pairs apart after every sweep and cutting the sweep count, a spent sweep budget that
 * resumes once raised, and refusal of walled boxes and bad targets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "metropolis_compressor.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::lattice;
using test_support::make_box;

// per_axis is handed to lattice as the count along each axis, and the size of radii is what the
// test expects as number_of_classes.
struct Case {
    std::string name;
    double lengths[3];
    int per_axis;
    std::vector<double> radii;
    double rigid_gap;
    double target;
};

// Maximum displacement is fixed at 0.05 for every test that uses this helper; other option fields
// keep their defaults.
std::shared_ptr<CompressionOptions> compression_options(std::uint64_t seed, double target, double rigid_gap) {
    auto options = std::make_shared<CompressionOptions>();
    options->random_seed = seed;
    options->target_packing_fraction = target;
    options->maximum_displacement = 0.05;
    options->rigid_gap = rigid_gap;
    return options;
}

// All cases share seed 99, so two compressors built from the same case draw the same random
// stream, which the slice comparison depends on.
std::shared_ptr<CompressionOptions> options_for(const Case& c) { return compression_options(99, c.target, c.rigid_gap); }

// Compares the raw bits instead of using ==, so -0.0 and 0.0 differ and only an identical result
// passes.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Of the domain, only length_x and volume are compared; statistics and every centre coordinate
// must match exactly.
void expect_same_state(const MetropolisCompressor& a, const MetropolisCompressor& b) {
    EXPECT_TRUE(same_bits(a.domain().length_x, b.domain().length_x));
    EXPECT_TRUE(same_bits(a.domain().volume, b.domain().volume));
    EXPECT_EQ(a.statistics().completed_sweeps, b.statistics().completed_sweeps);
    EXPECT_EQ(a.statistics().accepted_moves, b.statistics().accepted_moves);
    const auto& first = a.sphere_configuration().center_positions;
    const auto& second = b.sphere_configuration().center_positions;
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_TRUE(same_bits(first[i].x, second[i].x) && same_bits(first[i].y, second[i].y) &&
                    same_bits(first[i].z, second[i].z))
            << i;
    }
}

// Every pair apart, by a plain minimum image written here; every centre in [0, L).
void expect_no_overlap(const MCDomain& box, const SphereConfiguration& configuration) {
    const auto& centers = configuration.center_positions;
    const auto& radii = configuration.radii_values;
    const double lengths[3] = {box.length_x, box.length_y, box.length_z};
    for (std::size_t i = 0; i < centers.size(); ++i) {
        const double p[3] = {centers[i].x, centers[i].y, centers[i].z};
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_TRUE(p[axis] >= 0.0 && p[axis] < lengths[axis]) << i;
        }
        for (std::size_t j = i + 1; j < centers.size(); ++j) {
            const double q[3] = {centers[j].x, centers[j].y, centers[j].z};
            double squared = 0.0;
            for (int axis = 0; axis < 3; ++axis) {
                double d = p[axis] - q[axis];
                // Minimum image: with d = 11 and L = 12, nearbyint(0.917) is 1, so d becomes -1.
                d -= lengths[axis] * std::nearbyint(d / lengths[axis]);
                squared += d * d;
            }
            // Strictly greater, so spheres that just touch count as overlapping; ASSERT ends this
            // check at the first bad pair.
            ASSERT_GT(std::sqrt(squared), radii[i] + radii[j]) << i << " " << j;
        }
    }
}

class CompressorTest : public ::testing::TestWithParam<Case> {};

TEST_P(CompressorTest, LandsOnTheTargetApartAndSlicesEqualOneRun) {
    const Case& c = GetParam();
    auto box = make_box(c.lengths[0], c.lengths[1], c.lengths[2], true);
    auto start = lattice(*box, c.per_axis, c.radii);
    MetropolisCompressor whole(box, start, options_for(c));
    // run_sweeps returns true once the target is reached; the large count only caps this call.
    ASSERT_TRUE(whole.run_sweeps(1000000));
    const double reached = whole.packing_fraction();
    // Tolerance is relative to the target, 1e-13 of it.
    EXPECT_NEAR(reached, c.target, 1e-13 * c.target);
    expect_no_overlap(whole.domain(), whole.sphere_configuration());
    EXPECT_EQ(box->length_x, c.lengths[0]) << "the caller's box is not touched";

    MetropolisCompressor sliced(box, start, options_for(c));
    // Slice sizes cycle 0, 1, 2, 3, so zero-sweep calls are mixed in; the loop ends on the call
    // that reports the target reached.
    for (std::uint64_t slice = 0; !sliced.run_sweeps(slice % 4); ++slice) {
    }
    expect_same_state(whole, sliced);
    // Rerunning after reset must give the same state as the sliced run, so reset has to bring back
    // the start and the random stream.
    whole.reset();
    whole.run_sweeps(1000000);
    expect_same_state(whole, sliced);

    const Result result = whole.result();
    EXPECT_EQ(result.number_of_classes, c.radii.size());
    // Exact equality: the result must report the same fraction that packing_fraction returned.
    EXPECT_EQ(result.statistics.packing_fraction_geometry, reached);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompressorTest,
                         ::testing::Values(Case{"cells_rigid_groups", {12.0, 12.0, 12.0}, 7, {0.5, 0.7}, 0.02, 0.5},
                                           Case{"cells_lone_spheres", {12.0, 12.0, 12.0}, 6, {0.5}, 0.0, 0.35},
                                           Case{"oblong_box", {14.0, 10.0, 9.0}, 6, {0.4, 0.6, 0.5}, 0.02, 0.5},
                                           Case{"all_pairs_small_box", {4.0, 4.0, 4.0}, 2, {0.5, 0.7}, 0.02, 0.4}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Rigid groups move their members off the affine path; every step, not only
// the last, must keep each pair apart, also once groups grow large.
TEST(CompressorRigidGroups, EveryShrinkKeepsEveryPairApart) {
    auto box = make_box(11.0, 11.0, 11.0, true);
    auto start = lattice(*box, 8, {0.5, 0.7, 0.6});
    MetropolisCompressor compressor(box, start, compression_options(8, 0.55, 0.02));
    std::uint64_t steps = 0;
    // One sweep per call so overlaps are checked after each intermediate shrink.
    while (!compressor.run_sweeps(1)) {
        ++steps;
        expect_no_overlap(compressor.domain(), compressor.sphere_configuration());
        // Stops after the first failing step instead of repeating failures for every later sweep.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // Ensures enough intermediate states were actually checked.
    EXPECT_GT(steps, 10u);
    expect_no_overlap(compressor.domain(), compressor.sphere_configuration());
    EXPECT_NEAR(compressor.packing_fraction(), 0.55, 1e-13);
}

// The point of the groups: a shrink is no longer bounded by the closest pair
// of the box, so far fewer sweeps reach the target than with every centre
// scaled on its own.
TEST(CompressorRigidGroups, NeedFarFewerSweepsThanScalingEveryCentre) {
    auto box = make_box(11.0, 11.0, 11.0, true);
    auto start = lattice(*box, 8, {0.5, 0.7, 0.6});
    std::uint64_t sweeps[2] = {0, 0};
    for (int grouped = 0; grouped < 2; ++grouped) {
        // Index 0 runs with rigid_gap 0.0, every centre on its own; index 1 runs with a gap of
        // 0.005.
        MetropolisCompressor compressor(box, start, compression_options(8, 0.45, grouped ? 0.005 : 0.0));
        ASSERT_TRUE(compressor.run_sweeps(1000000));
        sweeps[grouped] = compressor.statistics().completed_sweeps;
    }
    // Grouped runs must need fewer than a fifth of the lone runs' sweeps.
    EXPECT_LT(5 * sweeps[1], sweeps[0]) << sweeps[1] << " grouped, " << sweeps[0] << " lone";
}

TEST(CompressorBudget, SpentBudgetKeepsThePartialStateAndContinues) {
    auto box = make_box(12.0, 12.0, 12.0, true);
    auto start = lattice(*box, 6, {0.5});
    auto options = std::make_shared<CompressionOptions>();
    options->random_seed = 5;
    options->target_packing_fraction = 0.5;
    options->maximum_displacement = 0.05;
    // A budget of 3 sweeps makes run_sweeps(100) stop early and return false.
    options->maximum_sweeps = 3;
    MetropolisCompressor compressor(box, start, options);
    EXPECT_FALSE(compressor.run_sweeps(100));
    EXPECT_TRUE(compressor.budget_exhausted());
    EXPECT_EQ(compressor.statistics().completed_sweeps, 3u);
    // Raised through the same shared object, so the test relies on the compressor seeing the new
    // limit on its next call.
    options->maximum_sweeps = 1000000;
    EXPECT_TRUE(compressor.run_sweeps(1000000));
    EXPECT_FALSE(compressor.budget_exhausted());
}

TEST(CompressorRefusals, WalledBoxesAndTargetsOutsideTheUnitInterval) {
    auto walled = make_box(12.0, 12.0, 12.0, false);
    auto start = lattice(*walled, 4, {0.5});
    auto options = std::make_shared<CompressionOptions>();
    options->maximum_displacement = 0.1;
    options->target_packing_fraction = 0.3;
    // A box built with false is refused even with an otherwise valid target.
    EXPECT_THROW(MetropolisCompressor(walled, start, options), std::invalid_argument);
    auto periodic = make_box(12.0, 12.0, 12.0, true);
    // Zero, one, a negative value and a quiet NaN must each throw.
    for (const double target : {0.0, 1.0, -0.2, std::nan("")}) {
        options->target_packing_fraction = target;
        EXPECT_THROW(MetropolisCompressor(periodic, start, options), std::invalid_argument) << target;
    }
}

}  // namespace
}  // namespace morvane
