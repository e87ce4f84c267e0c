#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "pair_cell_list.hpp"
#include "pair_histogram_kernel.hpp"
#include "result.hpp"

namespace morvane {

namespace pair_kernel {

// count_all_pairs restricted to pairs closer than problem.r_max, found through
// the cell list: the same counts, bit for bit, as the all-pairs loop with the
// same r_max and bin width. The problem's columns must be in the list's cell
// order. The work is split into fixed blocks of cells over `threads` threads
// (at least one); each block counts into its own integer histogram, so the
// sum is the same for any number of threads.
void count_pairs_in_cells(InstructionSet instruction_set, const AllPairsProblem& problem, const PairCellList& cells,
                          unsigned threads, std::vector<std::uint64_t>& half_counts);

}  // namespace pair_kernel

// Every worker thread the machine offers, at least one.
unsigned available_threads();

// The ordered class-pair histogram of every pair closer than r_max, with bins
// of bin_width: equal to Result::build_partial_histogram_ordered(bins, r_max,
// bin_width, 0, seed) for any seed, in time linear in the particle count.
// threads = 0 uses every core.
PairCountArray build_partial_histogram_within_range(const Result& result, std::uint64_t number_of_bins, double r_max,
                                                    double bin_width, unsigned threads);

// g_ab(r) on number_of_bins bins from zero to r_max, every pair in range
// counted, with the estimator's finite-particle normalisation. r_max must be
// positive and at most half the shortest box length.
std::pair<PairValueArray, std::vector<double>> compute_partial_pair_correlation_function_within_range(
    const Result& result, std::uint64_t number_of_bins, double r_max, unsigned threads);

}  // namespace morvane
