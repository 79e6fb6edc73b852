// The scheduler's state that the rest of the core reads at its safe points:
// the run queue and the flags (kept by scheduler.cpp; what a thread does with
// them: scheduler.h).
#pragma once

#include <cstdint>

#include "core/run_queue.h"
#include "core/thread.h"

namespace loomkit {

extern RunQueue run_queue;

// tick_due: set from the timer signal, deadlines and descriptor waits are
// due for a look. preempt_pending: a preemption was refused at an unsafe
// point, or a thread that outranks the running one became ready; cleared by
// every switch. Read at the scheduler's safe points; plain flags, written
// only by the one kernel thread.
extern volatile bool tick_due;
extern volatile bool preempt_pending;
// The thread running exit (the atexit handlers and static destructors, or
// a return from main), or null. It is never time-sliced and, when ready,
// runs before every thread of its level and below; those run only while it
// is blocked or yields.
extern Thread* exiting_thread;
// Set while the tick's work (deadlines, descriptors, arrived signals) runs.
extern volatile bool in_tick_work;
// The earliest deadline in the deadline set (no_deadline: none), kept for
// the tick handler, which may not look at the set itself.
extern volatile std::int64_t next_deadline;

// After priorities changed: the running thread gives way at its next safe
// point if a ready thread now outranks it.
inline void check_outranked() {
  if (!run_queue.empty() && run_queue.top() > current->priority) preempt_pending = true;
}

}  // namespace loomkit
