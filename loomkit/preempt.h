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
// Called whenever a thread becomes ready or a timed wait begins.
inline void need_ticks() {
  if (!ticking) arm_ticks();
}

// False when LOOMKIT_QUANTUM_US=0: ticks then only serve deadlines.
bool preemption_on();

// Whether the instruction at `pc` may be interrupted by a switch: not in
// loomkit, nor in code that may hold a lock of libc, the dynamic linker,
// libstdc++ or libgcc. Exposed for the unit tests.
bool preemptible_pc(std::uintptr_t pc);

// The real-time signal the timer sends.
int tick_signal();

}  // namespace loomkit
