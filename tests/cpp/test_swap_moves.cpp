#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "event_chain_simulator.hpp"
#include "metropolis_simulator.hpp"
#include "random_engine_state.hpp"
#include "swap_moves.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_cube;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

bool same_bits(const Vector3d& a, const Vector3d& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

// Three sizes on a simple cubic lattice of spacing 1 in a box of 6, sizes
// shuffled over the sites: nearest neighbours of the largest size are 0.01
// apart, so many swaps fail and many succeed once the spheres have moved.
constexpr double box_length = 6.0;
const double sizes[3] = {0.42, 0.46, 0.495};

std::shared_ptr<SphereConfiguration> lattice_mixture() {
    auto configuration = std::make_shared<SphereConfiguration>();
    RandomEngine engine(3);
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            for (int k = 0; k < 6; ++k) {
                configuration->center_positions.push_back({0.5 + i, 0.5 + j, 0.5 + k});
                const std::int32_t label = static_cast<std::int32_t>(configuration->radii_values.size() % 3);
                configuration->radii_values.push_back(sizes[label]);
                configuration->class_index_values.push_back(label);
            }
        }
    }
    // Fisher-Yates over the sizes only, so sites keep their centres.
    for (std::size_t i = configuration->radii_values.size() - 1; i > 0; --i) {
        const std::size_t j = static_cast<std::size_t>(uniform_integer_below(engine, i + 1));
        std::swap(configuration->radii_values[i], configuration->radii_values[j]);
        std::swap(configuration->class_index_values[i], configuration->class_index_values[j]);
    }
    return configuration;
}

std::vector<std::pair<double, std::int32_t>> composition(const SphereConfiguration& configuration) {
    std::vector<std::pair<double, std::int32_t>> pairs;
    for (std::size_t i = 0; i < configuration.radii_values.size(); ++i) {
        pairs.emplace_back(configuration.radii_values[i], configuration.class_index_values[i]);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// Written out from the geometry, sharing no code with the engines.
void expect_valid_packing(const SphereConfiguration& configuration, bool periodic) {
    const std::vector<Vector3d>& centers = configuration.center_positions;
    const std::vector<double>& radii = configuration.radii_values;
    const auto image = [periodic](double d) { return periodic ? d - box_length * std::round(d / box_length) : d; };
    for (std::size_t i = 0; i < centers.size(); ++i) {
        if (!periodic) {
            for (const double c : {centers[i].x, centers[i].y, centers[i].z}) {
                ASSERT_GE(c, radii[i]) << "sphere " << i << " crosses a wall";
                ASSERT_LE(c, box_length - radii[i]) << "sphere " << i << " crosses a wall";
            }
        }
        for (std::size_t j = i + 1; j < centers.size(); ++j) {
            const double dx = image(centers[i].x - centers[j].x);
            const double dy = image(centers[i].y - centers[j].y);
            const double dz = image(centers[i].z - centers[j].z);
            const double sum = radii[i] + radii[j];
            ASSERT_GE(dx * dx + dy * dy + dz * dz, sum * sum * (1.0 - 1e-12)) << "spheres " << i << " and " << j;
        }
    }
}

enum class Engine { metropolis_cells, metropolis_all_pairs, metropolis_walls, event_chains, newtonian_chains };

// Runs an engine with swaps and returns its configuration, counters
// (attempted, accepted) and the sum of its per-sweep trials.
struct Outcome {
    SphereConfiguration configuration;
    std::uint64_t attempted_swaps;
    std::uint64_t accepted_swaps;
};

Outcome run_with_swaps(Engine engine, SwapPartners partners, std::uint64_t sweeps) {
    const bool walls = engine == Engine::metropolis_walls;
    const auto start = lattice_mixture();
    if (engine == Engine::event_chains || engine == Engine::newtonian_chains) {
        auto options = std::make_shared<EventChainOptions>();
        options->random_seed = 21;
        options->chain_length = 2.0;
        options->chains_per_sweep = 20;
        options->swap_fraction = 0.5;
        options->swap_partners = partners;
        options->newtonian = engine == Engine::newtonian_chains;
        EventChainSimulator simulator(make_cube(box_length, true), start, options);
        simulator.run_sweeps(sweeps);
        EXPECT_EQ(simulator.statistics().attempted_swaps, 108 * sweeps);
        return {*simulator.sphere_configuration(), simulator.statistics().attempted_swaps,
                simulator.statistics().accepted_swaps};
    }
    auto options = std::make_shared<MetropolisOptions>();
    options->random_seed = 21;
    options->maximum_displacement = 0.05;
    options->swap_fraction = 0.3;
    options->swap_partners = partners;
    MetropolisSimulator simulator(make_cube(box_length, !walls), start, options,
                                  engine == Engine::metropolis_all_pairs ? NeighbourSearch::all_pairs
                                                                         : NeighbourSearch::cell_list);
    EXPECT_EQ(simulator.uses_cell_list(), engine != Engine::metropolis_all_pairs);
    simulator.run_sweeps(sweeps);
    const MetropolisStatistics& statistics = simulator.statistics();
    EXPECT_EQ(statistics.attempted_moves + statistics.attempted_swaps, 216 * sweeps);
    EXPECT_EQ(statistics.accepted_moves + statistics.rejected_moves, statistics.attempted_moves);
    // About 30 % of the trials, binomially.
    EXPECT_NEAR(static_cast<double>(statistics.attempted_swaps) / (216.0 * sweeps), 0.3, 0.02);
    return {*simulator.sphere_configuration(), statistics.attempted_swaps, statistics.accepted_swaps};
}

TEST(SwapMoves, CompositionStaysExactAndNoSphereOverlapsAfterManySwaps) {
    const auto start = lattice_mixture();
    for (const SwapPartners partners : {SwapPartners::any, SwapPartners::neighbouring}) {
        for (const Engine engine : {Engine::metropolis_cells, Engine::metropolis_all_pairs, Engine::metropolis_walls,
                                    Engine::event_chains, Engine::newtonian_chains}) {
            SCOPED_TRACE(std::string(swap_partners_name(partners)) + " " + std::to_string(static_cast<int>(engine)));
            const Outcome outcome = run_with_swaps(engine, partners, 60);
            // Both outcomes occur: the test exercises acceptance and the undoing of a refused swap.
            EXPECT_GT(outcome.accepted_swaps, outcome.attempted_swaps / 20);
            EXPECT_LT(outcome.accepted_swaps, outcome.attempted_swaps - outcome.attempted_swaps / 20);
            EXPECT_EQ(composition(outcome.configuration), composition(*start));
            // Swapped sizes: some sphere no longer carries its initial size.
            EXPECT_NE(outcome.configuration.radii_values, start->radii_values);
            expect_valid_packing(outcome.configuration, engine != Engine::metropolis_walls);
        }
    }
}

TEST(SwapMoves, SingleSizeHasNoPairAndDrawsNothing) {
    auto start = lattice_mixture();
    std::fill(start->radii_values.begin(), start->radii_values.end(), 0.45);
    auto options = std::make_shared<MetropolisOptions>();
    options->random_seed = 5;
    options->maximum_displacement = 0.05;
    options->swap_fraction = 1.0;
    MetropolisSimulator simulator(make_cube(box_length, true), start, options);
    const std::string before = simulator.random_engine_state();
    simulator.run_sweeps(1);
    EXPECT_EQ(simulator.statistics().attempted_swaps, 216u);
    EXPECT_EQ(simulator.statistics().accepted_swaps, 0u);
    EXPECT_EQ(simulator.statistics().attempted_moves, 0u);
    // One uniform draw per trial (swap or not), nothing more.
    RandomEngine replay(5);
    for (int i = 0; i < 216; ++i) {
        uniform_unit_draw(replay);
    }
    EXPECT_NE(before, simulator.random_engine_state());
    EXPECT_EQ(simulator.random_engine_state(), random_engine_state(replay));
}

template <typename Simulator>
void expect_same_state(const Simulator& first, const Simulator& second) {
    const SphereConfiguration& a = *first.sphere_configuration();
    const SphereConfiguration& b = *second.sphere_configuration();
    for (std::size_t i = 0; i < a.center_positions.size(); ++i) {
        ASSERT_TRUE(same_bits(a.center_positions[i], b.center_positions[i])) << "sphere " << i;
        ASSERT_TRUE(same_bits(first.cumulative_displacements()[i], second.cumulative_displacements()[i]));
        ASSERT_TRUE(same_bits(a.radii_values[i], b.radii_values[i])) << "sphere " << i;
        ASSERT_EQ(a.class_index_values[i], b.class_index_values[i]) << "sphere " << i;
    }
    EXPECT_EQ(first.statistics().attempted_swaps, second.statistics().attempted_swaps);
    EXPECT_EQ(first.statistics().accepted_swaps, second.statistics().accepted_swaps);
    EXPECT_EQ(first.statistics().completed_sweeps, second.statistics().completed_sweeps);
    EXPECT_EQ(first.random_engine_state(), second.random_engine_state());
}

template <typename Simulator, typename Make>
void expect_reproducible_with(Make make) {
    const auto start = lattice_mixture();
    Simulator whole = make(start, 31);
    whole.run_sweeps(30);
    EXPECT_GT(whole.statistics().accepted_swaps, 0u);

    Simulator sliced = make(start, 31);
    sliced.run_sweeps(11);
    const std::vector<Vector3d> centers = sliced.sphere_configuration()->center_positions;
    const std::vector<Vector3d> moved = sliced.cumulative_displacements();
    const auto counters = sliced.statistics();
    const std::string engine = sliced.random_engine_state();
    const std::vector<double> radii = sliced.sphere_configuration()->radii_values;
    const std::vector<std::int32_t> labels = sliced.sphere_configuration()->class_index_values;
    ASSERT_NE(radii, start->radii_values);
    sliced.run_sweeps(0);
    sliced.run_sweeps(19);
    expect_same_state(whole, sliced);

    Simulator restored = make(start, 99);
    if constexpr (std::is_same_v<Simulator, EventChainSimulator>) {
        restored.restore_checkpoint(centers, moved, counters, engine, {}, radii, labels);
    } else {
        restored.restore_checkpoint(centers, moved, counters, engine, radii, labels);
    }
    restored.run_sweeps(19);
    expect_same_state(whole, restored);

    // Sizes that are not the initial ones in some order are refused.
    std::vector<std::int32_t> relabelled = labels;
    std::swap(relabelled[0], relabelled[radii[0] == radii[1] ? 2 : 1]);
    Simulator refusing = make(start, 99);
    const auto restore = [&](const std::vector<std::int32_t>& wrong) {
        if constexpr (std::is_same_v<Simulator, EventChainSimulator>) {
            refusing.restore_checkpoint(centers, moved, counters, engine, {}, radii, wrong);
        } else {
            refusing.restore_checkpoint(centers, moved, counters, engine, radii, wrong);
        }
    };
    if (radii[0] != radii[1] || radii[0] != radii[2]) {
        EXPECT_THROW(restore(relabelled), std::invalid_argument);
    }
}

// Equal seeds give equal bits, a run cut in slices equals one run, and a
// simulator restored from a saved state (radii and labels included) goes on
// as the saved one did. With neighbouring partners the restored simulator
// rebuilds its size-class lists from the radii, which must give the lists
// the saved one had reached by swaps.
template <typename Simulator, typename MakeWithPartners>
void expect_reproducible(MakeWithPartners make_with_partners) {
    for (const SwapPartners partners : {SwapPartners::any, SwapPartners::neighbouring}) {
        SCOPED_TRACE(swap_partners_name(partners));
        expect_reproducible_with<Simulator>([&](std::shared_ptr<SphereConfiguration> start, std::uint64_t seed) {
            return make_with_partners(start, seed, partners);
        });
    }
}

TEST(SwapMoves, MetropolisRunsAreReproducibleInSlicesAndFromACheckpoint) {
    expect_reproducible<MetropolisSimulator>([](std::shared_ptr<SphereConfiguration> start, std::uint64_t seed,
                                                SwapPartners partners) {
        auto options = std::make_shared<MetropolisOptions>();
        options->random_seed = seed;
        options->maximum_displacement = 0.05;
        options->swap_fraction = 0.2;
        options->swap_partners = partners;
        return MetropolisSimulator(make_cube(box_length, true), start, options);
    });
}

TEST(SwapMoves, EventChainRunsAreReproducibleInSlicesAndFromACheckpoint) {
    expect_reproducible<EventChainSimulator>([](std::shared_ptr<SphereConfiguration> start, std::uint64_t seed,
                                                SwapPartners partners) {
        auto options = std::make_shared<EventChainOptions>();
        options->random_seed = seed;
        options->chain_length = 2.0;
        options->chains_per_sweep = 10;
        options->swap_fraction = 0.25;
        options->swap_partners = partners;
        return EventChainSimulator(make_cube(box_length, true), start, options);
    });
}

// Four spheres of radii 1, 2, 3, 3 far apart, so that every swap passes:
// the chain of swaps among neighbouring partners, read off swap by swap,
// must propose each adjacent pair with its exact probability and visit the
// 12 arrangements of the labels uniformly. With n_adj(1) = 1, n_adj(2) = 3
// and n_adj(3) = 1, the pair of radii 1 and 2 is proposed with probability
// (1/4)(1/1 + 1/3) = 1/3, and so is each of the two pairs of radii 2 and 3;
// a partner drawn by class first (below or above with even odds) would give
// 3/8 for the first, and radii 1 and 3 never pair.
TEST(SwapMoves, NeighbouringPartnersAreProposedExactlyAndSampleArrangementsUniformly) {
    SphereConfiguration configuration;
    configuration.center_positions = {{10, 10, 10}, {30, 10, 10}, {10, 30, 10}, {10, 10, 30}};
    configuration.radii_values = {1.0, 2.0, 3.0, 3.0};
    configuration.class_index_values = {0, 1, 2, 2};
    NeighbourCellList inactive;
    SizeClassMembers members;
    members.rebuild(configuration.radii_values);
    ASSERT_EQ(members.class_count(), 3u);
    RandomEngine engine(17);
    std::uint64_t attempted = 0;
    std::uint64_t accepted = 0;
    constexpr int swaps = 240000;
    // Exchanged pairs of radii 1 and 2 (the others must be of 2 and 3).
    int pairs_one_two = 0;
    std::vector<int> arrangement_visits(81, 0);
    for (int swap = 0; swap < swaps; ++swap) {
        const std::vector<double> before = configuration.radii_values;
        ASSERT_TRUE(attempt_swap(engine, configuration, inactive, true, &members, attempted, accepted,
                                 [](std::size_t, const Vector3d&) { return false; }));
        std::vector<std::size_t> changed;
        for (std::size_t i = 0; i < 4; ++i) {
            if (configuration.radii_values[i] != before[i]) {
                changed.push_back(i);
            }
        }
        ASSERT_EQ(changed.size(), 2u);
        const double low = std::min(before[changed[0]], before[changed[1]]);
        const double high = std::max(before[changed[0]], before[changed[1]]);
        ASSERT_EQ(high - low, 1.0) << "radii " << low << " and " << high << " are not adjacent";
        pairs_one_two += low == 1.0 ? 1 : 0;
        int code = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(configuration.class_index_values[i],
                      static_cast<std::int32_t>(configuration.radii_values[i]) - 1);
            code = 3 * code + configuration.class_index_values[i];
        }
        ++arrangement_visits[static_cast<std::size_t>(code)];
    }
    EXPECT_EQ(attempted, static_cast<std::uint64_t>(swaps));
    EXPECT_EQ(accepted, static_cast<std::uint64_t>(swaps));
    // Binomial standard deviations are about 0.001; 0.006 is six of them.
    EXPECT_NEAR(pairs_one_two / double(swaps), 1.0 / 3.0, 0.006);
    int arrangements = 0;
    for (const int visits : arrangement_visits) {
        if (visits > 0) {
            ++arrangements;
            // 12 arrangements of the labels 0, 1, 2, 2; successive states are
            // correlated, so the tolerance is a few times the binomial one.
            EXPECT_NEAR(visits / double(swaps), 1.0 / 12.0, 0.006);
        }
    }
    EXPECT_EQ(arrangements, 12);
    // The lists followed the swaps: they equal the lists rebuilt from the
    // radii, as a restored run builds them.
    SizeClassMembers rebuilt;
    rebuilt.rebuild(configuration.radii_values);
    for (std::size_t size_class = 0; size_class < 3; ++size_class) {
        EXPECT_EQ(members.members(size_class), rebuilt.members(size_class));
    }
}

TEST(SwapMoves, FractionOutsideTheUnitIntervalIsRefused) {
    for (const double fraction : {-0.1, 1.5, std::nan("")}) {
        auto metropolis = std::make_shared<MetropolisOptions>();
        metropolis->maximum_displacement = 0.05;
        metropolis->swap_fraction = fraction;
        EXPECT_THROW(MetropolisSimulator(make_cube(box_length, true), lattice_mixture(), metropolis),
                     std::invalid_argument);
        auto chains = std::make_shared<EventChainOptions>();
        chains->chain_length = 1.0;
        chains->swap_fraction = fraction;
        EXPECT_THROW(EventChainSimulator(make_cube(box_length, true), lattice_mixture(), chains),
                     std::invalid_argument);
    }
    EXPECT_EQ(swap_attempts_per_sweep(0.25, 10), 3u);
    EXPECT_EQ(swap_attempts_per_sweep(0.0, 10), 0u);
    EXPECT_EQ(swap_attempts_per_sweep(1.0, 7), 7u);
}

}  // namespace
}  // namespace morvane
