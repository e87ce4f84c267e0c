#include "pair_histogram_within_range.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

#include "pair_piece_kernel.hpp"

namespace morvane {
namespace pair_kernel {

using namespace piece;

namespace {

// The pairs one block of home cells is responsible for: each particle with
// the later particles of its own cell and with every particle of the
// forward neighbour cells.
template <bool Periodic>
MORVANE_ALWAYS_INLINE void count_cell_block(const AllPairsProblem& problem, const PairCellList& cells,
                                            std::size_t first_cell, std::size_t end_cell, std::uint64_t* counts) {
    const LoopConstants constants = make_loop_constants(problem);
    PieceScratch scratch;
    std::vector<ParticleRun> runs;
    const std::uint32_t row_stride = static_cast<std::uint32_t>(problem.number_of_classes * problem.number_of_bins);
    for (std::size_t cell = first_cell; cell < end_cell; ++cell) {
        const ParticleRun home = cells.cell(cell);
        if (home.first == home.end) {
            continue;
        }
        cells.forward_runs(cell, runs);
        for (std::size_t p = home.first; p < home.end; ++p) {
            const std::uint32_t row_base = problem.labels[p] * row_stride;
            count_run<Periodic>(problem, constants, p, p + 1, home.end, row_base, scratch, counts);
            for (const ParticleRun& run : runs) {
                count_run<Periodic>(problem, constants, p, run.first, run.end, row_base, scratch, counts);
            }
        }
    }
}

MORVANE_ALWAYS_INLINE void count_cell_block_in_domain(const AllPairsProblem& problem, const PairCellList& cells,
                                                      std::size_t first_cell, std::size_t end_cell,
                                                      std::uint64_t* counts) {
    if (problem.domain->periodic) {
        count_cell_block<true>(problem, cells, first_cell, end_cell, counts);
    } else {
        count_cell_block<false>(problem, cells, first_cell, end_cell, counts);
    }
}

void count_cell_block_baseline(const AllPairsProblem& problem, const PairCellList& cells, std::size_t first_cell,
                               std::size_t end_cell, std::uint64_t* counts) {
    count_cell_block_in_domain(problem, cells, first_cell, end_cell, counts);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVANE_HAVE_X86_VARIANTS 1

__attribute__((target("avx2,fma"))) void count_cell_block_avx2(const AllPairsProblem& problem,
                                                               const PairCellList& cells, std::size_t first_cell,
                                                               std::size_t end_cell, std::uint64_t* counts) {
    count_cell_block_in_domain(problem, cells, first_cell, end_cell, counts);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void count_cell_block_avx512(
    const AllPairsProblem& problem, const PairCellList& cells, std::size_t first_cell, std::size_t end_cell,
    std::uint64_t* counts) {
    count_cell_block_in_domain(problem, cells, first_cell, end_cell, counts);
}
#endif

void count_cell_block_with(InstructionSet instruction_set, const AllPairsProblem& problem, const PairCellList& cells,
                           std::size_t first_cell, std::size_t end_cell, std::uint64_t* counts) {
    switch (instruction_set) {
#ifdef MORVANE_HAVE_X86_VARIANTS
        case InstructionSet::avx512:
            count_cell_block_avx512(problem, cells, first_cell, end_cell, counts);
            break;
        case InstructionSet::avx2:
            count_cell_block_avx2(problem, cells, first_cell, end_cell, counts);
            break;
#endif
        default:
            count_cell_block_baseline(problem, cells, first_cell, end_cell, counts);
            break;
    }
}

}  // namespace

void count_pairs_in_cells(InstructionSet instruction_set, const AllPairsProblem& problem, const PairCellList& cells,
                          unsigned threads, std::vector<std::uint64_t>& half_counts) {
    const std::size_t real_cells = half_counts.size();
    const std::size_t cell_count = cells.cell_count();
    const std::size_t particles = problem.x.size();
    const std::size_t blocks = std::max<std::size_t>(1, std::min<std::size_t>(threads, cell_count));
    // Block b starts at the first cell whose particles begin at or after
    // b/blocks of all particles: about equal shares of work.
    std::vector<std::size_t> block_starts(blocks + 1, cell_count);
    block_starts[0] = 0;
    std::size_t cell = 0;
    for (std::size_t b = 1; b < blocks; ++b) {
        const std::size_t share = particles * b / blocks;
        while (cell < cell_count && cells.cell(cell).first < share) {
            ++cell;
        }
        block_starts[b] = cell;
    }
    std::vector<std::vector<std::uint64_t>> block_counts(blocks);
    for (auto& counts : block_counts) {
        counts.assign(real_cells + spare_cells, 0);
    }
    std::vector<std::exception_ptr> failures(blocks);
    const auto work = [&](std::size_t b) {
        try {
            count_cell_block_with(instruction_set, problem, cells, block_starts[b], block_starts[b + 1],
                                  block_counts[b].data());
        } catch (...) {
            failures[b] = std::current_exception();
        }
    };
    {
        // Worker threads run only this C++ loop; the caller keeps the
        // interpreter and runs the first block itself.
        std::vector<std::thread> workers;
        workers.reserve(blocks - 1);
        const auto join_all = [&workers] {
            for (std::thread& worker : workers) {
                worker.join();
            }
        };
        try {
            for (std::size_t b = 1; b < blocks; ++b) {
                workers.emplace_back(work, b);
            }
        } catch (...) {
            // A thread the system refuses: the ones started must end
            // before their shared state goes away.
            join_all();
            throw;
        }
        work(0);
        join_all();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    for (const auto& counts : block_counts) {
        for (std::size_t i = 0; i < real_cells; ++i) {
            half_counts[i] += counts[i];
        }
    }
}

}  // namespace pair_kernel

unsigned available_threads() {
    const unsigned reported = std::thread::hardware_concurrency();
    return reported > 0 ? reported : 1;
}

PairCountArray build_partial_histogram_within_range(const Result& result, std::uint64_t number_of_bins, double r_max,
                                                    double bin_width, unsigned threads) {
    const SphereConfiguration& configuration = *result.sphere_configuration;
    const auto& positions = configuration.center_positions;
    const auto& labels = configuration.class_index_values;
    const MCDomain& domain = *result.domain;
    const std::uint64_t classes = result.number_of_classes;
    const std::uint64_t particle_count = positions.size();
    if (particle_count < 2 ||
        !pair_kernel::all_pairs_kernel_applies(domain, classes, number_of_bins, r_max, bin_width) ||
        !PairCellList::applies(domain, positions, r_max)) {
        // Sizes the vector loop cannot index, or centres the grid cannot
        // place: the all-pairs loop gives the same counts, only slower.
        std::uint64_t examined = 0;
        return result.build_partial_histogram_ordered(number_of_bins, r_max, bin_width, 0, 0, examined);
    }
    if (labels.size() != positions.size()) {
        throw std::runtime_error("class_index_values and center_positions must have the same length.");
    }
    for (const std::int32_t label : labels) {
        if (label < 0 || static_cast<std::uint64_t>(label) >= classes) {
            throw std::runtime_error("Invalid class index in class_index_values.");
        }
    }

    const PairCellList cells(domain, positions, r_max);
    pair_kernel::AllPairsProblem problem;
    problem.domain = &domain;
    problem.number_of_classes = classes;
    problem.number_of_bins = number_of_bins;
    problem.r_max = r_max;
    problem.bin_width = bin_width;
    problem.x.reserve(particle_count);
    problem.y.reserve(particle_count);
    problem.z.reserve(particle_count);
    problem.labels.reserve(particle_count);
    problem.label_offsets.reserve(particle_count);
    for (const std::size_t i : cells.order()) {
        problem.x.push_back(positions[i].x);
        problem.y.push_back(positions[i].y);
        problem.z.push_back(positions[i].z);
        const auto label = static_cast<std::uint32_t>(labels[i]);
        problem.labels.push_back(label);
        problem.label_offsets.push_back(label * static_cast<std::uint32_t>(number_of_bins));
    }
    PairCountArray counts(classes, number_of_bins);
    std::vector<std::uint64_t> half(counts.values().size(), 0);
    pair_kernel::count_pairs_in_cells(pair_kernel::fastest_available_instruction_set(), problem, cells,
                                      threads == 0 ? available_threads() : threads, half);
    // A pair's two particles may come in either order in the cell loop, and
    // its distance has the same bits both ways round; the ordered histogram
    // is the half plus its transpose, as in the all-pairs estimator.
    for (std::uint64_t a = 0; a < classes; ++a) {
        for (std::uint64_t b = 0; b < classes; ++b) {
            for (std::uint64_t k = 0; k < number_of_bins; ++k) {
                counts(a, b, k) =
                    half[(a * classes + b) * number_of_bins + k] + half[(b * classes + a) * number_of_bins + k];
            }
        }
    }
    return counts;
}

std::pair<PairValueArray, std::vector<double>> compute_partial_pair_correlation_function_within_range(
    const Result& result, std::uint64_t number_of_bins, double r_max, unsigned threads) {
    result.validate_partial_pair_inputs(number_of_bins);
    const MCDomain& domain = *result.domain;
    const double half_box = 0.5 * std::min({domain.length_x, domain.length_y, domain.length_z});
    if (!(r_max > 0.0) || !(r_max <= half_box)) {
        throw std::invalid_argument("r_max must be positive and at most half the shortest box length.");
    }
    RadialGrid grid = make_radial_grid(r_max, number_of_bins);
    const PairCountArray histogram =
        build_partial_histogram_within_range(result, number_of_bins, grid.r_max, grid.bin_width, threads);
    const PairValueArray expected = result.uncorrelated_pair_counts(grid);
    return {Result::compute_g_from_histogram_and_expected(histogram, expected, 1.0), std::move(grid.bin_centers)};
}

}  // namespace morvane
