#pragma once

#include <cstdint>
#include <vector>

#include "class_pair_array.hpp"
#include "mc_domain.hpp"
#include "sphere_configuration.hpp"

namespace morvane {

// Pairs in thin shells just outside contact, per class pair. A pair of
// spheres p, q at centre distance d has the reduced distance
// x = d / (R_p + R_q); shell k holds 1 + k w <= x < 1 + (k + 1) w, with w the
// relative shell width. Widths are in units of each pair's own contact
// distance, so they do not depend on the box.
struct ContactShellCounts {
    // Unordered pairs, symmetric in the two classes: [a][b][k] = [b][a][k].
    ClassPairArray<std::uint64_t> shells;
    // Unordered pairs with x < 1 (overlapping spheres), [a][b] with a
    // classes-long row per class.
    std::vector<std::uint64_t> inside_contact;
};

// Counts every pair of the configuration into the shells, using the
// estimator's minimum-image distance. Centres are found through a cell list
// when it applies and by an all-pairs loop otherwise; both count the same
// pairs. Raises std::invalid_argument for radii that are not finite and
// positive, labels outside [0, number_of_classes), lists of different
// lengths, a width that is not finite and positive, or no shells.
ContactShellCounts count_contact_shells(const MCDomain& domain, const SphereConfiguration& configuration,
                                        std::uint64_t number_of_classes, double relative_shell_width,
                                        std::uint64_t number_of_shells);

}  // namespace morvane
