// Chosen schedules (LOOMKIT_SCHEDULE): who runs at each scheduling point,
// decided by loomkit so that a run can be repeated, varied by a seed, and
// replayed decision by decision.
//
//   random:SEED       every point draws the next thread among the ready ones
//                     and the running one (splitmix64, seeded with SEED)
//   pct:SEED[:DEPTH]  probabilistic concurrency testing: a random priority per
//                     thread at creation, DEPTH-1 change points among points
//                     1..LOOMKIT_SCHEDULE_POINTS (default 10000) where the
//                     running thread drops below every other; the highest
//                     ready thread always runs. A yield drops the caller too,
//                     so that a thread spinning on a yield lets the others on.
//   replay:FILE       the decisions of a log LOOMKIT_SCHEDULE_LOG recorded
//
// A scheduling point is a decision: at a point where the running thread
// could go on (schedule_point, scheduler.h), or where it blocks or ends and
// another must be chosen. Each decision is counted, folded into a 64-bit
// digest, and logged. The schedule ends when exit begins or the deadlock
// report runs, with one line on standard error:
//
//   loomkit: schedule random:42 points 1234 digest 0123456789abcdef
//
// and from then on (exit's handlers, and a fork's child) threads run as
// under fifo.
//
// The log: a text header (the format's version, the schedule, the
// executable's path and argument count, real or virtual time: a replay
// refuses a log whose header is not its own), an empty line, then one unsigned
// LEB128 number per decision (the chosen thread's serial + 1), 0 and the
// number of points at the end.
#pragma once

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// True while a chosen schedule decides (not fifo); one flag test at every
// point under fifo.
extern bool schedule_chosen;

// A replay that the program no longer matches ends with this status.
inline constexpr int replay_mismatch_status = 76;

// At start, after the settings: seeds the schedule, opens the log, reads a
// replay's log (and refuses one that is not this program's: status 76).
void start_schedule();

// Numbers a thread just created, and gives it its pct priority: only under
// a chosen schedule (the numbers mean nothing to fifo), which begins before
// any thread is made.
void number_thread(Thread* t);
inline void schedule_thread_born(Thread* t) {
  if (LOOMKIT_UNLIKELY(schedule_chosen)) number_thread(t);
}

// Why the decision is taken: the running thread could go on (a point), it
// yields, or it cannot go on (blocks, ends).
enum class PointKind : std::uint8_t { point, yield, block };

// The decision: the thread to run among the run queue's and `self` (the
// running thread, when it could go on; null otherwise). Leaves the queue as
// it is. Only at a safe point, with a thread to choose.
Thread* choose_thread(Thread* self, PointKind kind);

// The schedule's end: the log completed, the summary line written; fifo
// from then on. Once; nothing under fifo. A replay that ends before its log
// does stops with status 76, unless the process is dying of a fault
// (`dying`: the fault handler, which keeps the crash for the report; the
// calls below it are raw writes, no lock, no allocation).
void end_schedule(bool dying = false);

// In a fork's child: fifo from now on, no log, no line (they are the
// parent's).
void schedule_after_fork();

}  // namespace loomkit
