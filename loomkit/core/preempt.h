// The tick timer: preemption of threads that never yield, and the clock that
// wakes sleepers while other threads keep the processor busy.
#pragma once

#include <cstdint>

namespace loomkit {

// Creates the timer and installs its handler (once, at start).
void start_preemption();

extern bool ticking;
void arm_ticks();
void stop_ticking();
// Called whenever a timed wait begins (and, with preemption on, whenever a
// thread becomes ready).
inline void need_ticks() {
  if (!ticking) arm_ticks();
}

// False when LOOMKIT_QUANTUM_US=0: ticks then only serve deadlines.
bool preemption_on();

// Work is waiting for a safe point (a preemption or a sleeper's wake-up that
// a tick had to put off, a signal that arrived inside loomkit): a tick comes
// a retry interval later (and again after each tick that still cannot do
// it). Callable from a signal handler.
void request_retry();

// In the child of a fork: a timer of its own, not armed yet.
void restart_ticks_after_fork();

}  // namespace loomkit
