// Whether the uncontended mutex lock and unlock must leave their fast path:
// a failpoint is armed (failpoints.h), or a chosen schedule makes every
// call a scheduling point (core/schedule.h). One byte for both, so that
// the fast paths test no more than they did for failpoints alone.
#pragma once

#include <cstdint>

namespace loomkit {

enum : std::uint8_t { watched_by_failpoints = 1, watched_by_schedule = 2 };

inline constinit std::uint8_t calls_watched = 0;

inline void watch_calls(std::uint8_t by, bool on) {
  calls_watched = static_cast<std::uint8_t>(on ? calls_watched | by : calls_watched & ~by);
}

}  // namespace loomkit
