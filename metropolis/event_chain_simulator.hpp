#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mc_domain.hpp"
#include "metropolis_simulator.hpp"
#include "neighbour_cell_list.hpp"
#include "random_engine.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"
#include "vector3d.hpp"

namespace morvane {

// Settings of an event-chain run. The simulator holds them by shared handle
// and reads each field when it needs it: the seed at every reset, the sweep
// count at every run, the chain length and chains per sweep at the start of
// every run_sweeps.
struct EventChainOptions {
    // 0: a fresh seed from the operating system at every reset.
    std::uint64_t random_seed = 0;
    std::uint64_t number_of_sweeps = 1000;
    // Total displacement ell of one chain, shared by the spheres it lifts
    // through, metres.
    double chain_length = 0.0;
    std::uint64_t chains_per_sweep = 1;
    // false: chains run along +x, +y or +z only, so spheres keep drifting
    // the same way between chains, which relaxes a dense fluid fastest;
    // true: along any of the six directions.
    bool both_senses = false;
};

// Counters of chains since the last reset.
struct EventChainStatistics {
    std::uint64_t completed_chains = 0;
    // Collisions that handed a chain's remaining length to the sphere hit.
    std::uint64_t liftings = 0;
    std::uint64_t completed_sweeps = 0;
    // Sum of the lengths of the completed chains, metres.
    double total_chain_length = 0.0;
    // Sum over liftings of the centre separation of the colliding pair
    // projected on the chain's direction, metres.
    double total_lifting_distance = 0.0;
    double total_runtime_seconds = 0.0;

    // Every chain moves its first sphere and every lifting one more.
    std::uint64_t displacements() const { return completed_chains + liftings; }

    // beta P / rho = 1 + (lifting distance per unit chain length); NaN
    // before the first chain.
    double compressibility_factor() const;
};

// Samples a fixed set of hard spheres in a fixed periodic box by straight
// event chains (rejection-free lifted moves along the axes). Only centres
// move; count, radii, labels and box stay.
//
// One chain: a sphere drawn uniformly and a direction drawn uniformly from
// +x, +y, +z (or from all six with both_senses). The active sphere slides along the direction
// until it touches another sphere; the length still to go passes to that
// sphere (a lifting), until the chain's total displacement reaches ell.
//
// Why this samples the uniform measure on valid configurations (global
// balance; Bernard, Krauth and Wilson, Phys. Rev. E 80, 056704 (2009)):
// take the lifted state (configuration, active sphere) with the active
// sphere drawn uniformly. In a short time dt the active sphere i moves by
// dt; the configuration flux leaving state (C, i) is dt. The flux entering
// (C, i) comes either from (C - dt e_i, i) (i was free behind) or, when i
// touches a sphere k behind it, from (C - dt e_k, k): k moved into contact
// and lifted to i. Exactly one of the two is a valid configuration, and
// both carry the same uniform weight, so inflow equals outflow at every
// instant. A chain of fixed total length is a composition of such steps
// that starts and ends with a uniformly drawn active sphere, so it leaves
// the uniform measure invariant for each direction, and so does a random
// choice among directions. Drawing among three axes makes the sampler
// irreducible (a single direction never would be); moves stay
// irreversible, which is where the speed comes from.
class EventChainSimulator {
public:
    // Validates and resets. Every failure is std::invalid_argument.
    EventChainSimulator(std::shared_ptr<MCDomain> domain, std::shared_ptr<const SphereConfiguration> configuration,
                        std::shared_ptr<EventChainOptions> options);

    // Back to the initial configuration (centres folded into the box), zero
    // counters and displacements, and a new seed.
    void reset();
    // Runs n sweeps of chains_per_sweep chains each from the current state
    // (0 allowed) and returns a Result sharing the current configuration.
    Result run_sweeps(std::uint64_t number_of_sweeps);
    Result run();
    // One chain of the given length from the given sphere along an axis (0,
    // 1, 2 for x, y, z) in the sense of `sign` (+1 or -1), counted like the
    // chains of a sweep but drawing no random number.
    void run_chain_from(std::size_t sphere, int axis, double sign, double chain_length);
    Statistics result_statistics() const;

    // Continues a run saved between two calls in another process; see
    // MetropolisSimulator::restore_checkpoint. On any failure the
    // simulator is unchanged.
    void restore_checkpoint(const std::vector<Vector3d>& centers, const std::vector<Vector3d>& displacements,
                            const EventChainStatistics& counters, const std::string& engine_state);
    std::string random_engine_state() const;

    const std::shared_ptr<MCDomain>& domain() const { return domain_; }
    const std::shared_ptr<SphereConfiguration>& sphere_configuration() const { return sphere_configuration_; }
    const EventChainStatistics& statistics() const { return statistics_; }
    const std::vector<Vector3d>& cumulative_displacements() const { return cumulative_displacements_; }
    const std::shared_ptr<EventChainOptions>& options() const { return options_; }
    bool uses_cell_list() const { return cell_list_.is_active(); }

private:
    // A sphere that may end a flight within rounding of contact, with the
    // displacement at which it would touch the moving sphere.
    struct NearSphere {
        std::int32_t index;
        double displacement;
    };

    void validate_box(const SphereConfiguration& configuration) const;
    void run_chain(double chain_length);
    template <int Axis>
    void run_chain_along(std::int32_t sphere, double sign, double chain_length);
    template <int Axis>
    void find_first_collision(std::int32_t sphere, double sign, double limit);
    // Whether the sphere at `position` overlaps any other sphere, in the
    // arithmetic of the configuration check.
    bool overlaps_any(std::int32_t sphere, const Vector3d& position) const;
    bool overlaps_near(std::int32_t sphere, const Vector3d& position, double step) const;
    // Every sphere that can touch a sphere at `position`, or (with an axis)
    // that it can meet moving ahead along the axis by less than a cell.
    template <typename Visitor>
    void visit_candidates(const Vector3d& position, Visitor&& visit) const;
    template <int Axis, typename Visitor>
    void visit_candidates_ahead(const Vector3d& position, double sign, Visitor&& visit) const;

    std::shared_ptr<MCDomain> domain_;
    std::shared_ptr<SphereConfiguration> sphere_configuration_;
    EventChainStatistics statistics_;
    // Sum of the flights since the last reset, never wrapped.
    std::vector<Vector3d> cumulative_displacements_;
    SphereConfiguration initial_configuration_;
    std::shared_ptr<EventChainOptions> options_;
    RandomEngine engine_;
    NeighbourCellList cell_list_;
    double largest_radius_ = 0.0;

    // Scratch of find_first_collision: the first sphere hit, the
    // displacement at which it is hit, and the pair's separation along the
    // direction at contact; and the spheres to check after the flight.
    std::int32_t collision_sphere_ = -1;
    double collision_displacement_ = 0.0;
    double collision_separation_ = 0.0;
    std::vector<NearSphere> near_spheres_;
};

}  // namespace morvane
