/*
 * Restores a Metropolis simulator from a saved state. The engine state is parsed first. The
 * centres, displacements and counters are then checked, any saved radii and labels are merged in,
 * and the whole configuration is validated in the current box. Configuration, counters,
 * displacements and engine are assigned only after every check has passed.
 * validate_checkpoint_configuration runs the shared hard-sphere check but reports its errors in
 * terms of the checkpoint.
 */
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "metropolis_simulator.hpp"
#include "random_engine_state.hpp"
#include "swap_moves.hpp"

namespace morvane {

namespace {

bool is_finite_vector(const Vector3d& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

void validate_checkpoint_configuration(const SphereConfiguration& configuration, const MCDomain& domain,
                                       NeighbourSearch neighbour_search) {
    try {
        validate_hard_sphere_configuration(configuration, domain, neighbour_search);
    } catch (const std::invalid_argument& error) {
        // The shared checks speak of the initial configuration.
        const std::string message = error.what();
        const std::string subject = "initial configuration";
        // A message that starts with "initial configuration" has that prefix replaced by
        // "checkpoint" and keeps the rest; any other message passes through unchanged.
        throw std::invalid_argument(message.rfind(subject, 0) == 0 ? "checkpoint" + message.substr(subject.size())
                                                                   : message);
    }
}

std::string MetropolisSimulator::random_engine_state() const { return morvane::random_engine_state(engine_); }

void MetropolisSimulator::restore_checkpoint(const std::vector<Vector3d>& centers,
                                             const std::vector<Vector3d>& displacements,
                                             const MetropolisStatistics& counters, const std::string& engine_state,
                                             const std::optional<std::vector<double>>& radii,
                                             const std::optional<std::vector<std::int32_t>>& labels) {
    // Parsed before anything else, so a malformed engine string fails before any other input is
    // examined.
    const RandomEngine saved_engine = random_engine_from_state(engine_state);
    const std::size_t count = initial_configuration_.center_positions.size();
    if (centers.size() != count || displacements.size() != count) {
        throw std::invalid_argument("checkpoint must hold one position and one displacement per sphere.");
    }
    // Every sweep tries each sphere once, by a displacement or a swap, and
    // each move is accepted or rejected, so counters that break these
    // identities were not saved by a run.
    if (counters.accepted_moves + counters.rejected_moves != counters.attempted_moves ||
        counters.completed_sweeps * count != counters.attempted_moves + counters.attempted_swaps ||
        counters.accepted_swaps > counters.attempted_swaps ||
        counters.accepted_moves > counters.attempted_moves || !std::isfinite(counters.total_runtime_seconds) ||
        counters.total_runtime_seconds < 0.0) {
        // For example, 4 spheres and 10 completed sweeps require attempted displacements plus
        // attempted swaps to equal 40, and accepted plus rejected displacements to equal attempted
        // displacements.
        throw std::invalid_argument("checkpoint move counters are not consistent.");
    }
    for (const Vector3d& displacement : displacements) {
        if (!is_finite_vector(displacement)) {
            throw std::invalid_argument("checkpoint displacements must be finite.");
        }
    }
    SphereConfiguration configuration = initial_configuration_;
    configuration.center_positions = centers;
    // If only one of radii or labels is given, the other is taken from the initial configuration,
    // and validate_swapped_sizes checks the combined pair against it.
    if (radii || labels) {
        configuration.radii_values = radii ? *radii : initial_configuration_.radii_values;
        configuration.class_index_values = labels ? *labels : initial_configuration_.class_index_values;
        validate_swapped_sizes(initial_configuration_, configuration.radii_values,
                               configuration.class_index_values);
    }
    const MCDomain& box = *domain_;
    for (const Vector3d& center : centers) {
        const Vector3d wrapped = box.wrap_position_if_periodic(center);
        // A non-finite centre skips this test and is left to the configuration check; a finite
        // centre that wrapping would move is refused.
        if (is_finite_vector(center) && (wrapped.x != center.x || wrapped.y != center.y || wrapped.z != center.z)) {
            throw std::invalid_argument("checkpoint contains a sphere outside the periodic box.");
        }
    }
    validate_checkpoint_configuration(configuration, box, neighbour_search_);

    sphere_configuration_ = std::make_shared<SphereConfiguration>(std::move(configuration));
    statistics_ = counters;
    cumulative_displacements_ = displacements;
    engine_ = saved_engine;
    // The size classes and the cell list depend on the old radii and centres, so they are
    // invalidated or rebuilt here; an inactive cell list stays unbuilt.
    size_classes_.invalidate();
    if (cell_list_.is_active()) {
        cell_list_.rebuild(sphere_configuration_->center_positions, sphere_configuration_->radii_values);
    }
}

}  // namespace morvane
