/*
 * Renders the domain's bins as a boxed text table. bins_table first computes volumes, counts,
 * densities and volume fractions, then formats every cell to a string. It sizes each column to its
 * longest cell, header included, and joins right-aligned rows between separator lines. print_bins
 * writes that string to stdout.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "number_format.hpp"
#include "py_domain.hpp"

namespace morvane {

namespace {

// The bin index plus six per-bin values; the header and every row must have this many cells.
constexpr std::size_t number_of_columns = 7;
using Row = std::array<std::string, number_of_columns>;

std::string separator_line(const std::array<std::size_t, number_of_columns>& widths) {
    std::string line = "+";
    for (const std::size_t width : widths) {
        // Two more dashes than the width, matching the space on each side of a cell in row_line.
        line.append(width + 2, '-');
        line += '+';
    }
    line += '\n';
    return line;
}

std::string row_line(const Row& cells, const std::array<std::size_t, number_of_columns>& widths) {
    std::string line = "|";
    for (std::size_t column = 0; column < number_of_columns; ++column) {
        line += ' ';
        // Widths come from the longest cell, so this never underflows: a cell "1.5" in a column of
        // width 10 gets 7 leading spaces.
        line.append(widths[column] - cells[column].size(), ' ');
        line += cells[column];
        line += " |";
    }
    line += '\n';
    return line;
}

}  // namespace

std::string PYDomain::bins_table(int precision) const {
    // Computed before any text, so a failure leaves nothing half-built.
    const std::vector<double> particle_volumes = get_particle_volumes();
    const std::vector<std::int64_t> counts = get_number_of_particles_per_radius();
    const std::vector<double> densities = get_particle_densities_per_radius();
    const std::vector<double> volume_fractions = get_volume_fraction_per_radius();

    std::vector<Row> rows;
    // One header row plus one row per bin.
    rows.reserve(radii_.size() + 1);
    rows.push_back({"bin", "radius (m)", "particle_volume (m^3)", "number_fraction", "volume_fraction",
                    "particle_count", "number_density (1/m^3)"});
    for (std::size_t bin = 0; bin < radii_.size(); ++bin) {
        rows.push_back({std::to_string(bin), format_general(radii_[bin], precision),
                        format_general(particle_volumes[bin], precision),
                        format_general(number_fractions_[bin], precision),
                        format_general(volume_fractions[bin], precision), std::to_string(counts[bin]),
                        format_general(densities[bin], precision)});
    }

    std::array<std::size_t, number_of_columns> widths{};
    for (const Row& row : rows) {
        for (std::size_t column = 0; column < number_of_columns; ++column) {
            widths[column] = std::max(widths[column], row[column].size());
        }
    }

    const std::string separator = separator_line(widths);
    std::string table = separator;
    // The header sits between two separators, and one separator closes the body.
    table += row_line(rows.front(), widths);
    table += separator;
    for (std::size_t row = 1; row < rows.size(); ++row) {
        table += row_line(rows[row], widths);
    }
    table += separator;
    return table;
}

void PYDomain::print_bins(int precision) const {
    const std::string table = bins_table(precision);
    // Through the C runtime's buffered stdout, not flushed: callers that mix
    // it with other output flush it themselves.
    std::printf("%s", table.c_str());
}

}  // namespace morvane
