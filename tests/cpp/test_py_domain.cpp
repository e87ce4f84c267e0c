/*
 * Tests PYDomain, which sizes a particle population for a domain. Its inputs are a side length
 * (its volume is the cube: side 10 gives 1000), radius bins with number fractions, a target volume
 * fraction and a floor or round mode. The total count comes from the target particle volume
 * divided by the number-weighted mean particle volume. Per-bin counts are reconciled to that total
 * by largest remainder, and densities and achieved fractions are derived from them. Radii are also
 * drawn from the fractions with a seeded RandomEngine, and the bins are formatted as a table.
 * Count-dependent accessors throw when the mean volume is 0 or a count leaves the int64 range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "py_domain.hpp"
#include "random_engine.hpp"

namespace morvane {
namespace {

using Mode = PYDomain::RoundingMode;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The default one-bin case, used below: radius 1, fraction 0.5, side 10, which gives 119
// particles.
PYDomain single_bin_domain() { return PYDomain(10.0, {1.0}, 0.5, {1.0}, Mode::floor); }

TEST(PYDomainConstruction, SingleBinWorkedExample) {
    const PYDomain domain(10.0, {1.0}, 0.5, {5.0}, Mode::floor);
    EXPECT_EQ(domain.number_fractions(), std::vector<double>{1.0});
    EXPECT_EQ(domain.get_particle_volumes(), std::vector<double>{4.1887902047863905});
    EXPECT_EQ(domain.get_volume(), 1000.0);
    EXPECT_EQ(domain.get_total_particle_volume(), 500.0);
    EXPECT_EQ(domain.get_number_of_particles_total(), 119);
    EXPECT_EQ(domain.get_number_of_particles_per_radius(), std::vector<std::int64_t>{119});
    EXPECT_EQ(domain.get_particle_densities_per_radius(), std::vector<double>{0.119});
    EXPECT_EQ(domain.get_particle_density_total(), 0.119);
    EXPECT_EQ(domain.get_volume_fraction_per_radius(), std::vector<double>{0.4984660343695805});
}

// One row: the domain inputs, then the expected total and the per-bin counts in input order.
struct CountCase {
    const char* name;
    double size;
    std::vector<double> radii;
    double volume_fraction;
    std::vector<double> number_fractions;
    Mode mode;
    std::int64_t total;
    std::vector<std::int64_t> counts;
};

// Equal remainders are the hard part: the deficit goes to the first bins and
// the surplus is taken from the first bins, in bin order.
TEST(PYDomainCounts, LargestRemainderReconciliation) {
    // Trace of the first row: 8000 * 0.3 = 2400, and the mean volume is 4.18879 * (1 + 8 + 27) / 3
    // ≈ 50.27, so 2400 / 50.27 ≈ 47.7, which floors to 47 and rounds to 48. Each bin expects 47 /
    // 3 ≈ 15.67 and floors to 15, and the deficit of 2 goes to bins 0 and 1. In the third row each
    // bin's 7.5 rounds to 8, giving 32, and the surplus of 2 is taken from bins 0 and 1. In the
    // last row, 10.33, 0 and 20.67 become 10, 0 and 20, and the one missing particle goes to bin
    // 2, whose remainder is largest.
    const std::vector<CountCase> cases = {
        {"deficit ties floor", 20.0, {1.0, 2.0, 3.0}, 0.3, {1.0, 1.0, 1.0}, Mode::floor, 47, {16, 16, 15}},
        {"same domain round", 20.0, {1.0, 2.0, 3.0}, 0.3, {1.0, 1.0, 1.0}, Mode::round, 48, {16, 16, 16}},
        {"surplus ties round", 10.0, {1.0, 1.2, 1.4, 1.6}, 0.3, {1.0, 1.0, 1.0, 1.0}, Mode::round, 30, {7, 7, 8, 8}},
        {"unsorted radii keep bin order", 20.0, {3.0, 1.0, 2.0}, 0.3, {1.0, 1.0, 1.0}, Mode::floor, 47, {16, 16, 15}},
        {"zero fraction bin stays empty", 20.0, {1.0, 2.0, 3.0}, 0.3, {1.0, 0.0, 2.0}, Mode::floor, 31, {10, 0, 21}},
    };
    for (const CountCase& c : cases) {
        // Tags each failure with the row name.
        SCOPED_TRACE(c.name);
        const PYDomain domain(c.size, c.radii, c.volume_fraction, c.number_fractions, c.mode);
        EXPECT_EQ(domain.get_number_of_particles_total(), c.total);
        EXPECT_EQ(domain.get_number_of_particles_per_radius(), c.counts);
    }
}

// More than 16 bins with equal remainders: ties still resolve in bin order.
TEST(PYDomainCounts, ManyEqualRemaindersResolveInBinOrder) {
    const std::vector<double> radii(20, 1.0);
    const std::vector<double> fractions(20, 1.0);
    // N = 119: every bin expects 5.95, gets 5, and the deficit of 19 goes to the first 19 bins.
    const PYDomain domain(10.0, radii, 0.5, fractions, Mode::floor);
    const std::vector<std::int64_t> counts = domain.get_number_of_particles_per_radius();
    for (std::size_t bin = 0; bin < 19; ++bin) {
        EXPECT_EQ(counts[bin], 6) << "bin " << bin;
    }
    EXPECT_EQ(counts[19], 5);
}

TEST(PYDomainCounts, MeanParticleVolumeIsFusedMultiplyAdd) {
    // Separately rounded products would give 4.5214508328811345 here.
    const PYDomain domain(10.0, {1.0, 1.01, 1.065}, 0.3, {1.0, 1.0, 1.0}, Mode::floor);
    // Compared with EXPECT_EQ, so the last bit of the accumulation matters.
    EXPECT_EQ(domain.get_mean_particle_volume_number_weighted(), 4.5214508328811354);
}

TEST(PYDomainCounts, Rounding) {
    const PYDomain floor_domain(10.0, {1.0}, 0.5, {1.0}, Mode::floor);
    const PYDomain round_domain(10.0, {1.0}, 0.5, {1.0}, Mode::round);
    // Floor mode rounds toward negative infinity, so -2.5 gives -3.
    EXPECT_EQ(floor_domain.apply_rounding_scalar(2.7), 2);
    EXPECT_EQ(floor_domain.apply_rounding_scalar(-2.5), -3);
    // Round mode sends halves away from zero in both directions.
    EXPECT_EQ(round_domain.apply_rounding_scalar(2.5), 3);
    EXPECT_EQ(round_domain.apply_rounding_scalar(-2.5), -3);
    // The double one ulp below 2.5 must still round down to 2.
    EXPECT_EQ(round_domain.apply_rounding_scalar(2.4999999999999996), 2);
    // The vector form returns 0 for -2.5 where the scalar form returns -3, and it rounds 0.5 up to
    // 1.
    EXPECT_EQ(round_domain.apply_rounding_vector({-2.5, 0.5, 1.49}), (std::vector<std::int64_t>{0, 1, 1}));
    // 1e19 exceeds the int64 maximum of about 9.22e18; NaN is reported with the same
    // overflow_error.
    EXPECT_THROW(round_domain.apply_rounding_scalar(1e19), std::overflow_error);
    EXPECT_THROW(round_domain.apply_rounding_scalar(nan), std::overflow_error);
}

// A volume of 1e90 divided by a particle volume near 4e-90 gives a count around 1e179. Both the
// total and the table report the overflow.
TEST(PYDomainCounts, CountBeyondInt64RangeIsAnError) {
    const PYDomain domain(1e30, {1e-30}, 1.0, {1.0}, Mode::floor);
    EXPECT_THROW(domain.get_number_of_particles_total(), std::overflow_error);
    EXPECT_THROW(domain.bins_table(6), std::overflow_error);
}

// The mean itself returns 0 without error, but every accessor that divides by it throws
// invalid_argument instead.
TEST(PYDomainCounts, UnderflowingParticleVolumes) {
    // The cube of 1e-120 underflows to 0.
    const PYDomain domain(1.0, {1e-120}, 0.5, {1.0}, Mode::floor);
    EXPECT_EQ(domain.get_mean_particle_volume_number_weighted(), 0.0);
    // Fails the test when nothing is thrown; any exception other than invalid_argument escapes the
    // lambda.
    const auto expect_message = [](const auto& operation) {
        try {
            operation();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "mean particle volume must be positive.");
        }
    };
    expect_message([&] { domain.get_number_of_particles_total(); });
    expect_message([&] { domain.get_number_of_particles_per_radius(); });
    expect_message([&] { domain.get_particle_densities_per_radius(); });
    expect_message([&] { domain.get_particle_density_total(); });
    expect_message([&] { domain.get_volume_fraction_per_radius(); });
    expect_message([&] { domain.bins_table(6); });
}

struct FaultCase {
    const char* name;
    double size;
    std::vector<double> radii;
    double volume_fraction;
    std::vector<double> number_fractions;
    Mode mode;
    const char* message;
};

TEST(PYDomainConstruction, FaultsInCheckOrder) {
    // Each row has one new fault and sometimes a later one, so the order is fixed as size, volume
    // fraction, empty radii, radius values, lengths, per-entry fraction checks, the positive sum,
    // then mode. {1, -1} sums to 0 but is reported as negative, so entries are checked before the
    // sum.
    const std::vector<FaultCase> cases = {
        {"size zero", 0.0, {1.0}, 0.5, {1.0}, Mode::floor, "size must be positive."},
        {"size infinite", inf, {1.0}, 0.5, {1.0}, Mode::floor, "size must be positive."},
        {"size nan before bad fraction", nan, {1.0}, 2.0, {1.0}, Mode::floor, "size must be positive."},
        {"volume fraction zero", 1.0, {1.0}, 0.0, {1.0}, Mode::floor, "volume_fraction must be in (0, 1]."},
        {"volume fraction above 1", 1.0, {1.0}, 1.0000001, {1.0}, Mode::floor, "volume_fraction must be in (0, 1]."},
        {"volume fraction nan", 1.0, {1.0}, nan, {1.0}, Mode::floor, "volume_fraction must be in (0, 1]."},
        {"no radii", 1.0, {}, 0.5, {}, Mode::floor, "radii must not be empty."},
        {"negative radius", 1.0, {1.0, -1.0}, 0.5, {1.0}, Mode::floor, "radii must be strictly positive and finite."},
        {"infinite radius", 1.0, {inf}, 0.5, {1.0}, Mode::floor, "radii must be strictly positive and finite."},
        {"length mismatch", 1.0, {1.0, 2.0}, 0.5, {1.0}, Mode::floor,
         "number_fractions must have the same length as radii."},
        {"all zero", 1.0, {1.0, 2.0}, 0.5, {0.0, 0.0}, Mode::floor, "number_fractions must sum to a positive value."},
        {"negative", 1.0, {1.0, 2.0}, 0.5, {1.0, -1.0}, Mode::floor, "number_fractions must be non negative."},
        {"nan", 1.0, {1.0, 2.0}, 0.5, {nan, 1.0}, Mode::floor, "number_fractions must be finite."},
        {"first bad entry decides", 1.0, {1.0, 2.0}, 0.5, {-1.0, inf}, Mode::floor,
         "number_fractions must be non negative."},
        {"mode no member", 1.0, {1.0}, 0.5, {1.0}, static_cast<Mode>(7), "rounding_mode must be floor or round."},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // A successful construction falls through to the failure below.
            PYDomain(c.size, c.radii, c.volume_fraction, c.number_fractions, c.mode);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(PYDomainConstruction, AcceptsBoundaryValues) {
    // A volume fraction of exactly 1 is accepted, so the interval is closed at 1.
    EXPECT_NO_THROW(PYDomain(1.0, {0.1}, 1.0, {1.0}, Mode::floor));
    std::vector<double> fractions{1.0, 3.0, 0.0};
    // The fractions are divided in place by their sum 4: {1, 3, 0} becomes {0.25, 0.75, 0}.
    PYDomain::validate_and_normalize_number_fractions(fractions, 3);
    EXPECT_EQ(fractions, (std::vector<double>{0.25, 0.75, 0.0}));
    std::vector<double> empty;
    // An empty list with a count of 0 is rejected.
    EXPECT_THROW(PYDomain::validate_and_normalize_number_fractions(empty, 0), std::invalid_argument);
}

TEST(PYDomainSampling, RejectsNonPositiveCounts) {
    const PYDomain domain = single_bin_domain();
    // Zero and negative sample counts give the same message.
    for (const std::int64_t count : {std::int64_t{0}, std::int64_t{-3}}) {
        try {
            domain.sample_radii(count, 1);
            ADD_FAILURE() << "no exception for " << count;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "number_of_samples must be > 0.");
        }
    }
}

TEST(PYDomainSampling, SingleBinGivesItsRadius) {
    const PYDomain domain(10.0, {0.25}, 0.5, {3.0}, Mode::floor);
    // {3.0} normalizes to 1, so every draw, whatever the seed, returns the only radius.
    EXPECT_EQ(domain.sample_radii(4, 0), std::vector<double>(4, 0.25));
}

// One engine output per sample, u = x * 2^-64, first bin whose partial sum
// is >= u. Partial sums of [1, 1, 2] / 4 are exactly 0.25, 0.5, 1.
TEST(PYDomainSampling, DrawOrderAndBinSearch) {
    const PYDomain domain(10.0, {1.0, 2.0, 3.0}, 0.3, {1.0, 1.0, 2.0}, Mode::floor);
    const std::uint64_t seed = 20240611;
    const std::vector<double> samples = domain.sample_radii(1000, seed);
    RandomEngine engine(seed);
    // Replays the same seed to predict each draw independently of the domain.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // u = x * 2^-64 crosses 0.25 and 0.5 where the converted output crosses 2^62 and 2^63.
        const double x = static_cast<double>(engine());
        const double expected = x <= 0x1p62 ? 1.0 : x <= 0x1p63 ? 2.0 : 3.0;
        ASSERT_EQ(samples[i], expected) << "sample " << i;
    }
    // The same seed reproduces the sequence, and the next seed changes it.
    EXPECT_EQ(domain.sample_radii(1000, seed), samples);
    EXPECT_NE(domain.sample_radii(1000, seed + 1), samples);
}

TEST(PYDomainSampling, ZeroFractionBinIsNeverDrawn) {
    const PYDomain domain(10.0, {1.0, 2.0}, 0.3, {0.0, 1.0}, Mode::floor);
    // The partial sums are 0 and 1, so every drawn value above 0 lands in bin 1.
    EXPECT_EQ(domain.sample_radii(2000, 7), std::vector<double>(2000, 2.0));
}

TEST(BinsTable, WorkedExamples) {
    EXPECT_EQ(
        single_bin_domain().bins_table(6),
        "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
        "| bin | radius (m) | particle_volume (m^3) | number_fraction | volume_fraction | particle_count | number_density (1/m^3) |\n"
        "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
        "|   0 |          1 |               4.18879 |               1 |        0.498466 |            119 |                  0.119 |\n"
        "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n");
    // At precision 3, 4.19, 33.5 and 113 have three significant digits. The counts 16, 16 and 15
    // match the reconciliation test.
    const PYDomain three_bins(20.0, {1.0, 2.0, 3.0}, 0.3, {1.0, 1.0, 1.0}, Mode::floor);
    EXPECT_EQ(
        three_bins.bins_table(3),
        "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
        "| bin | radius (m) | particle_volume (m^3) | number_fraction | volume_fraction | particle_count | number_density (1/m^3) |\n"
        "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n"
        "|   0 |          1 |                  4.19 |           0.333 |         0.00838 |             16 |                  0.002 |\n"
        "|   1 |          2 |                  33.5 |           0.333 |           0.067 |             16 |                  0.002 |\n"
        "|   2 |          3 |                   113 |           0.333 |           0.212 |             15 |                0.00187 |\n"
        "+-----+------------+-----------------------+-----------------+-----------------+----------------+------------------------+\n");
}

TEST(BinsTable, PrecisionRules) {
    const PYDomain domain = single_bin_domain();
    // A precision of 0 formats like 1, and a negative precision like the default 6.
    EXPECT_EQ(domain.bins_table(0), domain.bins_table(1));
    EXPECT_EQ(domain.bins_table(-3), domain.bins_table(6));
    // At precision 1 the floating columns print 4, 0.5 and 0.1, while the integer count stays 119.
    EXPECT_NE(domain.bins_table(1).find("\n|   0 |          1 |                     4 |               1 |             0.5 |"
                                        "            119 |                    0.1 |\n"),
              std::string::npos);
}

TEST(BinsTable, WideCellWidensItsColumn) {
    const PYDomain domain(1e-3, {1e-05}, 0.5, {1.0}, Mode::floor);
    // At precision 17 the radius prints as 22 characters, wider than the default column.
    const std::string table = domain.bins_table(17);
    const std::string header = table.substr(table.find('\n') + 1);
    // The header text is right-aligned in the widened 22-character column.
    EXPECT_EQ(header.substr(0, header.find('\n')).substr(0, 33), "| bin |             radius (m) | ");
    EXPECT_NE(table.find("|   0 | 1.0000000000000001e-05 | "), std::string::npos);
    // The border grows to 24 dashes, the cell width plus the two padding spaces.
    EXPECT_EQ(table.substr(0, 32), "+-----+------------------------+");
    // At precision 6 the same radius fits the default width of 10.
    EXPECT_NE(domain.bins_table(6).find("|   0 |      1e-05 | "), std::string::npos);
}

TEST(BinsTable, PrintBinsWritesTheTableToStdout) {
    const PYDomain domain = single_bin_domain();
    // Captures stdout so the printed text can be compared exactly: print_bins must write the
    // bins_table text at the same precision and nothing else.
    testing::internal::CaptureStdout();
    domain.print_bins(4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), domain.bins_table(4));
}

}  // namespace
}  // namespace morvane
