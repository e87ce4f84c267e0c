/*
 * Tests MetropolisSimulator, a hard-sphere displacement sampler, chiefly against PlainSampler.
 * PlainSampler is a separate loop that draws, folds or wall-tests, then checks every other sphere
 * in index order. It must give the same positions, displacements and counters to the bit in both
 * NeighbourSearch modes, on starts built by random_packing. Further tests pin the constructor's
 * validation order and messages, and the agreement of the two overlap checks at the contact
 * threshold. Others cover reproducibility across seeds, resets and checkpoints, when options are
 * read, the Result of a run, and the geometry, draw and statistics helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "metropolis_simulator.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_box;


// Fresh options with only the step bound and the seed set; every other field keeps its default.
std::shared_ptr<MetropolisOptions> make_options(double maximum_displacement, std::uint64_t seed = 7) {
    auto options = std::make_shared<MetropolisOptions>();
    options->maximum_displacement = maximum_displacement;
    options->random_seed = seed;
    return options;
}

// An empty label list becomes one label 0 per radius, so most tests pass only centres and radii.
std::shared_ptr<SphereConfiguration> make_configuration(const std::vector<Vector3d>& centers,
                                                        const std::vector<double>& radii,
                                                        std::vector<std::int32_t> labels = {}) {
    auto configuration = std::make_shared<SphereConfiguration>();
    configuration->center_positions = centers;
    configuration->radii_values = radii;
    if (labels.empty()) {
        labels.assign(radii.size(), 0);
    }
    configuration->class_index_values = labels;
    return configuration;
}

constexpr double pi = 3.14159265358979323846;

// Byte comparison, so that 0.0 and -0.0 differ and trajectories must match to the bit.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

bool same_bits(const Vector3d& a, const Vector3d& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

// The sampler written out plainly from its description, independent of the
// engine and of MCDomain: three draws x, y, z of u * 2 * d - d with the
// 2^-64 conversion and the discard rule, fold or wall test, then every other
// sphere in index order with the fused minimum image.
class PlainSampler {
public:
    // Keeps its own copies of the box, the centres and the radii, so later changes to the caller's
    // objects do not reach it. Displacements start at zero, one per sphere.
    PlainSampler(const MCDomain& box, const SphereConfiguration& start, std::uint64_t seed, double displacement)
        : centers(start.center_positions),
          displacements(start.center_positions.size()),
          box_(box),
          radii_(start.radii_values),
          engine_(seed),
          displacement_(displacement) {}

    // Each sweep tries every sphere once, in index order. All three offsets are drawn before any
    // test, so the engine advances by three draws per attempt, rejected or not, as the simulator
    // must too.
    void sweeps(std::uint64_t n) {
        for (std::uint64_t s = 0; s < n; ++s) {
            for (std::size_t k = 0; k < centers.size(); ++k) {
                ++attempted;
                const double px = draw();
                const double py = draw();
                const double pz = draw();
                double tx = centers[k].x + px;
                double ty = centers[k].y + py;
                double tz = centers[k].z + pz;
                if (box_.periodic) {
                    // A non-finite trial is rejected before folding, since fmod of an infinity
                    // gives NaN.
                    if (!std::isfinite(tx) || !std::isfinite(ty) || !std::isfinite(tz)) {
                        ++rejected;
                        continue;
                    }
                    // Folding puts the trial into [0, L): fold(-0.3, 10) gives 9.7, and fold(10.4,
                    // 10) gives about 0.4.
                    tx = fold(tx, box_.length_x);
                    ty = fold(ty, box_.length_y);
                    tz = fold(tz, box_.length_z);
                } else {
                    const double r = radii_[k];
                    // The test is inclusive, so a sphere of radius 0.5 may touch a wall with its
                    // centre at exactly 0.5 or L - 0.5. A NaN or infinite trial fails a comparison
                    // and is rejected.
                    const bool inside = r <= tx && tx <= box_.length_x - r && r <= ty && ty <= box_.length_y - r &&
                                        r <= tz && tz <= box_.length_z - r;
                    if (!inside) {
                        ++rejected;
                        continue;
                    }
                }
                bool overlap = false;
                // Compares the trial with the others' current centres and ends at the first
                // overlap found.
                for (std::size_t l = 0; l < centers.size() && !overlap; ++l) {
                    if (l == k) {
                        continue;
                    }
                    const double dx = image(tx - centers[l].x, box_.length_x);
                    const double dy = image(ty - centers[l].y, box_.length_y);
                    const double dz = image(tz - centers[l].z, box_.length_z);
                    const double sum = radii_[k] + radii_[l];
                    // Strict comparison: a pair at exactly the sum of the radii is touching and
                    // accepted.
                    overlap = sum * sum > dx * dx + dy * dy + dz * dz;
                }
                if (overlap) {
                    ++rejected;
                    continue;
                }
                // The stored centre is folded while the displacement adds the raw offsets, so the
                // displacement records the unwrapped motion across periodic faces.
                centers[k] = {tx, ty, tz};
                displacements[k].x += px;
                displacements[k].y += py;
                displacements[k].z += pz;
                ++accepted;
            }
        }
    }

    // Public so that the test can compare them directly with the simulator's accessors after each
    // slice.
    std::vector<Vector3d> centers;
    std::vector<Vector3d> displacements;
    std::uint64_t attempted = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;

private:
    double draw() {
        for (;;) {
            // Scaling the 64-bit output by 2^-64 rounds up to exactly 1.0 for outputs near 2^64.
            // Such draws are thrown away and drawn again, so u lies in [0, 1) and the offset in
            // [-d, d).
            const double u = static_cast<double>(engine_()) * 0x1p-64;
            if (u != 1.0) {
                return u * 2.0 * displacement_ - displacement_;
            }
        }
    }
    static double fold(double x, double length) {
        const double r = std::fmod(x, length);
        return r < 0.0 ? r + length : r;
    }
    double image(double d, double length) const {
        // fma computes d - round(d / L) * L with a single rounding; for L = 5 and d = 3.75 it
        // gives -1.25. Without periodicity the difference passes through unchanged.
        return box_.periodic ? std::fma(-std::round(d / length), length, d) : d;
    }

    MCDomain box_;
    std::vector<double> radii_;
    std::mt19937_64 engine_;
    double displacement_;
};

// Random sequential insertion with a clearance, so that no pair of the
// starting configuration sits on the overlap threshold.
std::shared_ptr<SphereConfiguration> random_packing(const MCDomain& box, const std::vector<double>& radius_choices,
                                                    std::size_t count, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto configuration = std::make_shared<SphereConfiguration>();
    const double lengths[3] = {box.length_x, box.length_y, box.length_z};
    // Stops at count spheres or after 2,000,000 attempts, so it may return fewer. The trajectory
    // test asserts the count before using the packing.
    for (std::size_t attempt = 0; configuration->radii_values.size() < count && attempt < 2000000; ++attempt) {
        // The radius index is picked by modulo and kept as the sphere's class label, so n radius
        // choices give labels below n.
        const std::size_t label = static_cast<std::size_t>(engine() % radius_choices.size());
        const double r = radius_choices[label];
        double c[3];
        for (int a = 0; a < 3; ++a) {
            // Periodic centres fill [0, L); walled centres are drawn in [r, L - r), so every
            // sphere starts inside its walls.
            c[a] = box.periodic ? unit(engine) * lengths[a] : r + unit(engine) * (lengths[a] - 2.0 * r);
        }
        bool fits = true;
        for (std::size_t l = 0; l < configuration->radii_values.size() && fits; ++l) {
            const Vector3d& o = configuration->center_positions[l];
            const double o3[3] = {o.x, o.y, o.z};
            double sq = 0.0;
            for (int a = 0; a < 3; ++a) {
                double d = c[a] - o3[a];
                if (box.periodic) {
                    d -= lengths[a] * std::round(d / lengths[a]);
                }
                sq += d * d;
            }
            // A candidate must clear every placed sphere by 0.1% of the contact distance; for two
            // radii of 0.5 that is 1.001.
            const double clearance = (r + configuration->radii_values[l]) * 1.001;
            fits = sq > clearance * clearance;
        }
        if (fits) {
            configuration->center_positions.push_back({c[0], c[1], c[2]});
            configuration->radii_values.push_back(r);
            configuration->class_index_values.push_back(static_cast<std::int32_t>(label));
        }
    }
    return configuration;
}

// One trajectory comparison: box lengths and walls, radius choices for random_packing, sphere
// count and step bound.
struct TrajectoryCase {
    std::string name;
    double lx, ly, lz;
    bool periodic;
    std::vector<double> radii;
    std::size_t count;
    double maximum_displacement;
    // Moves these many centres out of [0, L) by whole box lengths (periodic only).
    std::size_t centers_outside_box = 0;
};

void PrintTo(const TrajectoryCase& c, std::ostream* stream) { *stream << c.name; }

class TrajectoryTest : public ::testing::TestWithParam<TrajectoryCase> {};

// The cell list and the all-pairs test give the very same trajectory as the
// plain sampler: every position, displacement and counter, call after call.
TEST_P(TrajectoryTest, CellListAndAllPairsReproduceThePlainSamplerBitForBit) {
    const TrajectoryCase& c = GetParam();
    const auto domain = make_box(c.lx, c.ly, c.lz, c.periodic);
    auto start = random_packing(*domain, c.radii, c.count, 2024);
    ASSERT_EQ(start->radii_values.size(), c.count) << "fixture packing did not fill";
    // Index i * 7 modulo count spreads the shifted spheres apart. Each moves by whole box lengths,
    // +3 L or -2 L in x and -L in z. In exact arithmetic no minimum-image distance changes, but
    // the centre starts outside [0, L).
    for (std::size_t i = 0; i < c.centers_outside_box; ++i) {
        Vector3d& center = start->center_positions[i * 7 % c.count];
        center.x += (i % 2 == 0 ? 3.0 : -2.0) * c.lx;
        center.z -= c.lz;
    }
    const std::uint64_t seed = 99;
    const auto options = make_options(c.maximum_displacement, seed);
    // Both simulators and the plain sampler share the start and seed 99, so they must take the
    // same random decisions in the same order.
    MetropolisSimulator through_cells(domain, start, options, NeighbourSearch::cell_list);
    MetropolisSimulator all_pairs(domain, start, options, NeighbourSearch::all_pairs);
    ASSERT_TRUE(through_cells.uses_cell_list());
    ASSERT_FALSE(all_pairs.uses_cell_list());
    PlainSampler plain(*domain, *start, seed, c.maximum_displacement);

    // Slices of 7, 0 and 13 sweeps: the empty slice must change nothing, and the comparison runs
    // after every slice rather than only at the end.
    for (const std::uint64_t sweeps : {7u, 0u, 13u}) {
        through_cells.run_sweeps(sweeps);
        all_pairs.run_sweeps(sweeps);
        plain.sweeps(sweeps);
        for (const MetropolisSimulator* simulator : {&through_cells, &all_pairs}) {
            const MetropolisStatistics& statistics = simulator->statistics();
            EXPECT_EQ(statistics.attempted_moves, plain.attempted);
            EXPECT_EQ(statistics.accepted_moves, plain.accepted);
            EXPECT_EQ(statistics.rejected_moves, plain.rejected);
            const auto& centers = simulator->sphere_configuration()->center_positions;
            for (std::size_t i = 0; i < c.count; ++i) {
                // ASSERT stops at the first centre that differs instead of reporting one failure
                // per sphere.
                ASSERT_TRUE(same_bits(centers[i], plain.centers[i])) << "centre " << i;
                ASSERT_TRUE(same_bits(simulator->cumulative_displacements()[i], plain.displacements[i]))
                    << "displacement " << i;
            }
        }
    }
    // A trajectory in which nothing or everything is accepted proves little.
    EXPECT_GT(plain.accepted, 50u);
    EXPECT_GT(plain.rejected, 50u);
}

// The cases cover periodic and walled boxes, one or several radii, steps from 0.1 up to 20 (past
// the whole box), thin slabs, and centres started outside the box. Each name also labels its test.
INSTANTIATE_TEST_SUITE_P(
    Boxes, TrajectoryTest,
    ::testing::Values(
        TrajectoryCase{"periodic_monodisperse_small_steps", 10.8, 10.8, 10.8, true, {0.5}, 600, 0.1},
        TrajectoryCase{"periodic_monodisperse_steps_beyond_a_cell", 10.8, 10.8, 10.8, true, {0.5}, 600, 2.5},
        TrajectoryCase{"periodic_polydisperse_small_steps", 12.0, 14.0, 11.0, true, {0.25, 0.5, 0.8}, 500, 0.15},
        TrajectoryCase{"periodic_polydisperse_many_cells", 20.0, 19.0, 21.0, true, {0.25, 0.5, 0.8}, 900, 0.2},
        TrajectoryCase{
            "periodic_polydisperse_steps_beyond_the_box", 12.0, 14.0, 11.0, true, {0.25, 0.5, 0.8}, 500, 20.0},
        // Four wide cells per axis: most candidates lie a quarter box away
        // and wait for the full minimum image, more than fit in one batch.
        TrajectoryCase{"periodic_wide_cells_many_small_spheres",
                       7.0,
                       7.0,
                       7.0,
                       true,
                       {0.12, 0.12, 0.12, 0.12, 0.12, 0.12, 0.8},
                       350,
                       0.3},
        TrajectoryCase{"walled_monodisperse_small_steps", 10.8, 10.8, 10.8, false, {0.5}, 600, 0.1},
        TrajectoryCase{"walled_monodisperse_steps_beyond_a_cell", 10.8, 10.8, 10.8, false, {0.5}, 600, 2.5},
        TrajectoryCase{"walled_polydisperse", 12.0, 11.0, 14.0, false, {0.3, 0.6, 0.9}, 350, 0.3},
        TrajectoryCase{"periodic_slab_with_two_cells_across", 30.0, 30.0, 2.5, true, {0.5}, 900, 0.3},
        TrajectoryCase{"walled_slab_with_one_cell_across", 30.0, 1.5, 30.0, false, {0.5}, 300, 0.3},
        TrajectoryCase{"periodic_centres_outside_the_box", 10.8, 10.8, 10.8, true, {0.5}, 600, 0.4, 5}),
    [](const ::testing::TestParamInfo<TrajectoryCase>& info) { return info.param.name; });

// Returns "valid" when the simulator constructs, otherwise the invalid_argument text; other
// exception types propagate to the test.
std::string construction_outcome(const std::shared_ptr<MCDomain>& domain,
                                 const std::shared_ptr<SphereConfiguration>& configuration, NeighbourSearch search) {
    try {
        MetropolisSimulator simulator(domain, configuration, make_options(0.1), search);
        return "valid";
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

// Pairs placed right at the overlap threshold, across periodic faces and with
// centres outside the box: the cell list flags an overlap exactly when the
// all-pairs check does.
TEST(MetropolisConstruction, OverlapCheckAgreesWithAllPairsAtTheThreshold) {
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int overlapping = 0;
    int valid = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // Two trials in three use a periodic box; every third is walled.
        const bool periodic = trial % 3 != 0;
        const auto domain = make_box(9.0, 10.0, 8.5, periodic);
        auto configuration = random_packing(*domain, {0.35, 0.5}, 40, static_cast<std::uint64_t>(trial));
        const std::size_t count = configuration->radii_values.size();
        // b is forced to differ from a by stepping to the next index, wrapping at the end.
        const std::size_t a = static_cast<std::size_t>(engine() % count);
        std::size_t b = static_cast<std::size_t>(engine() % count);
        if (b == a) {
            b = (a + 1) % count;
        }
        // Put a next to a wall, then b at a distance of (r_a + r_b)(1 + e)
        // with e a few units in the last place either way.
        Vector3d& first = configuration->center_positions[a];
        const double ra = configuration->radii_values[a];
        const double rb = configuration->radii_values[b];
        if (periodic) {
            // Putting a within 0.3 of x = 0 makes b, whose x is reduced by distance * sin(theta) *
            // cos(phi), often fall past that face.
            first.x = unit(engine) * 0.3;
        }
        const double theta = unit(engine) * pi;
        const double phi = unit(engine) * 2.0 * pi;
        // e takes nine values from -4.4e-16 to 4.4e-16 in steps of 1.1e-16, zero included for
        // exact contact.
        const double e = static_cast<double>(static_cast<int>(engine() % 9) - 4) * 1.1e-16;
        const double distance = (ra + rb) * (1.0 + e);
        Vector3d second{first.x - distance * std::sin(theta) * std::cos(phi),
                        first.y + distance * std::sin(theta) * std::sin(phi), first.z + distance * std::cos(theta)};
        // Only even periodic trials wrap b into the box; odd ones leave it outside, where the cell
        // list must still match the all-pairs check.
        if (periodic && trial % 2 == 0) {
            second = domain->wrap_position_if_periodic(second);
        }
        configuration->center_positions[b] = second;
        const std::string with_cells = construction_outcome(domain, configuration, NeighbourSearch::cell_list);
        const std::string all_pairs = construction_outcome(domain, configuration, NeighbourSearch::all_pairs);
        // The two searches must give the same text, whether valid, overlapping, or another refusal
        // such as b past a wall.
        ASSERT_EQ(with_cells, all_pairs) << "trial " << trial;
        overlapping += with_cells == "initial configuration contains overlapping spheres.";
        valid += with_cells == "valid";
    }
    // More than 300 of each outcome shows the threshold is really crossed from both sides.
    EXPECT_GT(overlapping, 300);
    EXPECT_GT(valid, 300);
}

TEST(MetropolisConstruction, ChecksArgumentsInOrder) {
    const auto domain = make_box(4.0, 4.0, 4.0, true);
    const auto configuration = make_configuration({{1.0, 1.0, 1.0}}, {0.5});
    struct Case {
        std::shared_ptr<MCDomain> domain;
        std::shared_ptr<SphereConfiguration> configuration;
        std::shared_ptr<MetropolisOptions> options;
        const char* message;
    };
    // Null arguments are reported configuration first, then domain, then options, and the step
    // bound is checked last. Zero, negative, NaN and infinite bounds all share one message.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "initial_configuration must be valid."},
        {nullptr, configuration, nullptr, "domain must be valid."},
        {domain, configuration, nullptr, "options must be valid."},
        {domain, configuration, make_options(0.0), "maximum_displacement must be finite and positive."},
        {domain, configuration, make_options(-0.1), "maximum_displacement must be finite and positive."},
        {domain, configuration, make_options(std::nan("")), "maximum_displacement must be finite and positive."},
        {domain, configuration, make_options(INFINITY), "maximum_displacement must be finite and positive."},
    };
    for (const Case& c : cases) {
        try {
            MetropolisSimulator simulator(c.domain, c.configuration, c.options);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

struct ValidationCase {
    std::string name;
    bool periodic;
    std::vector<Vector3d> centers;
    std::vector<double> radii;
    std::vector<std::int32_t> labels;
    std::string outcome;
};

void PrintTo(const ValidationCase& c, std::ostream* stream) { *stream << c.name; }

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// Each case has one deciding defect, or several where the one first in the checking order must be
// named. Both searches must report the same.
TEST_P(ValidationTest, FirstDefectDecidesTheMessage) {
    const ValidationCase& c = GetParam();
    auto configuration = std::make_shared<SphereConfiguration>();
    configuration->center_positions = c.centers;
    configuration->radii_values = c.radii;
    // Labels are copied as given, so an empty list stays empty, unlike in make_configuration.
    configuration->class_index_values = c.labels;
    // A 4 x 5 x 6 box makes 4 the shortest length, so a radius of exactly 2 just clears its own
    // periodic image.
    const auto domain = make_box(4.0, 5.0, 6.0, c.periodic);
    for (const NeighbourSearch search : {NeighbourSearch::cell_list, NeighbourSearch::all_pairs}) {
        EXPECT_EQ(construction_outcome(domain, configuration, search), c.outcome);
    }
}

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// The cases fix the order of checks. Positions against radii comes first, since empty labels there
// do not decide. Radii come before positions, the self-image test before positions, and
// containment of every sphere before any pair; labels are not checked at all. On the face case,
// 0.2 and 3.3 in a length of 4 are 0.9 apart through the face, under the 1.0 sum.
INSTANTIATE_TEST_SUITE_P(
    Messages, ValidationTest,
    ::testing::Values(ValidationCase{"empty", true, {}, {}, {}, "valid"},
                      ValidationCase{"more_radii_than_positions",
                                     true,
                                     {{1, 1, 1}},
                                     {0.5, 0.5},
                                     {},
                                     "initial configuration positions and radii must have the same length."},
                      ValidationCase{"labels_of_other_length",
                                     true,
                                     {{1, 1, 1}},
                                     {0.5},
                                     {0, 0},
                                     "initial configuration class labels must match the number of positions."},
                      ValidationCase{"zero_radius_before_bad_position",
                                     true,
                                     {{nan_value, 1, 1}},
                                     {0.0},
                                     {0},
                                     "initial configuration radii must be finite and positive."},
                      ValidationCase{"infinite_radius",
                                     false,
                                     {{1, 1, 1}},
                                     {INFINITY},
                                     {0},
                                     "initial configuration radii must be finite and positive."},
                      ValidationCase{"radius_exactly_half_the_shortest_length", true, {{1, 1, 1}}, {2.0}, {0}, "valid"},
                      ValidationCase{"radius_just_over_half",
                                     true,
                                     {{1, 1, 1}},
                                     {std::nextafter(2.0, 3.0)},
                                     {0},
                                     "initial configuration contains a sphere overlapping its own periodic image."},
                      ValidationCase{"image_check_before_position_check",
                                     true,
                                     {{nan_value, 1, 1}},
                                     {2.5},
                                     {0},
                                     "initial configuration contains a sphere overlapping its own periodic image."},
                      ValidationCase{"infinite_position",
                                     false,
                                     {{1, 1, INFINITY}},
                                     {0.5},
                                     {0},
                                     "initial configuration positions must be finite."},
                      ValidationCase{"touching_a_wall", false, {{0.5, 4.5, 3.0}}, {0.5}, {0}, "valid"},
                      ValidationCase{"past_a_wall",
                                     false,
                                     {{0.5, 4.5000000001, 3.0}},
                                     {0.5},
                                     {0},
                                     "initial configuration contains a sphere outside the non-periodic domain."},
                      ValidationCase{"outside_a_periodic_box_is_fine", true, {{-7.0, 12.0, 3.0}}, {0.5}, {0}, "valid"},
                      ValidationCase{"every_sphere_checked_before_any_pair",
                                     false,
                                     {{1, 1, 1}, {1, 1, 1}, {9, 1, 1}},
                                     {0.5, 0.5, 0.5},
                                     {0, 0, 0},
                                     "initial configuration contains a sphere outside the non-periodic domain."},
                      ValidationCase{"touching_spheres", true, {{1, 1, 1}, {2, 1, 1}}, {0.5, 0.5}, {0, 0}, "valid"},
                      ValidationCase{"overlapping_across_a_periodic_face",
                                     true,
                                     {{0.2, 1, 1}, {3.3, 1, 1}},
                                     {0.5, 0.5},
                                     {0, 0},
                                     "initial configuration contains overlapping spheres."},
                      ValidationCase{"negative_labels_are_not_checked_here", true, {{1, 1, 1}}, {0.5}, {-3}, "valid"}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

TEST(MetropolisRun, SeedReproducesAcrossSimulatorsAndResets) {
    const auto domain = make_box(10.8, 10.8, 10.8, true);
    const auto start = random_packing(*domain, {0.5}, 600, 3);
    const auto options = make_options(0.2, 1234);
    // Both simulators share the start and the options. reset must restore the start positions,
    // zero the counters and reseed the engine, so 2 + 3 sweeps after a reset equal 5 sweeps of a
    // fresh simulator, displacements included.
    MetropolisSimulator first(domain, start, options);
    MetropolisSimulator second(domain, start, options);
    first.run_sweeps(5);
    const std::vector<Vector3d> after_five = first.sphere_configuration()->center_positions;
    const std::vector<Vector3d> moved_five = first.cumulative_displacements();
    first.reset();
    EXPECT_EQ(first.statistics().attempted_moves, 0u);
    EXPECT_TRUE(same_bits(first.sphere_configuration()->center_positions[0], start->center_positions[0]));
    first.run_sweeps(2);
    first.run_sweeps(3);
    second.run_sweeps(5);
    for (std::size_t i = 0; i < start->radii_values.size(); ++i) {
        ASSERT_TRUE(same_bits(first.sphere_configuration()->center_positions[i], after_five[i]));
        ASSERT_TRUE(same_bits(second.sphere_configuration()->center_positions[i], after_five[i]));
        ASSERT_TRUE(same_bits(first.cumulative_displacements()[i], moved_five[i]));
    }
    EXPECT_EQ(first.statistics().accepted_moves, second.statistics().accepted_moves);
}

TEST(MetropolisRun, OptionsAreReadWhenNeeded) {
    const auto domain = make_box(10.8, 10.8, 10.8, true);
    const auto start = random_packing(*domain, {0.5}, 300, 4);
    const auto options = make_options(0.2, 1);
    MetropolisSimulator simulator(domain, start, options);
    // These options are changed after construction; run() must use the new sweep count and step
    // bound.
    options->number_of_sweeps = 3;
    options->maximum_displacement = 1e-9;
    simulator.run();
    EXPECT_EQ(simulator.statistics().completed_sweeps, 3u);
    // Tiny steps in a dilute fluid are all accepted.
    EXPECT_EQ(simulator.statistics().accepted_moves, 900u);
    for (const Vector3d& moved : simulator.cumulative_displacements()) {
        // Three steps of at most 1e-9 bound each x displacement by 3e-9.
        EXPECT_LE(std::fabs(moved.x), 3e-9);
    }
    // A new seed takes effect at the next reset, not before.
    MetropolisSimulator reference(domain, start, make_options(0.2, 2));
    options->maximum_displacement = 0.2;
    options->random_seed = 2;
    simulator.reset();
    simulator.run_sweeps(1);
    reference.run_sweeps(1);
    // Sphere 5 after one sweep must match the simulator built with seed 2, so reset took the seed
    // from the changed options.
    EXPECT_TRUE(same_bits(simulator.sphere_configuration()->center_positions[5],
                          reference.sphere_configuration()->center_positions[5]));
}

TEST(MetropolisRun, CountersAndResultOfARun) {
    const auto domain = make_box(6.0, 6.0, 6.0, false);
    const auto start = random_packing(*domain, {0.4, 0.6}, 60, 8);
    MetropolisSimulator simulator(domain, start, make_options(0.3));
    const Result result = simulator.run_sweeps(4);
    const MetropolisStatistics& statistics = simulator.statistics();
    // 60 spheres times 4 sweeps.
    EXPECT_EQ(statistics.attempted_moves, 240u);
    EXPECT_EQ(statistics.attempted_moves, statistics.accepted_moves + statistics.rejected_moves);
    EXPECT_EQ(statistics.completed_sweeps, 4u);
    EXPECT_GT(statistics.total_runtime_seconds, 0.0);
    EXPECT_DOUBLE_EQ(statistics.acceptance_rate(), static_cast<double>(statistics.accepted_moves) / 240.0);
    EXPECT_EQ(result.sphere_configuration, simulator.sphere_configuration());
    EXPECT_EQ(result.domain, domain);
    // Two radius choices give labels 0 and 1 in the packing, and the test expects the result to
    // count both as classes.
    EXPECT_EQ(result.number_of_classes, 2u);
    EXPECT_EQ(result.statistics.sphere_count, 60u);
    // A Metropolis run inserts nothing, so the insertion counter of the result stays zero.
    EXPECT_EQ(result.statistics.attempted_insertions, 0u);
    EXPECT_EQ(result.partial_sphere_volumes.size(), 2u);
    // Exact equality: the geometric packing fraction is the total sphere volume over the domain
    // volume, unchanged by displacements.
    EXPECT_EQ(result.statistics.packing_fraction_geometry, start->total_sphere_volume() / domain->volume);

    // The result shares the live configuration until a reset replaces it.
    const Vector3d before = result.sphere_configuration->center_positions[0];
    simulator.run_sweeps(3);
    // Three more sweeps must move sphere 0 as seen through the result's pointer.
    EXPECT_FALSE(same_bits(result.sphere_configuration->center_positions[0], before));
    simulator.reset();
    // After reset the simulator holds another configuration object, its run time is zero, and the
    // displacements are back to zero, one per sphere.
    EXPECT_NE(result.sphere_configuration, simulator.sphere_configuration());
    EXPECT_EQ(simulator.statistics().total_runtime_seconds, 0.0);
    EXPECT_EQ(simulator.cumulative_displacements().size(), 60u);
    EXPECT_EQ(simulator.cumulative_displacements()[0].x, 0.0);
}

TEST(MetropolisRun, ContainmentAndNoOverlapAfterSweeps) {
    for (const bool periodic : {true, false}) {
        const auto domain = make_box(8.0, 9.0, 7.0, periodic);
        const auto start = random_packing(*domain, {0.3, 0.7}, 200, 11);
        MetropolisSimulator simulator(domain, start, make_options(0.5));
        simulator.run_sweeps(30);
        const auto& centers = simulator.sphere_configuration()->center_positions;
        const auto& radii = simulator.sphere_configuration()->radii_values;
        for (std::size_t i = 0; i < centers.size(); ++i) {
            // Periodic centres need only lie in [0, L]; walled ones must keep a radius from each
            // wall, checked on x from both sides and on z from above.
            const double margin = periodic ? 0.0 : radii[i];
            EXPECT_GE(centers[i].x, margin);
            EXPECT_LE(centers[i].x, 8.0 - margin);
            EXPECT_LE(centers[i].z, 7.0 - margin);
            for (std::size_t j = i + 1; j < centers.size(); ++j) {
                double sq = 0.0;
                for (const auto& [a, b, length] :
                     {std::tuple{centers[i].x, centers[j].x, 8.0}, std::tuple{centers[i].y, centers[j].y, 9.0},
                      std::tuple{centers[i].z, centers[j].z, 7.0}}) {
                    double d = std::fabs(a - b);
                    if (periodic) {
                        // Per axis the shorter way round, min(d, L - d), a check independent of
                        // the simulator's image computation.
                        d = std::min(d, length - d);
                    }
                    sq += d * d;
                }
                // A relative slack of 1e-12 allows contacts that rounding puts just inside
                // touching.
                ASSERT_GE(std::sqrt(sq), (radii[i] + radii[j]) * (1.0 - 1e-12)) << i << " " << j;
            }
        }
    }
}

TEST(MetropolisRun, CumulativeDisplacementIsTheUnwrappedMotion) {
    const auto domain = make_box(3.0, 3.0, 3.0, true);
    // One small sphere wanders far: its centre stays in the box while the
    // displacement grows past the box length.
    const auto start = make_configuration({{1.5, 1.5, 1.5}}, {0.1});
    // With one sphere in a periodic box no finite move can be rejected, so all 400 proposals must
    // be accepted.
    MetropolisSimulator simulator(domain, start, make_options(1.4, 3));
    simulator.run_sweeps(400);
    const Vector3d moved = simulator.cumulative_displacements()[0];
    const Vector3d center = simulator.sphere_configuration()->center_positions[0];
    EXPECT_EQ(simulator.statistics().accepted_moves, 400u);
    EXPECT_GT(std::max({std::fabs(moved.x), std::fabs(moved.y), std::fabs(moved.z)}), 3.0);
    for (const auto& [position, travelled] :
         {std::pair{center.x, moved.x}, std::pair{center.y, moved.y}, std::pair{center.z, moved.z}}) {
        EXPECT_GE(position, 0.0);
        EXPECT_LT(position, 3.0);
        const double unwrapped = 1.5 + travelled;
        // Folding the start 1.5 plus the total travel into [0, 3) must give the stored centre
        // within 1e-9, the rounding gathered over 400 folds.
        EXPECT_NEAR(unwrapped - 3.0 * std::floor(unwrapped / 3.0), position, 1e-9);
    }
}

// With no spheres a sweep tries no moves but still counts. The acceptance rate with zero attempts
// is reported as 0.
TEST(MetropolisRun, EmptyConfigurationOnlyCountsSweeps) {
    MetropolisSimulator simulator(make_box(2.0, 2.0, 2.0, true), make_configuration({}, {}), make_options(0.1));
    const Result result = simulator.run_sweeps(5);
    EXPECT_EQ(simulator.statistics().completed_sweeps, 5u);
    EXPECT_EQ(simulator.statistics().attempted_moves, 0u);
    EXPECT_EQ(simulator.statistics().acceptance_rate(), 0.0);
    // An empty configuration still reports one class and a largest radius of 0.
    EXPECT_EQ(result.number_of_classes, 1u);
    EXPECT_EQ(result.statistics.radius_max, 0.0);
    simulator.run_sweeps(0);
    EXPECT_EQ(simulator.statistics().completed_sweeps, 5u);
}

// Construction accepts the label -1; the error comes only after both sweeps have run, with 2
// spheres times 2 sweeps = 4 attempts counted.
TEST(MetropolisRun, NegativeLabelFailsAfterTheSweeps) {
    const auto start = make_configuration({{1, 1, 1}, {3, 3, 3}}, {0.5, 0.5}, {0, -1});
    MetropolisSimulator simulator(make_box(5.0, 5.0, 5.0, true), start, make_options(0.1));
    try {
        simulator.run_sweeps(2);
        ADD_FAILURE() << "negative label accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "initial configuration contains a negative class index.");
    }
    EXPECT_EQ(simulator.statistics().attempted_moves, 4u);
    EXPECT_EQ(simulator.statistics().completed_sweeps, 2u);
}

// With d = 1.7e308 the product u * 2 * d passes the largest double once u * 2 exceeds about 1.06,
// making an infinite offset. Such proposals must leave the centre finite in both box kinds, while
// every attempt is still counted.
TEST(MetropolisRun, OverflowingProposalsAreRejected) {
    for (const bool periodic : {true, false}) {
        const auto start = make_configuration({{1, 1, 1}}, {0.5});
        MetropolisSimulator simulator(make_box(5.0, 5.0, 5.0, periodic), start, make_options(1.7e308));
        simulator.run_sweeps(50);
        const Vector3d center = simulator.sphere_configuration()->center_positions[0];
        EXPECT_TRUE(std::isfinite(center.x) && std::isfinite(center.y) && std::isfinite(center.z));
        EXPECT_EQ(simulator.statistics().attempted_moves, 50u);
    }
}

TEST(MetropolisDraws, BranchFreeConversionIsTheCast) {
    // Edge values around 2^53, where doubles stop holding every integer, around 2^63, and just
    // below 2^64. There 2^64 - 1025 and 2^64 - 1024 fall on either side of, and exactly on, the
    // halfway point between the last double below 2^64 and 2^64.
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         (std::uint64_t{1} << 53) - 1,
                                         std::uint64_t{1} << 53,
                                         (std::uint64_t{1} << 53) + 1,
                                         (std::uint64_t{1} << 54) + 2,
                                         (std::uint64_t{1} << 63) - 1,
                                         std::uint64_t{1} << 63,
                                         (std::uint64_t{1} << 63) + 1,
                                         ~std::uint64_t{0} - 1024,
                                         ~std::uint64_t{0} - 1023,
                                         ~std::uint64_t{0}};
    std::mt19937_64 engine(17);
    for (int i = 0; i < 200000; ++i) {
        // Every magnitude, so that halfway cases at each width occur.
        values.push_back(engine() >> (i % 64));
    }
    for (const std::uint64_t value : values) {
        // exact_unsigned_to_double must round every value exactly as static_cast does.
        ASSERT_TRUE(same_bits(exact_unsigned_to_double(value), static_cast<double>(value))) << value;
    }
    RandomEngine first(5);
    RandomEngine second(5);
    for (int i = 0; i < 100000; ++i) {
        // Two engines with the same seed must yield identical unit draws through both functions,
        // call after call.
        ASSERT_TRUE(same_bits(uniform_unit_draw(first), uniform_unit_interval(second)));
    }
}

TEST(MetropolisGeometry, TouchingIsNotOverlapping) {
    const auto start = make_configuration({{1, 1, 1}, {3, 1, 1}}, {0.5, 0.75});
    MetropolisSimulator simulator(make_box(5.0, 5.0, 5.0, true), start, make_options(0.1));
    // Radii 0.5 and 0.75 touch at distance 1.25, so moving sphere 0 to 1.75 just touches sphere 1
    // at 3, and the next double beyond overlaps.
    EXPECT_FALSE(simulator.overlaps_another_sphere(0, {1.75, 1, 1}));
    EXPECT_TRUE(simulator.overlaps_another_sphere(0, {std::nextafter(1.75, 2.0), 1, 1}));
    // Through the periodic face: 3 - 5 + 1.25 = -0.75.
    EXPECT_FALSE(simulator.overlaps_another_sphere(1, {4.75, 1, 1}));
    // 4.8 lies 1.2 from sphere 0 through the face (3.8 - 5), under the sum 1.25.
    EXPECT_TRUE(simulator.overlaps_another_sphere(1, {4.8, 1, 1}));
    // 0.5 and 4.5 in a box of 5 are 1 apart through the face, so the squared distance is 1.
    EXPECT_DOUBLE_EQ(simulator.squared_center_distance({0.5, 0, 0}, {4.5, 0, 0}), 1.0);
    // In a periodic box the test expects even x = -100 to count as inside.
    EXPECT_TRUE(simulator.is_inside_nonperiodic_domain({-100, 0, 0}, 1.0));
}

TEST(MetropolisStatistics, FiguresOfTheCurrentRadii) {
    struct Case {
        std::vector<double> radii;
        double median, mean, deviation;
    };
    // For an even count the median averages the two middle radii: 2 and 3 in 1, 2, 3, 4. The
    // deviation divides by the count: (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
    for (const Case& c :
         {Case{{1, 3, 2, 4}, 2.5, 2.5, std::sqrt(1.25)}, Case{{2, 1, 3}, 2.0, 2.0, std::sqrt(2.0 / 3.0)}}) {
        std::vector<Vector3d> centers;
        for (std::size_t i = 0; i < c.radii.size(); ++i) {
            // Centres 10 apart in a 50-long box keep spheres of radius up to 4 apart from each
            // other and inside the walls.
            centers.push_back({10.0 * static_cast<double>(i) + 5.0, 5.0, 5.0});
        }
        MetropolisSimulator simulator(make_box(50.0, 10.0, 10.0, false), make_configuration(centers, c.radii),
                                      make_options(0.1));
        const Statistics statistics = simulator.result_statistics();
        EXPECT_EQ(statistics.radius_median, c.median);
        EXPECT_DOUBLE_EQ(statistics.radius_mean, c.mean);
        EXPECT_DOUBLE_EQ(statistics.radius_std, c.deviation);
        EXPECT_EQ(statistics.radius_min, 1.0);
        EXPECT_EQ(statistics.sphere_count, c.radii.size());
        // Before any run both packing fractions describe the same box and volume and must be
        // equal.
        EXPECT_EQ(statistics.packing_fraction_simulator, statistics.packing_fraction_geometry);
    }
}


// Sweeps saved between two calls continue in another simulator on the same
// start, decision for decision.
TEST(MetropolisCheckpoint, RestoredSimulatorContinuesBitForBit) {
    const auto domain = make_box(10.8, 10.8, 10.8, true);
    const auto start = random_packing(*domain, {0.5, 0.7}, 400, 9);
    MetropolisSimulator first(domain, start, make_options(0.3, 77));
    // The checkpoint copies the centres, displacements, counters and engine text after 4 sweeps.
    first.run_sweeps(4);
    const std::vector<Vector3d> centers = first.sphere_configuration()->center_positions;
    const std::vector<Vector3d> moved = first.cumulative_displacements();
    const MetropolisStatistics counters = first.statistics();
    const std::string engine = first.random_engine_state();
    // first continues to 10 sweeps after its state at 4 was copied out.
    first.run_sweeps(6);

    // Seed 1 differs from 77, so matching first requires the restored engine text.
    MetropolisSimulator second(domain, start, make_options(0.3, 1));
    second.restore_checkpoint(centers, moved, counters, engine);
    second.run_sweeps(6);
    for (std::size_t i = 0; i < centers.size(); ++i) {
        ASSERT_TRUE(same_bits(second.sphere_configuration()->center_positions[i],
                              first.sphere_configuration()->center_positions[i]));
        ASSERT_TRUE(same_bits(second.cumulative_displacements()[i], first.cumulative_displacements()[i]));
    }
    EXPECT_EQ(second.statistics().accepted_moves, first.statistics().accepted_moves);
    // The restored counters carry the first 4 sweeps, so 6 more make 10.
    EXPECT_EQ(second.statistics().completed_sweeps, 10u);
}

TEST(MetropolisCheckpoint, RefusedStatesLeaveTheSimulatorUnchanged) {
    const auto domain = make_box(10.8, 10.8, 10.8, true);
    const auto start = random_packing(*domain, {0.5}, 200, 4);
    MetropolisSimulator source(domain, start, make_options(0.3, 5));
    source.run_sweeps(2);
    struct Case {
        const char* name;
        std::function<void(std::vector<Vector3d>&, MetropolisStatistics&, std::string&)> damage;
        const char* message;
    };
    // Each case damages one part of an otherwise valid checkpoint taken from source after 2
    // sweeps. A y of -1 is refused on restore, although the constructor accepts centres outside a
    // periodic box.
    const std::vector<Case> cases = {
        {"engine text", [](auto&, auto&, std::string& text) { text = "x"; }, "random engine state is not valid."},
        {"counters", [](auto&, MetropolisStatistics& counters, auto&) { counters.accepted_moves += 1; },
         "checkpoint move counters are not consistent."},
        {"count", [](std::vector<Vector3d>& centers, auto&, auto&) { centers.pop_back(); },
         "checkpoint must hold one position and one displacement per sphere."},
        {"overlap", [](std::vector<Vector3d>& centers, auto&, auto&) { centers[1] = centers[0]; },
         "checkpoint contains overlapping spheres."},
        {"outside", [](std::vector<Vector3d>& centers, auto&, auto&) { centers[0].y = -1.0; },
         "checkpoint contains a sphere outside the periodic box."},
    };
    for (const Case& c : cases) {
        std::vector<Vector3d> centers = source.sphere_configuration()->center_positions;
        MetropolisStatistics counters = source.statistics();
        std::string engine = source.random_engine_state();
        c.damage(centers, counters, engine);
        // A fresh target per case, so one refusal cannot hide another.
        MetropolisSimulator target(domain, start, make_options(0.3, 6));
        const auto before = target.sphere_configuration();
        const std::string engine_before = target.random_engine_state();
        try {
            target.restore_checkpoint(centers, source.cumulative_displacements(), counters, engine);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
        // A refusal must keep the same configuration object, the same engine text and zero
        // counters.
        EXPECT_EQ(target.sphere_configuration(), before) << c.name;
        EXPECT_EQ(target.random_engine_state(), engine_before) << c.name;
        EXPECT_EQ(target.statistics().attempted_moves, 0u) << c.name;
    }
}

}  // namespace
}  // namespace morvane
