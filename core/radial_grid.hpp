#pragma once

#include <cstdint>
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

// number_of_bins equal bins from zero to r_max: centres (k + 0.5) * width and
// shell volumes (4/3) pi (((k+1) width)^3 - (k width)^3).
RadialGrid make_radial_grid(double r_max, std::uint64_t number_of_bins);

}  // namespace morvane
