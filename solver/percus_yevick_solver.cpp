/*
 * Solves the Percus-Yevick closure for an additive hard-sphere mixture. Each constructor validates
 * and stores the densities and radii, plus either an explicit wavenumber grid or the settings for
 * an automatic one. compute() runs a fixed pipeline: epsilons, then the A_i, B_i and D_ij
 * parameters, then the density-weighted C(k), then H(k) from (I - C) H = C by LU at each
 * wavenumber, then h(r) by a radial inverse transform, then g(r). In automatic mode it first
 * builds a grid from the distances and hands the work to a temporary explicit-grid solver.
 */
#include "percus_yevick_solver.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <utility>

#include "flat_layout.hpp"
#include "interrupt_poll.hpp"
#include "number_format.hpp"
#include "radial_transform_kernel.hpp"
#include "resource_ceilings.hpp"

namespace morvane {

namespace {

// pi / 6 scales every epsilon and the C prefactor; 1 / (2 pi^2) is the prefactor of the inverse
// radial transform.
constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
constexpr double pi_over_six = 0.5235987755982988;
constexpr double one_over_two_pi_squared = 0.05066059182116889;
// At or below this |x| = k R_i, s and t take their limits as x goes to 0 instead of dividing by a
// vanishing x. sin x / x tends to 1, so s = sigma^2, and 3 (sin x / x^3 - cos x / x^2) tends to 1,
// so t = sigma^3.
constexpr double small_argument = 1e-12;
// Used only by radial_grid_warning; the automatic constructor enforces the same value of 8 on its
// integer argument.
constexpr double minimum_samples_per_oscillation = 8.0;
// Largest automatic point count: beyond 2^53 the grid indices l stop being
// exact doubles, and long before that the grid cannot be allocated.
constexpr double maximum_automatic_intervals = 9007199254740992.0;

bool is_finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

bool is_finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

// Rejects an empty mixture. Because equal lengths are also enforced, radii is non-empty too, which
// min_element on radii later relies on.
void check_common(const std::vector<double>& densities, const std::vector<double>& radii) {
    if (densities.empty()) {
        throw std::invalid_argument("densities must not be empty.");
    }
    if (densities.size() != radii.size()) {
        throw std::invalid_argument("densities and radii must have the same length.");
    }
}

void check_radii(const std::vector<double>& radii) {
    if (!std::all_of(radii.begin(), radii.end(), is_finite_positive)) {
        throw std::invalid_argument("radii must be positive and finite.");
    }
}

void check_densities(const std::vector<double>& densities, const char* message) {
    if (!std::all_of(densities.begin(), densities.end(), is_finite_non_negative)) {
        throw std::invalid_argument(message);
    }
}

// Every formula divides by c = 1 - e3. Only c = 0 and non-finite c are rejected; at(3) throws
// std::out_of_range when fewer than four epsilons are passed.
double denominator_from(const std::vector<double>& epsilons) {
    const double c = 1.0 - epsilons.at(3);
    if (c == 0.0 || !std::isfinite(c)) {
        throw std::invalid_argument("Invalid (1 - e3) denominator.");
    }
    return c;
}

}  // namespace

PercusYevickSolver::PercusYevickSolver(std::vector<double> densities_in, std::vector<double> radii_in,
                                       std::vector<double> wavenumber_in)
    : densities(std::move(densities_in)),
      radii(std::move(radii_in)),
      wavenumber(std::move(wavenumber_in)),
      automatic_wavenumber(false),
      radial_resolution(0.0),
      samples_per_oscillation(12) {
    // The order of checks decides which error a caller sees first when several inputs are bad:
    // lengths, empty grid, radii, densities, then grid values and order.
    check_common(densities, radii);
    if (wavenumber.empty()) {
        throw std::invalid_argument("wavenumber must not be empty.");
    }
    check_radii(radii);
    check_densities(densities, "densities must be non negative and finite.");
    if (!std::all_of(wavenumber.begin(), wavenumber.end(), is_finite_non_negative)) {
        throw std::invalid_argument("wavenumber must be non-negative and finite.");
    }
    // Written as !(a > b), so equal neighbours are rejected too; a single-point grid passes.
    for (std::size_t l = 1; l < wavenumber.size(); ++l) {
        if (!(wavenumber[l] > wavenumber[l - 1])) {
            throw std::invalid_argument("wavenumber must be strictly increasing.");
        }
    }
}

// Stores no grid. wavenumber stays empty here, so compute_Cpy and radial_grid_warning called on
// this object see m = 0.
PercusYevickSolver::PercusYevickSolver(std::vector<double> densities_in, std::vector<double> radii_in,
                                       double radial_resolution_in, std::int32_t samples_per_oscillation_in)
    : densities(std::move(densities_in)),
      radii(std::move(radii_in)),
      wavenumber(),
      automatic_wavenumber(true),
      radial_resolution(radial_resolution_in),
      samples_per_oscillation(samples_per_oscillation_in) {
    check_common(densities, radii);
    // !(x >= 0) rejects negatives and NaN while 0 passes as the request for the default. An
    // infinite value passes here but later gives k_max = 0, which the grid builder rejects.
    if (!(radial_resolution >= 0.0)) {
        throw std::invalid_argument("radial_resolution must be positive.");
    }
    if (samples_per_oscillation < 8) {
        throw std::invalid_argument("samples_per_oscillation must be at least 8.");
    }
    check_radii(radii);
    check_densities(densities, "densities must be non-negative and finite.");
}

// Example: a single species of radius R and density rho gives e3 = (pi / 6) rho (2R)^3, its
// packing fraction; order 0 uses pow(sigma, 0) = 1, so e0 = (pi / 6) rho.
std::vector<double> PercusYevickSolver::compute_epsilons() const {
    std::vector<double> epsilons(4, 0.0);
    for (int order = 0; order < 4; ++order) {
        double sum = 0.0;
        for (std::size_t i = 0; i < densities.size(); ++i) {
            const double sigma = 2.0 * radii[i];
            sum += densities[i] * std::pow(sigma, static_cast<double>(order));
        }
        epsilons[order] = pi_over_six * sum;
    }
    return epsilons;
}

void PercusYevickSolver::compute_parameters(const std::vector<double>& epsilons, std::vector<double>& R_ij,
                                            std::vector<double>& S_ij, std::vector<double>& A_i,
                                            std::vector<double>& B_i, std::vector<double>& D_ij) const {
    // R_ij and S_ij are resized before the denominator check, so they already hold n * n entries
    // if it throws.
    const std::size_t n = radii.size();
    R_ij.resize(n * n);
    S_ij.resize(n * n);
    const double c = denominator_from(epsilons);
    const double e2 = epsilons[2];
    A_i.resize(n);
    B_i.resize(n);
    D_ij.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            R_ij[i * n + j] = radii[i] + radii[j];
            S_ij[i * n + j] = radii[j] - radii[i];
        }
    }
    const double c_squared = c * c;
    for (std::size_t i = 0; i < n; ++i) {
        const double R = radii[i];
        A_i[i] = (c + 6.0 * e2 * R) / c_squared;
        B_i[i] = -6.0 * e2 * (R * R) / c_squared;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double R = R_ij[i * n + j];
            // D_ij uses A and B of the row species i only, so D is generally not symmetric.
            // Example: e2 = 0 and e3 = 0 give c = 1, A_i = 1, B_i = 0 and D_ij = -(R_i + R_j)^2 /
            // 2.
            D_ij[i * n + j] = -0.5 * A_i[i] * (R * R) - B_i[i] * R;
        }
    }
}

// Reads the member grid, so on an automatic-mode object m is 0 and an empty vector comes back
// after the denominator check. The per-species tables cost O(n m) and the pair loop O(n^2 m).
std::vector<double> PercusYevickSolver::compute_Cpy(const std::vector<double>& epsilons) const {
    const double c = denominator_from(epsilons);
    const double e0 = epsilons[0];
    const double e1 = epsilons[1];
    const double e2 = epsilons[2];
    const std::size_t n = radii.size();
    const std::size_t m = wavenumber.size();

    // For each species and wavenumber, built once and shared by every pair: s_i,
    // t_i, y_i and cos(x_i), at index i * m + l.
    std::vector<double> s(n * m);
    std::vector<double> t(n * m);
    std::vector<double> y(n * m);
    std::vector<double> cosine(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        const double sigma = 2.0 * radii[i];
        const double sigma_squared = sigma * sigma;
        const double sigma_cubed = sigma * sigma * sigma;
        for (std::size_t l = 0; l < m; ++l) {
            // x uses the radius, not the diameter sigma = 2 R_i.
            const double x = wavenumber[l] * radii[i];
            // One evaluation of exp(i x) gives both. Whether glibc's cexp runs
            // or the compiler turns exp(0 + i x) into a sincos call, the pair
            // comes from sincos, which returns exactly what sin and cos return
            // (cexp then scales by exp(0) = 1, which is exact). The values are
            // therefore bit for bit those of std::cos and std::sin, as a test
            // checks.
            const std::complex<double> phase = std::exp(std::complex<double>(0.0, x));
            const double cos_x = phase.real();
            const double sin_x = phase.imag();
            double s_value;
            double t_value;
            if (std::fabs(x) <= small_argument) {
                s_value = sigma_squared;
                t_value = sigma_cubed;
            } else {
                s_value = sigma_squared * sin_x / x;
                t_value = 3.0 * sigma_cubed * (sin_x / (x * x * x) - cos_x / (x * x));
            }
            const std::size_t index = i * m + l;
            s[index] = s_value;
            t[index] = t_value;
            cosine[index] = cos_x;
            // y_i gathers every species-i term that multiplies t_j in the pair bracket.
            y[index] = x * sin_x + cos_x + 3.0 * e2 * sigma * cos_x / c + 3.0 * e1 * s_value / c +
                       9.0 * (e2 * e2) * s_value / (c * c);
        }
    }
    // q depends only on k, so one value per wavenumber serves every pair.
    std::vector<double> q(m);
    for (std::size_t l = 0; l < m; ++l) {
        const double k = wavenumber[l];
        q[l] = (k * k) * e2 / (4.0 * c) + e0 / c + 6.0 * e1 * e2 / (c * c) + 9.0 * (e2 * e2 * e2) / (c * c * c);
    }

    std::vector<double> C(n * n * m);
    for (std::size_t i = 0; i < n; ++i) {
        const double sigma_i = 2.0 * radii[i];
        for (std::size_t j = 0; j < n; ++j) {
            const double sigma_j = 2.0 * radii[j];
            // The sqrt(rho_i rho_j) weighting gives a species of zero density a zero row and
            // column of C. The bracket is unchanged when i and j swap, so C_ij = C_ji.
            const double prefactor = -pi_over_six * std::sqrt(densities[i] * densities[j]) / c;
            const double* s_i = &s[i * m];
            const double* s_j = &s[j * m];
            const double* t_i = &t[i * m];
            const double* t_j = &t[j * m];
            const double* y_i = &y[i * m];
            const double* y_j = &y[j * m];
            const double* cos_i = &cosine[i * m];
            const double* cos_j = &cosine[j * m];
            double* out = &C[(i * n + j) * m];
            for (std::size_t l = 0; l < m; ++l) {
                const double bracket = t_i[l] * t_j[l] * q[l] + t_j[l] * y_i[l] + t_i[l] * y_j[l] +
                                       3.0 * sigma_j * s_i[l] * cos_j[l] + 3.0 * sigma_i * s_j[l] * cos_i[l] +
                                       9.0 * e2 * s_i[l] * s_j[l] / c;
                out[l] = prefactor * bracket;
            }
        }
    }
    return C;
}

std::vector<double> PercusYevickSolver::automatic_wavenumber_grid(const std::vector<double>& distances) const {
    const double r_max = *std::max_element(distances.begin(), distances.end());
    // An all-zero distance list would make delta_k_target infinite and leave no scale for the
    // spacing.
    if (!(r_max > 0.0)) {
        throw std::invalid_argument("automatic wavenumber selection requires at least one positive distance.");
    }
    const double r_min = *std::min_element(radii.begin(), radii.end());
    // Example: radii of 1 and 2 nm with radial_resolution 0 give delta_r = 0.05 nm.
    const double delta_r = radial_resolution > 0.0 ? radial_resolution : r_min / 20.0;
    // The order below is fixed: the point count, and with it every result,
    // depends on the rounding of each step (radii of 1 and 2 nm and distances
    // up to 5 nm give a quotient just above 600, so 601 intervals).
    const double k_max = pi / delta_r;
    const double samples_times_r_max = static_cast<double>(samples_per_oscillation) * r_max;
    const double delta_k_target = two_pi / samples_times_r_max;
    // Algebraically, quotient = samples_per_oscillation * r_max / (2 delta_r). With 12 samples,
    // r_max = 5 nm and delta_r = 0.05 nm it is about 600. Rounding the count up keeps the spacing
    // k_max / N at or below the target.
    const double quotient = k_max / delta_k_target;
    // !(q <= limit) also catches NaN and infinity, and keeps the conversion to an integer below
    // within range.
    if (!(quotient <= maximum_automatic_intervals)) {
        throw std::length_error("automatic wavenumber grid is too large.");
    }
    const auto intervals = static_cast<std::uint64_t>(std::ceil(quotient));
    // ceil gives 0 only when quotient is exactly 0, which happens when k_max is 0, as with an
    // infinite radial_resolution.
    if (intervals == 0) {
        throw std::invalid_argument("radial_resolution is too large for an automatic wavenumber grid.");
    }
    const std::uint64_t ceiling = resource_ceilings().automatic_wavenumber_points;
    // intervals >= ceiling means intervals + 1 points would exceed the ceiling, so a grid of
    // exactly ceiling points is still allowed.
    if (intervals >= ceiling) {
        throw std::length_error("the automatic wavenumber grid would have " + std::to_string(intervals + 1) +
                                " points, more than the ceiling of " + std::to_string(ceiling) +
                                "; coarsen radial_resolution, pass an explicit wavenumber grid, or raise "
                                "PercusYevickSolver.maximum_automatic_wavenumber_points.");
    }
    const double count = static_cast<double>(intervals);
    std::vector<double> grid(static_cast<std::size_t>(intervals) + 1);
    for (std::size_t l = 0; l < grid.size(); ++l) {
        grid[l] = static_cast<double>(l) * k_max / count;
    }
    return grid;
}

PercusYevickResult PercusYevickSolver::compute(std::vector<double> distances) const {
    if (distances.empty()) {
        throw std::invalid_argument("distances must not be empty.");
    }
    if (!std::all_of(distances.begin(), distances.end(), is_finite_non_negative)) {
        throw std::invalid_argument("distances must be non negative and finite.");
    }
    if (automatic_wavenumber) {
        // The temporary solver re-runs the explicit constructor's checks on the built grid, which
        // starts at 0 and has at least two points. Its compute() takes the explicit branch, so
        // this goes only one level deep.
        const PercusYevickSolver explicit_solver(densities, radii, automatic_wavenumber_grid(distances));
        return explicit_solver.compute(std::move(distances));
    }

    const std::size_t n = radii.size();
    PercusYevickResult result;
    // distances is moved into the result, so n_r must be read from result.distances rather than
    // from the parameter.
    result.radii = radii;
    result.densities = densities;
    result.wavenumber = wavenumber;
    result.distances = std::move(distances);
    result.n_species = n;
    result.n_wavenumber = wavenumber.size();
    result.n_r = result.distances.size();

    // Order matters: epsilons feed the parameters and C, C feeds H, H gives h, and g needs both h
    // and the contact distances R_ij.
    result.epsilons = compute_epsilons();
    compute_parameters(result.epsilons, result.R_ij, result.S_ij, result.A_i, result.B_i, result.D_ij);
    result.Cpy = compute_Cpy(result.epsilons);
    // Throws if I - C is singular at any wavenumber, so no partial result is returned.
    result.H = solve_H_from_C_batch(result.Cpy, n, wavenumber.size());
    result.h = radial_fourier_h_from_H(result.H, result.distances, wavenumber, densities, n);

    const std::size_t n_r = result.distances.size();
    result.g.resize(result.h.size());
    for (std::size_t pair = 0; pair < n * n; ++pair) {
        const double contact = result.R_ij[pair];
        for (std::size_t p = 0; p < n_r; ++p) {
            const std::size_t index = pair * n_r + p;
            // Inside contact (r < R_i + R_j), g is set to 0 whatever h says; at exactly contact
            // and beyond, g = 1 + h.
            result.g[index] = result.distances[p] < contact ? 0.0 : result.h[index] + 1.0;
        }
    }
    return result;
}

std::optional<std::string> PercusYevickSolver::radial_grid_warning(const std::vector<double>& distances) const {
    // Returns nothing in automatic mode, where the stored grid is empty, and for a single-point
    // grid, which has no spacing.
    if (wavenumber.size() < 2 || distances.empty()) {
        return std::nullopt;
    }
    double r_max = distances[0];
    for (const double r : distances) {
        if (r > r_max) {
            r_max = r;
        }
    }
    if (!(r_max > 0.0)) {
        return std::nullopt;
    }
    double delta_k_max = wavenumber[1] - wavenumber[0];
    for (std::size_t l = 2; l < wavenumber.size(); ++l) {
        const double delta_k = wavenumber[l] - wavenumber[l - 1];
        if (delta_k > delta_k_max) {
            delta_k_max = delta_k;
        }
    }
    // The widest gap on a non-uniform grid sets the estimate. Example: r_max * delta_k_max = 1
    // gives 2 pi, about 6.28 samples, below 8, so the warning is returned.
    const double samples = two_pi / (r_max * delta_k_max);
    if (samples >= minimum_samples_per_oscillation) {
        return std::nullopt;
    }
    return "The wavenumber grid is likely too coarse for distances up to " + format_general(r_max, 6) +
           " m: it provides " + format_general(samples, 6) +
           " samples per sinc-kernel oscillation (recommended: at least " +
           format_general(minimum_samples_per_oscillation, 6) +
           "). Increase the number of wavenumber points or reduce the maximum wavenumber.";
}

// Per wavenumber, forms A = I - C and B = C, factors A in place by Gaussian elimination with
// partial pivoting, then solves for all n columns of B at once, leaving H = (I - C)^-1 C. Example
// with n = 1: C = 0.5 gives A = 0.5, B = 0.5 and H = 1.
std::vector<double> PercusYevickSolver::solve_H_from_C_batch(const std::vector<double>& C, std::size_t n_species,
                                                             std::size_t n_wavenumber) {
    // Rejects any C whose length is not n * n * m, including sizes whose product overflows size_t.
    if (!holds_pair_blocks(C, n_species, n_wavenumber)) {
        throw std::invalid_argument("C has an invalid size.");
    }
    const std::size_t n = n_species;
    const std::size_t m = n_wavenumber;
    std::vector<double> H(n * n * m, 0.0);
    std::vector<double> A(n * n);
    std::vector<double> B(n * n);
    // The solver keeps nothing from an abandoned computation; a unit is one
    // multiply-add of the elimination.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 21);
    for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const double value = C[(i * n + j) * m + l];
                A[i * n + j] = (i == j ? 1.0 : 0.0) - value;
                B[i * n + j] = value;
            }
        }
        for (std::size_t column = 0; column < n; ++column) {
            // Topmost row wins among equal magnitudes: a later row replaces the
            // candidate only when strictly larger.
            std::size_t pivot = column;
            double largest = std::fabs(A[column * n + column]);
            for (std::size_t row = column + 1; row < n; ++row) {
                const double magnitude = std::fabs(A[row * n + column]);
                if (magnitude > largest) {
                    largest = magnitude;
                    pivot = row;
                }
            }
            // !(x > 0) also stops on a NaN column; a singular matrix at one wavenumber aborts the
            // whole batch.
            if (!(largest > 0.0)) {
                throw std::invalid_argument("Singular matrix in LU solve.");
            }
            if (pivot != column) {
                // Whole rows are swapped, including multipliers already stored left of the
                // diagonal, so L follows the permutation; B gets the same swap so it stays the
                // permuted right-hand side.
                std::swap_ranges(A.begin() + column * n, A.begin() + (column + 1) * n, A.begin() + pivot * n);
                std::swap_ranges(B.begin() + column * n, B.begin() + (column + 1) * n, B.begin() + pivot * n);
            }
            for (std::size_t row = column + 1; row < n; ++row) {
                const double factor = A[row * n + column] / A[column * n + column];
                // The multiplier is stored where the eliminated zero would go, so A ends up
                // holding L below the diagonal (with an implied unit diagonal) and U on and above
                // it.
                A[row * n + column] = factor;
                for (std::size_t col = column + 1; col < n; ++col) {
                    A[row * n + col] -= factor * A[column * n + col];
                }
            }
        }
        // Forward substitution with the unit-diagonal L, so row 0 needs no change.
        for (std::size_t row = 1; row < n; ++row) {
            for (std::size_t col = 0; col < n; ++col) {
                for (std::size_t w = 0; w < row; ++w) {
                    B[row * n + col] -= A[row * n + w] * B[w * n + col];
                }
            }
        }
        // row-- > 0 counts an unsigned row down from n - 1 to 0. The divisor U_rr is non-zero: it
        // passed the pivot check, and later steps neither modify nor swap row r.
        for (std::size_t row = n; row-- > 0;) {
            for (std::size_t col = 0; col < n; ++col) {
                for (std::size_t w = row + 1; w < n; ++w) {
                    B[row * n + col] -= A[row * n + w] * B[w * n + col];
                }
                B[row * n + col] /= A[row * n + row];
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                H[(i * n + j) * m + l] = B[i * n + j];
            }
        }
        // Reports n^3 units per wavenumber as the count of elimination multiply-adds.
        interrupt_poll.completed(n * n * n);
    }
    return H;
}

// Trapezoid rule over a possibly non-uniform grid, carrying the previous integrand so each sinc
// value is evaluated once per pair and distance. A single-point grid gives an integral of 0.
std::vector<double> PercusYevickSolver::radial_fourier_h_from_H_reference(const std::vector<double>& H,
                                                                          const std::vector<double>& distances,
                                                                          const std::vector<double>& wavenumber,
                                                                          const std::vector<double>& densities,
                                                                          std::size_t n_species) {
    const std::vector<double> weights = radial_transform::pair_weights(H, wavenumber, densities, n_species);
    const std::size_t m = wavenumber.size();
    const std::size_t n_r = distances.size();
    std::vector<double> h(n_species * n_species * n_r, 0.0);
    for (std::size_t pair = 0; pair < n_species * n_species; ++pair) {
        const double w = weights[pair];
        // A pair with zero weight is skipped and keeps h = 0, which also avoids the division by w
        // below.
        if (w == 0.0) {
            continue;
        }
        const double* H_pair = &H[pair * m];
        for (std::size_t p = 0; p < n_r; ++p) {
            const double r = distances[p];
            const double k_first = wavenumber[0];
            double previous = (k_first * k_first) * H_pair[0] * radial_transform::sinc_kernel(k_first, r);
            double integral = 0.0;
            for (std::size_t l = 1; l < m; ++l) {
                const double k = wavenumber[l];
                const double f = (k * k) * H_pair[l] * radial_transform::sinc_kernel(k, r);
                integral += 0.5 * (k - wavenumber[l - 1]) * (previous + f);
                previous = f;
            }
            h[pair * n_r + p] = (integral / w) * one_over_two_pi_squared;
        }
    }
    return h;
}

std::vector<double> PercusYevickSolver::radial_fourier_h_from_H(const std::vector<double>& H,
                                                                const std::vector<double>& distances,
                                                                const std::vector<double>& wavenumber,
                                                                const std::vector<double>& densities,
                                                                std::size_t n_species) {
    // The instruction set is chosen on each call; the arguments and result layout match those of
    // the reference form.
    return radial_transform::transform(H, distances, wavenumber, densities, n_species,
                                       radial_transform::fastest_available_instruction_set());
}

}  // namespace morvane
