#include "radial_transform_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "flat_layout.hpp"
#include "interrupt_poll.hpp"

namespace morvane::radial_transform {

namespace {

#define MORVANE_SOLVER_INLINE inline __attribute__((always_inline))

constexpr double one_over_two_pi_squared = 0.05066059182116889;

// Four pairs side by side. Element-wise vector arithmetic rounds every lane
// exactly like the scalar operation (no reassociation, no contraction), so a
// lane reproduces the per-pair form's sum bit for bit.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
constexpr std::size_t lane_count = 4;
// A register tile is four distances by four pairs: eight accumulators.
constexpr std::size_t tile_distances = 4;
// Distances whose sinc rows are built together; each k^2 H value loaded into
// cache then serves all of them.
constexpr std::size_t block_distances = 16;
// Wavenumbers per pass: one group's k^2 H segment and the block's sinc
// segments stay in the first- and second-level caches across the tiles.
constexpr std::size_t segment_length = 512;

struct BlockProblem {
    std::size_t m;             // wavenumbers
    std::size_t groups;        // groups of four pairs
    const double* weighted;    // k_l^2 H(k_l), at (group * m + l) * 4 + lane; padding lanes 0
    const double* half_width;  // 0.5 * (k_l - k_(l-1)) at l >= 1
    const double* kernel;      // sinc(k_l r_b) at b * m + l
    std::size_t count;         // distances in this block
    double* integral;          // running sums at (b * groups + group) * 4 + lane
    double* previous;          // f(k_(l-1)) likewise
};

// Vectors are moved through memory by reference only: passing or returning a
// 32-byte vector by value would differ between the baseline and AVX builds.
MORVANE_SOLVER_INLINE void load(Lanes& lanes, const double* source) { std::memcpy(&lanes, source, sizeof(Lanes)); }

MORVANE_SOLVER_INLINE void store(double* target, const Lanes& lanes) { std::memcpy(target, &lanes, sizeof(Lanes)); }

MORVANE_SOLVER_INLINE void accumulate_tile(const BlockProblem& problem, std::size_t group, std::size_t first,
                                           std::size_t l0, std::size_t length) {
    const double* weighted = problem.weighted + (group * problem.m + l0) * lane_count;
    const double* width = problem.half_width + l0;
    const double* kernel0 = problem.kernel + (first + 0) * problem.m + l0;
    const double* kernel1 = problem.kernel + (first + 1) * problem.m + l0;
    const double* kernel2 = problem.kernel + (first + 2) * problem.m + l0;
    const double* kernel3 = problem.kernel + (first + 3) * problem.m + l0;
    const std::size_t stride = problem.groups * lane_count;
    double* integral = problem.integral + (first * problem.groups + group) * lane_count;
    double* previous = problem.previous + (first * problem.groups + group) * lane_count;
    Lanes integral0, integral1, integral2, integral3, previous0, previous1, previous2, previous3;
    load(integral0, integral + 0 * stride);
    load(integral1, integral + 1 * stride);
    load(integral2, integral + 2 * stride);
    load(integral3, integral + 3 * stride);
    load(previous0, previous + 0 * stride);
    load(previous1, previous + 1 * stride);
    load(previous2, previous + 2 * stride);
    load(previous3, previous + 3 * stride);
    for (std::size_t l = 0; l < length; ++l) {
        Lanes w;
        load(w, weighted + l * lane_count);
        const double half = width[l];
        // f = (k^2 H) * sinc, then integral + (0.5 * dk) * (f_previous + f):
        // the per-pair form's operations in its order.
        const Lanes f0 = w * kernel0[l];
        const Lanes f1 = w * kernel1[l];
        const Lanes f2 = w * kernel2[l];
        const Lanes f3 = w * kernel3[l];
        integral0 = integral0 + half * (previous0 + f0);
        integral1 = integral1 + half * (previous1 + f1);
        integral2 = integral2 + half * (previous2 + f2);
        integral3 = integral3 + half * (previous3 + f3);
        previous0 = f0;
        previous1 = f1;
        previous2 = f2;
        previous3 = f3;
    }
    store(integral + 0 * stride, integral0);
    store(integral + 1 * stride, integral1);
    store(integral + 2 * stride, integral2);
    store(integral + 3 * stride, integral3);
    store(previous + 0 * stride, previous0);
    store(previous + 1 * stride, previous1);
    store(previous + 2 * stride, previous2);
    store(previous + 3 * stride, previous3);
}

MORVANE_SOLVER_INLINE void accumulate_block(const BlockProblem& problem) {
    const std::size_t tiles = (problem.count + tile_distances - 1) / tile_distances;
    for (std::size_t l0 = 1; l0 < problem.m; l0 += segment_length) {
        const std::size_t length = std::min(segment_length, problem.m - l0);
        for (std::size_t group = 0; group < problem.groups; ++group) {
            for (std::size_t tile = 0; tile < tiles; ++tile) {
                accumulate_tile(problem, group, tile * tile_distances, l0, length);
            }
        }
    }
}

void accumulate_block_baseline(const BlockProblem& problem) { accumulate_block(problem); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVANE_SOLVER_HAVE_AVX 1
// AVX alone (no FMA), so the same multiplies and adds run four lanes wide.
__attribute__((target("avx"))) void accumulate_block_avx(const BlockProblem& problem) { accumulate_block(problem); }
#endif

}  // namespace

std::vector<double> pair_weights(const std::vector<double>& H, const std::vector<double>& wavenumber,
                                 const std::vector<double>& densities, std::size_t n_species) {
    if (!holds_pair_blocks(H, n_species, wavenumber.size())) {
        throw std::invalid_argument("H has an invalid size.");
    }
    if (wavenumber.size() < 2) {
        throw std::invalid_argument("wavenumber must have at least two points for trapezoid integration.");
    }
    if (densities.size() != n_species) {
        throw std::invalid_argument("densities has an invalid size.");
    }
    std::vector<double> weights(n_species * n_species, 0.0);
    for (std::size_t i = 0; i < n_species; ++i) {
        for (std::size_t j = 0; j < n_species; ++j) {
            if (densities[i] > 0.0 && densities[j] > 0.0) {
                const double w = std::sqrt(densities[i] * densities[j]);
                if (!(w > 0.0)) {
                    throw std::invalid_argument("densities must be positive for h(r) conversion.");
                }
                weights[i * n_species + j] = w;
            }
        }
    }
    return weights;
}

bool instruction_set_available(InstructionSet instruction_set) {
    switch (instruction_set) {
        case InstructionSet::baseline:
            return true;
#ifdef MORVANE_SOLVER_HAVE_AVX
        case InstructionSet::avx:
            return __builtin_cpu_supports("avx");
#endif
        default:
            return false;
    }
}

InstructionSet fastest_available_instruction_set() {
    static const InstructionSet fastest =
        instruction_set_available(InstructionSet::avx) ? InstructionSet::avx : InstructionSet::baseline;
    return fastest;
}

std::vector<double> transform(const std::vector<double>& H, const std::vector<double>& distances,
                              const std::vector<double>& wavenumber, const std::vector<double>& densities,
                              std::size_t n_species, InstructionSet instruction_set) {
    const std::vector<double> weights = pair_weights(H, wavenumber, densities, n_species);
    const std::size_t m = wavenumber.size();
    const std::size_t n_r = distances.size();
    std::vector<double> h(n_species * n_species * n_r, 0.0);

    std::vector<std::size_t> active;
    for (std::size_t pair = 0; pair < n_species * n_species; ++pair) {
        if (weights[pair] != 0.0) {
            active.push_back(pair);
        }
    }
    if (active.empty() || n_r == 0) {
        return h;
    }
    const std::size_t groups = (active.size() + lane_count - 1) / lane_count;

    // Independent of the distance, so computed once, each value with the
    // per-pair form's operation.
    std::vector<double> weighted(groups * m * lane_count, 0.0);
    for (std::size_t a = 0; a < active.size(); ++a) {
        const double* H_pair = &H[active[a] * m];
        const std::size_t group = a / lane_count;
        const std::size_t lane = a % lane_count;
        for (std::size_t l = 0; l < m; ++l) {
            const double k = wavenumber[l];
            weighted[(group * m + l) * lane_count + lane] = (k * k) * H_pair[l];
        }
    }
    std::vector<double> half_width(m, 0.0);
    for (std::size_t l = 1; l < m; ++l) {
        half_width[l] = 0.5 * (wavenumber[l] - wavenumber[l - 1]);
    }

    // Rows and accumulators of a partial last tile exist but are never read
    // back; zero initialisation keeps them defined.
    std::vector<double> kernel(block_distances * m, 0.0);
    std::vector<double> integral(block_distances * groups * lane_count, 0.0);
    std::vector<double> previous(block_distances * groups * lane_count, 0.0);
    void (*accumulate)(const BlockProblem&) = accumulate_block_baseline;
#ifdef MORVANE_SOLVER_HAVE_AVX
    if (instruction_set == InstructionSet::avx && instruction_set_available(InstructionSet::avx)) {
        accumulate = accumulate_block_avx;
    }
#endif

    BlockProblem problem{m, groups,          weighted.data(), half_width.data(), kernel.data(),
                         0, integral.data(), previous.data()};
    // Nothing is kept from an abandoned transform; a unit is one term of a
    // trapezoid sum, about a nanosecond.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 21);
    for (std::size_t p0 = 0; p0 < n_r; p0 += block_distances) {
        const std::size_t count = std::min(block_distances, n_r - p0);
        for (std::size_t b = 0; b < count; ++b) {
            const double r = distances[p0 + b];
            double* row = &kernel[b * m];
            for (std::size_t l = 0; l < m; ++l) {
                row[l] = sinc_kernel(wavenumber[l], r);
            }
            for (std::size_t group = 0; group < groups; ++group) {
                for (std::size_t lane = 0; lane < lane_count; ++lane) {
                    const std::size_t index = (b * groups + group) * lane_count + lane;
                    integral[index] = 0.0;
                    previous[index] = weighted[(group * m) * lane_count + lane] * row[0];
                }
            }
        }
        problem.count = count;
        accumulate(problem);
        for (std::size_t b = 0; b < count; ++b) {
            for (std::size_t a = 0; a < active.size(); ++a) {
                const std::size_t pair = active[a];
                const double sum = integral[(b * groups + a / lane_count) * lane_count + a % lane_count];
                h[pair * n_r + p0 + b] = (sum / weights[pair]) * one_over_two_pi_squared;
            }
        }
        interrupt_poll.completed(count * m * active.size());
    }
    return h;
}

}  // namespace morvane::radial_transform
