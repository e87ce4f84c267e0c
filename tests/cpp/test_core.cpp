/*
 * GoogleTest checks for the box, the random engine, sphere configurations, results, statistics and
 * number formatting. Boxes come from make_cube, and draws come from seeded RandomEngine instances,
 * so equal seeds replay the same outputs. Doubles are compared with EXPECT_EQ, so each expected
 * value is written with the exact operations and fused steps the code under test must use.
 * expect_message checks both the exception type and its text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "mc_domain.hpp"
#include "number_format.hpp"
#include "random_engine.hpp"
#include "result.hpp"
#include "sphere_configuration.hpp"
#include "statistics.hpp"
#include "test_boxes.hpp"

namespace morvane {
namespace {

using test_support::make_cube;


TEST(MCDomain, WrapFoldsIntoPeriodicBoxAndLeavesWalledBoxAlone) {
    struct Case {
        double coordinate;
        double wrapped;
    };
    const MCDomain periodic = *make_cube(10.0, true);
    // In a box of 10: -0.5 folds up to 9.5, exactly 10 folds to 0, 25 is more than one length away
    // and folds to 5, and 3 stays as it is.
    for (const Case c : {Case{-0.5, 9.5}, Case{10.0, 0.0}, Case{25.0, 5.0}, Case{3.0, 3.0}}) {
        EXPECT_EQ(periodic.wrap_position_if_periodic({c.coordinate, 0.0, 0.0}).x, c.wrapped) << c.coordinate;
    }
    const MCDomain walled = *make_cube(10.0, false);
    EXPECT_EQ(walled.wrap_position_if_periodic({25.0, -3.0, 11.0}).x, 25.0);
    EXPECT_EQ(walled.wrap_position_if_periodic({25.0, -3.0, 11.0}).y, -3.0);
}

TEST(MCDomain, MinimumImageRoundsHalfwayAwayFromZero) {
    struct Case {
        double displacement;
        double image;
    };
    const MCDomain periodic = *make_cube(10.0, true);
    // d - 10 * round(d / 10) with halfway rounding away from zero: 5 gives round(0.5) = 1 and so
    // -5, -5 gives 5, and -16 gives round(-1.6) = -2 and so 4.
    for (const Case c : {Case{6.0, -4.0}, Case{5.0, -5.0}, Case{-5.0, 5.0}, Case{4.0, 4.0}, Case{-16.0, 4.0}}) {
        EXPECT_EQ(periodic.minimum_image_displacement(c.displacement, 10.0), c.image) << c.displacement;
    }
    const MCDomain walled = *make_cube(10.0, false);
    EXPECT_EQ(walled.minimum_image_displacement(6.0, 10.0), 6.0);
}

TEST(MCDomain, MinimumImageIsOneFusedOperation) {
    // 0.1 * 3 rounded separately differs from the fused residual.
    const MCDomain periodic = *make_cube(0.1, true);
    // One step above 0.3, so three images are removed; the expected residual d - 3 * 0.1 is
    // rounded once.
    const double d = 0.30000000000000004;
    EXPECT_EQ(periodic.minimum_image_displacement(d, 0.1), std::fma(-3.0, 0.1, d));
}

TEST(MCDomain, WalledMarginKeepsPositionsAwayFromWalls) {
    const MCDomain walled = *make_cube(1.0, false);
    RandomEngine engine(7);
    for (int i = 0; i < 200; ++i) {
        // A margin of 0.49 in a box of 1 leaves the interval [0.49, 0.51) on each axis.
        const Vector3d p = walled.sample_uniform_position(engine, 0.49);
        for (const double c : {p.x, p.y, p.z}) {
            EXPECT_GE(c, 0.49);
            EXPECT_LT(c, 0.51);
        }
    }
    EXPECT_THROW(
        {
            try {
                // A margin of 0.5 leaves no width; the message is checked here, then rethrown so
                // EXPECT_THROW still sees the type.
                walled.sample_uniform_position(engine, 0.5);
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "Margin is too large for the domain size.");
                throw;
            }
        },
        std::invalid_argument);
    // A negative margin acts as none: the first draw equals a zero-margin draw.
    RandomEngine a(3), b(3);
    const Vector3d negative = walled.sample_uniform_position(a, -3.0);
    const Vector3d zero = walled.sample_uniform_position(b, 0.0);
    EXPECT_EQ(negative.x, zero.x);
    EXPECT_EQ(negative.z, zero.z);
}

TEST(MCDomain, PeriodicIgnoresMarginAndStaysInBox) {
    const MCDomain periodic = *make_cube(2.0, true);
    RandomEngine engine(11);
    for (int i = 0; i < 200; ++i) {
        const Vector3d p = periodic.sample_uniform_position(engine, 50.0);
        for (const double c : {p.x, p.y, p.z}) {
            EXPECT_GE(c, 0.0);
            EXPECT_LT(c, 2.0);
        }
    }
}

TEST(MCDomain, DrawsOneOutputPerCoordinateAndEqualSeedsAgree) {
    const MCDomain walled = *make_cube(4.0, false);
    RandomEngine engine(42), reference(42), again(42);
    const Vector3d p = walled.sample_uniform_position(engine, 0.5);
    // Each coordinate takes one engine output, multiplied by this constant and then fused as u *
    // (4 - 2 * 0.5) + 0.5, in x, y, z order.
    const double scale = 5.421010862427522e-20;
    EXPECT_EQ(p.x, std::fma(static_cast<double>(reference()) * scale, 3.0, 0.5));
    EXPECT_EQ(p.y, std::fma(static_cast<double>(reference()) * scale, 3.0, 0.5));
    EXPECT_EQ(p.z, std::fma(static_cast<double>(reference()) * scale, 3.0, 0.5));
    const Vector3d q = walled.sample_uniform_position(again, 0.5);
    EXPECT_EQ(p.x, q.x);
    EXPECT_EQ(p.y, q.y);
}

TEST(RandomEngine, IsTheStandardSixtyFourBitMersenneTwister) {
    // The 10000th output of the default-seeded engine is fixed by the C++ standard.
    RandomEngine engine;
    // After 9999 discards, the next call returns the 10000th output.
    engine.discard(9999);
    EXPECT_EQ(engine(), 9981545732273789042ULL);
}

TEST(RandomEngine, LemireDrawsStayInRangeAndUseOneOutput) {
    RandomEngine engine(5);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(uniform_integer_below(engine, 7), 7u);
    }
    RandomEngine single(9), single_reference(9);
    // With bound 2^32 the high half of x * 2^32 is x >> 32, so the draw uses exactly one output
    // and no rejection.
    const std::uint64_t value = uniform_integer_below(single, 1ULL << 32);
    EXPECT_EQ(value, single_reference() >> 32);
}

TEST(SphereConfiguration, DerivedValues) {
    SphereConfiguration configuration;
    // With no labels the class count is 0; otherwise it is the largest label plus one, so {0, 3}
    // gives 4.
    EXPECT_EQ(configuration.number_of_classes(), 0);
    configuration.radii_values = {1.0, 2.0};
    configuration.center_positions.resize(2);
    configuration.class_index_values = {0, 3};
    EXPECT_EQ(configuration.number_of_classes(), 4);
    EXPECT_EQ(configuration.sphere_count(), 2u);
    const double c = sphere_volume_factor;
    // Each sphere adds r * ((r * c) * r) to a running sum that starts at 0, fused per sphere in
    // index order.
    EXPECT_EQ(configuration.total_sphere_volume(), std::fma(2.0, (2.0 * c) * 2.0, std::fma(1.0, c, 0.0)));
}

Result make_result(std::vector<double> radii, std::vector<std::int32_t> labels, std::uint64_t classes,
                   std::size_t positions) {
    auto configuration = std::make_shared<SphereConfiguration>();
    configuration->radii_values = std::move(radii);
    configuration->class_index_values = std::move(labels);
    configuration->center_positions.resize(positions);
    return Result(make_cube(2.0, true), configuration, classes, Statistics{});
}

TEST(Result, PartialVolumesPerClass) {
    const Result result = make_result({1.0, 2.0}, {0, 1}, 3, 2);
    // c is the expected volume for radius 1; radius 2 gives 8 c, and class 2 has no spheres and
    // gets 0. Fractions divide by the box volume of 8.
    const double c = 4.1887902047863905;
    ASSERT_EQ(result.partial_sphere_volumes.size(), 3u);
    EXPECT_EQ(result.partial_sphere_volumes[0], c);
    EXPECT_EQ(result.partial_sphere_volumes[1], 8 * c);
    EXPECT_EQ(result.partial_sphere_volumes[2], 0.0);
    EXPECT_EQ(result.partial_volume_fractions[1], 8 * c / 8.0);
    // Recomputing on a copy reproduces the same values, so the computation replaces its results
    // rather than adding to them.
    Result again = result;
    again.compute_partial_sphere_volumes();
    EXPECT_EQ(again.partial_sphere_volumes, result.partial_sphere_volumes);
    EXPECT_EQ(again.partial_volume_fractions.size(), 3u);
}

TEST(Result, EmptyConfigurationHasZeroVolumes) {
    // Each of the two classes still gets an entry, all of them zero.
    const Result result = make_result({}, {}, 2, 0);
    EXPECT_EQ(result.partial_sphere_volumes, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(result.partial_volume_fractions, (std::vector<double>{0.0, 0.0}));
}

template <typename Error>
void expect_message(const std::function<void()>& action, const char* message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), message);
    }
}

TEST(Result, ConstructionAndVolumeErrors) {
    // The first two are argument checks at construction (invalid_argument); the last three come
    // from the volume computation (runtime_error), including labels at or above the class count
    // and negative labels.
    expect_message<std::invalid_argument>([] { make_result({1.0}, {}, 1, 2); },
                                          "positions and radii must have same length.");
    expect_message<std::invalid_argument>([] { make_result({1.0, 1.0}, {0}, 1, 2); },
                                          "classes must have same length as positions.");
    expect_message<std::runtime_error>([] { make_result({1.0}, {}, 1, 1); },
                                       "class_index_values and radii_values must have the same length.");
    expect_message<std::runtime_error>([] { make_result({1.0, 1.0}, {0, 2}, 2, 2); },
                                       "Invalid class index in class_index_values.");
    expect_message<std::runtime_error>([] { make_result({1.0}, {-1}, 2, 1); },
                                       "Invalid class index in class_index_values.");
}

TEST(Statistics, BenchmarkClock) {
    Statistics statistics;
    statistics.start_benchmark();
    statistics.end_benchmark();
    // start_time must exceed 1e9, so the clock is not counted from zero; runtime is end minus
    // start.
    EXPECT_GT(statistics.start_time, 1.0e9);
    EXPECT_EQ(statistics.total_runtime, statistics.end_time - statistics.start_time);
    EXPECT_GE(statistics.total_runtime, 0.0);
}

TEST(NumberFormat, GeneralMatchesPercentG) {
    struct Case {
        double value;
        int precision;
        const char* text;
    };
    // As with %g: precision 0 acts as 1, so 2.5 rounds to "2", and a negative precision acts as
    // the default 6, so 2.5 gives "2.5".
    for (const Case c : {Case{0.0, 6, "0"}, Case{0.3, 6, "0.3"}, Case{1e-7, 6, "1e-07"}, Case{4.18879020478639, 1, "4"},
                         Case{0.4984660343695805, 1, "0.5"}, Case{1e-05, 17, "1.0000000000000001e-05"},
                         Case{123456.0, 6, "123456"}, Case{1234567.0, 6, "1.23457e+06"}, Case{2.5, 0, "2"},
                         Case{2.5, -3, "2.5"}, Case{6.283185307179586, 6, "6.28319"}}) {
        EXPECT_EQ(format_general(c.value, c.precision), c.text) << c.value << " " << c.precision;
    }
    // Texts longer than any small buffer: a subnormal written with 800 digits.
    char expected[1024];
    // The expected text comes from snprintf itself; it is 757 characters, which checks that long
    // output is not truncated.
    std::snprintf(expected, sizeof(expected), "%.800g", 1e-320);
    EXPECT_EQ(format_general(1e-320, 800), expected);
    EXPECT_EQ(format_general(1e-320, 800).size(), 757u);
    // Six fixed decimals: 1e20 prints in full, and 2.5e-7 rounds to zero.
    EXPECT_EQ(format_fixed(1e20), "100000000000000000000.000000");
    EXPECT_EQ(format_fixed(2.5e-7), "0.000000");
}

}  // namespace
}  // namespace morvane
