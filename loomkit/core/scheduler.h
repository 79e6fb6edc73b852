// The scheduler: one run queue (by priority level), one deadline set, the idle wait, and the
// park / unpark pair that every blocking call is built on. See the top of
// scheduler.cpp for its invariants.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "core/schedule.h"
#include "core/scheduler_state.h"
#include "core/thread.h"
#include "core/thread_queue.h"

namespace loomkit {

// Starts the runtime if it has not started yet. Idempotent.
void ensure_started();
// ensure_started(), and whether the runtime runs now: false only while the
// libraries' start-up has not yet reached loomkit's own constructors. Calls
// that may come that early go straight to the kernel then.
bool runtime_started();

// Puts t at the back of its level of the run queue (exit's thread: at the
// front). If it outranks the running thread, or is exit's thread, the
// running one gives way at its next safe point.
void make_ready(Thread* t);

// Runs every ready thread of the caller's level (and any higher one) before
// the caller goes on; with only lower levels ready, returns at once. Returns
// 0, so that the exported yields can tail-call it.
int yield_current();

// Parks the current thread until unpark() or, with a deadline (monotonic ns),
// until the deadline passes, or until a signal it takes has run its handler
// (wake_for_signal). `queue`, if not null, is where it waits; the deadline
// and signal paths take it out again. Says what ended the wait: each caller
// decides what a signal means for its wait (EINTR, or waiting again).
Wake park(ThreadQueue* queue, WaitKind kind, const void* object,
          std::int64_t deadline = no_deadline);

// Makes a parked thread ready; removes it from the deadline set. The caller
// has already taken it out of its wait queue.
void unpark(Thread* t);

// The same for a thread that an unlock has just handed a mutex to: it goes
// to the front of its level (while exit runs, to the back), so that it runs
// soon and the unlocker, wanting the mutex again, waits for one short
// critical section instead of a round of the others' quanta.
void unpark_handed(Thread* t);

// Makes a parked thread ready to run the handler of a signal it took: takes
// it out of its wait queue and the deadline set; its park() returns
// Wake::signal. `restart`: the handler has SA_RESTART.
void wake_for_signal(Thread* t, bool restart);

// Unparks every thread in `queue` that waits on `object` (a queue shared by
// many objects of one kind).
void unpark_all_waiting_on(ThreadQueue& queue, const void* object);

// Ends the current thread after its thread-specific data destructors have
// run (threads.cpp): what a return from the start routine and pthread_exit do.
[[noreturn]] void exit_thread(void* result);

// Where every thread but the initial one starts: the outermost frame of its
// stack (for the unwinder, which need not look below it).
std::uintptr_t thread_entry_address();

// Ends the current thread: it never runs again. Its stack goes back to the
// pool once it is off the processor.
[[noreturn]] void end_current(void* result);

// Counts a new thread among those that have not ended (the process ends
// when none is left).
void add_live_thread();
// t, just created, is a thread of the runtime's own that never ends (the
// notifier): it does not keep the process alive.
void uncount_live_thread(Thread* t);

// Set in the child of a vfork, which runs on its parent's memory until it
// execs or ends (posix/process/vfork.cpp); the parent clears it when it goes
// on. Nothing of loomkit's may change meanwhile: nothing switches, a wait is
// the kernel's, and the calls the child makes go to the kernel as they are.
extern bool vfork_child;

// A preemption that was refused, or a tick that found work, is carried out;
// under a chosen schedule, a scheduling point besides.
void service_tick();
inline void safe_point() {
  if (LOOMKIT_UNLIKELY(tick_due | preempt_pending | schedule_chosen)) service_tick();
}

// A scheduling point where the running thread could go on (schedule.h):
// under a chosen schedule the schedule decides who runs now (the caller
// included); under fifo nothing happens. Every such point is also a safe
// point.
void take_schedule_point();
inline void schedule_point() {
  if (LOOMKIT_UNLIKELY(schedule_chosen)) take_schedule_point();
}

// The timer handler, at an instruction where a switch is safe: wakes the
// sleepers and writers whose time has come, then preempts the current thread
// for a higher level, or for an equal unless it is SCHED_FIFO.
void tick_at_safe_point();

// Deadlines and I/O waits: whether the timer has to keep ticking.
bool has_timed_waits();

// In the child of a fork: only the calling thread goes on. Every other
// thread is taken out of whatever it waited in and its control block
// recycled (its handle stale, its stack back in the pool); the queues are
// emptied. `forget` drops what the layers above keep for each dropped thread.
void keep_only_current_thread(void (*forget)(Thread* dropped));

// Whether any thread besides the current one could run before the current
// one blocks for good: one is ready, or one waits with a deadline or on
// I/O. (Never inside a signal handler that cannot hand over: invariant 11.)
bool others_may_run();

}  // namespace loomkit
