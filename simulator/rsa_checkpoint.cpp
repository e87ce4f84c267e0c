/*
 * Restores a simulator from a saved packing, its statistics, the largest radius sampled so far and
 * a serialized random engine state. Each saved sphere is replayed, in order, through the insertion
 * checks of a scratch Simulator built on the same domain, sampler and options. Only when every
 * check passes are the scratch's configuration and grid moved into this simulator, together with
 * the saved counters and engine. Any failing check throws std::invalid_argument before a member of
 * this simulator is assigned.
 */
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "random_engine_state.hpp"
#include "simulator.hpp"

namespace morvane {

void Simulator::restore_checkpoint(const SphereConfiguration& configuration, const Statistics& saved_statistics,
                                   double saved_largest_sampled_radius, const std::string& engine_state) {
    // The engine state is parsed first, so a malformed state fails before any sphere is examined.
    const RandomEngine saved_engine = random_engine_from_state(engine_state);
    const std::size_t count = configuration.center_positions.size();
    if (configuration.radii_values.size() != count || configuration.class_index_values.size() != count) {
        throw std::invalid_argument("checkpoint positions, radii and classes must have the same length.");
    }
    if (saved_statistics.sphere_count != count) {
        throw std::invalid_argument("checkpoint statistics must count the checkpoint's spheres.");
    }
    if (!std::isfinite(saved_largest_sampled_radius) || saved_largest_sampled_radius < 0.0) {
        throw std::invalid_argument("checkpoint largest sampled radius must be finite and not negative.");
    }

    // Every sphere goes through the tests of a trial in a scratch engine on
    // the same box, sampler and options; only a configuration that passes
    // them all replaces this engine's state.
    Simulator scratch(domain, radius_sampler, options);
    scratch.largest_sampled_radius = saved_largest_sampled_radius;
    const double sampler_maximum = radius_sampler->maximum_radius();
    // The grid must serve the larger of the two radii: with a sampler maximum of 1.0 and a saved
    // largest radius of 1.2, it is built for 1.2.
    scratch.rebuild_grid_if_needed(sampler_maximum > saved_largest_sampled_radius ? sampler_maximum
                                                                                  : saved_largest_sampled_radius);
    SphereConfiguration& rebuilt = *scratch.sphere_configuration;
    for (std::size_t i = 0; i < count; ++i) {
        const Vector3d& position = configuration.center_positions[i];
        const double radius = configuration.radii_values[i];
        // Written as !(radius > 0.0) so that a NaN radius is rejected too.
        if (!(radius > 0.0) || !std::isfinite(radius) || radius > saved_largest_sampled_radius) {
            throw std::invalid_argument("checkpoint radii must be positive and at most the largest sampled radius.");
        }
        if (configuration.class_index_values[i] < 0) {
            throw std::invalid_argument("checkpoint class labels must not be negative.");
        }
        if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z)) {
            throw std::invalid_argument("checkpoint positions must be finite.");
        }
        // A centre that the domain's wrap would move is rejected rather than wrapped, so the
        // restored centres are exactly the saved ones.
        const Vector3d wrapped = domain->wrap_position_if_periodic(position);
        if (wrapped.x != position.x || wrapped.y != position.y || wrapped.z != position.z ||
            !scratch.sphere_fits_inside_domain_if_walls(position, radius)) {
            throw std::invalid_argument("checkpoint contains a sphere outside the domain.");
        }
        // Each sphere is tested only against the spheres already rebuilt, so each pair is checked
        // once. The grid is given index i, which matches the sphere's position in the rebuilt
        // arrays.
        if (scratch.overlaps_any_existing_sphere(position, radius)) {
            throw std::invalid_argument("checkpoint contains overlapping spheres.");
        }
        rebuilt.center_positions.push_back(position);
        rebuilt.radii_values.push_back(radius);
        rebuilt.class_index_values.push_back(configuration.class_index_values[i]);
        scratch.spatial_grid->insert_sphere(position, i);
    }
    const double total_volume = rebuilt.total_sphere_volume();
    // Exact equality is required: the saved fraction must be the same double as total volume over
    // box volume, and it must be 0.0 for an empty packing.
    if (saved_statistics.packing_fraction_simulator != (count == 0 ? 0.0 : total_volume / domain->volume)) {
        throw std::invalid_argument("checkpoint statistics do not match its spheres.");
    }

    // Commit point. Everything from here on only assigns values, and the engine comes last, so
    // further trials continue the saved random sequence.
    sphere_configuration = scratch.sphere_configuration;
    spatial_grid = std::move(scratch.spatial_grid);
    grid_built = scratch.grid_built;
    statistics = saved_statistics;
    largest_sampled_radius = saved_largest_sampled_radius;
    accumulated_sphere_volume_ = total_volume;
    accumulated_sphere_count_ = count;
    random_engine = saved_engine;
}

}  // namespace morvane
