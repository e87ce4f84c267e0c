#include "pair_histogram_within_range.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

#include "interrupt_poll.hpp"
#include "pair_piece_kernel.hpp"

namespace morvane {
namespace pair_kernel {

using namespace piece;

namespace {

// One chunk of home cells for one thread.
struct CellChunk {
    std::size_t first_cell = 0;
    std::size_t end_cell = 0;
    std::uint64_t* counts = nullptr;
    // The calling thread's poll (null in workers), told of every home
    // particle's pairs; and the flag that ends every thread's chunk early
    // once some thread has failed or been interrupted.
    InterruptPoll* interrupt_poll = nullptr;
    const std::atomic<bool>* stop = nullptr;
};

// The pairs a chunk of home cells is responsible for: each particle with
// the later particles of its own cell and with every particle of the
// forward neighbour cells.
template <bool Periodic>
MORVANE_ALWAYS_INLINE void count_cell_chunk(const AllPairsProblem& problem, const PairCellList& cells,
                                            const CellChunk& chunk) {
    const LoopConstants constants = make_loop_constants(problem);
    PieceScratch scratch;
    std::vector<ParticleRun> runs;
    const std::uint32_t row_stride = static_cast<std::uint32_t>(problem.number_of_classes * problem.number_of_bins);
    for (std::size_t cell = chunk.first_cell; cell < chunk.end_cell; ++cell) {
        const ParticleRun home = cells.cell(cell);
        if (home.first == home.end) {
            continue;
        }
        cells.forward_runs(cell, runs);
        std::uint64_t forward_partners = 0;
        for (const ParticleRun& run : runs) {
            forward_partners += run.end - run.first;
        }
        for (std::size_t p = home.first; p < home.end; ++p) {
            if (chunk.stop->load(std::memory_order_relaxed)) {
                return;
            }
            const std::uint32_t row_base = problem.labels[p] * row_stride;
            count_run<Periodic>(problem, constants, p, p + 1, home.end, row_base, scratch, chunk.counts);
            for (const ParticleRun& run : runs) {
                count_run<Periodic>(problem, constants, p, run.first, run.end, row_base, scratch, chunk.counts);
            }
            if (chunk.interrupt_poll != nullptr) {
                chunk.interrupt_poll->completed(forward_partners + (home.end - p - 1));
            }
        }
    }
}

MORVANE_ALWAYS_INLINE void count_cell_chunk_in_domain(const AllPairsProblem& problem, const PairCellList& cells,
                                                      const CellChunk& chunk) {
    if (problem.domain->periodic) {
        count_cell_chunk<true>(problem, cells, chunk);
    } else {
        count_cell_chunk<false>(problem, cells, chunk);
    }
}

void count_cell_chunk_baseline(const AllPairsProblem& problem, const PairCellList& cells, const CellChunk& chunk) {
    count_cell_chunk_in_domain(problem, cells, chunk);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVANE_HAVE_X86_VARIANTS 1

__attribute__((target("avx2,fma"))) void count_cell_chunk_avx2(const AllPairsProblem& problem,
                                                               const PairCellList& cells, const CellChunk& chunk) {
    count_cell_chunk_in_domain(problem, cells, chunk);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void count_cell_chunk_avx512(
    const AllPairsProblem& problem, const PairCellList& cells, const CellChunk& chunk) {
    count_cell_chunk_in_domain(problem, cells, chunk);
}
#endif

void count_cell_chunk_with(InstructionSet instruction_set, const AllPairsProblem& problem, const PairCellList& cells,
                           const CellChunk& chunk) {
    switch (instruction_set) {
#ifdef MORVANE_HAVE_X86_VARIANTS
        case InstructionSet::avx512:
            count_cell_chunk_avx512(problem, cells, chunk);
            break;
        case InstructionSet::avx2:
            count_cell_chunk_avx2(problem, cells, chunk);
            break;
#endif
        default:
            count_cell_chunk_baseline(problem, cells, chunk);
            break;
    }
}

}  // namespace

void count_pairs_in_cells(InstructionSet instruction_set, const AllPairsProblem& problem, const PairCellList& cells,
                          unsigned threads, std::vector<std::uint64_t>& half_counts) {
    const std::size_t real_cells = half_counts.size();
    const std::size_t cell_count = cells.cell_count();
    const std::size_t particles = problem.x.size();
    // Chunks of whole cells holding about 2^21 candidate pairs each (a
    // millisecond or two), handed out in turn to whichever thread is free.
    // Each thread counts into its own integer histogram, so which thread
    // takes which chunk cannot change the sum.
    const auto [reach_x, reach_y, reach_z] = cells.reach_per_axis();
    const double neighbour_cells = static_cast<double>((2 * reach_x + 1) * (2 * reach_y + 1) * (2 * reach_z + 1));
    const double candidates_per_particle =
        0.5 * neighbour_cells * static_cast<double>(particles) / static_cast<double>(cell_count);
    const auto chunk_particles =
        static_cast<std::size_t>(std::max(1.0, 2097152.0 / std::max(1.0, candidates_per_particle)));
    std::vector<std::size_t> chunk_starts{0};
    for (std::size_t cell = 0; cell < cell_count; ++cell) {
        if (cells.cell(cell).end - cells.cell(chunk_starts.back()).first >= chunk_particles) {
            chunk_starts.push_back(cell + 1);
        }
    }
    if (chunk_starts.back() != cell_count) {
        chunk_starts.push_back(cell_count);
    }
    const std::size_t chunks = chunk_starts.size() - 1;
    const std::size_t thread_count = std::max<std::size_t>(1, std::min<std::size_t>(threads, chunks));

    std::vector<std::vector<std::uint64_t>> thread_counts(thread_count);
    for (auto& counts : thread_counts) {
        counts.assign(real_cells + spare_cells, 0);
    }
    std::vector<std::exception_ptr> failures(thread_count);
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<bool> stop{false};
    // The interrupt check only answers on the calling thread, which takes
    // chunks like the workers; a unit is one pair, a nanosecond or two.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 21);
    const auto work = [&](std::size_t t) {
        try {
            for (;;) {
                const std::size_t chunk = next_chunk.fetch_add(1);
                if (chunk >= chunks || stop.load()) {
                    return;
                }
                count_cell_chunk_with(instruction_set, problem, cells,
                                      {chunk_starts[chunk], chunk_starts[chunk + 1], thread_counts[t].data(),
                                       t == 0 ? &interrupt_poll : nullptr, &stop});
            }
        } catch (...) {
            failures[t] = std::current_exception();
            stop.store(true);
        }
    };
    {
        // Worker threads run only this C++ loop; the caller keeps the
        // interpreter.
        std::vector<std::thread> workers;
        workers.reserve(thread_count - 1);
        const auto join_all = [&workers] {
            for (std::thread& worker : workers) {
                worker.join();
            }
        };
        try {
            for (std::size_t t = 1; t < thread_count; ++t) {
                workers.emplace_back(work, t);
            }
        } catch (...) {
            // A thread the system refuses: the ones started must end
            // before their shared state goes away.
            stop.store(true);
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
    for (const auto& counts : thread_counts) {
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
    problem.reserve(particle_count);
    for (const std::size_t i : cells.order()) {
        problem.add_particle(positions[i], static_cast<std::uint32_t>(labels[i]));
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
