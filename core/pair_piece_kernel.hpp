#pragma once

// The vector loop that bins one particle against a contiguous run of others,
// shared by the all-pairs loop and the cell-list loop. Only the kernel
// sources include this header: they compile it inside functions built for
// each instruction set, so everything here must be inlined into them.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "pair_histogram_kernel.hpp"

namespace morvane {
namespace pair_kernel {
namespace piece {

#define MORVANE_ALWAYS_INLINE inline __attribute__((always_inline))

// Pairs are handled in row pieces of this length: long enough for the vector
// loop, short enough that its scratch columns stay in the first-level cache.
inline constexpr std::size_t piece_length = 512;
// Pairs out of range are counted into these spare cells, spread over several
// so that consecutive misses do not wait on each other's stores.
inline constexpr std::uint32_t spare_cells = 16;

inline constexpr double two_to_52 = 4503599627370496.0;
inline constexpr double two_to_50 = 1125899906842624.0;
inline constexpr double two_to_30 = 1073741824.0;
inline constexpr double two_to_minus_48 = 1.0 / 281474976710656.0;

// Nearest integer of a non-negative value below 2^52, ties to even: adding
// 2^52 leaves no fraction bits, and subtracting it again is exact.
MORVANE_ALWAYS_INLINE double nearest_integer_below_two_to_52(double magnitude) {
    return (magnitude + two_to_52) - two_to_52;
}

// The nearest image of a displacement using the rounded reciprocal of the box
// length instead of a division. q differs from the correctly rounded d / L by
// less than |q| * 2^-50, so when q lies farther than |q| * 2^-48 from every
// half-integer both round (halfway away from zero) to the same integer and
// the fused multiply-subtract gives the reference bits. Otherwise the lane is
// flagged and recomputed by the reference form.
MORVANE_ALWAYS_INLINE double fast_minimum_image(double displacement, double box_length, double inverse_box_length,
                                                std::uint32_t& uncertain) {
    const double q = displacement * inverse_box_length;
    const double magnitude = std::fabs(q);
    const double nearest = nearest_integer_below_two_to_52(magnitude);
    const double distance_to_half = 0.5 - std::fabs(magnitude - nearest);
    // Bitwise operators, not short-circuits: the loop must stay free of branches.
    const bool certain = (magnitude < two_to_50) & (distance_to_half > magnitude * two_to_minus_48);
    uncertain |= certain ? 0u : 1u;
    return std::fma(-std::copysign(nearest, q), box_length, displacement);
}

struct PieceScratch {
    std::array<std::uint32_t, piece_length> cell;
    std::array<std::uint32_t, piece_length> uncertain;
};

struct LoopConstants {
    double length_x, length_y, length_z;
    double inverse_x, inverse_y, inverse_z;
    double r_max, bin_width, inverse_bin_width;
    std::uint32_t number_of_bins;
    std::uint32_t spare_base;
};

// The reference cell of one pair, used for flagged lanes.
MORVANE_ALWAYS_INLINE std::uint32_t reference_cell(const AllPairsProblem& problem, const LoopConstants& constants,
                                                   std::size_t p, std::size_t q, std::uint32_t row_base) {
    const double distance = minimum_image_pair_distance(*problem.domain, problem.x[q] - problem.x[p],
                                                        problem.y[q] - problem.y[p], problem.z[q] - problem.z[p]);
    if (distance < constants.r_max) {
        const std::uint64_t bin = static_cast<std::uint64_t>(distance / constants.bin_width);
        if (bin < constants.number_of_bins) {
            return row_base + problem.label_offsets[q] + static_cast<std::uint32_t>(bin);
        }
    }
    return constants.spare_base;
}

// One row piece: q from first to first + length - 1 against particle p. The
// first loop has no branches, calls or stores other than to the scratch
// columns so that the compiler turns it into vector code; the histogram
// scatter is the second loop.
template <bool Periodic>
MORVANE_ALWAYS_INLINE void count_piece(const AllPairsProblem& problem, const LoopConstants& constants, std::size_t p,
                                       std::size_t first, std::size_t length, std::uint32_t row_base,
                                       PieceScratch& scratch, std::uint64_t* __restrict counts) {
    const double* __restrict xs = problem.x.data() + first;
    const double* __restrict ys = problem.y.data() + first;
    const double* __restrict zs = problem.z.data() + first;
    const std::uint32_t* __restrict offsets = problem.label_offsets.data() + first;
    std::uint32_t* __restrict cells = scratch.cell.data();
    std::uint32_t* __restrict uncertain_lanes = scratch.uncertain.data();
    const double xp = problem.x[p];
    const double yp = problem.y[p];
    const double zp = problem.z[p];
    const double r_max = constants.r_max;
    const double inverse_bin_width = constants.inverse_bin_width;
    const std::uint32_t number_of_bins = constants.number_of_bins;
    const std::uint32_t spare_base = constants.spare_base;

    std::uint32_t any_uncertain = 0;
    for (std::size_t i = 0; i < length; ++i) {
        double dx = xs[i] - xp;
        double dy = ys[i] - yp;
        double dz = zs[i] - zp;
        std::uint32_t uncertain = 0;
        if constexpr (Periodic) {
            dx = fast_minimum_image(dx, constants.length_x, constants.inverse_x, uncertain);
            dy = fast_minimum_image(dy, constants.length_y, constants.inverse_y, uncertain);
            dz = fast_minimum_image(dz, constants.length_z, constants.inverse_z, uncertain);
        }
        const double distance = std::sqrt((dx * dx + dy * dy) + dz * dz);
        const bool inside = distance < r_max;
        // Same argument as for the image: t is within t * 2^-50 of the
        // correctly rounded quotient, so away from integers its truncation
        // is the reference bin. Below r_max, t stays under 2^30 + 1.
        const double t = inside ? distance * inverse_bin_width : 0.0;
        const double nearest = nearest_integer_below_two_to_52(t);
        const bool risky = inside & (nearest >= 1.0) & (std::fabs(t - nearest) <= t * two_to_minus_48);
        uncertain |= risky ? 1u : 0u;
        const std::uint32_t bin = static_cast<std::uint32_t>(static_cast<std::int32_t>(t));
        const bool counted = inside & (bin < number_of_bins);
        cells[i] = counted ? row_base + offsets[i] + bin : spare_base + static_cast<std::uint32_t>(i % spare_cells);
        uncertain_lanes[i] = uncertain;
        any_uncertain |= uncertain;
    }
    if (any_uncertain != 0) {
        for (std::size_t i = 0; i < length; ++i) {
            if (uncertain_lanes[i] != 0) {
                cells[i] = reference_cell(problem, constants, p, first + i, row_base);
            }
        }
    }
    for (std::size_t i = 0; i < length; ++i) {
        counts[cells[i]] += 1;
    }
}

// The constants of the loop for a problem.
inline LoopConstants make_loop_constants(const AllPairsProblem& problem) {
    const MCDomain& domain = *problem.domain;
    LoopConstants constants{};
    constants.length_x = domain.length_x;
    constants.length_y = domain.length_y;
    constants.length_z = domain.length_z;
    constants.inverse_x = 1.0 / domain.length_x;
    constants.inverse_y = 1.0 / domain.length_y;
    constants.inverse_z = 1.0 / domain.length_z;
    constants.r_max = problem.r_max;
    constants.bin_width = problem.bin_width;
    constants.inverse_bin_width = 1.0 / problem.bin_width;
    constants.number_of_bins = static_cast<std::uint32_t>(problem.number_of_bins);
    constants.spare_base =
        static_cast<std::uint32_t>(problem.number_of_classes * problem.number_of_classes * problem.number_of_bins);
    return constants;
}

// Every pair of p with q in [first, end), in pieces the scratch columns hold.
template <bool Periodic>
MORVANE_ALWAYS_INLINE void count_run(const AllPairsProblem& problem, const LoopConstants& constants, std::size_t p,
                                     std::size_t first, std::size_t end, std::uint32_t row_base, PieceScratch& scratch,
                                     std::uint64_t* counts) {
    for (; first < end; first += piece_length) {
        const std::size_t length = end - first < piece_length ? end - first : piece_length;
        count_piece<Periodic>(problem, constants, p, first, length, row_base, scratch, counts);
    }
}

}  // namespace piece
}  // namespace pair_kernel
}  // namespace morvane
