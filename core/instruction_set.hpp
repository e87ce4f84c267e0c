#pragma once

namespace morvane {

// Code paths of the vector loops, chosen at run time from what the processor
// offers. A loop built for each gives the same results on all of them.
enum class InstructionSet { baseline, avx2, avx512 };

inline bool instruction_set_available(InstructionSet instruction_set) {
    switch (instruction_set) {
        case InstructionSet::baseline:
            return true;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        case InstructionSet::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case InstructionSet::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("fma");
#endif
        default:
            return false;
    }
}

inline InstructionSet fastest_available_instruction_set() {
    static const InstructionSet fastest = [] {
        if (instruction_set_available(InstructionSet::avx512)) {
            return InstructionSet::avx512;
        }
        if (instruction_set_available(InstructionSet::avx2)) {
            return InstructionSet::avx2;
        }
        return InstructionSet::baseline;
    }();
    return fastest;
}

}  // namespace morvane
