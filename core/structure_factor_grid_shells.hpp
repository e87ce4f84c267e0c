#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

namespace morvane {

// The class densities on the fine grid of a type-1 non-uniform FFT and what
// turns them into rho_a(n): entry ((n_x - shift) mod N_x, n_y mod N_y,
// n_z mod N_z), C order, times corrections[0][.] corrections[1][.]
// corrections[2][.] of those indices.
struct GridShellProblem {
    std::vector<const std::complex<double>*> grids;  // per class; null for a class without spheres
    std::array<std::int64_t, 3> sizes{};
    std::array<const double*, 3> corrections{};
    std::int64_t shift = 0;
    std::array<double, 3> steps{};          // 2 pi / L, 1/m
    std::array<std::int64_t, 3> limits{};   // largest |n| per axis
    double k_low = 0.0;                     // 1/m, included
    double k_top = 0.0;                     // 1/m, excluded
    double width = 0.0;                     // of a shell, 1/m
    std::uint64_t shells = 0;
    std::vector<double> norms;              // 1 / sqrt(N_a N_b), classes x classes
    double total = 0.0;                     // N
    bool keep_vectors = false;
};

// Per shell sums over the vectors of half of reciprocal space with
// k_low <= |k| < k_top, k != 0; per class pair arrays are flat,
// pair * shells + shell, pairs (a, b >= a) in row order.
struct GridShellSums {
    std::vector<double> partial_sum;
    std::vector<double> partial_squares;
    std::vector<double> number_number_sum;
    std::vector<double> number_number_squares;
    std::vector<double> magnitude_sum;
    std::vector<std::int64_t> vector_counts;
    // With keep_vectors, per vector in the direct sum's order (n_x, then
    // n_y, then n_z ascending): (n_x, n_y, n_z), shell, the pairs' values,
    // the number-number value.
    std::vector<std::int64_t> vector_indices;
    std::vector<std::int64_t> vector_shells;
    std::vector<double> vector_partial;
    std::vector<double> vector_number_number;
};

GridShellSums accumulate_grid_shells(const GridShellProblem& problem);

}  // namespace morvane
