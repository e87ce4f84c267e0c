#include "metropolis_compressor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "interrupt_poll.hpp"
#include "metropolis_simulator.hpp"
#include "random_engine.hpp"

namespace morvane {

namespace {

// Pairs end a shrink at least this far apart, relative to their contact
// distance, so that no pair of a compressed packing touches.
constexpr double relative_gap = 1e-9;

// Sweeps over which the acceptance rate is measured before the proposal
// width is adapted, and the rate aimed at.
constexpr std::uint64_t adaptation_window = 10;
constexpr double target_acceptance = 0.3;

// A group that wraps around the box meets its own image and would block
// every shrink, and one that spans much of the box weakens the bound for
// pairs beyond the neighbour cells until the box crawls: a group that wraps
// or reaches further than this fraction of the shortest box length from its
// centroid is formed again with half its gap until it does not (below the
// smallest gap, 0). Narrower limits cost sweeps: splitting a group turns its
// weakest bonds into close pairs of different groups.
constexpr double widest_group_in_box_lengths = 0.25;
constexpr double smallest_rigid_gap = 1e-4;

// Cells are at least this much wider, relative to the widest contact, than
// the widest contact: pairs a cell apart then allow a shrink of about this
// much, even without rigid groups.
constexpr double smallest_cell_margin = 0.02;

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
    starting_configuration_ = std::make_shared<const SphereConfiguration>(*configuration);
    SphereConfiguration sorted;
    sorted.radii_values = configuration->radii_values;
    std::sort(sorted.radii_values.begin(), sorted.radii_values.end());
    sorted_sphere_volume_ = sorted.total_sphere_volume();
    // The sweeper made here checks the configuration with the Metropolis
    // simulator's messages: radii, positions, no overlap.
    reset();
    if (configuration->radii_values.empty()) {
        throw std::invalid_argument("compression needs at least one sphere.");
    }
    check_target();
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
    const double rigid_gap = options_->rigid_gap;
    if (!std::isfinite(rigid_gap) || rigid_gap < 0.0 || rigid_gap > 1.0) {
        throw std::invalid_argument("rigid_gap must lie between 0 and 1.");
    }
    domain_ = std::make_shared<MCDomain>(*starting_domain_);
    auto configuration = std::make_shared<SphereConfiguration>(*starting_configuration_);
    // Every centre into [0, L), so the neighbour cells bin them all.
    for (Vector3d& center : configuration->center_positions) {
        center = domain_->wrap_position_if_periodic(center);
    }
    rigid_gap_ = rigid_gap;
    displacement_ = displacement;
    std::uint64_t seed = options_->random_seed;
    if (seed == 0) {
        seed = seed_from_random_device();
    }
    // The sweeps are the Metropolis engine's own, in the compressor's box.
    sweep_options_ = std::make_shared<MetropolisOptions>();
    sweep_options_->random_seed = seed;
    sweep_options_->maximum_displacement = displacement;
    sweeper_ = std::make_unique<MetropolisSimulator>(domain_, configuration, sweep_options_);
    statistics_ = CompressionStatistics{};
    target_reached_ = false;
    box_change_due_ = true;
    sweeps_into_step_ = 0;
    window_attempted_ = 0;
    window_accepted_ = 0;
}

const SphereConfiguration& MetropolisCompressor::sphere_configuration() const {
    return *sweeper_->sphere_configuration();
}

void MetropolisCompressor::refit_neighbour_cells() {
    const SphereConfiguration& spheres = sphere_configuration();
    double largest_radius = 0.0;
    for (const double radius : spheres.radii_values) {
        largest_radius = std::max(largest_radius, radius);
    }
    // Wide enough for every bond of a rigid group, with room to spare: pairs
    // further apart than a cell bound each shrink by how far their distance
    // exceeds a contact.
    const double margin = std::max(4.0 * rigid_gap_, smallest_cell_margin);
    cell_list_.configure(*domain_, 2.0 * largest_radius * (1.0 + margin), spheres.sphere_count());
    if (cell_list_.is_active()) {
        cell_list_.rebuild(spheres.center_positions, spheres.radii_values);
    }
}

double MetropolisCompressor::packing_fraction() const {
    return sphere_configuration().total_sphere_volume() / domain_->volume;
}

bool MetropolisCompressor::budget_exhausted() const {
    return !target_reached_ && !box_change_due_ && statistics_.completed_sweeps >= options_->maximum_sweeps;
}

namespace {

// The minimum-image difference first - (x, y, z). Below a quarter length a
// difference is its own minimum image, which spares nearly every pair the
// division.
Vector3d separation_vector(const MCDomain& domain, const Vector3d& first, double x, double y, double z) {
    const auto component = [&](double difference, double length) {
        if (std::fabs(difference) < 0.25 * length) {
            return difference;
        }
        return domain.minimum_image_displacement(difference, length);
    };
    return {component(first.x - x, domain.length_x), component(first.y - y, domain.length_y),
            component(first.z - z, domain.length_z)};
}

double dot(const Vector3d& a, const Vector3d& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

}  // namespace

MetropolisCompressor::NearPairs MetropolisCompressor::near_pairs() const {
    const std::vector<Vector3d>& centers = sphere_configuration().center_positions;
    const std::size_t count = centers.size();
    const MCDomain& domain = *domain_;
    const double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    NearPairs near;
    // Images other than the minimum one are at least half a length apart.
    near.reach = 0.5 * std::min({lengths[0], lengths[1], lengths[2]});
    if (!cell_list_.is_active()) {
        near.every_minimum_image = true;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t j = i + 1; j < count; ++j) {
                near.pairs.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(j),
                                      separation_vector(domain, centers[i], centers[j].x, centers[j].y, centers[j].z)});
            }
        }
        return near;
    }
    // A pair closer than the narrowest cell sits in neighbouring cells.
    const std::array<std::int32_t, 3> cell_counts = cell_list_.cell_counts();
    for (std::size_t axis = 0; axis < 3; ++axis) {
        near.reach = std::min(near.reach, lengths[axis] / static_cast<double>(cell_counts[axis]));
    }
    const double squared_reach = near.reach * near.reach;
    const std::int32_t sphere_count = static_cast<std::int32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t index = static_cast<std::int32_t>(i);
        cell_list_.any_candidate(centers[i], [&](std::int32_t other, const NeighbourCellList::Entry& entry) {
            // Each pair once; the empty marker is no sphere.
            if (other > index && other < sphere_count) {
                const Vector3d difference = separation_vector(domain, centers[i], entry.x, entry.y, entry.z);
                if (dot(difference, difference) < squared_reach) {
                    near.pairs.push_back({index, other, difference});
                }
            }
            return false;
        });
    }
    return near;
}

MetropolisCompressor::RigidGroups MetropolisCompressor::rigid_groups(double gap, const NearPairs& near) const {
    const std::vector<Vector3d>& centers = sphere_configuration().center_positions;
    const std::vector<double>& radii = sphere_configuration().radii_values;
    const std::size_t count = centers.size();
    const MCDomain& domain = *domain_;
    RigidGroups groups;
    groups.group.resize(count);
    groups.offset.assign(count, Vector3d{});
    groups.centroid = centers;
    for (std::size_t i = 0; i < count; ++i) {
        groups.group[i] = static_cast<std::int32_t>(i);
    }
    if (!(gap > 0.0)) {
        return groups;
    }
    // Bonds between spheres within the gap of contact, each with its
    // minimum-image difference first - second and its squared ratio of
    // distance to contact distance.
    struct Bond {
        std::int32_t first;
        std::int32_t second;
        Vector3d difference;
        double squared_ratio;
    };
    std::vector<Bond> bonds;
    const double widest = (1.0 + gap) * (1.0 + gap);
    for (const NearPair& pair : near.pairs) {
        const double contact = radii[static_cast<std::size_t>(pair.first)] + radii[static_cast<std::size_t>(pair.second)];
        const double squared_ratio = dot(pair.difference, pair.difference) / (contact * contact);
        if (squared_ratio < widest) {
            bonds.push_back({pair.first, pair.second, pair.difference, squared_ratio});
        }
    }
    if (bonds.empty()) {
        return groups;
    }
    // The bonds of each sphere in a table, in the order they were found:
    // (bond, neighbour, neighbour's centre minus this centre).
    struct Link {
        std::size_t bond;
        std::int32_t neighbour;
        Vector3d step;
    };
    std::vector<std::size_t> first_link(count + 1, 0);
    for (const Bond& bond : bonds) {
        ++first_link[static_cast<std::size_t>(bond.first) + 1];
        ++first_link[static_cast<std::size_t>(bond.second) + 1];
    }
    for (std::size_t i = 0; i < count; ++i) {
        first_link[i + 1] += first_link[i];
    }
    std::vector<Link> links(2 * bonds.size());
    {
        std::vector<std::size_t> filled(first_link.begin(), first_link.end() - 1);
        for (std::size_t b = 0; b < bonds.size(); ++b) {
            const Vector3d& d = bonds[b].difference;
            links[filled[static_cast<std::size_t>(bonds[b].first)]++] = {b, bonds[b].second, {-d.x, -d.y, -d.z}};
            links[filled[static_cast<std::size_t>(bonds[b].second)]++] = {b, bonds[b].first, d};
        }
    }
    const double widest_extent =
        widest_group_in_box_lengths * std::min({domain.length_x, domain.length_y, domain.length_z});
    // Each sphere's gap: a group that wraps around the box or spans too much
    // of it has it halved for all its members, and is formed again, until no
    // group does; other groups keep theirs.
    std::vector<double> sphere_gap(count, gap);
    const auto bonded = [&](const Bond& bond) {
        const double own = std::min(sphere_gap[static_cast<std::size_t>(bond.first)],
                                    sphere_gap[static_cast<std::size_t>(bond.second)]);
        return bond.squared_ratio < (1.0 + own) * (1.0 + own);
    };
    std::vector<char> reached(count, 0);
    std::vector<std::int32_t> members;
    std::vector<std::int32_t> to_halve;
    // Breadth first from the lowest sphere of each group, unfolding the
    // offsets along the bonds.
    const auto form_group = [&](std::size_t root) {
        members.assign(1, static_cast<std::int32_t>(root));
        reached[root] = 1;
        groups.offset[root] = Vector3d{};
        bool wraps = false;
        for (std::size_t head = 0; head < members.size(); ++head) {
            const std::size_t at = static_cast<std::size_t>(members[head]);
            const Vector3d here = groups.offset[at];
            for (std::size_t l = first_link[at]; l < first_link[at + 1]; ++l) {
                const Link& link = links[l];
                if (!bonded(bonds[link.bond])) {
                    continue;
                }
                const std::size_t to = static_cast<std::size_t>(link.neighbour);
                const Vector3d there{here.x + link.step.x, here.y + link.step.y, here.z + link.step.z};
                if (!reached[to]) {
                    reached[to] = 1;
                    groups.offset[to] = there;
                    members.push_back(link.neighbour);
                } else {
                    // A cycle of bonds that closes only through a periodic
                    // face: the group wraps around the box.
                    const Vector3d& known = groups.offset[to];
                    wraps = wraps || std::fabs(known.x - there.x) > 0.5 * domain.length_x ||
                            std::fabs(known.y - there.y) > 0.5 * domain.length_y ||
                            std::fabs(known.z - there.z) > 0.5 * domain.length_z;
                }
            }
        }
        Vector3d sum{};
        for (const std::int32_t member : members) {
            const Vector3d& offset = groups.offset[static_cast<std::size_t>(member)];
            sum = {sum.x + offset.x, sum.y + offset.y, sum.z + offset.z};
        }
        const double size = static_cast<double>(members.size());
        const Vector3d mean{sum.x / size, sum.y / size, sum.z / size};
        double extent = 0.0;
        for (const std::int32_t member : members) {
            const std::size_t at = static_cast<std::size_t>(member);
            Vector3d& offset = groups.offset[at];
            offset = {offset.x - mean.x, offset.y - mean.y, offset.z - mean.z};
            extent = std::max(extent, std::sqrt(dot(offset, offset)));
            groups.group[at] = static_cast<std::int32_t>(root);
        }
        groups.centroid[root] = {centers[root].x + mean.x, centers[root].y + mean.y, centers[root].z + mean.z};
        return wraps || extent > widest_extent ? -1.0 : extent;
    };
    // Only spheres with a bond can be in a group of two or more.
    std::vector<std::int32_t> pending;
    for (std::size_t i = 0; i < count; ++i) {
        if (first_link[i] != first_link[i + 1]) {
            pending.push_back(static_cast<std::int32_t>(i));
        }
    }
    while (!pending.empty()) {
        to_halve.clear();
        for (const std::int32_t i : pending) {
            reached[static_cast<std::size_t>(i)] = 0;
        }
        for (const std::int32_t i : pending) {
            const std::size_t root = static_cast<std::size_t>(i);
            if (reached[root]) {
                continue;
            }
            const double extent = form_group(root);
            if (extent < 0.0) {
                to_halve.insert(to_halve.end(), members.begin(), members.end());
            } else {
                groups.extent = std::max(groups.extent, extent);
            }
        }
        // The halved groups are formed again among themselves: their bonds
        // to spheres outside are already weaker than the gap those keep.
        for (const std::int32_t i : to_halve) {
            double& own = sphere_gap[static_cast<std::size_t>(i)];
            own = own * 0.5 < smallest_rigid_gap ? 0.0 : own * 0.5;
        }
        std::sort(to_halve.begin(), to_halve.end());
        pending.swap(to_halve);
    }
    return groups;
}

double MetropolisCompressor::smallest_safe_scale(const RigidGroups& groups, const NearPairs& near) const {
    const std::vector<double>& radii = sphere_configuration().radii_values;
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
    // A sphere and its own nearest image, one shortest length apart: their
    // offsets are the same.
    double scale = widest_contact / shortest;
    // Every pair and image not listed is at least `reach` apart: scaled by
    // s, the centroids close in by (1 - s) times their separation, and the
    // offsets inside the groups can take at most twice the largest offset.
    // With every minimum image listed and no groups, every centre is scaled
    // alike and the other images stay further apart than the minimum one.
    const double spread = 2.0 * groups.extent;
    if (!near.every_minimum_image || spread > 0.0) {
        scale = std::max(scale, (widest_contact + spread) / (near.reach + spread));
    }

    // Each listed pair: its separation d now becomes d - t D for a shrink by
    // 1 - t, D the difference of the groups' centroids (or the images'
    // offset, for two spheres of one group); the largest t that keeps
    // |d - t D| at the required separation is the smaller root of a
    // quadratic.
    for (const NearPair& pair : near.pairs) {
        const std::size_t i = static_cast<std::size_t>(pair.first);
        const std::size_t j = static_cast<std::size_t>(pair.second);
        const Vector3d& d = pair.difference;
        const Vector3d& first = groups.offset[i];
        const Vector3d& second = groups.offset[j];
        Vector3d toward{d.x - (first.x - second.x), d.y - (first.y - second.y), d.z - (first.z - second.z)};
        if (groups.group[i] == groups.group[j]) {
            const double images[3] = {std::round(toward.x / lengths[0]), std::round(toward.y / lengths[1]),
                                      std::round(toward.z / lengths[2])};
            if (images[0] == 0.0 && images[1] == 0.0 && images[2] == 0.0) {
                continue;  // rigid: the shrink keeps this separation
            }
            toward = {images[0] * lengths[0], images[1] * lengths[1], images[2] * lengths[2]};
        }
        const double approach = dot(d, toward);
        if (approach <= 0.0) {
            continue;  // moves apart as the box shrinks
        }
        const double required = (radii[i] + radii[j]) * widening + allowance;
        const double room = dot(d, d) - required * required;
        if (room <= 0.0) {
            return std::max(scale, 1.0);
        }
        const double discriminant = approach * approach - dot(toward, toward) * room;
        if (discriminant < 0.0) {
            continue;  // never closer than required
        }
        scale = std::max(scale, 1.0 - room / (approach + std::sqrt(discriminant)));
    }
    return scale;
}

void MetropolisCompressor::scale_box_and_centers(const double (&lengths)[3], const RigidGroups& groups) {
    MCDomain box = *domain_;
    const double factors[3] = {lengths[0] / box.length_x, lengths[1] / box.length_y, lengths[2] / box.length_z};
    box.length_x = lengths[0];
    box.length_y = lengths[1];
    box.length_z = lengths[2];
    box.volume = volume_of(lengths);
    std::vector<Vector3d> centers(sphere_configuration().sphere_count());
    for (std::size_t i = 0; i < centers.size(); ++i) {
        // A lone sphere is its own centroid with offset 0: its centre is
        // scaled exactly. A centre just below L may round onto the new L;
        // folding puts it at 0.
        const Vector3d& centroid = groups.centroid[static_cast<std::size_t>(groups.group[i])];
        const Vector3d& offset = groups.offset[i];
        centers[i] = box.wrap_position_if_periodic({centroid.x * factors[0] + offset.x,
                                                    centroid.y * factors[1] + offset.y,
                                                    centroid.z * factors[2] + offset.z});
    }
    sweeper_->resize_box(box, std::move(centers));
    displacement_ *= std::cbrt(factors[0] * factors[1] * factors[2]);
    ++statistics_.box_changes;
}

void MetropolisCompressor::change_box() {
    box_change_due_ = false;
    // The cells of the near pairs, fitted to the spheres as the sweeps left them.
    refit_neighbour_cells();
    const MCDomain& domain = *domain_;
    // Summed over the radii in ascending order, so the target volume does
    // not depend on the order the spheres happen to be listed in: two
    // packings of the same spheres end in the same box. The packing fraction
    // computed in list order may then differ from the target in the last
    // digits.
    const double total = sorted_sphere_volume_;
    const double target = options_->target_packing_fraction;
    double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    // The isotropic factor to the target volume total / target.
    const double to_target = std::cbrt((total / target) / domain.volume);
    // An expansion scales every centre on its own: a growing box could bring
    // a sphere closer to a neighbouring group's member.
    const NearPairs near = near_pairs();
    const RigidGroups groups = rigid_groups(to_target < 1.0 ? rigid_gap_ : 0.0, near);
    const double safe = smallest_safe_scale(groups, near);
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
        scale_box_and_centers(lengths, groups);
        target_reached_ = true;
        return;
    }
    if (safe < 1.0) {
        for (double& length : lengths) {
            length *= safe;
        }
        scale_box_and_centers(lengths, groups);
    }
}

void MetropolisCompressor::sweep() {
    sweep_options_->maximum_displacement = displacement_;
    sweeper_->sweep();
    statistics_.attempted_moves = sweeper_->statistics().attempted_moves;
    statistics_.accepted_moves = sweeper_->statistics().accepted_moves;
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
        }
        if (++sweeps_into_step_ == options_->sweeps_per_step) {
            sweeps_into_step_ = 0;
            box_change_due_ = true;
        }
        interrupt_poll.completed(sphere_configuration().sphere_count());
    }
    return target_reached_;
}

Result MetropolisCompressor::result() const {
    std::uint64_t number_of_classes = 1;
    for (const std::int32_t label : sphere_configuration().class_index_values) {
        if (label < 0) {
            throw std::runtime_error("initial configuration contains a negative class index.");
        }
        number_of_classes = std::max(number_of_classes, static_cast<std::uint64_t>(label) + 1);
    }
    auto domain = std::make_shared<MCDomain>(*domain_);
    auto configuration = std::make_shared<SphereConfiguration>(sphere_configuration());
    Statistics statistics = configuration_statistics(*configuration, *domain);
    return Result(std::move(domain), std::move(configuration), number_of_classes, statistics);
}

}  // namespace morvane
