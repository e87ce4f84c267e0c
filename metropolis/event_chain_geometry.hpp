#pragma once

#include "separation_in_box.hpp"

namespace morvane {

// A sphere whose perpendicular distance is this close to contact (relative,
// in squared distance) or whose touching displacement lies this close past
// a flight's end (relative to the largest diameter) is checked again after
// the flight with the configuration check's own arithmetic. Both are far
// above the rounding of coordinates (a few units in the last place of a box
// length) and far below any physical scale, so every other sphere is certain
// to stay clear whatever the rounding.
inline constexpr double grazing_margin = 1e-9;
inline constexpr double touching_margin = 1e-5;

// A flight whose end rounds into an overlap is shortened by a few units in
// the last place and checked again; after this many tries it is not made.
inline constexpr int largest_step_back = 64;

// A folded coordinate of exactly L (fmod of a tiny negative plus L) is the
// same point as 0, where the cells and every check expect it.
inline double fold_strictly_into_box(double coordinate, double length) {
    const double folded = fold_into_box(coordinate, length);
    return folded < length ? folded : 0.0;
}

inline double box_length(const MCDomain& domain, int axis) {
    return axis == 0 ? domain.length_x : (axis == 1 ? domain.length_y : domain.length_z);
}

}  // namespace morvane
