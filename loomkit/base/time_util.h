// Conversions between timespecs and the scheduler's monotonic nanoseconds.
#pragma once

#include <time.h>

#include <cstdint>

#include "base/clock.h"

namespace loomkit {

// The clocks a deadline may be given on.
inline bool usable_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC;
}

inline bool valid_timespec(const timespec* ts) {
  return ts->tv_nsec >= 0 && ts->tv_nsec < 1'000'000'000;
}

// Nanoseconds in a timespec, saturated to the int64 range.
inline std::int64_t to_ns(const timespec& ts) {
  constexpr std::int64_t max_s = INT64_MAX / 1'000'000'000 - 1;
  if (ts.tv_sec > max_s) return INT64_MAX - 1;
  if (ts.tv_sec < -max_s) return INT64_MIN + 1;
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX - 1 : INT64_MIN + 1;
  return r;
}

// The monotonic deadline that corresponds to the absolute time `at` on
// `clock` (CLOCK_REALTIME or CLOCK_MONOTONIC). A later step of the realtime
// clock does not move the deadline.
inline std::int64_t deadline_from_absolute(clockid_t clock, const timespec& at) {
  if (clock == CLOCK_MONOTONIC) return to_ns(at);
  timespec now;
  clock_gettime(clock, &now);
  std::int64_t delta = add_saturating(to_ns(at), -to_ns(now));
  return add_saturating(monotonic_ns(), delta);
}

inline std::int64_t deadline_after(const timespec& interval) {
  return add_saturating(monotonic_ns(), to_ns(interval));
}

// Nanoseconds (not negative) as a timespec.
inline timespec to_timespec(std::int64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The time from now until a monotonic deadline; zero once it has passed.
inline timespec time_left(std::int64_t deadline) {
  std::int64_t ns = deadline - monotonic_ns();
  return to_timespec(ns < 0 ? 0 : ns);
}

}  // namespace loomkit
