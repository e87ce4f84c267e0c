#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_chain_simulator.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_box;
using test_support::make_cube;

std::shared_ptr<EventChainOptions> make_options(double chain_length, std::uint64_t seed = 7) {
    auto options = std::make_shared<EventChainOptions>();
    options->chain_length = chain_length;
    options->random_seed = seed;
    return options;
}

std::shared_ptr<SphereConfiguration> make_configuration(const std::vector<Vector3d>& centers,
                                                        const std::vector<double>& radii) {
    auto configuration = std::make_shared<SphereConfiguration>();
    configuration->center_positions = centers;
    configuration->radii_values = radii;
    configuration->class_index_values.assign(radii.size(), 0);
    return configuration;
}

// One chain from sphere 0 between two spheres, worked out by hand.
struct ChainCase {
    std::string name;
    double box_length;
    Vector3d first;
    Vector3d second;
    double first_radius;
    double second_radius;
    int axis;
    double sign;
    double chain_length;
    Vector3d first_after;
    Vector3d second_after;
    std::uint64_t liftings;
    double lifting_distance;
};

TEST(EventChain, OneChainMovesAndLiftsAsWorkedOutByHand) {
    const std::vector<ChainCase> cases = {
        {"head-on", 10, {1, 5, 5}, {3, 5, 5}, 0.5, 0.5, 0, 1.0, 2.5, {2, 5, 5}, {4.5, 5, 5}, 1, 1.0},
        // Contact at a separation along x of sqrt(1 - 0.6^2) = 0.8.
        {"oblique", 10, {1, 5, 5}, {3, 5.6, 5}, 0.5, 0.5, 0, 1.0, 2.5, {2.2, 5, 5}, {4.3, 5.6, 5}, 1, 0.8},
        {"unequal radii", 10, {5, 1, 5}, {5, 4, 5}, 0.5, 1.5, 1, 1.0, 1.5, {5, 2, 5}, {5, 4.5, 5}, 1, 2.0},
        {"negative sense", 10, {5, 5, 3}, {5, 5, 1}, 0.5, 0.5, 2, -1.0, 1.5, {5, 5, 2}, {5, 5, 0.5}, 1, 1.0},
        // The first sphere reaches x = 10, which folds to 0, then lifts.
        {"across the face", 10, {9.5, 5, 5}, {1, 5, 5}, 0.5, 0.5, 0, 1.0, 2.0, {0, 5, 5}, {2.5, 5, 5}, 1, 1.0},
        // Passing at exactly the contact distance: a touch, never a collision.
        {"grazing", 10, {1, 5, 5}, {3, 6, 5}, 0.5, 0.5, 0, 1.0, 2.5, {3.5, 5, 5}, {3, 6, 5}, 0, 0.0},
        // Many cells wide: the flight crosses cell faces in several pieces.
        {"across cells", 40, {1, 5, 5}, {30, 5, 5}, 0.5, 0.5, 0, 1.0, 12.0, {13, 5, 5}, {30, 5, 5}, 0, 0.0},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        EventChainSimulator simulator(make_cube(c.box_length, true),
                                      make_configuration({c.first, c.second}, {c.first_radius, c.second_radius}),
                                      make_options(1.0));
        simulator.run_chain_from(0, c.axis, c.sign, c.chain_length);
        const std::vector<Vector3d>& centers = simulator.sphere_configuration()->center_positions;
        const Vector3d expected[2] = {c.first_after, c.second_after};
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(centers[i].x, expected[i].x, 1e-12);
            EXPECT_NEAR(centers[i].y, expected[i].y, 1e-12);
            EXPECT_NEAR(centers[i].z, expected[i].z, 1e-12);
        }
        const EventChainStatistics& statistics = simulator.statistics();
        EXPECT_EQ(statistics.liftings, c.liftings);
        EXPECT_EQ(statistics.completed_chains, 1u);
        EXPECT_NEAR(statistics.total_lifting_distance, c.lifting_distance, 1e-12);
        // The displacements add up to the chain length, along the chain's axis only.
        const std::vector<Vector3d>& moved = simulator.cumulative_displacements();
        double along = 0.0;
        for (const Vector3d& shift : moved) {
            const double components[3] = {shift.x, shift.y, shift.z};
            for (int axis = 0; axis < 3; ++axis) {
                if (axis != c.axis) {
                    EXPECT_EQ(components[axis], 0.0);
                }
            }
            along += c.sign * components[c.axis];
        }
        EXPECT_NEAR(along, c.chain_length, 1e-12);
    }
}

TEST(EventChain, RefusesWhatItCannotSample) {
    const auto pair = make_configuration({{1, 1, 1}, {3, 3, 3}}, {0.5, 0.5});
    const auto message_of = [](const std::function<void()>& build) {
        try {
            build();
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message_of([&] { EventChainSimulator(make_cube(10, false), pair, make_options(1.0)); }),
              "event chains need a periodic box.");
    EXPECT_EQ(message_of([&] { EventChainSimulator(make_box(10, 10, 1.9, true), pair, make_options(1.0)); }),
              "every box length must be at least twice the largest sphere diameter.");
    EXPECT_EQ(message_of([&] { EventChainSimulator(make_cube(10, true), pair, make_options(0.0)); }),
              "chain_length must be finite and positive.");
    EXPECT_EQ(message_of([&] {
                  EventChainSimulator(make_cube(10, true), make_configuration({{1, 1, 1}, {1.5, 1, 1}}, {0.5, 0.5}),
                                      make_options(1.0));
              }),
              "initial configuration contains overlapping spheres.");
}

// A simple cubic lattice of large and small spheres (radius ratio 3) with
// every third site empty, so chains have room; checked afterwards pair by
// pair with the minimum image. Nine cells a side: a collision search that
// missed a sphere across a cell's face or the box's would leave an overlap.
void check_chains_in_lattice_mixture(bool newtonian) {
    const int side = 9;
    const double spacing = 1.6;
    std::vector<Vector3d> centers;
    std::vector<double> radii;
    for (int i = 0; i < side * side * side; ++i) {
        if (i % 3 == 2) {
            continue;
        }
        centers.push_back({spacing * (i % side), spacing * ((i / side) % side), spacing * (i / (side * side))});
        radii.push_back(i % 2 == 0 ? 0.75 : 0.25);
    }
    const double length = spacing * side;
    const auto configuration = make_configuration(centers, radii);
    auto options = make_options(6.0, 3);
    options->chains_per_sweep = 50;
    options->newtonian = newtonian;
    EventChainSimulator first(make_cube(length, true), configuration, options);
    ASSERT_TRUE(first.uses_cell_list());
    EventChainSimulator second(make_cube(length, true), configuration, options);
    first.run_sweeps(400);
    second.run_sweeps(250);
    second.run_sweeps(150);
    EXPECT_GT(first.statistics().liftings, 90000u);

    const std::vector<Vector3d>& moved = first.sphere_configuration()->center_positions;
    const auto image = [length](double d) { return d - length * std::round(d / length); };
    for (std::size_t i = 0; i < moved.size(); ++i) {
        for (std::size_t j = i + 1; j < moved.size(); ++j) {
            const double dx = image(moved[i].x - moved[j].x);
            const double dy = image(moved[i].y - moved[j].y);
            const double dz = image(moved[i].z - moved[j].z);
            const double contact = radii[i] + radii[j];
            ASSERT_GE(std::sqrt(dx * dx + dy * dy + dz * dz), contact * (1.0 - 1e-12)) << i << " " << j;
        }
    }
    const std::vector<Vector3d>& other = second.sphere_configuration()->center_positions;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        ASSERT_EQ(moved[i].x, other[i].x);
        ASSERT_EQ(moved[i].y, other[i].y);
        ASSERT_EQ(moved[i].z, other[i].z);
    }
    EXPECT_EQ(first.statistics().total_lifting_distance, second.statistics().total_lifting_distance);
}

TEST(EventChain, ManyChainsInAMixtureLeaveNoOverlapAndRepeatBitForBit) {
    for (const bool newtonian : {false, true}) {
        SCOPED_TRACE(newtonian ? "newtonian" : "straight");
        check_chains_in_lattice_mixture(newtonian);
    }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// The first sphere moves at (1, 0.6, 0) towards the second at rest, which
// sits where contact comes after a time of 1, the centres then 1 apart along
// n = (0.8, 0.6, 0). The normal components are exchanged there, and the
// second sphere runs on for the remaining time 1.5.
TEST(EventChain, NewtonianCollisionExchangesTheNormalVelocities) {
    auto options = make_options(2.5);
    options->newtonian = true;
    const Vector3d second{2.0 + 0.8, 5.6 + 0.6, 5};
    EventChainSimulator simulator(make_cube(10, true), make_configuration({{1, 5, 5}, second}, {0.5, 0.5}),
                                  options);
    ASSERT_EQ(simulator.velocities().size(), 2u);
    simulator.restore_checkpoint({{1, 5, 5}, second}, {{}, {}}, EventChainStatistics{},
                                 simulator.random_engine_state(), {{1, 0.6, 0}, {0, 0, 0}});
    simulator.run_newtonian_chain_from(0, 2.5);

    const std::vector<Vector3d>& centers = simulator.sphere_configuration()->center_positions;
    const std::vector<Vector3d>& velocities = simulator.velocities();
    // v_i . n = 1.16 with n = (0.8, 0.6, 0): the first keeps v_i - 1.16 n,
    // the second takes 1.16 n.
    const Vector3d expected_velocities[2] = {{1 - 1.16 * 0.8, 0.6 - 1.16 * 0.6, 0}, {1.16 * 0.8, 1.16 * 0.6, 0}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(velocities[i].x, expected_velocities[i].x, 1e-12);
        EXPECT_NEAR(velocities[i].y, expected_velocities[i].y, 1e-12);
        EXPECT_NEAR(velocities[i].z, expected_velocities[i].z, 1e-12);
    }
    // The second sphere moves at speed 1.16 for the remaining time 1.5.
    const Vector3d second_after{second.x + 1.5 * 1.16 * 0.8, second.y + 1.5 * 1.16 * 0.6, 5};
    EXPECT_NEAR(centers[0].x, 2.0, 1e-12);
    EXPECT_NEAR(centers[0].y, 5.6, 1e-12);
    EXPECT_NEAR(centers[1].x, second_after.x, 1e-12);
    EXPECT_NEAR(centers[1].y, second_after.y, 1e-12);
    EXPECT_EQ(simulator.statistics().liftings, 1u);
    // The line of centres projected on the direction of motion (1, 0.6) / |(1, 0.6)|.
    EXPECT_NEAR(simulator.statistics().total_lifting_distance, 1.16 / std::sqrt(1.36), 1e-12);
    // Displacement: |(1, 0.6)| for the first, 1.5 * 1.16 for the second.
    EXPECT_NEAR(simulator.statistics().total_chain_length, std::sqrt(1.36) + 1.5 * 1.16, 1e-12);
}

}  // namespace
}  // namespace morvane
