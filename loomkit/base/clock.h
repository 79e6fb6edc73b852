// The host's clocks, read without loomkit's own clock_gettime (which answers
// for the per-thread CPU-time clocks): the vDSO's entry when the process has
// one, else the C library's.
#pragma once

#include <time.h>

#include <cstdint>

namespace loomkit {

// The host's clock_gettime for any clock: 0, or a negative errno (the vDSO's
// convention), errno untouched.
int host_clock_read(clockid_t clock, timespec* ts);

// The host's clock_gettime for any clock: 0, or -1 with errno set.
int host_clock_gettime(clockid_t clock, timespec* ts);

// Monotonic clock, nanoseconds.
std::int64_t monotonic_ns();

}  // namespace loomkit
