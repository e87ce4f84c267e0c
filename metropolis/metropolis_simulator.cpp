/*
 * Runs hard-sphere Metropolis sampling over a shared box and configuration. The constructor checks
 * the options and the starting spheres, sets up the cell grid once when cell_list search is
 * requested, and ends with reset, which copies the initial configuration, clears the counters and
 * seeds the engine. run_sweeps repeats sweep, and each sweep spends one trial per sphere index:
 * either a radius swap handed to attempt_swap, or a uniform displacement that is folded or
 * wall-tested and then checked for overlap through the cell list or through all pairs. Every
 * accepted displacement updates the centre, the unwrapped displacement sum and the cell list
 * together, so the cells mirror the centres between trials, and resize_box rebuilds them after a
 * box change. result_of_run and configuration_statistics turn the shared box and configuration
 * into the reported Result.
 */
#include "metropolis_simulator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "interrupt_poll.hpp"
#include "runtime_record.hpp"
#include "separation_in_box.hpp"
#include "swap_moves.hpp"

namespace morvane {

namespace {

// Dereferences into a value, so the simulator's initial copy is independent of the caller's
// object; a null handle throws before anything else is built.
SphereConfiguration copy_of(const std::shared_ptr<const SphereConfiguration>& configuration) {
    if (!configuration) {
        throw std::invalid_argument("initial_configuration must be valid.");
    }
    return *configuration;
}

// All three components must be finite; one NaN or infinity fails the whole vector.
bool is_finite(const Vector3d& position) {
    return std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z);
}

// Gives 0.0 for an empty list. Callers double it to get the overlap distance, since two spheres
// overlap only when closer than r_i + r_j, which is at most twice the largest radius. Example:
// radii 0.5 and 1.5 give an overlap distance of 3.0.
double largest_radius(const std::vector<double>& radii) {
    double largest = 0.0;
    for (const double radius : radii) {
        largest = std::max(largest, radius);
    }
    return largest;
}

}  // namespace

// Members initialise in declaration order, so copy_of runs during initialisation and a null
// configuration is reported before a null domain or null options.
MetropolisSimulator::MetropolisSimulator(std::shared_ptr<MCDomain> domain,
                                         std::shared_ptr<const SphereConfiguration> configuration,
                                         std::shared_ptr<MetropolisOptions> options, NeighbourSearch neighbour_search)
    : domain_(std::move(domain)),
      initial_configuration_(copy_of(configuration)),
      options_(std::move(options)),
      neighbour_search_(neighbour_search) {
    if (!domain_) {
        throw std::invalid_argument("domain must be valid.");
    }
    if (!options_) {
        throw std::invalid_argument("options must be valid.");
    }
    const double displacement = options_->maximum_displacement;
    // The negated comparison also catches NaN; zero, negative and infinite half-widths are refused
    // because the proposal width is twice this value.
    if (!std::isfinite(displacement) || !(displacement > 0.0)) {
        throw std::invalid_argument("maximum_displacement must be finite and positive.");
    }
    validate_swap_fraction(options_->swap_fraction);
    validate_initial_configuration();
    // Computed once: swaps only permute the radii, so whether two distinct radii exist never
    // changes afterwards.
    two_radii_ = has_two_radii(initial_configuration_.radii_values);
    if (neighbour_search_ == NeighbourSearch::cell_list) {
        // Radii never change, so the grid geometry is fixed for the
        // simulator's lifetime; reset only refills it.
        cell_list_.configure(*domain_, 2.0 * largest_radius(initial_configuration_.radii_values),
                             initial_configuration_.center_positions.size());
    }
    // Called last, so the working copy, counters, seed and cell contents are built only after
    // every check has passed.
    reset();
}

void MetropolisSimulator::validate_initial_configuration() const { validate_configuration(initial_configuration_); }

void MetropolisSimulator::validate_configuration(const SphereConfiguration& configuration) const {
    validate_hard_sphere_configuration(configuration, *domain_, neighbour_search_);
}

void validate_hard_sphere_configuration(const SphereConfiguration& configuration, const MCDomain& domain,
                                        NeighbourSearch neighbour_search) {
    const std::vector<Vector3d>& centers = configuration.center_positions;
    const std::vector<double>& radii = configuration.radii_values;
    const std::size_t count = centers.size();
    if (radii.size() != count) {
        throw std::invalid_argument("initial configuration positions and radii must have the same length.");
    }
    // Labels are optional: an empty list passes, otherwise there must be one label per sphere.
    if (!configuration.class_index_values.empty() && configuration.class_index_values.size() != count) {
        throw std::invalid_argument("initial configuration class labels must match the number of positions.");
    }
    // An empty configuration passes once the lengths agree, because there is nothing to place or
    // pair.
    if (count == 0) {
        return;
    }
    // Bounds the periodic self-image test. Example: a periodic box 10 by 4 by 6 admits radii up to
    // 2.0.
    const double shortest_length = std::min({domain.length_x, domain.length_y, domain.length_z});
    for (std::size_t i = 0; i < count; ++i) {
        const double radius = radii[i];
        if (!(radius > 0.0) || !std::isfinite(radius)) {
            throw std::invalid_argument("initial configuration radii must be finite and positive.");
        }
        if (domain.periodic && radius > 0.5 * shortest_length) {
            throw std::invalid_argument("initial configuration contains a sphere overlapping its own periodic image.");
        }
        if (!is_finite(centers[i])) {
            throw std::invalid_argument("initial configuration positions must be finite.");
        }
        const Vector3d& center = centers[i];
        // Touching a wall is allowed. Example: length_x 10 and radius 1 accept x from 1 to 9
        // inclusive.
        const bool inside = domain.periodic ||
                            (radius <= center.x && center.x <= domain.length_x - radius && radius <= center.y &&
                             center.y <= domain.length_y - radius && radius <= center.z &&
                             center.z <= domain.length_z - radius);
        if (!inside) {
            throw std::invalid_argument("initial configuration contains a sphere outside the non-periodic domain.");
        }
    }

    const auto overlap_error = [] {
        return std::invalid_argument("initial configuration contains overlapping spheres.");
    };
    NeighbourCellList cells;
    // Only the cell_list search configures the grid; whenever the grid ends up inactive, the
    // all-pairs loop below decides.
    if (neighbour_search == NeighbourSearch::cell_list) {
        cells.configure(domain, 2.0 * largest_radius(radii), count);
    }
    const SeparationInBox separation(domain);
    if (!cells.is_active()) {
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t j = i + 1; j < count; ++j) {
                const double sum = radii[i] + radii[j];
                // Strict comparison of squares: touching spheres, whose radius sum squared equals
                // their squared distance, are accepted, and no square root is taken.
                if (sum * sum > separation.squared_distance(centers[i], centers[j])) {
                    throw overlap_error();
                }
            }
        }
        return;
    }
    // Some pair overlaps exactly when the all-pairs loop would find one:
    // every pair the arithmetic counts as overlapping lies in neighbouring
    // cells or involves an unbinned centre, and each pair is decided with
    // the same radius sum and squared distance.
    cells.rebuild(centers, radii);
    // Binned spheres are tested only against candidates from the cells around them, and unbinned
    // ones (centres outside the closed box) against every other sphere.
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t index = static_cast<std::int32_t>(i);
        if (cells.is_binned(index)) {
            // An entry holds the sphere's centre and radius unchanged; the
            // empty marker's NaN entry never counts as an overlap.
            const bool found =
                cells.any_candidate(centers[i], [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
                    const double sum = radii[i] + entry.radius;
                    // other > index decides each candidate pair once, from its lower index.
                    return other > index &&
                           sum * sum > separation.squared_distance(centers[i], {entry.x, entry.y, entry.z});
                });
            if (found) {
                throw overlap_error();
            }
        } else {
            // An unbinned sphere sits in no cell, so it is checked against all others, including
            // lower indices.
            for (std::size_t j = 0; j < count; ++j) {
                const double sum = radii[i] + radii[j];
                if (j != i && sum * sum > separation.squared_distance(centers[i], centers[j])) {
                    throw overlap_error();
                }
            }
        }
    }
}

// Builds a new shared object, so a Result from an earlier run keeps its own configuration while
// the simulator starts again from the initial one.
void MetropolisSimulator::reset() {
    sphere_configuration_ = std::make_shared<SphereConfiguration>(initial_configuration_);
    // Assigned in place: a statistics view handed out earlier keeps showing
    // this record.
    statistics_ = MetropolisStatistics{};
    // One zero vector per sphere, sized to the fresh copy.
    cumulative_displacements_.assign(sphere_configuration_->center_positions.size(), Vector3d{});
    std::uint64_t seed = options_->random_seed;
    // A seed of 0 asks for a fresh device seed at each reset, so such runs do not repeat.
    if (seed == 0) {
        seed = seed_from_random_device();
    }
    engine_.seed(seed);
    // The size classes depend on which sphere holds which radius, and swaps may have permuted the
    // radii, so they are rebuilt on the next sweep that needs them.
    size_classes_.invalidate();
    if (cell_list_.is_active()) {
        // The grid geometry stays; only the entries and cell links are refilled from the restored
        // centres.
        cell_list_.rebuild(sphere_configuration_->center_positions, sphere_configuration_->radii_values);
    }
}

// Uses the same wall test as validation, so an accepted position keeps the configuration valid.
bool MetropolisSimulator::is_inside_nonperiodic_domain(const Vector3d& position, double radius) const {
    const MCDomain& domain = *domain_;
    if (domain.periodic) {
        return true;
    }
    return radius <= position.x && position.x <= domain.length_x - radius && radius <= position.y &&
           position.y <= domain.length_y - radius && radius <= position.z && position.z <= domain.length_z - radius;
}

// Takes the minimum image on each axis, so the nearer copy across a periodic face counts; the
// result stays squared to skip the square root.
double MetropolisSimulator::squared_center_distance(const Vector3d& first, const Vector3d& second) const {
    const MCDomain& domain = *domain_;
    const double dx = domain.minimum_image_displacement(first.x - second.x, domain.length_x);
    const double dy = domain.minimum_image_displacement(first.y - second.y, domain.length_y);
    const double dz = domain.minimum_image_displacement(first.z - second.z, domain.length_z);
    return squared_length(dx, dy, dz);
}

// The reference test: O(N) per trial, stopping at the first overlap. The sphere's own stored
// centre is skipped by index, since during a sweep it still holds the old position.
bool MetropolisSimulator::overlaps_another_sphere(std::size_t index, const Vector3d& position) const {
    const std::vector<Vector3d>& centers = sphere_configuration_->center_positions;
    const std::vector<double>& radii = sphere_configuration_->radii_values;
    const double radius = radii[index];
    for (std::size_t other = 0; other < radii.size(); ++other) {
        if (other == index) {
            continue;
        }
        const double sum = radius + radii[other];
        if (sum * sum > squared_center_distance(position, centers[other])) {
            return true;
        }
    }
    return false;
}

bool MetropolisSimulator::overlaps_in_neighbour_cells(std::int32_t index, const Vector3d& position) const {
    const std::vector<Vector3d>& centers = sphere_configuration_->center_positions;
    const double radius = sphere_configuration_->radii_values[static_cast<std::size_t>(index)];
    const SeparationInBox separation(*domain_);
    // Below these quarter lengths a raw component difference is already its own minimum image, so
    // no folding is needed.
    const double quarter_x = separation.quarter_x();
    const double quarter_y = separation.quarter_y();
    const double quarter_z = separation.quarter_z();
    // Pairs that need the full minimum image (across a periodic face) are
    // decided after the scan, which keeps library calls, and the register
    // spills they force, out of the loop over candidates. The answer is an
    // "or" over pairs, so the order in which pairs are decided is free.
    constexpr int deferred_capacity = 64;
    // Example: after 64 deferred candidates, the 65th first triggers a decision on those 64; if
    // none overlaps, the buffer empties and the 65th lands in slot 0.
    std::int32_t deferred[deferred_capacity];
    int deferred_count = 0;
    // The count is cleared only after a clean pass; on an overlap the whole search ends, so
    // leftover entries never matter.
    const auto any_deferred_overlap = [&] {
        for (int i = 0; i < deferred_count; ++i) {
            const std::size_t other = static_cast<std::size_t>(deferred[i]);
            const double sum = radius + sphere_configuration_->radii_values[other];
            // Deferred pairs get the full minimum-image distance, with the same strict comparison
            // as the plain pairs.
            if (sum * sum > separation.squared_distance(position, centers[other])) {
                return true;
            }
        }
        deferred_count = 0;
        return false;
    };
    const auto checked_visit = [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
        const double dx = position.x - entry.x;
        const double dy = position.y - entry.y;
        const double dz = position.z - entry.z;
        // Written so that the empty marker's NaN entry takes this branch and
        // compares false.
        if (!(std::fabs(dx) >= quarter_x || std::fabs(dy) >= quarter_y || std::fabs(dz) >= quarter_z)) {
            // Each component is its own minimum image here (see SeparationInBox).
            const double sum = radius + entry.radius;
            // other != index drops the sphere's own entry, which still holds its old centre.
            return other != index && sum * sum > squared_length(dx, dy, dz);
        }
        // The sphere itself is never deferred.
        if (other != index) {
            if (deferred_count == deferred_capacity && any_deferred_overlap()) {
                return true;
            }
            deferred[deferred_count++] = other;
        }
        return false;
    };
    if (cell_list_.differences_are_minimum_images(position)) {
        // Most trial positions: no candidate in the cells around needs the
        // quarter-length test, only unbinned ones do.
        const double x = position.x;
        const double y = position.y;
        const double z = position.z;
        const auto plain_visit = [x, y, z, radius, index](std::int32_t other, const NeighbourCellList::Entry& entry) {
            const double sum = radius + entry.radius;
            return sum * sum > squared_length(x - entry.x, y - entry.y, z - entry.z) && other != index;
        };
        // The || short-circuits: deferred pairs are decided only when the cell scan found nothing.
        return cell_list_.any_candidate(position, plain_visit, checked_visit) || any_deferred_overlap();
    }
    const bool found = cell_list_.any_candidate(position, checked_visit);
    return found || any_deferred_overlap();
}

// Options and the cell-list state are read afresh at each sweep, so changes made between sweeps,
// including by resize_box, take effect at the next one.
void MetropolisSimulator::sweep() {
    const double displacement = options_->maximum_displacement;
    const double width = 2.0 * displacement;
    std::vector<Vector3d>& centers = sphere_configuration_->center_positions;
    const std::vector<double>& radii = sphere_configuration_->radii_values;
    const std::size_t count = centers.size();
    const MCDomain& domain = *domain_;
    const bool periodic = domain.periodic;
    const bool through_cells = cell_list_.is_active();
    const double swap_fraction = options_->swap_fraction;
    // Built at most once per sweep and shared by every swap in it.
    SizeClassMembers* const neighbouring =
        neighbouring_size_classes(size_classes_, swap_fraction, options_->swap_partners, two_radii_, radii);
    // Spheres are visited in index order; a swap takes the slot of sphere k, which then gets no
    // displacement this sweep.
    for (std::size_t k = 0; k < count; ++k) {
        // Without swaps no draw is spent here, so such runs keep their streams.
        if (swap_fraction > 0.0 && uniform_unit_draw(engine_) < swap_fraction) {
            attempt_swap_move(neighbouring);
            continue;
        }
        // Only displacements are counted here; attempt_swap keeps the swap counters.
        ++statistics_.attempted_moves;
        // All three components are drawn before any test, x first.
        Vector3d proposal;
        // Each draw lies in [0, 1), so each component lies in [-d, d). Example: d = 0.1 and a draw
        // of 0.75 give 0.75 * 0.2 - 0.1 = 0.05.
        proposal.x = uniform_unit_draw(engine_) * width - displacement;
        proposal.y = uniform_unit_draw(engine_) * width - displacement;
        proposal.z = uniform_unit_draw(engine_) * width - displacement;
        const Vector3d& old_center = centers[k];
        Vector3d trial{old_center.x + proposal.x, old_center.y + proposal.y, old_center.z + proposal.z};
        if (periodic) {
            // Only an overflowing proposal gets here: folding it would give
            // a NaN centre that no distance test rejects.
            if (!is_finite(trial)) {
                ++statistics_.rejected_moves;
                continue;
            }
            // Folding keeps stored centres inside the periodic box, while the unfolded proposal is
            // what feeds the displacement sum below.
            trial = {fold_into_box(trial.x, domain.length_x), fold_into_box(trial.y, domain.length_y),
                     fold_into_box(trial.z, domain.length_z)};
        } else if (!is_inside_nonperiodic_domain(trial, radii[k])) {
            ++statistics_.rejected_moves;
            continue;
        }
        // Both paths give the same decision; the cell path needs cell_list_ to hold the current
        // centres.
        const bool overlaps = through_cells ? overlaps_in_neighbour_cells(static_cast<std::int32_t>(k), trial)
                                            : overlaps_another_sphere(k, trial);
        if (overlaps) {
            ++statistics_.rejected_moves;
            continue;
        }
        // Centre, displacement sum, counter and cell entry are updated together; skipping the cell
        // move would let later trials test against a stale position.
        centers[k] = trial;
        Vector3d& travelled = cumulative_displacements_[k];
        travelled.x += proposal.x;
        travelled.y += proposal.y;
        travelled.z += proposal.z;
        ++statistics_.accepted_moves;
        if (through_cells) {
            cell_list_.move(static_cast<std::int32_t>(k), trial);
        }
    }
    // Counted once per sweep, whatever mix of swaps and displacements the sweep held.
    ++statistics_.completed_sweeps;
}

void MetropolisSimulator::attempt_swap_move(SizeClassMembers* neighbouring) {
    const bool through_cells = cell_list_.is_active();
    attempt_swap(engine_, *sphere_configuration_, cell_list_, two_radii_, neighbouring, statistics_.attempted_swaps,
                 statistics_.accepted_swaps, [&](std::size_t grower, const Vector3d& center) {
                     if (!is_inside_nonperiodic_domain(center, sphere_configuration_->radii_values[grower])) {
                         return true;
                     }
                     return through_cells ? overlaps_in_neighbour_cells(static_cast<std::int32_t>(grower), center)
                                          : overlaps_another_sphere(grower, center);
                 });
}

// The shared box object is overwritten in place, so anyone holding domain() sees the new lengths.
// The grid is then reconfigured, because cell counts and widths depend on those lengths; a box too
// small for three cells on any axis turns it off, and later sweeps test all pairs.
void MetropolisSimulator::resize_box(const MCDomain& box, std::vector<Vector3d> centers) {
    *domain_ = box;
    sphere_configuration_->center_positions = std::move(centers);
    if (neighbour_search_ == NeighbourSearch::cell_list) {
        cell_list_.configure(*domain_, 2.0 * largest_radius(sphere_configuration_->radii_values),
                             sphere_configuration_->center_positions.size());
        if (cell_list_.is_active()) {
            cell_list_.rebuild(sphere_configuration_->center_positions, sphere_configuration_->radii_values);
        }
    }
}

Result MetropolisSimulator::run_sweeps(std::uint64_t number_of_sweeps) {
    // Checked again because the options are shared and may have changed since construction.
    validate_swap_fraction(options_->swap_fraction);
    const SphereConfiguration& configuration = *sphere_configuration_;
    const std::size_t count = configuration.sphere_count();

    RuntimeRecord runtime(statistics_.total_runtime_seconds);
    // Checked between sweeps only, so an interrupted run stops with whole
    // sweeps done and goes on bit for bit; a unit is one move (tens to
    // hundreds of nanoseconds).
    InterruptPoll interrupt_poll(std::uint64_t{1} << 14);
    // With no spheres no sweep runs, but the sweep counter still advances by the requested number.
    if (count == 0) {
        statistics_.completed_sweeps += number_of_sweeps;
    } else {
        for (std::uint64_t done = 0; done < number_of_sweeps; ++done) {
            sweep();
            interrupt_poll.completed(count);
        }
    }
    runtime.stop();
    return result_of_run(domain_, sphere_configuration_);
}

Result result_of_run(const std::shared_ptr<MCDomain>& domain,
                     const std::shared_ptr<SphereConfiguration>& configuration) {
    // At least one class even with no labels. Example: labels {0, 2, 2} give three classes.
    std::uint64_t number_of_classes = 1;
    for (const std::int32_t label : configuration->class_index_values) {
        if (label < 0) {
            throw std::runtime_error("initial configuration contains a negative class index.");
        }
        number_of_classes = std::max(number_of_classes, static_cast<std::uint64_t>(label) + 1);
    }
    // The Result constructor checks the list lengths and fills the per-class volumes.
    return Result(domain, configuration, number_of_classes, configuration_statistics(*configuration, *domain));
}

Result MetropolisSimulator::run() { return run_sweeps(options_->number_of_sweeps); }

Statistics MetropolisSimulator::result_statistics() const {
    return configuration_statistics(*sphere_configuration_, *domain_);
}

Statistics configuration_statistics(const SphereConfiguration& configuration, const MCDomain& domain) {
    const std::vector<double>& radii = configuration.radii_values;
    const std::size_t count = radii.size();
    Statistics statistics;
    statistics.sphere_count = count;
    // Both packing-fraction fields get the same value, total sphere volume over box volume.
    const double packing_fraction = configuration.total_sphere_volume() / domain.volume;
    statistics.packing_fraction_geometry = packing_fraction;
    statistics.packing_fraction_simulator = packing_fraction;
    // With no spheres the radius fields keep their defaults.
    if (count == 0) {
        return statistics;
    }
    double sum = 0.0;
    for (const double radius : radii) {
        sum += radius;
    }
    const double mean = sum / static_cast<double>(count);
    std::vector<double> sorted(radii);
    std::sort(sorted.begin(), sorted.end());
    const std::size_t half = count / 2;
    statistics.radius_min = sorted.front();
    statistics.radius_max = sorted.back();
    statistics.radius_mean = mean;
    // Example: radii {1, 3, 2, 4} sort to {1, 2, 3, 4}; half is 2, so the median is (3 + 2) / 2 =
    // 2.5.
    statistics.radius_median = count % 2 == 1 ? sorted[half] : (sorted[half] + sorted[half - 1]) * 0.5;
    double squared_deviations = 0.0;
    for (const double radius : radii) {
        const double deviation = radius - mean;
        squared_deviations += deviation * deviation;
    }
    // Population deviation, dividing by the count. Example: radii {1, 3} have mean 2 and deviation
    // sqrt(2 / 2) = 1.
    statistics.radius_std = std::sqrt(squared_deviations / static_cast<double>(count));
    return statistics;
}

}  // namespace morvane
