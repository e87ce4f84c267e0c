#include "swap_moves.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace morvane {

void validate_swap_fraction(double fraction) {
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        throw std::invalid_argument("swap_fraction must be between 0 and 1.");
    }
}

std::uint64_t swap_attempts_per_sweep(double fraction, std::size_t count) {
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
    if (cells.is_active()) {
        cells.set_radius(static_cast<std::int32_t>(first), radii[first]);
        cells.set_radius(static_cast<std::int32_t>(second), radii[second]);
    }
}

bool has_two_radii(const std::vector<double>& radii) {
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
    do {
        second = static_cast<std::size_t>(uniform_integer_below(engine, count));
    } while (radii[second] == radius);
}

}  // namespace morvane
