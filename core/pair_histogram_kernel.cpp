/*
 * Counts unordered particle pairs into a class-by-class distance histogram, pairing each particle
 * p with every later particle. all_pairs_kernel_applies checks that the 32-bit indices and
 * reciprocal arithmetic hold. count_all_pairs then pads the histogram with spare cells, runs one
 * of three builds of the same loop, and trims the padding. The builds differ only in the
 * instruction set the compiler may use, and fastest_available_instruction_set picks the widest one
 * the CPU reports.
 */
#include "pair_histogram_kernel.hpp"
#include "pair_piece_kernel.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "interrupt_poll.hpp"

namespace morvane {
namespace pair_kernel {

using namespace piece;

namespace {

template <bool Periodic>
MORVANE_ALWAYS_INLINE void count_rows(const AllPairsProblem& problem, std::uint64_t* counts) {
    const LoopConstants constants = make_loop_constants(problem);
    PieceScratch scratch;
    const std::size_t count = problem.x.size();
    const std::uint32_t row_stride = static_cast<std::uint32_t>(problem.number_of_classes * problem.number_of_bins);
    // A unit is one pair, a nanosecond or two; the counts of an abandoned
    // loop are discarded by the caller.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 21);
    // Writing the bound as p + 1 < count keeps an empty problem from wrapping count - 1 around to
    // a huge size_t.
    for (std::size_t p = 0; p + 1 < count; ++p) {
        // row_base is where class labels[p]'s block starts: with 3 classes and 10 bins, label 2
        // starts at 2 * 30 = 60. This 32-bit product cannot overflow once all_pairs_kernel_applies
        // has passed.
        const std::uint32_t row_base = problem.labels[p] * row_stride;
        count_run<Periodic>(problem, constants, p, p + 1, count, row_base, scratch, counts);
        interrupt_poll.completed(count - p - 1);
    }
}

MORVANE_ALWAYS_INLINE void count_rows_in_domain(const AllPairsProblem& problem, std::uint64_t* counts) {
    // Branching once here gives each domain kind its own loop, so the periodic test is not
    // repeated for every pair.
    if (problem.domain->periodic) {
        count_rows<true>(problem, counts);
    } else {
        count_rows<false>(problem, counts);
    }
}

void count_rows_baseline(const AllPairsProblem& problem, std::uint64_t* counts) {
    count_rows_in_domain(problem, counts);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVANE_HAVE_X86_VARIANTS 1

// The same body is compiled with AVX2 and FMA allowed, so the always-inlined loop may use them.
// Call it only where instruction_set_available reports avx2.
__attribute__((target("avx2,fma"))) void count_rows_avx2(const AllPairsProblem& problem, std::uint64_t* counts) {
    count_rows_in_domain(problem, counts);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void count_rows_avx512(const AllPairsProblem& problem,
                                                                                       std::uint64_t* counts) {
    count_rows_in_domain(problem, counts);
}
#endif

bool usable_length(double length) {
    // The reciprocal must be a normal number for the relative error bound.
    const double inverse = 1.0 / length;
    // A length of 1e308 has reciprocal 1e-308, below the smallest normal double, so it is
    // rejected. Zero, negatives, infinities and NaN fail the earlier tests.
    return std::isfinite(length) && length > 0.0 && std::isfinite(inverse) &&
           inverse >= std::numeric_limits<double>::min();
}

}  // namespace

bool instruction_set_available(InstructionSet instruction_set) {
    switch (instruction_set) {
        case InstructionSet::baseline:
            return true;
#ifdef MORVANE_HAVE_X86_VARIANTS
        case InstructionSet::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case InstructionSet::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("fma");
#endif
        default:
            return false;
    }
}

InstructionSet fastest_available_instruction_set() {
    // The static is initialised only on the first call, so the CPU is queried once.
    static const InstructionSet fastest = [] {
        if (instruction_set_available(InstructionSet::avx512)) {
            return InstructionSet::avx512;
        }
        if (instruction_set_available(InstructionSet::avx2)) {
            return InstructionSet::avx2;
        }
        return InstructionSet::baseline;
    }();
    return fastest;
}

bool all_pairs_kernel_applies(const MCDomain& domain, std::uint64_t number_of_classes, std::uint64_t number_of_bins,
                              double r_max, double bin_width) {
    if (number_of_classes == 0 || number_of_bins == 0) {
        return false;
    }
    // Cell indices, the spare cells included, and bin numbers must fit the
    // loop's 32-bit integers.
    const std::uint64_t limit = std::uint64_t{1} << 30;
    if (number_of_bins > limit || number_of_classes > limit) {
        return false;
    }
    // classes is at most 2^30 here, so its square fits in 64 bits. Once that square is at most
    // 2^30, multiplying by bins cannot overflow either. For example, 2^16 classes give 2^32 and
    // are refused.
    if (number_of_classes * number_of_classes > limit ||
        number_of_classes * number_of_classes * number_of_bins + spare_cells > limit) {
        return false;
    }
    if (!(r_max > 0.0) || !std::isfinite(r_max) || !usable_length(bin_width)) {
        return false;
    }
    // The negated form refuses a NaN quotient too. The largest bin number, r_max / bin_width, must
    // stay within two_to_30.
    if (!(r_max * (1.0 / bin_width) <= two_to_30)) {
        return false;
    }
    if (domain.periodic &&
        !(usable_length(domain.length_x) && usable_length(domain.length_y) && usable_length(domain.length_z))) {
        return false;
    }
    return true;
}

void count_all_pairs(InstructionSet instruction_set, const AllPairsProblem& problem,
                     std::vector<std::uint64_t>& half_counts) {
    // The spare cells sit after the real ones and are dropped at the end.
    const std::size_t real_cells = half_counts.size();
    half_counts.resize(real_cells + spare_cells, 0);
    std::uint64_t* counts = half_counts.data();
    switch (instruction_set) {
#ifdef MORVANE_HAVE_X86_VARIANTS
        case InstructionSet::avx512:
            count_rows_avx512(problem, counts);
            break;
        case InstructionSet::avx2:
            count_rows_avx2(problem, counts);
            break;
#endif
        // Any set not built on this platform falls back to the baseline loop, which gives the same
        // counts.
        default:
            count_rows_baseline(problem, counts);
            break;
    }
    half_counts.resize(real_cells);
}

}  // namespace pair_kernel
}  // namespace morvane
