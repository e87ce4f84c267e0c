/*
 * Tests a Percus–Yevick solver for hard-sphere mixtures, built either on an explicit wavenumber
 * grid or in automatic mode, which picks the grid from a radial resolution and a
 * samples-per-oscillation count. The tests cover, in order: constructor validation; the epsilon
 * moments and pair tables; the closure C(k); the batched solve of (I - C) H = C at each
 * wavenumber; and the transform of H(k) to h(r). The transform has a fast form and a per-pair form
 * that must agree bit for bit. compute() chains these steps and adds g, and radial_grid_warning
 * checks for a coarse grid. Pair data are flat and pair-major, index (i * n + j) * m + l, with the
 * wavenumber varying fastest. The helpers compare bits, capture invalid_argument messages and
 * build uniform grids.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "percus_yevick_solver.hpp"
#include "radial_transform_kernel.hpp"

namespace morvane {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const double pi = 3.141592653589793;

using Vector = std::vector<double>;

// Bit-for-bit equality (distinguishes -0.0 from 0.0 and compares NaNs).
::testing::AssertionResult bit_identical(const Vector& a, const Vector& b) {
    // A size mismatch returns before the loop, so the element loop never indexes past the shorter
    // vector.
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (std::memcmp(&a[index], &b[index], sizeof(double)) != 0) {
            return ::testing::AssertionFailure() << "element " << index << ": " << a[index] << " vs " << b[index];
        }
    }
    return ::testing::AssertionSuccess();
}

// Runs the callable and returns the what() text of any std::invalid_argument it throws. Any other
// exception escapes and fails the test. A call that throws nothing returns a sentinel string,
// which never equals an expected message.
template <typename Function>
std::string invalid_argument_message(Function&& function) {
    try {
        function();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "<no invalid_argument thrown>";
}

// Evenly spaced points from 0 to k_max inclusive; uniform_grid(40.0, 201) has spacing 0.2. points
// must be at least 2, because points - 1 is the divisor.
Vector uniform_grid(double k_max, std::size_t points) {
    Vector grid(points);
    for (std::size_t l = 0; l < points; ++l) {
        grid[l] = static_cast<double>(l) * k_max / static_cast<double>(points - 1);
    }
    return grid;
}

// One species of radius 0.5 (diameter 1) at packing fraction eta.
Vector one_species_density(double eta) { return {eta / 0.5235987755982988}; }

// One table row: name becomes the test-name suffix, the three vectors go to the explicit-grid
// constructor, and message is the exact text expected.
struct ExplicitCase {
    const char* name;
    Vector densities;
    Vector radii;
    Vector wavenumber;
    const char* message;
};

class ExplicitConstructorRejects : public ::testing::TestWithParam<ExplicitCase> {};

// Only the first failing check's message is compared, so rows with several bad inputs fix the
// check order. A length mismatch is reported before bad values, an empty grid before a bad radius,
// and a bad density before a bad grid.
TEST_P(ExplicitConstructorRejects, WithTheFirstFailingMessage) {
    const ExplicitCase& c = GetParam();
    // The temporary is built only to trigger the constructor's checks.
    EXPECT_EQ(invalid_argument_message([&] { PercusYevickSolver(c.densities, c.radii, c.wavenumber); }), c.message);
}

// Each instance is named by its row's name field. The density text here, "non negative", has no
// hyphen, unlike the automatic constructor's, and each table fixes its own spelling.
INSTANTIATE_TEST_SUITE_P(
    Table, ExplicitConstructorRejects,
    ::testing::Values(
        ExplicitCase{"EmptyDensities", {}, {}, {}, "densities must not be empty."},
        ExplicitCase{"LengthBeforeBadValues", {1, 2}, {-1}, {}, "densities and radii must have the same length."},
        ExplicitCase{"EmptyGridBeforeBadRadius", {1}, {-1}, {}, "wavenumber must not be empty."},
        ExplicitCase{"ZeroRadius", {1}, {0}, {1}, "radii must be positive and finite."},
        ExplicitCase{"NaNRadius", {1, 1}, {1, nan}, {1}, "radii must be positive and finite."},
        ExplicitCase{"InfiniteRadius", {1}, {inf}, {1}, "radii must be positive and finite."},
        ExplicitCase{"NegativeDensityBeforeBadGrid", {-1}, {1}, {2, 1}, "densities must be non negative and finite."},
        ExplicitCase{"NaNDensity", {nan}, {1}, {1}, "densities must be non negative and finite."},
        ExplicitCase{"InfiniteDensity", {inf}, {1}, {1}, "densities must be non negative and finite."},
        ExplicitCase{"NegativeWavenumber", {1}, {1}, {-1, 2}, "wavenumber must be non-negative and finite."},
        ExplicitCase{"InfiniteWavenumber", {1}, {1}, {0, inf}, "wavenumber must be non-negative and finite."},
        ExplicitCase{"RepeatedWavenumber", {1}, {1}, {0, 1, 1}, "wavenumber must be strictly increasing."},
        ExplicitCase{"DecreasingWavenumber", {1}, {1}, {2, 1}, "wavenumber must be strictly increasing."}),
    [](const auto& info) { return std::string(info.param.name); });

// Same as ExplicitCase, but the row feeds the constructor that chooses its grid from
// radial_resolution and samples_per_oscillation.
struct AutomaticCase {
    const char* name;
    Vector densities;
    Vector radii;
    double radial_resolution;
    std::int32_t samples_per_oscillation;
    const char* message;
};

class AutomaticConstructorRejects : public ::testing::TestWithParam<AutomaticCase> {};

// The rows fix this order: emptiness, lengths, resolution, samples, radii, densities. A resolution
// of 0 passes, which is why later rows use it, while NaN fails the positivity check. 7 samples
// fail and 8 pass.
TEST_P(AutomaticConstructorRejects, WithTheFirstFailingMessage) {
    const AutomaticCase& c = GetParam();
    EXPECT_EQ(invalid_argument_message(
                  [&] { PercusYevickSolver(c.densities, c.radii, c.radial_resolution, c.samples_per_oscillation); }),
              c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutomaticConstructorRejects,
    ::testing::Values(
        AutomaticCase{"EmptyDensities", {}, {}, -1, 1, "densities must not be empty."},
        AutomaticCase{"LengthBeforeBadValues", {1, 2}, {1}, -1, 1, "densities and radii must have the same length."},
        AutomaticCase{"NegativeResolution", {1}, {1}, -1, 12, "radial_resolution must be positive."},
        AutomaticCase{"NaNResolution", {1}, {1}, nan, 12, "radial_resolution must be positive."},
        AutomaticCase{"ResolutionBeforeSamples", {1}, {-1}, -1, 7, "radial_resolution must be positive."},
        AutomaticCase{"SevenSamples", {1}, {1}, 0, 7, "samples_per_oscillation must be at least 8."},
        AutomaticCase{"SamplesBeforeBadRadius", {-1}, {0}, 0, 7, "samples_per_oscillation must be at least 8."},
        AutomaticCase{"ZeroRadius", {1}, {0}, 0, 8, "radii must be positive and finite."},
        AutomaticCase{"RadiusBeforeDensity", {-1}, {nan}, 0, 8, "radii must be positive and finite."},
        AutomaticCase{"NegativeDensity", {-1}, {1}, 0, 8, "densities must be non-negative and finite."},
        AutomaticCase{"InfiniteDensity", {inf}, {1}, 0, 8, "densities must be non-negative and finite."}),
    [](const auto& info) { return std::string(info.param.name); });

// Construction accepts a zero density, a one-point grid, resolution 0 with exactly 8 samples, and
// an infinite resolution. The one-point grid and the infinite resolution are rejected only later,
// by compute, as the compute tests show.
TEST(PercusYevickSolverConstruction, AcceptsBoundaryValues) {
    EXPECT_FALSE(PercusYevickSolver({0.0}, {1.0}, Vector{0.0}).uses_automatic_wavenumber());
    EXPECT_TRUE(PercusYevickSolver({0.0}, {1.0}, 0.0, 8).uses_automatic_wavenumber());
    EXPECT_NO_THROW(PercusYevickSolver({1.0}, {1.0}, inf, 12));
}

// Worked number: (pi / 6) * (1.8 / pi) = 0.3, and with diameter 1 each power of sigma is 1, so all
// four moments equal 0.3.
TEST(PercusYevickParameters, OneSpeciesMoments) {
    const PercusYevickSolver solver({1.8 / pi}, {0.5}, Vector{0.0, 1.0});
    const Vector epsilons = solver.compute_epsilons();
    ASSERT_EQ(epsilons.size(), 4u);
    for (const double e : epsilons) {
        EXPECT_NEAR(e, 0.3, 1e-15);  // sigma = 1, so every moment is the packing fraction
    }
}

// R, S and D are flat n-by-n tables indexed i * 3 + j, while A_i and B_i hold one value per
// species. The checks pin R_ii = 2 r_i, a symmetric R, and S_ij = r_j - r_i, so S is antisymmetric
// with a zero diagonal; for example, S_02 = 2.0 - 0.5 = 1.5.
TEST(PercusYevickParameters, PairTablesOfAThreeSpeciesMixture) {
    const Vector radii = {0.5, 1.25, 2.0};
    const PercusYevickSolver solver({0.01, 0.02, 0.005}, radii, Vector{0.0, 1.0});
    Vector R_ij, S_ij, A_i, B_i, D_ij;
    solver.compute_parameters(solver.compute_epsilons(), R_ij, S_ij, A_i, B_i, D_ij);
    ASSERT_EQ(R_ij.size(), 9u);
    ASSERT_EQ(A_i.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(R_ij[i * 3 + i], 2.0 * radii[i]);
        EXPECT_EQ(S_ij[i * 3 + i], 0.0);
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(R_ij[i * 3 + j], R_ij[j * 3 + i]);
            EXPECT_EQ(S_ij[i * 3 + j], -S_ij[j * 3 + i]);
            EXPECT_EQ(S_ij[i * 3 + j], radii[j] - radii[i]);
        }
    }
    // D takes A and B of the row species, so it is not symmetric.
    EXPECT_NE(D_ij[0 * 3 + 2], D_ij[2 * 3 + 0]);
}

// With no particles every moment is 0, which gives A = 1, B = 0 and D_ij = -R_ij^2 / 2. For
// example, R_00 = 2 gives D_00 = -2, and the closure C is exactly 0 at every grid point for every
// pair.
TEST(PercusYevickParameters, AllDensitiesZero) {
    const Vector radii = {1.0, 3.0};
    const PercusYevickSolver solver({0.0, 0.0}, radii, Vector{0.0, 0.5, 2.0});
    const Vector epsilons = solver.compute_epsilons();
    EXPECT_EQ(epsilons, Vector(4, 0.0));
    Vector R_ij, S_ij, A_i, B_i, D_ij;
    solver.compute_parameters(epsilons, R_ij, S_ij, A_i, B_i, D_ij);
    EXPECT_EQ(A_i, Vector(2, 1.0));
    EXPECT_EQ(B_i, Vector(2, 0.0));
    for (std::size_t pair = 0; pair < 4; ++pair) {
        EXPECT_EQ(D_ij[pair], -0.5 * R_ij[pair] * R_ij[pair]);
    }
    for (const double c : solver.compute_Cpy(epsilons)) {
        EXPECT_EQ(c, 0.0);
    }
}

TEST(PercusYevickParameters, DenominatorGuard) {
    // The density that makes e3 = (pi/6) * rho * 1^3 evaluate to exactly 1.
    double rho = 1.0 / 0.5235987755982988;
    // Each step moves rho by one ulp, upward while the product is below 1 and downward otherwise,
    // for at most 8 steps. The assertion after construction confirms that the product landed
    // exactly on 1.
    for (int step = 0; step < 8 && 0.5235987755982988 * rho != 1.0; ++step) {
        rho = std::nextafter(rho, 0.5235987755982988 * rho < 1.0 ? inf : 0.0);
    }
    const PercusYevickSolver solver({rho}, {0.5}, Vector{0.0, 1.0});
    const Vector epsilons = solver.compute_epsilons();
    // ASSERT stops the test if no nearby density gives exactly 1, so the guard checks below never
    // run on a false premise.
    ASSERT_EQ(epsilons[3], 1.0);
    Vector R_ij, S_ij, A_i, B_i, D_ij;
    const std::string message = "Invalid (1 - e3) denominator.";
    // compute_parameters, compute_Cpy and compute all report the same message, so each of them
    // reaches the same denominator check.
    EXPECT_EQ(invalid_argument_message([&] { solver.compute_parameters(epsilons, R_ij, S_ij, A_i, B_i, D_ij); }),
              message);
    EXPECT_EQ(invalid_argument_message([&] { solver.compute_Cpy(epsilons); }), message);
    EXPECT_EQ(invalid_argument_message([&] { solver.compute({1.0}); }), message);
    // A NaN e3 is also rejected with the guard's message.
    EXPECT_EQ(invalid_argument_message([&] { solver.compute_Cpy({0.0, 0.0, 0.0, nan}); }), message);
    // A packing fraction above 1 is not tested further.
    EXPECT_NO_THROW(solver.compute_parameters({0.0, 0.0, 0.0, 1.5}, R_ij, S_ij, A_i, B_i, D_ij));
}

// sin and cos come from exp(i x); they must be exactly the plain functions.
TEST(PercusYevickParameters, ComplexExponentialGivesPlainSineAndCosine) {
    // bit_identical rather than == means even the sign of a zero must match, for example sin(0) =
    // +0.0.
    for (const double value : {0.0, 1e-300, 1e-12, 1e-6, 0.5, 1.0, 3.141592653589793, 10.0, 123.456, 1e5, 1e15}) {
        // Through a volatile, so that the library runs rather than the
        // compiler's constant folding.
        volatile double opaque = value;
        const double x = opaque;
        const std::complex<double> phase = std::exp(std::complex<double>(0.0, x));
        // Printing x on failure names the argument at which the library results diverge.
        EXPECT_TRUE(bit_identical({phase.real(), phase.imag()}, {std::cos(x), std::sin(x)})) << x;
    }
}

class OneSpeciesClosedForms : public ::testing::TestWithParam<double> {};

// 1 - C(0) = (1 + 2 eta)^2 / (1 - eta)^4 and S(0) = 1 + H(0) = its inverse.
TEST_P(OneSpeciesClosedForms, AtZeroWavenumber) {
    const double eta = GetParam();
    const PercusYevickSolver solver(one_species_density(eta), {0.5}, uniform_grid(40.0, 201));
    const PercusYevickResult result = solver.compute({1.5});
    const double compressibility = (1.0 + 2.0 * eta) * (1.0 + 2.0 * eta) / std::pow(1.0 - eta, 4);
    // The tolerance scales with the value, which grows fast: at eta = 0.45 it is 3.61 / 0.0915 ≈
    // 39.5.
    EXPECT_NEAR(1.0 - result.Cpy[0], compressibility, 1e-13 * compressibility);
    EXPECT_NEAR(1.0 + result.H[0], 1.0 / compressibility, 1e-13);
    // Every grid point, not only k = 0, must give finite C and H.
    for (std::size_t l = 0; l < result.n_wavenumber; ++l) {
        ASSERT_TRUE(std::isfinite(result.Cpy[l]) && std::isfinite(result.H[l])) << l;
    }
}

INSTANTIATE_TEST_SUITE_P(PackingFractions, OneSpeciesClosedForms, ::testing::Values(0.05, 0.3, 0.45));

TEST(PercusYevickOrnsteinZernike, PivotsAndKeepsTheInterleavedLayout) {
    // Two wavenumbers, n = 2: at l = 0 the matrix I - C is [[0, 1], [1, 0]]
    // and needs a row swap; at l = 1, C = diag(0.5) gives H = diag(1).
    const Vector C = {1.0, 0.5, -1.0, 0.0, -1.0, 0.0, 1.0, 0.5};
    // With n = 2 and m = 2, {1.0, 0.5} is pair (0, 0) at both wavenumbers. I - C at l = 0 has 0 as
    // its first pivot, so elimination without a row swap would divide by zero.
    const Vector H = PercusYevickSolver::solve_H_from_C_batch(C, 2, 2);
    // H comes back in the same interleaved layout. At l = 0, (I - C) is a row swap, so H is C with
    // its rows swapped: [[-1, 1], [1, -1]].
    EXPECT_EQ(H, (Vector{-1.0, 1.0, 1.0, 0.0, 1.0, 0.0, -1.0, 1.0}));
}

// The C entries are arbitrary values within ±0.6. The result is judged only by the residual of (I
// - C) H = C at every wavenumber, to 1e-12.
TEST(PercusYevickOrnsteinZernike, SolvesAThreeSpeciesSystem) {
    const std::size_t n = 3;
    const std::size_t m = 4;
    Vector C(n * n * m);
    for (std::size_t index = 0; index < C.size(); ++index) {
        C[index] = std::sin(0.7 * static_cast<double>(index) + 0.3) * 0.6;
    }
    const Vector H = PercusYevickSolver::solve_H_from_C_batch(C, n, m);
    for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                // (I - C) H = C
                double row_times_column = H[(i * n + j) * m + l];
                for (std::size_t w = 0; w < n; ++w) {
                    row_times_column -= C[(i * n + w) * m + l] * H[(w * n + j) * m + l];
                }
                EXPECT_NEAR(row_times_column, C[(i * n + j) * m + l], 1e-12) << l << i << j;
            }
        }
    }
}

TEST(PercusYevickOrnsteinZernike, Failures) {
    const std::string singular = "Singular matrix in LU solve.";
    // I - C = 0 at the second wavenumber only: the whole call fails.
    EXPECT_EQ(invalid_argument_message([] { PercusYevickSolver::solve_H_from_C_batch({0.0, 1.0}, 1, 2); }), singular);
    // A NaN entry is reported as singular, not as a separate error.
    EXPECT_EQ(invalid_argument_message([] { PercusYevickSolver::solve_H_from_C_batch({nan}, 1, 1); }), singular);
    // Last column: only |A[n-1][n-1]| decides.
    EXPECT_EQ(invalid_argument_message([] { PercusYevickSolver::solve_H_from_C_batch({0.5, 0.5, 0.5, 0.5}, 2, 1); }),
              singular);
    // n = 2 and m = 1 need n * n * m = 4 entries, so 3 are rejected.
    const std::string size = "C has an invalid size.";
    EXPECT_EQ(invalid_argument_message([] { PercusYevickSolver::solve_H_from_C_batch({0.1, 0.2, 0.3}, 2, 1); }), size);
    // With n = 2^33, n * n alone exceeds a 64-bit size_t; the call must still report a size error.
    EXPECT_EQ(
        invalid_argument_message([] { PercusYevickSolver::solve_H_from_C_batch({0.1}, std::size_t(1) << 33, 1); }),
        size);
}

// A three-species fixture with a zero-density species (five pairs: one full
// group of four and a padded one), a non-uniform grid longer than one pass of
// the fast form, unsorted distances including 0 and a count that fills
// neither whole blocks nor whole tiles.
struct TransformFixture {
    std::size_t n = 3;
    // Species 1 has density 0, so the pairs that involve it are (0, 1), (1, 0), (1, 1), (1, 2) and
    // (2, 1), at flat indices 1, 3, 4, 5 and 7.
    Vector densities = {0.02, 0.0, 0.011};
    Vector wavenumber;
    // 21 distances, deliberately unsorted, including exactly 0 and the tiny 1e-14.
    Vector distances = {2.5, 0.0,   7.25, 1.0, 0.3,  11.0, 4.0, 3.3, 0.75, 9.5, 6.1,
                        5.5, 1e-14, 8.8,  2.2, 10.1, 0.01, 3.9, 4.4, 12.0, 6.6};
    Vector H;

    TransformFixture() {
        for (std::size_t l = 0; l < 1100; ++l) {
            // The step from l to l + 1 is 0.006 + 1e-5 (2l + 1), so the spacing grows and the grid
            // is not uniform. The last point, at l = 1099, is about 18.67.
            wavenumber.push_back(0.006 * static_cast<double>(l) + 1e-5 * static_cast<double>(l * l));
        }
        for (std::size_t pair = 0; pair < n * n; ++pair) {
            for (const double k : wavenumber) {
                // H is pair-major, one block of 1100 values per pair. Each pair gets its own
                // frequency, so no two pairs share data.
                H.push_back(std::cos(k * (1.0 + 0.1 * static_cast<double>(pair))) / (1.0 + k * k));
            }
        }
    }
};

TEST(PercusYevickRadialTransform, BitIdenticalToThePerPairForm) {
    const TransformFixture f;
    // The fast form must match the per-pair form bit for bit, not merely within a tolerance.
    const Vector fast = PercusYevickSolver::radial_fourier_h_from_H(f.H, f.distances, f.wavenumber, f.densities, f.n);
    const Vector plain =
        PercusYevickSolver::radial_fourier_h_from_H_reference(f.H, f.distances, f.wavenumber, f.densities, f.n);
    EXPECT_TRUE(bit_identical(fast, plain));
    const std::size_t n_r = f.distances.size();
    for (std::size_t p = 0; p < n_r; ++p) {
        // Pairs with the zero-density species are exactly 0.
        for (const std::size_t pair : {1, 3, 4, 5, 7}) {
            EXPECT_EQ(fast[pair * n_r + p], 0.0);
        }
        // Pair (0, 0) is nonzero at every distance, so the exact zeros above come from the zero
        // density, not from the data.
        EXPECT_NE(fast[0 * n_r + p], 0.0);
    }
}

TEST(PercusYevickRadialTransform, EveryInstructionSetGivesTheSameBits) {
    const TransformFixture f;
    const Vector plain =
        PercusYevickSolver::radial_fourier_h_from_H_reference(f.H, f.distances, f.wavenumber, f.densities, f.n);
    // Sets this machine lacks are skipped. Each available set must reproduce the per-pair result
    // exactly.
    for (const auto set : {radial_transform::InstructionSet::baseline, radial_transform::InstructionSet::avx}) {
        if (!radial_transform::instruction_set_available(set)) {
            continue;
        }
        EXPECT_TRUE(
            bit_identical(radial_transform::transform(f.H, f.distances, f.wavenumber, f.densities, f.n, set), plain))
            << static_cast<int>(set);
    }
}

// Output column p belongs to distance p. Reversing the distances must reverse each pair's row bit
// for bit, so each value is independent of where its distance falls in the list.
TEST(PercusYevickRadialTransform, IndependentOfTheOrderOfDistances) {
    const TransformFixture f;
    const Vector h = PercusYevickSolver::radial_fourier_h_from_H(f.H, f.distances, f.wavenumber, f.densities, f.n);
    const Vector reversed_distances(f.distances.rbegin(), f.distances.rend());
    const Vector reversed =
        PercusYevickSolver::radial_fourier_h_from_H(f.H, reversed_distances, f.wavenumber, f.densities, f.n);
    const std::size_t n_r = f.distances.size();
    for (std::size_t pair = 0; pair < f.n * f.n; ++pair) {
        for (std::size_t p = 0; p < n_r; ++p) {
            ASSERT_TRUE(bit_identical({h[pair * n_r + p]}, {reversed[pair * n_r + n_r - 1 - p]}));
        }
    }
}

TEST(PercusYevickRadialTransform, AtZeroDistanceIsThePlainTrapezoidSum) {
    const Vector k = {0.0, 1.0, 3.0};
    const Vector H = {0.5, 0.25, -0.125};
    const Vector h = PercusYevickSolver::radial_fourier_h_from_H(H, {0.0}, k, {4.0}, 1);
    // f = k^2 H = 0, 0.25, -1.125; trapezoid = 0.5 * 0.25 + 1 * (0.25 - 1.125).
    const double integral = 0.5 * 1.0 * (0.0 + 0.25) + 0.5 * 2.0 * (0.25 + -1.125);
    EXPECT_EQ(h, Vector{(integral / 4.0) * 0.05066059182116889});
}

TEST(PercusYevickRadialTransform, Failures) {
    const Vector k = {0.0, 1.0};
    // For n = 1 on a two-point grid, H must hold exactly 2 values, so 3 values are rejected.
    EXPECT_EQ(invalid_argument_message([&] { PercusYevickSolver::radial_fourier_h_from_H({1, 2, 3}, {1}, k, {1}, 1); }),
              "H has an invalid size.");
    // A one-point grid cannot support trapezoid integration.
    EXPECT_EQ(invalid_argument_message([&] { PercusYevickSolver::radial_fourier_h_from_H({1}, {1}, {0.0}, {1}, 1); }),
              "wavenumber must have at least two points for trapezoid integration.");
    // Both densities positive, but their product underflows to 0.
    EXPECT_EQ(invalid_argument_message(
                  [&] { PercusYevickSolver::radial_fourier_h_from_H_reference({1, 2}, {1}, k, {1e-200}, 1); }),
              "densities must be positive for h(r) conversion.");
    // The fast form gives the same underflow rejection.
    EXPECT_EQ(
        invalid_argument_message([&] { PercusYevickSolver::radial_fourier_h_from_H({1, 2}, {1}, k, {1e-200}, 1); }),
        "densities must be positive for h(r) conversion.");
}

// Both modes validate distances before any check that depends on the grid: an empty list comes
// first, then each negative, NaN or infinite entry.
TEST(PercusYevickCompute, DistanceChecksComeFirstInBothModes) {
    const PercusYevickSolver explicit_solver({0.1}, {0.5}, Vector{0.0});  // would fail later: one grid point
    const PercusYevickSolver automatic_solver({0.1}, {0.5}, 0.0, 12);
    for (const PercusYevickSolver* solver : {&explicit_solver, &automatic_solver}) {
        EXPECT_EQ(invalid_argument_message([&] { solver->compute({}); }), "distances must not be empty.");
        for (const double bad : {-1.0, nan, inf}) {
            EXPECT_EQ(invalid_argument_message([&] { solver->compute({0.0, bad}); }),
                      "distances must be non negative and finite.");
        }
    }
    // A valid distance then reaches the one-point-grid check.
    EXPECT_EQ(invalid_argument_message([&] { explicit_solver.compute({1.0}); }),
              "wavenumber must have at least two points for trapezoid integration.");
    // Automatic mode needs a positive distance to size its grid, so all-zero distances fail.
    EXPECT_EQ(invalid_argument_message([&] { automatic_solver.compute({0.0, 0.0}); }),
              "automatic wavenumber selection requires at least one positive distance.");
}

TEST(PercusYevickCompute, AutomaticGridOf602Points) {
    const PercusYevickSolver solver({1e24, 1e24}, {1e-9, 2e-9}, 0.0, 12);
    const PercusYevickResult result = solver.compute({1e-9, 5e-9, 0.0});
    ASSERT_EQ(result.n_wavenumber, 602u);
    ASSERT_EQ(result.wavenumber.size(), 602u);
    const double k_max = pi / 5e-11;
    EXPECT_EQ(result.wavenumber.front(), 0.0);
    // Grid points are l * k_max / 601 for l = 0 to 601, computed as a product and then a division,
    // and compared exactly.
    EXPECT_EQ(result.wavenumber[1], 1.0 * k_max / 601.0);
    EXPECT_EQ(result.wavenumber.back(), 601.0 * k_max / 601.0);
    // Distances keep their given order; they are not sorted.
    EXPECT_EQ(result.distances, (Vector{1e-9, 5e-9, 0.0}));
    EXPECT_EQ(result.n_r, 3u);
    // h holds n * n * n_r = 2 * 2 * 3 = 12 values.
    EXPECT_EQ(result.h.size(), 12u);

    // The automatic result is exactly an explicit solve on the generated grid.
    const PercusYevickResult again =
        PercusYevickSolver({1e24, 1e24}, {1e-9, 2e-9}, result.wavenumber).compute(result.distances);
    EXPECT_TRUE(bit_identical(result.Cpy, again.Cpy));
    EXPECT_TRUE(bit_identical(result.H, again.H));
    EXPECT_TRUE(bit_identical(result.h, again.h));
    EXPECT_TRUE(bit_identical(result.g, again.g));
    // ... and its h is the per-pair form's.
    EXPECT_TRUE(bit_identical(result.h, PercusYevickSolver::radial_fourier_h_from_H_reference(
                                            result.H, result.distances, result.wavenumber, result.densities, 2)));
}

TEST(PercusYevickCompute, ExplicitResolutionAndDegenerateGrids) {
    // Resolution 0.01 and r_max 1 with 8 samples: k_max / dk_target = 400.
    const PercusYevickResult result = PercusYevickSolver({0.1}, {0.5}, 0.01, 8).compute({1.0});
    // 400 steps give 401 points, the last at pi / 0.01 ≈ 314.16.
    EXPECT_EQ(result.n_wavenumber, 401u);
    EXPECT_EQ(result.wavenumber.back(), 400.0 * (pi / 0.01) / 400.0);
    // An infinite resolution passes construction but is rejected here, when compute builds the
    // grid.
    EXPECT_EQ(invalid_argument_message([] { PercusYevickSolver({0.1}, {0.5}, inf, 12).compute({1.0}); }),
              "radial_resolution is too large for an automatic wavenumber grid.");
    // A resolution of 1e-300 asks for an enormous grid, which is reported as std::length_error
    // rather than invalid_argument.
    EXPECT_THROW(PercusYevickSolver({0.1}, {0.5}, 1e-300, 12).compute({1.0}), std::length_error);
}

TEST(PercusYevickCompute, PairCorrelationRuleAtContact) {
    const Vector radii = {0.5, 1.0};
    const PercusYevickSolver solver({0.3, 0.05}, radii, uniform_grid(60.0, 1500));
    // The contact distances r_i + r_j are 1.0, 1.5 and 2.0. For pair (0, 0), 0.999 lies just
    // inside contact and 1.0 exactly at it.
    const Vector distances = {0.5, 0.999, 1.0, 1.5, 2.0, 2.5};
    const PercusYevickResult result = solver.compute(distances);
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t pair = i * 2 + j;
            for (std::size_t p = 0; p < distances.size(); ++p) {
                const double expected =
                    distances[p] < radii[i] + radii[j] ? 0.0 : result.h[pair * distances.size() + p] + 1.0;
                EXPECT_EQ(result.g[pair * distances.size() + p], expected) << pair << " " << p;
            }
        }
    }
    // At the 1.0 contact, pair (0, 0) gets h + 1, and the test expects a value above 1.
    EXPECT_GT(result.g[0 * 6 + 2], 1.0);  // (0, 0) at contact 1.0: h + 1, above 1
}

TEST(PercusYevickCompute, ZeroDensitySpecies) {
    const PercusYevickSolver solver({0.2, 0.0}, {0.5, 0.75}, uniform_grid(50.0, 800));
    const Vector distances = {0.5, 1.25, 1.5, 3.0};
    const PercusYevickResult result = solver.compute(distances);
    const std::size_t m = result.n_wavenumber;
    for (const std::size_t pair : {1, 2, 3}) {
        for (std::size_t l = 0; l < m; ++l) {
            // C and H are exactly 0 at every wavenumber for each pair that involves the empty
            // species.
            ASSERT_EQ(result.Cpy[pair * m + l], 0.0);
            ASSERT_EQ(result.H[pair * m + l], 0.0);
        }
        for (std::size_t p = 0; p < distances.size(); ++p) {
            const std::size_t index = pair * distances.size() + p;
            // h must be +0.0, not -0.0, hence the bit comparison.
            EXPECT_TRUE(bit_identical({result.h[index]}, {0.0}));
            // g is 0 inside R_ij and exactly 1 elsewhere. For pair (1, 1), R = 1.5, so distance
            // 1.25 gives 0 and 1.5 gives 1.
            EXPECT_EQ(result.g[index], distances[p] < result.R_ij[pair] ? 0.0 : 1.0);
        }
    }
    // The occupied pair (0, 0) still gets a nonzero h.
    EXPECT_NE(result.h[0], 0.0);
}

TEST(PercusYevickCompute, HardCoreOfOneSpecies) {
    // Diameter 1 at eta = 0.35 on a fine and long grid: h stays near -1
    // inside the core away from the contact discontinuity, and g is 0.
    const PercusYevickSolver solver(one_species_density(0.35), {0.5}, uniform_grid(pi / 0.0025, 24001));
    Vector distances;
    // 91 distances from 0 to 0.9, all inside the contact distance 1.
    for (int p = 0; p <= 90; ++p) {
        distances.push_back(0.01 * p);
    }
    const PercusYevickResult result = solver.compute(distances);
    for (std::size_t p = 0; p < distances.size(); ++p) {
        EXPECT_NEAR(result.h[p], -1.0, 0.01) << distances[p];
        EXPECT_EQ(result.g[p], 0.0);
    }
}

TEST(PercusYevickGridWarning, TextOfTheCoarseGridExample) {
    const PercusYevickSolver solver({1.0}, {1e-9}, Vector{0.0, 1e8});
    // One spacing of 1e8 and r_max = 1e-8 give 2 * pi / (1e8 * 1e-8) = 6.28319 samples, below 8,
    // which triggers the warning.
    EXPECT_EQ(solver.radial_grid_warning({0.0, 1e-8}),
              std::optional<std::string>(
                  "The wavenumber grid is likely too coarse for distances up to 1e-08 m: it provides 6.28319 samples "
                  "per sinc-kernel oscillation (recommended: at least 8). Increase the number of wavenumber points or "
                  "reduce the maximum wavenumber."));
    // No positive distance, or no distance at all, gives no warning.
    EXPECT_EQ(solver.radial_grid_warning({0.0}), std::nullopt);
    EXPECT_EQ(solver.radial_grid_warning({}), std::nullopt);
}

TEST(PercusYevickGridWarning, ThresholdAndLargestSpacing) {
    // Largest spacing 1 (the grid is not uniform): exactly 8 samples at
    // r_max = pi / 4 is enough, the next larger distance is not.
    const PercusYevickSolver solver({1.0}, {0.1}, Vector{0.0, 0.25, 0.5, 1.5, 2.0});
    const double r_eight = pi / 4.0;
    EXPECT_EQ(solver.radial_grid_warning({r_eight, 0.1}), std::nullopt);
    // One ulp above pi / 4 gives just under 8 samples, which prints as 8 with six significant
    // digits. The largest distance counts, whatever its position in the list.
    const auto text = solver.radial_grid_warning({0.1, std::nextafter(r_eight, 1.0)});
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("0.785398 m: it provides 8 samples"), std::string::npos) << *text;
    // A one-point grid and automatic mode both return no warning.
    EXPECT_EQ(PercusYevickSolver({1.0}, {0.1}, Vector{1.0}).radial_grid_warning({100.0}), std::nullopt);
    EXPECT_EQ(PercusYevickSolver({1.0}, {0.1}, 0.0, 12).radial_grid_warning({100.0}), std::nullopt);
}

}  // namespace
}  // namespace morvane
