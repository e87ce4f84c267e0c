#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "neighbour_cell_list.hpp"
#include "random_engine.hpp"
#include "sphere_configuration.hpp"
#include "vector3d.hpp"

namespace morvane {

// Swap moves for mixtures: two spheres of different radius exchange their
// radii and class labels, in place, while their centres stay (Ninarello,
// Berthier and Coslovich, Phys. Rev. X 7, 021039 (2017)). A swap shortcuts
// the slow rearrangement by which a dense mixture would otherwise have to
// bring a large sphere to where a small one sits.
//
// The pair: the first sphere i uniformly among all N, the second j
// uniformly among the N - n(i) spheres whose radius differs from i's (n(i)
// spheres, i included, carry i's radius bit for bit), drawn by redrawing j
// until its radius differs. Spheres of equal radius never pair: their swap
// would change nothing. The unordered pair {i, j} of radii a and b is
// proposed with probability (1 / N) (1 / (N - n_a) + 1 / (N - n_b)); a swap
// keeps the number of spheres of every radius, so the reverse swap, which
// pairs the same two spheres, again of radii b and a, is proposed with the
// same probability. With the hard-sphere weight (1 for a valid
// configuration, 0 otherwise) accepting exactly the swaps that leave no
// overlap therefore satisfies detailed balance. The cost of the draw is
// N / (N - n_a) draws on average, small unless one radius holds almost
// every sphere. With a single radius no pair exists: an attempt then draws
// nothing and is rejected.
//
// Only the sphere that grows needs a test: the one that shrinks overlaps
// nothing it did not overlap before, and the pair's own sum of radii does
// not change. The largest radius does not change either, so a cell list
// sized by the largest diameter stays valid with the two entries' radii
// updated.

// How the second sphere of a swap is chosen.
//
// any: as above, uniformly among all spheres of a different radius.
//
// neighbouring: uniformly among the spheres whose radius is the next
// smaller or the next larger of the distinct radii, sorted (each distinct
// value a size class). In a dense mixture two spheres drawn at random
// differ so much in size that the one that grows almost always overlaps a
// neighbour; spheres of adjacent sizes pass far more often, which is where
// swaps pay (Ninarello, Berthier and Coslovich, Phys. Rev. X 7, 021039
// (2017)).
//
// Detailed balance: let n_adj(c) be the number of spheres whose radius is
// adjacent to radius c (the next smaller and the next larger distinct
// value, counted together). The first sphere i is drawn uniformly among N,
// the second uniformly among the n_adj(r_i) spheres adjacent to it, so the
// unordered pair {i, j} of adjacent radii a and b is proposed with
// probability (1 / N) (1 / n_adj(a) + 1 / n_adj(b)), and a pair of
// non-adjacent radii never. The swap gives i radius b and j radius a and
// keeps the number of spheres of every radius, hence every n_adj; the
// reverse swap pairs the same two spheres, again of adjacent radii b and a,
// and is proposed with the same probability. The proposal is symmetric, and
// accepting exactly the swaps that leave no overlap is the Metropolis rule
// for the hard-sphere weight. With two radii or more every class has a
// non-empty adjacent class, so a partner always exists.
enum class SwapPartners { any, neighbouring };

// "any" or "neighbouring"; std::invalid_argument otherwise.
SwapPartners swap_partners_from_name(const std::string& name);
const char* swap_partners_name(SwapPartners partners);

// The spheres of each distinct radius, for drawing neighbouring partners
// without a search. Each class lists its spheres in increasing index, so
// the lists are a function of the radii alone: rebuilt from a restored
// configuration they are the lists the saved run held, and the draws that
// follow are the same.
class SizeClassMembers {
public:
    // Classes from the distinct radii, sorted increasing (equal as values,
    // as has_two_radii compares them).
    void rebuild(const std::vector<double>& radii);
    // Forget the lists, so the next ensure_built rebuilds them (after a
    // reset, a restore, or swaps drawn among any partners).
    void invalidate() { built_ = false; }
    void ensure_built(const std::vector<double>& radii) {
        if (!built_) {
            rebuild(radii);
        }
    }
    // The first sphere uniformly among all, then one uniform draw among the
    // spheres of the class below followed by those of the class above, in
    // increasing index within each. Needs two classes at least.
    void draw_pair(RandomEngine& engine, std::size_t& first, std::size_t& second) const;
    // Follows an accepted swap of first and second: each takes the other's
    // class, and both lists stay in increasing index (a shift of the
    // entries between old and new place, at most a class's size).
    void exchange(std::size_t first, std::size_t second);
    std::size_t class_count() const { return members_.size(); }
    const std::vector<std::int32_t>& members(std::size_t size_class) const { return members_[size_class]; }

private:
    bool built_ = false;
    std::vector<std::int32_t> class_of_;
    std::vector<std::vector<std::int32_t>> members_;
};

// std::invalid_argument unless 0 <= fraction <= 1.
void validate_swap_fraction(double fraction);

// Swap attempts after each sweep's chains: fraction * count rounded to the
// nearest integer, halves up.
std::uint64_t swap_attempts_per_sweep(double fraction, std::size_t count);

// std::invalid_argument unless radii and labels are the initial ones in
// some order, pair for pair (the only change swaps can make), with the
// message speaking of the checkpoint.
void validate_swapped_sizes(const SphereConfiguration& initial, const std::vector<double>& radii,
                            const std::vector<std::int32_t>& labels);

// Exchanges radius and class label of spheres i and j in the configuration
// and, when active, the radii of the cell list's entries.
void exchange_sizes(SphereConfiguration& configuration, NeighbourCellList& cells, std::size_t first,
                    std::size_t second);

// Whether the radii hold two different values, which swaps never change.
bool has_two_radii(const std::vector<double>& radii);

// Draws the pair described above from a configuration with two radii at
// least (has_two_radii).
void draw_swap_pair(RandomEngine& engine, const std::vector<double>& radii, std::size_t& first, std::size_t& second);

// One swap attempt: draws a pair (among neighbouring size classes when
// `neighbouring` is given, built from the current radii; among any
// partners otherwise), exchanges the sizes, and exchanges them back if
// `grower_overlaps(index, centre)` says the sphere that grew overlaps
// something (it sees the exchanged radii everywhere). Counted in the
// engine's statistics.
// `two_radii` is has_two_radii of the configuration, found once by the
// caller.
template <typename GrowerOverlaps>
bool attempt_swap(RandomEngine& engine, SphereConfiguration& configuration, NeighbourCellList& cells,
                  bool two_radii, SizeClassMembers* neighbouring, std::uint64_t& attempted_swaps,
                  std::uint64_t& accepted_swaps, GrowerOverlaps&& grower_overlaps) {
    ++attempted_swaps;
    if (!two_radii) {
        return false;
    }
    std::size_t first = 0;
    std::size_t second = 0;
    if (neighbouring != nullptr) {
        neighbouring->draw_pair(engine, first, second);
    } else {
        draw_swap_pair(engine, configuration.radii_values, first, second);
    }
    const std::size_t grower = configuration.radii_values[second] > configuration.radii_values[first] ? first : second;
    exchange_sizes(configuration, cells, first, second);
    if (grower_overlaps(grower, configuration.center_positions[grower])) {
        exchange_sizes(configuration, cells, first, second);
        return false;
    }
    if (neighbouring != nullptr) {
        neighbouring->exchange(first, second);
    }
    ++accepted_swaps;
    return true;
}

// The size classes a sweep's swaps draw from: the engine's lists, brought
// up to date with the radii, when swaps run among neighbouring partners;
// nullptr otherwise, and the lists are forgotten, since swaps among any
// partners change the radii without following them.
SizeClassMembers* neighbouring_size_classes(SizeClassMembers& members, double swap_fraction, SwapPartners partners,
                                            bool two_radii, const std::vector<double>& radii);

}  // namespace morvane
