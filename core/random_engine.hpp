#pragma once

#include <cstdint>
#include <random>

namespace morvane {

// The one engine type of the whole system. std::mt19937_64 is exactly the
// 64-bit Mersenne Twister with the standard single-value seeding.
using RandomEngine = std::mt19937_64;

__extension__ typedef unsigned __int128 UnsignedInt128;

// A uniform double in [0, 1): one 64-bit output times 2^-64. An output so
// close to 2^64 that the conversion rounds up to 1.0 is discarded, so a draw
// normally consumes exactly one engine output.
inline double uniform_unit_interval(RandomEngine& engine) {
    constexpr double two_to_minus_64 = 5.421010862427522170037264004349708557128906250e-20;
    for (;;) {
        const double t = static_cast<double>(engine()) * two_to_minus_64;
        if (t < 1.0) {
            return t;
        }
    }
}

// A uniform integer in [0, range_size) by Lemire's multiply-and-reject:
// one output per draw unless the low half of the product falls in the
// biased band.
inline std::uint64_t uniform_integer_below(RandomEngine& engine, std::uint64_t range_size) {
    std::uint64_t x = engine();
    UnsignedInt128 product = static_cast<UnsignedInt128>(x) * range_size;
    std::uint64_t low = static_cast<std::uint64_t>(product);
    if (low < range_size) {
        const std::uint64_t threshold = (0 - range_size) % range_size;
        while (low < threshold) {
            x = engine();
            product = static_cast<UnsignedInt128>(x) * range_size;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// A fresh 32-bit seed from the operating system's non-deterministic source.
inline std::uint64_t seed_from_random_device() {
    std::random_device device("default");
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(device()));
}

}  // namespace morvane
