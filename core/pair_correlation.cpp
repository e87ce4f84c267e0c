// The partial pair correlation estimator g_ab(r), operations of Result.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interrupt_poll.hpp"
#include "resource_ceilings.hpp"
#include "pair_histogram_kernel.hpp"
#include "result.hpp"

namespace morvane {

namespace {

// The number of unordered pairs, N(N-1)/2, and 0 for none or one particle. Example: N = 5 gives 5
// * (4 / 2) = 10, and N = 4 gives (4 / 2) * 3 = 6.
std::uint64_t unordered_pair_count(std::uint64_t particle_count) {
    if (particle_count < 2) {
        return 0;
    }
    // Halve the even factor first, so the product cannot wrap before the halving.
    return particle_count % 2 == 0 ? (particle_count / 2) * (particle_count - 1)
                                   : particle_count * ((particle_count - 1) / 2);
}

// Linear index of the first pair of row p, p(2N-1-p)/2 (the product is even).
std::uint64_t first_pair_index_of_row(std::uint64_t row, std::uint64_t particle_count) {
    // Pairs are numbered row by row, (0,1), (0,2), ..., (0,N-1), (1,2), ..., and row p holds N - 1
    // - p of them. Example N = 5: rows 0 to 3 start at 0, 4, 7 and 9, and row 4 would start at 10,
    // the total.
    return row * (2 * particle_count - 1 - row) / 2;
}

// Least-significant-digit radix sort of values below `bound`: a few linear
// passes instead of a comparison sort, which dominated the sampled path.
void radix_sort(std::vector<std::uint64_t>& values, std::uint64_t bound) {
    // Eleven bits per digit gives 2048 buckets; the passes stop once the shift has covered every
    // bit of bound - 1.
    constexpr int digit_bits = 11;
    constexpr std::size_t buckets = std::size_t{1} << digit_bits;
    // key_bits is the bit length of bound - 1, e.g. 4 for bound 10, so one pass suffices. Bound 1
    // gives no pass at all, since every value is then 0.
    int key_bits = 0;
    while (key_bits < 64 && (bound - 1) >> key_bits != 0) {
        ++key_bits;
    }
    std::vector<std::uint64_t> scratch(values.size());
    std::vector<std::size_t> starts(buckets);
    // Each pass is a stable counting sort on one digit, lowest digit first, so after the last pass
    // the values are ordered on their whole key.
    for (int shift = 0; shift < key_bits; shift += digit_bits) {
        std::fill(starts.begin(), starts.end(), 0);
        for (const std::uint64_t value : values) {
            ++starts[(value >> shift) & (buckets - 1)];
        }
        // Turns the bucket counts into each bucket's first output position, an exclusive prefix
        // sum.
        std::size_t position = 0;
        for (std::size_t& start : starts) {
            const std::size_t count = start;
            start = position;
            position += count;
        }
        for (const std::uint64_t value : values) {
            scratch[starts[(value >> shift) & (buckets - 1)]++] = value;
        }
        // After the swap, values holds this pass's output and scratch holds the old data, which
        // the next pass overwrites.
        values.swap(scratch);
    }
}

// Open-addressing set of pair indices, sized once for its final number of
// members so that sampling allocates nothing per draw.
class PairIndexSet {
public:
    // The cap keeps 2 * members and the capacity doubling within 64 bits; a larger request is
    // refused as an allocation failure.
    explicit PairIndexSet(std::uint64_t members) {
        if (members > (std::uint64_t{1} << 60)) {
            throw std::bad_alloc();
        }
        // capacity is the least power of two, at least 16, that is at least twice the members. The
        // table is then never more than half full, so a probe always ends at an empty slot.
        // Example: 100 members give 256 slots.
        std::uint64_t capacity = 16;
        while (capacity < 2 * members) {
            capacity *= 2;
        }
        // shift_ becomes 64 minus log2(capacity), 56 for 256 slots, so the top bits of the hash
        // index exactly the slots.
        shift_ = 64;
        for (std::uint64_t c = capacity; c > 1; c /= 2) {
            --shift_;
        }
        slots_.assign(capacity, empty_slot);
        mask_ = capacity - 1;
    }

    // False when the index is already a member.
    bool insert(std::uint64_t index) {
        // The product wraps modulo 2^64 and its highest bits pick the slot; collisions probe
        // linearly, wrapping through mask_.
        std::uint64_t slot = (index * 0x9E3779B97F4A7C15ull) >> shift_;
        for (;;) {
            const std::uint64_t held = slots_[slot];
            if (held == index) {
                return false;
            }
            if (held == empty_slot) {
                slots_[slot] = index;
                return true;
            }
            slot = (slot + 1) & mask_;
        }
    }

    // The members in ascending order, all below `bound`; the set's own
    // storage is reused.
    std::vector<std::uint64_t> take_sorted_members(std::uint64_t bound) {
        // Drops the empty slots, leaving exactly the inserted members; the set holds nothing
        // afterwards, so this is called once.
        const auto end = std::remove(slots_.begin(), slots_.end(), empty_slot);
        slots_.erase(end, slots_.end());
        radix_sort(slots_, bound);
        return std::move(slots_);
    }

private:
    // No pair index reaches it: indices stay below N(N-1)/2 < 2^64 - 1.
    static constexpr std::uint64_t empty_slot = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> slots_;
    std::uint64_t mask_ = 0;
    int shift_ = 0;
};

// Robert Floyd's sample of `maximum_pairs` distinct indices of [0, total),
// in ascending order.
std::vector<std::uint64_t> sample_pair_indices(std::uint64_t total, std::uint64_t maximum_pairs, std::uint64_t seed) {
    // The same seed, total and count give the same sample. The caller keeps 0 < maximum_pairs <
    // total.
    RandomEngine engine(seed);
    PairIndexSet chosen(maximum_pairs);
    // For each j from T - M up to T - 1, v is drawn below j + 1. If v is already taken, j itself
    // goes in, and j is always new because earlier steps only inserted values up to j - 1, so
    // exactly M members result. Example T = 10, M = 3: j runs over 7, 8 and 9.
    for (std::uint64_t j = total - maximum_pairs; j < total; ++j) {
        const std::uint64_t v = uniform_integer_below(engine, j + 1);
        if (!chosen.insert(v)) {
            chosen.insert(j);
        }
    }
    return chosen.take_sorted_members(total);
}

// Calls visit(p, q) for the pairs the estimator examines, in its visiting
// order: every pair row by row when uncapped, else Floyd's sample in
// ascending linear index.
template <typename Visitor>
void for_each_visited_pair(std::uint64_t particle_count, std::uint64_t maximum_pairs, std::uint64_t seed,
                           Visitor&& visit) {
    if (particle_count < 2) {
        return;
    }
    const std::uint64_t total = unordered_pair_count(particle_count);
    // Nothing is kept from an abandoned histogram, so a check may stop it
    // between any two pairs; a unit is one pair, a few nanoseconds.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 20);
    // A cap of 0, or one reaching the total, means every pair: rows p, each with q from p + 1
    // upward.
    if (maximum_pairs == 0 || maximum_pairs >= total) {
        for (std::uint64_t p = 0; p + 1 < particle_count; ++p) {
            for (std::uint64_t q = p + 1; q < particle_count; ++q) {
                visit(p, q);
            }
            // Reports the row's N - p - 1 pairs at once.
            interrupt_poll.completed(particle_count - p - 1);
        }
        return;
    }
    // The row of index k is the largest p with p(2N-1-p)/2 <= k, found by
    // bisection. The indices ascend, so the row never decreases: the search
    // starts at the previous row and is skipped while k stays in it.
    std::uint64_t row = 0;
    // row_start and next_row_start bracket the linear indices of the current row, so most indices
    // need no search.
    std::uint64_t row_start = 0;
    std::uint64_t next_row_start = first_pair_index_of_row(1, particle_count);
    for (const std::uint64_t index : sample_pair_indices(total, maximum_pairs, seed)) {
        if (index >= next_row_start) {
            // The search keeps start(low) <= index < start(high). The index is past the current
            // row's start, and start(N - 1) equals the total, which no index reaches.
            std::uint64_t low = row;
            std::uint64_t high = particle_count - 1;
            while (low + 1 < high) {
                const std::uint64_t middle = low + (high - low) / 2;
                if (index < first_pair_index_of_row(middle, particle_count)) {
                    high = middle;
                } else {
                    low = middle;
                }
            }
            row = low;
            row_start = first_pair_index_of_row(row, particle_count);
            next_row_start = first_pair_index_of_row(row + 1, particle_count);
        }
        // The offset inside the row gives q. Example N = 5, index 8: row 2 starts at 7, so q = 8 -
        // 7 + 2 + 1 = 4, the pair (2, 4).
        visit(row, index - row_start + row + 1);
        // Each sampled pair is one unit, as in the full loop.
        interrupt_poll.completed();
    }
}

// The displacement runs from first to second and is measured by minimum_image_pair_distance, the
// same function the contact-shell counter uses.
double pair_distance(const MCDomain& domain, const Vector3d& first, const Vector3d& second) {
    return minimum_image_pair_distance(domain, second.x - first.x, second.y - first.y, second.z - first.z);
}

// The bin of a distance below r_max, or false when it falls past the last
// bin. The quotient is range-checked so that no conversion is undefined.
bool bin_of_distance(double distance, double bin_width, std::uint64_t number_of_bins, std::uint64_t& bin) {
    // This is 2^64 exactly. Quotients at or beyond it, negative ones and NaN (which fails every
    // comparison) are refused before the conversion. Example: distance 0.37 with width 0.1 gives
    // quotient 3.7 and bin 3.
    constexpr double two_to_64 = 18446744073709551616.0;
    const double quotient = distance / bin_width;
    if (!(quotient >= 0.0 && quotient < two_to_64)) {
        return false;
    }
    bin = static_cast<std::uint64_t>(quotient);
    return bin < number_of_bins;
}

}  // namespace

// One count per class; a label outside [0, number_of_classes) throws rather than writing outside
// the vector.
std::vector<std::uint64_t> Result::count_particles_per_class() const {
    std::vector<std::uint64_t> counts(number_of_classes, 0);
    for (const std::int32_t label : sphere_configuration->class_index_values) {
        if (label < 0 || static_cast<std::uint64_t>(label) >= number_of_classes) {
            throw std::runtime_error("Invalid class index in class_index_values.");
        }
        ++counts[static_cast<std::size_t>(label)];
    }
    return counts;
}

// Bins of equal width r_max / bins, each with its centre and its shell volume: the factor times
// the difference of the cubed outer and inner radii. Example: r_max 1 and 4 bins give width 0.25;
// bin 1 spans 0.25 to 0.5 with centre 0.375.
RadialGrid make_radial_grid(double r_max, std::uint64_t number_of_bins) {
    RadialGrid grid;
    grid.r_max = r_max;
    grid.bin_width = grid.r_max / static_cast<double>(number_of_bins);
    grid.bin_centers.reserve(number_of_bins);
    grid.shell_volumes.reserve(number_of_bins);
    for (std::uint64_t k = 0; k < number_of_bins; ++k) {
        grid.bin_centers.push_back((static_cast<double>(k) + 0.5) * grid.bin_width);
        const double inner = static_cast<double>(k) * grid.bin_width;
        const double outer = static_cast<double>(k + 1) * grid.bin_width;
        grid.shell_volumes.push_back(sphere_volume_factor * (outer * outer * outer - inner * inner * inner));
    }
    return grid;
}

// r_max is half the shortest box edge, e.g. 4 for a 10 x 8 x 12 box; this grid sets r_max for the
// histogram and the expected counts alike.
RadialGrid Result::get_radial_grid(std::uint64_t number_of_bins) const {
    return make_radial_grid(0.5 * std::min({domain->length_x, domain->length_y, domain->length_z}), number_of_bins);
}

// Folds each component with the domain's own minimum-image rule for its axis; in a walled box the
// displacement comes back unchanged.
Vector3d Result::apply_minimum_image(const Vector3d& displacement) const {
    return {domain->minimum_image_displacement(displacement.x, domain->length_x),
            domain->minimum_image_displacement(displacement.y, domain->length_y),
            domain->minimum_image_displacement(displacement.z, domain->length_z)};
}

// Runs before any histogram is built, so bad input throws before counting. number_of_classes is
// known to be positive before the ceiling test below.
void Result::validate_partial_pair_inputs(std::uint64_t number_of_bins) const {
    const SphereConfiguration& configuration = *sphere_configuration;
    if (configuration.center_positions.size() < 2) {
        throw std::runtime_error("Need at least two particles to compute partial pair correlation.");
    }
    if (number_of_bins == 0) {
        throw std::runtime_error("number_of_distance_bins must be > 0.");
    }
    if (configuration.class_index_values.empty()) {
        throw std::runtime_error("class_index_values must be set for partial pair correlation.");
    }
    if (configuration.class_index_values.size() != configuration.center_positions.size()) {
        throw std::runtime_error("class_index_values {" + std::to_string(configuration.class_index_values.size()) +
                                 "} and center_positions {" +
                                 std::to_string(configuration.center_positions.size()) +
                                 "} must have the same length.");
    }
    if (number_of_classes == 0) {
        throw std::runtime_error("number_of_classes must be > 0.");
    }
    const std::uint64_t ceiling = resource_ceilings().histogram_entries;
    const std::uint64_t class_pairs = number_of_classes * number_of_classes;
    // Compared by division: the product itself may not fit in 64 bits.
    if (number_of_classes > ceiling || class_pairs > ceiling || number_of_bins > ceiling / class_pairs) {
        throw std::length_error("a histogram of " + std::to_string(number_of_classes) + " x " +
                                std::to_string(number_of_classes) + " classes x " + std::to_string(number_of_bins) +
                                " bins exceeds the ceiling of " + std::to_string(ceiling) +
                                " entries; raise PackingConfiguration.maximum_histogram_entries to allow it.");
    }
    // The expected counts divide by this stored volume, so it must be positive.
    if (domain->volume <= 0.0) {
        throw std::runtime_error("domain->volume must be > 0.");
    }
}

// The array's constructor value-initialises each entry, so the matrix starts at 0.0 with shape
// classes x classes x bins.
PairValueArray Result::make_zero_matrix_double(std::uint64_t classes, std::uint64_t bins) {
    return PairValueArray(classes, bins);
}

// Expected counts share the double matrix type and its zero start.
PairValueArray Result::make_zero_matrix_expected(std::uint64_t classes, std::uint64_t bins) {
    return make_zero_matrix_double(classes, bins);
}

// Returns T / M when a cap M below the total T applies, else 1. Example: N = 1000 gives T =
// 499500, and M = 100000 gives 4.995, which scales sampled counts up to whole-configuration
// counts.
double Result::compute_pair_sampling_scale(std::uint64_t particle_count, std::uint64_t maximum_pairs) {
    const std::uint64_t total = unordered_pair_count(particle_count);
    if (maximum_pairs > 0 && maximum_pairs < total) {
        return static_cast<double>(total) / static_cast<double>(maximum_pairs);
    }
    return 1.0;
}

// Draws two distinct indices among the first particle_count positions from engine and returns
// their minimum-image distance; each coincidence costs two more draws.
double Result::sample_distance(std::uint64_t particle_count, const std::vector<Vector3d>& positions,
                               RandomEngine& engine) const {
    // With fewer than two particles no two distinct ones exist and the
    // redraw below would never end.
    if (particle_count < 2) {
        throw std::runtime_error("sample_distance needs at least two particles.");
    }
    if (particle_count > positions.size()) {
        throw std::runtime_error("sample_distance particle count exceeds the number of positions.");
    }
    std::uint64_t i = 0;
    std::uint64_t j = 0;
    do {
        i = uniform_integer_below(engine, particle_count);
        j = uniform_integer_below(engine, particle_count);
    } while (i == j);
    return pair_distance(*domain, positions[i], positions[j]);
}

// Returns three parallel vectors, one entry per visited pair closer than r_max, in the estimator's
// visiting order. Labels are copied as they are, with no range check. Fewer than two positions
// return empty vectors before the labels are looked at.
PartialPairDistances Result::compute_partial_pair_distances(std::uint64_t maximum_pairs, std::uint64_t seed) const {
    const SphereConfiguration& configuration = *sphere_configuration;
    const auto& positions = configuration.center_positions;
    const auto& labels = configuration.class_index_values;
    PartialPairDistances result;
    if (positions.size() < 2) {
        return result;
    }
    if (labels.empty()) {
        throw std::runtime_error(
            "compute_partial_pair_distances requires sphere_configuration->class_index_values to be set.");
    }
    if (labels.size() != positions.size()) {
        throw std::runtime_error("class_index_values and center_positions must have the same length.");
    }
    const double r_max = 0.5 * std::min({domain->length_x, domain->length_y, domain->length_z});
    const std::uint64_t total = unordered_pair_count(positions.size());
    // Reserves the most pairs that can be kept; pairs at or past r_max make the vectors shorter.
    const std::uint64_t reserved = maximum_pairs == 0 ? total : std::min(maximum_pairs, total);
    result.distances.reserve(reserved);
    result.first_class_indices.reserve(reserved);
    result.second_class_indices.reserve(reserved);
    const MCDomain& box = *domain;
    for_each_visited_pair(positions.size(), maximum_pairs, seed, [&](std::uint64_t p, std::uint64_t q) {
        const double distance = pair_distance(box, positions[p], positions[q]);
        if (distance < r_max) {
            result.distances.push_back(distance);
            result.first_class_indices.push_back(labels[p]);
            result.second_class_indices.push_back(labels[q]);
        }
    });
    return result;
}

PairCountArray Result::build_partial_histogram_ordered(std::uint64_t number_of_bins, double r_max, double bin_width,
                                                       std::uint64_t maximum_pairs, std::uint64_t seed,
                                                       std::uint64_t& pairs_examined) const {
    const SphereConfiguration& configuration = *sphere_configuration;
    const auto& positions = configuration.center_positions;
    const auto& labels = configuration.class_index_values;
    // counts starts at zero, so with fewer than two particles the zero histogram is returned and
    // pairs_examined stays 0.
    PairCountArray counts(number_of_classes, number_of_bins);
    pairs_examined = 0;
    const std::uint64_t particle_count = positions.size();
    if (particle_count < 2) {
        return counts;
    }
    // The labels index the count array: check them all before counting, so
    // that a configuration changed since the record was made cannot write
    // outside it.
    if (labels.size() != positions.size()) {
        throw std::runtime_error("class_index_values and center_positions must have the same length.");
    }
    for (const std::int32_t label : labels) {
        if (label < 0 || static_cast<std::uint64_t>(label) >= number_of_classes) {
            throw std::runtime_error("Invalid class index in class_index_values.");
        }
    }

    const std::uint64_t total = unordered_pair_count(particle_count);
    // A capped run always takes the visiting loop, so its sample matches
    // compute_partial_pair_distances for the same cap and seed.
    const bool every_pair = maximum_pairs == 0 || maximum_pairs >= total;
    // Each unordered pair is counted once into [class of p][class of q]; the
    // ordered histogram is that plus its transpose.
    std::vector<std::uint64_t> half(counts.values().size(), 0);
    const std::uint64_t bins = number_of_bins;
    const std::uint64_t classes = number_of_classes;
    // The kernel is used only when every pair is wanted and all_pairs_kernel_applies accepts the
    // box and grid. It fills half, which the transpose below reads in the flat [a][b][k] layout.
    if (every_pair && pair_kernel::all_pairs_kernel_applies(*domain, classes, bins, r_max, bin_width)) {
        pair_kernel::AllPairsProblem problem;
        problem.domain = domain.get();
        problem.number_of_classes = classes;
        problem.number_of_bins = bins;
        problem.r_max = r_max;
        problem.bin_width = bin_width;
        problem.reserve(particle_count);
        for (std::uint64_t i = 0; i < particle_count; ++i) {
            // Labels were checked non-negative above, so the unsigned cast keeps their value.
            problem.add_particle(positions[i], static_cast<std::uint32_t>(labels[i]));
        }
        pair_kernel::count_all_pairs(pair_kernel::fastest_available_instruction_set(), problem, half);
        // Every pair counts as examined, so the sampling scale comes out as 1.
        pairs_examined = total;
    } else {
        const MCDomain& box = *domain;
        for_each_visited_pair(particle_count, maximum_pairs, seed, [&](std::uint64_t p, std::uint64_t q) {
            // Counts every visited pair, in range or not: the scale uses pairs looked at, not
            // pairs binned.
            ++pairs_examined;
            const double distance = pair_distance(box, positions[p], positions[q]);
            std::uint64_t bin = 0;
            // distance < r_max is tested first, and bin_of_distance still checks the bin against
            // number_of_bins before the increment.
            if (distance < r_max && bin_of_distance(distance, bin_width, bins, bin)) {
                const auto a = static_cast<std::uint64_t>(labels[p]);
                const auto b = static_cast<std::uint64_t>(labels[q]);
                ++half[(a * classes + b) * bins + bin];
            }
        });
    }
    // counts(a, b, k) = half[a][b][k] + half[b][a][k]. A class-0/class-1 pair in bin 3 adds 1 to
    // both (0,1,3) and (1,0,3). A pair of two class-0 particles adds 2 to (0,0,3), once per
    // ordering, matching the N_a (N_a - 1) ordered pairs of the expected counts.
    for (std::uint64_t a = 0; a < classes; ++a) {
        for (std::uint64_t b = 0; b < classes; ++b) {
            for (std::uint64_t k = 0; k < bins; ++k) {
                counts(a, b, k) = half[(a * classes + b) * bins + k] + half[(b * classes + a) * bins + k];
            }
        }
    }
    return counts;
}

// Validates, then returns the expected counts with the bin centres moved out of the grid.
std::pair<PairValueArray, std::vector<double>> Result::get_uncorrelated_Cij(std::uint64_t number_of_bins) const {
    validate_partial_pair_inputs(number_of_bins);
    RadialGrid grid = get_radial_grid(number_of_bins);
    PairValueArray expected = uncorrelated_pair_counts(grid);
    return {std::move(expected), std::move(grid.bin_centers)};
}

PairValueArray Result::uncorrelated_pair_counts(const RadialGrid& grid) const {
    const std::uint64_t number_of_bins = grid.shell_volumes.size();
    const std::vector<std::uint64_t> class_counts = count_particles_per_class();
    PairValueArray expected(number_of_classes, number_of_bins);
    const double volume = domain->volume;
    for (std::uint64_t a = 0; a < number_of_classes; ++a) {
        if (class_counts[a] == 0) {
            continue;
        }
        for (std::uint64_t b = 0; b < number_of_classes; ++b) {
            if (class_counts[b] == 0) {
                continue;
            }
            // A particle is never its own partner.
            const std::uint64_t partners = a != b ? class_counts[b] : class_counts[b] - 1;
            const double factor = (static_cast<double>(partners) / volume) * static_cast<double>(class_counts[a]);
            for (std::uint64_t k = 0; k < number_of_bins; ++k) {
                expected(a, b, k) = grid.shell_volumes[k] * factor;
            }
        }
    }
    return expected;
}

// Computes g = count * scale / expected element by element over the flat arrays, which share one
// layout once the shapes match. Example: 30 counts, scale 2 and expected 50 give 1.2. Entries
// whose expectation is not positive stay 0.
PairValueArray Result::compute_g_from_histogram_and_expected(const PairCountArray& histogram,
                                                             const PairValueArray& expected, double scale) {
    const std::size_t classes = histogram.number_of_classes();
    const std::size_t bins = histogram.number_of_bins();
    if (expected.number_of_classes() != classes || expected.number_of_bins() != bins) {
        throw std::invalid_argument("histogram and expected counts must have the same shape.");
    }
    PairValueArray g(classes, bins);
    const auto& counts = histogram.values();
    const auto& expectation = expected.values();
    auto& values = g.values();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A NaN expectation fails the test and leaves 0, like an empty class.
        if (expectation[i] > 0.0) {
            values[i] = (static_cast<double>(counts[i]) * scale) / expectation[i];
        }
    }
    return g;
}

// Validates first, so bad input throws before any pair is counted. The expected counts validate
// again and rebuild the same grid. The scale uses pairs_examined, which equals the cap for a
// sampled run and the total otherwise.
std::pair<PairValueArray, std::vector<double>> Result::compute_partial_pair_correlation_function(
    std::uint64_t number_of_bins, std::uint64_t maximum_pairs, std::uint64_t random_seed) const {
    validate_partial_pair_inputs(number_of_bins);
    const RadialGrid grid = get_radial_grid(number_of_bins);
    std::uint64_t pairs_examined = 0;
    const PairCountArray histogram = build_partial_histogram_ordered(number_of_bins, grid.r_max, grid.bin_width,
                                                                     maximum_pairs, random_seed, pairs_examined);
    auto expected = get_uncorrelated_Cij(number_of_bins);
    // With a cap this is T / M, otherwise 1.
    const double scale =
        compute_pair_sampling_scale(sphere_configuration->center_positions.size(), pairs_examined);
    return {compute_g_from_histogram_and_expected(histogram, expected.first, scale), std::move(expected.second)};
}

}  // namespace morvane
