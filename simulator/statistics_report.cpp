#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string>

#include "number_format.hpp"
#include "statistics.hpp"

namespace morvane {

namespace {

// Labels pad to 30 and values to 15 characters; longer texts are written in
// full and push the rest of the row to the right. The width and justification
// are set on the stream itself, so the right justification of the last value
// stays in effect after the table.
void print_row(const char* label, const std::string& value) {
    std::cout << "| " << std::left << std::setw(30) << label << " | " << std::right << std::setw(15) << value
              << " |\n";
}

void print_row(const char* label, std::uint64_t value) { print_row(label, std::to_string(value)); }

// %f through format_fixed, so a locale set by the host process cannot turn
// the decimal point into a comma.
void print_row(const char* label, double value) { print_row(label, format_fixed(value, 6)); }

}  // namespace

void Statistics::print() const {
    const char* border = "+--------------------------------+-----------------+\n";
    // Padding is blanks whatever fill character the caller left on the stream.
    const char caller_fill = std::cout.fill(' ');
    std::cout << border;
    print_row("sphere count", sphere_count);
    print_row("packing fraction geometry", packing_fraction_geometry);
    print_row("packing fraction simulator", packing_fraction_simulator);
    print_row("attempted insertions", attempted_insertions);
    print_row("accepted insertions", accepted_insertions);
    print_row("rejected insertions", rejected_insertions);
    print_row("consecutive rejections", consecutive_rejections);
    print_row("radius min", radius_min);
    print_row("radius max", radius_max);
    print_row("radius mean", radius_mean);
    print_row("radius median", radius_median);
    print_row("radius std", radius_std);
    print_row("total_runtime [seconds]", total_runtime);
    std::cout << border << '\n' << std::flush;
    std::cout.fill(caller_fill);
}

}  // namespace morvane
