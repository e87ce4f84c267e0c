/*
 * Adds, for each index n in [lo, hi) of a row, one term per particle into accumulated_re/im[n].
 * Each term is built by accumulate_term from the particle's complex factor (factor_re[j],
 * factor_im[j]) and its phase values at phase_re/phase_im[j * stride + n]. A single inlined body
 * is compiled three times: for the default target, for AVX2 with FMA, and for AVX-512.
 * accumulate_row picks one of them by the InstructionSet it is given. The accumulators hold
 * earlier sums on entry and are updated in place.
 */
#include <cmath>
#include <cstddef>

#include "structure_factor.hpp"

namespace morvane {
namespace structure_factor_kernel {

namespace {

// Forces the body into each wrapper, so every copy is compiled under that wrapper's target
// attribute instead of being called as one default-target function.
#define MORVANE_SF_INLINE inline __attribute__((always_inline))

// Four particles per pass over the row, so each accumulator is loaded and
// stored once per four terms; within a lane the terms are still added one
// particle at a time in ascending order, which is what fixes the bits.
MORVANE_SF_INLINE void accumulate_row_body(std::size_t particles, const double* __restrict factor_re,
                                           const double* __restrict factor_im, const double* __restrict phase_re,
                                           const double* __restrict phase_im, std::size_t stride, std::size_t lo,
                                           std::size_t hi, double* __restrict accumulated_re,
                                           double* __restrict accumulated_im) {
    // j carries over to the tail loop: with 10 particles, blocks start at 0 and 4, and particles 8
    // and 9 are added singly.
    std::size_t j = 0;
    for (; j + 4 <= particles; j += 4) {
        const double a0 = factor_re[j], b0 = factor_im[j];
        const double a1 = factor_re[j + 1], b1 = factor_im[j + 1];
        const double a2 = factor_re[j + 2], b2 = factor_im[j + 2];
        const double a3 = factor_re[j + 3], b3 = factor_im[j + 3];
        // Particle j's phase row starts at j * stride and is indexed by n, so stride must be at
        // least hi; c1..c3 and d1..d3 are the next three particles' rows.
        const double* __restrict c0 = phase_re + j * stride;
        const double* __restrict d0 = phase_im + j * stride;
        const double* __restrict c1 = c0 + stride;
        const double* __restrict d1 = d0 + stride;
        const double* __restrict c2 = c1 + stride;
        const double* __restrict d2 = d1 + stride;
        const double* __restrict c3 = c2 + stride;
        const double* __restrict d3 = d2 + stride;
        for (std::size_t n = lo; n < hi; ++n) {
            double re = accumulated_re[n];
            double im = accumulated_im[n];
            accumulate_term(a0, b0, c0[n], d0[n], re, im);
            accumulate_term(a1, b1, c1[n], d1[n], re, im);
            accumulate_term(a2, b2, c2[n], d2[n], re, im);
            accumulate_term(a3, b3, c3[n], d3[n], re, im);
            accumulated_re[n] = re;
            accumulated_im[n] = im;
        }
    }
    // The remaining particles, fewer than four, are added in ascending order after the blocks.
    for (; j < particles; ++j) {
        const double a = factor_re[j], b = factor_im[j];
        const double* __restrict c = phase_re + j * stride;
        const double* __restrict d = phase_im + j * stride;
        for (std::size_t n = lo; n < hi; ++n) {
            accumulate_term(a, b, c[n], d[n], accumulated_re[n], accumulated_im[n]);
        }
    }
}

// Compiled with the file's default flags; this is the path for every instruction set without its
// own case.
void accumulate_row_baseline(std::size_t particles, const double* factor_re, const double* factor_im,
                             const double* phase_re, const double* phase_im, std::size_t stride, std::size_t lo,
                             std::size_t hi, double* accumulated_re, double* accumulated_im) {
    accumulate_row_body(particles, factor_re, factor_im, phase_re, phase_im, stride, lo, hi, accumulated_re,
                        accumulated_im);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Defined only for x86-64 GCC or Clang builds, where these target attributes exist; elsewhere the
// switch has only its default.
#define MORVANE_SF_X86_VARIANTS 1

// The target attribute enables AVX2 and FMA in this function alone. Nothing here checks the
// processor, so the caller's instruction_set must match it.
__attribute__((target("avx2,fma"))) void accumulate_row_avx2(std::size_t particles, const double* factor_re,
                                                             const double* factor_im, const double* phase_re,
                                                             const double* phase_im, std::size_t stride, std::size_t lo,
                                                             std::size_t hi, double* accumulated_re,
                                                             double* accumulated_im) {
    accumulate_row_body(particles, factor_re, factor_im, phase_re, phase_im, stride, lo, hi, accumulated_re,
                        accumulated_im);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void accumulate_row_avx512(
    std::size_t particles, const double* factor_re, const double* factor_im, const double* phase_re,
    const double* phase_im, std::size_t stride, std::size_t lo, std::size_t hi, double* accumulated_re,
    double* accumulated_im) {
    accumulate_row_body(particles, factor_re, factor_im, phase_re, phase_im, stride, lo, hi, accumulated_re,
                        accumulated_im);
}
#endif

}  // namespace

// Any value without a case goes to the baseline, and so do avx2 and avx512 in builds without the
// x86 variants.
void accumulate_row(InstructionSet instruction_set, std::size_t particles, const double* factor_re,
                    const double* factor_im, const double* phase_re, const double* phase_im, std::size_t stride,
                    std::size_t lo, std::size_t hi, double* accumulated_re, double* accumulated_im) {
    switch (instruction_set) {
#ifdef MORVANE_SF_X86_VARIANTS
        case InstructionSet::avx512:
            accumulate_row_avx512(particles, factor_re, factor_im, phase_re, phase_im, stride, lo, hi, accumulated_re,
                                  accumulated_im);
            return;
        case InstructionSet::avx2:
            accumulate_row_avx2(particles, factor_re, factor_im, phase_re, phase_im, stride, lo, hi, accumulated_re,
                                accumulated_im);
            return;
#endif
        default:
            accumulate_row_baseline(particles, factor_re, factor_im, phase_re, phase_im, stride, lo, hi, accumulated_re,
                                    accumulated_im);
            return;
    }
}

}  // namespace structure_factor_kernel
}  // namespace morvane
