#pragma once

#include <cstdint>
#include <vector>

namespace morvane {

// Everything one calculation produced, in SI units. Matrices and the
// per-wavenumber and per-distance blocks are flat and row-major with the last
// index fastest: pair (i, j) at wavenumber l sits at (i * n + j) * m + l, at
// distance p at (i * n + j) * n_r + p.
struct PercusYevickResult {
    std::vector<double> epsilons;    // e0 (1/m^3), e1 (1/m^2), e2 (1/m), e3 (packing fraction)
    std::vector<double> radii;       // n, m
    std::vector<double> densities;   // n, 1/m^3
    std::vector<double> wavenumber;  // m, 1/m: the grid actually used
    std::vector<double> distances;   // n_r, m, in the caller's order
    std::vector<double> R_ij;        // n * n, m: R_i + R_j
    std::vector<double> S_ij;        // n * n, m: R_j - R_i
    std::vector<double> A_i;         // n, dimensionless
    std::vector<double> B_i;         // n, m
    std::vector<double> D_ij;        // n * n, m^2
    std::vector<double> Cpy;         // n * n * m: density-weighted direct correlation
    std::vector<double> H;           // n * n * m: density-weighted total correlation
    std::vector<double> h;           // n * n * n_r: total correlation h_ij(r)
    std::vector<double> g;           // n * n * n_r: pair correlation g_ij(r)
    std::uint64_t n_species = 0;
    std::uint64_t n_wavenumber = 0;
    std::uint64_t n_r = 0;
};

}  // namespace morvane
