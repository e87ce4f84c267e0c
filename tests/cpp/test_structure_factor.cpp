/*
 * Checks the structure factor routine against closed forms for one or two spheres, against a
 * brute-force count of lattice wave vectors, and for bit-identical results across thread counts,
 * instruction sets and sampling seeds. It also covers NaN output for empty classes and shells,
 * rejection of invalid arguments, interruption, size ceilings checked up front, and the grid
 * method's shell sums against the direct sum. The helpers build configurations with cyclic class
 * labels and options that keep per-vector values, so tests can inspect each wave vector as well as
 * the shell averages.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "interrupt_poll.hpp"
#include "mc_domain.hpp"
#include "random_engine.hpp"
#include "sphere_configuration.hpp"
#include "structure_factor.hpp"
#include "structure_factor_grid_shells.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_box;

// Each kept wave vector is rebuilt as two_pi times its integer index divided by the box length
// along that axis.
constexpr double two_pi = 6.283185307179586;

// Every sphere gets the same radius 0.1. Labels are copied without any check, so tests can pass
// empty, too-short or out-of-range labels on purpose.
SphereConfiguration make_configuration(const std::vector<Vector3d>& positions,
                                       const std::vector<std::int32_t>& labels) {
    SphereConfiguration configuration;
    configuration.center_positions = positions;
    configuration.radii_values.assign(positions.size(), 0.1);
    configuration.class_index_values = labels;
    return configuration;
}

// Labels cycle as i % classes, so class sizes differ by at most one. For example, count 5 with
// classes 2 gives 0,1,0,1,0. classes must be positive, because the modulo by zero is undefined.
// The same seed reproduces the same positions.
SphereConfiguration random_configuration(std::size_t count, const MCDomain& box, std::int32_t classes,
                                         std::uint64_t seed) {
    RandomEngine engine(seed);
    std::vector<Vector3d> positions(count);
    std::vector<std::int32_t> labels(count);
    for (std::size_t i = 0; i < count; ++i) {
        positions[i] = box.sample_uniform_position(engine, 0.0);
        labels[i] = static_cast<std::int32_t>(i % static_cast<std::size_t>(classes));
    }
    return make_configuration(positions, labels);
}

// keep_vectors is set so the per-vector arrays (vector_shells, vector_indices, vector_partial,
// vector_number_number) are filled. Every other option keeps its default.
StructureFactorOptions options_with(double k_max, std::uint64_t shells) {
    StructureFactorOptions options;
    options.k_max = k_max;
    options.number_of_shells = shells;
    options.keep_vectors = true;
    return options;
}

// Every kept vector's values against a closed form of its wave vector.
template <typename Expected>
void expect_vectors(const StructureFactorResult& result, const MCDomain& box, Expected expected) {
    // vector_partial holds one c-by-c block per kept vector, at (v*c + a)*c + b. vector_indices
    // holds three integers per vector.
    const std::size_t c = result.number_of_classes;
    // Without this check an empty result would pass every loop below without checking anything.
    ASSERT_FALSE(result.vector_shells.empty());
    for (std::size_t v = 0; v < result.vector_shells.size(); ++v) {
        // Example: in the 3 by 4 by 5 box, index (1, 0, 0) gives k = (2.094, 0, 0).
        const double k[3] = {two_pi * static_cast<double>(result.vector_indices[3 * v]) / box.length_x,
                             two_pi * static_cast<double>(result.vector_indices[3 * v + 1]) / box.length_y,
                             two_pi * static_cast<double>(result.vector_indices[3 * v + 2]) / box.length_z};
        for (std::size_t a = 0; a < c; ++a) {
            for (std::size_t b = 0; b < c; ++b) {
                EXPECT_NEAR(result.vector_partial[(v * c + a) * c + b], expected(k, a, b), 1e-11);
            }
        }
    }
}

TEST(StructureFactor, SingleVectorValuesOfSmallConfigurationsFollowTheirClosedForms) {
    const auto box = make_box(3.0, 4.0, 5.0, true);
    // One sphere: |rho|^2 / 1 = 1 for every vector, with no spread.
    {
        const auto result =
            compute_structure_factor(*box, make_configuration({{0.7, 1.1, 4.9}}, {0}), 1, options_with(9.0, 6));
        // A single sphere's density is one phase of modulus 1, so every pair entry is exactly 1.
        expect_vectors(result, *box, [](const double*, std::size_t, std::size_t) { return 1.0; });
        // With one class, partial is indexed by shell alone.
        for (std::size_t s = 0; s < 6; ++s) {
            EXPECT_DOUBLE_EQ(result.partial[s], 1.0);
            EXPECT_DOUBLE_EQ(result.number_number[s], 1.0);
        }
    }
    // Two spheres of one class d apart: S(k) = 1 + cos(k.d). Of two classes:
    // S_00 = S_11 = 1, S_01 = cos(k.d), and the number-number is again 1 + cos(k.d).
    const Vector3d first{0.2, 3.9, 0.4}, second{2.9, 0.3, 2.6};
    // d is taken without the minimum image. This is harmless, because adding a box period to d
    // changes k.d by 2 pi times an integer and leaves the cosine unchanged.
    const double d[3] = {second.x - first.x, second.y - first.y, second.z - first.z};
    auto phase = [&](const double* k) { return std::cos(k[0] * d[0] + k[1] * d[1] + k[2] * d[2]); };
    {
        auto options = options_with(11.0, 5);
        // k_min excludes vectors shorter than 2.0 from every shell.
        options.k_min = 2.0;
        const auto result = compute_structure_factor(*box, make_configuration({first, second}, {0, 0}), 1, options);
        expect_vectors(result, *box, [&](const double* k, std::size_t, std::size_t) { return 1.0 + phase(k); });
        // 1 + cos(k.d) cannot go below zero, so only rounding may push a value under 0. The
        // tolerance of -1e-12 allows for that.
        for (double value : result.vector_number_number) {
            EXPECT_GE(value, -1e-12);
        }
    }
    {
        const auto result =
            compute_structure_factor(*box, make_configuration({first, second}, {0, 1}), 2, options_with(11.0, 5));
        expect_vectors(result, *box,
                       [&](const double* k, std::size_t a, std::size_t b) { return a == b ? 1.0 : phase(k); });
        for (std::size_t v = 0; v < result.vector_shells.size(); ++v) {
            // With one sphere per class, the number-number value is (S_00 + S_11 + 2 S_01) / 2 = 1
            // + S_01. For c = 2, S_01 sits at offset 1 of each vector's block of four.
            EXPECT_NEAR(result.vector_number_number[v], 1.0 + result.vector_partial[4 * v + 1], 1e-12);
        }
    }
}

TEST(StructureFactor, ShellsHoldExactlyTheLatticeVectorsOfHalfTheSphere) {
    const auto box = make_box(2.0, 3.0, 4.5, true);
    const double k_min = 1.5, k_max = 17.0;
    const std::uint64_t shells = 7;
    auto options = options_with(k_max, shells);
    options.k_min = k_min;
    // The result should not depend on positions for this test, which only checks which vectors
    // land in which shell and their mean magnitude.
    const auto result = compute_structure_factor(*box, random_configuration(5, *box, 1, 3), 1, options);
    std::vector<std::uint64_t> expected(shells, 0);
    std::vector<double> magnitude_sum(shells, 0.0);
    const double width = (k_max - k_min) / static_cast<double>(shells);
    // The range of -30 to 30 is ample. The longest axis needs |n| <= 17 / (2 pi / 4.5), which is
    // about 12.2.
    for (int nx = -30; nx <= 30; ++nx) {
        for (int ny = -30; ny <= 30; ++ny) {
            for (int nz = -30; nz <= 30; ++nz) {
                // Exactly one of n and -n passes this lexicographic test, so each pair of opposite
                // vectors, which share one value of S, is counted once and the origin never.
                const bool upper = nx > 0 || (nx == 0 && (ny > 0 || (ny == 0 && nz > 0)));
                const double k = std::sqrt(std::pow(two_pi * nx / 2.0, 2) + std::pow(two_pi * ny / 3.0, 2) +
                                           std::pow(two_pi * nz / 4.5, 2));
                if (upper && k >= k_min && k < k_max) {
                    // The shell index is the floor of (k - k_min) / width. For example, width =
                    // 15.5 / 7 = 2.214, so k = 4.0 gives 2.5 / 2.214 = 1.13, which is shell 1.
                    const auto s = static_cast<std::size_t>((k - k_min) / width);
                    expected[s] += 1;
                    magnitude_sum[s] += k;
                }
            }
        }
    }
    EXPECT_EQ(result.vector_counts, expected);
    for (std::size_t s = 0; s < shells; ++s) {
        // An empty shell would make both sides NaN and fail here. The test therefore also requires
        // every shell to hold at least one vector.
        EXPECT_NEAR(result.mean_wavenumber[s], magnitude_sum[s] / static_cast<double>(expected[s]), 1e-12);
        // Shell centers are the midpoints of equal-width bins starting at k_min.
        EXPECT_DOUBLE_EQ(result.shell_centers[s], k_min + (static_cast<double>(s) + 0.5) * width);
    }
}

// Compares exact doubles, with two NaNs counted as equal. It covers only the counts, indices,
// shell partials, their standard errors, the number-number values and the per-vector partials.
void expect_identical(const StructureFactorResult& a, const StructureFactorResult& b) {
    auto same_bits = [](const std::vector<double>& x, const std::vector<double>& y) {
        ASSERT_EQ(x.size(), y.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_TRUE(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i]))) << i;
        }
    };
    EXPECT_EQ(a.vector_counts, b.vector_counts);
    EXPECT_EQ(a.vector_indices, b.vector_indices);
    same_bits(a.partial, b.partial);
    same_bits(a.partial_standard_error, b.partial_standard_error);
    same_bits(a.number_number, b.number_number);
    same_bits(a.vector_partial, b.vector_partial);
}

TEST(StructureFactor, ResultsAreIdenticalForAnyThreadCountAndInstructionSet) {
    const auto box = make_box(6.0, 6.5, 7.0, true);
    const auto configuration = random_configuration(301, *box, 3, 11);
    // Both cap values run with a fixed random_seed. The single-thread result is the reference that
    // each larger thread count must reproduce bit for bit.
    for (const std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{40}}) {
        auto options = options_with(9.0, 12);
        options.maximum_vectors_per_shell = cap;
        options.random_seed = 5;
        options.threads = 1;
        const auto reference = compute_structure_factor(*box, configuration, 3, options);
        for (const std::uint64_t threads : {2, 3, 8}) {
            options.threads = threads;
            expect_identical(reference, compute_structure_factor(*box, configuration, 3, options));
        }
    }
    // The vector loop's code paths: same operations in the same order.
    namespace kernel = structure_factor_kernel;
    // The same random inputs are fed to each available instruction-set path of accumulate_row.
    // EXPECT_EQ on the output vectors demands exactly equal doubles, not nearly equal ones.
    RandomEngine engine(2);
    const std::size_t particles = 7, stride = 19;
    std::vector<double> factor_re(particles), factor_im(particles), phase_re(particles * stride),
        phase_im(particles * stride);
    for (auto* values : {&factor_re, &factor_im, &phase_re, &phase_im}) {
        for (double& value : *values) {
            // The inputs are uniform in [-1, 1).
            value = 2.0 * uniform_unit_interval(engine) - 1.0;
        }
    }
    std::vector<double> reference_re(stride, 0.0), reference_im(stride, 0.0);
    kernel::accumulate_row(kernel::InstructionSet::baseline, particles, factor_re.data(), factor_im.data(),
                           phase_re.data(), phase_im.data(), stride, 2, 17, reference_re.data(), reference_im.data());
    for (auto instruction_set : {kernel::InstructionSet::avx2, kernel::InstructionSet::avx512}) {
        // A path the machine lacks is skipped. On hardware with neither path, only the baseline
        // call runs.
        if (!kernel::instruction_set_available(instruction_set)) {
            continue;
        }
        std::vector<double> re(stride, 0.0), im(stride, 0.0);
        kernel::accumulate_row(instruction_set, particles, factor_re.data(), factor_im.data(), phase_re.data(),
                               phase_im.data(), stride, 2, 17, re.data(), im.data());
        EXPECT_EQ(re, reference_re);
        EXPECT_EQ(im, reference_im);
    }
}

TEST(StructureFactor, SampledShellsKeepTheCappedNumberOfTheSameVectors) {
    const auto box = make_box(5.0, 5.0, 5.0, true);
    const auto configuration = random_configuration(120, *box, 2, 4);
    auto options = options_with(12.0, 6);
    const auto full = compute_structure_factor(*box, configuration, 2, options);

    // A cap above every shell's count must reproduce the uncapped result exactly, whatever the
    // seed.
    options.maximum_vectors_per_shell = 1000000;  // above every shell: the full calculation
    options.random_seed = 9;
    expect_identical(full, compute_structure_factor(*box, configuration, 2, options));

    options.maximum_vectors_per_shell = 25;
    const auto sampled = compute_structure_factor(*box, configuration, 2, options);
    for (std::size_t s = 0; s < 6; ++s) {
        // Each shell keeps the smaller of the cap and its full count.
        EXPECT_EQ(sampled.vector_counts[s], std::min<std::uint64_t>(25, full.vector_counts[s]));
    }
    // Each sampled vector carries the very bits the full calculation gave it.
    std::size_t matched = 0;
    // Each sampled vector is searched for among the full vectors by its integer index triple. With
    // two classes, each vector's block holds four values.
    for (std::size_t v = 0; v < sampled.vector_shells.size(); ++v) {
        for (std::size_t w = 0; w < full.vector_shells.size(); ++w) {
            if (std::equal(&sampled.vector_indices[3 * v], &sampled.vector_indices[3 * v + 3],
                           &full.vector_indices[3 * w])) {
                for (std::size_t p = 0; p < 4; ++p) {
                    EXPECT_EQ(sampled.vector_partial[4 * v + p], full.vector_partial[4 * w + p]);
                }
                ++matched;
            }
        }
    }
    // Full indices are distinct, so matched equals the sampled count only if every sampled vector
    // was found exactly once.
    EXPECT_EQ(matched, sampled.vector_shells.size());
    // The same seed must repeat the selection. A different seed must change the selection of at
    // least one shell's vectors.
    expect_identical(sampled, compute_structure_factor(*box, configuration, 2, options));
    options.random_seed = 10;
    EXPECT_NE(sampled.vector_indices, compute_structure_factor(*box, configuration, 2, options).vector_indices);
}

TEST(StructureFactor, EmptyClassesAndShellsAreNaN) {
    const auto box = make_box(4.0, 4.0, 4.0, true);
    // Label 1 never occurs; the first shell [0, 1) lies below the first lattice step.
    const auto result = compute_structure_factor(*box, make_configuration({{0.1, 0.2, 0.3}, {1.0, 2.0, 3.0}}, {0, 2}),
                                                 3, options_with(4.0, 4));
    EXPECT_EQ(result.vector_counts[0], 0u);
    EXPECT_TRUE(std::isnan(result.partial[0]));
    EXPECT_TRUE(std::isnan(result.number_number[0]));
    const std::size_t shells = 4;
    for (std::size_t s = 1; s < shells; ++s) {
        for (std::size_t a = 0; a < 3; ++a) {
            // Every pair involving the empty class 1, as row or column, is NaN in every shell.
            EXPECT_TRUE(std::isnan(result.partial[(1 * 3 + a) * shells + s]));
            EXPECT_TRUE(std::isnan(result.partial[(a * 3 + 1) * shells + s]));
        }
        // Class 0 holds a single sphere, so its self term is exactly 1, as in the one-sphere case
        // above.
        EXPECT_DOUBLE_EQ(result.partial[(0 * 3 + 0) * shells + s], 1.0);
        EXPECT_FALSE(std::isnan(result.number_number[s]));
    }
}

TEST(StructureFactor, InvalidArgumentsAreRejected) {
    const auto periodic = make_box(4.0, 4.0, 4.0, true);
    const auto walled = make_box(4.0, 4.0, 4.0, false);
    const auto two = make_configuration({{0.1, 0.2, 0.3}, {1.0, 2.0, 3.0}}, {0, 0});
    struct Case {
        std::string name;
        const MCDomain* box;
        SphereConfiguration configuration;
        double k_min, k_max;
        std::uint64_t shells;
        std::string message;
    };
    // Each case breaks one argument and keeps the rest valid, so the message identifies which
    // check fired.
    const std::vector<Case> cases = {
        {"walled", walled.get(), two, 0.0, 5.0, 3, "the structure factor needs a periodic domain."},
        {"k_max zero", periodic.get(), two, 0.0, 0.0, 3, "k_max must be positive and finite."},
        {"k_max infinite", periodic.get(), two, 0.0, INFINITY, 3, "k_max must be positive and finite."},
        {"k_min above", periodic.get(), two, 6.0, 5.0, 3, "k_min must be non-negative and below k_max."},
        {"k_min negative", periodic.get(), two, -1.0, 5.0, 3, "k_min must be non-negative and below k_max."},
        {"no shells", periodic.get(), two, 0.0, 5.0, 0, "number_of_shells must be > 0."},
        {"no spheres", periodic.get(), make_configuration({}, {}), 0.0, 5.0, 3,
         "at least one particle is required for the structure factor."},
        {"labels missing", periodic.get(), make_configuration({{0.1, 0.2, 0.3}}, {}), 0.0, 5.0, 3,
         "class_index_values and center_positions must have the same length."},
        {"label too large", periodic.get(), make_configuration({{0.1, 0.2, 0.3}}, {4}), 0.0, 5.0, 3,
         "Invalid class index in class_index_values."},
        {"position infinite", periodic.get(), make_configuration({{0.1, NAN, 0.3}}, {0}), 0.0, 5.0, 3,
         "positions must contain only finite values."},
        {"too many vectors", periodic.get(), two, 0.0, 1e6, 3,
         "k_max is too large for the box: more than 65536 wave vectors along an axis."},
    };
    for (const Case& c : cases) {
        StructureFactorOptions options;
        options.k_min = c.k_min;
        options.k_max = c.k_max;
        options.number_of_shells = c.shells;
        try {
            // Every case passes one class, so the label 4 is out of range. An exception of any
            // type other than invalid_argument escapes the catch and fails the test.
            compute_structure_factor(*c.box, c.configuration, 1, options);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

// The counter is a global so the check lambda below can update it without captures. It is reset
// before each use.
int interrupt_checks = 0;

TEST(StructureFactor, AnInterruptionStopsTheCalculationAndPropagates) {
    const auto box = make_box(8.0, 8.0, 8.0, true);
    auto options = options_with(12.0, 4);
    options.threads = 3;
    interrupt_checks = 0;
    // The first poll throws. The count of 1 afterwards shows that no further poll ran on any of
    // the three threads after the exception, and that the exception reached the caller.
    installed_interrupt_check() = [] {
        if (++interrupt_checks == 1) {
            throw std::runtime_error("interrupted");
        }
    };
    EXPECT_THROW(compute_structure_factor(*box, random_configuration(50, *box, 1, 1), 1, options), std::runtime_error);
    // The check is removed before the assertions, so later tests in this process run without it.
    installed_interrupt_check() = nullptr;
    EXPECT_EQ(interrupt_checks, 1);
}

TEST(StructureFactor, LatticeAndShellCeilingsAreCheckedBeforeAnyAllocation) {
    const auto box = make_box(10.0, 10.0, 10.0, true);
    const SphereConfiguration spheres = random_configuration(50, *box, 1, 1);
    // About 1.6e10 lattice points: refused at once instead of counted for minutes.
    auto options = options_with(1000.0, 4);
    options.maximum_vectors_per_shell = 10;
    EXPECT_THROW(compute_structure_factor(*box, spheres, 1, options), std::length_error);
    // Ten million shells would be summed in every piece of work in flight.
    EXPECT_THROW(compute_structure_factor(*box, spheres, 1, options_with(10.0, 10000000)), std::length_error);
    // A thousand shells in the same box stays within the ceiling.
    EXPECT_NO_THROW(compute_structure_factor(*box, spheres, 1, options_with(10.0, 1000)));
}


// The grid method's shell sums, given fine grids that hold the exact
// densities divided by the corrections, against the direct sum: the same
// vectors in the same order and shells, the same counts, and sums of the
// same values. Odd grid sizes, a shifted x range, a band of shells and a
// class without spheres check the index arithmetic.
TEST(StructureFactor, GridShellSumsOfExactDensitiesAreTheDirectSums) {
    const auto box = make_box(3.0, 4.0, 3.5, true);
    SphereConfiguration configuration = random_configuration(30, *box, 3, 17);
    for (auto& label : configuration.class_index_values) {
        label = label == 1 ? 2 : label;  // class 1 stays empty
    }
    StructureFactorOptions options = options_with(9.0, 7);
    options.k_min = 2.0;
    const auto direct = compute_structure_factor(*box, configuration, 3, options);

    const std::array<double, 3> lengths{box->length_x, box->length_y, box->length_z};
    GridShellProblem problem;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        problem.steps[axis] = two_pi / lengths[axis];
        // For example, along x the step is 2 pi / 3 = 2.094, and 9 / 2.094 gives 4.297, so the
        // limit is 4.
        problem.limits[axis] = static_cast<std::int64_t>(std::floor(options.k_max / problem.steps[axis]));
    }
    // With limits of 4, 5 and 5 this gives a shift of 2 and sizes of 7, 14 and 15. The odd sizes
    // and the extra margins check the index arithmetic rather than a symmetric layout.
    problem.shift = (problem.limits[0] + 1) / 2;
    problem.sizes = {2 * problem.shift + 3, 2 * problem.limits[1] + 4, 2 * problem.limits[2] + 5};
    std::array<std::vector<double>, 3> corrections;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        for (std::int64_t m = 0; m < problem.sizes[axis]; ++m) {
            // Corrections cycle through 1.0 to 1.4, so none is zero. Each axis gets a different
            // pattern, so swapping axes would show.
            corrections[axis].push_back(1.0 + 0.1 * static_cast<double>((m * 7 + static_cast<std::int64_t>(axis)) % 5));
        }
        problem.corrections[axis] = corrections[axis].data();
    }
    // Maps any integer into [0, size). For example, n = -3 with size 14 gives 11.
    const auto wrap = [](std::int64_t n, std::int64_t size) { return ((n % size) + size) % size; };
    const std::size_t cells = static_cast<std::size_t>(problem.sizes[0] * problem.sizes[1] * problem.sizes[2]);
    std::vector<std::vector<std::complex<double>>> grids(3, std::vector<std::complex<double>>(cells));
    // x indices run only from 0 to 2*shift and are stored shifted by -shift. y and z run over the
    // full symmetric range and wrap around.
    for (std::int64_t nx = 0; nx <= 2 * problem.shift; ++nx) {
        for (std::int64_t ny = -problem.limits[1]; ny <= problem.limits[1]; ++ny) {
            for (std::int64_t nz = -problem.limits[2]; nz <= problem.limits[2]; ++nz) {
                const std::int64_t x = wrap(nx - problem.shift, problem.sizes[0]);
                const std::int64_t y = wrap(ny, problem.sizes[1]);
                const std::int64_t z = wrap(nz, problem.sizes[2]);
                const double correction = corrections[1][y] * corrections[2][z] * corrections[0][x];
                // Cells are stored row-major with z fastest, the same layout the grid method must
                // read.
                const std::size_t cell = static_cast<std::size_t>((x * problem.sizes[1] + y) * problem.sizes[2] + z);
                for (std::size_t j = 0; j < configuration.center_positions.size(); ++j) {
                    const Vector3d& r = configuration.center_positions[j];
                    const double phase = static_cast<double>(nx) * problem.steps[0] * r.x +
                                         static_cast<double>(ny) * problem.steps[1] * r.y +
                                         static_cast<double>(nz) * problem.steps[2] * r.z;
                    // Each class grid gets the exact sum of e^{i k.r}, divided by the product of
                    // the three corrections. Multiplying by that product recovers the density.
                    grids[static_cast<std::size_t>(configuration.class_index_values[j])][cell] +=
                        std::polar(1.0 / correction, phase);
                }
            }
        }
    }
    const std::vector<double> counts{10.0, 0.0, 20.0};
    for (std::size_t a = 0; a < 3; ++a) {
        // The empty class passes a null grid. Its norms are 1/sqrt(0), which is infinite, so every
        // pair involving it must come out NaN.
        problem.grids.push_back(counts[a] > 0.0 ? grids[a].data() : nullptr);
        for (std::size_t b = 0; b < 3; ++b) {
            problem.norms.push_back(1.0 / std::sqrt(counts[a] * counts[b]));
        }
    }
    problem.k_low = options.k_min;
    problem.k_top = options.k_max;
    problem.shells = options.number_of_shells;
    problem.width = (options.k_max - options.k_min) / static_cast<double>(options.number_of_shells);
    // total is the whole sphere count, 10 + 0 + 20.
    problem.total = 30.0;
    problem.keep_vectors = true;
    const GridShellSums sums = accumulate_grid_shells(problem);

    ASSERT_EQ(sums.vector_indices, direct.vector_indices);
    ASSERT_EQ(sums.vector_shells.size(), direct.vector_shells.size());
    for (std::size_t v = 0; v < direct.vector_shells.size(); ++v) {
        ASSERT_EQ(static_cast<std::uint64_t>(sums.vector_shells[v]), direct.vector_shells[v]);
        EXPECT_NEAR(sums.vector_number_number[v], direct.vector_number_number[v], 1e-12);
        // The grid sums store only the six pairs with a <= b for each vector. The direct result
        // stores the full 3 by 3 block.
        const std::size_t pairs[][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
        for (std::size_t p = 0; p < 6; ++p) {
            const double value = sums.vector_partial[v * 6 + p];
            const double expected = direct.vector_partial[(v * 3 + pairs[p][0]) * 3 + pairs[p][1]];
            if (pairs[p][0] == 1 || pairs[p][1] == 1) {
                EXPECT_TRUE(std::isnan(value));
            } else {
                EXPECT_NEAR(value, expected, 1e-12);
            }
        }
    }
    for (std::size_t s = 0; s < problem.shells; ++s) {
        EXPECT_EQ(static_cast<std::uint64_t>(sums.vector_counts[s]), direct.vector_counts[s]);
        // Shell sums are totals, so dividing by a zero count would give NaN. Every shell must
        // therefore hold vectors.
        ASSERT_GT(direct.vector_counts[s], 0u);
        const double count = static_cast<double>(direct.vector_counts[s]);
        EXPECT_NEAR(sums.number_number_sum[s] / count, direct.number_number[s], 1e-12);
        // Pair index 5 is (2, 2) in the order of the pairs listed above.
        EXPECT_NEAR(sums.partial_sum[5 * problem.shells + s] / count, direct.partial[(2 * 3 + 2) * problem.shells + s],
                    1e-12);
        EXPECT_NEAR(sums.magnitude_sum[s] / count, direct.mean_wavenumber[s], 1e-12);
    }
}

}  // namespace
}  // namespace morvane
