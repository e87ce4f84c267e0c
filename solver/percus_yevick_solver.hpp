#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "percus_yevick_result.hpp"

namespace morvane {

// Percus-Yevick closure of an additive hard-sphere mixture, solved in closed
// form in reciprocal space and inverted to g_ij(r) at the caller's distances.
// SI units throughout: radii and distances in m, densities in 1/m^3,
// wavenumbers in 1/m. Immutable once built; every operation is read-only.
class PercusYevickSolver {
public:
    // Explicit grid: strictly increasing, finite, non-negative wavenumbers.
    PercusYevickSolver(std::vector<double> densities, std::vector<double> radii, std::vector<double> wavenumber);

    // Automatic grid, built by compute() from the distances it receives. A
    // radial_resolution of 0 asks for the default, one twentieth of the
    // smallest radius.
    PercusYevickSolver(std::vector<double> densities, std::vector<double> radii, double radial_resolution,
                       std::int32_t samples_per_oscillation);

    bool uses_automatic_wavenumber() const { return automatic_wavenumber; }

    // e0 ... e3 = (pi/6) * sum_i rho_i * sigma_i^a, sigma_i = 2 R_i.
    std::vector<double> compute_epsilons() const;

    // Fills (resizing) R_ij, S_ij, A_i, B_i and D_ij.
    void compute_parameters(const std::vector<double>& epsilons, std::vector<double>& R_ij, std::vector<double>& S_ij,
                            std::vector<double>& A_i, std::vector<double>& B_i, std::vector<double>& D_ij) const;

    // Density-weighted direct correlation matrix C_ij(k_l) on the solver's own
    // (explicit) grid, n * n * m values.
    std::vector<double> compute_Cpy(const std::vector<double>& epsilons) const;

    PercusYevickResult compute(std::vector<double> distances) const;

    // The coarse-grid warning text for an explicit grid, or nothing.
    std::optional<std::string> radial_grid_warning(const std::vector<double>& distances) const;

    // Solves (I - C(k)) H(k) = C(k) at every wavenumber.
    static std::vector<double> solve_H_from_C_batch(const std::vector<double>& C, std::size_t n_species,
                                                    std::size_t n_wavenumber);

    // h_ij(r_p) = 1/(2 pi^2 sqrt(rho_i rho_j)) * trapezoid over k of k^2 H_ij(k) sinc(k r_p).
    static std::vector<double> radial_fourier_h_from_H(const std::vector<double>& H,
                                                       const std::vector<double>& distances,
                                                       const std::vector<double>& wavenumber,
                                                       const std::vector<double>& densities, std::size_t n_species);

    // The plain per-pair form of radial_fourier_h_from_H: every pair evaluates
    // its own sinc values. Kept as the reference the fast form is proven
    // bit-identical against (tests) and timed against (benchmark).
    static std::vector<double> radial_fourier_h_from_H_reference(const std::vector<double>& H,
                                                                 const std::vector<double>& distances,
                                                                 const std::vector<double>& wavenumber,
                                                                 const std::vector<double>& densities,
                                                                 std::size_t n_species);

private:
    // The grid the automatic mode builds for validated distances: N + 1
    // points k_l = (l * k_max) / N from 0 to k_max = pi / resolution.
    std::vector<double> automatic_wavenumber_grid(const std::vector<double>& distances) const;

    std::vector<double> densities;
    std::vector<double> radii;
    std::vector<double> wavenumber;
    bool automatic_wavenumber = false;
    double radial_resolution = 0.0;
    std::int32_t samples_per_oscillation = 12;
};

}  // namespace morvane
