/*
 * Runs the isobaric simulator, which mixes sphere displacements with volume moves at a set
 * pressure, on three boxes. After every sweep it checks that no pair overlaps, every centre lies
 * inside the box, and the box keeps its shape. It then requires that a run cut into slices, and a
 * run restored from a checkpoint into a fresh simulator with another seed, both end bit for bit
 * where one unbroken run does. A second test pins the constructor's refusal messages and requires
 * that a refused checkpoint leaves the simulator continuing exactly like an untouched copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "isobaric_simulator.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::lattice;
using test_support::make_box;

struct Case {
    std::string name;
    double lengths[3];
    int per_axis;
    std::vector<double> radii;
    // Pressure over kT, in units of the first radius cubed.
    double beta_pressure;
    // Bound on the logarithm of the volume change of one volume move; the constructor refuses zero
    // and values above ln 2.
    double log_volume_change;
};

// Lets GoogleTest print a case by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* stream) { *stream << c.name; }

std::shared_ptr<IsobaricOptions> options_for(const Case& c, std::uint64_t seed) {
    auto options = std::make_shared<IsobaricOptions>();
    options->random_seed = seed;
    // The step bound and the pressure scale with the first radius. For rectangular_mixture, r =
    // 0.5 gives steps up to 0.05 and beta_pressure 20 / 0.125 = 160.
    options->maximum_displacement = 0.1 * c.radii[0];
    options->beta_pressure = c.beta_pressure / std::pow(c.radii[0], 3);
    options->maximum_log_volume_change = c.log_volume_change;
    // Two volume moves per sweep make 300 sweeps give the 600 attempted volume moves checked
    // below.
    options->volume_moves_per_sweep = 2;
    return options;
}

// Byte comparison: unlike ==, it tells 0.0 from -0.0 and demands the exact bit pattern.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Requires two simulators to agree bit for bit in box lengths and volume, move counters, the
// recorded volume series and every centre. ASSERT stops at the first index that differs and
// reports it.
void expect_same_state(const IsobaricSimulator& a, const IsobaricSimulator& b) {
    EXPECT_TRUE(same_bits(a.domain()->length_x, b.domain()->length_x));
    EXPECT_TRUE(same_bits(a.domain()->length_z, b.domain()->length_z));
    EXPECT_TRUE(same_bits(a.domain()->volume, b.domain()->volume));
    EXPECT_EQ(a.statistics().accepted_volume_moves, b.statistics().accepted_volume_moves);
    EXPECT_EQ(a.displacement_statistics().accepted_moves, b.displacement_statistics().accepted_moves);
    ASSERT_EQ(a.volume_series().size(), b.volume_series().size());
    for (std::size_t i = 0; i < a.volume_series().size(); ++i) {
        ASSERT_TRUE(same_bits(a.volume_series()[i], b.volume_series()[i])) << i;
    }
    const auto& first = a.sphere_configuration()->center_positions;
    const auto& second = b.sphere_configuration()->center_positions;
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_TRUE(same_bits(first[i].x, second[i].x) && same_bits(first[i].y, second[i].y) &&
                    same_bits(first[i].z, second[i].z))
            << i;
    }
}

// Every pair apart (touching allowed up to the rounding of the centres), by
// a plain minimum image in extended precision written here; every centre in
// [0, L); the box keeps its shape and its volume field its lengths.
void expect_valid_state(const MCDomain& box, const SphereConfiguration& configuration, const double (&shape)[3]) {
    const auto& centers = configuration.center_positions;
    const auto& radii = configuration.radii_values;
    // Long double keeps the minimum image and the distance from adding rounding of their own on
    // top of the simulator's.
    const long double lengths[3] = {box.length_x, box.length_y, box.length_z};
    EXPECT_NEAR(box.length_y / box.length_x, shape[1] / shape[0], 1e-12);
    EXPECT_NEAR(box.length_z / box.length_x, shape[2] / shape[0], 1e-12);
    // The volume must equal the product taken in this order, (x * y) * z, to the bit.
    EXPECT_TRUE(same_bits(box.volume, (box.length_x * box.length_y) * box.length_z));
    for (std::size_t i = 0; i < centers.size(); ++i) {
        const long double p[3] = {centers[i].x, centers[i].y, centers[i].z};
        for (int axis = 0; axis < 3; ++axis) {
            ASSERT_TRUE(p[axis] >= 0.0L && p[axis] < lengths[axis]) << i;
        }
        for (std::size_t j = i + 1; j < centers.size(); ++j) {
            const long double q[3] = {centers[j].x, centers[j].y, centers[j].z};
            long double squared = 0.0L;
            for (int axis = 0; axis < 3; ++axis) {
                long double d = p[axis] - q[axis];
                // For a separation of exactly half a box, nearbyint may pick either image; both
                // have the same magnitude, so the distance does not depend on the choice.
                d -= lengths[axis] * std::nearbyint(d / lengths[axis]);
                squared += d * d;
            }
            const long double sum = static_cast<long double>(radii[i]) + radii[j];
            // The relative slack of 1e-13 admits contacts that the rounding of the centres puts
            // just inside touching.
            ASSERT_GE(std::sqrt(squared), sum * (1.0L - 1e-13L)) << i << " " << j;
        }
    }
}

class IsobaricTest : public ::testing::TestWithParam<Case> {};

TEST_P(IsobaricTest, NeverOverlapsAndSlicesEqualOneRun) {
    const Case& c = GetParam();
    auto box = make_box(c.lengths[0], c.lengths[1], c.lengths[2], true);
    auto start = lattice(*box, c.per_axis, c.radii);
    IsobaricSimulator whole(box, start, options_for(c, 7));
    for (int sweep = 0; sweep < 300; ++sweep) {
        whole.sweep();
        expect_valid_state(*whole.domain(), *whole.sphere_configuration(), c.lengths);
        // A failed ASSERT inside the helper only returns from the helper, so the loop stops here
        // rather than repeating the failure for 300 sweeps.
        if (HasFatalFailure()) {
            return;
        }
    }
    const IsobaricStatistics& counted = whole.statistics();
    EXPECT_EQ(counted.attempted_volume_moves, 600u);
    // Both kinds of move happen, and at these pressures compressions meet
    // contacts: not every one is accepted.
    EXPECT_GT(counted.accepted_volume_moves, 30u);
    // Accepted volume moves must lie strictly between 5% and 95% of the 600 attempted.
    EXPECT_LT(counted.accepted_volume_moves, 570u);
    EXPECT_GT(whole.displacement_statistics().accepted_moves, 0u);
    EXPECT_EQ(box->length_x, c.lengths[0]) << "the caller's box is not touched";

    // Same box, start and seed as whole. The slices 0 + 1 + 120 + 79 + 100 add up to its 300
    // sweeps, with an empty slice first.
    IsobaricSimulator sliced(box, start, options_for(c, 7));
    for (const std::uint64_t slice : {0u, 1u, 120u, 79u, 100u}) {
        sliced.run_sweeps(slice);
    }
    expect_same_state(whole, sliced);

    // Saved after 150 sweeps, continued in a fresh simulator.
    whole.reset();
    // After reset, whole starts again from its start and seed, so these 150 sweeps reach the
    // halfway point of sliced's run.
    whole.run_sweeps(150);
    // Seeded with 123, not 7. Matching sliced afterwards then shows that both random engines came
    // from the checkpoint.
    IsobaricSimulator resumed(box, start, options_for(c, 123));
    const MCDomain& saved = *whole.domain();
    const double lengths[3] = {saved.length_x, saved.length_y, saved.length_z};
    resumed.restore_checkpoint(lengths, whole.sphere_configuration()->center_positions,
                               whole.displacement_statistics(), whole.statistics(), whole.volume_series(),
                               whole.displacement_engine_state(), whole.volume_engine_state());
    resumed.run_sweeps(150);
    expect_same_state(sliced, resumed);

    // Zero sweeps still return a Result. Its packing fraction must use the current volume, which
    // the volume moves have changed from the start.
    const Result result = resumed.run_sweeps(0);
    EXPECT_DOUBLE_EQ(result.statistics.packing_fraction_simulator,
                     start->total_sphere_volume() / resumed.domain()->volume);
    resumed.run_sweeps(50);
    EXPECT_NE(result.domain->volume, resumed.domain()->volume) << "a returned run keeps its own box";
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, IsobaricTest,
    ::testing::Values(
        // A dense fluid of one size: cells active, compressions near contact.
        Case{"cube", {10.0, 10.0, 10.0}, 4, {1.0}, 8.0, 0.02},
        // A rectangular box and two sizes under a high pressure.
        Case{"rectangular_mixture", {8.0, 10.0, 12.0}, 4, {0.5, 0.9}, 20.0, 0.05},
        // Too small for three cells: every pair is examined.
        Case{"small", {4.4, 4.4, 4.4}, 2, {1.0}, 15.0, 0.1}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Each refusal call builds one simulator and returns its invalid_argument text, or an empty string
// if the constructor accepts.
TEST(IsobaricRefusals, BadSettingsAndCheckpoints) {
    const Case c{"cube", {9.0, 9.0, 9.0}, 3, {1.0}, 1.0, 0.02};
    auto box = make_box(9.0, 9.0, 9.0, true);
    auto start = lattice(*box, 3, {1.0});
    const auto refusal = [&](const std::shared_ptr<MCDomain>& domain,
                             const std::shared_ptr<const SphereConfiguration>& configuration,
                             const std::shared_ptr<IsobaricOptions>& options) -> std::string {
        try {
            IsobaricSimulator simulator(domain, configuration, options);
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "";
    };
    // Takes a captureless lambda as a function pointer and applies it to fresh options for c,
    // changing one setting per call.
    const auto with = [&](void (*change)(IsobaricOptions&)) {
        auto options = options_for(c, 1);
        change(*options);
        return options;
    };
    EXPECT_EQ(refusal(make_box(9.0, 9.0, 9.0, false), start, options_for(c, 1)),
              "the isobaric ensemble needs a periodic domain.");
    EXPECT_EQ(refusal(box, std::make_shared<SphereConfiguration>(), options_for(c, 1)),
              "the isobaric ensemble needs at least one sphere.");
    EXPECT_EQ(refusal(box, start, with([](IsobaricOptions& o) { o.beta_pressure = 0.0; })),
              "beta_pressure must be finite and positive.");
    EXPECT_EQ(refusal(box, start, with([](IsobaricOptions& o) { o.beta_pressure = INFINITY; })),
              "beta_pressure must be finite and positive.");
    EXPECT_EQ(refusal(box, start, with([](IsobaricOptions& o) { o.maximum_log_volume_change = 0.0; })),
              "maximum_log_volume_change must be positive and at most ln 2.");
    // 0.7 exceeds ln 2 (about 0.693) and 0.0 is not positive; both bounds give the same message.
    EXPECT_EQ(refusal(box, start, with([](IsobaricOptions& o) { o.maximum_log_volume_change = 0.7; })),
              "maximum_log_volume_change must be positive and at most ln 2.");
    EXPECT_EQ(refusal(box, start, with([](IsobaricOptions& o) { o.volume_moves_per_sweep = 0; })),
              "volume_moves_per_sweep must be positive.");
    EXPECT_EQ(refusal(box, start, with([](IsobaricOptions& o) { o.maximum_displacement = -1.0; })),
              "maximum_displacement must be finite and positive.");
    auto overlapping = lattice(*box, 3, {1.0});
    // Giving sphere 1 the centre of sphere 0 makes a full overlap.
    overlapping->center_positions[1] = overlapping->center_positions[0];
    EXPECT_EQ(refusal(box, overlapping, options_for(c, 1)), "initial configuration contains overlapping spheres.");

    // A refused checkpoint leaves the simulator as it was.
    IsobaricSimulator simulator(box, start, options_for(c, 1));
    // simulator and copy run the same 20 sweeps from the same seed, so any trace left by a refused
    // restore shows up as a difference after the final 10 sweeps.
    simulator.run_sweeps(20);
    IsobaricSimulator copy(box, start, options_for(c, 1));
    copy.run_sweeps(20);
    const MCDomain& now = *simulator.domain();
    const double lengths[3] = {now.length_x, now.length_y, now.length_z};
    std::vector<Vector3d> centers = simulator.sphere_configuration()->center_positions;
    const auto restore_message = [&](const double (&box_lengths)[3], const std::vector<Vector3d>& positions,
                                     const std::vector<double>& series, const std::string& engine) -> std::string {
        try {
            simulator.restore_checkpoint(box_lengths, positions, simulator.displacement_statistics(),
                                         simulator.statistics(), series, simulator.displacement_engine_state(), engine);
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "";
    };
    const std::vector<double> series = simulator.volume_series();
    const std::string engine = simulator.volume_engine_state();
    // Each call changes one part of a checkpoint that is otherwise the simulator's own current
    // state.
    EXPECT_EQ(restore_message(lengths, centers, series, "not an engine"), "random engine state is not valid.");
    // A series holding one volume does not match the volume move counters.
    EXPECT_EQ(restore_message(lengths, centers, {1.0}, engine), "checkpoint volume move counters are not consistent.");
    // Halving every length puts the centres beyond half of each length outside the box, and the
    // restore refuses them even though the domain is periodic.
    const double shrunk[3] = {0.5 * lengths[0], 0.5 * lengths[1], 0.5 * lengths[2]};
    EXPECT_EQ(restore_message(shrunk, centers, series, engine),
              "checkpoint contains a sphere outside the periodic box.");
    std::vector<Vector3d> touching = centers;
    touching[1] = touching[0];
    EXPECT_EQ(restore_message(lengths, touching, series, engine), "checkpoint contains overlapping spheres.");
    simulator.run_sweeps(10);
    copy.run_sweeps(10);
    // Both must still match after ten more sweeps, so none of the four refusals changed positions,
    // counters, series or engines.
    expect_same_state(simulator, copy);
}

}  // namespace
}  // namespace morvane
