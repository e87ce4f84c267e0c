#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mc_domain.hpp"
#include "metropolis_simulator.hpp"
#include "neighbour_cell_list.hpp"
#include "random_engine.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"
#include "swap_moves.hpp"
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
    // true: Newtonian event chains. Every sphere carries a velocity; a
    // chain moves its active sphere along its velocity for a time
    // chain_length / (1 m/s) in all (velocity components have unit
    // variance), and a collision exchanges the two spheres' velocity
    // components along the line of centres, as an elastic collision of
    // equal masses would, before the sphere hit moves on. Read at reset.
    bool newtonian = false;
    // Swap attempts after each sweep's chains, per sphere (rounded to the
    // nearest whole number of attempts; see swap_moves.hpp); 0 draws nothing
    // extra.
    double swap_fraction = 0.0;
    // Which spheres a swap pairs (see swap_moves.hpp).
    SwapPartners swap_partners = SwapPartners::any;
};

// Counters of chains since the last reset.
struct EventChainStatistics {
    std::uint64_t completed_chains = 0;
    // Collisions that handed a chain's remaining length to the sphere hit.
    std::uint64_t liftings = 0;
    std::uint64_t completed_sweeps = 0;
    // Sum of the displacements of the completed chains, metres (for straight
    // chains the sum of their lengths).
    double total_chain_length = 0.0;
    // Sum over liftings of the centre separation of the colliding pair
    // projected on the chain's direction, metres.
    double total_lifting_distance = 0.0;
    double total_runtime_seconds = 0.0;
    std::uint64_t attempted_swaps = 0;
    std::uint64_t accepted_swaps = 0;

    // Every chain moves its first sphere and every lifting one more.
    std::uint64_t displacements() const { return completed_chains + liftings; }

    // beta P / rho = 1 + (lifting distance per unit chain length); NaN
    // before the first chain.
    double compressibility_factor() const;
};

// Samples a fixed set of hard spheres in a fixed periodic box by event
// chains (rejection-free lifted moves): straight chains along the axes, or
// Newtonian chains along the spheres' velocities (newtonian_event_chain.cpp).
// Centres move, and with a swap_fraction swaps permute radii and labels
// among the spheres; count, composition and box stay.
//
// One straight chain: a sphere drawn uniformly and a direction drawn
// uniformly from +x, +y, +z (or from all six with both_senses). The active
// sphere slides along the direction until it touches another sphere; the
// length still to go passes to that sphere (a lifting), until the chain's
// total displacement reaches ell.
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
// choice among directions. Drawing among three axes lets chains move the
// spheres every way (a single direction never could); the moves stay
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
    // One Newtonian chain of the given time from the given sphere with the
    // velocities as they are (a sweep's chains first draw the sphere and a
    // fresh velocity for it), counted like the chains of a sweep.
    void run_newtonian_chain_from(std::size_t sphere, double chain_time);
    Statistics result_statistics() const;

    // Continues a run saved between two calls in another process; see
    // MetropolisSimulator::restore_checkpoint. On any failure the
    // simulator is unchanged.
    // Newtonian chains also take the velocities (one per sphere, finite), a
    // run with swaps its radii and labels.
    void restore_checkpoint(const std::vector<Vector3d>& centers, const std::vector<Vector3d>& displacements,
                            const EventChainStatistics& counters, const std::string& engine_state,
                            const std::vector<Vector3d>& velocities = {},
                            const std::optional<std::vector<double>>& radii = std::nullopt,
                            const std::optional<std::vector<std::int32_t>>& labels = std::nullopt);
    std::string random_engine_state() const;

    const std::shared_ptr<MCDomain>& domain() const { return domain_; }
    const std::shared_ptr<SphereConfiguration>& sphere_configuration() const { return sphere_configuration_; }
    const EventChainStatistics& statistics() const { return statistics_; }
    const std::vector<Vector3d>& cumulative_displacements() const { return cumulative_displacements_; }
    const std::shared_ptr<EventChainOptions>& options() const { return options_; }
    // Velocities of the Newtonian chains (empty for straight chains).
    const std::vector<Vector3d>& velocities() const { return velocities_; }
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
    // Newtonian chains (newtonian_event_chain.cpp).
    void run_newtonian_chain(double chain_time);
    Vector3d draw_velocity();
    double reach_along(const Vector3d& position, const Vector3d& direction) const;
    void find_first_collision_along(std::int32_t sphere, const Vector3d& direction, double limit);
    void end_flight(std::int32_t sphere, const Vector3d& start, const Vector3d& direction, double step);
    template <int Axis>
    void run_chain_along(std::int32_t sphere, double sign, double chain_length);
    template <int Axis>
    void find_first_collision(std::int32_t sphere, double sign, double limit);
    // Books a sphere that may end the flight, at `forward` along the
    // direction, with sigma^2 - b^2 = `squared_gap` (b its distance from the
    // line of motion): it joins the spheres checked at the end, and becomes
    // the collision (returning true) when it is hit sooner than any before.
    bool record_sphere_ahead(std::int32_t other, double forward, double squared_gap);
    // Whether the sphere at `position` overlaps any other sphere, in the
    // arithmetic of the configuration check.
    bool overlaps_any(std::int32_t sphere, const Vector3d& position) const;
    bool overlaps_near(std::int32_t sphere, const Vector3d& position, double step) const;
    // Every sphere that can touch a sphere at `position`, or (with an axis)
    // that it can meet moving ahead along the axis by less than a cell.
    template <typename Visitor>
    void visit_candidates(const Vector3d& position, Visitor&& visit) const;
    template <int Axis, typename Visitor>
    void visit_candidates_ahead(const Vector3d& position, double sign, Visitor&& visit);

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
    bool newtonian_ = false;
    std::vector<Vector3d> velocities_;
    // Whether swaps can find a pair at all (has_two_radii, which they keep).
    bool two_radii_ = false;
    // Spheres by radius for neighbouring partners, a function of the radii;
    // built when a run first needs it after a reset or restore.
    SizeClassMembers size_classes_;

    // Scratch of find_first_collision: the first sphere hit, the
    // displacement at which it is hit, and the pair's separation along the
    // direction at contact; and the spheres to check after the flight.
    std::int32_t collision_sphere_ = -1;
    double collision_displacement_ = 0.0;
    double collision_separation_ = 0.0;
    // Newtonian chains: the minimum-image vector from the moving sphere's
    // start to the sphere hit.
    Vector3d collision_offset_;
    std::vector<NearSphere> near_spheres_;
    // Scratch of the searches: the candidates gathered from the cells, and
    // the cell each came from (one per sphere, and one more).
    std::vector<std::int32_t> gathered_spheres_;
    std::vector<std::uint8_t> gathered_cells_;
};

template <typename Visitor>
inline void EventChainSimulator::visit_candidates(const Vector3d& position, Visitor&& visit) const {
    if (cell_list_.is_active()) {
        cell_list_.any_candidate(position, [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
            visit(other, entry);
            return false;
        });
        return;
    }
    const std::vector<Vector3d>& centers = sphere_configuration_->center_positions;
    const std::vector<double>& radii = sphere_configuration_->radii_values;
    for (std::size_t other = 0; other < centers.size(); ++other) {
        const NeighbourCellList::Entry entry{centers[other].x, centers[other].y, centers[other].z, radii[other]};
        visit(static_cast<std::int32_t>(other), entry);
    }
}

}  // namespace morvane
