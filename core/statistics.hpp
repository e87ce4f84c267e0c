#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

// Counters and figures of a packing run: fifteen eight-byte fields whose
// order is a layout contract with the companion module.
struct Statistics {
    std::uint64_t attempted_insertions = 0;
    std::uint64_t accepted_insertions = 0;
    std::uint64_t rejected_insertions = 0;
    std::uint64_t consecutive_rejections = 0;
    std::uint64_t sphere_count = 0;
    double radius_min = 0.0;
    double radius_max = 0.0;
    double radius_mean = 0.0;
    double radius_median = 0.0;
    double radius_std = 0.0;
    double packing_fraction_geometry = 0.0;
    double packing_fraction_simulator = 0.0;
    double total_runtime = 0.0;
    double start_time = 0.0;
    double end_time = 0.0;

    void start_benchmark();
    void end_benchmark();
    // The two-column table on the C runtime's standard output.
    void print() const;
};

static_assert(sizeof(Statistics) == 15 * 8, "Statistics is fifteen eight-byte fields");
static_assert(offsetof(Statistics, sphere_count) == 32, "Statistics layout");
static_assert(offsetof(Statistics, radius_min) == 40, "Statistics layout");
static_assert(offsetof(Statistics, end_time) == 112, "Statistics layout");

// Seconds since the system wall clock's epoch.
double wall_clock_seconds();

}  // namespace morvane
