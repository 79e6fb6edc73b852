// The tick timer: what preempts threads that never yield (preempt.h), and
// the clock that wakes sleepers while other threads keep the processor busy.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstdint>

namespace loomkit {

// loomkit's tick, SIGRTMIN+6 (chosen when the signal machinery starts; 0
// until then, when no bit stands for it): never blocked in the kernel, never
// the program's.
extern int tick_signal;
inline std::uint64_t tick_bit() { return tick_signal ? std::uint64_t{1} << (tick_signal - 1) : 0; }

// The C library's timer_create, for loomkit's own timer (the tick), which
// the program's timer_create refuses.
int create_kernel_timer(clockid_t clock, sigevent* event, timer_t* id);

// Creates the timer, not armed (once, at start, after the tick's handler is
// installed).
void start_tick_timer();

extern bool ticking;
// Set while ticking, once an idle wait has left the next tick where it
// lies, which may be further off than a quantum (quiet_until): what needs
// a tick within a quantum looks first (tick_within_quantum).
extern bool ticks_far;
void arm_ticks();
void stop_ticking();
// Ticking, with the next tick at most a quantum away: the timer is left
// alone when it already is, else armed.
void tick_within_quantum();
// Before the idle wait, which a deadline (monotonic ns; INT64_MAX: none)
// ends: no tick may come during the wait, and the threads it wakes need the
// ticks to go on after it. While ticking, the ticks are left as they are
// when none comes before the deadline, else the next comes a quantum after
// it: waits a quantum apart cost one system call each, closer ones none.
// Leaves ticks_far set while ticking.
// Otherwise (no deadline, or only a retry tick armed) the timer is stopped.
// Called only by the idle wait, in the program's context.
void quiet_until(std::int64_t deadline);
// Called whenever a timed wait begins (and, with preemption on, whenever a
// thread becomes ready).
inline void need_ticks() {
  if (!ticking || ticks_far) tick_within_quantum();
}

// False when LOOMKIT_QUANTUM_US=0: ticks then only serve deadlines.
bool preemption_on();

// Work is waiting for a safe point (a preemption or a sleeper's wake-up that
// a tick had to put off, a signal that arrived inside loomkit): a tick comes
// a retry interval later (and again after each tick that still cannot do
// it). Callable from a signal handler.
void request_retry();
// False where the system refused loomkit its timer: nothing ticks then.
bool tick_timer_made();

// Set while a retry tick is armed; the tick that lands in safe code ends it.
extern volatile bool retrying;
void end_retry();

// In the child of a fork: a timer of its own, not armed yet.
void restart_ticks_after_fork();

}  // namespace loomkit
