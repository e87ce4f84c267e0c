#pragma once

#include <vector>

namespace morvane {

// Distance bins of the pair correlation estimator, from zero up to half the
// shortest box length.
struct RadialGrid {
    double r_max = 0.0;
    double bin_width = 0.0;
    std::vector<double> bin_centers;
    std::vector<double> shell_volumes;
};

}  // namespace morvane
