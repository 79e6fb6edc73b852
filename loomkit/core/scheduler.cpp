// The scheduler.
//
// All threads of the process run on the one kernel thread that the process
// started with (M:1). A switch is jump_fcontext (arch/context.h: loomkit's
// own on x86-64, Boost.Context's elsewhere); a thread's registers, stack
// pointer and floating-point control words travel in its context record.
// With a thread-local storage block per thread (tls_block.h) the switch
// moves the thread pointer to the arriving thread's block, which holds its
// errno and the C and C++ runtimes' state; with one block for all, errno
// and the C++ runtime's exception state travel in Thread::saved_tls
// (shared_tls.h).
//
// Invariants:
//  1. Exactly one thread is `running`: `current`. It is in no queue.
//  2. run_queue holds exactly the `ready` threads, each at the level of its
//     Thread::priority, in the order in which they became ready there (a
//     thread preempted by a higher level goes back at the front of its own,
//     and so does one that an unlock hands a mutex to, unless exit has
//     begun: unpark_handed).
//     The thread that runs next is always the first of the highest ready
//     level; `current` outranks no ready thread except between the moment a
//     higher one becomes ready and the next safe point, where it gives way
//     (preempt_pending), or exit's thread (invariant 7). A yield puts the
//     caller behind the threads of its own level, so each of them runs
//     before the caller goes on; a yield never runs a lower level. A tick
//     slices only among equals, and never a SCHED_FIFO thread.
//  3. A `blocked` thread is in at most one wait queue (Thread::queue) and, when
//     it waits with a deadline, in `deadlines`. Whoever wakes it takes it out
//     of its wait queue; unpark() takes it out of `deadlines`. An expired
//     deadline takes it out of both.
//  4. A thread that has run owns a stack (and, with own TLS blocks, a TLS
//     block) until it ends; a ready thread that has never run (context ==
//     null) owns neither and costs only its control block, unless creation
//     gave it its stack: the program's own, or one taken at once while a
//     resource limit could refuse the mapping later (its TLS block is then
//     made at creation too). Every
//     thread that has yet to get a stack holds a promise of one (stack_pool.h),
//     so its first run never fails for want of it. An ended thread owns
//     neither and is in no queue; its stack goes back to the pool (a
//     program's own: to the program), and its block to theirs, from the next
//     thread's context, never from its own.
//  5. While a deadline or an I/O wait exists (services/io/engine.h; a process-shared
//     object's futex wait on the ring is one), or (with preemption on)
//     run_queue is not empty, or the kernel holds back a
//     signal for the running thread that another thread would take
//     (held_wanted), the tick timer is armed (tick.cpp): that is what
//     wakes a sleeper, and notices I/O that is done, while others keep
//     running, what preempts a thread that never yields (exit's thread
//     excepted: invariant 7), and what fetches such a signal. The idle wait, the I/O engine's, runs with no
//     tick due before its deadline (the timer off, or its next tick past
//     the deadline: quiet_until), and with every signal some thread would take unblocked.
//  6. Scheduler state is touched only by loomkit code; by the timer handler
//     when the interrupted instruction lies outside loomkit and outside code
//     that may hold a libc lock (or in one of libc's lock-free string
//     functions called straight from such code); and by the signal wrapper
//     when the interrupted instruction lies outside loomkit and the running
//     thread is `running` (services/signals/handlers.cpp); and by the SIGSYS
//     handler of a trapped raw futex or blocking call (services/raw_calls.cpp) on the
//     same conditions as the timer's, which may park the caller there.
//     Anywhere else a signal only
//     leaves a note (arrivals, tick_due) for the next safe point. Only one
//     kernel thread exists, so nothing here needs more than an atomic add.
//     loomkit calls user code (start and init routines, key destructors,
//     cleanup and signal handlers) only while its own state is consistent.
//  7. Once `exiting_thread` is set (exit has begun), that thread is never
//     time-sliced and, whenever it becomes ready, goes to the front of its
//     level, and the running thread of that level or below gives way at its
//     next safe point. Threads of its level and below therefore run only
//     while it is blocked or yields (a higher level still comes first); an
//     exit whose handlers never block ends the process with no thread of
//     those levels running after it began.
//  8. A thread's Thread::priority is due_priority(): its base priority,
//     raised by the protocol mutexes it holds (priority.h). Whoever changes
//     one of those inputs calls update_priority(), which keeps 2 and the
//     order of wait queues true.
//  9. With own TLS blocks, the thread pointer is `current`'s block whenever
//     anything but the switch itself runs: it is moved just before the jump,
//     after which the leaving thread runs no code until it is switched back
//     to (and the switch sets it again).
// 10. Once a program has asked for a thread's CPU time (cpu_clocks_on),
//     every switch charges the time since the previous one to the thread
//     that leaves, and idle waits are nobody's (cpu_clock.cpp).
// 11. While a program's signal handler runs (handlers_active), nothing
//     switches (no preemption, no yield) unless the thread waits: every
//     active handler belongs to `current`, and so do the kernel's mask and
//     alternate stack. A thread that parks inside its handlers hands the
//     processor over like any waiter when they may be left
//     (handlers_may_hand_over: none interrupted code that may hold a C
//     library lock, none has frames on loomkit's shared fault stack, at most
//     8 are nested): their state (handlers_active, their frames' records)
//     and the kernel's alternate stack go aside on its own stack
//     (park_leaving_handlers), the others run with handlers_active 0 (and
//     run their own handlers), and the switch back puts them in place again
//     before anything else runs on it (arrive_with_signals; its mask is
//     Thread::signal_mask, as for any thread). Every wait of a handler that
//     cannot hand over is the kernel's.
// 12. After a fork the child's only thread is the one that called it: the
//     others are taken out of every queue and their control blocks recycled
//     (keep_only_current_thread). A lock one of them held stays held, by a
//     ThreadId no later thread can have. The thread that forks is running
//     and every other one is parked at a switch point with consistent state
//     (invariant 6; a tick in loomkit or libc code only marks a switch
//     pending), and loomkit's work in the child comes before any handler of
//     the program's, so the child never finds a queue half-updated.
// 13. A vfork child runs on the parent's memory (vfork_child): nothing
//     switches, a wait is the kernel's, and nothing of the scheduler's state
//     changes until the parent goes on and clears the flag.
// 14. Under a chosen schedule (schedule_chosen, schedule.h) the schedule, not
//     the levels, picks who runs: at every scheduling point (schedule_point,
//     safe_point, a yield) among the ready threads and the running one, and
//     where the running thread blocks or ends (take_next) among the ready
//     ones. Invariant 2's orders then only order the candidates; a tick
//     never preempts (no time slice, no higher level), and preempt_pending
//     asks only for the next point. A decision is taken only in loomkit code
//     at a safe point in the program's context, never in signal context or
//     while a handler runs (11), and depends on nothing but the decisions
//     before it and the threads' serials: no address, no time. With virtual
//     time (base/clock.h) the idle wait never waits for a deadline: the
//     clocks jump to the earliest one. The schedule ends, and fifo's rules
//     hold again, when exit begins (7), at the deadlock report and in a
//     fork's child.
//
// Every blocking call (mutex, condition variable, join, sleep, I/O,
// read-write lock, barrier, semaphore, once, futex, process-shared objects) is park() plus, on the
// waking side, unpark(). I/O parks through the I/O engine (services/io/engine.h),
// whose completions and readiness events unpark.

#include "core/scheduler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/intrusive/set.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "arch/raw_syscall.h"
#include "base/made_at_start.h"
#include "base/signal_set.h"
#include "base/stats.h"
#include "base/time_util.h"
#include "core/cpu_clock.h"
#include "core/hooks.h"
#include "core/invariants.h"
#include "core/libc_descriptor.h"
#include "core/registry.h"
#include "core/sanitizer_stacks.h"
#include "core/tick.h"
#include "core/tls_block.h"
#include "core/unsafe_code.h"

namespace loomkit {

Thread* current = &initial_thread;
bool vfork_child = false;
RunQueue run_queue;
volatile bool tick_due = false;
volatile bool preempt_pending = false;
Thread* exiting_thread = nullptr;
volatile bool in_tick_work = false;
volatile bool sanitizer_switch_in_flight = false;
volatile std::int64_t next_deadline = no_deadline;

namespace {

struct ByDeadline {
  bool operator()(const Thread& a, const Thread& b) const { return a.deadline < b.deadline; }
};
using DeadlineSet = boost::intrusive::multiset<
    Thread, boost::intrusive::member_hook<Thread, DeadlineHook, &Thread::deadline_hook>,
    boost::intrusive::compare<ByDeadline>, boost::intrusive::constant_time_size<false>>;

// Made by ensure_started (made_at_start.h).
constinit MadeAtStart<DeadlineSet> deadline_storage;
constinit DeadlineSet& deadlines = deadline_storage.object;
unsigned live = 1;
bool started_flag = false;

using transfer = ctx::transfer_t;

// The arriving side of every switch: records the context of the thread that
// just left (if it can run again) and restores our errno and C++ state.
inline __attribute__((always_inline)) void resume(transfer t) {
  auto prev = static_cast<Thread*>(t.data);
  if (prev) prev->context = t.fctx;
  Thread* self = current;
  sanitizer_arrived(self);
  if (!own_tls_blocks) restore_shared_tls(self->saved_tls);
  check_scheduler_invariants(CheckPoint::arrival, deadlines, live);  // every switch arrives here
  if (LOOMKIT_UNLIKELY(signals_in_play)) arrive_with_signals(self);
  sanitizer_switch_done();
}

transfer reap(transfer t);

[[noreturn]] void thread_main(transfer t) {
  // A thread that has just ended may have switched here: a fresh context
  // cannot run a function on top of itself (its entry would not receive
  // that function's result), so the ended thread is reaped here instead.
  auto prev = static_cast<Thread*>(t.data);
  if (prev && prev->state == ThreadState::ended) t = reap(t);
  resume(t);
  if (own_tls_blocks) start_thread_state();
  Thread* self = current;
  exit_thread(self->start(self->arg));
}

void prepare_first_run(Thread* t) {
  // Creation has given the thread its stack already (the program's own, or
  // one taken while a limit could refuse it later) or promised it one.
  if (t->stack.empty()) t->stack = take_promised_stack(t->stack_size, t->guard_size);
  // The budgets counted on that memory; only a change from outside the
  // process (its limits lowered by another, the kernel's overcommit policy)
  // can refuse it now, and there is no sound way on.
  if (t->stack.empty())
    fatal("the system refused the stack of a thread that is due to run, which it could map when "
          "the thread was created (a resource limit lowered from outside the process, or a "
          "change of vm.overcommit_memory)");
  // The first frame starts 16 bytes below the top: a debugger that unwinds
  // past it reads a zero there, not the guard of the stack just above.
  t->context = ctx::make_fcontext(t->stack.top() - 16, t->stack.size - 16, thread_main);
  t->sanitizer_fake_stack = nullptr;
  sanitizer_stack_in_use(t->stack);
  if (own_tls_blocks) give_tls_block(t);
}

// Leaves the processor to `next`. The caller has already put the current
// thread where it belongs (run queue, a wait queue, nowhere), and cleared
// preempt_pending: whatever preemption was due to it has happened.
inline __attribute__((always_inline)) void switch_to(Thread* next) {
  Thread* self = current;
  if (!own_tls_blocks) save_shared_tls(self->saved_tls);
  if (LOOMKIT_UNLIKELY(cpu_clocks_on)) charge_cpu_time(self, next);
  if (LOOMKIT_UNLIKELY(!next->context)) prepare_first_run(next);
  next->state = ThreadState::running;
  sanitizer_leaving(self, false);
  current = next;
  ++stats.switches;
  if (own_tls_blocks) set_thread_pointer(next->tls);
  resume(ctx::jump_fcontext(next->context, self));
}

// Runs on the next thread's stack, after the ended thread has left it.
transfer reap(transfer t) {
  auto dead = static_cast<Thread*>(t.data);
  dead->context = nullptr;
  if (!dead->stack.empty()) {
    sanitizer_stack_unused(dead->stack, t.fctx);
    release_stack(dead->stack);
    dead->stack = {};
  }
  if (own_tls_blocks) take_back_tls_block(dead);
  if (dead->detached) free_thread(dead);
  return {nullptr, nullptr};
}

// The earliest deadline, for the tick handler to read while the set itself
// may be half way through a change.
void note_next_deadline() {
  next_deadline = deadlines.empty() ? no_deadline : deadlines.begin()->deadline;
}

void leave_deadlines(Thread* t) {
  deadlines.erase(deadlines.iterator_to(*t));
  t->deadline = no_deadline;
  note_next_deadline();
}

void expire_deadlines(std::int64_t now) {
  while (!deadlines.empty() && deadlines.begin()->deadline <= now) {
    Thread& t = *deadlines.begin();
    leave_deadlines(&t);
    t.wake = Wake::deadline;
    if (t.queue) t.queue->remove(&t);
    make_ready(&t);
  }
}

void tick_work() {
  tick_due = false;
  in_tick_work = true;
  if (arrivals_waiting()) process_arrivals();
  if (!deadlines.empty()) expire_deadlines(monotonic_ns());
  if (io_pending()) io_check_now(true);
  if (notifications_due) wake_notifier();
  in_tick_work = false;
}

// The tick's work, then the handlers of the running thread's signals that it
// brought in.
void tick_work_and_deliver() {
  tick_work();
  if (LOOMKIT_UNLIKELY(signals_in_play)) deliver_now(current);
}

// Whether the kernel holds back a tick: a notification, while idle() holds
// the tick.
bool tick_held() {
  std::uint64_t pending = 0;
  raw_syscall(SYS_rt_sigpending, &pending, sizeof pending);
  return pending & tick_bit();
}

// Under a chosen schedule with virtual time, every decision moves the clocks
// on by a microsecond, so that a thread that waits for time to pass while
// others stay ready (a sleeper beside a spinner that yields) still wakes,
// at the same decision every run.
void step_virtual_time() {
  advance_virtual_time(monotonic_ns() + 1000);
  if (next_deadline <= monotonic_ns()) expire_deadlines(monotonic_ns());
}

// Nothing is ready: sleep in the kernel (the I/O engine's wait) until the
// next deadline, I/O event or signal. With nothing that could ever wake a
// thread (no deadline, no pending I/O, no timer armed, no handled signal that
// could come), the program is deadlocked.
//
// Meanwhile every signal some thread would take is unblocked (the mask of
// the last thread to run says nothing about the others). When signals can
// reach loomkit's wrapper, everything but the tick is blocked from the last
// look at what has arrived until the wait unblocks it, so that none comes in
// between unseen.
//
// A SIGEV_THREAD notification comes as a tick, which only notes it: while
// the process has a notifier, the tick is held back too from the last look
// at that note until the wait, and one the kernel holds then is no deadlock.
void idle() {
  expire_deadlines(monotonic_ns());
  if (!run_queue.empty()) return;
  // Virtual time does not wait for a deadline: once the I/O done so far is
  // taken in, the clocks jump to the earliest one.
  if (LOOMKIT_UNLIKELY(virtual_time) && !deadlines.empty()) {
    if (arrivals_waiting()) process_arrivals();
    if (io_pending()) io_check_now(false);
    if (run_queue.empty()) {
      advance_virtual_time(deadlines.begin()->deadline);
      expire_deadlines(monotonic_ns());
    }
    return;
  }
  bool wired = signals_wired();
  bool notices = notifications_possible();
  bool held = wired || notices;
  if (held) {
    std::uint64_t hold = wired ? ~std::uint64_t{0} : kernel_mask | tick_bit();
    if (!notices) hold &= ~tick_bit();
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &hold, nullptr, sizeof hold);
    if (wired) process_arrivals();
    if (notifications_due) wake_notifier();
    if (!run_queue.empty()) {
      raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kernel_mask, nullptr, sizeof kernel_mask);
      return;
    }
  }
  if (deadlines.empty() && !io_pending() && !wake_may_come() && !(notices && tick_held()))
    report_deadlock();
  // Deferred submissions may complete at once (data already there): then no
  // wait, and the tick timer is left as it is.
  if (io_submit_deferred() && !run_queue.empty()) {
    if (held) raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kernel_mask, nullptr, sizeof kernel_mask);
    return;
  }
  quiet_until(deadlines.empty() ? no_deadline : deadlines.begin()->deadline);
  sigset_t open;
  if (signals_in_play || wired)
    open = to_set(blocked_by_all() & ~awaited_signals);
  else if (notices)
    open = to_set(kernel_mask);
  if (LOOMKIT_UNLIKELY(cpu_clocks_on)) pause_cpu_time();  // no thread's time
  io_idle_wait(deadlines.empty() ? no_deadline : deadlines.begin()->deadline,
               signals_in_play || held ? &open : nullptr);
  if (LOOMKIT_UNLIKELY(cpu_clocks_on)) resume_cpu_time();
  if (held) raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kernel_mask, nullptr, sizeof kernel_mask);
  process_arrivals();
  if (notifications_due) wake_notifier();
  expire_deadlines(monotonic_ns());
  // The wait ran with the tick off; the sleepers need it while others run.
  if (!run_queue.empty() && has_timed_waits()) need_ticks();
}

// The next thread to run when the current one cannot go on; idles until
// there is one. May return the current thread itself (its own deadline, or
// its own I/O done). The ring's completions are looked for here, which
// costs no system call.
Thread* take_next_waiting() {
  for (;;) {
    if (tick_due) tick_work();
    if (io_pending()) io_check_now(false);
    if (LOOMKIT_UNLIKELY(schedule_chosen)) {
      if (virtual_time) step_virtual_time();
      if (!run_queue.empty()) {
        Thread* t = choose_thread(nullptr, PointKind::block);
        run_queue.remove(t);
        return t;
      }
    } else if (Thread* t = run_queue.pop_front()) {
      return t;
    }
    idle();
  }
}

// take_next()'s usual case, inline where a thread blocks: no tick work due,
// no I/O to look at, fifo, a thread ready.
[[gnu::always_inline]] inline Thread* take_next() {
  if (LOOMKIT_LIKELY(!(tick_due | schedule_chosen)) && !io_pending())
    if (Thread* t = run_queue.pop_front()) return t;
  return take_next_waiting();
}

// A thread that blocks inside a signal handler that cannot hand over to
// another (invariant 11) sleeps in the kernel when it has a deadline, or it
// is stuck. The sleep ends early when another handler runs (not for
// loomkit's tick).
Wake park_in_kernel(std::int64_t deadline) {
  if (deadline == no_deadline) report_deadlock();
  if (LOOMKIT_UNLIKELY(virtual_time)) {
    advance_virtual_time(deadline);
    return Wake::deadline;
  }
  std::uint64_t handlers_before = handlers_run;
  timespec at = to_timespec(deadline);
  // The kernel's own call: loomkit's clock_nanosleep would park again.
  while (raw_syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == -EINTR)
    if (handlers_run != handlers_before) return Wake::signal;
  return Wake::deadline;
}

}  // namespace

std::uintptr_t thread_entry_address() { return reinterpret_cast<std::uintptr_t>(&thread_main); }

namespace {

// The C library has run its own initializer, which sets the environment
// (null until then) and the program's name (empty until then). A
// sanitizer's start-up runs before it, and calls into loomkit (sigaltstack,
// sigaction).
bool c_library_started() {
  return environ != nullptr || (program_invocation_name && *program_invocation_name);
}

}  // namespace

// The first call into loomkit may come before loomkit's own constructors
// have run: from another library's constructor, which the dynamic linker
// runs first when loomkit is preloaded. Nothing loomkit keeps has a
// constructor that could undo what starting now sets up: the initial
// thread's control block and every other object are whole from the start,
// and the containers are made here. Only a call from before the C library
// has started waits (what it asks is served without the runtime): starting
// then would have the C library started by loomkit's own use of the dynamic
// linker, without the program's arguments and environment.
void ensure_started() {
  if (LOOMKIT_LIKELY(started_flag)) return;
  if (!c_library_started()) return;
  started_flag = true;
  deadline_storage.make();
  start_shared_tls();
  initial_thread.state = ThreadState::running;
  start_runtime();
}

void add_live_thread() { ++live; }

void uncount_live_thread(Thread* t) {
  t->uncounted = true;
  --live;
}

bool runtime_started() {
  ensure_started();
  return started_flag;
}

bool has_timed_waits() { return !deadlines.empty() || io_pending(); }

bool others_may_run() {
  return (!handlers_active || !caller_in_handler() || handlers_may_hand_over()) &&
         (!run_queue.empty() || has_timed_waits());
}

namespace {

// make_ready(), with a thread an unlock has just handed a mutex to at the
// front of its level (unpark_handed) unless exit runs, whose thread keeps
// the front then (invariant 7).
[[gnu::always_inline]] inline void place_ready(Thread* t, bool handed) {
  t->state = ThreadState::ready;
  if (LOOMKIT_UNLIKELY(t == exiting_thread)) {
    run_queue.push_front(t);  // ahead of its level; the running thread gives way
    preempt_pending = true;
  } else if (handed && !exiting_thread) {
    run_queue.push_front(t);
  } else {
    run_queue.push_back(t);
  }
  // One that outranks the running thread takes over at the next safe point.
  if (LOOMKIT_UNLIKELY(t->priority > current->priority)) preempt_pending = true;
  // A ready thread needs ticks only to be preempted for.
  if (LOOMKIT_UNLIKELY(!ticking || ticks_far) && preemption_on()) tick_within_quantum();
}

}  // namespace

void make_ready(Thread* t) { place_ready(t, false); }

namespace {

// A decision of the chosen schedule where the running thread could go on:
// a safe point first (the tick's work), then the schedule picks; priorities
// and a pending preemption do not count. None inside a signal handler
// (invariant 11).
void take_chosen_point(PointKind why) {
  if (LOOMKIT_UNLIKELY(handlers_active) && caller_in_handler()) return;
  if (tick_due) tick_work_and_deliver();
  preempt_pending = false;
  if (virtual_time) step_virtual_time();
  Thread* self = current;
  Thread* next = choose_thread(self, why);
  if (next == self) return;
  run_queue.remove(next);
  self->state = ThreadState::ready;
  run_queue.push_back(self);
  switch_to(next);
}

}  // namespace

void take_schedule_point() {
  if (LOOMKIT_UNLIKELY(!started_flag || vfork_child)) return;
  take_chosen_point(PointKind::point);
}

int yield_current() {
  if (LOOMKIT_UNLIKELY(vfork_child)) return 0;
  if (LOOMKIT_UNLIKELY(tick_due)) tick_work_and_deliver();
  bool was_pending = preempt_pending;
  if (LOOMKIT_UNLIKELY(was_pending)) preempt_pending = false;  // this yield is the switch
  // No switch while a signal handler runs: a preemption that was due
  // happens when the handler returns.
  if (LOOMKIT_UNLIKELY(handlers_active) && caller_in_handler()) {
    preempt_pending = was_pending;
    return 0;
  }
  if (LOOMKIT_LIKELY(!run_queue.levels_in_use)) {  // one FIFO: level 0
    if (!run_queue.level[0].head) return 0;
    Thread* self = current;
    self->state = ThreadState::ready;
    switch_to(run_queue.rotate(self, 0));
    return 0;
  }
  // A chosen schedule marks the levels in use, so that its yields come here.
  if (LOOMKIT_UNLIKELY(schedule_chosen)) {
    take_chosen_point(PointKind::yield);
    return 0;
  }
  if (run_queue.empty()) return 0;
  Thread* self = current;
  unsigned top = run_queue.top();
  if (top < self->priority) return 0;  // only lower levels are ready
  self->state = ThreadState::ready;
  Thread* next;
  if (top == self->priority) {
    next = run_queue.rotate(self, top);
  } else {
    next = run_queue.pop_front();
    run_queue.push_back(self);
  }
  switch_to(next);
  return 0;
}

namespace {

// The current thread leaves the processor to a ready thread of a higher
// level, and goes on first among its own level when that level runs again.
void give_way() {
  Thread* self = current;
  Thread* next = run_queue.pop_front();
  self->state = ThreadState::ready;
  run_queue.push_front(self);
  preempt_pending = false;
  switch_to(next);
}

enum class Preemption : std::uint8_t { none, to_higher, slice };

// What a safe point owes the ready threads: the processor to a higher
// level whatever the policy; to an equal by time slice, unless the current
// thread is SCHED_FIFO or preemption is off. While exit runs, its thread is
// never sliced, and a thread of its level or below gives way to it as soon
// as it is ready (it is the first of its level then).
Preemption preemption_due() {
  if (run_queue.empty()) return Preemption::none;
  unsigned top = run_queue.top();
  Thread* self = current;
  if (top > self->priority) return Preemption::to_higher;
  if (LOOMKIT_UNLIKELY(exiting_thread != nullptr)) {
    if (self == exiting_thread) return Preemption::none;
    if (exiting_thread->state == ThreadState::ready && exiting_thread->priority == top &&
        top == self->priority)
      return Preemption::to_higher;
  }
  if (top == self->priority && self->policy != SCHED_FIFO && preemption_on())
    return Preemption::slice;
  return Preemption::none;
}

void preempt(Preemption p) {
  if (p == Preemption::to_higher)
    give_way();
  else
    yield_current();
}

}  // namespace

void service_tick() {
  // Code loaded since the table of unsafe code was made: looked at here, in
  // the program's context, never in a handler that may have interrupted the
  // dynamic linker.
  if (!handlers_active) refresh_unsafe_code();
  if (LOOMKIT_UNLIKELY(schedule_chosen)) return take_schedule_point();
  if (tick_due) tick_work_and_deliver();
  if (preempt_pending && !handlers_active) {
    preempt_pending = false;
    if (Preemption p = preemption_due(); p != Preemption::none) preempt(p);
  }
}

// loomkit: signal context, a gate: called there only at a safe point, whose rules hold below
void tick_at_safe_point() {
  if (tick_due) tick_work_and_deliver();
  bool others_ready = !run_queue.empty();
  preempt_pending = false;
  if (!has_timed_waits() && (!others_ready || !preemption_on()) && !held_wanted) stop_ticking();
  if (!others_ready) return;
  if (schedule_chosen) return;  // a tick's moment cannot be repeated: no preemption
  if (Preemption p = preemption_due(); p != Preemption::none) {
    if (handlers_active) {
      preempt_pending = true;  // when the outermost handler returns
      return;
    }
    ++stats.preemptions;
    preempt(p);
  }
}

Wake park(ThreadQueue* queue, WaitKind kind, const void* object, std::int64_t deadline) {
  if (LOOMKIT_UNLIKELY(!started_flag)) ensure_started();
  check_scheduler_invariants(CheckPoint::park_entry, deadlines, live);
  if (LOOMKIT_UNLIKELY(handlers_active) && caller_in_handler()) {
    if (handlers_may_hand_over()) return park_leaving_handlers(queue, kind, object, deadline);
    if (deadline == no_deadline) report_wait_in_handler(kind, object);
    return park_in_kernel(deadline);
  }
  if (LOOMKIT_UNLIKELY(vfork_child)) {
    if (deadline == no_deadline) report_wait_in_vfork_child(kind, object);
    return park_in_kernel(deadline);
  }
  Thread* self = current;
  self->state = ThreadState::blocked;
  self->wait_kind = kind;
  self->wait_object = object;
  self->wake = Wake::unparked;
  if (queue) queue->push_back(self);
  if (deadline != no_deadline) {
    self->deadline = deadline;
    std::construct_at(&self->deadline_hook);
    deadlines.insert(*self);
    note_next_deadline();
    need_ticks();
  }
  Thread* next = take_next();
  preempt_pending = false;
  if (next != self) {
    switch_to(next);
  } else {
    self->state = ThreadState::running;
    // Woken by a signal of its own while idle: no switch ran the handler.
    if (LOOMKIT_UNLIKELY(self->handlers_saved)) return_to_handlers(self);
    if (LOOMKIT_UNLIKELY(signals_in_play) && has_deliverable(self) && !self->handlers_held)
      deliver_pending(self);
  }
  check_scheduler_invariants(CheckPoint::park_return, deadlines, live);
  self->wait_kind = WaitKind::none;
  self->wait_object = nullptr;
  return self->wake;
}

namespace {

[[gnu::always_inline]] inline void wake_parked(Thread* t, bool handed) {
  LOOMKIT_ASSERT(t->state == ThreadState::blocked && t->queue == nullptr);
  if (t->deadline != no_deadline) leave_deadlines(t);
  t->wake = Wake::unparked;
  place_ready(t, handed);
  check_scheduler_invariants(CheckPoint::unpark, deadlines, live);
}

}  // namespace

void unpark(Thread* t) { wake_parked(t, false); }

void unpark_handed(Thread* t) { wake_parked(t, true); }

void wake_for_signal(Thread* t, bool restart) {
  LOOMKIT_ASSERT(t->state == ThreadState::blocked);
  // A ring operation on a file is not interrupted (nor is a disk read on
  // the host): the handler runs once it is done.
  if (t->wait_kind == WaitKind::file_io) return;
  // A readiness wait of the I/O engine ends its own way (EINTR, or the call
  // goes on with SA_RESTART).
  if (interrupt_io_wait(t, restart)) return;
  if (t->queue) t->queue->remove(t);
  if (t->deadline != no_deadline) leave_deadlines(t);
  t->wake = Wake::signal;
  t->wake_restart = restart;
  make_ready(t);
}

void unpark_all_waiting_on(ThreadQueue& queue, const void* object) {
  for (Thread* t = queue.head; t;) {
    Thread* next = t->next;
    if (t->wait_object == object) {
      queue.remove(t);
      unpark(t);
    }
    t = next;
  }
}

void end_current(void* result) {
  Thread* self = current;
  // The last thread: the process ends through exit (stdio flushed, atexit
  // handlers run), on this thread, which is still a running thread while
  // they run.
  if (live == 1) exit(0);
  // Exit's thread ended inside a handler: that exit will not go on, and the
  // others are time-sliced again.
  if (LOOMKIT_UNLIKELY(self == exiting_thread)) exiting_thread = nullptr;
  self->result = result;
  if (LOOMKIT_UNLIKELY(handlers_active)) handlers_left_by_end();
  thread_signals_end(self);
  self->state = ThreadState::ended;
  --live;
  if (Thread* joiner = self->joiner) {
    self->joiner = nullptr;
    // A joiner whose deadline has passed, or that a signal woke, is ready
    // already: it finds the thread ended, or gives up, when it looks again.
    if (joiner->state == ThreadState::blocked) unpark(joiner);
  }
  Thread* next = take_next();
  if (LOOMKIT_UNLIKELY(cpu_clocks_on)) charge_ended(self, next);
  bool fresh = !next->context;
  if (fresh) prepare_first_run(next);
  next->state = ThreadState::running;
  sanitizer_leaving(self, true);
  preempt_pending = false;
  current = next;
  ++stats.switches;
  if (own_tls_blocks) set_thread_pointer(next->tls);
  // The ended thread's stack is released once it has been left: on top of
  // the next thread's context, or by a fresh thread's entry (thread_main).
  if (fresh)
    ctx::jump_fcontext(next->context, self);
  else
    ctx::ontop_fcontext(next->context, self, reap);
  fatal("an ended thread was resumed");
}

void keep_only_current_thread(void (*forget)(Thread* dropped)) {
  Thread* self = current;
  while (run_queue.pop_front()) {
  }
  deadlines.clear();
  note_next_deadline();
  for_each_thread([self, forget](Thread* t) {
    if (t == self) return;
    if (t->queue) t->queue->remove(t);  // a mutex, condition variable, ... of the program's
    if (t->state != ThreadState::ended) thread_signals_end(t);  // its mask no longer counts
    if (!t->stack.empty()) {
      if (t->context) sanitizer_stack_unused(t->stack, t->context);  // where it stopped
      release_stack(t->stack);
      t->stack = {};
    } else if (t->state == ThreadState::ready && !t->context) {
      forget_promised_stack(t->stack_size, t->guard_size);  // it never ran
    }
    if (own_tls_blocks) take_back_tls_block(t);
    t->context = nullptr;
    t->io_wait = nullptr;
    t->deadline = no_deadline;
    t->joiner = nullptr;
    forget(t);
    t->state = ThreadState::ended;
    free_thread(t);
  });
  live = 1;
  tick_due = false;
  preempt_pending = false;
  schedule_after_fork();
  self->joiner = nullptr;
  if (exiting_thread != self) exiting_thread = nullptr;
}

}  // namespace loomkit
