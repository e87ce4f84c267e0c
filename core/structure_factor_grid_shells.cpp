/*
 * Bins, by wave-vector magnitude, the pair products of class densities read from a type-1
 * non-uniform FFT fine grid. One call walks the integer vectors (nx, ny, nz) of half of reciprocal
 * space and maps each vector to its wrapped fine-grid entry. It scales every class's value by the
 * three axis corrections, then adds to that vector's shell each pair's value and square, the
 * number-number value and square, |k| and a count. The shell index is capped at shells - 1, so
 * shells must be at least one.
 */
#include "structure_factor_grid_shells.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane {

namespace {

// C++ % truncates toward zero, so a negative value leaves a negative rest; adding size maps it
// into [0, size). For example, -3 with size 8 gives -3, then 5.
std::int64_t positive_modulo(std::int64_t value, std::int64_t size) {
    const std::int64_t rest = value % size;
    return rest < 0 ? rest + size : rest;
}

}  // namespace

GridShellSums accumulate_grid_shells(const GridShellProblem& problem) {
    const std::size_t classes = problem.grids.size();
    // Unordered pairs with a == b included: 3 classes give 6.
    const std::size_t pairs = classes * (classes + 1) / 2;
    const std::uint64_t shells = problem.shells;
    GridShellSums sums;
    // Zeroed so every shell can be accumulated with += even if no vector reaches it.
    sums.partial_sum.assign(pairs * shells, 0.0);
    sums.partial_squares.assign(pairs * shells, 0.0);
    sums.number_number_sum.assign(shells, 0.0);
    sums.number_number_squares.assign(shells, 0.0);
    sums.magnitude_sum.assign(shells, 0.0);
    sums.vector_counts.assign(shells, 0);

    const auto [size_x, size_y, size_z] = problem.sizes;
    const double* correction_x = problem.corrections[0];
    const double* correction_y = problem.corrections[1];
    const double* correction_z = problem.corrections[2];
    const double not_a_number = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> re(classes), im(classes), values(pairs);
    // Only nx >= 0 is walked. Together with the skip below, this keeps one vector of each pair k,
    // -k and drops k = 0.
    for (std::int64_t nx = 0; nx <= problem.limits[0]; ++nx) {
        const double kx = static_cast<double>(nx) * problem.steps[0];
        // Radius left for (ky, kz) in this plane below k_top; clamped at 0 so sqrt never sees a
        // negative when kx passes k_top.
        const double reach = std::sqrt(std::max(0.0, problem.k_top * problem.k_top - kx * kx));
        // Index bound on y: reach 10 with step 3 truncates to 3, plus 1 to cover the truncated
        // part, then it is capped by limits[1].
        const std::int64_t ry = std::min(problem.limits[1], static_cast<std::int64_t>(reach / problem.steps[1]) + 1);
        const std::int64_t rz = std::min(problem.limits[2], static_cast<std::int64_t>(reach / problem.steps[2]) + 1);
        // Fine-grid x index, fixed for the whole plane: nx 0 with shift 2 and size 8 gives 6.
        const std::int64_t plane = positive_modulo(nx - problem.shift, size_x);
        for (std::int64_t ny = -ry; ny <= ry; ++ny) {
            const double ky = static_cast<double>(ny) * problem.steps[1];
            const std::int64_t fine_y = positive_modulo(ny, size_y);
            // C-order offset of (plane, fine_y, 0); fine_z is added per vector.
            const std::int64_t row = (plane * size_y + fine_y) * size_z;
            for (std::int64_t nz = -rz; nz <= rz; ++nz) {
                // In the nx = 0 plane, keeps only ny > 0, or ny = 0 with nz > 0.
                if (nx == 0 && !(ny > 0 || (ny == 0 && nz > 0))) {
                    continue;
                }
                const double kz = static_cast<double>(nz) * problem.steps[2];
                // The direct sum's expression and order, so a vector on a
                // shell edge falls in the same shell.
                const double magnitude = std::sqrt((kx * kx + ky * ky) + kz * kz);
                // Negated so a NaN magnitude is dropped; k_low is included and k_top excluded.
                if (!(magnitude > 0.0 && magnitude >= problem.k_low && magnitude < problem.k_top)) {
                    continue;
                }
                // With k_low 1, width 0.5 and |k| 2.2, the quotient 2.4 truncates to shell 2. The
                // cap keeps a quotient that rounds up to shells in the last shell.
                const auto shell = std::min(static_cast<std::uint64_t>((magnitude - problem.k_low) / problem.width),
                                            shells - 1);
                const std::int64_t fine_z = positive_modulo(nz, size_z);
                const double correction = correction_y[fine_y] * correction_z[fine_z] * correction_x[plane];
                // The classes' densities summed in class order for the
                // number-number value.
                double everything_re = 0.0, everything_im = 0.0;
                // A null class leaves its re/im slots untouched; they are never read, since every
                // pair with it takes NaN below.
                for (std::size_t a = 0; a < classes; ++a) {
                    if (problem.grids[a] != nullptr) {
                        const std::complex<double> value = problem.grids[a][row + fine_z];
                        re[a] = value.real() * correction;
                        im[a] = value.imag() * correction;
                        everything_re += re[a];
                        everything_im += im[a];
                    }
                }
                std::size_t p = 0;
                for (std::size_t a = 0; a < classes; ++a) {
                    for (std::size_t b = a; b < classes; ++b, ++p) {
                        // A pair involving a class without a grid adds NaN, so its sums become NaN
                        // for every shell that gets a vector.
                        const bool empty = problem.grids[a] == nullptr || problem.grids[b] == nullptr;
                        const double value =
                            empty ? not_a_number : (re[a] * re[b] + im[a] * im[b]) * problem.norms[a * classes + b];
                        values[p] = value;
                        sums.partial_sum[p * shells + shell] += value;
                        sums.partial_squares[p * shells + shell] += value * value;
                    }
                }
                // Squared modulus of the summed densities, divided by the total count.
                const double number_number =
                    (everything_re * everything_re + everything_im * everything_im) / problem.total;
                sums.number_number_sum[shell] += number_number;
                sums.number_number_squares[shell] += number_number * number_number;
                sums.magnitude_sum[shell] += magnitude;
                sums.vector_counts[shell] += 1;
                if (problem.keep_vectors) {
                    sums.vector_indices.insert(sums.vector_indices.end(), {nx, ny, nz});
                    sums.vector_shells.push_back(static_cast<std::int64_t>(shell));
                    // Per-vector records follow the loop order, and each vector's pair values use
                    // the same pair order as the sums.
                    sums.vector_partial.insert(sums.vector_partial.end(), values.begin(), values.end());
                    sums.vector_number_number.push_back(number_number);
                }
            }
        }
    }
    return sums;
}

}  // namespace morvane
