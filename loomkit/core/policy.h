// Scheduling policies and priority levels.
//
// A thread's level orders the run queue and every wait queue: the highest
// ready level runs first. The levels are Linux's: 0 for the policies without
// priorities (SCHED_OTHER, SCHED_BATCH, SCHED_IDLE and the suite's SCHED_IO),
// 1..99 for SCHED_FIFO and SCHED_RR, so every real-time thread runs ahead of
// every other. Within a level, SCHED_FIFO threads are never time-sliced;
// the others are.
#pragma once

#include <sched.h>

#include <cstdint>

#include "loomkit.h"

namespace loomkit {

inline constexpr unsigned priority_levels = 100;
inline constexpr int realtime_min = 1;
inline constexpr int realtime_max = 99;

inline bool realtime_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// The host's policies, and SCHED_IO.
inline bool known_policy(int policy) {
  switch (policy) {
    case SCHED_OTHER:
    case SCHED_FIFO:
    case SCHED_RR:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_IO:
      return true;
    default:
      return false;
  }
}

inline int min_priority(int policy) { return realtime_policy(policy) ? realtime_min : 0; }
inline int max_priority(int policy) { return realtime_policy(policy) ? realtime_max : 0; }

inline bool valid_priority(int policy, int priority) {
  return priority >= min_priority(policy) && priority <= max_priority(policy);
}

}  // namespace loomkit
