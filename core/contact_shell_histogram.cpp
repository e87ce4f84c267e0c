/*
 * Bins each pair of spheres by its centre distance divided by the pair's contact distance. The
 * result is per-class-pair counts of thin shells beyond contact, plus a separate count of
 * overlapping pairs. count_contact_shells checks the lists, the width, the shell count and the
 * histogram-entry ceiling, then hands each candidate pair to ShellCounter::count, which does the
 * distance arithmetic and the increments into one shared ContactShellCounts. Candidates come from
 * a plain all-pairs loop or, when PairCellList::applies, from each cell's own particles and its
 * forward neighbour runs, using a cutoff just past the farthest distance any shell can hold. Both
 * paths report to an InterruptPoll after each particle's row of partners, so a pending interrupt
 * throws out of the count.
 */
#include "contact_shell_histogram.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "interrupt_poll.hpp"
#include "pair_cell_list.hpp"
#include "pair_histogram_kernel.hpp"
#include "resource_ceilings.hpp"

namespace morvane {

namespace {

// Holds references to the inputs and to the result, so count can be a const method and still
// increment the counts through out. classes, width and shells copy the caller's arguments.
struct ShellCounter {
    const MCDomain& domain;
    const SphereConfiguration& configuration;
    std::uint64_t classes;
    double width;
    std::uint64_t shells;
    ContactShellCounts& out;

    // Takes p < q in the caller's list. A same-class pair adds one to [a][a]; a mixed pair adds
    // one to both [a][b] and [b][a], which keeps both arrays symmetric. A pair whose reduced
    // distance is NaN fails both tests below and is dropped.
    void count(std::size_t p, std::size_t q) const {
        const Vector3d& first = configuration.center_positions[p];
        const Vector3d& second = configuration.center_positions[q];
        const double distance =
            minimum_image_pair_distance(domain, second.x - first.x, second.y - first.y, second.z - first.z);
        const double contact = configuration.radii_values[p] + configuration.radii_values[q];
        const double reduced = distance / contact;
        const auto a = static_cast<std::uint64_t>(configuration.class_index_values[p]);
        const auto b = static_cast<std::uint64_t>(configuration.class_index_values[q]);
        // A pair exactly at contact (x = 1) is not inside; it lands in shell 0.
        if (reduced < 1.0) {
            ++out.inside_contact[a * classes + b];
            if (a != b) {
                ++out.inside_contact[b * classes + a];
            }
            return;
        }
        // Example: radii 1.0 and 1.0 at distance 2.07 give reduced 1.035; with width 0.01 the
        // quotient is about 3.5, so k = 3, the shell 1.03 <= x < 1.04.
        const double shell = (reduced - 1.0) / width;
        // Pairs at or past 1 + shells * w fall beyond the last shell and are counted nowhere;
        // testing the double first also keeps the conversion below in range.
        if (shell < static_cast<double>(shells)) {
            const auto k = static_cast<std::uint64_t>(shell);
            ++out.shells(a, b, k);
            if (a != b) {
                ++out.shells(b, a, k);
            }
        }
    }
};

}  // namespace

// Every input is checked before anything is allocated or counted, so a rejected call leaves no
// partial result.
ContactShellCounts count_contact_shells(const MCDomain& domain, const SphereConfiguration& configuration,
                                        std::uint64_t number_of_classes, double relative_shell_width,
                                        std::uint64_t number_of_shells) {
    const auto& positions = configuration.center_positions;
    const auto& radii = configuration.radii_values;
    const auto& labels = configuration.class_index_values;
    if (radii.size() != positions.size() || labels.size() != positions.size()) {
        throw std::invalid_argument("positions, radii and class labels must have the same length.");
    }
    if (!(relative_shell_width > 0.0) || !std::isfinite(relative_shell_width)) {
        throw std::invalid_argument("shell_width must be finite and positive.");
    }
    if (number_of_shells == 0) {
        throw std::invalid_argument("shells must be positive.");
    }
    // reach is the largest reduced distance a shell can hold, 1 + w * shells, e.g. 1.1 for w =
    // 0.01 and 10 shells.
    const double reach = 1.0 + relative_shell_width * static_cast<double>(number_of_shells);
    if (!std::isfinite(reach)) {
        throw std::invalid_argument("shell_width times shells must be finite.");
    }
    // The counts are a histogram like that of g(r), under the same ceiling.
    const std::uint64_t ceiling = resource_ceilings().histogram_entries;
    // number_of_classes is tested before class_pairs, and the shell test divides rather than
    // multiplies, so classes^2 * shells is bounded without forming it; class_pairs > 0 guards the
    // division when there are no classes.
    const std::uint64_t class_pairs = number_of_classes * number_of_classes;
    if (number_of_classes > ceiling || class_pairs > ceiling ||
        (class_pairs > 0 && number_of_shells > ceiling / class_pairs)) {
        throw std::length_error("contact-shell counts of " + std::to_string(number_of_classes) + " x " +
                                std::to_string(number_of_classes) + " classes x " + std::to_string(number_of_shells) +
                                " shells exceed the ceiling of " + std::to_string(ceiling) +
                                " entries; raise PackingConfiguration.maximum_histogram_entries to allow it.");
    }
    // The largest radius sets the cell-list cutoff below; the loop also rejects zero, negative,
    // infinite and NaN radii.
    double largest_radius = 0.0;
    for (const double radius : radii) {
        if (!(radius > 0.0) || !std::isfinite(radius)) {
            throw std::invalid_argument("radii must be finite and positive.");
        }
        largest_radius = radius > largest_radius ? radius : largest_radius;
    }
    // Labels index the count arrays, so each one is checked against number_of_classes before any
    // increment.
    for (const std::int32_t label : labels) {
        if (label < 0 || static_cast<std::uint64_t>(label) >= number_of_classes) {
            throw std::invalid_argument("Invalid class index in class_index_values.");
        }
    }

    // Both arrays start at zero and are built before the size test below, so one particle or none
    // still returns correctly shaped, empty counts.
    ContactShellCounts out{ClassPairArray<std::uint64_t>(number_of_classes, number_of_shells),
                           std::vector<std::uint64_t>(number_of_classes * number_of_classes, 0)};
    const ShellCounter counter{domain, configuration, number_of_classes, relative_shell_width, number_of_shells, out};
    // No pair beyond the largest contact distance times the reach can land
    // in a shell; the slack covers the rounding of the reduced distance.
    const double cutoff = 2.0 * largest_radius * reach * (1.0 + 1e-9);
    if (positions.size() < 2) {
        return out;
    }
    // A unit is one pair looked at; nothing is kept from an abandoned count.
    InterruptPoll interrupt_poll(std::uint64_t{1} << 20);
    // Centres a cell list cannot place (non-finite, or far outside a periodic box) fall back to
    // the all-pairs loop.
    if (!PairCellList::applies(domain, positions, cutoff)) {
        for (std::size_t p = 0; p + 1 < positions.size(); ++p) {
            for (std::size_t q = p + 1; q < positions.size(); ++q) {
                counter.count(p, q);
            }
            // Row p holds N - p - 1 pairs, so each report counts exactly the pairs just looked at;
            // a check runs about once per 2^20 = 1048576 pairs.
            interrupt_poll.completed(positions.size() - p - 1);
        }
        return out;
    }
    const PairCellList cells(domain, positions, cutoff);
    const std::vector<std::size_t>& order = cells.order();
    std::vector<ParticleRun> runs;
    // Each cell pairs its own particles among themselves and with its forward runs only, so each
    // pair within reach is handed to count once. Pairs found here but lying beyond every shell are
    // still rejected by count's own tests.
    for (std::size_t cell = 0; cell < cells.cell_count(); ++cell) {
        const ParticleRun home = cells.cell(cell);
        if (home.first == home.end) {
            continue;
        }
        // runs is reused across cells; forward_runs clears it first.
        cells.forward_runs(cell, runs);
        // forward_partners is the number of partners each home particle has in the forward runs,
        // the same for all of them.
        std::uint64_t forward_partners = 0;
        for (const ParticleRun& run : runs) {
            forward_partners += run.end - run.first;
        }
        for (std::size_t i = home.first; i < home.end; ++i) {
            // The lower index first, as the estimator orders its pairs.
            for (std::size_t j = i + 1; j < home.end; ++j) {
                counter.count(std::min(order[i], order[j]), std::max(order[i], order[j]));
            }
            for (const ParticleRun& run : runs) {
                for (std::size_t j = run.first; j < run.end; ++j) {
                    counter.count(std::min(order[i], order[j]), std::max(order[i], order[j]));
                }
            }
            // Reports the pairs particle i was just given: all forward partners plus the home
            // particles after it.
            interrupt_poll.completed(forward_partners + (home.end - i - 1));
        }
    }
    return out;
}

}  // namespace morvane
