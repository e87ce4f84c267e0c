#pragma once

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
#include "vector3d.hpp"

namespace morvane {

// Settings of an isobaric run, held by shared handle: the seed and the
// displacement are read at every reset, the rest at every run.
struct IsobaricOptions {
    // 0: a fresh seed from the operating system at every reset.
    std::uint64_t random_seed = 0;
    std::uint64_t number_of_sweeps = 1000;
    // Half-width of the uniform displacement proposal along each axis, metres.
    double maximum_displacement = 0.0;
    // The pressure over kT, per cubic metre.
    double beta_pressure = 0.0;
    // Half-width of the uniform proposal of ln V.
    double maximum_log_volume_change = 0.0;
    // Volume moves after the displacement moves of every sweep.
    std::uint64_t volume_moves_per_sweep = 1;
};

// Counters of volume moves since the last reset; the displacement moves
// keep their own MetropolisStatistics.
struct IsobaricStatistics {
    std::uint64_t attempted_volume_moves = 0;
    std::uint64_t accepted_volume_moves = 0;
    std::uint64_t completed_sweeps = 0;
    double total_runtime_seconds = 0.0;

    double volume_acceptance_rate() const {
        if (attempted_volume_moves == 0) {
            return 0.0;
        }
        return static_cast<double>(accepted_volume_moves) / static_cast<double>(attempted_volume_moves);
    }
};

// Samples hard spheres at fixed pressure, number and temperature in a
// periodic box (cubic or rectangular, any radii). A sweep is one sweep of
// the Metropolis engine (MetropolisSimulator::sweep, in the current box)
// followed by `volume_moves_per_sweep` isotropic volume moves.
//
// A volume move proposes ln V' = ln V + delta (2u - 1) and scales every
// length of the box and every centre by s = (V'/V)^(1/3). The NPT weight of
// a state is exp(-beta P V) V^N dV times the unit-box density of the scaled
// coordinates; proposing uniformly in ln V means the proposal density in V
// is proportional to 1/V, so a move symmetric in ln V samples V with weight
// V^N exp(-beta P V) only if the acceptance carries the Jacobian
// dV = V d(ln V): the weight in ln V is V^(N+1) exp(-beta P V), and
//   acc(V -> V') = min(1, exp(-beta P (V' - V) + (N + 1) ln(V'/V)))
// for a state with no overlap; an overlapping state has zero weight. For an
// ideal gas this gives <V> = (N + 1) / (beta P) exactly.
//
// Whether a compression overlaps is decided exactly: the largest
// sigma_ij / d_ij over the pairs within reach (their centres closer than
// the diameter sum of the two largest spheres over the smallest scale a
// move can propose, found through a neighbour cell list of that reach) is
// the smallest scale that keeps them apart. Scales within a rounding band
// of it are decided by the scaled centres themselves, with the same
// arithmetic the configuration check uses. An expansion keeps every
// minimum-image distance growing and is refused only in that same band.
//
// Its random stream is its own: the displacement moves draw from an engine
// seeded with the seed, the volume moves from one seeded from the seed
// through a seed sequence with a fixed tag, so two simulators with equal
// seeds draw the same numbers and a run in slices equals one run.
class IsobaricSimulator {
public:
    // Validates and resets. Every failure is std::invalid_argument: a walled
    // domain, the Metropolis engine's errors, options outside their ranges.
    IsobaricSimulator(std::shared_ptr<MCDomain> domain, std::shared_ptr<const SphereConfiguration> configuration,
                      std::shared_ptr<IsobaricOptions> options);

    // Back to the starting box and configuration, zero counters, an empty
    // volume series and a new seed.
    void reset();
    // Runs n sweeps from the current state (0 allowed); between sweeps an
    // interrupt may stop it with whole sweeps done.
    Result run_sweeps(std::uint64_t number_of_sweeps);
    Result run();
    // One sweep: displacement moves, then the volume moves, then the volume
    // joins the series.
    void sweep();

    // The box and configuration a run is at now, as the Result shares them.
    const std::shared_ptr<MCDomain>& domain() const { return domain_; }
    const std::shared_ptr<SphereConfiguration>& sphere_configuration() const;
    const IsobaricStatistics& statistics() const { return statistics_; }
    const MetropolisStatistics& displacement_statistics() const { return sweeper_->statistics(); }
    // The box volume after each completed sweep since the reset, m^3.
    const std::vector<double>& volume_series() const { return volume_series_; }
    const std::shared_ptr<IsobaricOptions>& options() const { return options_; }

    // The state a saved run needs to continue draw for draw in another
    // process: the box lengths, centres, counters of both kinds of move,
    // both engines and the volume series.
    std::string displacement_engine_state() const;
    std::string volume_engine_state() const;
    // Restores such a state. The centres must form a valid configuration
    // of the same spheres in the given box; on any failure
    // (std::invalid_argument) the simulator is unchanged.
    void restore_checkpoint(const double (&lengths)[3], const std::vector<Vector3d>& centers,
                            const MetropolisStatistics& displacement_counters, const IsobaricStatistics& counters,
                            const std::vector<double>& volume_series, const std::string& displacement_engine,
                            const std::string& volume_engine);

private:
    void check_options() const;
    void volume_move();
    // The square of the largest sigma_ij / d_ij over the pairs within reach
    // of the current centres (0 when there are none), or, once some pair's
    // exceeds `beyond`, that pair's.
    double largest_squared_contact_ratio(double beyond);
    // Whether the centres scaled into `box` overlap, decided pair by pair
    // with the configuration check's arithmetic over the pairs within reach.
    bool scaled_centers_overlap(const MCDomain& box, const std::vector<Vector3d>& scaled);
    // Relative width of the band around the smallest allowed scale inside
    // which the rounding of the scaled centres could change the answer.
    double rounding_band() const;
    void refit_reach_cells(double band);
    // Calls visit(i, j) for each pair i < j within reach until it returns
    // true; returns whether it did.
    template <typename Visitor>
    bool any_pair_within_reach(Visitor&& visit) const;

    std::shared_ptr<const MCDomain> starting_domain_;
    std::shared_ptr<const SphereConfiguration> starting_configuration_;
    std::shared_ptr<IsobaricOptions> options_;
    std::shared_ptr<MCDomain> domain_;
    std::shared_ptr<MetropolisOptions> sweep_options_;
    std::unique_ptr<MetropolisSimulator> sweeper_;
    RandomEngine volume_engine_;
    IsobaricStatistics statistics_;
    std::vector<double> volume_series_;
    double largest_radius_ = 0.0;
    double smallest_radius_ = 0.0;
    // Cells at least as wide as the reach of the volume moves, refitted to
    // the box and centres before every decision that needs them.
    NeighbourCellList reach_cells_;
};

}  // namespace morvane
