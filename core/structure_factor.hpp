#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "instruction_set.hpp"
#include "mc_domain.hpp"
#include "sphere_configuration.hpp"

namespace morvane {

// Which wave vectors enter the shell averages and how the work is run.
struct StructureFactorOptions {
    double k_min = 0.0;                           // 1/m, included
    double k_max = 0.0;                           // 1/m, excluded
    std::uint64_t number_of_shells = 0;           // equal widths on [k_min, k_max)
    std::uint64_t maximum_vectors_per_shell = 0;  // 0: every vector
    std::uint64_t random_seed = 0;                // for the per-shell sample
    std::uint64_t threads = 0;                    // 0: every core
    bool keep_vectors = false;                    // also return every vector's values
};

// Shell averages of the partial structure factors in the Ashcroft-Langreth
// normalisation, S_ab(k) = Re(rho_a(k) conj(rho_b(k))) / sqrt(N_a N_b) with
// rho_a(k) = sum over the spheres of class a of exp(i k.r), and of the
// number-number structure factor |sum_a rho_a(k)|^2 / N.
//
// Per class pair arrays are flat, (a * classes + b) * shells + s.
struct StructureFactorResult {
    std::uint64_t number_of_classes = 0;
    std::uint64_t number_of_shells = 0;
    std::vector<std::uint64_t> class_counts;  // N_a
    std::vector<double> shell_centers;        // 1/m
    std::vector<double> mean_wavenumber;      // mean |k| of a shell's vectors; NaN when empty
    // Independent vectors averaged per shell: k and -k give the same value
    // and count once.
    std::vector<std::uint64_t> vector_counts;
    std::vector<double> partial;                 // NaN in an empty shell or for an empty class
    std::vector<double> partial_standard_error;  // spread of the vectors / sqrt(count); NaN below two
    std::vector<double> number_number;
    std::vector<double> number_number_standard_error;
    // With keep_vectors: the integer indices (n_x, n_y, n_z) of every vector
    // used (three per vector, k = 2 pi n / L per axis), its shell, its
    // partials (classes * classes per vector) and its number-number value.
    std::vector<std::int64_t> vector_indices;
    std::vector<std::uint64_t> vector_shells;
    std::vector<double> vector_partial;
    std::vector<double> vector_number_number;
};

// Checks the arguments (invalid-argument errors) and computes the shell
// averages over the wave vectors of the periodic box, k = 2 pi (n_x / L_x,
// n_y / L_y, n_z / L_z), with k_min <= |k| < k_max and k != 0. Each vector's
// sums run over the spheres in a fixed order and the shells are reduced in a
// fixed order, so the result does not depend on the number of threads. The
// calling thread polls the installed interrupt check after each piece of work
// it does; whatever the check throws ends the calculation once the worker
// threads have stopped.
StructureFactorResult compute_structure_factor(const MCDomain& domain, const SphereConfiguration& configuration,
                                               std::uint64_t number_of_classes, const StructureFactorOptions& options);

namespace structure_factor_kernel {

// Code paths of the inner loop; all give identical bits (the same IEEE
// operations in the same order).
using morvane::fastest_available_instruction_set;
using morvane::instruction_set_available;
using morvane::InstructionSet;

// One term of a density: accumulated += factor * phase as four fused
// multiply-adds in this order. Every path adds its terms with exactly this
// sequence (the vector loops lane by lane), so all give the same bits.
inline void accumulate_term(double factor_re, double factor_im, double phase_re, double phase_im,
                            double& accumulated_re, double& accumulated_im) {
    accumulated_re = std::fma(factor_re, phase_re, accumulated_re);
    accumulated_re = std::fma(-factor_im, phase_im, accumulated_re);
    accumulated_im = std::fma(factor_re, phase_im, accumulated_im);
    accumulated_im = std::fma(factor_im, phase_re, accumulated_im);
}

// For nz in [lo, hi): accumulated[nz] += factor[j] * phase_z[j][nz] for the
// particles j in ascending order, one particle at a time.
// phase_z rows are `stride` apart; lo and hi index into a row.
void accumulate_row(InstructionSet instruction_set, std::size_t particles, const double* factor_re,
                    const double* factor_im, const double* phase_re, const double* phase_im, std::size_t stride,
                    std::size_t lo, std::size_t hi, double* accumulated_re, double* accumulated_im);

}  // namespace structure_factor_kernel
}  // namespace morvane
