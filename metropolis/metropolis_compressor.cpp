#include "metropolis_compressor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "interrupt_poll.hpp"
#include "metropolis_simulator.hpp"

namespace morvane {

namespace {

// Pairs end a shrink at least this far apart, relative to their contact
// distance, so that no pair of a compressed packing touches.
constexpr double relative_gap = 1e-9;

// Sweeps over which the acceptance rate is measured before the proposal
// width is adapted, and the rate aimed at.
constexpr std::uint64_t adaptation_window = 10;
constexpr double target_acceptance = 0.3;

// A window whose shrinks take less than this relative volume is a stall
// (near a jam, or tight spheres trading one tight neighbour for another):
// the clearance is halved, and below the smallest clearance it becomes 0.
constexpr double stalled_relative_volume = 1e-6;
constexpr double smallest_clearance = 1e-4;

// Rounding of centres, differences and minimum images is a few units in the
// last place of a box length; every required separation is widened by this
// many of them, so that a pair kept apart in exact arithmetic stays apart in
// the rounded coordinates.
constexpr double rounding_allowance_in_epsilons = 64.0;

double volume_of(const double (&lengths)[3]) { return (lengths[0] * lengths[1]) * lengths[2]; }

double monotonic_seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

std::shared_ptr<const MCDomain> checked_domain(const std::shared_ptr<MCDomain>& domain) {
    if (!domain) {
        throw std::invalid_argument("domain must be valid.");
    }
    if (!domain->periodic) {
        throw std::invalid_argument("compression needs a periodic domain.");
    }
    return std::make_shared<const MCDomain>(*domain);
}

// Lengths near the given ones (each within a few units in the last place)
// whose volume makes the packing fraction, computed as the rounded quotient
// total / volume, the target exactly; among several, the one that moves the
// lengths least. Without an exact one, the nearest fraction found.
void lengths_for_target(double total_sphere_volume, double target, double (&lengths)[3]) {
    constexpr int reach = 4;
    double steps[3][2 * reach + 1];
    for (int axis = 0; axis < 3; ++axis) {
        double down = lengths[axis];
        double up = lengths[axis];
        steps[axis][reach] = lengths[axis];
        for (int k = 1; k <= reach; ++k) {
            down = std::nextafter(down, 0.0);
            up = std::nextafter(up, std::numeric_limits<double>::infinity());
            steps[axis][reach - k] = down;
            steps[axis][reach + k] = up;
        }
    }
    double best[3] = {lengths[0], lengths[1], lengths[2]};
    double best_miss = std::numeric_limits<double>::infinity();
    int best_moves = 0;
    for (int i = 0; i <= 2 * reach; ++i) {
        for (int j = 0; j <= 2 * reach; ++j) {
            for (int k = 0; k <= 2 * reach; ++k) {
                const double candidate[3] = {steps[0][i], steps[1][j], steps[2][k]};
                const double miss = std::fabs(total_sphere_volume / volume_of(candidate) - target);
                const int moves = std::abs(i - reach) + std::abs(j - reach) + std::abs(k - reach);
                if (miss < best_miss || (miss == best_miss && moves < best_moves)) {
                    best_miss = miss;
                    best_moves = moves;
                    std::copy(candidate, candidate + 3, best);
                }
            }
        }
    }
    std::copy(best, best + 3, lengths);
}

}  // namespace

MetropolisCompressor::MetropolisCompressor(std::shared_ptr<MCDomain> domain,
                                           std::shared_ptr<const SphereConfiguration> configuration,
                                           std::shared_ptr<CompressionOptions> options)
    : options_(std::move(options)) {
    if (!configuration) {
        throw std::invalid_argument("initial_configuration must be valid.");
    }
    starting_domain_ = checked_domain(domain);
    if (!options_) {
        throw std::invalid_argument("options must be valid.");
    }
    // The Metropolis simulator's checks, with its messages: displacement,
    // radii, positions, no overlap.
    auto metropolis_options = std::make_shared<MetropolisOptions>();
    metropolis_options->random_seed = 1;
    metropolis_options->maximum_displacement = options_->maximum_displacement;
    MetropolisSimulator(std::make_shared<MCDomain>(*starting_domain_), configuration, metropolis_options);
    if (configuration->radii_values.empty()) {
        throw std::invalid_argument("compression needs at least one sphere.");
    }
    starting_configuration_ = std::make_shared<const SphereConfiguration>(*configuration);
    check_target();
    reset();
}

void MetropolisCompressor::check_target() const {
    const double target = options_->target_packing_fraction;
    if (!(target > 0.0) || !(target < 1.0)) {
        throw std::invalid_argument("target_packing_fraction must lie strictly between 0 and 1.");
    }
}

void MetropolisCompressor::reset() {
    const double displacement = options_->maximum_displacement;
    if (!std::isfinite(displacement) || !(displacement > 0.0)) {
        throw std::invalid_argument("maximum_displacement must be finite and positive.");
    }
    const double clearance = options_->move_clearance;
    if (!std::isfinite(clearance) || clearance < 0.0) {
        throw std::invalid_argument("move_clearance must be finite and non-negative.");
    }
    domain_ = std::make_shared<MCDomain>(*starting_domain_);
    configuration_ = std::make_shared<SphereConfiguration>(*starting_configuration_);
    // Every centre into [0, L), so the neighbour cells bin them all.
    for (Vector3d& center : configuration_->center_positions) {
        center = domain_->wrap_position_if_periodic(center);
    }
    clearance_ = clearance;
    displacement_ = displacement;
    refit_neighbour_cells();
    std::uint64_t seed = options_->random_seed;
    if (seed == 0) {
        seed = seed_from_random_device();
    }
    engine_.seed(seed);
    statistics_ = CompressionStatistics{};
    target_reached_ = false;
    box_change_due_ = true;
    sweeps_into_step_ = 0;
    window_attempted_ = 0;
    window_accepted_ = 0;
    window_volume_ = domain_->volume;
}

void MetropolisCompressor::refit_neighbour_cells() {
    double largest_radius = 0.0;
    for (const double radius : configuration_->radii_values) {
        largest_radius = std::max(largest_radius, radius);
    }
    // Wide enough for every pair within the clearance of contact.
    cell_list_.configure(*domain_, 2.0 * largest_radius * (1.0 + clearance_), configuration_->sphere_count());
    if (cell_list_.is_active()) {
        cell_list_.rebuild(configuration_->center_positions, configuration_->radii_values);
    }
}

double MetropolisCompressor::packing_fraction() const {
    return configuration_->total_sphere_volume() / domain_->volume;
}

bool MetropolisCompressor::budget_exhausted() const {
    return !target_reached_ && !box_change_due_ && statistics_.completed_sweeps >= options_->maximum_sweeps;
}

namespace {

// Squared minimum-image distance. Below a quarter length a difference is its
// own minimum image, which spares nearly every pair the division.
double squared_separation(const MCDomain& domain, const Vector3d& first, double x, double y, double z) {
    const auto component = [&](double difference, double length) {
        if (std::fabs(difference) < 0.25 * length) {
            return difference;
        }
        return domain.minimum_image_displacement(difference, length);
    };
    const double dx = component(first.x - x, domain.length_x);
    const double dy = component(first.y - y, domain.length_y);
    const double dz = component(first.z - z, domain.length_z);
    return (dx * dx + dy * dy) + dz * dz;
}

}  // namespace

double MetropolisCompressor::smallest_safe_scale() const {
    const std::vector<Vector3d>& centers = configuration_->center_positions;
    const std::vector<double>& radii = configuration_->radii_values;
    const std::size_t count = centers.size();
    const MCDomain& domain = *domain_;
    const double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    const double longest = std::max({lengths[0], lengths[1], lengths[2]});
    const double shortest = std::min({lengths[0], lengths[1], lengths[2]});
    const double allowance = rounding_allowance_in_epsilons * std::numeric_limits<double>::epsilon() * longest;
    const double widening = 1.0 + relative_gap;
    double largest_radius = 0.0;
    for (const double radius : radii) {
        largest_radius = std::max(largest_radius, radius);
    }
    const double widest_contact = 2.0 * largest_radius * widening + allowance;
    // A sphere and its own nearest image, one shortest length apart.
    double scale = widest_contact / shortest;

    // The largest squared ratio of required to actual separation.
    double largest_ratio_squared = 0.0;
    const auto consider = [&](std::size_t i, double x, double y, double z, double radius) {
        const double squared = squared_separation(domain, centers[i], x, y, z);
        const double required = (radii[i] + radius) * widening + allowance;
        largest_ratio_squared = std::max(largest_ratio_squared, (required * required) / squared);
    };
    if (!cell_list_.is_active()) {
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t j = i + 1; j < count; ++j) {
                consider(i, centers[j].x, centers[j].y, centers[j].z, radii[j]);
            }
        }
        return std::max(scale, std::sqrt(largest_ratio_squared));
    }
    // Pairs in cells that are not neighbours are at least one cell width
    // apart along an axis of four cells or more; a scale that keeps the
    // widest contact within the narrowest such width keeps them apart.
    const std::array<std::int32_t, 3> cell_counts = cell_list_.cell_counts();
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (cell_counts[axis] >= 4) {
            scale = std::max(scale, widest_contact / (lengths[axis] / static_cast<double>(cell_counts[axis])));
        }
    }
    const std::int32_t sphere_count = static_cast<std::int32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t index = static_cast<std::int32_t>(i);
        cell_list_.any_candidate(centers[i], [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
            // Each pair once; the empty marker is no sphere.
            if (other > index && other < sphere_count) {
                consider(i, entry.x, entry.y, entry.z, entry.radius);
            }
            return false;
        });
    }
    return std::max(scale, std::sqrt(largest_ratio_squared));
}

void MetropolisCompressor::scale_box_and_centers(const double (&lengths)[3]) {
    MCDomain& domain = *domain_;
    const double factors[3] = {lengths[0] / domain.length_x, lengths[1] / domain.length_y,
                               lengths[2] / domain.length_z};
    domain.length_x = lengths[0];
    domain.length_y = lengths[1];
    domain.length_z = lengths[2];
    domain.volume = volume_of(lengths);
    for (Vector3d& center : configuration_->center_positions) {
        // A centre just below L may round onto the new L; folding puts it at 0.
        center =
            domain.wrap_position_if_periodic({center.x * factors[0], center.y * factors[1], center.z * factors[2]});
    }
    displacement_ *= std::cbrt(factors[0] * factors[1] * factors[2]);
    refit_neighbour_cells();
    ++statistics_.box_changes;
}

void MetropolisCompressor::change_box() {
    box_change_due_ = false;
    const MCDomain& domain = *domain_;
    // Summed over the radii in ascending order, so the target volume does
    // not depend on the order the spheres happen to be listed in: two
    // packings of the same spheres end in the same box. The packing fraction
    // computed in list order may then differ from the target in the last
    // digits.
    SphereConfiguration sorted;
    sorted.radii_values = configuration_->radii_values;
    std::sort(sorted.radii_values.begin(), sorted.radii_values.end());
    const double total = sorted.total_sphere_volume();
    const double target = options_->target_packing_fraction;
    double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    // The isotropic factor to the target volume total / target.
    const double to_target = std::cbrt((total / target) / domain.volume);
    const double safe = smallest_safe_scale();
    if (to_target >= safe) {
        // From the starting box, not the current one: the final box is then
        // the same whatever path the shrinks took (every seed's compression
        // of one packing ends in the very same box).
        const MCDomain& start = *starting_domain_;
        const double from_start = std::cbrt((total / target) / start.volume);
        lengths[0] = start.length_x * from_start;
        lengths[1] = start.length_y * from_start;
        lengths[2] = start.length_z * from_start;
        lengths_for_target(total, target, lengths);
        scale_box_and_centers(lengths);
        target_reached_ = true;
        return;
    }
    if (safe < 1.0) {
        for (double& length : lengths) {
            length *= safe;
        }
        scale_box_and_centers(lengths);
    }
}

void MetropolisCompressor::sweep() {
    std::vector<Vector3d>& centers = configuration_->center_positions;
    const std::vector<double>& radii = configuration_->radii_values;
    const MCDomain& domain = *domain_;
    const std::size_t count = centers.size();
    const double displacement = displacement_;
    const double width = 2.0 * displacement;
    const double widening = 1.0 + clearance_;
    const bool through_cells = cell_list_.is_active();
    for (std::size_t k = 0; k < count; ++k) {
        ++statistics_.attempted_moves;
        // Drawn as the Metropolis engine draws them: x, y, z, all before any test.
        Vector3d proposal;
        proposal.x = uniform_unit_draw(engine_) * width - displacement;
        proposal.y = uniform_unit_draw(engine_) * width - displacement;
        proposal.z = uniform_unit_draw(engine_) * width - displacement;
        const Vector3d old_center = centers[k];
        const Vector3d unfolded{old_center.x + proposal.x, old_center.y + proposal.y, old_center.z + proposal.z};
        if (!std::isfinite(unfolded.x) || !std::isfinite(unfolded.y) || !std::isfinite(unfolded.z)) {
            continue;
        }
        const Vector3d trial = domain.wrap_position_if_periodic(unfolded);
        // The smallest squared ratio of distance to contact distance over the
        // other spheres near a position; true (refused) at once on an
        // overlap, when asked to. Touching is no overlap.
        const auto closest = [&](const Vector3d& position, bool refuse_overlap, double& smallest) {
            const auto visit = [&](std::size_t other, double x, double y, double z, double radius) {
                if (other == k || other == count) {
                    return false;
                }
                const double contact = radii[k] + radius;
                const double squared = squared_separation(domain, position, x, y, z);
                if (refuse_overlap && contact * contact > squared) {
                    return true;
                }
                smallest = std::min(smallest, squared / (contact * contact));
                return false;
            };
            if (through_cells) {
                return cell_list_.any_candidate(position, [&](std::int32_t other, const NeighbourCellList::Entry& e) {
                    return visit(static_cast<std::size_t>(other), e.x, e.y, e.z, e.radius);
                });
            }
            for (std::size_t l = 0; l < count; ++l) {
                if (visit(l, centers[l].x, centers[l].y, centers[l].z, radii[l])) {
                    return true;
                }
            }
            return false;
        };
        double after = std::numeric_limits<double>::infinity();
        bool refused = closest(trial, true, after);
        if (!refused && after < widening * widening) {
            // The move ends within the clearance of some sphere: it may not
            // bring the sphere's closest neighbour closer than before, so a
            // move never closes in on the closest pair of the box, which
            // bounds the shrinks, and a sphere can always step away from its
            // closest neighbour.
            double before = std::numeric_limits<double>::infinity();
            closest(old_center, false, before);
            refused = after < before;
        }
        if (refused) {
            continue;
        }
        centers[k] = trial;
        ++statistics_.accepted_moves;
        if (through_cells) {
            cell_list_.move(static_cast<std::int32_t>(k), trial);
        }
    }
}

bool MetropolisCompressor::run_sweeps(std::uint64_t number_of_sweeps) {
    check_target();
    if (options_->sweeps_per_step == 0) {
        throw std::invalid_argument("sweeps_per_step must be positive.");
    }
    // The wall time is recorded also when an interrupt leaves the loop.
    struct Runtime {
        double& total;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        ~Runtime() { total += monotonic_seconds_since(start); }
    } runtime{statistics_.total_runtime_seconds};
    // Checked after whole sweeps with their bookkeeping done, so an
    // interrupted compression goes on bit for bit; a unit is one move.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 14);
    std::uint64_t done = 0;
    while (!target_reached_) {
        const bool budget_spent = statistics_.completed_sweeps >= options_->maximum_sweeps;
        // The due box change also runs when the budget is spent, so that a
        // target within reach after the last sweep is not missed.
        if (box_change_due_ && (done < number_of_sweeps || budget_spent)) {
            change_box();
            continue;
        }
        if (done >= number_of_sweeps || budget_spent) {
            break;
        }
        ++done;
        sweep();
        ++statistics_.completed_sweeps;
        if (statistics_.completed_sweeps % adaptation_window == 0) {
            const std::uint64_t attempted = statistics_.attempted_moves - window_attempted_;
            const double rate = attempted == 0 ? 0.0
                                               : static_cast<double>(statistics_.accepted_moves - window_accepted_) /
                                                     static_cast<double>(attempted);
            const double factor = std::clamp(rate / target_acceptance, 0.7, 1.3);
            const double quarter = 0.25 * std::min({domain_->length_x, domain_->length_y, domain_->length_z});
            displacement_ = std::min(displacement_ * factor, quarter);
            window_attempted_ = statistics_.attempted_moves;
            window_accepted_ = statistics_.accepted_moves;
            if (clearance_ > 0.0 && domain_->volume > window_volume_ * (1.0 - stalled_relative_volume)) {
                clearance_ = clearance_ * 0.5 < smallest_clearance ? 0.0 : clearance_ * 0.5;
            }
            window_volume_ = domain_->volume;
        }
        if (++sweeps_into_step_ == options_->sweeps_per_step) {
            sweeps_into_step_ = 0;
            box_change_due_ = true;
        }
        interrupt_poll.completed(configuration_->sphere_count());
    }
    return target_reached_;
}

Result MetropolisCompressor::result() const {
    std::uint64_t number_of_classes = 1;
    for (const std::int32_t label : configuration_->class_index_values) {
        if (label < 0) {
            throw std::runtime_error("initial configuration contains a negative class index.");
        }
        number_of_classes = std::max(number_of_classes, static_cast<std::uint64_t>(label) + 1);
    }
    auto domain = std::make_shared<MCDomain>(*domain_);
    auto configuration = std::make_shared<SphereConfiguration>(*configuration_);
    Statistics statistics = configuration_statistics(*configuration, *domain);
    return Result(std::move(domain), std::move(configuration), number_of_classes, statistics);
}

}  // namespace morvane
