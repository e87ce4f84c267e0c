#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "instruction_set.hpp"
#include "mc_domain.hpp"
#include "vector3d.hpp"

namespace morvane {

// Distance of a pair from the displacement second minus first: each component
// folded to its nearest image with the box length of its axis, then the
// square root of ((x^2 + y^2) + z^2). Every path of the estimator must give
// exactly these bits.
inline double minimum_image_pair_distance(const MCDomain& domain, double dx, double dy, double dz) {
    dx = domain.minimum_image_displacement(dx, domain.length_x);
    dy = domain.minimum_image_displacement(dy, domain.length_y);
    dz = domain.minimum_image_displacement(dz, domain.length_z);
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

namespace pair_kernel {

// Code paths of the all-pairs loop; all of them give identical counts.
using morvane::fastest_available_instruction_set;
using morvane::instruction_set_available;
using morvane::InstructionSet;

// Everything the all-pairs loop reads, with the positions in columns.
struct AllPairsProblem {
    const MCDomain* domain = nullptr;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> z;
    std::vector<std::uint32_t> labels;
    // label * number_of_bins: where a particle's class starts within the
    // block of the first particle's class.
    std::vector<std::uint32_t> label_offsets;
    std::uint64_t number_of_classes = 0;
    std::uint64_t number_of_bins = 0;
    double r_max = 0.0;
    double bin_width = 0.0;

    void reserve(std::size_t count) {
        x.reserve(count);
        y.reserve(count);
        z.reserve(count);
        labels.reserve(count);
        label_offsets.reserve(count);
    }
    // Appends a particle of class `label`, which the caller has checked;
    // number_of_bins must be set first.
    void add_particle(const Vector3d& position, std::uint32_t label) {
        x.push_back(position.x);
        y.push_back(position.y);
        z.push_back(position.z);
        labels.push_back(label);
        label_offsets.push_back(label * static_cast<std::uint32_t>(number_of_bins));
    }
};

// Whether the loop's 32-bit cell indices and reciprocal shortcuts are sound
// for these sizes and lengths; otherwise the caller takes the plain loop.
bool all_pairs_kernel_applies(const MCDomain& domain, std::uint64_t number_of_classes, std::uint64_t number_of_bins,
                              double r_max, double bin_width);

// Adds one to half_counts[(a * classes + b) * bins + k] for every unordered
// pair p < q within range, a the class of p, b the class of q. half_counts
// must hold classes * classes * bins entries.
void count_all_pairs(InstructionSet instruction_set, const AllPairsProblem& problem,
                     std::vector<std::uint64_t>& half_counts);

}  // namespace pair_kernel
}  // namespace morvane
