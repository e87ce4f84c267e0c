#include "simulator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "interrupt_poll.hpp"

namespace morvane {

namespace {

// Free-space proofs for a radius are tried after this many rejections of it
// in a row, and again each time that count doubles, each time with twice the
// work budget. The checks never draw random numbers.
constexpr std::uint64_t first_free_space_check = std::uint64_t{1} << 20;
constexpr std::uint64_t first_free_space_budget = std::uint64_t{1} << 24;

}  // namespace

Simulator::Simulator(std::shared_ptr<MCDomain> domain_handle, std::shared_ptr<RadiusSampler> sampler_handle,
                     std::shared_ptr<Options> options_handle)
    : domain(std::move(domain_handle)),
      sphere_configuration(std::make_shared<SphereConfiguration>()),
      radius_sampler(std::move(sampler_handle)),
      options(std::move(options_handle)) {
    if (!domain) {
        throw std::invalid_argument("domain must be valid.");
    }
    if (!options) {
        throw std::invalid_argument("options must be valid.");
    }
    const std::uint64_t seed = options->random_seed;
    random_engine.seed(seed != 0 ? seed : seed_from_random_device());
    if (!radius_sampler) {
        throw std::invalid_argument("radius_sampler must be valid.");
    }
    reset();
}

void Simulator::reset() {
    sphere_configuration = std::make_shared<SphereConfiguration>();
    statistics = Statistics{};
    largest_sampled_radius = 0.0;
    grid_built = false;
    spatial_grid.reset();
    accumulated_sphere_volume_ = 0.0;
    accumulated_sphere_count_ = 0;
    statistics.start_benchmark();
}

double Simulator::separation_addition() const {
    const double addition = options->minimum_center_separation_addition;
    return addition > 0.0 ? addition : 0.0;
}

double Simulator::nonnegative_containment_padding() const {
    const double padding = options->containment_padding;
    return padding > 0.0 ? padding : 0.0;
}

void Simulator::rebuild_grid(double cell_size) {
    // Built aside and swapped in, so a failing construction leaves the old
    // grid and grid_built as they were.
    auto grid = std::make_unique<SpatialGridIndex>(domain, cell_size);
    const auto& centers = sphere_configuration->center_positions;
    for (std::size_t i = 0; i < centers.size(); ++i) {
        grid->insert_sphere(centers[i], i);
    }
    spatial_grid = std::move(grid);
    grid_built = true;
}

void Simulator::rebuild_grid_if_needed(double radius) {
    const double fixed_cell_size = options->spatial_grid_cell_size;
    if (fixed_cell_size > 0.0) {
        if (!grid_built) {
            rebuild_grid(fixed_cell_size);
        }
        return;
    }
    const double doubled = 2.0 * radius;
    const double cell_size = doubled > 1e-12 ? doubled : 1e-12;
    if (!grid_built) {
        rebuild_grid(cell_size);
    } else if (spatial_grid->cell_size * 1.25 < cell_size) {
        rebuild_grid(cell_size);
    }
}

bool Simulator::sphere_fits_inside_domain_if_walls(const Vector3d& position, double radius) const {
    const MCDomain& box = *domain;
    if (box.periodic) {
        return radius <= 0.5 * std::min(box.length_x, std::min(box.length_y, box.length_z));
    }
    const double margin = nonnegative_containment_padding() + radius;
    return margin <= position.x && position.x <= box.length_x - margin && margin <= position.y &&
           position.y <= box.length_y - margin && margin <= position.z && position.z <= box.length_z - margin;
}

double Simulator::minimum_image_component(double displacement, double box_length) const {
    // Within a quarter box the nearest image is the displacement itself:
    // displacement / box_length then rounds to 0 in every case, so skipping
    // the division and the rounding gives the same bits.
    if (std::fabs(displacement) < 0.25 * box_length) {
        return displacement;
    }
    return domain->minimum_image_displacement(displacement, box_length);
}

double Simulator::periodic_center_distance_squared(const Vector3d& a, const Vector3d& b) const {
    const MCDomain& box = *domain;
    const double dx = box.minimum_image_displacement(a.x - b.x, box.length_x);
    const double dy = box.minimum_image_displacement(a.y - b.y, box.length_y);
    const double dz = box.minimum_image_displacement(a.z - b.z, box.length_z);
    return dx * dx + dy * dy + dz * dz;
}

double Simulator::nonperiodic_center_distance_squared(const Vector3d& a, const Vector3d& b) const {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    const double dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

std::int64_t Simulator::neighbor_search_range(double radius) const {
    if (!spatial_grid) {
        return 1;
    }
    // Every placed radius was tried first, so largest_sampled_radius bounds
    // them all.
    const double reach = radius + largest_sampled_radius + separation_addition();
    const double rings = std::ceil(reach / spatial_grid->cell_size);
    if (!(rings > 1.0)) {
        return 1;
    }
    // Beyond this the search visits every occupied cell anyway.
    constexpr double widest = 4.0e18;
    return rings < widest ? static_cast<std::int64_t>(rings) : static_cast<std::int64_t>(widest);
}

bool Simulator::overlaps_any_existing_sphere(const Vector3d& position, double radius) const {
    const SphereConfiguration& configuration = *sphere_configuration;
    if (configuration.center_positions.empty()) {
        return false;
    }
    const double addition = separation_addition();
    const MCDomain& box = *domain;
    const Vector3d* centers = configuration.center_positions.data();
    const double* radii = configuration.radii_values.data();
    auto overlaps = [&](std::uint64_t j) {
        const Vector3d& center = centers[j];
        double dx = position.x - center.x;
        double dy = position.y - center.y;
        double dz = position.z - center.z;
        if (box.periodic) {
            dx = minimum_image_component(dx, box.length_x);
            dy = minimum_image_component(dy, box.length_y);
            dz = minimum_image_component(dz, box.length_z);
        }
        const double contact = radii[j] + radius + addition;
        // Touching spheres (equality) do not overlap.
        return dx * dx + dy * dy + dz * dz < contact * contact;
    };
    if (!spatial_grid) {
        for (std::uint64_t j = 0; j < configuration.center_positions.size(); ++j) {
            if (overlaps(j)) {
                return true;
            }
        }
        return false;
    }
    auto prefetch = [&](std::uint64_t j) {
        __builtin_prefetch(&centers[j]);
        __builtin_prefetch(&radii[j]);
    };
    return spatial_grid->any_sphere_near(position, neighbor_search_range(radius), overlaps, prefetch);
}

void Simulator::note_trial_radius(double radius) {
    if (radius > largest_sampled_radius) {
        largest_sampled_radius = radius;
    }
    const double sampler_maximum = radius_sampler->maximum_radius();
    rebuild_grid_if_needed(sampler_maximum > largest_sampled_radius ? sampler_maximum : largest_sampled_radius);
}

bool Simulator::attempt_single_insertion() {
    ++statistics.attempted_insertions;
    const double radius = radius_sampler->sample_radius(random_engine);
    note_trial_radius(radius);
    return common_trial(radius);
}

bool Simulator::attempt_single_insertion_with_radius(double radius) {
    ++statistics.attempted_insertions;
    note_trial_radius(radius);
    return common_trial(radius);
}

bool Simulator::attempt_insertion_at(const Vector3d& position, double radius) {
    ++statistics.attempted_insertions;
    note_trial_radius(radius);
    return place_if_free(position, radius);
}

bool Simulator::common_trial(double radius) {
    return place_if_free(
        domain->sample_uniform_position(random_engine, nonnegative_containment_padding() + radius), radius);
}

bool Simulator::place_if_free(Vector3d position, double radius) {
    const MCDomain& box = *domain;
    if (!sphere_fits_inside_domain_if_walls(position, radius) || overlaps_any_existing_sphere(position, radius)) {
        ++statistics.rejected_insertions;
        ++statistics.consecutive_rejections;
        return false;
    }
    position = box.wrap_position_if_periodic(position);
    SphereConfiguration& configuration = *sphere_configuration;
    const std::size_t index = configuration.center_positions.size();
    configuration.center_positions.push_back(position);
    configuration.radii_values.push_back(radius);
    configuration.class_index_values.push_back(radius_sampler->class_index_of(radius));
    spatial_grid->insert_sphere(position, index);

    statistics.consecutive_rejections = 0;
    ++statistics.accepted_insertions;
    const std::size_t count = configuration.radii_values.size();
    statistics.sphere_count = count;
    // The list-order sum continued by one term is the full recomputation's
    // exact operation sequence, so its bits are the same.
    if (accumulated_sphere_count_ + 1 == count) {
        accumulated_sphere_volume_ = std::fma(radius, (radius * sphere_volume_factor) * radius,
                                              accumulated_sphere_volume_);
    } else {
        accumulated_sphere_volume_ = configuration.total_sphere_volume();
    }
    accumulated_sphere_count_ = count;
    statistics.packing_fraction_simulator = accumulated_sphere_volume_ / box.volume;

    if (count == 1) {
        statistics.radius_min = radius;
        statistics.radius_max = radius;
        statistics.radius_mean = radius;
    } else {
        if (radius < statistics.radius_min) {
            statistics.radius_min = radius;
        }
        if (radius > statistics.radius_max) {
            statistics.radius_max = radius;
        }
        const double n = static_cast<double>(count);
        statistics.radius_mean = (n - 1.0) * statistics.radius_mean / n + radius / n;
    }
    return true;
}

bool Simulator::stopping_criterion_holds() const {
    const Options& settings = *options;
    if (settings.maximum_spheres != 0 && sphere_configuration->radii_values.size() >= settings.maximum_spheres) {
        return true;
    }
    if (settings.target_packing_fraction > 0.0 &&
        settings.target_packing_fraction <= statistics.packing_fraction_simulator) {
        return true;
    }
    return settings.maximum_consecutive_rejections != 0 &&
           statistics.consecutive_rejections >= settings.maximum_consecutive_rejections;
}

namespace {

// The fields stay plain so a caller may set them freely; a run refuses the
// values that have no meaning, where a comparison with NaN or a negative
// target would otherwise quietly switch a criterion off.
void check_options_of_run(const Options& settings) {
    const double target = settings.target_packing_fraction;
    if (!(target >= 0.0 && target <= 1.0)) {
        throw std::invalid_argument("target_packing_fraction must be between 0 and 1.");
    }
    // Infinite and negative values of these have a meaning (a gap no sphere
    // crosses; nothing, and an automatic grid); NaN has none.
    if (std::isnan(settings.minimum_center_separation_addition)) {
        throw std::invalid_argument("minimum_center_separation_addition must not be NaN.");
    }
    if (std::isnan(settings.containment_padding)) {
        throw std::invalid_argument("containment_padding must not be NaN.");
    }
    if (std::isnan(settings.spatial_grid_cell_size)) {
        throw std::invalid_argument("spatial_grid_cell_size must not be NaN.");
    }
}

}  // namespace

Result Simulator::run() {
    check_options_of_run(*options);
    // A trial takes well under a microsecond to a few: a check every few
    // thousand lands every millisecond or so.
    InterruptPoll interrupt_poll(4096);
    bool no_room_left = false;
    for (std::uint64_t k = 0; k < options->maximum_attempts && !no_room_left; ++k) {
        if (stopping_criterion_holds()) {
            break;
        }
        if (!options->enforce_radii_distribution) {
            attempt_single_insertion();
            interrupt_poll.completed();
            continue;
        }
        const double radius = radius_sampler->sample_radius(random_engine);
        std::uint64_t rejections_of_radius = 0;
        std::uint64_t next_free_space_check = first_free_space_check;
        std::uint64_t free_space_budget = first_free_space_budget;
        for (;;) {
            if (stopping_criterion_holds()) {
                break;
            }
            const bool placed = attempt_single_insertion_with_radius(radius);
            interrupt_poll.completed();
            if (placed) {
                break;
            }
            // Without a rejection limit nothing else ends the retries of a
            // radius that no position can take; stop only when that is proved.
            ++rejections_of_radius;
            if (options->maximum_consecutive_rejections == 0 && rejections_of_radius == next_free_space_check) {
                if (no_position_left_for_radius(radius, free_space_budget)) {
                    no_room_left = true;
                    break;
                }
                next_free_space_check *= 2;
                free_space_budget *= 2;
            }
        }
    }
    return finish_run();
}

Result Simulator::finish_run() {
    SphereConfiguration& configuration = *sphere_configuration;
    const std::vector<double>& radii = configuration.radii_values;
    if (!radii.empty()) {
        // Elements h and h - 1 of the ascending order, found by selection
        // instead of a full sort: the same values, so the same median.
        std::vector<double> ordered(radii);
        const std::size_t n = ordered.size();
        const std::size_t half = n / 2;
        const auto middle = ordered.begin() + static_cast<std::ptrdiff_t>(half);
        std::nth_element(ordered.begin(), middle, ordered.end());
        if (n % 2 == 1) {
            statistics.radius_median = *middle;
        } else {
            const double below = *std::max_element(ordered.begin(), middle);
            statistics.radius_median = (*middle + below) * 0.5;
        }
        double squared_deviations = 0.0;
        for (const double radius : radii) {
            const double deviation = radius - statistics.radius_mean;
            squared_deviations = squared_deviations + deviation * deviation;
        }
        statistics.radius_std = std::sqrt(squared_deviations / static_cast<double>(n));
        statistics.packing_fraction_geometry = configuration.total_sphere_volume() / domain->volume;
    }
    statistics.end_benchmark();

    std::int64_t largest_label = -1;
    for (const std::int32_t label : configuration.class_index_values) {
        if (label < 0) {
            throw std::runtime_error("Radius sampler produced a negative class index.");
        }
        largest_label = std::max<std::int64_t>(largest_label, label);
    }
    std::uint64_t classes = radius_sampler->number_of_classes;
    if (largest_label >= 0) {
        classes = std::max(classes, static_cast<std::uint64_t>(largest_label) + 1);
    }
    return Result(domain, sphere_configuration, classes, statistics);
}

bool Simulator::no_position_left_for_radius(double radius, std::uint64_t work_budget) const {
    const MCDomain& box = *domain;
    const std::array<double, 3> lengths{box.length_x, box.length_y, box.length_z};
    // The region positions are drawn from, and whether they can fit at all.
    std::array<double, 3> low{};
    std::array<double, 3> high{};
    if (box.periodic) {
        if (!sphere_fits_inside_domain_if_walls(Vector3d{}, radius)) {
            return true;
        }
        high = lengths;
    } else {
        const double margin = nonnegative_containment_padding() + radius;
        if (std::isnan(margin)) {
            return true;
        }
        const double wall_gap = margin > 0.0 ? margin : 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = wall_gap;
            high[axis] = lengths[axis] - wall_gap;
            if (!(high[axis] > low[axis])) {
                // Left to the draw, which fails with "Margin is too large for the domain size.".
                return false;
            }
        }
    }
    const SphereConfiguration& configuration = *sphere_configuration;
    if (configuration.center_positions.empty() || !spatial_grid) {
        return false;
    }
    const double addition = separation_addition();
    // An infinite gap makes the contact distance of a finite radius pair
    // infinite: every position then overlaps such a sphere.
    if (std::isinf(addition) && std::isfinite(radius) &&
        std::any_of(configuration.radii_values.begin(), configuration.radii_values.end(),
                    [](double placed) { return std::isfinite(placed); })) {
        return true;
    }
    const double largest_contact = largest_sampled_radius + radius + addition;
    if (!std::isfinite(largest_contact) || !(largest_contact > 0.0)) {
        return false;
    }
    // A box counts as covered only when it lies this far inside one exclusion
    // ball, far more than the rounding of the engine's own distance test.
    const double slack = 1e-12 * (std::max(lengths[0], std::max(lengths[1], lengths[2])) + largest_contact);

    // An exclusion ball: a centre (one periodic image of a placed sphere,
    // unwrapped next to the box at hand) and its contact distance.
    struct Ball {
        Vector3d center;
        double contact;
    };
    struct Region {
        Vector3d middle;
        Vector3d half;
    };
    enum class Outcome { covered, free, unknown };
    std::uint64_t work = 0;
    // The proof changes nothing, so it may be abandoned anywhere; a unit of
    // work is one ball test, a few nanoseconds.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 20);

    // Covered: one ball holds the whole box. Free: the box middle lies
    // clearly outside every ball, so a position is left. Otherwise the
    // eight half-size boxes decide, until the budget or the slack runs out;
    // the first box not proved covered settles the answer.
    auto examine = [&](auto&& self, const Region& region, const std::vector<Ball>& balls) -> Outcome {
        work += balls.size() + 1;
        if (work > work_budget) {
            return Outcome::unknown;
        }
        interrupt_poll.completed(balls.size() + 1);
        std::vector<Ball> touching;
        touching.reserve(balls.size());
        bool middle_is_free = true;
        for (const Ball& ball : balls) {
            const double ax = std::fabs(region.middle.x - ball.center.x);
            const double ay = std::fabs(region.middle.y - ball.center.y);
            const double az = std::fabs(region.middle.z - ball.center.z);
            const double fx = ax + region.half.x;
            const double fy = ay + region.half.y;
            const double fz = az + region.half.z;
            const double inner = ball.contact - slack;
            if (inner > 0.0 && fx * fx + fy * fy + fz * fz < inner * inner) {
                return Outcome::covered;
            }
            const double nx = std::max(0.0, ax - region.half.x);
            const double ny = std::max(0.0, ay - region.half.y);
            const double nz = std::max(0.0, az - region.half.z);
            const double outer = ball.contact + slack;
            if (nx * nx + ny * ny + nz * nz < outer * outer) {
                touching.push_back(ball);
                if (ax * ax + ay * ay + az * az < outer * outer) {
                    middle_is_free = false;
                }
            }
        }
        if (middle_is_free) {
            return Outcome::free;
        }
        if (std::max(region.half.x, std::max(region.half.y, region.half.z)) < slack) {
            return Outcome::unknown;
        }
        const Vector3d quarter{0.5 * region.half.x, 0.5 * region.half.y, 0.5 * region.half.z};
        for (int octant = 0; octant < 8; ++octant) {
            const Region child{Vector3d{region.middle.x + ((octant & 1) ? quarter.x : -quarter.x),
                                        region.middle.y + ((octant & 2) ? quarter.y : -quarter.y),
                                        region.middle.z + ((octant & 4) ? quarter.z : -quarter.z)},
                               quarter};
            const Outcome outcome = self(self, child, touching);
            if (outcome != Outcome::covered) {
                return outcome;
            }
        }
        return Outcome::covered;
    };

    // Top-level boxes about one grid cell wide, at most 64 per axis.
    const double cell = spatial_grid->cell_size;
    std::array<std::int64_t, 3> divisions{};
    std::array<double, 3> width{};
    for (int axis = 0; axis < 3; ++axis) {
        const double span = high[axis] - low[axis];
        const double count = std::floor(span / cell);
        divisions[axis] = count < 1.0 ? 1 : (count > 64.0 ? 64 : static_cast<std::int64_t>(count));
        width[axis] = span / static_cast<double>(divisions[axis]);
    }
    const double half_diagonal = 0.5 * std::sqrt(width[0] * width[0] + width[1] * width[1] + width[2] * width[2]);
    const double reach = largest_contact + half_diagonal + slack;
    const double rings = std::ceil(reach / cell);
    const std::int64_t range = rings < 4.0e18 ? std::max<std::int64_t>(1, static_cast<std::int64_t>(rings))
                                              : static_cast<std::int64_t>(4.0e18);
    // Periodic images of a sphere: the one nearest the box middle and one box
    // length to either side. A position lies at most half a box length from
    // the middle on every axis, so the image the engine measures it against
    // is always among these; farther images are never closer to it, however
    // wide the exclusion balls, and listing them would grow without bound.
    std::array<std::int64_t, 3> image_shifts{};
    for (int axis = 0; axis < 3; ++axis) {
        image_shifts[axis] = box.periodic ? 1 : 0;
    }

    const Vector3d* centers = configuration.center_positions.data();
    const double* radii = configuration.radii_values.data();
    std::vector<Ball> balls;
    for (std::int64_t i = 0; i < divisions[0]; ++i) {
        for (std::int64_t j = 0; j < divisions[1]; ++j) {
            for (std::int64_t k = 0; k < divisions[2]; ++k) {
                const Region region{Vector3d{low[0] + (static_cast<double>(i) + 0.5) * width[0],
                                             low[1] + (static_cast<double>(j) + 0.5) * width[1],
                                             low[2] + (static_cast<double>(k) + 0.5) * width[2]},
                                    Vector3d{0.5 * width[0], 0.5 * width[1], 0.5 * width[2]}};
                balls.clear();
                // The distinct walk lists each sphere once; its images are added here.
                spatial_grid->any_sphere_near(region.middle, range, [&](std::uint64_t index) {
                    const double contact = radii[index] + radius + addition;
                    if (!(contact > 0.0)) {
                        return false;
                    }
                    const Vector3d& center = centers[index];
                    const Vector3d nearest{
                        region.middle.x - box.minimum_image_displacement(region.middle.x - center.x, lengths[0]),
                        region.middle.y - box.minimum_image_displacement(region.middle.y - center.y, lengths[1]),
                        region.middle.z - box.minimum_image_displacement(region.middle.z - center.z, lengths[2])};
                    for (std::int64_t sx = -image_shifts[0]; sx <= image_shifts[0]; ++sx) {
                        for (std::int64_t sy = -image_shifts[1]; sy <= image_shifts[1]; ++sy) {
                            for (std::int64_t sz = -image_shifts[2]; sz <= image_shifts[2]; ++sz) {
                                balls.push_back(Ball{Vector3d{nearest.x + static_cast<double>(sx) * lengths[0],
                                                              nearest.y + static_cast<double>(sy) * lengths[1],
                                                              nearest.z + static_cast<double>(sz) * lengths[2]},
                                                     contact});
                            }
                        }
                    }
                    return false;
                });
                // One box that is not proved covered settles the answer.
                if (examine(examine, region, balls) != Outcome::covered) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace morvane
