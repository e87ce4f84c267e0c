#pragma once

#include <cstdint>
#include <memory>

#include "mc_domain.hpp"
#include "radius_sampler.hpp"
#include "random_engine.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "spatial_grid_index.hpp"
#include "statistics.hpp"

namespace morvane {

// Stopping criteria and numerical settings of an RSA run. The engine keeps
// the record by shared handle and reads it live, so a change made after
// construction takes effect at the next trial or run (random_seed excepted).
struct Options {
    std::uint64_t random_seed = 0;
    std::uint64_t maximum_attempts = 2000000;
    std::uint64_t maximum_spheres = 0;
    std::uint64_t maximum_consecutive_rejections = 200000;
    double target_packing_fraction = 0.0;
    double minimum_center_separation_addition = 0.0;
    double containment_padding = 0.0;
    double spatial_grid_cell_size = 0.0;
    bool enforce_radii_distribution = true;
};

// Random sequential addition: radii from the sampler are tried at uniformly
// random positions and kept when they fit in the box and overlap nothing
// placed before.
class Simulator {
public:
    Simulator(std::shared_ptr<MCDomain> domain, std::shared_ptr<RadiusSampler> radius_sampler,
              std::shared_ptr<Options> options);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void reset();
    bool attempt_single_insertion();
    bool attempt_single_insertion_with_radius(double radius);
    // A trial of the given radius at a position the caller chose (inside
    // the box), counted and placed like any other trial. Samplers that
    // confine trials to where room may be left use it; no draw is made.
    bool attempt_insertion_at(const Vector3d& position, double radius);
    Result run();
    // What run does after its trials: the end-of-run figures, the end time
    // and the Result sharing the configuration.
    Result finish_run();

    void rebuild_grid_if_needed(double radius);
    bool sphere_fits_inside_domain_if_walls(const Vector3d& position, double radius) const;
    bool overlaps_any_existing_sphere(const Vector3d& position, double radius) const;
    double periodic_center_distance_squared(const Vector3d& a, const Vector3d& b) const;
    double nonperiodic_center_distance_squared(const Vector3d& a, const Vector3d& b) const;

    // Rings of grid cells the overlap test searches for a trial of this
    // radius: enough to reach every sphere whose centre could lie within the
    // overlap distance, never fewer than one.
    std::int64_t neighbor_search_range(double radius) const;

    // Whether every position a trial of this radius can draw is certain to
    // be rejected, proved from the placed spheres without drawing. False
    // when a free position is found or the proof does not close within its
    // work budget.
    bool no_position_left_for_radius(double radius, std::uint64_t work_budget) const;

    std::shared_ptr<MCDomain> domain;
    std::shared_ptr<SphereConfiguration> sphere_configuration;
    Statistics statistics;
    std::shared_ptr<RadiusSampler> radius_sampler;
    std::shared_ptr<Options> options;
    RandomEngine random_engine;
    double largest_sampled_radius = 0.0;
    bool grid_built = false;
    std::unique_ptr<SpatialGridIndex> spatial_grid;

private:
    bool common_trial(double radius);
    bool place_if_free(Vector3d position, double radius);
    void note_trial_radius(double radius);
    bool stopping_criterion_holds() const;
    double separation_addition() const;
    double nonnegative_containment_padding() const;
    double minimum_image_component(double displacement, double box_length) const;
    void rebuild_grid(double cell_size);

    // The list-order volume sum of the radii, continued at each acceptance,
    // and how many radii it covers; recomputed whenever the two disagree.
    double accumulated_sphere_volume_ = 0.0;
    std::size_t accumulated_sphere_count_ = 0;
};

}  // namespace morvane
