#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mc_domain.hpp"
#include "neighbour_cell_list.hpp"
#include "random_engine.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"
#include "swap_moves.hpp"
#include "vector3d.hpp"

namespace morvane {

// static_cast<double>(value) without the sign-test branch that compilers
// emit for an unsigned operand, which a random value mispredicts half the
// time: both halves convert exactly, so the one rounding of their sum is the
// rounding of the value itself.
inline double exact_unsigned_to_double(std::uint64_t value) {
    const double high = static_cast<double>(static_cast<std::int64_t>(value >> 32)) * 4294967296.0;
    const double low = static_cast<double>(static_cast<std::int64_t>(value & 0xffffffffu));
    return high + low;
}

// uniform_unit_interval, draw for draw: one output times 2^-64, an output
// that rounds to 1.0 discarded.
inline double uniform_unit_draw(RandomEngine& engine) {
    constexpr double two_to_minus_64 = 5.421010862427522170037264004349708557128906250e-20;
    for (;;) {
        const double t = exact_unsigned_to_double(engine()) * two_to_minus_64;
        if (t < 1.0) {
            return t;
        }
    }
}

// Settings of a Metropolis run. The simulator holds them by shared handle and
// reads each field when it needs it, so later changes take effect at the
// next reset, run or run_sweeps.
struct MetropolisOptions {
    // 0: a fresh seed from the operating system at every reset.
    std::uint64_t random_seed = 0;
    std::uint64_t number_of_sweeps = 1000;
    // Half-width of the uniform proposal along each axis, metres.
    double maximum_displacement = 0.0;
    // Probability that a trial move is a swap of two spheres' radii (see
    // swap_moves.hpp) in place of a displacement; 0 draws nothing extra.
    double swap_fraction = 0.0;
    // Which spheres a swap pairs (see swap_moves.hpp).
    SwapPartners swap_partners = SwapPartners::any;
};

// Counters of displacement moves and swaps since the last reset. A sweep
// makes one trial per sphere: a displacement or a swap.
struct MetropolisStatistics {
    std::uint64_t attempted_moves = 0;
    std::uint64_t accepted_moves = 0;
    std::uint64_t rejected_moves = 0;
    std::uint64_t completed_sweeps = 0;
    double total_runtime_seconds = 0.0;
    std::uint64_t attempted_swaps = 0;
    std::uint64_t accepted_swaps = 0;

    double acceptance_rate() const {
        if (attempted_moves == 0) {
            return 0.0;
        }
        return static_cast<double>(accepted_moves) / static_cast<double>(attempted_moves);
    }
};

// How a trial position is tested against the other spheres. Both give the
// same decisions bit for bit; the all-pairs form is the plain reference.
enum class NeighbourSearch {
    // A cell list wherever the box has room for at least three cells along
    // some axis, all pairs otherwise.
    cell_list,
    all_pairs,
};

// Raises std::invalid_argument with the first defect of a starting
// configuration in a box (messages speak of the "initial configuration"):
// list lengths, radii, periodic self-overlap, finite centres, walls, then
// any overlapping pair, touching accepted. The cell list and all pairs
// reach the same verdict.
void validate_hard_sphere_configuration(const SphereConfiguration& configuration, const MCDomain& domain,
                                        NeighbourSearch neighbour_search);

// The Result of a run that moved `configuration` in `domain`: both shared,
// the number of classes from the labels (a negative label is a
// std::runtime_error, raised only now so that the run stays recorded), the
// statistics of configuration_statistics.
Result result_of_run(const std::shared_ptr<MCDomain>& domain,
                     const std::shared_ptr<SphereConfiguration>& configuration);

// validate_hard_sphere_configuration for centres a saved run brings back,
// with its messages speaking of the "checkpoint".
void validate_checkpoint_configuration(const SphereConfiguration& configuration, const MCDomain& domain,
                                       NeighbourSearch neighbour_search);

// What a Metropolis run reports of a configuration in a box: the sphere
// count, both packing-fraction fields and the five radius figures; every
// other field zero.
Statistics configuration_statistics(const SphereConfiguration& configuration, const MCDomain& domain);

// Equilibrates a fixed set of hard spheres in a fixed box by single-sphere
// displacement moves and, with a swap_fraction, swaps of radii. Centres
// move, swaps permute radii and labels among the spheres; count, composition
// and box stay.
class MetropolisSimulator {
public:
    // Validates and resets. Every failure is std::invalid_argument.
    MetropolisSimulator(std::shared_ptr<MCDomain> domain, std::shared_ptr<const SphereConfiguration> configuration,
                        std::shared_ptr<MetropolisOptions> options,
                        NeighbourSearch neighbour_search = NeighbourSearch::cell_list);

    // Back to a fresh copy of the initial configuration, zero counters and
    // displacements, and a new seed.
    void reset();
    // Runs n sweeps from the current state (0 allowed) and returns a Result
    // sharing the current configuration.
    Result run_sweeps(std::uint64_t number_of_sweeps);
    Result run();
    // One sweep of run_sweeps: every sphere in turn, counted, with no
    // interrupt check and no Result.
    void sweep();
    // For a compression between sweeps: the box (the object domain() holds)
    // takes the given lengths and every centre the given position inside it,
    // and the cells follow. Nothing is checked: the caller keeps every pair
    // apart. Counters, displacements and the random engine go on.
    void resize_box(const MCDomain& box, std::vector<Vector3d> centers);
    Statistics result_statistics() const;
    void validate_initial_configuration() const;

    // Continues a run saved between two calls in another process: the
    // centres, accumulated displacements, counters and random engine state
    // become the simulator's, so the next sweeps draw and decide exactly as
    // the saved simulator's would. The centres must form a valid
    // configuration of the same spheres; on any failure
    // (std::invalid_argument) the simulator is unchanged. A run with swaps
    // also brings its radii and labels (the initial ones in some order);
    // without them the initial ones hold.
    void restore_checkpoint(const std::vector<Vector3d>& centers, const std::vector<Vector3d>& displacements,
                            const MetropolisStatistics& counters, const std::string& engine_state,
                            const std::optional<std::vector<double>>& radii = std::nullopt,
                            const std::optional<std::vector<std::int32_t>>& labels = std::nullopt);
    std::string random_engine_state() const;

    bool is_inside_nonperiodic_domain(const Vector3d& position, double radius) const;
    double squared_center_distance(const Vector3d& first, const Vector3d& second) const;
    // The all-pairs test: some sphere l != k with (r_k + r_l)^2 greater than
    // the squared distance from the position to its centre.
    bool overlaps_another_sphere(std::size_t index, const Vector3d& position) const;

    const std::shared_ptr<MCDomain>& domain() const { return domain_; }
    const std::shared_ptr<SphereConfiguration>& sphere_configuration() const { return sphere_configuration_; }
    const MetropolisStatistics& statistics() const { return statistics_; }
    const std::vector<Vector3d>& cumulative_displacements() const { return cumulative_displacements_; }
    const SphereConfiguration& initial_configuration() const { return initial_configuration_; }
    const std::shared_ptr<MetropolisOptions>& options() const { return options_; }
    // Whether moves are tested through the cell list (false: all pairs).
    bool uses_cell_list() const { return cell_list_.is_active(); }

private:
    void validate_configuration(const SphereConfiguration& configuration) const;
    bool overlaps_in_neighbour_cells(std::int32_t index, const Vector3d& position) const;
    void attempt_swap_move(SizeClassMembers* neighbouring);

    std::shared_ptr<MCDomain> domain_;
    std::shared_ptr<SphereConfiguration> sphere_configuration_;
    MetropolisStatistics statistics_;
    // Sum of accepted proposals since the last reset, never wrapped.
    std::vector<Vector3d> cumulative_displacements_;
    SphereConfiguration initial_configuration_;
    std::shared_ptr<MetropolisOptions> options_;
    RandomEngine engine_;
    NeighbourSearch neighbour_search_;
    NeighbourCellList cell_list_;
    // Whether swaps can find a pair at all (has_two_radii, which they keep).
    bool two_radii_ = false;
    // Spheres by radius for neighbouring partners, a function of the radii;
    // built when a sweep first needs it after a reset or restore.
    SizeClassMembers size_classes_;
};

}  // namespace morvane
