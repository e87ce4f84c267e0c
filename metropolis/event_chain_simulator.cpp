/*
 * Runs event-chain Monte Carlo on periodic hard spheres. Each chain picks a sphere and an axis
 * direction and moves that sphere until it would touch another. The chain length still left then
 * passes to the touched sphere, which is called a lifting, until the length is spent. The
 * constructor validates its inputs and the box, sizes the cell list to the largest diameter, and
 * calls reset, which folds centres into the box, clears the counters and reseeds the engine.
 * find_first_collision fills collision_* and near_spheres_, which run_chain_along reads
 * immediately afterwards to place each flight's end without overlap.
 */
#include "event_chain_simulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "event_chain_geometry.hpp"
#include "interrupt_poll.hpp"
#include "random_engine_state.hpp"
#include "runtime_record.hpp"
#include "separation_in_box.hpp"
#include "swap_moves.hpp"

namespace morvane {

namespace {

// A null handle throws before any other member is initialised. Otherwise the configuration is
// copied by value, so later changes to the caller's object do not reach the simulator.
SphereConfiguration copy_of(const std::shared_ptr<const SphereConfiguration>& configuration) {
    if (!configuration) {
        throw std::invalid_argument("initial_configuration must be valid.");
    }
    return *configuration;
}

// True only when all three components are finite, so NaN and infinities in any component fail.
bool is_finite_vector(const Vector3d& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Chooses the component at compile time (0 is x, 1 is y, 2 is z) and returns a reference the
// caller can write through.
template <int Axis>
double& along(Vector3d& v) {
    if constexpr (Axis == 0) {
        return v.x;
    } else if constexpr (Axis == 1) {
        return v.y;
    } else {
        return v.z;
    }
}

// The same compile-time choice of component, read by value from a cell-list entry.
template <int Axis>
double along(const NeighbourCellList::Entry& entry) {
    if constexpr (Axis == 0) {
        return entry.x;
    } else if constexpr (Axis == 1) {
        return entry.y;
    } else {
        return entry.z;
    }
}

}  // namespace

// Returns NaN before any chain has completed. For example, a total lifting distance of 0.5 over a
// total chain length of 2 gives 1.25.
double EventChainStatistics::compressibility_factor() const {
    if (completed_chains == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return 1.0 + total_lifting_distance / total_chain_length;
}

// The configuration copy happens in the initializer list, so a null configuration is reported
// before a null domain or null options.
EventChainSimulator::EventChainSimulator(std::shared_ptr<MCDomain> domain,
                                         std::shared_ptr<const SphereConfiguration> configuration,
                                         std::shared_ptr<EventChainOptions> options)
    : domain_(std::move(domain)), initial_configuration_(copy_of(configuration)), options_(std::move(options)) {
    if (!domain_) {
        throw std::invalid_argument("domain must be valid.");
    }
    if (!options_) {
        throw std::invalid_argument("options must be valid.");
    }
    // Rejects NaN, infinities, zero and negatives. run_sweeps repeats this check because the
    // options are shared and mutable.
    const double length = options_->chain_length;
    if (!std::isfinite(length) || !(length > 0.0)) {
        throw std::invalid_argument("chain_length must be finite and positive.");
    }
    if (options_->chains_per_sweep == 0) {
        throw std::invalid_argument("chains_per_sweep must be positive.");
    }
    validate_swap_fraction(options_->swap_fraction);
    // The overlap check runs before the box check, so an overlapping configuration is reported
    // first.
    validate_hard_sphere_configuration(initial_configuration_, *domain_, NeighbourSearch::cell_list);
    // Cached for the swap code, which picks swap partners differently when exactly two radii are
    // present.
    two_radii_ = has_two_radii(initial_configuration_.radii_values);
    validate_box(initial_configuration_);
    // The largest radius sets the cell-list cutoff and the margins used by every flight.
    for (const double radius : initial_configuration_.radii_values) {
        largest_radius_ = std::max(largest_radius_, radius);
    }
    // The cutoff is one largest diameter. Whether the cell list is actually in use is queried
    // through is_active everywhere below.
    cell_list_.configure(*domain_, 2.0 * largest_radius_, initial_configuration_.center_positions.size());
    reset();
}

void EventChainSimulator::validate_box(const SphereConfiguration& configuration) const {
    const MCDomain& box = *domain_;
    if (!box.periodic) {
        throw std::invalid_argument("event chains need a periodic box.");
    }
    // With every length at least two largest diameters, at most one periodic
    // image of a sphere lies within contact reach across any face, which the
    // collision search assumes.
    double largest = 0.0;
    for (const double radius : configuration.radii_values) {
        largest = std::max(largest, radius);
    }
    // Four largest radii are two largest diameters. For example, a largest radius of 1 requires
    // every box length to be at least 4.
    if (std::min({box.length_x, box.length_y, box.length_z}) < 4.0 * largest) {
        throw std::invalid_argument("every box length must be at least twice the largest sphere diameter.");
    }
}

void EventChainSimulator::reset() {
    auto configuration = std::make_shared<SphereConfiguration>(initial_configuration_);
    // Folding a centre that a producer left outside [0, L) moves it by a
    // box length, which rounding may leave a unit in the last place off; the
    // folded configuration is checked again whenever folding changed a bit.
    const MCDomain& box = *domain_;
    // Compares each coordinate bit for bit, so only a change that folding really made triggers the
    // second validation.
    bool folded = false;
    for (Vector3d& center : configuration->center_positions) {
        const Vector3d inside{fold_strictly_into_box(center.x, box.length_x),
                              fold_strictly_into_box(center.y, box.length_y),
                              fold_strictly_into_box(center.z, box.length_z)};
        folded = folded || inside.x != center.x || inside.y != center.y || inside.z != center.z;
        center = inside;
    }
    // An unchanged configuration was already validated in the constructor, so it is not checked
    // again.
    if (folded) {
        validate_hard_sphere_configuration(*configuration, box, NeighbourSearch::cell_list);
    }
    sphere_configuration_ = std::move(configuration);
    // Assigned in place: a statistics view handed out earlier keeps showing
    // this record.
    statistics_ = EventChainStatistics{};
    // Every sphere's accumulated displacement starts again from zero.
    cumulative_displacements_.assign(sphere_configuration_->center_positions.size(), Vector3d{});
    std::uint64_t seed = options_->random_seed;
    // A zero seed draws from the random device, so each reset then starts a different run.
    if (seed == 0) {
        seed = seed_from_random_device();
    }
    engine_.seed(seed);
    // The cached size classes are rebuilt on demand, because the radii have gone back to their
    // initial values.
    size_classes_.invalidate();
    // Velocities are drawn right after seeding, sphere by sphere.
    newtonian_ = options_->newtonian;
    velocities_.clear();
    if (newtonian_) {
        for (std::size_t i = 0; i < sphere_configuration_->center_positions.size(); ++i) {
            // One velocity per sphere, drawn in index order straight after seeding, so an equal
            // seed reproduces the same velocities.
            velocities_.push_back(draw_velocity());
        }
    }
    if (cell_list_.is_active()) {
        cell_list_.rebuild(sphere_configuration_->center_positions, sphere_configuration_->radii_values);
    }
    // Scratch buffers for visit_ahead, each sized one more than the sphere count and kept across
    // calls so that chains do not allocate them.
    gathered_spheres_.assign(sphere_configuration_->center_positions.size() + 1, 0);
    gathered_cells_.assign(sphere_configuration_->center_positions.size() + 1, 0);
}

// With cells active, only the cells ahead along Axis in the direction of sign are walked.
// Otherwise every candidate of the position is visited.
template <int Axis, typename Visitor>
void EventChainSimulator::visit_candidates_ahead(const Vector3d& position, double sign, Visitor&& visit) {
    if (cell_list_.is_active()) {
        cell_list_.visit_ahead(position, Axis, sign, gathered_spheres_.data(), gathered_cells_.data(), visit);
    } else {
        visit_candidates(position, visit);
    }
}

// Uses a strict comparison of squared distance against the squared radius sum, so spheres exactly
// at contact do not count as overlapping.
bool EventChainSimulator::overlaps_any(std::int32_t sphere, const Vector3d& position) const {
    const SeparationInBox separation(*domain_);
    const double radius = sphere_configuration_->radii_values[static_cast<std::size_t>(sphere)];
    if (cell_list_.is_active()) {
        // The same "or" over the same pairs, stopped at the first overlap
        // (a swap that fails usually fails on its first few candidates).
        return cell_list_.any_candidate(position, [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
            const double sum = radius + entry.radius;
            return other != sphere && sum * sum > separation.squared_distance(position, {entry.x, entry.y, entry.z});
        });
    }
    bool found = false;
    // The fallback visits every candidate. Once an overlap is found, the short-circuit skips the
    // distance computation for the rest.
    visit_candidates(position, [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
        const double sum = radius + entry.radius;
        found = found || (other != sphere &&
                          sum * sum > separation.squared_distance(position, {entry.x, entry.y, entry.z}));
    });
    return found;
}

// Checks only the spheres that the last find_first_collision recorded for this sphere and
// direction, so it must follow that call with nothing moved in between.
bool EventChainSimulator::overlaps_near(std::int32_t sphere, const Vector3d& position, double step) const {
    const SeparationInBox separation(*domain_);
    const std::vector<Vector3d>& centers = sphere_configuration_->center_positions;
    const std::vector<double>& radii = sphere_configuration_->radii_values;
    const double radius = radii[static_cast<std::size_t>(sphere)];
    // Spheres whose touching point lies farther than the step plus the touching margin cannot
    // overlap the end of the flight.
    const double reach = step + touching_margin * 2.0 * largest_radius_;
    for (const NearSphere& near : near_spheres_) {
        if (near.displacement > reach) {
            continue;
        }
        const std::size_t other = static_cast<std::size_t>(near.index);
        const double sum = radius + radii[other];
        // The same strict test as overlaps_any, so both checks agree on which positions count as
        // overlaps.
        if (sum * sum > separation.squared_distance(position, centers[other])) {
            return true;
        }
    }
    return false;
}

// Finds the first sphere the moving sphere would touch along the direction
// within `limit`, exactly: for a sphere at forward distance f (to its next
// periodic image ahead) and perpendicular distance b < sigma, contact comes
// after f - sqrt(sigma^2 - b^2). Spheres behind are reached through their
// image ahead, a box length on, which no flight reaches.
// Flattened: the visitor, called for every candidate, is inlined into the
// cell walk rather than called through a lambda.
template <int Axis>
__attribute__((flatten)) void EventChainSimulator::find_first_collision(std::int32_t sphere, double sign,
                                                                        double limit) {
    // The two perpendicular axes in cyclic order. For example, Axis 2 gives 0 and 1.
    constexpr int first_across = (Axis + 1) % 3;
    constexpr int second_across = (Axis + 2) % 3;
    const MCDomain& box = *domain_;
    const std::vector<Vector3d>& centers = sphere_configuration_->center_positions;
    Vector3d position = centers[static_cast<std::size_t>(sphere)];
    const double radius = sphere_configuration_->radii_values[static_cast<std::size_t>(sphere)];
    const double length_along = box_length(box, Axis);
    const double length_first = box_length(box, first_across);
    const double length_second = box_length(box, second_across);
    // Perpendicular differences below a quarter of the box length are already minimum images,
    // which skips the general fold.
    const double quarter_first = 0.25 * length_first;
    const double quarter_second = 0.25 * length_second;
    const double coordinate = along<Axis>(position);
    const double coordinate_first = along<first_across>(position);
    const double coordinate_second = along<second_across>(position);
    // For example, a largest radius of 0.5 gives a touching reach of 1e-5.
    const double touching_reach = touching_margin * 2.0 * largest_radius_;

    // A sphere index of -1 with an infinite displacement means no collision has been found yet.
    collision_sphere_ = -1;
    collision_displacement_ = std::numeric_limits<double>::infinity();
    collision_separation_ = 0.0;
    near_spheres_.clear();
    // Spheres whose touching point lies beyond this cannot end the flight
    // nor come within rounding of contact at its end.
    double horizon = limit + touching_reach;

    // Falls back to the domain's minimum-image displacement only for differences of a quarter box
    // length or more.
    const auto minimum_image = [&box](double difference, double length, double quarter) {
        return std::fabs(difference) < quarter ? difference : box.minimum_image_displacement(difference, length);
    };
    visit_candidates_ahead<Axis>(position, sign, [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
        // A candidate behind the moving sphere is measured to its image one box length ahead. For
        // example, with L = 10, the moving sphere at 9, the other at 1 and sign +1, forward is -8
        // + 10 = 2.
        double forward = (along<Axis>(entry) - coordinate) * sign;
        if (forward < 0.0) {
            forward += length_along;
        }
        const double sum = radius + entry.radius;
        const double across_first =
            minimum_image(along<first_across>(entry) - coordinate_first, length_first, quarter_first);
        const double across_second =
            minimum_image(along<second_across>(entry) - coordinate_second, length_second, quarter_second);
        const double squared_across = across_first * across_first + across_second * across_second;
        const double squared_sum = sum * sum;
        // Contact needs f - sigma <= f - sqrt(sigma^2 - b^2) and b below
        // sigma. Most candidates fail: the tests are combined without
        // short-circuits, so a candidate costs one well-predicted branch.
        if (!((forward - sum <= horizon) & (squared_across < squared_sum * (1.0 + grazing_margin))) ||
            other == sphere) {
            return;
        }
        // A new nearest collision pulls the horizon in to that displacement plus the touching
        // reach, which prunes candidates farther on.
        if (record_sphere_ahead(other, forward, squared_sum - squared_across)) {
            horizon = std::min(horizon, collision_displacement_ + touching_reach);
        }
    });
}

// squared_gap is sigma^2 - b^2. For example, forward 3, sigma 1 and b^2 0.36 give a gap of 0.64, a
// separation of 0.8 and a displacement of 2.2. A gap at or below zero is recorded only as a near
// sphere, never as a collision.
bool EventChainSimulator::record_sphere_ahead(std::int32_t other, double forward, double squared_gap) {
    const double separation = squared_gap > 0.0 ? std::sqrt(squared_gap) : 0.0;
    // A pair already at contact ahead may compute a hair below zero.
    const double displacement = std::max(forward - separation, 0.0);
    near_spheres_.push_back({other, displacement});
    // The strict comparison keeps the first candidate visited when two displacements are equal.
    if (squared_gap > 0.0 && displacement < collision_displacement_) {
        collision_displacement_ = displacement;
        collision_sphere_ = other;
        collision_separation_ = separation;
        return true;
    }
    return false;
}

template <int Axis>
void EventChainSimulator::run_chain_along(std::int32_t sphere, double sign, double chain_length) {
    std::vector<Vector3d>& centers = sphere_configuration_->center_positions;
    const MCDomain& box = *domain_;
    const double length_along = box_length(box, Axis);
    const bool through_cells = cell_list_.is_active();
    // Without a cell list, the whole box counts as one cell along the axis.
    const std::int32_t cells_along = through_cells ? cell_list_.cell_counts()[Axis] : 1;
    // The candidates of a position cover every sphere that can touch it
    // within one cell face and (width - largest diameter) beyond; half that
    // margin keeps a flight's end clear of the next face's rounding. With
    // fewer than three cells along the axis every sphere is a candidate and a
    // flight of half a box length meets at most one image of each.
    const double width = through_cells ? cell_list_.cell_width(Axis) : length_along;
    // For example, a cell width of 3 with a largest radius of 0.5 gives a face margin of 0.5 × (3
    // − 1) = 1.
    const double face_margin = 0.5 * (width - 2.0 * largest_radius_);
    const bool capped_by_faces = through_cells && cells_along >= 3;

    double remaining = chain_length;
    for (;;) {
        Vector3d& center = centers[static_cast<std::size_t>(sphere)];
        const double start = along<Axis>(center);
        // With no face cap, a flight stops after half a box length, so it meets at most one image
        // of each sphere.
        double reach = 0.5 * length_along;
        if (capped_by_faces) {
            const std::int32_t cell = cell_list_.cell_along_axis(start, Axis);
            // The distance to the next cell face in the direction of motion. For example, a width
            // of 2, a start of 3.5 and sign +1 give cell 1 and a reach of 4 − 3.5 = 0.5 before the
            // margin is added.
            reach = sign > 0.0 ? static_cast<double>(cell + 1) * width - start
                               : start - static_cast<double>(cell) * width;
            // Clamps a negative distance to zero before adding the margin, so the limit never
            // falls below the margin.
            reach = std::max(reach, 0.0) + face_margin;
        }
        const double limit = std::min(remaining, reach);
        find_first_collision<Axis>(sphere, sign, limit);
        // A collision beyond the limit ends the flight at the limit without a lifting.
        const bool lifts = collision_sphere_ >= 0 && collision_displacement_ <= limit;
        const double step = lifts ? collision_displacement_ : limit;

        // The flight's end, checked in the configuration check's arithmetic
        // against every sphere that rounding could bring into overlap.
        double unwrapped = start + sign * step;
        Vector3d end = center;
        // Each retry moves the end one unit in the last place back toward the start until the
        // checked position no longer overlaps.
        for (int back = 0;; ++back) {
            along<Axis>(end) = fold_strictly_into_box(unwrapped, length_along);
            // Without folding, a flight only moves away from the spheres
            // behind, and every rounding involved is monotone; folding
            // changes the arithmetic, so then every candidate is checked.
            const bool folded = along<Axis>(end) != unwrapped;
            const bool overlaps = folded ? overlaps_any(sphere, end) : overlaps_near(sphere, end, step);
            if (!overlaps) {
                break;
            }
            // After the last allowed retry the sphere stays exactly where it was.
            if (back == largest_step_back) {
                unwrapped = start;
                end = center;
                break;
            }
            // nextafter toward start shortens the flight by exactly one representable step.
            unwrapped = std::nextafter(unwrapped, start);
        }
        // Adds the unfolded difference, so crossings of the periodic boundary build up in the
        // displacement rather than being folded away.
        along<Axis>(cumulative_displacements_[static_cast<std::size_t>(sphere)]) += unwrapped - start;
        center = end;
        if (through_cells) {
            // The cell list must follow every move, because the next collision search reads it.
            cell_list_.move(sphere, end);
        }
        remaining -= step;
        // On a lifting, the struck sphere continues in the same direction with the length still
        // left, and the contact separation is added to the lifting total. The negated comparison
        // also ends the chain if remaining becomes NaN.
        if (lifts) {
            ++statistics_.liftings;
            statistics_.total_lifting_distance += collision_separation_;
            sphere = collision_sphere_;
            if (!(remaining > 0.0)) {
                break;
            }
        } else if (!(remaining > 0.0)) {
            break;
        }
    }
}

// Each draw changes the engine stream, so changing this order changes every run made with a given
// seed.
void EventChainSimulator::run_chain(double chain_length) {
    if (newtonian_) {
        run_newtonian_chain(chain_length);
        return;
    }
    const std::size_t count = sphere_configuration_->center_positions.size();
    // The sphere first, then the direction.
    const std::int32_t sphere = static_cast<std::int32_t>(uniform_integer_below(engine_, count));
    const bool both_senses = options_->both_senses;
    // With both senses there are six directions: direction / 2 is the axis and an odd value means
    // negative. For example, 5 gives axis 2 with sign −1. Otherwise the axis is drawn from 3 and
    // the sign is always +1.
    const std::uint64_t direction = uniform_integer_below(engine_, both_senses ? 6 : 3);
    const double sign = both_senses && direction % 2 == 1 ? -1.0 : 1.0;
    run_chain_from(static_cast<std::size_t>(sphere), static_cast<int>(both_senses ? direction / 2 : direction), sign,
                   chain_length);
}

// Any axis other than 0 or 1 runs along z. The full requested chain length is added to the
// statistics, not the distance actually moved.
void EventChainSimulator::run_chain_from(std::size_t sphere, int axis, double sign, double chain_length) {
    const std::int32_t index = static_cast<std::int32_t>(sphere);
    switch (axis) {
        case 0:
            run_chain_along<0>(index, sign, chain_length);
            break;
        case 1:
            run_chain_along<1>(index, sign, chain_length);
            break;
        default:
            run_chain_along<2>(index, sign, chain_length);
            break;
    }
    ++statistics_.completed_chains;
    statistics_.total_chain_length += chain_length;
}

// The options are held through a shared, mutable handle and may change between runs, so they are
// validated again here.
Result EventChainSimulator::run_sweeps(std::uint64_t number_of_sweeps) {
    const double chain_length = options_->chain_length;
    if (!std::isfinite(chain_length) || !(chain_length > 0.0)) {
        throw std::invalid_argument("chain_length must be finite and positive.");
    }
    const std::uint64_t chains_per_sweep = options_->chains_per_sweep;
    if (chains_per_sweep == 0) {
        throw std::invalid_argument("chains_per_sweep must be positive.");
    }
    const double swap_fraction = options_->swap_fraction;
    validate_swap_fraction(swap_fraction);
    const SphereConfiguration& configuration = *sphere_configuration_;
    const std::size_t count = configuration.sphere_count();
    // The number of swap attempts per sweep follows from the swap fraction and the sphere count.
    const std::uint64_t swaps_per_sweep = swap_attempts_per_sweep(swap_fraction, count);
    SizeClassMembers* const neighbouring = neighbouring_size_classes(
        size_classes_, swap_fraction, options_->swap_partners, two_radii_, configuration.radii_values);
    // Adapts overlaps_any to the index and centre form that attempt_swap uses to test a sphere
    // that grows in a swap.
    const auto grower_overlaps = [this](std::size_t grower, const Vector3d& center) {
        return overlaps_any(static_cast<std::int32_t>(grower), center);
    };

    // Times the run against statistics_.total_runtime_seconds until stop is called after the loop.
    RuntimeRecord runtime(statistics_.total_runtime_seconds);
    // Checked between sweeps only, so an interrupted run stops with whole
    // sweeps done and goes on bit for bit; a unit is one displacement.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 13);
    // An empty configuration only counts sweeps and draws nothing, so the engine state is left
    // unchanged.
    if (count == 0) {
        statistics_.completed_sweeps += number_of_sweeps;
    } else {
        for (std::uint64_t done = 0; done < number_of_sweeps; ++done) {
            // The displacements made in this sweep are measured from this count and reported to
            // the interrupt poll.
            const std::uint64_t before = statistics_.displacements();
            for (std::uint64_t chain = 0; chain < chains_per_sweep; ++chain) {
                run_chain(chain_length);
            }
            // In each sweep, all the swap attempts come after all the chains.
            for (std::uint64_t swap = 0; swap < swaps_per_sweep; ++swap) {
                attempt_swap(engine_, *sphere_configuration_, cell_list_, two_radii_, neighbouring,
                             statistics_.attempted_swaps, statistics_.accepted_swaps, grower_overlaps);
            }
            ++statistics_.completed_sweeps;
            interrupt_poll.completed(statistics_.displacements() - before);
        }
    }
    runtime.stop();
    return result_of_run(domain_, sphere_configuration_);
}

Result EventChainSimulator::run() { return run_sweeps(options_->number_of_sweeps); }

Statistics EventChainSimulator::result_statistics() const {
    return configuration_statistics(*sphere_configuration_, *domain_);
}

std::string EventChainSimulator::random_engine_state() const { return morvane::random_engine_state(engine_); }

// The engine state is parsed first and every check runs before any member is assigned, so a
// restore that throws leaves the simulator as it was.
void EventChainSimulator::restore_checkpoint(const std::vector<Vector3d>& centers,
                                             const std::vector<Vector3d>& displacements,
                                             const EventChainStatistics& counters, const std::string& engine_state,
                                             const std::vector<Vector3d>& velocities,
                                             const std::optional<std::vector<double>>& radii,
                                             const std::optional<std::vector<std::int32_t>>& labels) {
    const RandomEngine saved_engine = random_engine_from_state(engine_state);
    const std::size_t count = initial_configuration_.center_positions.size();
    if (centers.size() != count || displacements.size() != count) {
        throw std::invalid_argument("checkpoint must hold one position and one displacement per sphere.");
    }
    // Velocities must match the mode captured at the last reset: one per sphere for Newtonian
    // chains, none otherwise.
    if (velocities.size() != (newtonian_ ? count : 0)) {
        throw std::invalid_argument("checkpoint must hold one velocity per sphere for Newtonian chains only.");
    }
    for (const Vector3d& velocity : velocities) {
        if (!is_finite_vector(velocity)) {
            throw std::invalid_argument("checkpoint velocities must be finite.");
        }
    }
    // The chain-length total may be nonzero only after at least one completed chain, and both
    // length totals must be finite and non-negative.
    const bool lengths_valid = std::isfinite(counters.total_chain_length) && counters.total_chain_length >= 0.0 &&
                               std::isfinite(counters.total_lifting_distance) &&
                               counters.total_lifting_distance >= 0.0 &&
                               (counters.completed_chains > 0 || counters.total_chain_length == 0.0);
    // Requires at least one completed chain per recorded sweep and no more accepted swaps than
    // attempted ones.
    if (!lengths_valid || counters.completed_chains < counters.completed_sweeps ||
        counters.accepted_swaps > counters.attempted_swaps ||
        !std::isfinite(counters.total_runtime_seconds) || counters.total_runtime_seconds < 0.0) {
        throw std::invalid_argument("checkpoint chain counters are not consistent.");
    }
    for (const Vector3d& displacement : displacements) {
        if (!is_finite_vector(displacement)) {
            throw std::invalid_argument("checkpoint displacements must be finite.");
        }
    }
    const MCDomain& box = *domain_;
    // Only finite centres are tested against the box bounds [0, L) on each axis.
    for (const Vector3d& center : centers) {
        const bool inside = center.x >= 0.0 && center.x < box.length_x && center.y >= 0.0 &&
                            center.y < box.length_y && center.z >= 0.0 && center.z < box.length_z;
        if (is_finite_vector(center) && !inside) {
            throw std::invalid_argument("checkpoint contains a sphere outside the periodic box.");
        }
    }
    SphereConfiguration configuration = initial_configuration_;
    configuration.center_positions = centers;
    // Radii and labels are replaced only when supplied. A missing one is taken from the initial
    // configuration, and the swapped sizes are checked against it.
    if (radii || labels) {
        configuration.radii_values = radii ? *radii : initial_configuration_.radii_values;
        configuration.class_index_values = labels ? *labels : initial_configuration_.class_index_values;
        validate_swapped_sizes(initial_configuration_, configuration.radii_values,
                               configuration.class_index_values);
    }
    validate_checkpoint_configuration(configuration, box, NeighbourSearch::cell_list);

    sphere_configuration_ = std::make_shared<SphereConfiguration>(std::move(configuration));
    statistics_ = counters;
    cumulative_displacements_ = displacements;
    velocities_ = velocities;
    engine_ = saved_engine;
    // The radii may differ from before the restore, so the cached size classes are rebuilt on
    // demand.
    size_classes_.invalidate();
    // The cell list is rebuilt from the restored centres and radii before the next chain reads it.
    if (cell_list_.is_active()) {
        cell_list_.rebuild(sphere_configuration_->center_positions, sphere_configuration_->radii_values);
    }
}

}  // namespace morvane
