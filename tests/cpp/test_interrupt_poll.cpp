/*
 * Drives an installed interrupt check through InterruptPoll, the Metropolis sweeps and the random
 * insertion run. It requires that a throwing check stops each engine with consistent counters, and
 * that the engine can carry on afterwards. InstalledCheck puts a counting lambda into the
 * process-wide slot returned by installed_interrupt_check() and empties that slot on destruction,
 * so each test limits the check to a block. The Metropolis tests compare an interrupted or checked
 * run with an unchecked one of the same seed, bit for bit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "interrupt_poll.hpp"
#include "metropolis_simulator.hpp"
#include "simulator.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_cube;

// Thrown by the installed check, so a test can tell an interrupt apart from any other exception.
struct Interrupted {};

// Installs a check for the span of a test: it counts its calls and throws
// at the given call (never when zero).
class InstalledCheck {
public:
    explicit InstalledCheck(std::uint64_t throw_at_call) {
        // Both counters are static so that the captureless lambda can reach them. Each
        // construction resets them, so a second live instance would reset the counts and replace
        // the check.
        calls = 0;
        throw_at = throw_at_call;
        installed_interrupt_check() = [] {
            // The count rises before the comparison, so throw_at = 3 throws on the third call.
            ++calls;
            if (calls == throw_at) {
                throw Interrupted{};
            }
        };
    }
    // Copies are refused because every destructor empties the shared slot, and a copy going out of
    // scope would remove the check early.
    InstalledCheck(const InstalledCheck&) = delete;
    InstalledCheck& operator=(const InstalledCheck&) = delete;
    ~InstalledCheck() { installed_interrupt_check() = nullptr; }

    static inline std::uint64_t calls = 0;
    static inline std::uint64_t throw_at = 0;
};

// Builds per_side^3 spheres of one radius on a cubic grid, with centres half a spacing from each
// face. With per_side 8, spacing 1 and radius 0.4, the 512 centres fill the 8-unit cube of
// make_metropolis and leave 0.2 between neighbours, including across periodic faces (7.5 to 8.5).
std::shared_ptr<SphereConfiguration> lattice(int per_side, double spacing, double radius) {
    auto configuration = std::make_shared<SphereConfiguration>();
    for (int i = 0; i < per_side; ++i) {
        for (int j = 0; j < per_side; ++j) {
            for (int k = 0; k < per_side; ++k) {
                configuration->center_positions.push_back(
                    {(i + 0.5) * spacing, (j + 0.5) * spacing, (k + 0.5) * spacing});
                configuration->radii_values.push_back(radius);
                configuration->class_index_values.push_back(0);
            }
        }
    }
    return configuration;
}

MetropolisSimulator make_metropolis() {
    auto options = std::make_shared<MetropolisOptions>();
    options->random_seed = 3;
    options->maximum_displacement = 0.2;
    return MetropolisSimulator(make_cube(8.0, true), lattice(8, 1.0, 0.4), options);
}

// Compares raw bytes, so the centres must have identical bit patterns and not merely equal values.
bool same_centres(const MetropolisSimulator& a, const MetropolisSimulator& b) {
    const auto& first = a.sphere_configuration()->center_positions;
    const auto& second = b.sphere_configuration()->center_positions;
    return first.size() == second.size() &&
           std::memcmp(first.data(), second.data(), first.size() * sizeof(Vector3d)) == 0;
}

TEST(InterruptPoll, ChecksOncePerPeriodOfWork) {
    InstalledCheck check(0);
    InterruptPoll poll(10);
    // With a period of 10, 25 single units cross two multiples of 10 and give two checks. One call
    // reporting 100 units then adds a single check, not ten.
    for (int i = 0; i < 25; ++i) {
        poll.completed();
    }
    EXPECT_EQ(InstalledCheck::calls, 2u);
    poll.completed(100);
    EXPECT_EQ(InstalledCheck::calls, 3u);
}

TEST(InterruptPoll, MetropolisStopsAfterWholeSweepsAndGoesOnBitForBit) {
    MetropolisSimulator interrupted = make_metropolis();
    {
        // 512 spheres and a check every 2^14 moves: the third check comes
        // after sweep 96.
        InstalledCheck check(3);
        // Each sweep tries 512 moves, so 16384 moves span 32 sweeps and three checks span 96. The
        // counters must show exactly those whole sweeps.
        EXPECT_THROW(interrupted.run_sweeps(1000), Interrupted);
    }
    const MetropolisStatistics& statistics = interrupted.statistics();
    EXPECT_EQ(statistics.completed_sweeps, 96u);
    EXPECT_EQ(statistics.attempted_moves, 96u * 512u);
    EXPECT_EQ(statistics.accepted_moves + statistics.rejected_moves, statistics.attempted_moves);
    EXPECT_GT(statistics.total_runtime_seconds, 0.0);

    // An unchecked run of 96 sweeps from the same seed must reach the same centres. Ten more
    // sweeps on each must keep them equal, so the interruption left the random engine in step.
    MetropolisSimulator uninterrupted = make_metropolis();
    uninterrupted.run_sweeps(96);
    EXPECT_TRUE(same_centres(interrupted, uninterrupted));
    interrupted.run_sweeps(10);
    uninterrupted.run_sweeps(10);
    EXPECT_TRUE(same_centres(interrupted, uninterrupted));
    EXPECT_EQ(interrupted.statistics().accepted_moves, uninterrupted.statistics().accepted_moves);
}

TEST(InterruptPoll, ACheckThatLetsTheRunGoOnChangesNothing) {
    MetropolisSimulator checked = make_metropolis();
    {
        InstalledCheck check(0);
        // A check that never throws must still be called during 200 sweeps, yet the trajectory
        // must equal the unchecked one.
        checked.run_sweeps(200);
        EXPECT_GT(InstalledCheck::calls, 0u);
    }
    MetropolisSimulator plain = make_metropolis();
    plain.run_sweeps(200);
    EXPECT_TRUE(same_centres(checked, plain));
}

// Radius sampler that always gives 0.3 in class 0, so the insertion run needs no radius
// distribution.
class FixedRadius final : public RadiusSampler {
public:
    FixedRadius() : RadiusSampler(1) {}
    double sample_radius(RandomEngine&) override { return 0.3; }
    double maximum_radius() override { return 0.3; }
    std::int32_t class_index_of(double) override { return 0; }
};

TEST(InterruptPoll, RsaWithoutStoppingCriterionStopsWithConsistentCounters) {
    auto options = std::make_shared<Options>();
    options->random_seed = 5;
    // Unlimited attempts and a zero rejection limit leave the thrown Interrupted as the only way
    // the run below ends.
    options->maximum_attempts = UINT64_MAX;
    options->maximum_consecutive_rejections = 0;
    options->enforce_radii_distribution = false;
    Simulator simulator(make_cube(3.0, true), std::make_shared<FixedRadius>(), options);
    {
        InstalledCheck check(50);
        EXPECT_THROW(simulator.run(), Interrupted);
    }
    const Statistics& statistics = simulator.statistics;
    // The 50th check is reached after 50 * 4096 = 204800 attempts, which the counter must show
    // exactly. Every accepted insertion must also be a sphere in the configuration.
    EXPECT_EQ(statistics.attempted_insertions, 50u * 4096u);
    EXPECT_EQ(statistics.accepted_insertions + statistics.rejected_insertions, statistics.attempted_insertions);
    EXPECT_EQ(statistics.sphere_count, simulator.sphere_configuration->radii_values.size());
    EXPECT_EQ(statistics.accepted_insertions, statistics.sphere_count);

    // The engine goes on from where it stopped.
    options->maximum_attempts = 1000;
    // The shared options now cap attempts at 1000. The second run must add exactly 1000 to the
    // 204800 already counted, so the cap limits one call while the counters carry on.
    simulator.run();
    EXPECT_EQ(simulator.statistics.attempted_insertions, 50u * 4096u + 1000u);
}

}  // namespace
}  // namespace morvane
