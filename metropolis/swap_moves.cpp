/*
 * Implements the swap-move helpers: argument checks, the per-sweep attempt count, the checkpoint
 * check of radii and labels, the in-place exchange of two spheres' sizes, and both pair draws.
 * SizeClassMembers keeps, for each distinct radius, a sorted list of sphere indices plus each
 * sphere's class. rebuild fills them, draw_pair reads them, and exchange must follow each accepted
 * neighbouring swap, since exchange_sizes alone leaves them stale.
 */
#include "swap_moves.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace morvane {

void validate_swap_fraction(double fraction) {
    // The negated test also rejects a NaN fraction, for which both comparisons are false.
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        throw std::invalid_argument("swap_fraction must be between 0 and 1.");
    }
}

std::uint64_t swap_attempts_per_sweep(double fraction, std::size_t count) {
    // Adding 0.5 before floor rounds halves up: 0.25 * 10 = 2.5 gives 3 attempts.
    return static_cast<std::uint64_t>(std::floor(fraction * static_cast<double>(count) + 0.5));
}

void validate_swapped_sizes(const SphereConfiguration& initial, const std::vector<double>& radii,
                            const std::vector<std::int32_t>& labels) {
    const std::vector<std::int32_t>& initial_labels = initial.class_index_values;
    const auto error = [] {
        return std::invalid_argument("checkpoint radii and class labels must be the initial ones in some order.");
    };
    if (radii.size() != initial.radii_values.size() || labels.size() != initial_labels.size()) {
        throw error();
    }
    const bool labelled = !labels.empty();
    std::vector<std::pair<double, std::int32_t>> saved;
    std::vector<std::pair<double, std::int32_t>> original;
    saved.reserve(radii.size());
    original.reserve(radii.size());
    for (std::size_t i = 0; i < radii.size(); ++i) {
        // Without labels each pair carries 0, so only the radii are compared as multisets. With
        // labels, radii {1, 2} labelled {0, 1} match {2, 1} labelled {1, 0}, but not {2, 1}
        // labelled {0, 1}.
        saved.emplace_back(radii[i], labelled ? labels[i] : 0);
        original.emplace_back(initial.radii_values[i], labelled ? initial_labels[i] : 0);
    }
    std::sort(saved.begin(), saved.end());
    std::sort(original.begin(), original.end());
    // A NaN radius compares unequal and fails here.
    if (saved != original) {
        throw error();
    }
}

void exchange_sizes(SphereConfiguration& configuration, NeighbourCellList& cells, std::size_t first,
                    std::size_t second) {
    std::vector<double>& radii = configuration.radii_values;
    std::swap(radii[first], radii[second]);
    std::vector<std::int32_t>& labels = configuration.class_index_values;
    if (!labels.empty()) {
        std::swap(labels[first], labels[second]);
    }
    // radii already holds the exchanged values here, so each cell entry gets its sphere's new
    // radius.
    if (cells.is_active()) {
        cells.set_radius(static_cast<std::int32_t>(first), radii[first]);
        cells.set_radius(static_cast<std::int32_t>(second), radii[second]);
    }
}

bool has_two_radii(const std::vector<double>& radii) {
    // An empty vector skips the loop, never reads front(), and gives false.
    for (const double radius : radii) {
        if (radius != radii.front()) {
            return true;
        }
    }
    return false;
}

void draw_swap_pair(RandomEngine& engine, const std::vector<double>& radii, std::size_t& first, std::size_t& second) {
    const std::size_t count = radii.size();
    first = static_cast<std::size_t>(uniform_integer_below(engine, count));
    const double radius = radii[first];
    // Redraws j until its radius differs from i's, so the loop ends only when has_two_radii holds.
    do {
        second = static_cast<std::size_t>(uniform_integer_below(engine, count));
    } while (radii[second] == radius);
}

SwapPartners swap_partners_from_name(const std::string& name) {
    if (name == "any") {
        return SwapPartners::any;
    }
    if (name == "neighbouring") {
        return SwapPartners::neighbouring;
    }
    throw std::invalid_argument("swap_partners must be 'any' or 'neighbouring'.");
}

const char* swap_partners_name(SwapPartners partners) {
    return partners == SwapPartners::neighbouring ? "neighbouring" : "any";
}

void SizeClassMembers::rebuild(const std::vector<double>& radii) {
    std::vector<double> distinct(radii);
    std::sort(distinct.begin(), distinct.end());
    // For radii {2, 1, 2, 3}: distinct is {1, 2, 3}, class_of_ is {1, 0, 1, 2} and members_ is
    // {[1], [0, 2], [3]}.
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    members_.assign(distinct.size(), {});
    class_of_.resize(radii.size());
    // Ascending i: every list comes out in increasing index.
    for (std::size_t i = 0; i < radii.size(); ++i) {
        const auto found = std::lower_bound(distinct.begin(), distinct.end(), radii[i]);
        const auto size_class = static_cast<std::int32_t>(found - distinct.begin());
        class_of_[i] = size_class;
        members_[static_cast<std::size_t>(size_class)].push_back(static_cast<std::int32_t>(i));
    }
    built_ = true;
}

void SizeClassMembers::draw_pair(RandomEngine& engine, std::size_t& first, std::size_t& second) const {
    first = static_cast<std::size_t>(uniform_integer_below(engine, class_of_.size()));
    const auto size_class = static_cast<std::size_t>(class_of_[first]);
    const std::vector<std::int32_t>* below = size_class > 0 ? &members_[size_class - 1] : nullptr;
    const std::vector<std::int32_t>* above = size_class + 1 < members_.size() ? &members_[size_class + 1] : nullptr;
    const std::size_t below_count = below != nullptr ? below->size() : 0;
    const std::size_t above_count = above != nullptr ? above->size() : 0;
    // One draw over the class below, then the class above. For sphere 0 in the example above,
    // below is [1] and above is [3], so pick 0 gives 1 and pick 1 gives 3.
    const auto pick = static_cast<std::size_t>(uniform_integer_below(engine, below_count + above_count));
    second = static_cast<std::size_t>(pick < below_count ? (*below)[pick] : (*above)[pick - below_count]);
}

namespace {

// In a list in increasing index, `leaving` gives its place to `entering`,
// which then moves to where the order puts it.
void replace_member(std::vector<std::int32_t>& list, std::int32_t leaving, std::int32_t entering) {
    // leaving must be present. Overwriting it breaks the order only at slot, so the searches below
    // still see sorted ranges.
    const auto slot = std::lower_bound(list.begin(), list.end(), leaving);
    *slot = entering;
    if (entering > leaving) {
        const auto end = std::lower_bound(slot + 1, list.end(), entering);
        // Moves right: in [1, 4, 6, 9], 4 replaced by 7 gives [1, 7, 6, 9], which the rotate turns
        // into [1, 6, 7, 9].
        std::rotate(slot, slot + 1, end);
    } else {
        const auto start = std::lower_bound(list.begin(), slot, entering);
        // Moves left: in [1, 4, 6, 9], 6 replaced by 2 gives [1, 4, 2, 9], which the rotate turns
        // into [1, 2, 4, 9].
        std::rotate(start, slot, slot + 1);
    }
}

}  // namespace

void SizeClassMembers::exchange(std::size_t first, std::size_t second) {
    const auto first_index = static_cast<std::int32_t>(first);
    const auto second_index = static_cast<std::int32_t>(second);
    const std::int32_t first_class = class_of_[first];
    const std::int32_t second_class = class_of_[second];
    replace_member(members_[static_cast<std::size_t>(first_class)], first_index, second_index);
    replace_member(members_[static_cast<std::size_t>(second_class)], second_index, first_index);
    class_of_[first] = second_class;
    class_of_[second] = first_class;
}

SizeClassMembers* neighbouring_size_classes(SizeClassMembers& members, double swap_fraction, SwapPartners partners,
                                            bool two_radii, const std::vector<double>& radii) {
    // The negated test treats a NaN fraction as no swaps. Forgetting the lists makes a later
    // neighbouring sweep rebuild them from radii that swaps among any partners have changed.
    if (partners != SwapPartners::neighbouring || !two_radii || !(swap_fraction > 0.0)) {
        members.invalidate();
        return nullptr;
    }
    // Rebuilds only after invalidate; otherwise exchange has kept the lists current.
    members.ensure_built(radii);
    return &members;
}

}  // namespace morvane
