/*
 * Drives a simulator's packing to saturation and then proves it, as a state machine stepped by
 * advance. First, trials go through the engine's own insertion calls. After a streak of
 * rejections, the region of centres is cut into blocks and voxels, keeping only voxels that lie
 * inside no single exclusion sphere; trials then land in those voxels, and each exhausted level is
 * halved until no voxel is left or the finest level is reached. gather_balls collects the
 * exclusion spheres near a block from the simulator's spatial grid, and collect_uncovered recurses
 * down the octree, passing each child only the spheres that touch its parent. Trial counts are
 * kept as a base plus a weighted stretch, so kinetics times stay on the scale of the uniform
 * process across levels.
 */
#include "saturation_run.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "resource_ceilings.hpp"

namespace morvane {

namespace {

// The first voxels are at most this fraction of the contact distance of
// two spheres of the saturation radius wide.
constexpr double initial_voxel_width_over_contact = 0.5;

// Clamps negatives to zero; a NaN also yields zero, because the comparison is false.
double nonnegative(double value) { return value > 0.0 ? value : 0.0; }

}  // namespace

// The !(x > 0.0) forms reject NaN as well as zero and negatives. restart then ties the run to the
// simulator's current packing.
SaturationRun::SaturationRun(std::shared_ptr<Simulator> simulator, double saturation_radius,
                             SaturationSettings settings)
    : simulator_(std::move(simulator)), saturation_radius_(saturation_radius), settings_(settings) {
    if (!simulator_) {
        throw std::invalid_argument("simulator must be valid.");
    }
    if (!std::isfinite(saturation_radius_) || !(saturation_radius_ > 0.0)) {
        throw std::invalid_argument("saturation_radius must be finite and positive.");
    }
    if (!std::isfinite(settings_.trials_per_voxel) || !(settings_.trials_per_voxel > 0.0)) {
        throw std::invalid_argument("trials_per_voxel must be finite and positive.");
    }
    if (settings_.kinetics_points_per_decade == 0) {
        throw std::invalid_argument("kinetics_points_per_decade must be positive.");
    }
    if (settings_.work_between_interrupt_checks == 0) {
        throw std::invalid_argument("work_between_interrupt_checks must be positive.");
    }
    restart();
}

// configuration_seen_ keeps the configuration pointer so that advance can detect, by pointer
// identity, that the engine replaced its packing. next_kinetics_time_ of 0 makes the next call of
// record_kinetics record a point. The minimal next_kinetics_step_ puts no floor on the first step.
void SaturationRun::restart() {
    configuration_seen_ = simulator_->sphere_configuration;
    phase_ = SaturationPhase::uniform;
    trials_ = 0;
    radius_pending_ = false;
    pending_radius_ = 0.0;
    // Trials the engine made before count as uniform trials.
    equivalent_base_ = static_cast<double>(simulator_->statistics.attempted_insertions);
    stretch_trials_ = 0;
    stretch_weight_ = 1.0;
    level_ = 0;
    finest_level_ = 0;
    voxels_.clear();
    voxels_.shrink_to_fit();
    level_budget_ = 0;
    level_trials_ = 0;
    kinetics_.clear();
    next_kinetics_step_ = std::numeric_limits<std::int64_t>::min();
    next_kinetics_time_ = 0.0;
}

// In a periodic box, centres may lie anywhere. With walls, each face loses the padding plus the
// saturation radius: a box 10 long with padding 0.1 and radius 0.5 gives centres in [0.6, 9.4].
void SaturationRun::region_bounds(std::array<double, 3>& low, std::array<double, 3>& high) const {
    const MCDomain& box = *simulator_->domain;
    const std::array<double, 3> lengths{box.length_x, box.length_y, box.length_z};
    const double margin =
        box.periodic ? 0.0 : nonnegative(simulator_->options->containment_padding) + saturation_radius_;
    for (int axis = 0; axis < 3; ++axis) {
        low[axis] = margin;
        high[axis] = lengths[axis] - margin;
    }
}

// Negative spans count as zero, so a margin wider than half the box gives a volume of 0.
double SaturationRun::region_volume() const {
    std::array<double, 3> low{};
    std::array<double, 3> high{};
    region_bounds(low, high);
    double volume = 1.0;
    for (int axis = 0; axis < 3; ++axis) {
        volume *= nonnegative(high[axis] - low[axis]);
    }
    return volume;
}

// ldexp halves the block width once per level: a block 0.8 wide gives voxels 0.1 wide at level 3.
std::array<double, 3> SaturationRun::voxel_width(int level) const {
    return {std::ldexp(block_width_[0], -level), std::ldexp(block_width_[1], -level),
            std::ldexp(block_width_[2], -level)};
}

// In the voxel phase, this is the voxel count times the volume of one voxel at the current level.
double SaturationRun::remaining_volume() const {
    if (phase_ == SaturationPhase::uniform) {
        return region_volume();
    }
    const std::array<double, 3> width = voxel_width(level_);
    return static_cast<double>(voxels_.size()) * (width[0] * width[1] * width[2]);
}

// Each trial of the current stretch counts as stretch_weight_ uniform trials; earlier stretches
// are already folded into equivalent_base_.
double SaturationRun::equivalent_trials() const {
    return equivalent_base_ + static_cast<double>(stretch_trials_) * stretch_weight_;
}

double SaturationRun::current_time() const {
    return equivalent_trials() * sphere_volume(saturation_radius_) / simulator_->domain->volume;
}

// Records a point only once the time reaches the next threshold 10^(step / per_decade). Thresholds
// strictly rise, because step is never below the previous step plus one.
void SaturationRun::record_kinetics() {
    const double time = current_time();
    if (!(time >= next_kinetics_time_)) {
        return;
    }
    const Simulator& simulator = *simulator_;
    kinetics_.push_back(KineticsPoint{equivalent_trials(), time, simulator.sphere_configuration->radii_values.size(),
                                      simulator.statistics.packing_fraction_simulator});
    // Points at the first trial past each tenth (by default) of a decade.
    const double per_decade = static_cast<double>(settings_.kinetics_points_per_decade);
    // A time of zero or a non-finite time has no logarithm, so recording stops there: the next
    // time becomes infinite.
    if (!(time > 0.0) || !std::isfinite(time)) {
        next_kinetics_time_ = std::numeric_limits<double>::infinity();
        return;
    }
    // With 10 points per decade and a time of 0.05, log10 gives -1.301, so the step is
    // floor(-13.01) + 1 = -13 and the next threshold is 10^-1.3 ≈ 0.0501. The while loop pushes
    // the step past any threshold that rounding leaves at or below the time.
    std::int64_t step = static_cast<std::int64_t>(std::floor(std::log10(time) * per_decade)) + 1;
    step = std::max(step, next_kinetics_step_ + 1);
    while (std::pow(10.0, static_cast<double>(step) / per_decade) <= time) {
        ++step;
    }
    next_kinetics_step_ = step;
    next_kinetics_time_ = std::pow(10.0, static_cast<double>(step) / per_decade);
}

bool SaturationRun::advance(std::uint64_t maximum_trials) {
    // Only pointer identity is compared. A packing that is changed in place under the same pointer
    // is not detected.
    if (simulator_->sphere_configuration != configuration_seen_) {
        // The engine was reset: a new packing, a new run.
        restart();
    }
    check_options_of_run(*simulator_->options);
    std::uint64_t made = 0;
    // Checked only after whole trials and whole voxels: an interrupted run
    // is as it was after its last trial.
    InterruptPoll interrupt_poll(settings_.work_between_interrupt_checks);
    // Phase changes use continue without counting, so only real trials consume maximum_trials. A
    // call can therefore return false just before a halving that the next call performs.
    while (phase_ != SaturationPhase::finished) {
        if (maximum_trials != 0 && made >= maximum_trials) {
            return false;
        }
        if (phase_ == SaturationPhase::uniform) {
            if (simulator_->statistics.consecutive_rejections >= settings_.uniform_phase_rejections) {
                enter_voxel_phase(interrupt_poll);
                continue;
            }
            uniform_trial();
        } else {
            if (level_trials_ >= level_budget_) {
                halve_voxels(interrupt_poll);
                continue;
            }
            voxel_trial();
        }
        // The counters and kinetics are updated before the interrupt check, so a throw from
        // completed() leaves the trial fully accounted.
        ++made;
        ++trials_;
        record_kinetics();
        interrupt_poll.completed();
    }
    return true;
}

// In this phase stretch_weight_ stays 1, so each trial counts as exactly one uniform trial.
void SaturationRun::uniform_trial() {
    Simulator& simulator = *simulator_;
    // The engine's own run, trial by trial: one radius per trial, or one
    // radius retried until placed, carried over between calls.
    if (simulator.options->enforce_radii_distribution) {
        // A radius that failed to place is retried on the next trial, even one made in a later
        // call of advance, because radius_pending_ and pending_radius_ persist between calls.
        if (!radius_pending_) {
            pending_radius_ = simulator.radius_sampler->sample_radius(simulator.random_engine);
            radius_pending_ = true;
        }
        if (simulator.attempt_single_insertion_with_radius(pending_radius_)) {
            radius_pending_ = false;
        }
    } else {
        simulator.attempt_single_insertion();
    }
    ++stretch_trials_;
}

// Every voxel trial draws a fresh radius. The voxels are built for the saturation radius, so a
// smaller drawn radius could fit where no voxel remains; such a draw throws.
void SaturationRun::voxel_trial() {
    Simulator& simulator = *simulator_;
    const double radius = simulator.radius_sampler->sample_radius(simulator.random_engine);
    if (!(radius >= saturation_radius_)) {
        throw std::runtime_error("A trial radius is smaller than the saturation radius.");
    }
    // Voxels of one level all have the same size, so a uniform voxel plus a uniform offset inside
    // it gives a uniform position over their union.
    const Voxel& voxel = voxels_[uniform_integer_below(simulator.random_engine, voxels_.size())];
    const MCDomain& box = *simulator.domain;
    const std::array<double, 3> lengths{box.length_x, box.length_y, box.length_z};
    const std::array<std::int64_t, 3> index{voxel.i, voxel.j, voxel.k};
    std::array<double, 3> coordinate{};
    for (int axis = 0; axis < 3; ++axis) {
        const double corner = low_[axis] + static_cast<double>(index[axis]) * width_[axis];
        coordinate[axis] = corner + uniform_unit_interval(simulator.random_engine) * width_[axis];
        // Rounding can put a coordinate of the last voxel on the far face.
        if (box.periodic && coordinate[axis] >= lengths[axis]) {
            coordinate[axis] -= lengths[axis];
        }
    }
    const Vector3d position{coordinate[0], coordinate[1], coordinate[2]};
    // The result is not used: level_trials_ counts every trial, placed or rejected, towards the
    // level budget.
    simulator.attempt_insertion_at(position, radius);
    ++level_trials_;
    ++stretch_trials_;
}

// Fixes the voxel geometry for the rest of the run: the origin low_, the block counts and widths,
// the slack and the finest level. It then builds the first level of uncovered voxels block by
// block.
void SaturationRun::enter_voxel_phase(InterruptPoll& interrupt_poll) {
    Simulator& simulator = *simulator_;
    const MCDomain& box = *simulator.domain;
    std::array<double, 3> high{};
    region_bounds(low_, high);
    if (!box.periodic) {
        for (int axis = 0; axis < 3; ++axis) {
            if (!(high[axis] > low_[axis])) {
                throw std::invalid_argument("Margin is too large for the domain size.");
            }
        }
    }
    const double addition = nonnegative(simulator.options->minimum_center_separation_addition);
    // Two centres of saturation-radius spheres must be at least this far apart: with radius 0.5
    // and no addition, that is 1.0.
    const double contact = 2.0 * saturation_radius_ + addition;
    const std::array<double, 3> lengths{box.length_x, box.length_y, box.length_z};
    const double longest = std::max(lengths[0], std::max(lengths[1], lengths[2]));
    const double largest_radius = std::max(
        saturation_radius_, std::max(simulator.largest_sampled_radius, simulator.radius_sampler->maximum_radius()));
    const double largest_contact = largest_radius + saturation_radius_ + addition;
    // A voxel counts as covered only when it lies this far inside one
    // exclusion sphere, far more than the rounding of the engine's test.
    slack_ = 1e-12 * (longest + (std::isfinite(largest_contact) ? largest_contact : 0.0));

    // Blocks about one contact distance wide; the voxels subdivide them.
    std::int64_t largest_blocks = 1;
    for (int axis = 0; axis < 3; ++axis) {
        const double span = high[axis] - low_[axis];
        // A span of 8.8 with a contact of 1.0 gives 8 blocks, each 1.1 wide. The count is clamped
        // to [1, 1048576], so a region narrower than one contact still has one block.
        const double count = std::floor(span / contact);
        blocks_[axis] = count < 1.0 ? 1 : (count > 1048576.0 ? 1048576 : static_cast<std::int64_t>(count));
        block_width_[axis] = span / static_cast<double>(blocks_[axis]);
        largest_blocks = std::max(largest_blocks, blocks_[axis]);
    }
    int first_level = 0;
    // The first level is the smallest one whose voxels are at most half a contact wide. For a
    // block 1.1 wide and a contact of 1.0: level 0 needs 1.1 ≤ 0.5, level 1 needs 1.1 ≤ 1.0, and
    // level 2 passes, giving voxels 0.275 wide. The level is capped at 30.
    while (first_level < 30 && std::max(block_width_[0], std::max(block_width_[1], block_width_[2])) >
                                   std::ldexp(initial_voxel_width_over_contact * contact, first_level)) {
        ++first_level;
    }
    // The finest level keeps voxel indices exact in doubles and voxels wider
    // than the slack.
    finest_level_ = first_level;
    // Refinement goes one level deeper only while the block count times 2^(level+1) stays below
    // 4e15, and while the next level's voxels are still wider than 64 times the slack.
    while (static_cast<double>(largest_blocks) * std::ldexp(1.0, finest_level_ + 1) < 4.0e15 &&
           std::min(block_width_[0], std::min(block_width_[1], block_width_[2])) >
               std::ldexp(64.0 * slack_, finest_level_ + 1)) {
        ++finest_level_;
    }

    std::vector<Voxel> uncovered;
    // For a walled box, voxels are always examined. For a periodic box, the engine's containment
    // test at the origin decides; when it fails, no voxel is listed and start_level finishes at
    // once.
    const bool room_for_any =
        !box.periodic || simulator.sphere_fits_inside_domain_if_walls(Vector3d{}, saturation_radius_);
    if (room_for_any) {
        std::vector<Ball> balls;
        // One list of touching spheres per recursion depth; the recursion runs from depth 0 to
        // first_level, so first_level + 2 lists are enough.
        std::vector<std::vector<Ball>> pool(static_cast<std::size_t>(first_level) + 2);
        const std::array<double, 3> half{0.5 * block_width_[0], 0.5 * block_width_[1], 0.5 * block_width_[2]};
        for (std::int64_t i = 0; i < blocks_[0]; ++i) {
            for (std::int64_t j = 0; j < blocks_[1]; ++j) {
                for (std::int64_t k = 0; k < blocks_[2]; ++k) {
                    const std::array<double, 3> middle{low_[0] + static_cast<double>(i) * block_width_[0] + half[0],
                                                       low_[1] + static_cast<double>(j) * block_width_[1] + half[1],
                                                       low_[2] + static_cast<double>(k) * block_width_[2] + half[2]};
                    gather_balls(middle, half, balls);
                    collect_uncovered(Voxel{i, j, k}, 0, first_level, balls, uncovered, pool, 0);
                    interrupt_poll.completed();
                }
            }
        }
    }
    // A radius still being retried from the uniform phase is dropped, because voxel trials draw
    // their own radius.
    radius_pending_ = false;
    start_level(std::move(uncovered), first_level);
}

void SaturationRun::halve_voxels(InterruptPoll& interrupt_poll) {
    // Once at the finest level, an exhausted budget ends the run even though voxels remain listed.
    if (level_ >= finest_level_) {
        // Voxels this fine that are still not proved covered cannot be
        // resolved further; they stay listed and the packing is not proved
        // saturated.
        finish();
        return;
    }
    const std::array<double, 3> block_half{0.5 * block_width_[0], 0.5 * block_width_[1], 0.5 * block_width_[2]};
    std::vector<Voxel> uncovered;
    uncovered.reserve(voxels_.size());
    std::vector<Ball> balls;
    // Halving recurses only one level, using depths 0 and 1, so three lists are enough.
    std::vector<std::vector<Ball>> pool(3);
    // The voxels of one block are neighbours in the list (the list is built
    // block by block and children follow their parent), so the exclusion
    // spheres near a block are gathered once for all of its voxels.
    std::size_t first = 0;
    while (first < voxels_.size()) {
        // Voxel indices are never negative, so shifting right by the level gives the parent block:
        // index 13 at level 2 lies in block 3.
        const Voxel block{voxels_[first].i >> level_, voxels_[first].j >> level_, voxels_[first].k >> level_};
        std::size_t last = first + 1;
        while (last < voxels_.size() && (voxels_[last].i >> level_) == block.i &&
               (voxels_[last].j >> level_) == block.j && (voxels_[last].k >> level_) == block.k) {
            ++last;
        }
        const std::array<double, 3> middle{low_[0] + static_cast<double>(block.i) * block_width_[0] + block_half[0],
                                           low_[1] + static_cast<double>(block.j) * block_width_[1] + block_half[1],
                                           low_[2] + static_cast<double>(block.k) * block_width_[2] + block_half[2]};
        gather_balls(middle, block_half, balls);
        for (std::size_t index = first; index < last; ++index) {
            collect_uncovered(voxels_[index], level_, level_ + 1, balls, uncovered, pool, 0);
            interrupt_poll.completed();
        }
        first = last;
        // Voxels that keep multiplying are never filled: a region where a
        // sphere of the saturation radius fits but none the sampler draws.
        if (uncovered.size() > resource_ceilings().saturation_voxels) {
            throw std::length_error(
                "the saturation needs more than " + std::to_string(resource_ceilings().saturation_voxels) +
                " voxels: space is left where a sphere of the saturation radius fits but no radius the sampler "
                "draws does; give a saturation_radius no smaller than the smallest radius the sampler draws.");
        }
    }
    start_level(std::move(uncovered), level_ + 1);
}

// The finished stretch is folded into the base before the weight changes, so the equivalent trials
// stay continuous across levels.
void SaturationRun::start_level(std::vector<Voxel> voxels, int level) {
    equivalent_base_ = equivalent_trials();
    stretch_trials_ = 0;
    voxels_ = std::move(voxels);
    voxels_.shrink_to_fit();
    level_ = level;
    width_ = voxel_width(level);
    level_trials_ = 0;
    phase_ = SaturationPhase::voxels;
    if (voxels_.empty()) {
        finish();
        return;
    }
    // A trial in a voxel stands for as many uniform trials as the region of
    // centres holds voxel volumes.
    stretch_weight_ = region_volume() / remaining_volume();
    const double budget = std::ceil(settings_.trials_per_voxel * static_cast<double>(voxels_.size()));
    level_budget_ =
        budget < 1.0 ? 1 : (budget > 1.0e18 ? std::uint64_t{1000000000000000000} : static_cast<std::uint64_t>(budget));
}

// Freezes the equivalent trials and appends a final kinetics point, unless the last recorded point
// already has the same equivalent trials and sphere count.
void SaturationRun::finish() {
    equivalent_base_ = equivalent_trials();
    stretch_trials_ = 0;
    phase_ = SaturationPhase::finished;
    const Simulator& simulator = *simulator_;
    const std::uint64_t spheres = simulator.sphere_configuration->radii_values.size();
    if (kinetics_.empty() || kinetics_.back().equivalent_trials != equivalent_base_ ||
        kinetics_.back().sphere_count != spheres) {
        kinetics_.push_back(
            KineticsPoint{equivalent_base_, current_time(), spheres, simulator.statistics.packing_fraction_simulator});
    }
}

// Fills out with each exclusion sphere, or each periodic image of one, whose contact sphere,
// widened by the slack, meets the box given by middle and half. A placed sphere's contact is its
// radius plus the saturation radius plus the separation addition.
void SaturationRun::gather_balls(const std::array<double, 3>& middle, const std::array<double, 3>& half,
                                 std::vector<Ball>& out) const {
    out.clear();
    const Simulator& simulator = *simulator_;
    const SphereConfiguration& configuration = *simulator.sphere_configuration;
    const SpatialGridIndex* grid = simulator.spatial_grid.get();
    if (configuration.center_positions.empty() || grid == nullptr) {
        return;
    }
    const MCDomain& box = *simulator.domain;
    const std::array<double, 3> lengths{box.length_x, box.length_y, box.length_z};
    const double addition = nonnegative(simulator.options->minimum_center_separation_addition);
    const double half_diagonal = std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
    // Every placed radius was tried first, so largest_sampled_radius bounds them.
    const double reach = simulator.largest_sampled_radius + saturation_radius_ + addition + half_diagonal + slack_;
    // The grid search radius covers the largest possible contact, the box's half diagonal and the
    // slack: a reach of 2.3 with cells of 1.0 searches 3 rings. The count is at least 1 and
    // clamped.
    const double rings = std::ceil(reach / grid->cell_size);
    constexpr double widest = 4.0e18;
    const std::int64_t range =
        !(rings > 1.0) ? 1 : (rings < widest ? static_cast<std::int64_t>(rings) : static_cast<std::int64_t>(widest));
    // Beyond this contact distance an image other than the nearest one can
    // reach the voxel.
    const double single_image_limit = 0.5 * std::min(lengths[0], std::min(lengths[1], lengths[2]));
    const Vector3d query{middle[0], middle[1], middle[2]};
    const Vector3d* centers = configuration.center_positions.data();
    const double* radii = configuration.radii_values.data();

    // Sums the squared gaps between the centre and the box along each axis, giving the squared
    // distance from the centre to the nearest point of the box.
    auto add_if_touching = [&](const std::array<double, 3>& center, double contact) {
        double nearest = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            const double gap = nonnegative(std::fabs(middle[axis] - center[axis]) - half[axis]);
            nearest += gap * gap;
        }
        const double outer = contact + slack_;
        if (nearest < outer * outer) {
            out.push_back(Ball{center, contact});
        }
    };
    grid->any_sphere_near(query, range, [&](std::uint64_t index) {
        const double contact = radii[index] + saturation_radius_ + addition;
        if (!(contact > 0.0)) {
            return false;
        }
        const Vector3d& center = centers[index];
        if (!box.periodic) {
            add_if_touching({center.x, center.y, center.z}, contact);
            return false;
        }
        // Middle and centre both lie in [0, L), so one box length at most
        // brings the centre to its image nearest the middle; any rounding
        // here is far below the slack.
        std::array<double, 3> image{center.x, center.y, center.z};
        for (int axis = 0; axis < 3; ++axis) {
            const double displacement = middle[axis] - image[axis];
            if (displacement > 0.5 * lengths[axis]) {
                image[axis] += lengths[axis];
            } else if (displacement < -0.5 * lengths[axis]) {
                image[axis] -= lengths[axis];
            }
        }
        // When the contact plus the half diagonal stays below half the shortest side, only the
        // nearest image can reach the box. Otherwise all 27 images around it are tested.
        if (!(contact + half_diagonal + slack_ >= single_image_limit)) {
            add_if_touching(image, contact);
            return false;
        }
        for (int sx = -1; sx <= 1; ++sx) {
            for (int sy = -1; sy <= 1; ++sy) {
                for (int sz = -1; sz <= 1; ++sz) {
                    add_if_touching(
                        {image[0] + sx * lengths[0], image[1] + sy * lengths[1], image[2] + sz * lengths[2]}, contact);
                }
            }
        }
        return false;
    });
}

// Drops the voxel as soon as one sphere contains it. Otherwise it keeps the spheres that reach it,
// and outputs the voxel at target_level or recurses into its eight children with only those
// spheres.
void SaturationRun::collect_uncovered(const Voxel& voxel, int level, int target_level, const std::vector<Ball>& balls,
                                      std::vector<Voxel>& out, std::vector<std::vector<Ball>>& pool,
                                      std::size_t depth) const {
    const std::array<double, 3> width = voxel_width(level);
    const std::array<double, 3> half{0.5 * width[0], 0.5 * width[1], 0.5 * width[2]};
    const std::array<double, 3> middle{low_[0] + static_cast<double>(voxel.i) * width[0] + half[0],
                                       low_[1] + static_cast<double>(voxel.j) * width[1] + half[1],
                                       low_[2] + static_cast<double>(voxel.k) * width[2] + half[2]};
    // Each depth reuses its own list from pool. Children write to the list at depth + 1, so this
    // voxel's list stays intact while they are visited.
    std::vector<Ball>& touching = pool[depth];
    touching.clear();
    for (const Ball& ball : balls) {
        double farthest = 0.0;
        double nearest = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            const double distance = std::fabs(middle[axis] - ball.center[axis]);
            const double far = distance + half[axis];
            // near is the per-axis gap from the sphere's centre to the voxel, and far is the
            // distance to the voxel's farthest face along that axis.
            const double near = nonnegative(distance - half[axis]);
            farthest += far * far;
            nearest += near * near;
        }
        // The ball is convex: holding the farthest corner, it holds the voxel.
        const double inner = ball.contact - slack_;
        // Requiring the farthest corner to lie at least the slack inside the contact makes the
        // proof of coverage hold despite rounding in the engine's own overlap test.
        if (inner > 0.0 && farthest < inner * inner) {
            return;
        }
        const double outer = ball.contact + slack_;
        if (nearest < outer * outer) {
            touching.push_back(ball);
        }
    }
    if (level == target_level) {
        out.push_back(voxel);
        return;
    }
    for (int octant = 0; octant < 8; ++octant) {
        // Each bit of octant picks the upper half along one axis: octant 5 (binary 101) gives the
        // child (2i+1, 2j, 2k+1).
        const Voxel child{2 * voxel.i + (octant & 1), 2 * voxel.j + ((octant >> 1) & 1),
                          2 * voxel.k + ((octant >> 2) & 1)};
        collect_uncovered(child, level + 1, target_level, touching, out, pool, depth + 1);
    }
}

}  // namespace morvane
