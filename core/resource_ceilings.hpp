#pragma once

#include <cstdint>

namespace morvane {

// The most one call may ask for, checked from the sizes before anything is
// allocated, so that a plausible-looking argument (a label of 40,000, a bin
// count of 2^33, a micrometre radius with a distance of metres) is refused
// in one line instead of exhausting memory. A caller who means it raises the
// figure; the Python classes expose each one as a settable class attribute.
struct ResourceCeilings {
    // classes * classes * bins of one pair correlation histogram: 2^25
    // entries, about 1 GiB of counts, expectations and results.
    std::uint64_t histogram_entries = std::uint64_t{1} << 25;
    // Points of an automatic Percus-Yevick wavenumber grid: 2^22, some
    // hundreds of MiB for a few species.
    std::uint64_t automatic_wavenumber_points = std::uint64_t{1} << 22;
    // Points of the box's reciprocal lattice one structure factor visits
    // (every n with |n_i| step_i < k_max, half of them used): 2^28, minutes
    // of work for a few thousand spheres.
    std::uint64_t wave_vectors = std::uint64_t{1} << 28;
    // Voxels of one level of a saturation run: 2^24, about 400 MiB with
    // their copies; beyond it the voxels are not filling up.
    std::uint64_t saturation_voxels = std::uint64_t{1} << 24;
};

// One per shared library, like every core global.
inline ResourceCeilings& resource_ceilings() {
    static ResourceCeilings ceilings;
    return ceilings;
}

}  // namespace morvane
