#include "isobaric_simulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

#include "interrupt_poll.hpp"
#include "random_engine_state.hpp"
#include "runtime_record.hpp"
#include "separation_in_box.hpp"

namespace morvane {

namespace {

std::shared_ptr<const MCDomain> checked_periodic_domain(const std::shared_ptr<MCDomain>& domain) {
    if (!domain) {
        throw std::invalid_argument("domain must be valid.");
    }
    if (!domain->periodic) {
        throw std::invalid_argument("the isobaric ensemble needs a periodic domain.");
    }
    return std::make_shared<const MCDomain>(*domain);
}

double volume_of(const MCDomain& box) { return (box.length_x * box.length_y) * box.length_z; }

double shortest_length(const MCDomain& box) { return std::min({box.length_x, box.length_y, box.length_z}); }

double longest_length(const MCDomain& box) { return std::max({box.length_x, box.length_y, box.length_z}); }

// The volume moves' engine: seeded from the seed through a seed sequence
// with a fixed tag, so its stream is not the displacement moves' stream.
void seed_volume_engine(RandomEngine& engine, std::uint64_t seed) {
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                           std::uint32_t{0x766f6c75}};
    engine.seed(sequence);
}

bool is_finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

IsobaricSimulator::IsobaricSimulator(std::shared_ptr<MCDomain> domain,
                                     std::shared_ptr<const SphereConfiguration> configuration,
                                     std::shared_ptr<IsobaricOptions> options)
    : options_(std::move(options)) {
    if (!configuration) {
        throw std::invalid_argument("initial_configuration must be valid.");
    }
    starting_domain_ = checked_periodic_domain(domain);
    if (!options_) {
        throw std::invalid_argument("options must be valid.");
    }
    starting_configuration_ = std::make_shared<const SphereConfiguration>(*configuration);
    // The Metropolis engine made at the reset checks radii, positions and
    // overlaps with its own messages.
    reset();
    const std::vector<double>& radii = starting_configuration_->radii_values;
    if (radii.empty()) {
        throw std::invalid_argument("the isobaric ensemble needs at least one sphere.");
    }
    largest_radius_ = *std::max_element(radii.begin(), radii.end());
    smallest_radius_ = *std::min_element(radii.begin(), radii.end());
}

void IsobaricSimulator::check_options() const {
    const IsobaricOptions& options = *options_;
    if (!is_finite_positive(options.beta_pressure)) {
        throw std::invalid_argument("beta_pressure must be finite and positive.");
    }
    // Beyond ln 2 a single move could halve or double the volume, far past
    // any useful acceptance.
    const double delta = options.maximum_log_volume_change;
    if (!is_finite_positive(delta) || delta > std::log(2.0)) {
        throw std::invalid_argument("maximum_log_volume_change must be positive and at most ln 2.");
    }
    if (options.volume_moves_per_sweep == 0) {
        throw std::invalid_argument("volume_moves_per_sweep must be positive.");
    }
}

void IsobaricSimulator::reset() {
    check_options();
    const double displacement = options_->maximum_displacement;
    if (!is_finite_positive(displacement)) {
        throw std::invalid_argument("maximum_displacement must be finite and positive.");
    }
    domain_ = std::make_shared<MCDomain>(*starting_domain_);
    auto configuration = std::make_shared<SphereConfiguration>(*starting_configuration_);
    // Every centre into [0, L), so the neighbour cells bin them all and a
    // scaled centre stays in the scaled box.
    for (Vector3d& center : configuration->center_positions) {
        center = domain_->wrap_position_if_periodic(center);
    }
    std::uint64_t seed = options_->random_seed;
    if (seed == 0) {
        seed = seed_from_random_device();
    }
    sweep_options_ = std::make_shared<MetropolisOptions>();
    sweep_options_->random_seed = seed;
    sweep_options_->maximum_displacement = displacement;
    sweeper_ = std::make_unique<MetropolisSimulator>(domain_, configuration, sweep_options_);
    seed_volume_engine(volume_engine_, seed);
    statistics_ = IsobaricStatistics{};
    volume_series_.clear();
}

const std::shared_ptr<SphereConfiguration>& IsobaricSimulator::sphere_configuration() const {
    return sweeper_->sphere_configuration();
}

double IsobaricSimulator::rounding_band() const {
    // A coordinate difference of the scaled or unscaled centres carries
    // rounding errors of a few units in the last place of a box length; on
    // a distance near contact (at least the smallest diameter) that is a
    // relative error below 8 epsilon L / sigma_min per component. The band
    // on squared ratios holds that many times over.
    const double epsilon = std::numeric_limits<double>::epsilon();
    return std::max(1e-12, 256.0 * epsilon * longest_length(*domain_) / (2.0 * smallest_radius_));
}

void IsobaricSimulator::refit_reach_cells(double band) {
    // No move scales by less than exp(-delta / 3): pairs further apart than
    // the largest diameter over that scale stay apart.
    const double reach = 2.0 * largest_radius_ * std::exp(options_->maximum_log_volume_change / 3.0) * (1.0 + band);
    const SphereConfiguration& spheres = *sphere_configuration();
    reach_cells_.configure(*domain_, reach, spheres.sphere_count());
    if (reach_cells_.is_active()) {
        reach_cells_.rebuild(spheres.center_positions, spheres.radii_values);
    }
}

template <typename Visitor>
bool IsobaricSimulator::any_pair_within_reach(Visitor&& visit) const {
    const std::vector<Vector3d>& centers = sphere_configuration()->center_positions;
    const std::size_t count = centers.size();
    if (!reach_cells_.is_active()) {
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t j = i + 1; j < count; ++j) {
                if (visit(i, j)) {
                    return true;
                }
            }
        }
        return false;
    }
    // Every centre lies in [0, L), so every sphere is binned and each pair
    // within reach is met once from its lower index. The empty marker's
    // index is the sphere count and is passed over.
    const std::int32_t end = static_cast<std::int32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t index = static_cast<std::int32_t>(i);
        const bool stopped =
            reach_cells_.any_candidate(centers[i], [&](std::int32_t other, const NeighbourCellList::Entry&) {
                return other > index && other < end && visit(i, static_cast<std::size_t>(other));
            });
        if (stopped) {
            return true;
        }
    }
    return false;
}

double IsobaricSimulator::largest_squared_contact_ratio(double beyond) {
    const SphereConfiguration& spheres = *sphere_configuration();
    const std::vector<Vector3d>& centers = spheres.center_positions;
    const std::vector<double>& radii = spheres.radii_values;
    const SeparationInBox separation(*domain_);
    double largest = 0.0;
    any_pair_within_reach([&](std::size_t i, std::size_t j) {
        const double sum = radii[i] + radii[j];
        largest = std::max(largest, (sum * sum) / separation.squared_distance(centers[i], centers[j]));
        return largest > beyond;
    });
    return largest;
}

bool IsobaricSimulator::scaled_centers_overlap(const MCDomain& box, const std::vector<Vector3d>& scaled) {
    const std::vector<double>& radii = sphere_configuration()->radii_values;
    const SeparationInBox separation(box);
    return any_pair_within_reach([&](std::size_t i, std::size_t j) {
        const double sum = radii[i] + radii[j];
        return sum * sum > separation.squared_distance(scaled[i], scaled[j]);
    });
}

void IsobaricSimulator::volume_move() {
    // Both numbers are drawn before any test, so every move consumes the
    // same draws whatever it decides.
    const double proposal_draw = uniform_unit_draw(volume_engine_);
    const double acceptance_draw = uniform_unit_draw(volume_engine_);
    ++statistics_.attempted_volume_moves;
    const IsobaricOptions& options = *options_;
    const double log_volume_change = options.maximum_log_volume_change * (2.0 * proposal_draw - 1.0);
    const double scale = std::exp(log_volume_change / 3.0);
    MCDomain box = *domain_;
    box.length_x *= scale;
    box.length_y *= scale;
    box.length_z *= scale;
    box.volume = volume_of(box);
    const std::vector<Vector3d>& centers = sphere_configuration()->center_positions;
    const double count = static_cast<double>(centers.size());
    // The weight of the proposed volume, with the actual volumes of the
    // boxes (not the drawn change) so that the ratio is the one of the states.
    const double old_volume = domain_->volume;
    const double exponent =
        -options.beta_pressure * (box.volume - old_volume) + (count + 1.0) * std::log(box.volume / old_volume);
    if (!(exponent >= 0.0 || acceptance_draw < std::exp(exponent))) {
        return;
    }
    // The configuration check's own test of a sphere against its image.
    if (largest_radius_ > 0.5 * shortest_length(box)) {
        return;
    }
    const double band = rounding_band();
    bool decided_by_scaled_centers = false;
    if (scale * scale < 1.0 + band) {
        refit_reach_cells(band);
        const double squared_scale = scale * scale;
        // A pair beyond this ratio already refuses the move: the scan stops there.
        const double largest = largest_squared_contact_ratio(squared_scale / (1.0 - band));
        if (squared_scale < largest * (1.0 - band)) {
            return;
        }
        decided_by_scaled_centers = squared_scale <= largest * (1.0 + band);
    }
    std::vector<Vector3d> scaled(centers.size());
    for (std::size_t i = 0; i < centers.size(); ++i) {
        // A centre just below L may round onto the new L; folding puts it at 0.
        scaled[i] = {fold_into_box(centers[i].x * scale, box.length_x),
                     fold_into_box(centers[i].y * scale, box.length_y),
                     fold_into_box(centers[i].z * scale, box.length_z)};
    }
    if (decided_by_scaled_centers && scaled_centers_overlap(box, scaled)) {
        return;
    }
    sweeper_->resize_box(box, std::move(scaled));
    ++statistics_.accepted_volume_moves;
}

void IsobaricSimulator::sweep() {
    sweeper_->sweep();
    for (std::uint64_t move = 0; move < options_->volume_moves_per_sweep; ++move) {
        volume_move();
    }
    volume_series_.push_back(domain_->volume);
    ++statistics_.completed_sweeps;
}

Result IsobaricSimulator::run_sweeps(std::uint64_t number_of_sweeps) {
    check_options();
    // The displacement may change between runs as the other options do.
    const double displacement = options_->maximum_displacement;
    if (!is_finite_positive(displacement)) {
        throw std::invalid_argument("maximum_displacement must be finite and positive.");
    }
    sweep_options_->maximum_displacement = displacement;
    RuntimeRecord runtime(statistics_.total_runtime_seconds);
    // Checked between sweeps only, so an interrupted run stops with whole
    // sweeps done and goes on bit for bit; a unit is one move.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 14);
    const std::uint64_t moves_per_sweep = sphere_configuration()->sphere_count() + options_->volume_moves_per_sweep;
    volume_series_.reserve(volume_series_.size() + static_cast<std::size_t>(std::min<std::uint64_t>(
                                                         number_of_sweeps, std::uint64_t{1} << 24)));
    for (std::uint64_t done = 0; done < number_of_sweeps; ++done) {
        sweep();
        interrupt_poll.completed(moves_per_sweep);
    }
    runtime.stop();
    // The box changes with every accepted volume move: the Result holds
    // copies, so later sweeps do not change a run already returned.
    return result_of_run(std::make_shared<MCDomain>(*domain_),
                         std::make_shared<SphereConfiguration>(*sphere_configuration()));
}

Result IsobaricSimulator::run() { return run_sweeps(options_->number_of_sweeps); }

std::string IsobaricSimulator::displacement_engine_state() const { return sweeper_->random_engine_state(); }

std::string IsobaricSimulator::volume_engine_state() const { return random_engine_state(volume_engine_); }

void IsobaricSimulator::restore_checkpoint(const double (&lengths)[3], const std::vector<Vector3d>& centers,
                                           const MetropolisStatistics& displacement_counters,
                                           const IsobaricStatistics& counters,
                                           const std::vector<double>& volume_series,
                                           const std::string& displacement_engine, const std::string& volume_engine) {
    const RandomEngine saved_volume_engine = random_engine_from_state(volume_engine);
    for (const double length : lengths) {
        if (!is_finite_positive(length)) {
            throw std::invalid_argument("checkpoint box lengths must be finite and positive.");
        }
    }
    if (counters.accepted_volume_moves > counters.attempted_volume_moves ||
        counters.completed_sweeps != displacement_counters.completed_sweeps ||
        volume_series.size() != counters.completed_sweeps || !std::isfinite(counters.total_runtime_seconds) ||
        counters.total_runtime_seconds < 0.0) {
        throw std::invalid_argument("checkpoint volume move counters are not consistent.");
    }
    for (const double volume : volume_series) {
        if (!is_finite_positive(volume)) {
            throw std::invalid_argument("checkpoint volumes must be finite and positive.");
        }
    }
    MCDomain box = *domain_;
    box.length_x = lengths[0];
    box.length_y = lengths[1];
    box.length_z = lengths[2];
    box.volume = volume_of(box);
    if (centers.size() != sphere_configuration()->sphere_count()) {
        throw std::invalid_argument("checkpoint must hold one position per sphere.");
    }
    for (const Vector3d& center : centers) {
        const Vector3d wrapped = box.wrap_position_if_periodic(center);
        if (!(wrapped.x == center.x && wrapped.y == center.y && wrapped.z == center.z)) {
            throw std::invalid_argument("checkpoint contains a sphere outside the periodic box.");
        }
    }
    // The Metropolis engine checks radii and overlaps in its box: it is
    // given the saved box first and its own back when it refuses.
    const MCDomain current_box = *domain_;
    const std::vector<Vector3d> current_centers = sphere_configuration()->center_positions;
    sweeper_->resize_box(box, centers);
    try {
        sweeper_->restore_checkpoint(centers, std::vector<Vector3d>(centers.size()), displacement_counters,
                                     displacement_engine);
    } catch (...) {
        sweeper_->resize_box(current_box, current_centers);
        throw;
    }
    statistics_ = counters;
    volume_series_ = volume_series;
    volume_engine_ = saved_volume_engine;
}

}  // namespace morvane
