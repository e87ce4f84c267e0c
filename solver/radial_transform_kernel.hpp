#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace morvane::radial_transform {

// sin(x)/x of x = k r, 1 for |x| <= 1e-12, and 1 whatever k is when r = 0.
// Shared by both forms of the transform so that they agree bit for bit (and
// inline, so that neither pays a call for it).
inline double sinc_kernel(double k, double r) {
    if (r == 0.0) {
        return 1.0;
    }
    const double x = k * r;
    return std::fabs(x) <= 1e-12 ? 1.0 : std::sin(x) / x;
}

// The checks of the radial transform, in order, and the weights
// sqrt(rho_i rho_j) per pair (i * n + j); 0 marks a pair with a species of
// density 0, whose h is 0.
std::vector<double> pair_weights(const std::vector<double>& H, const std::vector<double>& wavenumber,
                                 const std::vector<double>& densities, std::size_t n_species);

enum class InstructionSet { baseline, avx };

bool instruction_set_available(InstructionSet instruction_set);
InstructionSet fastest_available_instruction_set();

// The fast radial transform: each sinc value once per (l, p), shared by all
// pairs, every pair's trapezoid sum in ascending l with the operations of the
// per-pair form. Every instruction set gives the same bits; an unavailable
// one falls back to the baseline.
std::vector<double> transform(const std::vector<double>& H, const std::vector<double>& distances,
                              const std::vector<double>& wavenumber, const std::vector<double>& densities,
                              std::size_t n_species, InstructionSet instruction_set);

}  // namespace morvane::radial_transform
