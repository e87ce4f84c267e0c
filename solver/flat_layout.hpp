#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace morvane {

// True when `values` holds exactly n * n blocks of `block` doubles (the flat
// row-major pair layout). Sizes whose product does not fit a size_t cannot
// match any list, so an overflowing product is simply a mismatch.
inline bool holds_pair_blocks(const std::vector<double>& values, std::size_t n_species, std::size_t block) {
    constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
    if (n_species != 0 && n_species > largest / n_species) {
        return false;
    }
    const std::size_t pairs = n_species * n_species;
    if (pairs != 0 && block > largest / pairs) {
        return false;
    }
    return pairs * block == values.size();
}

}  // namespace morvane
