/*
 * Times a run with the system wall clock: start_benchmark records seconds since the epoch, and
 * end_benchmark records the end and stores the difference, so it must follow start_benchmark.
 */
#include "statistics.hpp"

#include <chrono>

namespace morvane {

double wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<double>(nanoseconds) / 1e9;
}

void Statistics::start_benchmark() { start_time = wall_clock_seconds(); }

void Statistics::end_benchmark() {
    end_time = wall_clock_seconds();
    total_runtime = end_time - start_time;
}

}  // namespace morvane
