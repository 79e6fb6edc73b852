// A counter of processor cycles that user code reads in a few nanoseconds.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#else
#error "a port provides its cycle counter here"
#endif

namespace loomkit {

inline std::uint64_t cycle_count() { return __rdtsc(); }

}  // namespace loomkit
