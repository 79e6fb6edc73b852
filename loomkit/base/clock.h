// The host's clocks, read without loomkit's own clock_gettime (which answers
// for the per-thread CPU-time clocks): the vDSO's entry when the process has
// one, else the C library's. Under LOOMKIT_TIME=virtual the wall and
// monotonic clocks the program and the scheduler read are virtual ones
// instead, which stand still until the scheduler moves them on.
#pragma once

#include <time.h>

#include <cstdint>

namespace loomkit {

// The host's clock_gettime for any clock: 0, or a negative errno (the vDSO's
// convention), errno untouched.
int host_clock_read(clockid_t clock, timespec* ts);

// The host's clock_gettime for any clock: 0, or -1 with errno set. Under
// virtual time, the virtual reading of a wall or monotonic clock.
int host_clock_gettime(clockid_t clock, timespec* ts);

// Monotonic clock, nanoseconds (virtual under virtual time).
std::int64_t monotonic_ns();

// LOOMKIT_TIME=virtual: every wall and monotonic clock (CLOCK_REALTIME,
// CLOCK_MONOTONIC, their raw, coarse, boot-time, alarm and TAI variants)
// reads as its host reading at the first look, plus the time the virtual
// clocks have been moved on since start. Only the scheduler moves them:
// when no thread can run, to the earliest deadline; under a chosen
// schedule, by a microsecond at every scheduling point.
extern bool virtual_time;
// Turns virtual time on (once, at start, from the settings).
void start_virtual_time();
// Moves the virtual clocks on to the monotonic time `to`; never back.
void advance_virtual_time(std::int64_t to);

}  // namespace loomkit
