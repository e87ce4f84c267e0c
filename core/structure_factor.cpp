/*
 * Estimates partial structure factors of a periodic sphere packing, averaged over shells of
 * wavenumber. compute_structure_factor checks its input, builds each axis of the reciprocal
 * lattice and the unit phases of every sphere grouped by class. It then visits half of the
 * lattice, because k and -k give equal values. With a nonzero cap that some shell exceeds, it
 * visits a seeded sample of vectors in fixed pieces; otherwise it goes slab by slab in n_x.
 * run_pieces spreads the pieces over threads in fixed waves and merges their ShellSums in piece
 * order. The totals become per-shell means and standard errors, with NaN where a shell has no
 * vectors or a class has no spheres.
 */
#include "structure_factor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

#include "interrupt_poll.hpp"
#include "random_engine.hpp"
#include "resource_ceilings.hpp"

namespace morvane {

namespace {

namespace kernel = structure_factor_kernel;

// Every axis step and phase angle is derived from this one value.
constexpr double two_pi = 6.283185307179586;
// Beyond this many lattice steps along an axis the tables of one particle
// block alone would take gigabytes; no calculation of that size finishes.
constexpr std::int64_t maximum_steps_per_axis = 65536;
// Spheres handled together: their phase tables stay in the second-level cache.
constexpr std::size_t particle_block = 64;
// Sampled vectors per piece of work.
constexpr std::size_t sampled_piece = 4096;
// Pieces run between two merges; fixed, so that the merge order is too.
constexpr std::size_t pieces_per_wave = 64;

// Products of this pair go only through multiply, whose expression the slab path and the sampled
// path share.
struct Complex {
    double re;
    double im;
};

// The one complex product of the calculation; every path forms its terms
// with exactly this expression.
inline Complex multiply(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// One axis of the reciprocal lattice.
struct Axis {
    double step = 0.0;  // 2 pi / L
    double length = 0.0;
    std::int64_t limit = 0;  // largest |n| with |n| step < k_max
};

// The reciprocal lattice of the box and the wavenumber shells. A lattice vector n stands for k =
// (n_x step_x, n_y step_y, n_z step_z), and there are `shells` equal bins of width shell_width
// from k_min up to k_max.
struct Geometry {
    Axis x, y, z;
    double k_min = 0.0;
    double k_max = 0.0;
    double shell_width = 0.0;
    std::uint64_t shells = 0;

    // The shell of the vector n, or -1 when it is not used; writes |k|.
    std::int64_t shell_of(std::int64_t nx, std::int64_t ny, std::int64_t nz, double& magnitude) const {
        const double kx = static_cast<double>(nx) * x.step;
        const double ky = static_cast<double>(ny) * y.step;
        const double kz = static_cast<double>(nz) * z.step;
        magnitude = std::sqrt((kx * kx + ky * ky) + kz * kz);
        // Rejects the origin, |k| below k_min, |k| at or above k_max, and NaN, for which the
        // negated comparisons fail. Example: k_min 0, k_max 10 and 5 shells give width 2, so |k| =
        // 4.5 gives 4.5 / 2 = 2.25, which is shell 2.
        if (!(magnitude > 0.0) || magnitude < k_min || !(magnitude < k_max)) {
            return -1;
        }
        const auto shell = static_cast<std::uint64_t>((magnitude - k_min) / shell_width);
        // |k| < k_max, so only rounding can reach past the last shell.
        return static_cast<std::int64_t>(std::min(shell, shells - 1));
    }

    // Half of reciprocal space: k and -k give the same values.
    static bool in_half_space(std::int64_t nx, std::int64_t ny, std::int64_t nz) {
        // Keeps exactly one of n and -n for each nonzero n: n_x > 0, or n_x = 0 and n_y > 0, or
        // n_x = n_y = 0 and n_z > 0. The origin belongs to neither half.
        return nx > 0 || (nx == 0 && (ny > 0 || (ny == 0 && nz > 0)));
    }
};

// exp(i theta) of the spheres of one class along one axis, theta = 2 pi x / L
// with x folded into the box (smaller phases, more accurate starting values
// for the recurrence).
struct AxisPhases {
    std::vector<double> re, im;
};

struct ClassPositions {
    AxisPhases x, y, z;
    std::size_t size() const { return x.re.size(); }
};

// The three AxisPhases of a class grow together, so index j names the same sphere in each.
void add_phase(AxisPhases& phases, double coordinate, double length) {
    const double theta = two_pi * (MCDomain::wrap_coordinate(coordinate, length) / length);
    phases.re.push_back(std::cos(theta));
    phases.im.push_back(std::sin(theta));
}

// exp(i n theta_j) for n in [-limit, limit] and the particles j of one block,
// by recurrence from exp(i theta_j): rows of 2 limit + 1, n = 0 at `limit`.
struct PhaseTable {
    // Each particle gets 2 limit + 1 entries, so width / 2 equals limit and at() recovers the
    // centre from it.
    std::size_t width = 0;
    std::vector<double> re, im;

    void build(const AxisPhases& phases, std::size_t first, std::size_t count, std::int64_t limit) {
        const auto center = static_cast<std::size_t>(limit);
        width = 2 * center + 1;
        re.assign(count * width, 0.0);
        im.assign(count * width, 0.0);
        for (std::size_t j = 0; j < count; ++j) {
            const Complex base{phases.re[first + j], phases.im[first + j]};
            double* row_re = re.data() + j * width;
            double* row_im = im.data() + j * width;
            Complex power{1.0, 0.0};
            row_re[center] = 1.0;
            // Each power is one more product with exp(i theta_j). Negative powers are the
            // conjugates of positive ones because |exp(i theta)| = 1. Example: limit 2 gives the
            // row [conj b^2, conj b, 1, b, b^2].
            for (std::size_t n = 1; n <= center; ++n) {
                power = multiply(power, base);
                row_re[center + n] = power.re;
                row_im[center + n] = power.im;
                row_re[center - n] = power.re;
                row_im[center - n] = -power.im;
            }
        }
    }

    // n is offset by the centre: with limit 3 (width 7), n = -3 is column 0 and n = 3 is column 6.
    // n must lie within the limit of the last build.
    Complex at(std::size_t j, std::int64_t n) const {
        const std::size_t index = j * width + static_cast<std::size_t>(n + static_cast<std::int64_t>(width / 2));
        return {re[index], im[index]};
    }
};

// Shell sums of one piece of work, merged in piece order.
struct ShellSums {
    std::vector<double> sum, sum_of_squares;  // per class pair a <= b, then shell
    std::vector<double> nn_sum, nn_sum_of_squares;
    std::vector<double> magnitude_sum;
    std::vector<std::uint64_t> count;
    // Filled only when keep_vectors is set, all in visiting order. Each vector adds its three
    // indices, its shell, classes * classes partial values in row-major order, and one
    // number-number value.
    std::vector<std::int64_t> vector_indices;
    std::vector<std::uint64_t> vector_shells;
    std::vector<double> vector_partial;
    std::vector<double> vector_number_number;
};

// Index of the class pair lo <= hi in the packed upper triangle of n classes.
inline std::size_t packed_pair(std::size_t lo, std::size_t hi, std::size_t n) {
    // Row lo starts after the n + (n - 1) + ... entries of the earlier rows. Example with n = 3:
    // (0,0) to (0,2) are 0 to 2, (1,1) is 3 - 0 + 0 = 3, (1,2) is 4, and (2,2) is 6 - 1 + 0 = 5.
    // This is the order in which add_vector advances p.
    return lo * n - (lo * (lo - 1)) / 2 + (hi - lo);
}

// Set up once by compute_structure_factor and then only read by the pieces through const
// references, on any thread; each piece writes only its own ShellSums.
struct Problem {
    Geometry geometry;
    std::vector<ClassPositions> classes;
    std::vector<std::uint64_t> class_counts;
    std::uint64_t total = 0;
    std::vector<double> pair_norms;  // 1 / sqrt(N_a N_b) for a <= b, packed
    std::size_t pairs = 0;
    bool keep_vectors = false;
    kernel::InstructionSet instruction_set = kernel::InstructionSet::baseline;

    // Zeroes the per-shell sums of one piece. The per-vector lists are not cleared here; they are
    // only appended to.
    void prepare(ShellSums& sums) const {
        const std::size_t shells = geometry.shells;
        sums.sum.assign(pairs * shells, 0.0);
        sums.sum_of_squares.assign(pairs * shells, 0.0);
        sums.nn_sum.assign(shells, 0.0);
        sums.nn_sum_of_squares.assign(shells, 0.0);
        sums.magnitude_sum.assign(shells, 0.0);
        sums.count.assign(shells, 0);
    }

    // Adds one vector, given the densities rho_a of every class, to the sums.
    void add_vector(ShellSums& sums, std::int64_t nx, std::int64_t ny, std::int64_t nz, std::size_t shell,
                    double magnitude, const Complex* rho) const {
        const std::size_t n = classes.size();
        const std::size_t shells = geometry.shells;
        std::size_t p = 0;
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t b = a; b < n; ++b, ++p) {
                // Computes Re(rho_a conj(rho_b)) / sqrt(N_a N_b), where rho_a is the sum of exp(i
                // k . x_j) over the spheres of class a.
                const double value = (rho[a].re * rho[b].re + rho[a].im * rho[b].im) * pair_norms[p];
                sums.sum[p * shells + shell] += value;
                sums.sum_of_squares[p * shells + shell] += value * value;
            }
        }
        Complex all{0.0, 0.0};
        for (std::size_t a = 0; a < n; ++a) {
            all.re += rho[a].re;
            all.im += rho[a].im;
        }
        // |sum of rho_a over all classes|^2 / N, the number-number term of the whole packing. N is
        // at least one by the input check.
        const double number_number = (all.re * all.re + all.im * all.im) / static_cast<double>(total);
        sums.nn_sum[shell] += number_number;
        sums.nn_sum_of_squares[shell] += number_number * number_number;
        sums.magnitude_sum[shell] += magnitude;
        sums.count[shell] += 1;
        // Stores the full classes-by-classes matrix of each vector; the entry b, a with a < b
        // repeats the packed value of a, b.
        if (keep_vectors) {
            sums.vector_indices.insert(sums.vector_indices.end(), {nx, ny, nz});
            sums.vector_shells.push_back(shell);
            for (std::size_t a = 0; a < n; ++a) {
                for (std::size_t b = 0; b < n; ++b) {
                    const std::size_t lo = std::min(a, b), hi = std::max(a, b);
                    sums.vector_partial.push_back((rho[lo].re * rho[hi].re + rho[lo].im * rho[hi].im) *
                                                  pair_norms[packed_pair(lo, hi, n)]);
                }
            }
            sums.vector_number_number.push_back(number_number);
        }
    }
};

// Every vector of the slab n_x = nx: the rows n_y of the half-space, each
// accumulated over all spheres of a class by the vector loop along n_z.
void compute_slab(const Problem& problem, std::int64_t nx, ShellSums& sums) {
    const Geometry& g = problem.geometry;
    problem.prepare(sums);
    const std::int64_t ny_limit = g.y.limit;
    const std::int64_t nz_limit = g.z.limit;
    // For n_x = 0 only rows with n_y >= 0 belong to the half-space; for n_x > 0 rows run over all
    // of [-limit, limit].
    const std::int64_t first_row = nx == 0 ? 0 : -ny_limit;
    const auto rows = static_cast<std::size_t>(ny_limit - first_row + 1);
    const auto width = static_cast<std::size_t>(2 * nz_limit + 1);
    const std::size_t classes = problem.classes.size();

    // The n_z range of each row that can hold vectors below k_max (one step
    // of slack each side; the exact test comes with the shells).
    std::vector<std::size_t> row_lo(rows), row_hi(rows);
    const double kx = static_cast<double>(nx) * g.x.step;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::int64_t ny = first_row + static_cast<std::int64_t>(row);
        const double ky = static_cast<double>(ny) * g.y.step;
        const double left = g.k_max * g.k_max - (kx * kx + ky * ky);
        // reach bounds the |n_z| for which |k| can stay below k_max, with one step of slack.
        // Example: step_z 1, k_max 2 and kx = ky = 0 give sqrt(4) / 1 + 1 = 3, capped at nz_limit.
        // A row already outside the sphere gets reach 0.
        std::int64_t reach = left > 0.0 ? static_cast<std::int64_t>(std::sqrt(left) / g.z.step) + 1 : 0;
        reach = std::min(reach, nz_limit);
        std::int64_t lo = -reach;
        if (nx == 0 && ny == 0) {
            // The row n_x = n_y = 0 keeps only n_z > 0, so the origin and its mirror half are left
            // out.
            lo = 1;
        }
        // Columns are n_z + nz_limit over the half-open range [row_lo, row_hi).
        row_lo[row] = static_cast<std::size_t>(lo + nz_limit);
        row_hi[row] = static_cast<std::size_t>(reach + nz_limit + 1);
        // Keeps every row range well formed; rows with row_lo == row_hi are skipped during
        // accumulation and give no vectors afterwards.
        if (row_hi[row] < row_lo[row]) {
            row_hi[row] = row_lo[row];
        }
    }

    // Holds the running sum of exp(i k . x_j) for each class, row and column. It persists across
    // blocks, so every block of a class adds onto the same entries.
    std::vector<double> accumulated_re(classes * rows * width, 0.0);
    std::vector<double> accumulated_im(classes * rows * width, 0.0);
    PhaseTable table_x, table_y, table_z;
    std::vector<double> factor_re(particle_block), factor_im(particle_block);
    for (std::size_t a = 0; a < classes; ++a) {
        const ClassPositions& positions = problem.classes[a];
        const std::size_t count = positions.size();
        // Spheres are taken particle_block at a time, and the three phase tables are rebuilt for
        // each block. The x table only needs powers up to this slab's n_x.
        for (std::size_t first = 0; first < count; first += particle_block) {
            const std::size_t block = std::min(particle_block, count - first);
            table_x.build(positions.x, first, block, nx);
            table_y.build(positions.y, first, block, ny_limit);
            table_z.build(positions.z, first, block, nz_limit);
            for (std::size_t row = 0; row < rows; ++row) {
                if (row_lo[row] >= row_hi[row]) {
                    continue;
                }
                const std::int64_t ny = first_row + static_cast<std::int64_t>(row);
                for (std::size_t j = 0; j < block; ++j) {
                    // Gives exp(i (n_x theta_x + n_y theta_y)) for each sphere of the block; every
                    // column of the row reuses it.
                    const Complex factor = multiply(table_x.at(j, nx), table_y.at(j, ny));
                    factor_re[j] = factor.re;
                    factor_im[j] = factor.im;
                }
                const std::size_t offset = (a * rows + row) * width;
                // Passes the kernel the block's row factors, the z table, this row's column range
                // and its slice of the accumulated sums, using the instruction set chosen once for
                // the run.
                kernel::accumulate_row(problem.instruction_set, block, factor_re.data(), factor_im.data(),
                                       table_z.re.data(), table_z.im.data(), table_z.width, row_lo[row], row_hi[row],
                                       accumulated_re.data() + offset, accumulated_im.data() + offset);
            }
        }
    }

    std::vector<Complex> rho(classes);
    for (std::size_t row = 0; row < rows; ++row) {
        const std::int64_t ny = first_row + static_cast<std::int64_t>(row);
        for (std::size_t column = row_lo[row]; column < row_hi[row]; ++column) {
            const std::int64_t nz = static_cast<std::int64_t>(column) - nz_limit;
            double magnitude = 0.0;
            // The exact shell test: columns inside the slack of the row range but outside [k_min,
            // k_max) are dropped here.
            const std::int64_t shell = g.shell_of(nx, ny, nz, magnitude);
            if (shell < 0) {
                continue;
            }
            for (std::size_t a = 0; a < classes; ++a) {
                const std::size_t index = (a * rows + row) * width + column;
                rho[a] = {accumulated_re[index], accumulated_im[index]};
            }
            problem.add_vector(sums, nx, ny, nz, static_cast<std::size_t>(shell), magnitude, rho.data());
        }
    }
}

// One lattice vector with the shell and |k| that for_each_vector found for it.
struct SampledVector {
    std::int64_t nx, ny, nz;
    std::uint64_t shell;
    double magnitude;
};

// The same sums for a list of vectors, one vector at a time; each term is
// formed exactly as in compute_slab, so a vector's values agree to the bit.
void compute_sampled(const Problem& problem, const SampledVector* vectors, std::size_t count, ShellSums& sums) {
    const Geometry& g = problem.geometry;
    problem.prepare(sums);
    const std::size_t classes = problem.classes.size();
    std::vector<Complex> accumulated(classes * count, Complex{0.0, 0.0});
    PhaseTable table_x, table_y, table_z;
    for (std::size_t a = 0; a < classes; ++a) {
        const ClassPositions& positions = problem.classes[a];
        const std::size_t members = positions.size();
        for (std::size_t first = 0; first < members; first += particle_block) {
            const std::size_t block = std::min(particle_block, members - first);
            // Tables span the full lattice limits because the listed vectors can carry any
            // indices.
            table_x.build(positions.x, first, block, g.x.limit);
            table_y.build(positions.y, first, block, g.y.limit);
            table_z.build(positions.z, first, block, g.z.limit);
            for (std::size_t v = 0; v < count; ++v) {
                // Each vector's sum carries from one block to the next within a class.
                Complex sum = accumulated[a * count + v];
                for (std::size_t j = 0; j < block; ++j) {
                    const Complex factor = multiply(table_x.at(j, vectors[v].nx), table_y.at(j, vectors[v].ny));
                    const Complex phase = table_z.at(j, vectors[v].nz);
                    kernel::accumulate_term(factor.re, factor.im, phase.re, phase.im, sum.re, sum.im);
                }
                accumulated[a * count + v] = sum;
            }
        }
    }
    std::vector<Complex> rho(classes);
    for (std::size_t v = 0; v < count; ++v) {
        for (std::size_t a = 0; a < classes; ++a) {
            rho[a] = accumulated[a * count + v];
        }
        problem.add_vector(sums, vectors[v].nx, vectors[v].ny, vectors[v].nz, vectors[v].shell, vectors[v].magnitude,
                           rho.data());
    }
}

// Visits every half-space vector that has a shell, with n_x, n_y and n_z each ascending, and polls
// once per n_x. Ranks come from this order, so the counting pass and the selecting pass must both
// go through here.
template <typename Visit>
void for_each_vector(const Geometry& g, InterruptPoll& interrupt_poll, Visit visit) {
    for (std::int64_t nx = 0; nx <= g.x.limit; ++nx) {
        interrupt_poll.completed();
        for (std::int64_t ny = -g.y.limit; ny <= g.y.limit; ++ny) {
            for (std::int64_t nz = -g.z.limit; nz <= g.z.limit; ++nz) {
                if (!Geometry::in_half_space(nx, ny, nz)) {
                    continue;
                }
                double magnitude = 0.0;
                const std::int64_t shell = g.shell_of(nx, ny, nz, magnitude);
                if (shell >= 0) {
                    visit(SampledVector{nx, ny, nz, static_cast<std::uint64_t>(shell), magnitude});
                }
            }
        }
    }
}

// Floyd's sample of `wanted` distinct ranks of [0, total), ascending.
std::vector<std::uint64_t> sample_ranks(RandomEngine& engine, std::uint64_t total, std::uint64_t wanted) {
    // Each j in [total - wanted, total) draws one value in [0, j]. A value already taken is
    // replaced by j, which no earlier step could draw, so exactly `wanted` distinct ranks result.
    // Example: total 5 and wanted 2 draw from [0, 3] and then [0, 4], and a repeat inserts 4.
    // wanted must not exceed total.
    std::unordered_set<std::uint64_t> chosen;
    chosen.reserve(static_cast<std::size_t>(wanted));
    for (std::uint64_t j = total - wanted; j < total; ++j) {
        const std::uint64_t v = uniform_integer_below(engine, j + 1);
        if (!chosen.insert(v).second) {
            chosen.insert(j);
        }
    }
    std::vector<std::uint64_t> ranks(chosen.begin(), chosen.end());
    // Sorting removes the set's iteration order, so the selecting pass can match ranks in
    // ascending order.
    std::sort(ranks.begin(), ranks.end());
    return ranks;
}

// Runs pieces [0, count) on up to `threads` threads in waves of fixed size,
// merging every wave's results in piece order on the calling thread, which
// also works and polls for an interruption after each of its pieces (a piece
// takes milliseconds at most, so each completed piece is a poll).
template <typename Compute, typename Merge>
void run_pieces(std::size_t count, std::size_t threads, InterruptPoll& interrupt_poll, Compute compute, Merge merge) {
    // Each wave gets fresh result slots, so at most pieces_per_wave piece sums are alive at once
    // besides the total.
    for (std::size_t wave_start = 0; wave_start < count; wave_start += pieces_per_wave) {
        const std::size_t wave = std::min(pieces_per_wave, count - wave_start);
        std::vector<ShellSums> results(wave);
        // An atomic counter hands out pieces, so any thread may take any piece. A result lands in
        // the slot of its piece, not of its thread.
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        std::exception_ptr failure;
        std::mutex failure_mutex;
        // A worker stops when the pieces run out or another worker has failed. Anything thrown by
        // compute, or by the poll on the calling thread, is caught; only the first exception is
        // kept.
        auto work = [&](bool calling_thread) {
            for (;;) {
                if (stop.load()) {
                    return;
                }
                const std::size_t piece = next.fetch_add(1);
                if (piece >= wave) {
                    return;
                }
                try {
                    compute(wave_start + piece, results[piece]);
                    if (calling_thread) {
                        interrupt_poll.completed();
                    }
                } catch (...) {
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                    stop.store(true);
                    return;
                }
            }
        };
        std::vector<std::thread> workers;
        // threads must be at least one, and the calling thread counts as one of them. A short last
        // wave gets fewer helpers.
        const std::size_t helpers = std::min(threads, wave) - 1;
        try {
            for (std::size_t t = 0; t < helpers; ++t) {
                workers.emplace_back(work, false);
            }
        } catch (...) {
            // Could not start a thread: the ones already running and the
            // calling thread finish the wave.
        }
        // The calling thread takes pieces as well and is the only thread that polls.
        work(true);
        for (std::thread& worker : workers) {
            worker.join();
        }
        // Rethrown only after every helper has joined, so no thread is still writing into results
        // when the wave's storage goes away.
        if (failure) {
            std::rethrow_exception(failure);
        }
        // The helpers may have done every piece of the wave; ask once more here.
        interrupt_poll.completed();
        // Merging in slot order makes the totals independent of which thread computed which piece.
        for (ShellSums& piece : results) {
            merge(piece);
        }
    }
}

}  // namespace

// Checks run before anything is allocated: domain, box lengths, k range, shell count, particles,
// label list length and class count. Label values and finite positions are checked while the
// phases are built.
StructureFactorResult compute_structure_factor(const MCDomain& domain, const SphereConfiguration& configuration,
                                               std::uint64_t number_of_classes, const StructureFactorOptions& options) {
    if (!domain.periodic) {
        throw std::invalid_argument("the structure factor needs a periodic domain.");
    }
    for (const double length : {domain.length_x, domain.length_y, domain.length_z}) {
        if (!std::isfinite(length) || !(length > 0.0)) {
            throw std::invalid_argument("Box lengths must be positive.");
        }
    }
    if (!std::isfinite(options.k_max) || !(options.k_max > 0.0)) {
        throw std::invalid_argument("k_max must be positive and finite.");
    }
    // k_min may be zero; shell_of still excludes the origin.
    if (!std::isfinite(options.k_min) || !(options.k_min >= 0.0) || !(options.k_min < options.k_max)) {
        throw std::invalid_argument("k_min must be non-negative and below k_max.");
    }
    if (options.number_of_shells == 0) {
        throw std::invalid_argument("number_of_shells must be > 0.");
    }
    const std::size_t count = configuration.center_positions.size();
    if (count == 0) {
        throw std::invalid_argument("at least one particle is required for the structure factor.");
    }
    if (configuration.class_index_values.size() != count) {
        throw std::invalid_argument("class_index_values and center_positions must have the same length.");
    }
    // With zero classes no label can be valid, hence this message.
    if (number_of_classes == 0) {
        throw std::invalid_argument("Invalid class index in class_index_values.");
    }

    Problem problem;
    Geometry& g = problem.geometry;
    g.k_min = options.k_min;
    g.k_max = options.k_max;
    g.shells = options.number_of_shells;
    g.shell_width = (options.k_max - options.k_min) / static_cast<double>(options.number_of_shells);
    Axis* axes[3] = {&g.x, &g.y, &g.z};
    const double lengths[3] = {domain.length_x, domain.length_y, domain.length_z};
    for (int axis = 0; axis < 3; ++axis) {
        axes[axis]->length = lengths[axis];
        axes[axis]->step = two_pi / lengths[axis];
        // limit is floor(k_max / step). Example: L = 10 gives step 0.628..., and k_max = 2 gives
        // floor(3.18) = 3.
        const double steps = std::floor(options.k_max / axes[axis]->step);
        if (!(steps <= static_cast<double>(maximum_steps_per_axis))) {
            throw std::invalid_argument("k_max is too large for the box: more than 65536 wave vectors along an axis.");
        }
        axes[axis]->limit = static_cast<std::int64_t>(steps);
    }
    // The lattice points visited, counted before anything is allocated: the
    // slabs' tables and the count of a sampled run grow with them.
    const double lattice_points = static_cast<double>(g.x.limit + 1) * static_cast<double>(2 * g.y.limit + 1) *
                                  static_cast<double>(2 * g.z.limit + 1);
    // Only n_x >= 0 is visited, hence limit_x + 1 against 2 limit + 1 for y and z. With every
    // limit at 3 that is 4 * 7 * 7 = 196 points. The product is formed in double so it cannot
    // wrap.
    const std::uint64_t vector_ceiling = resource_ceilings().wave_vectors;
    if (lattice_points > static_cast<double>(vector_ceiling)) {
        throw std::length_error("k_max reaches " + std::to_string(static_cast<std::uint64_t>(lattice_points)) +
                                " points of the box's reciprocal lattice, more than the ceiling of " +
                                std::to_string(vector_ceiling) +
                                "; lower k_max or raise PackingConfiguration.maximum_wave_vectors to allow it.");
    }

    problem.classes.resize(static_cast<std::size_t>(number_of_classes));
    problem.class_counts.assign(static_cast<std::size_t>(number_of_classes), 0);
    // Spheres are split by label and keep their configuration order within a class, which fixes
    // the order of every phase sum.
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t label = configuration.class_index_values[i];
        if (label < 0 || static_cast<std::uint64_t>(label) >= number_of_classes) {
            throw std::invalid_argument("Invalid class index in class_index_values.");
        }
        const Vector3d& p = configuration.center_positions[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            throw std::invalid_argument("positions must contain only finite values.");
        }
        ClassPositions& target = problem.classes[static_cast<std::size_t>(label)];
        add_phase(target.x, p.x, domain.length_x);
        add_phase(target.y, p.y, domain.length_y);
        add_phase(target.z, p.z, domain.length_z);
        problem.class_counts[static_cast<std::size_t>(label)] += 1;
    }
    problem.total = count;
    const std::size_t classes = problem.classes.size();
    // Unordered pairs a <= b: three classes give 6.
    problem.pairs = classes * (classes + 1) / 2;
    for (std::size_t a = 0; a < classes; ++a) {
        for (std::size_t b = a; b < classes; ++b) {
            const double product =
                static_cast<double>(problem.class_counts[a]) * static_cast<double>(problem.class_counts[b]);
            // A class without spheres gets NaN here; the result loop skips such pairs, so their
            // entries stay NaN.
            problem.pair_norms.push_back(product > 0.0 ? 1.0 / std::sqrt(product)
                                                       : std::numeric_limits<double>::quiet_NaN());
        }
    }
    // Every piece of work in flight holds the sums of every shell and pair.
    const double shell_entries = static_cast<double>(g.shells) * static_cast<double>(problem.pairs + 2);
    // A fixed limit set here rather than in resource_ceilings; it bounds the per-shell sums that
    // every piece in flight holds.
    const std::uint64_t shell_ceiling = std::uint64_t{1} << 20;
    if (shell_entries > static_cast<double>(shell_ceiling)) {
        throw std::length_error("number_of_shells is too large: " + std::to_string(g.shells) + " shells x " +
                                std::to_string(problem.pairs) + " class pairs exceed the ceiling of " +
                                std::to_string(shell_ceiling) + " shell sums.");
    }
    problem.keep_vectors = options.keep_vectors;
    problem.instruction_set = kernel::fastest_available_instruction_set();

    // Zero means every hardware thread. hardware_concurrency may report zero, hence the floor of
    // one that run_pieces needs.
    std::size_t threads = static_cast<std::size_t>(options.threads);
    if (threads == 0) {
        threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    }

    const std::size_t shells = static_cast<std::size_t>(g.shells);
    InterruptPoll interrupt_poll(1);
    ShellSums total;
    problem.prepare(total);
    // Adds one piece's sums into the totals and appends its kept vectors, so vector lists come out
    // in piece order.
    auto merge = [&](ShellSums& piece) {
        for (std::size_t i = 0; i < total.sum.size(); ++i) {
            total.sum[i] += piece.sum[i];
            total.sum_of_squares[i] += piece.sum_of_squares[i];
        }
        for (std::size_t s = 0; s < shells; ++s) {
            total.nn_sum[s] += piece.nn_sum[s];
            total.nn_sum_of_squares[s] += piece.nn_sum_of_squares[s];
            total.magnitude_sum[s] += piece.magnitude_sum[s];
            total.count[s] += piece.count[s];
        }
        if (problem.keep_vectors) {
            total.vector_indices.insert(total.vector_indices.end(), piece.vector_indices.begin(),
                                        piece.vector_indices.end());
            total.vector_shells.insert(total.vector_shells.end(), piece.vector_shells.begin(),
                                       piece.vector_shells.end());
            total.vector_partial.insert(total.vector_partial.end(), piece.vector_partial.begin(),
                                        piece.vector_partial.end());
            total.vector_number_number.insert(total.vector_number_number.end(), piece.vector_number_number.begin(),
                                              piece.vector_number_number.end());
        }
        // Drops the piece's storage as soon as it has been merged.
        piece = ShellSums{};
    };

    // With a cap, shells holding more vectors than it are sampled; when none
    // does, the sample is every vector and the seed is not used.
    bool sampled = false;
    std::vector<std::uint64_t> shell_totals(shells, 0);
    const std::uint64_t cap = options.maximum_vectors_per_shell;
    // A nonzero cap costs one extra pass that counts the vectors of each shell; shells at or under
    // the cap are later kept whole.
    if (cap > 0) {
        for_each_vector(g, interrupt_poll, [&](const SampledVector& v) { shell_totals[v.shell] += 1; });
        sampled = std::any_of(shell_totals.begin(), shell_totals.end(), [&](std::uint64_t n) { return n > cap; });
    }
    if (sampled) {
        // One engine, seeded from the options, draws for the oversized shells in ascending shell
        // order, so a seed fixes the whole sample.
        RandomEngine engine(options.random_seed);
        std::vector<std::vector<std::uint64_t>> chosen(shells);
        for (std::size_t s = 0; s < shells; ++s) {
            if (shell_totals[s] > cap) {
                chosen[s] = sample_ranks(engine, shell_totals[s], cap);
            }
        }
        std::vector<SampledVector> vectors;
        std::vector<std::uint64_t> rank(shells, 0), next_chosen(shells, 0);
        // Second pass in the same order: rank[s] numbers the vectors of shell s as the counting
        // pass did, and next_chosen walks that shell's sorted chosen ranks alongside.
        for_each_vector(g, interrupt_poll, [&](const SampledVector& v) {
            const std::size_t s = static_cast<std::size_t>(v.shell);
            const std::uint64_t r = rank[s]++;
            if (shell_totals[s] <= cap) {
                vectors.push_back(v);
            } else if (next_chosen[s] < chosen[s].size() && chosen[s][next_chosen[s]] == r) {
                ++next_chosen[s];
                vectors.push_back(v);
            }
        });
        // Rounds up: 10000 vectors make 3 pieces of at most 4096.
        const std::size_t pieces = (vectors.size() + sampled_piece - 1) / sampled_piece;
        run_pieces(
            pieces, threads, interrupt_poll,
            [&](std::size_t piece, ShellSums& sums) {
                const std::size_t first = piece * sampled_piece;
                compute_sampled(problem, vectors.data() + first, std::min(sampled_piece, vectors.size() - first), sums);
            },
            merge);
    } else {
        // Without sampling, each slab n_x in [0, limit_x] is one piece.
        run_pieces(
            static_cast<std::size_t>(g.x.limit + 1), threads, interrupt_poll,
            [&](std::size_t piece, ShellSums& sums) { compute_slab(problem, static_cast<std::int64_t>(piece), sums); },
            merge);
    }

    StructureFactorResult result;
    result.number_of_classes = classes;
    result.number_of_shells = shells;
    result.class_counts = problem.class_counts;
    result.vector_counts = total.count;
    // NaN marks shells without vectors and pairs involving an empty class.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    result.shell_centers.resize(shells);
    result.mean_wavenumber.assign(shells, nan);
    result.partial.assign(classes * classes * shells, nan);
    result.partial_standard_error.assign(classes * classes * shells, nan);
    result.number_number.assign(shells, nan);
    result.number_number_standard_error.assign(shells, nan);
    // Mean and its standard error from the sums over the vectors of a shell.
    auto mean_and_error = [](double sum, double sum_of_squares, std::uint64_t n, double& mean, double& error) {
        // No vectors leaves the mean and error at the NaN they were given; a single vector gives a
        // mean but no error.
        if (n == 0) {
            return;
        }
        const double count_as_double = static_cast<double>(n);
        mean = sum / count_as_double;
        if (n >= 2) {
            // Sample variance is (sum of squares - sum * mean) / (n - 1), clamped at zero against
            // rounding; the error of the mean is sqrt(variance / n). Example: values 1 and 3 give
            // sum 4, squares 10, mean 2, variance 2 and error 1.
            const double spread = std::max(0.0, sum_of_squares - sum * mean) / (count_as_double - 1.0);
            error = std::sqrt(spread / count_as_double);
        }
    };
    for (std::size_t s = 0; s < shells; ++s) {
        // Centres of equal shells: k_min 0 and width 2 put shell 1 at 3.
        result.shell_centers[s] = g.k_min + (static_cast<double>(s) + 0.5) * g.shell_width;
        const std::uint64_t n = total.count[s];
        if (n > 0) {
            // The mean |k| of the vectors actually in the shell, which can differ from its centre.
            result.mean_wavenumber[s] = total.magnitude_sum[s] / static_cast<double>(n);
        }
        mean_and_error(total.nn_sum[s], total.nn_sum_of_squares[s], n, result.number_number[s],
                       result.number_number_standard_error[s]);
        std::size_t p = 0;
        for (std::size_t a = 0; a < classes; ++a) {
            for (std::size_t b = a; b < classes; ++b, ++p) {
                if (std::isnan(problem.pair_norms[p])) {
                    continue;
                }
                double mean = nan, error = nan;
                mean_and_error(total.sum[p * shells + s], total.sum_of_squares[p * shells + s], n, mean, error);
                // S_ab and S_ba share one packed sum and are written to both places of the classes
                // x classes x shells array.
                for (const auto& [row, column] : {std::pair{a, b}, std::pair{b, a}}) {
                    result.partial[(row * classes + column) * shells + s] = mean;
                    result.partial_standard_error[(row * classes + column) * shells + s] = error;
                }
            }
        }
    }
    // These lists are empty unless keep_vectors was set.
    result.vector_indices = std::move(total.vector_indices);
    result.vector_shells = std::move(total.vector_shells);
    result.vector_partial = std::move(total.vector_partial);
    result.vector_number_number = std::move(total.vector_number_number);
    return result;
}

}  // namespace morvane
