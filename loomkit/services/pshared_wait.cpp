// Waiting on process-shared objects.
//
// A process-shared object lives in memory that other processes map, each
// with its own loomkit threads, all of them running at once: its state is
// changed with atomics, and a thread that must wait for it waits on one
// 32-bit word of it, as the kernel's shared futexes do. The object holds no
// pointer and no thread that means anything only in one process.
//
// A waiter parks, so the rest of its process runs. It is in a queue of this
// process keyed by the object, where a waker of its own process finds it
// and makes it ready at once, and it waits for the other processes too:
//  - with the io_uring back end, a futex wait on the ring
//    (IORING_OP_FUTEX_WAIT) that a FUTEX_WAKE from any process completes,
//    and whose completion the scheduler reaps like any other (it goes to
//    the first waiter in the queue's order); an idle process sleeps in
//    io_uring_enter until it comes;
//  - with the ppoll back end (or a kernel without futex waits on the
//    ring), the process's looks at the word (shared_looks.h), backing off
//    from 50 us to 1 ms, which wake the first waiter in the queue's order
//    when it changes, as a wake of this process would.
// A waker changes the word first, then wakes this process's waiters itself
// and calls FUTEX_WAKE (not the private kind) only when the object counts
// more waiters than it found here, so an object used by one process costs
// no system call. A wake the kernel gives a ring wait whose thread had
// already been woken another way is passed on to the word's next waiter,
// so none is lost.
//
// A wait inside a signal handler that cannot hand over (invariant 11), where
// no other thread of the process runs, waits in the kernel itself
// (FUTEX_WAIT on the word), as other waits there do (park_in_kernel).
//
// A signal whose handler is due ends the wait at once either way: the
// thread is taken out of its queue and made ready (wake_for_signal), its
// ring request is cancelled, or it is no longer looked for.

#include "services/pshared_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>

#include "arch/raw_syscall.h"
#include "base/stats.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "services/address_waits.h"
#include "services/io/engine.h"
#include "services/shared_looks.h"
#include "services/signals/handlers.h"

namespace loomkit {

namespace {

std::uint32_t tid = 0;

long kernel_wake(const std::uint32_t* word, int count) {
  ++stats.shared_kernel_wakes;
  return raw_syscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE, count);
}

// Inside a signal handler that cannot hand over (invariant 11) nothing else
// of this process runs: the kernel thread itself waits. A handler that runs
// meanwhile (one nested in this one) ends the wait as a signal.
Wake wait_in_kernel(std::uint32_t* word, std::uint32_t expected, std::int64_t deadline) {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline != no_deadline) {
    std::int64_t ns = deadline - monotonic_ns();
    if (ns <= 0) return Wake::deadline;
    ts = to_timespec(ns);
    timeout = &ts;
  }
  std::uint64_t handlers_before = handlers_run;
  long r = raw_syscall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT, expected,
                       reinterpret_cast<long>(timeout));
  if (r == -ETIMEDOUT) return Wake::deadline;
  if (r == -EINTR && handlers_run != handlers_before) return Wake::signal;
  return Wake::unparked;
}

Wake park_here(const void* object, WaitKind kind, std::int64_t deadline) {
  return park(&address_queue(object), kind, object, deadline);
}

}  // namespace

std::uint32_t process_tid() {
  if (LOOMKIT_LIKELY(tid != 0)) return tid;
  tid = static_cast<std::uint32_t>(raw_syscall(SYS_gettid));
  return tid;
}

void forget_process_after_fork() {
  tid = 0;
  forget_looks_after_fork();
}

Wake shared_wait(const void* object, std::uint32_t* word, std::uint32_t expected,
                 std::int64_t deadline, WaitKind kind) {
  if (load(*word) != expected) return Wake::unparked;
  if (deadline != no_deadline && deadline <= monotonic_ns()) return Wake::deadline;
  ensure_started();
  ++stats.shared_waits;
  if (LOOMKIT_UNLIKELY(handlers_active) && caller_in_handler() && !handlers_may_hand_over())
    return wait_in_kernel(word, expected, deadline);
  // A caught signal's handler runs once the wait has let go of what it left
  // on this stack (the ring request's ticket holder, the listed look), as
  // for I/O waits: a handler left by siglongjmp would leave them behind.
  Thread* self = current;
  bool held = self->handlers_held;
  self->handlers_held = true;
  Wake w;
  void* ticket = nullptr;
  if (ring_futex_arm(&ticket, word, expected, self)) {
    w = park_here(object, kind, deadline);
    ring_futex_disarm(ticket);
  } else {
    SharedLook look;
    look.thread = self;
    look.object = object;
    look.word = word;
    look.expected = expected;
    start_looking(look);
    w = park_here(object, kind, deadline);
    stop_looking(look);
  }
  self->handlers_held = held;
  if (!held && signals_in_play && has_deliverable(self)) deliver_pending(self);
  return w;
}

void shared_wake(const void* object, std::uint32_t* word, int count, std::uint32_t waiters) {
  auto woken = static_cast<int>(unpark_waiters_of(
      object, count, [](const Thread* t) { return t->wait_kind != WaitKind::futex; }));
  if (woken == count || waiters == 0) return;
  if (waiters != some_waiters && waiters <= static_cast<std::uint32_t>(woken)) return;
  kernel_wake(word, count - woken);
}

void pass_on_shared_wake(const std::uint32_t* word) { kernel_wake(word, 1); }

}  // namespace loomkit
