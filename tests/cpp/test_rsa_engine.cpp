/*
 * Tests a sphere-insertion engine (Simulator) that draws a radius from a RadiusSampler, picks a
 * random position, rejects it if it overlaps a placed sphere found through a spatial grid, and
 * keeps statistics until a stopping rule ends the run. Two test samplers supply radii, in a fixed
 * cycle or drawn through the engine. Helper functions build seeded options, place spheres without
 * the engine, compare doubles by bit pattern, and redo the overlap test by listing grid cells or
 * by scanning every sphere. The tests cover exact packing-fraction sums, overlap search range,
 * stopping rules, end-of-run figures, seeding and reset, the proof that no position is left, the
 * printed table and checkpoint restore.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "random_engine_state.hpp"
#include "simulator.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_box;
using test_support::make_cube;

// Radii in a fixed cycle, no engine output used; labels are the position in
// the cycle unless a label is forced.
class CycleSampler final : public RadiusSampler {
public:
    // The base is built before the members, so radii.size() is read before radii is moved into
    // radii_. The count passed to the base acts as the sampler's class count: three radii give
    // three classes in ClassCountIsTheLargerOfSamplerAndLabels.
    explicit CycleSampler(std::vector<double> radii, std::int32_t forced_label = 0, bool force_label = false)
        : RadiusSampler(radii.size()),
          radii_(std::move(radii)),
          forced_label_(forced_label),
          force_label_(force_label) {}
    // The engine argument is ignored and next_ advances on every call, including draws that are
    // later rejected. For {1, 3, 2, 4} the calls return 1, 3, 2, 4, 1, and so on.
    double sample_radius(RandomEngine&) override { return radii_[next_++ % radii_.size()]; }
    double maximum_radius() override { return *std::max_element(radii_.begin(), radii_.end()); }
    // The label is the index of the first entry equal to the radius, so for {1, 3, 2, 4} radius
    // 2.0 gets label 2. With duplicates such as {1, 1, 1} every draw gets label 0, and a radius
    // not in the list gets radii_.size().
    std::int32_t class_index_of(double radius) override {
        if (force_label_) {
            return forced_label_;
        }
        return static_cast<std::int32_t>(std::find(radii_.begin(), radii_.end(), radius) - radii_.begin());
    }

private:
    std::vector<double> radii_;
    // Draw counter kept across the whole life of the sampler; it is not reset when the engine is
    // reset.
    std::size_t next_ = 0;
    // Returned for every radius when force_label_ is set. It may be negative or larger than the
    // class count, which the label tests rely on.
    std::int32_t forced_label_;
    bool force_label_;
};

// One of a few radii with equal weights, drawn through the engine.
class UniformChoiceSampler final : public RadiusSampler {
public:
    // As in CycleSampler, radii.size() is passed to the base before the vector is moved.
    explicit UniformChoiceSampler(std::vector<double> radii) : RadiusSampler(radii.size()), radii_(std::move(radii)) {}
    // The index comes from the engine, so the radius sequence depends on the seed and on the
    // engine's state, unlike CycleSampler. Each radius has probability 1/size.
    double sample_radius(RandomEngine& engine) override { return radii_[uniform_integer_below(engine, radii_.size())]; }
    double maximum_radius() override { return *std::max_element(radii_.begin(), radii_.end()); }
    std::int32_t class_index_of(double radius) override {
        // Same first-match label rule as CycleSampler.
        return static_cast<std::int32_t>(std::find(radii_.begin(), radii_.end(), radius) - radii_.begin());
    }

private:
    std::vector<double> radii_;
};



// Only random_seed is changed from the defaults. The shared_ptr is handed to the Simulator, and
// several tests change options after construction and expect the engine to see the change.
std::shared_ptr<Options> seeded(std::uint64_t seed) {
    auto options = std::make_shared<Options>();
    options->random_seed = seed;
    return options;
}

// A sphere put into the engine's configuration by hand, the grid built
// around it as at a first trial with the given largest radius.
void place_by_hand(Simulator& simulator, const Vector3d& center, double radius, double largest_radius) {
    // The three arrays are parallel, one entry per sphere, and all three get a value. The label is
    // always 0 and the statistics are left untouched, so only the overlap and proof queries in the
    // callers are meaningful afterwards.
    simulator.sphere_configuration->center_positions.push_back(center);
    simulator.sphere_configuration->radii_values.push_back(radius);
    simulator.sphere_configuration->class_index_values.push_back(0);
    // Set before the grid is built so the engine sees the largest radius as if it had been
    // sampled. Callers pass the larger of the placed and trial radii so that the cell is wide
    // enough for the query that follows.
    simulator.largest_sampled_radius = largest_radius;
    simulator.rebuild_grid_if_needed(largest_radius);
}

// Copies the raw 64-bit pattern. Comparing these integers fails on any difference in the last bit
// or in the sign of zero, which EXPECT_EQ on doubles would let through for 0.0 and -0.0.
std::uint64_t bits(double value) {
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// The overlap test as first written: list the block of cells with
// append_neighbor_sphere_indices and test every listed sphere in order.
bool listed_overlap(const Simulator& simulator, const Vector3d& position, double radius, std::int64_t range) {
    // Room for 256 indices is reserved only to avoid early reallocation; the call appends as many
    // as the block of cells holds.
    std::vector<std::uint64_t> candidates;
    candidates.reserve(256);
    // Lists every sphere index in the block of cells reaching range cells out from the position's
    // cell. This lets the caller compare range 1 against the engine's own range.
    simulator.spatial_grid->append_neighbor_sphere_indices(position, range, candidates);
    // A negative separation addition counts as zero here.
    const double addition = std::max(simulator.options->minimum_center_separation_addition, 0.0);
    const auto& configuration = *simulator.sphere_configuration;
    for (const std::uint64_t j : candidates) {
        // Periodic domains use the minimum-image distance and walled domains use the plain
        // distance, so the result matches the engine's geometry in both kinds of box.
        const double d2 = simulator.domain->periodic
                              ? simulator.periodic_center_distance_squared(position, configuration.center_positions[j])
                              : simulator.nonperiodic_center_distance_squared(position,
                                                                              configuration.center_positions[j]);
        const double contact = configuration.radii_values[j] + radius + addition;
        // The strict less-than means spheres that exactly touch do not overlap. Centres 2 apart
        // with radii 1 and 1 give d2 = 4 and contact² = 4, so there is no overlap.
        if (d2 < contact * contact) {
            return true;
        }
    }
    return false;
}

// Every sphere, no grid.
bool brute_force_overlap(const Simulator& simulator, const Vector3d& position, double radius) {
    const auto& configuration = *simulator.sphere_configuration;
    const double addition = std::max(simulator.options->minimum_center_separation_addition, 0.0);
    for (std::size_t j = 0; j < configuration.radii_values.size(); ++j) {
        // O(n) per query. That is affordable for the 120-sphere and saturated packings it is used
        // on.
        const double d2 = simulator.periodic_center_distance_squared(position, configuration.center_positions[j]);
        const double contact = configuration.radii_values[j] + radius + addition;
        if (d2 < contact * contact) {
            return true;
        }
    }
    return false;
}

// Fails if the action returns normally and checks the exact message if it throws invalid_argument.
// Any other exception type passes through to gtest as an unexpected exception.
void expect_invalid_argument(const std::function<void()>& action, const char* message) {
    try {
        action();
        ADD_FAILURE() << "expected invalid_argument: " << message;
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), message);
    }
}

// After every accepted sphere, the running packing fraction must equal the fresh sum of volumes
// divided by the box volume to the last bit. The engine must therefore add each volume in the same
// order and with the same rounding as total_sphere_volume.
TEST(RsaEngine, PackingFractionContinuesTheFullSumBitForBit) {
    auto domain = make_cube(30.0, true);
    Simulator simulator(domain, std::make_shared<UniformChoiceSampler>(std::vector<double>{0.3, 0.55, 0.8, 1.1}),
                        seeded(11));
    std::size_t accepted = 0;
    while (accepted < 3000) {
        // Rejected trials do not count toward the 3000; only accepted spheres trigger the check.
        if (!simulator.attempt_single_insertion()) {
            continue;
        }
        ++accepted;
        const double recomputed = simulator.sphere_configuration->total_sphere_volume() / domain->volume;
        ASSERT_EQ(bits(simulator.statistics.packing_fraction_simulator), bits(recomputed)) << "sphere " << accepted;
    }
    // A new configuration after a reset starts the sum afresh.
    simulator.reset();
    while (!simulator.attempt_single_insertion()) {
    }
    // Checked after the first sphere of the new configuration, where the sum holds exactly one
    // volume.
    EXPECT_EQ(bits(simulator.statistics.packing_fraction_simulator),
              bits(simulator.sphere_configuration->total_sphere_volume() / domain->volume));
}

struct OverlapCase {
    const char* name;
    bool periodic;
    // 0.0 lets the engine size the cells; any other value fixes the cell size.
    double cell_size;
    // Copied into minimum_center_separation_addition, which widens every contact distance by this
    // amount.
    double separation;
    bool range_one_misses;  // whether a range-1 search is shown to miss overlaps here
};

class OverlapSearch : public ::testing::TestWithParam<OverlapCase> {};

// The engine's walk (own cell and nearest octant first, each cell once) must
// answer exactly like the listing form over the same range, and like a
// brute-force scan: the range grows with the overlap distance, so a
// separation addition or a small fixed cell cannot hide an overlap.
TEST_P(OverlapSearch, AgreesWithListingAndBruteForce) {
    // Worked numbers: the automatic cell is twice the largest radius (see AutomaticGridGrows...),
    // so with 0.7 drawn the cell is 1.4 and the widest contact 0.7 + 0.7 = 1.4 fits in one cell. A
    // 0.6 addition raises the contact to 2.0, and a fixed 0.35 cell spans four cells per 1.4, so
    // range 1 misses in both. A 20.0 cell covers the whole box.
    const OverlapCase c = GetParam();
    auto domain = make_box(12.0, 10.0, 11.0, c.periodic);
    auto options = seeded(3);
    options->spatial_grid_cell_size = c.cell_size;
    options->minimum_center_separation_addition = c.separation;
    auto sampler = std::make_shared<UniformChoiceSampler>(std::vector<double>{0.2, 0.45, 0.7});
    Simulator simulator(domain, sampler, options);
    // Runs insertions until 120 spheres are placed, counting acceptances rather than attempts.
    while (simulator.sphere_configuration->sphere_count() < 120) {
        simulator.attempt_single_insertion();
    }
    // A separate engine with its own seed supplies the queries, so the simulator's own random
    // sequence is not consumed by the probes.
    RandomEngine queries(99);
    int range_one_disagreements = 0;
    for (int i = 0; i < 20000; ++i) {
        const double radius = sampler->sample_radius(queries);
        const Vector3d position = domain->sample_uniform_position(queries, radius);
        const bool engine = simulator.overlaps_any_existing_sphere(position, radius);
        // Checks the engine against the listing form using the engine's own range, so the cell
        // walk order and the visit-once rule cannot change any answer.
        ASSERT_EQ(engine, listed_overlap(simulator, position, radius, simulator.neighbor_search_range(radius)));
        // The brute-force scan only measures periodic distances, so it is used as a reference only
        // when the box is periodic.
        if (domain->periodic) {
            ASSERT_EQ(engine, brute_force_overlap(simulator, position, radius));
        }
        // A bool converts to 0 or 1, so this counts the queries where a fixed range of 1 gives a
        // different answer.
        range_one_disagreements += engine != listed_overlap(simulator, position, radius, 1);
    }
    // Requires that range 1 misses overlaps in exactly the cases marked true. The marked cases
    // therefore really need the wider range, and the unmarked ones show that range 1 is enough.
    EXPECT_EQ(range_one_disagreements > 0, c.range_one_misses);
}

// The lambda uses each case's name as the test suffix, so the names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Engine, OverlapSearch,
    ::testing::Values(OverlapCase{"periodic_automatic", true, 0.0, 0.0, false},
                      OverlapCase{"walled_automatic", false, 0.0, 0.0, false},
                      OverlapCase{"periodic_separation", true, 0.0, 0.6, true},
                      OverlapCase{"walled_separation", false, 0.0, 0.6, true},
                      OverlapCase{"periodic_small_fixed_cell", true, 0.35, 0.0, true},
                      OverlapCase{"walled_small_fixed_cell", false, 0.35, 0.0, true},
                      OverlapCase{"periodic_cell_wider_than_box", true, 20.0, 0.0, false}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// Cube of 40 with radius 1: the automatic cell is 2 and the contact 1 + 1 = 2, so range 1
// suffices.
TEST(RsaEngine, SearchRangeIsOneWhereTheAutomaticCellCoversTheContact) {
    auto options = seeded(1);
    Simulator simulator(make_cube(40.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0}), options);
    // The first trial builds the grid with largest radius 1.0; neighbor_search_range needs that
    // grid.
    simulator.attempt_single_insertion();
    EXPECT_EQ(simulator.neighbor_search_range(1.0), 1);
    // The options object is shared with the simulator, so the new addition is seen without
    // rebuilding the grid.
    options->minimum_center_separation_addition = 0.5;  // reach 2.5 over cells of 2
    EXPECT_EQ(simulator.neighbor_search_range(1.0), 2);
    // A NaN addition gives range 1, the same as no addition at all.
    options->minimum_center_separation_addition = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(simulator.neighbor_search_range(1.0), 1);
}

struct StopCase {
    const char* name;
    // 0 ends the run before any trial, as in the no_attempts case.
    std::uint64_t maximum_attempts;
    std::uint64_t maximum_spheres;
    std::uint64_t maximum_consecutive_rejections;
    double target_packing_fraction;
    // Copied into enforce_radii_distribution.
    bool enforce;
    double box_length;
};

class StoppingCriteria : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppingCriteria, StopsWhereTheCriterionSaysAndKeepsTheCountersConsistent) {
    const StopCase c = GetParam();
    auto options = seeded(21);
    options->maximum_attempts = c.maximum_attempts;
    options->maximum_spheres = c.maximum_spheres;
    options->maximum_consecutive_rejections = c.maximum_consecutive_rejections;
    options->target_packing_fraction = c.target_packing_fraction;
    options->enforce_radii_distribution = c.enforce;
    auto domain = make_cube(c.box_length, true);
    Simulator simulator(domain, std::make_shared<UniformChoiceSampler>(std::vector<double>{0.5, 1.0}), options);
    const Result result = simulator.run();
    const Statistics& s = simulator.statistics;
    const SphereConfiguration& configuration = *simulator.sphere_configuration;

    // These counter identities must hold whichever rule stopped the run.
    EXPECT_EQ(s.attempted_insertions, s.accepted_insertions + s.rejected_insertions);
    EXPECT_EQ(s.sphere_count, configuration.sphere_count());
    EXPECT_EQ(s.accepted_insertions, configuration.sphere_count());
    // The Result shares the simulator's configuration pointer rather than holding a separate copy.
    EXPECT_EQ(result.sphere_configuration, simulator.sphere_configuration);
    EXPECT_GE(s.end_time, s.start_time);

    const std::string name = c.name;
    if (name == "no_attempts") {
        EXPECT_EQ(s.attempted_insertions, 0u);
        EXPECT_EQ(configuration.sphere_count(), 0u);
        EXPECT_EQ(s.radius_median, 0.0);
        EXPECT_EQ(s.radius_std, 0.0);
        EXPECT_EQ(s.packing_fraction_geometry, 0.0);
        // With nothing placed, the radius and geometry figures stay at 0.0, yet runtime is still
        // end minus start.
        EXPECT_EQ(s.total_runtime, s.end_time - s.start_time);
    } else if (name == "maximum_spheres") {
        EXPECT_EQ(configuration.sphere_count(), 5u);
    } else if (name == "fresh_radius_each_trial") {
        // Without enforcement every trial draws a new radius and counts as one attempt, so 10
        // allowed attempts give exactly 10 trials.
        EXPECT_EQ(s.attempted_insertions, 10u);
    } else if (name == "one_sphere_per_iteration") {
        // With enforcement, one iteration retries the same radius until it is placed. So 25
        // allowed attempts give 25 spheres, while attempted_insertions, which counts every trial,
        // exceeds 25.
        EXPECT_EQ(configuration.sphere_count(), 25u);
        EXPECT_GT(s.attempted_insertions, 25u);
    } else if (name == "target_fraction") {
        // Stopped at the first check after reaching the target; the last
        // sphere may overshoot it.
        EXPECT_GE(s.packing_fraction_simulator, 0.3);
        const double last = configuration.radii_values.back();
        // Removing the last sphere's volume must drop the fraction below the target. This shows
        // the run did not go on once the target was reached.
        EXPECT_LT((configuration.total_sphere_volume() - sphere_volume(last)) / domain->volume, 0.3);
    } else if (name == "consecutive_rejections") {
        // The run stops when the streak reaches the limit exactly, so the counter reads 50 and not
        // 51.
        EXPECT_EQ(s.consecutive_rejections, 50u);
    } else {
        FAIL() << "unknown case " << name;
    }
}

// Cases testing other rules leave maximum_spheres at 0 and the target at 0.0 and still stop by
// their own rule, so zero in these fields acts as no limit.
INSTANTIATE_TEST_SUITE_P(
    Engine, StoppingCriteria,
    ::testing::Values(StopCase{"no_attempts", 0, 0, 200000, 0.0, true, 20.0},
                      StopCase{"maximum_spheres", 2000000, 5, 200000, 0.0, true, 20.0},
                      StopCase{"fresh_radius_each_trial", 10, 0, 200000, 0.0, false, 4.0},
                      StopCase{"one_sphere_per_iteration", 25, 0, 200000, 0.0, true, 12.0},
                      StopCase{"target_fraction", 2000000, 0, 200000, 0.3, true, 15.0},
                      StopCase{"consecutive_rejections", 2000000, 0, 50, 0.0, false, 6.0}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The cycle gives radii 1, 3, 2, 4 in that order. In a 100-wide box these four are expected to be
// placed at their first trials.
TEST(RsaEngine, EndOfRunFiguresOfFourRadii) {
    auto options = seeded(2);
    options->maximum_spheres = 4;
    auto domain = make_cube(100.0, true);
    Simulator simulator(domain, std::make_shared<CycleSampler>(std::vector<double>{1.0, 3.0, 2.0, 4.0}), options);
    const Result result = simulator.run();
    const Statistics& s = result.statistics;
    EXPECT_EQ(s.sphere_count, 4u);
    // Sorted radii 1, 2, 3, 4: an even count takes the mean of the middle pair, (2 + 3) / 2 = 2.5.
    EXPECT_EQ(s.radius_median, 2.5);
    EXPECT_EQ(s.radius_mean, 2.5);
    // Population deviation: squared deviations 2.25, 0.25, 0.25 and 2.25 sum to 5, and 5 / 4 =
    // 1.25. A sample deviation would be sqrt(5/3).
    EXPECT_EQ(s.radius_std, std::sqrt(1.25));
    EXPECT_EQ(s.radius_min, 1.0);
    EXPECT_EQ(s.radius_max, 4.0);
    EXPECT_EQ(s.packing_fraction_geometry, simulator.sphere_configuration->total_sphere_volume() / domain->volume);
    // Four distinct radii give labels 0 to 3 from the cycle position, matching the sampler's class
    // count of 4.
    EXPECT_EQ(result.number_of_classes, 4u);
    EXPECT_EQ(simulator.sphere_configuration->class_index_values, (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST(RsaEngine, MedianIsTheMiddleOfTheSortedRadii) {
    // An odd and an even count test both branches of the median rule. The seed equals the count,
    // so the two runs also differ in their draws.
    for (const std::uint64_t count : {std::uint64_t{301}, std::uint64_t{302}}) {
        auto options = seeded(count);
        options->maximum_spheres = count;
        Simulator simulator(make_cube(40.0, true),
                            std::make_shared<UniformChoiceSampler>(std::vector<double>{0.3, 0.7, 0.45, 1.2, 0.9}),
                            options);
        simulator.run();
        std::vector<double> sorted = simulator.sphere_configuration->radii_values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t half = count / 2;
        // For 302: half = 151, so the median is (sorted[151] + sorted[150]) / 2. For 301 it is
        // sorted[150].
        const double expected = count % 2 == 1 ? sorted[half] : (sorted[half] + sorted[half - 1]) * 0.5;
        EXPECT_EQ(bits(simulator.statistics.radius_median), bits(expected)) << count;
    }
}

// The shortest side is 10, so radii up to 5.0 fit in the periodic box; 5.1 is rejected at every
// trial regardless of position.
TEST(RsaEngine, RadiusFitsAPeriodicBoxUpToHalfItsShortestSide) {
    Simulator simulator(make_box(10.0, 12.0, 14.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0}),
                        seeded(5));
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(simulator.attempt_single_insertion_with_radius(5.1));
    }
    // Each refused trial counts as a rejection and extends the streak.
    EXPECT_EQ(simulator.statistics.rejected_insertions, 20u);
    EXPECT_EQ(simulator.statistics.consecutive_rejections, 20u);
    EXPECT_TRUE(simulator.attempt_single_insertion_with_radius(5.0));
    // An acceptance sets the streak back to zero but leaves the totals as they were.
    EXPECT_EQ(simulator.statistics.consecutive_rejections, 0u);
    EXPECT_EQ(simulator.statistics.attempted_insertions, 21u);
}

TEST(RsaEngine, ErrorsOfTheBoxComeAtTheFirstTrial) {
    // A zero length is accepted at construction and fails when the grid is built.
    Simulator flat(make_box(10.0, 0.0, 10.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0}), seeded(1));
    // The box check comes after the attempt counter is raised, so the failed trial still counts as
    // one attempt and the grid stays unbuilt.
    expect_invalid_argument([&] { flat.attempt_single_insertion(); }, "Box lengths must be positive.");
    EXPECT_EQ(flat.statistics.attempted_insertions, 1u);
    EXPECT_FALSE(flat.grid_built);

    // Walled cube of side 1 with radius 0.5: the error comes from the first trial inside run.
    Simulator tight(make_cube(1.0, false), std::make_shared<CycleSampler>(std::vector<double>{0.5}), seeded(1));
    expect_invalid_argument([&] { tight.run(); }, "Margin is too large for the domain size.");
    EXPECT_EQ(tight.statistics.attempted_insertions, 1u);
    // end_time stays 0.0, so the exception left run before the end of the run was recorded.
    EXPECT_EQ(tight.statistics.end_time, 0.0);

    // A null sampler is refused by the constructor itself, before any trial.
    expect_invalid_argument([] { Simulator(make_cube(1.0, true), nullptr, seeded(1)); }, "radius_sampler must be valid.");
}

TEST(RsaEngine, TouchingSpheresDoNotOverlap) {
    for (const bool periodic : {true, false}) {
        Simulator simulator(make_cube(10.0, periodic), std::make_shared<CycleSampler>(std::vector<double>{1.0}), seeded(1));
        // A radius-1 sphere at the centre; the placed and largest radius are both 1, so the cell
        // is 2.
        place_by_hand(simulator, Vector3d{5.0, 5.0, 5.0}, 1.0, 1.0);
        // Centres 2 apart with radii 1 and 1 touch exactly, which is allowed; at 1.999 apart they
        // overlap.
        EXPECT_FALSE(simulator.overlaps_any_existing_sphere(Vector3d{7.0, 5.0, 5.0}, 1.0));
        EXPECT_TRUE(simulator.overlaps_any_existing_sphere(Vector3d{6.999, 5.0, 5.0}, 1.0));
    }
    // Through the periodic boundary: 0.5 and 9.5 are one apart.
    Simulator wrapped(make_cube(10.0, true), std::make_shared<CycleSampler>(std::vector<double>{0.5}), seeded(1));
    place_by_hand(wrapped, Vector3d{9.5, 5.0, 5.0}, 0.5, 0.5);
    // The minimum-image distance from 0.5 to 9.5 is 1, which equals 0.5 + 0.5, so the spheres
    // touch across the boundary; at 0.49 the distance is 0.99, which overlaps.
    EXPECT_FALSE(wrapped.overlaps_any_existing_sphere(Vector3d{0.5, 5.0, 5.0}, 0.5));
    EXPECT_TRUE(wrapped.overlaps_any_existing_sphere(Vector3d{0.49, 5.0, 5.0}, 0.5));
}

TEST(RsaEngine, AutomaticGridGrowsOnlyBeyondAQuarterAndFixedGridNever) {
    auto options = seeded(1);
    Simulator automatic(make_cube(50.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0}), options);
    EXPECT_FALSE(automatic.grid_built);
    // The automatic cell is twice the radius: 1.0 gives 2.0.
    automatic.rebuild_grid_if_needed(1.0);
    ASSERT_TRUE(automatic.grid_built);
    EXPECT_EQ(automatic.spatial_grid->cell_size, 2.0);
    // 1.25 is only 25% larger than 1.0, which is not beyond a quarter, so the grid is kept at 2.0.
    automatic.rebuild_grid_if_needed(1.25);
    EXPECT_EQ(automatic.spatial_grid->cell_size, 2.0);
    // 1.3 is 30% larger, so the grid is rebuilt with cell 2 × 1.3 = 2.6.
    automatic.rebuild_grid_if_needed(1.3);
    EXPECT_EQ(automatic.spatial_grid->cell_size, 2.6);
    // A smaller radius never shrinks the cell.
    automatic.rebuild_grid_if_needed(0.1);
    EXPECT_EQ(automatic.spatial_grid->cell_size, 2.6);
    automatic.reset();
    EXPECT_FALSE(automatic.grid_built);
    EXPECT_EQ(automatic.spatial_grid, nullptr);
    // After reset there is no grid. A NaN radius gives the smallest cell size, 1e-12, instead of a
    // NaN cell.
    automatic.rebuild_grid_if_needed(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(automatic.spatial_grid->cell_size, 1e-12);

    // Set before construction, so the fixed cell is in force from the first trial. maximum_spheres
    // below is set after construction and still reaches the run through the shared options.
    options->spatial_grid_cell_size = 0.7;
    Simulator fixed(make_cube(50.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0, 3.0}), options);
    options->maximum_spheres = 30;
    fixed.run();
    // A radius of 3.0 would call for a 6.0 automatic cell, yet the fixed 0.7 stays.
    EXPECT_EQ(fixed.spatial_grid->cell_size, 0.7);
}

TEST(RsaEngine, EqualSeedsGiveEqualPackingsAndResetContinuesTheSequence) {
    auto run_once = [](std::uint64_t seed) {
        auto options = seeded(seed);
        options->maximum_spheres = 200;
        auto simulator = std::make_unique<Simulator>(
            make_cube(15.0, true), std::make_shared<UniformChoiceSampler>(std::vector<double>{0.4, 0.9}), options);
        simulator->run();
        return simulator;
    };
    const auto a = run_once(77);
    const auto b = run_once(77);
    ASSERT_EQ(a->sphere_configuration->sphere_count(), 200u);
    for (std::size_t i = 0; i < 200; ++i) {
        // Only the x coordinate is compared bit for bit. With equal radii and attempt counts this
        // is enough to show the same draws.
        EXPECT_EQ(bits(a->sphere_configuration->center_positions[i].x),
                  bits(b->sphere_configuration->center_positions[i].x));
        EXPECT_EQ(a->sphere_configuration->radii_values[i], b->sphere_configuration->radii_values[i]);
    }
    EXPECT_EQ(a->statistics.attempted_insertions, b->statistics.attempted_insertions);

    // Seed 0 takes a fresh seed from the system at every construction.
    const auto c = run_once(0);
    const auto d = run_once(0);
    // Two system-seeded runs are expected to differ in their first centre.
    EXPECT_NE(c->sphere_configuration->center_positions[0].x, d->sphere_configuration->center_positions[0].x);

    // No reseeding at reset: the second run differs from the first.
    auto options = seeded(77);
    options->maximum_spheres = 200;
    Simulator simulator(make_cube(15.0, true), std::make_shared<UniformChoiceSampler>(std::vector<double>{0.4, 0.9}),
                        options);
    const Result first = simulator.run();
    const auto first_configuration = simulator.sphere_configuration;
    simulator.reset();
    // Reset installs a new configuration object. The earlier pointer keeps the old spheres alive
    // and unchanged.
    EXPECT_NE(simulator.sphere_configuration, first_configuration);
    EXPECT_EQ(simulator.statistics.attempted_insertions, 0u);
    simulator.run();
    // The engine is not reseeded, so the second run continues the random sequence and its first
    // centre differs.
    EXPECT_NE(simulator.sphere_configuration->center_positions[0].x, first_configuration->center_positions[0].x);
    // The first Result still points at the first 200-sphere configuration.
    EXPECT_EQ(first.sphere_configuration->sphere_count(), 200u);
}

TEST(RsaEngine, ResultSharesTheConfigurationUntilReset) {
    auto options = seeded(8);
    options->maximum_spheres = 10;
    Simulator simulator(make_cube(20.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0}), options);
    const Result first = simulator.run();
    EXPECT_EQ(first.statistics.sphere_count, 10u);
    options->maximum_spheres = 15;
    // A second run without reset continues the same configuration up to the new limit of 15
    // spheres.
    simulator.run();
    // The earlier Result shares the configuration, so it now sees 15 spheres, while its statistics
    // were taken at the end of the first run and still say 10.
    EXPECT_EQ(first.sphere_configuration->sphere_count(), 15u);
    EXPECT_EQ(first.statistics.sphere_count, 10u);
    simulator.reset();
    simulator.run();
    // After reset the new run fills a new configuration and the one shared with the earlier Result
    // stays at 15.
    EXPECT_EQ(first.sphere_configuration->sphere_count(), 15u);
}

TEST(RsaEngine, NegativeClassLabelFailsAfterTheLoopAndKeepsTheSpheres) {
    auto options = seeded(4);
    options->maximum_spheres = 3;
    // Every sphere gets the forced label -2.
    Simulator simulator(make_cube(20.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0}, -2, true),
                        options);
    try {
        simulator.run();
        FAIL() << "expected runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Radius sampler produced a negative class index.");
    }
    // The label check happens after the insertion loop, so all three spheres stay placed and
    // end_time is recorded before the error.
    EXPECT_EQ(simulator.sphere_configuration->sphere_count(), 3u);
    EXPECT_GT(simulator.statistics.end_time, 0.0);
}

TEST(RsaEngine, ClassCountIsTheLargerOfSamplerAndLabels) {
    auto options = seeded(4);
    options->maximum_spheres = 2;
    Simulator labelled(make_cube(20.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0}, 6, true),
                       options);
    // The forced label 6 needs classes 0 to 6, so 7 classes, more than the sampler's one.
    EXPECT_EQ(labelled.run().number_of_classes, 7u);
    // Three equal radii all get label 0 by the first-match rule, but the sampler reports 3
    // classes, and the larger count wins.
    Simulator wide(make_cube(20.0, true), std::make_shared<CycleSampler>(std::vector<double>{1.0, 1.0, 1.0}), options);
    EXPECT_EQ(wide.run().number_of_classes, 3u);
}

// Enforced radii without a rejection limit: a radius that no position can
// take ends the run instead of being retried forever.
TEST(RsaEngine, EnforcedRetriesEndWhenNoPositionIsLeft) {
    auto options = seeded(9);
    // With no rejection limit, the run relies on the no-room proof to end enforced retries.
    options->maximum_consecutive_rejections = 0;
    // Never fits the box: proved at the first check.
    Simulator too_large(make_cube(10.0, true), std::make_shared<CycleSampler>(std::vector<double>{6.0}), options);
    too_large.run();
    EXPECT_EQ(too_large.sphere_configuration->sphere_count(), 0u);
    // Radius 6 is over half of 10, so no trial fits; the run ends after exactly 2^20 attempts, the
    // first point at which the proof is tried.
    EXPECT_EQ(too_large.statistics.attempted_insertions, std::uint64_t{1} << 20);

    // Grown to saturation: the run stops once the last gap is closed.
    auto domain = make_cube(9.0, true);
    // Radius 1.5 in a periodic cube of side 9: retries go on until the proof shows no gap is left
    // for the radius.
    Simulator saturated(domain, std::make_shared<CycleSampler>(std::vector<double>{1.5}), options);
    saturated.run();
    const std::size_t count = saturated.sphere_configuration->sphere_count();
    EXPECT_GT(count, 3u);
    RandomEngine probe(5);
    for (int i = 0; i < 200000; ++i) {
        // A probe centre anywhere in the box (radius 0 imposes no margin) with radius 1.5 must
        // overlap an existing sphere, confirming saturation.
        ASSERT_TRUE(brute_force_overlap(saturated, domain->sample_uniform_position(probe, 0.0), 1.5));
    }
}

// Worked numbers: in a periodic cube of side 2, the farthest point from the centre is sqrt(3) ≈
// 1.732 away. Trial 0.75 gives contact 1.75, which covers it; trial 0.72 gives 1.72 and leaves the
// corners free. In the walled cube of side 4, r = 1 confines centres to [1, 3], at most 1.732 from
// the middle, within contact 2. For r = 0.5 the corners of [0.5, 3.5] lie about 2.6 away, beyond
// contact 1.0.
TEST(RsaEngine, FreeSpaceProofNeverClaimsAnOccupiedBoxWhenRoomIsLeft) {
    struct ProofCase {
        const char* name;
        bool periodic;
        double length;
        Vector3d center;
        double placed;
        double trial;
        bool no_room;
    };
    const ProofCase cases[] = {
        // Periodic cube of 2: the farthest point from the centre is sqrt(3) away.
        {"periodic_covered", true, 2.0, {1.0, 1.0, 1.0}, 1.0, 0.75, true},
        {"periodic_corner_left", true, 2.0, {1.0, 1.0, 1.0}, 1.0, 0.72, false},
        {"periodic_covered_across_the_boundary", true, 2.0, {0.05, 1.95, 0.0}, 1.0, 0.75, true},
        // Walled cube of 4 with one sphere in the middle: trial centres lie in [r, 4 - r].
        {"walled_covered", false, 4.0, {2.0, 2.0, 2.0}, 1.0, 1.0, true},
        {"walled_corner_left", false, 4.0, {2.0, 2.0, 2.0}, 0.5, 0.5, false},
    };
    for (const ProofCase& c : cases) {
        Simulator simulator(make_cube(c.length, c.periodic), std::make_shared<CycleSampler>(std::vector<double>{c.placed}),
                            seeded(1));
        // The grid is sized for the larger of the two radii, as it would be after both had been
        // sampled.
        place_by_hand(simulator, c.center, c.placed, std::max(c.placed, c.trial));
        // The proof must answer true only when the box is covered and false whenever room is left.
        EXPECT_EQ(simulator.no_position_left_for_radius(c.trial, std::uint64_t{1} << 26), c.no_room) << c.name;
    }
}

TEST(RsaEngine, FreeSpaceProofClosesWhenTheGapIsWiderThanThePeriodicBox) {
    // One sphere excludes the whole box; the proof must neither list images
    // many box lengths away nor give up on an infinite gap.
    for (const double addition : {1000.0, std::numeric_limits<double>::infinity()}) {
        auto options = seeded(3);
        options->maximum_consecutive_rejections = 0;
        options->minimum_center_separation_addition = addition;
        Simulator simulator(make_cube(10.0, true), std::make_shared<CycleSampler>(std::vector<double>{0.5}), options);
        place_by_hand(simulator, Vector3d{5.0, 5.0, 5.0}, 0.5, 0.5);
        // The call must finish and prove that no room is left.
        ASSERT_TRUE(simulator.no_position_left_for_radius(0.5, std::uint64_t{1} << 24)) << addition;

        simulator.reset();
        simulator.run();
        EXPECT_EQ(simulator.sphere_configuration->sphere_count(), 1u) << addition;
        // One sphere is placed at the first trial, then 2^20 rejected trials run before the proof
        // ends the run.
        EXPECT_EQ(simulator.statistics.attempted_insertions, 1 + (std::uint64_t{1} << 20)) << addition;
    }
}

TEST(RsaEngine, FreeSpaceProofAgreesWithSampling) {
    // Partly filled packings: whenever a sampled position is free, the proof
    // must not claim there is no room; for a radius too large for any gap
    // it must find the proof.
    for (const bool periodic : {true, false}) {
        auto domain = make_cube(8.0, periodic);
        auto options = seeded(periodic ? 31 : 32);
        // The partial packing stops after 20000 rejections in a row, so gaps of varied size
        // remain.
        options->maximum_consecutive_rejections = 20000;
        Simulator simulator(domain, std::make_shared<CycleSampler>(std::vector<double>{1.0}), options);
        simulator.run();
        for (const double trial : {0.05, 0.3, 1.0, 2.5}) {
            RandomEngine probe(17);
            bool found_free = false;
            for (int i = 0; i < 100000 && !found_free; ++i) {
                const Vector3d position = domain->sample_uniform_position(probe, trial);
                // A position counts as free only if it lies inside the walls (for walled boxes)
                // and overlaps nothing, the same rule a real trial uses.
                found_free = simulator.sphere_fits_inside_domain_if_walls(position, trial) &&
                             !simulator.overlaps_any_existing_sphere(position, trial);
            }
            const bool no_room = simulator.no_position_left_for_radius(trial, std::uint64_t{1} << 26);
            // Random search can only show room, never its absence, so the proof is checked against
            // it in one direction only.
            if (found_free) {
                EXPECT_FALSE(no_room) << "periodic=" << periodic << " trial=" << trial;
            }
            // A 2.5 radius is expected to fit no gap in this packing, so the proof must succeed.
            if (trial == 2.5) {
                EXPECT_TRUE(no_room) << "periodic=" << periodic;
            }
        }
    }
}

TEST(RsaEngine, FreeSpaceChecksLeaveARunThatEndsUnchanged) {
    // A tiny corner gap takes more than 2^21 trials to hit with this seed, so
    // the check runs twice, finds the gap each time and the retries go on exactly as without it.
    auto run_with = [](std::uint64_t rejection_limit) {
        auto options = seeded(6);
        options->maximum_spheres = 2;
        options->maximum_consecutive_rejections = rejection_limit;
        auto simulator = std::make_unique<Simulator>(make_cube(2.0, true),
                                                     std::make_shared<CycleSampler>(std::vector<double>{1.0, 0.7232}),
                                                     options);
        simulator->run();
        return simulator;
    };
    const auto checked = run_with(0);
    // The largest limit means consecutive rejections never end this run, so the two runs differ
    // only in whether the checks run.
    const auto unchecked = run_with(std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(checked->sphere_configuration->sphere_count(), 2u);
    EXPECT_GT(checked->statistics.attempted_insertions, (std::uint64_t{1} << 21) + 2);
    // Equal attempt counts and the same second centre bit for bit show that the checks drew
    // nothing from the random engine and changed no state the retries use.
    EXPECT_EQ(checked->statistics.attempted_insertions, unchecked->statistics.attempted_insertions);
    EXPECT_EQ(bits(checked->sphere_configuration->center_positions[1].x),
              bits(unchecked->sphere_configuration->center_positions[1].x));
}

TEST(StatisticsReport, PrintsTheTwoColumnTableOnStandardOutput) {
    Statistics zero;
    ::testing::internal::CaptureStdout();
    // Default statistics print as zeros in the same layout.
    zero.print();
    const std::string zero_table = ::testing::internal::GetCapturedStdout();
    // The label column is 32 characters wide and the value column 17; rows pad values on the left
    // to width 15 plus borders.
    const std::string border = "+--------------------------------+-----------------+\n";
    EXPECT_EQ(zero_table, border +
                              "| sphere count                   |               0 |\n"
                              "| packing fraction geometry      |        0.000000 |\n"
                              "| packing fraction simulator     |        0.000000 |\n"
                              "| attempted insertions           |               0 |\n"
                              "| accepted insertions            |               0 |\n"
                              "| rejected insertions            |               0 |\n"
                              "| consecutive rejections         |               0 |\n"
                              "| radius min                     |        0.000000 |\n"
                              "| radius max                     |        0.000000 |\n"
                              "| radius mean                    |        0.000000 |\n"
                              "| radius median                  |        0.000000 |\n"
                              "| radius std                     |        0.000000 |\n"
                              "| total_runtime [seconds]        |        0.000000 |\n" +
                              border + "\n");

    Statistics filled;
    filled.sphere_count = 12;
    filled.packing_fraction_geometry = 0.123456789;
    filled.packing_fraction_simulator = 0.25;
    filled.attempted_insertions = 100;
    filled.accepted_insertions = 12;
    filled.rejected_insertions = 88;
    filled.consecutive_rejections = 7;
    filled.radius_min = 2.5e-7;  // a quarter micrometre: below six decimals
    filled.radius_max = 1.5;
    // Printed in fixed notation with six decimals, it is longer than the column, so the row grows
    // instead of being cut.
    filled.radius_mean = 1e20;  // wider than the column
    filled.radius_median = 0.00025;
    filled.radius_std = 2.0;
    filled.total_runtime = 1.5;
    filled.start_time = 5.0;
    filled.end_time = 6.5;
    // Whatever the caller left on the stream, the rows pad with blanks; the
    // value's right justification stays set afterwards, the caller's fill
    // character comes back.
    std::cout << std::left;
    // fill returns the previous fill character, which is kept so it can be put back below.
    const char caller_fill = std::cout.fill('*');
    ::testing::internal::CaptureStdout();
    filled.print();
    const std::string filled_table = ::testing::internal::GetCapturedStdout();
    // print leaves the adjust field set to right, overriding the caller's left.
    EXPECT_EQ(std::cout.flags() & std::ios::adjustfield, std::ios::right);
    // Putting the caller's original fill back returns the current one; '*' shows that print
    // restored the fill it found.
    EXPECT_EQ(std::cout.fill(caller_fill), '*');
    EXPECT_EQ(filled_table,
              border +
                  "| sphere count                   |              12 |\n"
                  "| packing fraction geometry      |        0.123457 |\n"
                  "| packing fraction simulator     |        0.250000 |\n"
                  "| attempted insertions           |             100 |\n"
                  "| accepted insertions            |              12 |\n"
                  "| rejected insertions            |              88 |\n"
                  "| consecutive rejections         |               7 |\n"
                  "| radius min                     |        0.000000 |\n"
                  "| radius max                     |        1.500000 |\n"
                  "| radius mean                    | 100000000000000000000.000000 |\n"
                  "| radius median                  |        0.000250 |\n"
                  "| radius std                     |        2.000000 |\n"
                  "| total_runtime [seconds]        |        1.500000 |\n" +
                  border + "\n");
}


// A run saved between two runs continues in a fresh engine, built on its own
// sampler and options, draw for draw as the first engine goes on.
TEST(RsaCheckpoint, RestoredEngineContinuesBitForBit) {
    // The first engine runs, its state is saved, and it then runs again. The second engine
    // restores the saved state and runs the same number of attempts.
    const auto domain = make_cube(14.0, true);
    const auto options = seeded(31);
    options->maximum_attempts = 120;
    const std::vector<double> radii{0.5, 0.7, 0.9};
    Simulator first(domain, std::make_shared<UniformChoiceSampler>(radii), options);
    first.run();
    const SphereConfiguration saved_configuration = *first.sphere_configuration;
    const Statistics saved_statistics = first.statistics;
    // The engine state is held as text, which restore_checkpoint parses.
    const std::string saved_engine = random_engine_state(first.random_engine);
    const double saved_largest = first.largest_sampled_radius;
    first.run();

    // The different seed means any match can only come from the restored engine state, not from
    // seeding.
    Simulator second(domain, std::make_shared<UniformChoiceSampler>(radii), seeded(999));
    // Set to the same attempt limit as the first engine, so that both runs stop at the same place.
    second.options->maximum_attempts = 120;
    second.restore_checkpoint(saved_configuration, saved_statistics, saved_largest, saved_engine);
    second.run();
    const auto& expected = *first.sphere_configuration;
    const auto& got = *second.sphere_configuration;
    ASSERT_EQ(got.center_positions.size(), expected.center_positions.size());
    for (std::size_t i = 0; i < got.center_positions.size(); ++i) {
        // memcmp compares the raw bytes of each centre, so any rounding difference fails.
        ASSERT_EQ(std::memcmp(&got.center_positions[i], &expected.center_positions[i], sizeof(Vector3d)), 0) << i;
    }
    EXPECT_EQ(got.class_index_values, expected.class_index_values);
    EXPECT_EQ(second.statistics.attempted_insertions, first.statistics.attempted_insertions);
    // The running packing fraction must also match to the bit, so it has been restored without
    // recomputation.
    EXPECT_EQ(std::memcmp(&second.statistics.packing_fraction_simulator, &first.statistics.packing_fraction_simulator,
                          sizeof(double)),
              0);
}

TEST(RsaCheckpoint, RefusedStatesLeaveTheEngineUnchanged) {
    // Walled cube of side 10 with radius 0.5: centres must lie in [0.5, 9.5].
    const auto domain = make_cube(10.0, false);
    const auto sampler = std::make_shared<UniformChoiceSampler>(std::vector<double>{0.5});
    Simulator source(domain, sampler, seeded(5));
    source.options->maximum_attempts = 20;
    source.run();
    const std::string engine = random_engine_state(source.random_engine);
    struct Case {
        const char* name;
        std::function<void(SphereConfiguration&, Statistics&, std::string&)> damage;
        const char* message;
    };
    // Each case spoils one part of a good checkpoint. The overlap case sets the second centre
    // equal to the first, and the wall case puts a 0.5 sphere at x = 0.1.
    const std::vector<Case> cases = {
        {"engine text", [](auto&, auto&, std::string& text) { text = "12 13"; },
         "random engine state is not valid."},
        {"trailing text", [](auto&, auto&, std::string& text) { text += " 7"; }, "random engine state is not valid."},
        {"sphere count", [](auto&, Statistics& statistics, auto&) { statistics.sphere_count += 1; },
         "checkpoint statistics must count the checkpoint's spheres."},
        {"overlap",
         [](SphereConfiguration& c, auto&, auto&) { c.center_positions[1] = c.center_positions[0]; },
         "checkpoint contains overlapping spheres."},
        {"outside the walls",
         [](SphereConfiguration& c, auto&, auto&) { c.center_positions[0].x = 0.1; },
         "checkpoint contains a sphere outside the domain."},
        {"fraction",
         [](auto&, Statistics& statistics, auto&) { statistics.packing_fraction_simulator *= 2.0; },
         "checkpoint statistics do not match its spheres."},
    };
    for (const Case& c : cases) {
        SphereConfiguration configuration = *source.sphere_configuration;
        Statistics statistics = source.statistics;
        std::string text = engine;
        c.damage(configuration, statistics, text);
        // A fresh target each time, so one refused case cannot affect the next.
        Simulator target(domain, sampler, seeded(6));
        const auto before = target.sphere_configuration;
        const std::string engine_before = random_engine_state(target.random_engine);
        try {
            // Largest radius 0.5 matches the only radius the sampler draws.
            target.restore_checkpoint(configuration, statistics, 0.5, text);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
        // The same configuration pointer and the same engine text after a refusal show that
        // restore_checkpoint checks everything before changing anything.
        EXPECT_EQ(target.sphere_configuration, before) << c.name;
        EXPECT_EQ(random_engine_state(target.random_engine), engine_before) << c.name;
    }
}

}  // namespace
}  // namespace morvane
