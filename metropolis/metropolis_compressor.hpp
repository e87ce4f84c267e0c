#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mc_domain.hpp"
#include "metropolis_simulator.hpp"
#include "neighbour_cell_list.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"

namespace morvane {

// Settings of a compression run, held by shared handle and read live:
// `random_seed` and `maximum_displacement` at every reset, the rest at every
// step.
struct CompressionOptions {
    // 0: a fresh seed from the operating system at every reset.
    std::uint64_t random_seed = 0;
    // Packing fraction to reach, strictly between 0 and 1.
    double target_packing_fraction = 0.0;
    // Budget: sweeps since the last reset after which a compression that
    // has not reached its target gives up.
    std::uint64_t maximum_sweeps = 200000;
    // Metropolis sweeps between two shrinks of the box.
    std::uint64_t sweeps_per_step = 1;
    // Starting half-width of the proposals, metres; adapted during the run
    // towards a fixed acceptance rate and scaled with the box.
    double maximum_displacement = 0.0;
    // Relative gap below which neighbours move together in a shrink: pairs
    // closer than (1 + rigid_gap) times their contact distance join one
    // rigid group, whose members keep their separations while the group's
    // centroid is scaled with the box. A group that wraps around the box or
    // reaches further than a quarter of its shortest length from its
    // centroid is formed with half the gap, repeatedly; 0 scales every
    // centre on its own.
    double rigid_gap = 0.005;
};

// Counters since the last reset.
struct CompressionStatistics {
    std::uint64_t completed_sweeps = 0;
    // Steps that changed the box (the landing on the target included).
    std::uint64_t box_changes = 0;
    std::uint64_t attempted_moves = 0;
    std::uint64_t accepted_moves = 0;
    double total_runtime_seconds = 0.0;
};

// Compresses a periodic hard-sphere configuration to a target packing
// fraction: sweeps of the Metropolis engine (MetropolisSimulator::sweep, in
// the compressor's box) at fixed volume alternate with isotropic
// shrinks of the box by the largest factor that keeps each pair (and each
// sphere and its own periodic image) apart by a small relative gap, found
// exactly from the neighbour pairs.
//
// Why near-contacts move as rigid groups: if every centre were scaled with
// the box, a shrink would be bounded by the closest pair of the whole box,
// and hard-sphere moves leave near-contacts everywhere (the closest of N
// spheres' pairs sits about 1/N of a diameter from contact): each shrink
// would gain about 1/N in length and the sweeps needed would grow with N.
// So spheres within the rigid gap of contact are bonded, and each connected
// group keeps its shape while its centroid is scaled with the box (a lone
// sphere is its own group and scales exactly as an affine shrink would). A
// shrink is then bounded by pairs of different groups, which are at least
// the rigid gap from contact, and gains about that gap whatever the number
// of spheres: a few hundred sweeps from 0.30 to 0.50. Each pair's limit is
// the smaller root of a quadratic in the shrink; pairs beyond the neighbour
// cells are bounded through the largest offset inside a group. A group that
// wraps around the box would meet its own image and block the shrink, and
// one that spans much of the box weakens that bound: such a group is formed
// again with half its gap until it does not. Expansions scale every centre
// on its own.
//
// The packing that results is no equilibrium state; plain Metropolis sweeps
// at the final volume equilibrate it. The step that can reach the target
// lands on its volume: the spheres' volume, summed in ascending order of
// radius, over the target fraction (to the last bit where the box lengths
// allow it), computed from the starting box, so every compression of the
// same spheres from the same box ends in the same box. A target below the
// starting fraction is reached by one isotropic expansion.
//
// Walled boxes are refused: scaling about a corner moves spheres through
// the walls' reach, and packings near walls are not the bulk fluid this
// serves.
//
// The work is done in steps of `sweeps_per_step` sweeps followed by one
// shrink, and the shrink before the first sweep lands a target that is
// already within reach; `run_sweeps` may stop anywhere between steps or
// inside one and the next call resumes there, so a compression in slices
// equals one uninterrupted compression.
class MetropolisCompressor {
public:
    // Every failure is std::invalid_argument: the errors of the Metropolis
    // simulator's construction, a walled domain, a target outside (0, 1).
    MetropolisCompressor(std::shared_ptr<MCDomain> domain, std::shared_ptr<const SphereConfiguration> configuration,
                         std::shared_ptr<CompressionOptions> options);

    // Back to the starting box and configuration with zero counters, a
    // new seed and the starting displacement.
    void reset();
    // Runs up to `number_of_sweeps` sweeps, fewer when the target is reached
    // or the budget is spent; returns whether the target is reached.
    bool run_sweeps(std::uint64_t number_of_sweeps);
    // The current box and configuration as a Result of their own: later
    // steps do not change it.
    Result result() const;

    bool target_reached() const { return target_reached_; }
    // The budget is spent and the target was not reached.
    bool budget_exhausted() const;
    double packing_fraction() const;
    double maximum_displacement() const { return displacement_; }
    const MCDomain& domain() const { return *domain_; }
    const SphereConfiguration& sphere_configuration() const;
    const CompressionStatistics& statistics() const { return statistics_; }
    const std::shared_ptr<CompressionOptions>& options() const { return options_; }

private:
    // Spheres that move together in a shrink: each sphere's group, its
    // offset from the group's centroid (unfolded across the periodic
    // faces), each group's centroid and the largest offset of all.
    struct RigidGroups {
        std::vector<std::int32_t> group;
        std::vector<Vector3d> offset;
        std::vector<Vector3d> centroid;
        double extent = 0.0;
    };
    // A pair of spheres closer than the reach, once, with its minimum-image
    // difference first - second.
    struct NearPair {
        std::int32_t first;
        std::int32_t second;
        Vector3d difference;
    };
    // Every pair closer than `reach`; every other pair, and every image
    // other than the minimum one, is at least that far apart. Without
    // neighbour cells every minimum image is listed.
    struct NearPairs {
        std::vector<NearPair> pairs;
        double reach = 0.0;
        bool every_minimum_image = false;
    };
    NearPairs near_pairs() const;
    // Groups of the bonds closer than (1 + gap) contact distances.
    RigidGroups rigid_groups(double gap, const NearPairs& near) const;
    // The smallest factor by which the box may be scaled now, its rigid
    // groups moving with it, with every pair and every periodic image still
    // apart by the safety gap.
    double smallest_safe_scale(const RigidGroups& groups, const NearPairs& near) const;
    // The step between sweeps: lands on the target when within reach, or
    // shrinks by the smallest safe factor.
    void change_box();
    void scale_box_and_centers(const double (&lengths)[3], const RigidGroups& groups);
    void check_target() const;
    void sweep();
    void refit_neighbour_cells();

    std::shared_ptr<const MCDomain> starting_domain_;
    std::shared_ptr<const SphereConfiguration> starting_configuration_;
    std::shared_ptr<CompressionOptions> options_;
    // The current box, shared with the sweeper.
    std::shared_ptr<MCDomain> domain_;
    // Moves the spheres, holds them and draws from the compression's seed.
    std::shared_ptr<MetropolisOptions> sweep_options_;
    std::unique_ptr<MetropolisSimulator> sweeper_;
    // Wider than the sweeper's: the near pairs of a box change.
    NeighbourCellList cell_list_;
    // Current half-width of the proposals, metres.
    double displacement_ = 0.0;
    // Read at reset.
    double rigid_gap_ = 0.0;
    // The spheres' volume summed in ascending order of radius.
    double sorted_sphere_volume_ = 0.0;
    CompressionStatistics statistics_;
    bool target_reached_ = false;
    // A box change is due before the next sweep.
    bool box_change_due_ = true;
    std::uint64_t sweeps_into_step_ = 0;
    // Move counters at the start of the current adaptation window.
    std::uint64_t window_attempted_ = 0;
    std::uint64_t window_accepted_ = 0;
};

}  // namespace morvane
