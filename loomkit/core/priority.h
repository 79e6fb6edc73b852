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

struct Thread;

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

// Where a ready thread whose level changed goes among the threads of its new
// level: behind them (a new policy or priority, a raise), or ahead of them
// (a priority lowered by pthread_setschedprio, or a lift that ends).
enum class Requeue : std::uint8_t { by_direction, at_back };

// Gives t the level it is due (its base priority, raised by the mutexes it
// holds: mutex_protocols.cpp) and follows the change through: a ready thread
// moves to its new level of the run queue, a waiting one to its place in its
// wait queue, and a waiter for a priority-inheritance mutex passes the
// change on to the holder (and so on along a chain). The running thread is
// told to give way at its next safe point if a ready one now outranks it.
// `at_least`: a floor for t alone (a lift not yet visible in the queues).
// Requeue::at_back also moves a ready thread whose level stays the same.
void update_priority(Thread* t, Requeue how = Requeue::by_direction, unsigned at_least = 0);

// The level t is due now.
unsigned due_priority(const Thread* t);

}  // namespace loomkit
