/*
 * Tests a saturation run that fills a box with spheres through the simulator, first by uniform
 * trials and then by a voxel phase, until no sphere of a chosen saturation radius fits anywhere.
 * Each test builds a fresh simulator from a PackingSetup, with a sampler that picks equally among
 * the setup's radii. The final packing is then checked by code that reads only the sphere data: a
 * brute-force fit test over periodic images, a dense lattice of probe points, and a pairwise
 * overlap and wall check. Other tests compare flattened run state across sliced, interrupted and
 * uninterrupted runs. They also cover the kinetics clock, engine reset and argument errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "saturation_run.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_box;

// One of a few radii with equal weights, drawn through the engine.
class UniformChoiceSampler final : public RadiusSampler {
public:
    // Base classes are built before members, so radii.size() is read from the parameter before it
    // is moved into radii_.
    explicit UniformChoiceSampler(std::vector<double> radii) : RadiusSampler(radii.size()), radii_(std::move(radii)) {}
    double sample_radius(RandomEngine& engine) override {
        // With a single radius no number is drawn from the engine, so a one-radius setup spends
        // the engine only on positions. Otherwise an index below the count is drawn.
        return radii_.size() == 1 ? radii_[0] : radii_[uniform_integer_below(engine, radii_.size())];
    }
    double maximum_radius() override { return *std::max_element(radii_.begin(), radii_.end()); }
    // This uses exact double equality. A radius not in the list gives radii_.size(), one past the
    // last class, because std::find returns end.
    std::int32_t class_index_of(double radius) override {
        return static_cast<std::int32_t>(std::find(radii_.begin(), radii_.end(), radius) - radii_.begin());
    }

private:
    std::vector<double> radii_;
};

// lx, ly and lz are the box lengths. separation is added to every contact distance, padding keeps
// centres off the walls of a walled box, and enforce is passed straight into the options.
struct PackingSetup {
    const char* name;
    double lx, ly, lz;
    bool periodic;
    std::vector<double> radii;
    double separation;
    double padding;
    bool enforce;
};

// Each call makes its own Options and sampler, so two simulators built from the same setup and
// seed are independent yet draw the same sequence. Several tests compare such pairs.
std::shared_ptr<Simulator> make_simulator(const PackingSetup& setup, std::uint64_t seed) {
    auto options = std::make_shared<Options>();
    options->random_seed = seed;
    options->minimum_center_separation_addition = setup.separation;
    options->containment_padding = setup.padding;
    options->enforce_radii_distribution = setup.enforce;
    return std::make_shared<Simulator>(make_box(setup.lx, setup.ly, setup.lz, setup.periodic),
                                       std::make_shared<UniformChoiceSampler>(setup.radii), options);
}

// The result serves as the saturation radius in most tests. It dereferences the minimum, so radii
// must not be empty.
double smallest(const PackingSetup& setup) { return *std::min_element(setup.radii.begin(), setup.radii.end()); }

// Whether a sphere of this radius fits at the point: every periodic image of
// every sphere tested, nothing shared with the engine but the data.
bool fits_by_brute_force(const Simulator& simulator, const PackingSetup& setup, const Vector3d& point, double radius) {
    const auto& configuration = *simulator.sphere_configuration;
    const double lengths[3] = {setup.lx, setup.ly, setup.lz};
    // A periodic box tests offsets of -1, 0 and +1 box length on each axis, which makes 27 images
    // per sphere. A walled box tests only the sphere itself.
    const int images = setup.periodic ? 1 : 0;
    for (std::size_t j = 0; j < configuration.radii_values.size(); ++j) {
        const Vector3d& c = configuration.center_positions[j];
        // Centres closer than this overlap, for example 0.4 + 0.4 + 0.3 = 1.1 in
        // periodic_separation.
        const double contact = configuration.radii_values[j] + radius + setup.separation;
        for (int sx = -images; sx <= images; ++sx) {
            for (int sy = -images; sy <= images; ++sy) {
                for (int sz = -images; sz <= images; ++sz) {
                    const double dx = point.x - (c.x + sx * lengths[0]);
                    const double dy = point.y - (c.y + sy * lengths[1]);
                    const double dz = point.z - (c.z + sz * lengths[2]);
                    // The comparison is strict, so a sphere exactly touching another still counts
                    // as fitting.
                    if (dx * dx + dy * dy + dz * dz < contact * contact) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

// Points of a regular lattice over the region of possible centres of the
// smallest radius where such a sphere would still fit.
std::size_t free_lattice_points(const Simulator& simulator, const PackingSetup& setup, int per_axis) {
    const double radius = smallest(setup);
    // For walled_with_padding the margin is 0.1 + 0.6 = 0.7, so x runs from 0.7 to 3.3 on the 4.0
    // axis. A periodic box uses the whole length, and both 0 and L are probed.
    const double margin = setup.periodic ? 0.0 : setup.padding + radius;
    const double lengths[3] = {setup.lx, setup.ly, setup.lz};
    std::size_t free_points = 0;
    for (int i = 0; i <= per_axis; ++i) {
        for (int j = 0; j <= per_axis; ++j) {
            for (int k = 0; k <= per_axis; ++k) {
                const int index[3] = {i, j, k};
                double coordinate[3];
                for (int axis = 0; axis < 3; ++axis) {
                    // Each axis has per_axis + 1 points, so 48 gives 49³ = 117649 probes, every
                    // one checked by brute force.
                    coordinate[axis] = margin + (lengths[axis] - 2 * margin) * index[axis] / per_axis;
                }
                // The bool adds as 0 or 1, so the total is the number of probes where the smallest
                // sphere still fits.
                free_points += fits_by_brute_force(simulator, setup, {coordinate[0], coordinate[1], coordinate[2]},
                                                   radius);
            }
        }
    }
    return free_points;
}

// For walled boxes every centre must also keep its own radius plus padding from each wall. For
// each pair, the distance must reach the contact distance.
void expect_no_overlap(const Simulator& simulator, const PackingSetup& setup) {
    const auto& configuration = *simulator.sphere_configuration;
    const double lengths[3] = {setup.lx, setup.ly, setup.lz};
    for (std::size_t i = 0; i < configuration.radii_values.size(); ++i) {
        const Vector3d& a = configuration.center_positions[i];
        if (!setup.periodic) {
            const double margin = configuration.radii_values[i] + setup.padding;
            EXPECT_TRUE(a.x >= margin && a.y >= margin && a.z >= margin && a.x <= lengths[0] - margin &&
                        a.y <= lengths[1] - margin && a.z <= lengths[2] - margin);
        }
        for (std::size_t j = i + 1; j < configuration.radii_values.size(); ++j) {
            const Vector3d& b = configuration.center_positions[j];
            double d[3] = {a.x - b.x, a.y - b.y, a.z - b.z};
            double squared = 0.0;
            for (int axis = 0; axis < 3; ++axis) {
                if (setup.periodic) {
                    // This is the minimum-image distance. With L = 3 and d = 2.6, round(0.867) = 1
                    // and d becomes -0.4.
                    d[axis] -= lengths[axis] * std::round(d[axis] / lengths[axis]);
                }
                squared += d[axis] * d[axis];
            }
            const double contact = configuration.radii_values[i] + configuration.radii_values[j] + setup.separation;
            // A relative slack of 1e-12 lets pairs placed exactly at contact pass despite
            // rounding.
            EXPECT_GE(std::sqrt(squared), contact * (1 - 1e-12)) << i << " " << j;
        }
    }
}

// Other tests pick entries by position: 0 periodic_cube, 1 periodic_slab, 2 walled_with_padding, 5
// two_radii and 6 two_radii_walled_enforced. Reordering the list changes what they test.
const std::vector<PackingSetup>& tiny_boxes() {
    static const std::vector<PackingSetup> setups = {
        {"periodic_cube", 3.0, 3.0, 3.0, true, {0.5}, 0.0, 0.0, true},
        {"periodic_slab", 5.0, 3.0, 2.2, true, {0.45}, 0.0, 0.0, false},
        {"walled_with_padding", 4.0, 3.0, 3.5, false, {0.6}, 0.0, 0.1, true},
        {"periodic_separation", 3.5, 3.5, 3.5, true, {0.4}, 0.3, 0.0, true},
        {"radius_near_half_box", 2.0, 2.0, 2.0, true, {0.9}, 0.0, 0.0, true},
        {"two_radii", 3.5, 3.5, 3.5, true, {0.35, 0.6}, 0.0, 0.0, false},
        {"two_radii_walled_enforced", 4.0, 4.0, 4.0, false, {0.3, 0.5}, 0.0, 0.0, true},
    };
    return setups;
}

class TinyBoxSaturation : public ::testing::TestWithParam<PackingSetup> {};

// The proof is checked by a dense lattice of points, tested against every
// periodic image of every sphere.
TEST_P(TinyBoxSaturation, ProvedAndConfirmedByExhaustiveSearch) {
    const PackingSetup setup = GetParam();
    // Each setup is run with three seeds, each on a fresh simulator.
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        auto simulator = make_simulator(setup, seed);
        SaturationSettings settings;
        settings.uniform_phase_rejections = 20;
        SaturationRun run(simulator, smallest(setup), settings);
        // Advancing one trial at a time stops exactly when the uniform phase ends, so the final
        // advance(0) starts the voxel phase on its own.
        while (run.phase() == SaturationPhase::uniform) {
            run.advance(1);
        }
        // advance(0) is used throughout this file to run to the end, and its result is asserted
        // true.
        ASSERT_TRUE(run.advance(0));
        ASSERT_TRUE(run.saturated()) << "seed " << seed;
        EXPECT_EQ(run.voxel_count(), 0u);
        EXPECT_EQ(run.remaining_volume(), 0.0);
        // The lattice cannot prove saturation, but any free probe contradicts the run's claim.
        EXPECT_EQ(free_lattice_points(*simulator, setup, 48), 0u) << "seed " << seed;
        expect_no_overlap(*simulator, setup);
        // Statistics count every trial, in both phases.
        const Statistics& statistics = simulator->statistics;
        EXPECT_EQ(statistics.attempted_insertions, run.trials());
        EXPECT_EQ(statistics.accepted_insertions, simulator->sphere_configuration->radii_values.size());
        EXPECT_EQ(statistics.accepted_insertions + statistics.rejected_insertions, statistics.attempted_insertions);
    }
}

INSTANTIATE_TEST_SUITE_P(Saturation, TinyBoxSaturation, ::testing::ValuesIn(tiny_boxes()),
                         [](const auto& info) { return std::string(info.param.name); });

// The lattice search can see a packing that is not saturated: it finds room
// in those the uniform phase leaves.
TEST(Saturation, ExhaustiveSearchFindsRoomAfterTheUniformPhase) {
    // Seed 1 on these three setups must leave room after the uniform phase, which shows the
    // lattice check in the main test can detect an unsaturated packing.
    for (const PackingSetup& setup : {tiny_boxes()[0], tiny_boxes()[2], tiny_boxes()[5]}) {
        auto simulator = make_simulator(setup, 1);
        SaturationSettings settings;
        settings.uniform_phase_rejections = 20;
        SaturationRun run(simulator, smallest(setup), settings);
        while (run.phase() == SaturationPhase::uniform) {
            run.advance(1);
        }
        EXPECT_GT(free_lattice_points(*simulator, setup, 48), 0u) << setup.name;
    }
}

// Positions, radii, every kinetics point and both trial counters are flattened into one vector of
// doubles. A single EXPECT_EQ then compares two runs exactly, so any difference in the draws shows
// up. The counters convert exactly while they stay below 2^53.
std::vector<double> flat_state(const Simulator& simulator, const SaturationRun& run) {
    std::vector<double> state;
    for (const Vector3d& p : simulator.sphere_configuration->center_positions) {
        state.insert(state.end(), {p.x, p.y, p.z});
    }
    const auto& radii = simulator.sphere_configuration->radii_values;
    state.insert(state.end(), radii.begin(), radii.end());
    for (const KineticsPoint& point : run.kinetics()) {
        state.insert(state.end(), {point.equivalent_trials, point.time, static_cast<double>(point.sphere_count),
                                   point.packing_fraction});
    }
    state.push_back(static_cast<double>(simulator.statistics.attempted_insertions));
    state.push_back(static_cast<double>(run.trials()));
    return state;
}

// Slices of any size give exactly the packing and kinetics of one
// uninterrupted run.
TEST(Saturation, SlicesEqualOneRun) {
    for (const PackingSetup& setup : {tiny_boxes()[0], tiny_boxes()[5], tiny_boxes()[6]}) {
        auto reference_simulator = make_simulator(setup, 5);
        SaturationSettings settings;
        // The same settings object is reused for the reference and every sliced run, so only the
        // slice size differs.
        settings.uniform_phase_rejections = 50;
        SaturationRun reference(reference_simulator, smallest(setup), settings);
        ASSERT_TRUE(reference.advance(0));
        const std::vector<double> expected = flat_state(*reference_simulator, reference);

        // Slices of 1 and 7 end inside both phases many times, while 1000 covers larger steps.
        for (std::uint64_t slice : {1u, 7u, 1000u}) {
            auto simulator = make_simulator(setup, 5);
            SaturationRun run(simulator, smallest(setup), settings);
            std::uint64_t calls = 0;
            while (!run.advance(slice)) {
                // This caps the loop at 1e8 calls, so a run that never reports completion fails
                // instead of hanging.
                ASSERT_LT(++calls, 100000000u);
            }
            EXPECT_EQ(flat_state(*simulator, run), expected) << setup.name << " slice " << slice;
        }

    }
}

// An interrupt check that throws now and then stops the run, which resumes
// where it stopped: the result is that of one uninterrupted run.
TEST(Saturation, InterruptedRunResumesExactly) {
    const PackingSetup setup{"larger_cube", 9.0, 9.0, 9.0, true, {0.5, 0.7}, 0.0, 0.0, false};
    auto reference_simulator = make_simulator(setup, 8);
    // The reference uses default settings, with no interrupt check installed.
    SaturationRun reference(reference_simulator, 0.5);
    ASSERT_TRUE(reference.advance(0));

    auto simulator = make_simulator(setup, 8);
    SaturationSettings settings;
    // A low work amount between interrupt checks makes the check run often, so both phases see it.
    settings.work_between_interrupt_checks = 500;
    SaturationRun run(simulator, 0.5, settings);
    // Interruptions at checks spread over both phases (a division of the
    // voxels that was cut short is redone from its start, so some checks
    // must pass).
    static int checks = 0;
    static int interruptions = 0;
    checks = 0;
    interruptions = 0;
    installed_interrupt_check() = [] {
        ++checks;
        // The check throws at checks 2 and 5, then at 40, 80 and so on. The checks in between
        // pass, which lets cut-short work finish.
        if (checks == 2 || checks == 5 || checks % 40 == 0) {
            ++interruptions;
            throw std::runtime_error("interrupted");
        }
    };
    // Each throw leaves advance early. Calling it again resumes the same run, until it reports
    // completion.
    for (;;) {
        try {
            if (run.advance(0)) {
                break;
            }
        } catch (const std::runtime_error&) {
        }
    }
    // The check is removed so it cannot fire in later tests that share the global.
    installed_interrupt_check() = nullptr;
    EXPECT_GT(interruptions, 1);
    EXPECT_TRUE(run.saturated());
    EXPECT_EQ(flat_state(*simulator, run), flat_state(*reference_simulator, reference));
}

// Until the voxels take over, the packing is the engine's own run, draw for
// draw: its spheres are the first spheres of a plain run with the same seed.
TEST(Saturation, UniformPhaseIsThePlainRun) {
    for (const PackingSetup& setup : {tiny_boxes()[0], tiny_boxes()[1], tiny_boxes()[5], tiny_boxes()[6]}) {
        auto simulator = make_simulator(setup, 9);
        SaturationSettings settings;
        settings.uniform_phase_rejections = 200;
        SaturationRun run(simulator, smallest(setup), settings);
        while (run.phase() == SaturationPhase::uniform) {
            run.advance(1);
        }
        // The configuration is copied before the plain run, so the comparison does not depend on
        // the first simulator.
        const SphereConfiguration saturated_prefix = *simulator->sphere_configuration;
        ASSERT_GT(saturated_prefix.radii_values.size(), 3u);

        auto plain = make_simulator(setup, 9);
        plain->options->maximum_consecutive_rejections = 0;
        plain->options->maximum_attempts = ~std::uint64_t{0};
        // The plain run's sphere limit is the prefix size and its attempt limit is the largest
        // uint64, so its configuration has as many spheres as the prefix.
        plain->options->maximum_spheres = saturated_prefix.radii_values.size();
        plain->run();
        const SphereConfiguration& expected = *plain->sphere_configuration;
        ASSERT_EQ(expected.radii_values, saturated_prefix.radii_values) << setup.name;
        for (std::size_t i = 0; i < expected.center_positions.size(); ++i) {
            const Vector3d& a = expected.center_positions[i];
            const Vector3d& b = saturated_prefix.center_positions[i];
            // Coordinates are compared with == rather than a tolerance, because the claim is
            // draw-for-draw equality.
            ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z) << setup.name << " sphere " << i;
        }
    }
}

TEST(Saturation, KineticsAdvanceOnALogarithmicClock) {
    auto simulator = make_simulator(tiny_boxes()[0], 4);
    SaturationRun run(simulator, 0.5);
    ASSERT_TRUE(run.advance(0));
    const auto& points = run.kinetics();
    ASSERT_GT(points.size(), 10u);
    // periodic_cube has volume 3³ = 27. One sphere of radius 0.5 has volume about 0.5236, so time
    // is about 0.01939 per equivalent trial.
    const double sphere_volume_over_box = sphere_volume(0.5) / 27.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_DOUBLE_EQ(points[i].time, points[i].equivalent_trials * sphere_volume_over_box);
        if (i == 0) {
            continue;
        }
        EXPECT_GE(points[i].sphere_count, points[i - 1].sphere_count);
        // One point per tenth of a decade crossed, the last one excepted.
        if (i + 1 < points.size()) {
            // floor(10·log10 t) must grow between points. For t = 1.0 it is 0 and for t = 1.3 it
            // is 1, so at most one point falls between 1 and 10^0.1 ≈ 1.259.
            EXPECT_GT(std::floor(10.0 * std::log10(points[i].time)), std::floor(10.0 * std::log10(points[i - 1].time)));
        }
    }
    EXPECT_EQ(points.back().sphere_count, simulator->sphere_configuration->radii_values.size());
    // The last point is taken at the end of the run, with its full count and trial total.
    EXPECT_EQ(points.back().equivalent_trials, run.equivalent_trials());
    // Voxel trials stand for many uniform trials.
    EXPECT_GT(run.equivalent_trials(), 10.0 * static_cast<double>(run.trials()));
}

TEST(Saturation, ResetOfTheEngineStartsAFreshRun) {
    auto simulator = make_simulator(tiny_boxes()[0], 6);
    SaturationRun run(simulator, 0.5);
    ASSERT_TRUE(run.advance(0));
    // Resetting the engine after a finished run makes the run start over: it returns to the
    // uniform phase and counts trials from zero, so five trials give trials() == 5.
    simulator->reset();
    EXPECT_FALSE(run.advance(5));
    EXPECT_EQ(run.phase(), SaturationPhase::uniform);
    EXPECT_EQ(run.trials(), 5u);
    ASSERT_TRUE(run.advance(0));
    EXPECT_TRUE(run.saturated());
}

TEST(Saturation, NoRoomAtAllIsSaturatedAtOnce) {
    // A radius above half the periodic box fits nowhere.
    auto simulator = make_simulator({"too_wide", 2.0, 2.0, 2.0, true, {1.1}, 0.0, 0.0, true}, 1);
    SaturationSettings settings;
    // Only three rejections are allowed, so the uniform phase ends quickly and the voxel phase
    // must find nothing.
    settings.uniform_phase_rejections = 3;
    SaturationRun run(simulator, 1.1, settings);
    ASSERT_TRUE(run.advance(0));
    EXPECT_TRUE(run.saturated());
    // No sphere is ever placed, yet the run still reports saturation.
    EXPECT_EQ(simulator->sphere_configuration->radii_values.size(), 0u);
}

TEST(Saturation, Errors) {
    auto simulator = make_simulator(tiny_boxes()[5], 1);
    // Zero, negative, NaN and infinite saturation radii each throw invalid_argument at
    // construction.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(SaturationRun(simulator, bad), std::invalid_argument);
    }
    EXPECT_THROW(SaturationRun(nullptr, 1.0), std::invalid_argument);
    SaturationSettings no_trials;
    no_trials.trials_per_voxel = 0.0;
    // A trials_per_voxel of zero is refused at construction too.
    EXPECT_THROW(SaturationRun(simulator, 0.35, no_trials), std::invalid_argument);

    // A saturation radius above a radius the sampler draws would leave room
    // for that radius outside the voxels: refused at the first such trial.
    SaturationSettings quick;
    quick.uniform_phase_rejections = 5;
    // two_radii draws 0.35 and 0.6, so a saturation radius of 0.6 is above one drawn radius. The
    // error comes from advance, not from the constructor.
    SaturationRun too_large(simulator, 0.6, quick);
    try {
        too_large.advance(0);
        ADD_FAILURE() << "expected runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "A trial radius is smaller than the saturation radius.");
    }

    // A walled box 1.0 wide with radius 0.5 leaves 1.0 - 2·0.5 = 0 of room along x. Construction
    // succeeds, and advance throws invalid_argument.
    auto walled = make_simulator({"narrow", 1.0, 3.0, 3.0, false, {0.5}, 0.0, 0.0, true}, 1);
    SaturationRun narrow(walled, 0.5);
    EXPECT_THROW(narrow.advance(0), std::invalid_argument);
}

}  // namespace
}  // namespace morvane
