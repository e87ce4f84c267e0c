#pragma once

#include <cstdint>
#include <memory>

#include "mc_domain.hpp"
#include "neighbour_cell_list.hpp"
#include "random_engine.hpp"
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
    // Starting relative clearance of the moves: a move that ends closer than
    // (1 + clearance) times a contact distance to some sphere may not bring
    // the moving sphere's closest neighbour closer than before. Halved
    // whenever the box stalls; 0 gives plain hard-sphere moves throughout.
    double move_clearance = 0.02;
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
// fraction: Metropolis sweeps at fixed volume alternate with isotropic
// shrinks of the box and every centre by the largest factor that keeps each
// pair (and each sphere and its own periodic image) apart by a small
// relative gap, found exactly from the neighbour pairs.
//
// Why the moves keep a clearance: a shrink is bounded by the closest pair of
// the whole box. Plain hard-sphere moves leave near-contacts everywhere (the
// closest of N spheres' pairs sits about 1/N of a diameter from contact), so
// each shrink would gain about 1/N in length and the sweeps needed would
// grow with N. A move that ends within the clearance of another sphere may
// not bring the moving sphere's closest neighbour closer than before: moves
// never close in on the closest pair of the box, few new near-contacts
// arise, and a shrink gains far more. For a few thousand spheres this takes
// a few hundred to a few thousand sweeps to 0.45; for tens of thousands the
// tight spheres end up trading one tight neighbour for another, the box
// stalls, the clearance halves down to 0 and the plain bound returns. The packing that results is no equilibrium state;
// plain Metropolis sweeps at the final volume equilibrate it. The step that can
// reach the target lands on its volume: the spheres' volume, summed in
// ascending order of radius, over the target fraction (to the last bit where
// the box lengths allow it), computed from the starting box, so every
// compression of the same spheres from the same box ends in the same box. A target below the starting fraction is
// reached by one isotropic expansion.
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
    double move_clearance() const { return clearance_; }
    const MCDomain& domain() const { return *domain_; }
    const SphereConfiguration& sphere_configuration() const { return *configuration_; }
    const CompressionStatistics& statistics() const { return statistics_; }
    const std::shared_ptr<CompressionOptions>& options() const { return options_; }

    // The smallest factor by which box and centres may be scaled now with
    // every pair and every periodic image still apart by the safety gap.
    double smallest_safe_scale() const;

private:
    // The step between sweeps: lands on the target when within reach, or
    // shrinks by the smallest safe factor.
    void change_box();
    void scale_box_and_centers(const double (&lengths)[3]);
    void check_target() const;
    void sweep();
    void refit_neighbour_cells();

    std::shared_ptr<const MCDomain> starting_domain_;
    std::shared_ptr<const SphereConfiguration> starting_configuration_;
    std::shared_ptr<CompressionOptions> options_;
    std::shared_ptr<MCDomain> domain_;
    std::shared_ptr<SphereConfiguration> configuration_;
    NeighbourCellList cell_list_;
    RandomEngine engine_;
    // Current half-width of the proposals, metres.
    double displacement_ = 0.0;
    // The clearance of the moves now: read at reset, halved on a stall.
    double clearance_ = 0.0;
    // Box volume at the start of the current adaptation window.
    double window_volume_ = 0.0;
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
