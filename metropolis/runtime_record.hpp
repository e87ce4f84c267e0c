#pragma once

#include <chrono>

namespace morvane {

inline double monotonic_seconds_between(std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point end) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    return static_cast<double>(nanoseconds) / 1e9;
}

// Adds the time since its creation to a runtime total when stopped, or when
// an interrupt ends the sweeps early, so completed sweeps keep their time.
class RuntimeRecord {
public:
    explicit RuntimeRecord(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    RuntimeRecord(const RuntimeRecord&) = delete;
    RuntimeRecord& operator=(const RuntimeRecord&) = delete;
    ~RuntimeRecord() { stop(); }

    void stop() {
        if (running_) {
            running_ = false;
            total_ += monotonic_seconds_between(start_, std::chrono::steady_clock::now());
        }
    }

private:
    double& total_;
    std::chrono::steady_clock::time_point start_;
    bool running_ = true;
};

}  // namespace morvane
