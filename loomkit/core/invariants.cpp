// The checked build's checks of the scheduler's invariants (invariants.h),
// numbered as at the top of scheduler.cpp. Every check looks at `current`,
// the run queue's bitmap and the ends of its levels, and the flags; a full
// check (at every check while there are few threads: full_check_due) also
// at every thread, every member of the run queue and of the deadline set.
// Where a check point can meet an invariant half way through a change that
// is sound, the exception is allowed there and said why.
//
// Checked here:
//  1  one thread is running, `current`, in no queue;
//  2  the run queue's lists and bitmap agree; every member is `ready`, at the
//     level of its priority; every ready thread is a member exactly once; no
//     ready thread outranks `current` unless preempt_pending says it is to
//     give way;
//  3  a thread is in a wait queue only while blocked, and the queue's links
//     agree with Thread::queue; the deadline set holds exactly the threads
//     with a deadline, all blocked, in order, and next_deadline is its first;
//  4  a thread that has run owns a stack (and, with own TLS blocks, a block),
//     one that has yet to run a block or a promise of one; an ended thread
//     owns neither and is in no queue;
//  5  the tick timer is armed while a timed wait, a held-back signal, or
//     (with preemption on) a ready thread needs it;
//  8  every thread's priority is due_priority(), wait queues are in priority
//     order, and levels above 0 are in use only once noted (levels_in_use);
//  9  with own TLS blocks the thread pointer is `current`'s block;
// 11  no switch while a program's handler is active;
//     and the scheduler's count of threads that have not ended.
//
// Not checkable from the data structures:
//  2  the order within a level (arrival order; preempted threads, and those
//     handed a mutex, in front)
//     and a yield's fairness are history, not state;
//  4  the stack promises are counted inside stack_pool.cpp, not per thread;
//  6  which code touches scheduler state, and when, is not recorded;
//  7  exit's thread may stand behind its level after a yield of its own, so
//     its place says nothing; that it is never sliced is history;
// 10  the CPU time charged is a matter of clocks;
// 12  the child of a fork is checked by all of the above at its first park or
//     switch (one thread, empty queues), not as a fork.

#include "core/invariants.h"

#include "base/check.h"
#include "core/hooks.h"
#include "core/priority.h"
#include "core/registry.h"
#include "core/schedule.h"
#include "core/scheduler_state.h"
#include "core/thread_queue.h"
#include "core/tick.h"
#include "core/tls_block.h"

namespace loomkit {

namespace {

// A full check visits every slot of the registry, the run queue and the
// deadline set. It is made once the checks since the last one reach
// 1/full_scan_share of the slots: at every check while a test has at most
// that many threads, and at a cost of about that many visits per check
// however many it has (a test with a hundred thousand threads would
// otherwise take hours).
constexpr std::uint64_t full_scan_share = 16;
std::uint64_t checks_since_full = 0;

// A thread in a wait queue: its neighbours link back to it and share its
// queue, which ends where the thread's links end; higher priorities first.
void check_wait_queue_links(const Thread* t) {
  const ThreadQueue* q = t->queue;
  if (t->prev) {
    LOOMKIT_ASSERT(t->prev->next == t && t->prev->queue == q);
    LOOMKIT_ASSERT(t->prev->priority >= t->priority);
  } else {
    LOOMKIT_ASSERT(q->head == t);
  }
  if (t->next)
    LOOMKIT_ASSERT(t->next->prev == t && t->next->queue == q);
  else
    LOOMKIT_ASSERT(q->tail == t);
}

// 2. The bitmap and each level's ends agree, and the first of a level is
// one of its ready threads.
void check_run_queue_levels() {
  for (unsigned l = 0; l < RunQueue::words * 64; ++l) {
    bool marked = run_queue.occupied[l / 64] >> (l % 64) & 1;
    if (l >= priority_levels) {
      LOOMKIT_ASSERT(!marked);
      continue;
    }
    const RunQueue::Level& level = run_queue.level[l];
    LOOMKIT_ASSERT(marked == (level.head != nullptr) && marked == (level.tail != nullptr));
    if (!marked) continue;
    if (l > 0) LOOMKIT_ASSERT(run_queue.levels_in_use);
    LOOMKIT_ASSERT(level.head->state == ThreadState::ready && level.head->priority == l);
    LOOMKIT_ASSERT(level.tail->state == ThreadState::ready && level.tail->next == nullptr);
  }
}

// 2 and 4. Walks every level; returns how many threads the lists hold. A
// walk longer than `ready` (the ready threads the registry has) is a cycle
// or a thread listed twice.
std::size_t walk_run_queue(std::size_t ready) {
  std::size_t listed = 0;
  for (unsigned l = 0; l < priority_levels; ++l) {
    const RunQueue::Level& level = run_queue.level[l];
    for (const Thread* t = level.head; t; t = t->next) {
      LOOMKIT_ASSERT(++listed <= ready);
      LOOMKIT_ASSERT(t->state == ThreadState::ready && t->priority == l && t->queue == nullptr);
      // One that has yet to run holds a block or the promise of one.
      if (own_tls_blocks && !t->context) LOOMKIT_ASSERT(t->tls || t->tls_promised);
      if (t->next)
        LOOMKIT_ASSERT(t->next->prev == t);  // a head's prev is never read
      else
        LOOMKIT_ASSERT(level.tail == t);
    }
  }
  return listed;
}

// Every thread in use, the run queue's members, and the counts they must
// agree with.
void check_every_thread(CheckPoint at, std::size_t deadline_members, unsigned live) {
  const Thread* self = current;
  const bool on_cpu = self->state == ThreadState::running;
  std::size_t running = 0, ready = 0, with_deadline = 0, not_ended = 0;
  // The highest level a thread runs at above its due one, and the highest
  // level that may explain it: a waiter for a mutex whose deadline or a
  // signal took it out of the queue, and which has yet to take back the
  // lift it gave the holder (as it does once it runs on).
  unsigned lifted = 0, lifts_owed = 0;
  for_each_thread([&](const Thread* t) {
    const bool off_cpu = t != self;
    switch (t->state) {
      case ThreadState::running:
        ++running;
        LOOMKIT_ASSERT(!off_cpu);
        break;
      case ThreadState::ready:
        ++ready;
        // The initial thread has run (unless it is `current`, made ready
        // in its first park); any other may not have yet.
        LOOMKIT_ASSERT(t->context || t != &initial_thread || !off_cpu);
        break;
      case ThreadState::blocked:
        // Only a running thread parks, so it has been switched off since.
        if (off_cpu) LOOMKIT_ASSERT(t->context);
        if (t->queue) check_wait_queue_links(t);
        break;
      case ThreadState::ended:
        // Its stack and block are taken back once it has been left.
        if (off_cpu) {
          LOOMKIT_ASSERT(t->stack.empty() && !t->context);
          if (own_tls_blocks) LOOMKIT_ASSERT(!t->tls && !t->tls_promised);
        }
        break;
      default:
        LOOMKIT_ASSERT(!"a thread in use is in no known state");
    }
    if (t->state != ThreadState::blocked) LOOMKIT_ASSERT(t->queue == nullptr);
    if (t->deadline != no_deadline) {
      ++with_deadline;
      LOOMKIT_ASSERT(t->state == ThreadState::blocked);
    }
    if (t->state == ThreadState::ended) return;
    if (!t->uncounted) ++not_ended;
    // 4. The initial thread runs on the process's stack, which it never owns.
    bool has_run = t->context || !off_cpu || t->state == ThreadState::blocked;
    if (has_run && t != &initial_thread) LOOMKIT_ASSERT(!t->stack.empty());
    if (has_run && own_tls_blocks) LOOMKIT_ASSERT(t->tls);
    if (!run_queue.levels_in_use) LOOMKIT_ASSERT(t->priority == 0);
    // 8. Not for the thread that unparks: its unlock, or its end, may be
    // half way through its list of held mutexes.
    if (at == CheckPoint::unpark && !off_cpu) return;
    unsigned due = due_priority(t);
    LOOMKIT_ASSERT(t->priority >= due);
    if (t->priority > due && t->priority > lifted) lifted = t->priority;
    if (t->state != ThreadState::blocked && t->wait_kind == WaitKind::mutex &&
        t->wake != Wake::unparked && t->priority > lifts_owed)
      lifts_owed = t->priority;
  });
  LOOMKIT_ASSERT(running == (on_cpu ? 1u : 0u));
  // 2. A control block is `ready` from allocate_thread on, but joins the run
  // queue and the count of live threads only at the end of pthread_create,
  // which may wait in the program's malloc meanwhile. A ready thread
  // missing from the queue must be such a creation: missing from `live` too.
  std::size_t being_created = ready - walk_run_queue(ready);
  LOOMKIT_ASSERT(not_ended == live + being_created);
  LOOMKIT_ASSERT(with_deadline == deadline_members);
  // 8. A waiter-to-be for a priority-inheritance mutex lifts the holder to
  // its own level just before it parks, ahead of the queue that shows it.
  if (at == CheckPoint::park_entry && self->priority > lifts_owed) lifts_owed = self->priority;
  LOOMKIT_ASSERT(lifted <= lifts_owed);
}

}  // namespace

bool full_check_due() {
  if (++checks_since_full * full_scan_share < slot_count()) return false;
  checks_since_full = 0;
  return true;
}

void check_deadline_member(const Thread& t, std::int64_t previous) {
  LOOMKIT_ASSERT(t.state == ThreadState::blocked);
  LOOMKIT_ASSERT(t.deadline != no_deadline && t.deadline >= previous);
}

void check_scheduler_state(CheckPoint at, bool full, std::size_t deadline_members,
                           std::int64_t first_deadline, unsigned live) {
  const Thread* self = current;
  const bool on_cpu = self->state == ThreadState::running;
  // 1. Only unpark may find `current` on its way off the processor, or made
  // ready again by a wake that its own park's search for a thread found.
  if (at == CheckPoint::unpark)
    LOOMKIT_ASSERT(self->state != ThreadState::free);
  else
    LOOMKIT_ASSERT(on_cpu);
  if (on_cpu) LOOMKIT_ASSERT(self->queue == nullptr && self->deadline == no_deadline);
  // 9.
  if (own_tls_blocks) LOOMKIT_ASSERT(thread_pointer() == self->tls);
  // 11. Every path to a switch makes sure no handler is active: a thread
  // that waits inside its handlers has put them aside.
  if (at == CheckPoint::arrival) LOOMKIT_ASSERT(handlers_active == 0);
  // 3. The tick handler reads the earliest deadline here.
  LOOMKIT_ASSERT(next_deadline == first_deadline);
  check_run_queue_levels();
  if (full) check_every_thread(at, deadline_members, live);

  if (!on_cpu) return;  // parking or ending: in the idle wait the tick is off
  // 2. A higher level that became ready takes over at the next safe point
  // (13: unless a chosen schedule decides).
  if (!schedule_chosen && !run_queue.empty() && run_queue.top() > self->priority)
    LOOMKIT_ASSERT(preempt_pending);
  // 5.
  bool timed_waits = first_deadline != no_deadline || io_pending();
  // (Unless the system refused loomkit its timer: then nothing ticks.)
  if ((timed_waits || held_wanted || (!run_queue.empty() && preemption_on())) && tick_timer_made())
    LOOMKIT_ASSERT(ticking);
}

}  // namespace loomkit
