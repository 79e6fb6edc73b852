// The I/O engine's common part: choosing the back end, the readiness wait
// every blocking call parks in, and what the scheduler asks of it.
//
// The engine starts on first use, not at start-up (LOOMKIT_IO=uring is
// checked at start so that it fails clearly there). A fork's child forgets
// the engine (io_forget_after_fork, the first of loomkit's work in the
// child): the ring's memory is shared with the parent, so the child starts
// one of its own when it first needs it.

#include "services/io/engine.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>

#include "arch/raw_syscall.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "services/shared_looks.h"
#include "services/signals/handlers.h"

namespace loomkit {

namespace io_detail {
ThreadQueue io_waiters;
}  // namespace io_detail

using namespace io_detail;

namespace {

const Backend* engine = nullptr;
IoBackend engine_kind = IoBackend::poll;

const Backend& start_engine() {
  IoChoice choice = settings().io;
  if (choice != IoChoice::poll && uring_start(choice == IoChoice::uring)) {
    engine = &uring_backend;
    engine_kind = IoBackend::uring;
    stats.io_on_ring = 1;
  } else {
    engine = &poll_backend;
    engine_kind = IoBackend::poll;
    stats.io_on_ring = 0;
  }
  return *engine;
}

inline const Backend& the_engine() {
  if (LOOMKIT_LIKELY(engine != nullptr)) return *engine;
  return start_engine();
}

}  // namespace

void io_forget_after_fork() {
  if (!engine) return;
  engine->forget();
  engine = nullptr;
  // The threads parked here exist in the parent; in the child nothing will
  // ever wake them, and none of them is the one that called fork.
  while (Thread* t = io_waiters.pop_front()) t->io_wait = nullptr;
}

namespace io_detail {

void fall_back_to_polling() {
  engine = &poll_backend;
  engine_kind = IoBackend::poll;
  stats.io_on_ring = 0;
}

}  // namespace io_detail

IoBackend io_backend() {
  the_engine();
  return engine_kind;
}

namespace io_detail {

void wake_io_waiter(Thread* t, IoWake why) {
  if (t->queue != &io_waiters) return;  // its wait has already ended
  io_waiters.remove(t);
  t->io_wait->wake = why;
  unpark(t);
}

}  // namespace io_detail

namespace {

// Inside a signal handler that cannot hand over (invariant 11) nothing else
// may run: the wait is the kernel's own (on the first 64 descriptors), for as
// long as only loomkit's tick interrupts it.
IoWake wait_in_handler(const pollfd* fds, unsigned count, std::int64_t deadline) {
  constexpr unsigned most = 64;
  pollfd set[most];
  unsigned n = count < most ? count : most;
  std::uint64_t handlers_before = handlers_run;
  for (;;) {
    for (unsigned i = 0; i < n; ++i) set[i] = {fds[i].fd, fds[i].events, 0};
    timespec left{};
    timespec* timeout = nullptr;
    if (deadline != no_deadline) {
      left = time_left(deadline);
      timeout = &left;
    }
    long r = raw_syscall(SYS_ppoll, set, n, timeout, nullptr, 8);
    if (r > 0) return IoWake::ready;
    if (r == 0) return IoWake::timed_out;
    if (r != -EINTR || handlers_run != handlers_before) return IoWake::interrupted;
  }
}

}  // namespace

IoWake wait_for_events(const pollfd* fds, unsigned count, std::int64_t deadline, WaitKind kind, int* follow) {
  if (LOOMKIT_UNLIKELY(handlers_active) && caller_in_handler() && !handlers_may_hand_over())
    return wait_in_handler(fds, count, deadline);
  const Backend& be = the_engine();
  Thread* self = current;
  IoWait w;
  w.thread = self;
  w.fds = fds;
  w.count = count;
  w.follow = count == 1 ? follow : nullptr;
  self->io_wait = &w;
  self->wait_fd = count ? fds[0].fd : -1;
  be.arm(w);
  ++stats.io_waits;
  if (w.fired) {  // already: the submission reaped its own completion
    be.disarm(w);
    self->io_wait = nullptr;
    self->wait_fd = -1;
    return IoWake::ready;
  }
  need_ticks();  // the ticks look for events while other threads run
  // A signal ends the wait through interrupt_io_wait (w.wake); park() itself
  // says Wake::signal only for a wait inside a handler, in the kernel. Its
  // handler runs once the engine has let go of the wait (whose record is on
  // this stack), not at the switch back: a handler left by siglongjmp would
  // leave the ring a request that points here.
  bool held = self->handlers_held;
  self->handlers_held = true;
  Wake woke = park(&io_waiters, kind, &w, deadline);
  bool in_time = woke != Wake::deadline;
  self->io_wait = nullptr;
  self->wait_fd = -1;
  // The engine may have been forgotten meanwhile (this thread forked).
  if (engine == &be) be.disarm(w);
  self->handlers_held = held;
  if (!held && signals_in_play && has_deliverable(self)) deliver_pending(self);
  if (!in_time) return IoWake::timed_out;
  if (w.wake == IoWake::interrupted && w.restart) return IoWake::restart;
  return w.wake;
}

// Waiters of process-shared objects looked for (shared_looks.h) count as
// I/O waits: the ticks and the idle wait serve their looks.
bool io_pending() {
  return engine && (!io_waiters.empty() || ring_ops_in_flight() != 0 || words_watched());
}

namespace {

// Only deadlines and looks (or only a signal to come): sleeps until the
// first, without a system call once it has passed.
void sleep_until(std::int64_t deadline, const sigset_t* mask) {
  timespec ts{};
  timespec* timeout = nullptr;
  if (deadline != no_deadline) {
    std::int64_t ns = deadline - monotonic_ns();
    if (ns <= 0) return;
    ts = to_timespec(ns);
    timeout = &ts;
  } else if (!mask) {
    return;
  }
  raw_syscall(SYS_ppoll, 0, 0, timeout, mask, 8);
}

}  // namespace

void io_check_now(bool from_tick) {
  if (!engine) return;
  engine->check(from_tick);
  if (engine == &poll_backend) lost_ring_holds_requests();
  if (words_watched() && (from_tick || change_to_hand_on())) look_at_words();
}

void io_idle_wait(std::int64_t deadline, const sigset_t* mask) {
  bool looking = words_watched();
  if (looking) {
    std::int64_t look = next_look();
    if (look < deadline) deadline = look;
  }
  if (engine && (!io_waiters.empty() || ring_ops_in_flight() != 0)) {
    // What a lost ring still holds ends unseen by ppoll: look every 20 ms.
    if (engine == &poll_backend && lost_ring_holds_requests()) {
      std::int64_t look = monotonic_ns() + 20'000'000;
      if (deadline == no_deadline || deadline > look) deadline = look;
    }
    engine->idle(deadline, mask);
    if (engine == &poll_backend) lost_ring_holds_requests();
  } else {
    sleep_until(deadline, mask);
  }
  if (looking) {
    // The ticks go on before a due look, as when a deadline ends a wait:
    // the waiter the look wakes then answers with no system call between
    // the look and its answer, which a partner process that looks at the
    // same moment would miss.
    if (monotonic_ns() >= next_look()) need_ticks();
    look_at_words();
  }
}

namespace {

// A duplicate of `fd` for a waiter that follows it, out of the program's way:
// the lowest free number from 256 up (the program expects the lowest free
// ones to be its own), else any.
int duplicate_for_waiter(int fd) {
  long d = raw_syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 256);
  if (d < 0) d = raw_syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 0);
  return static_cast<int>(d);
}

// Calls f(t, w) for one waiter on `fd` that `pick` chooses, until none is
// left: each wake may change the queue (the ring's cancellations reap other
// completions), so the search starts over after each.
template <class Pick, class Act>
void for_each_waiter_on(int fd, Pick pick, Act act) {
  for (bool found = true; found;) {
    found = false;
    for (Thread* t = io_waiters.head; t && !found; t = t->next) {
      IoWait* w = t->io_wait;
      if (!pick(*w)) continue;
      for (unsigned i = 0; i < w->count && !found; ++i) {
        if (w->fds[i].fd != fd) continue;
        found = act(t, *w);
      }
    }
  }
}

}  // namespace

void io_descriptor_closing(int fd) {
  if (!engine) return;
  for_each_waiter_on(
      fd, [](const IoWait& w) { return w.follow && *w.follow < 0 && !w.kernel_holds_file; },
      [fd](Thread* t, IoWait& w) {
        int d = duplicate_for_waiter(fd);
        if (d < 0) return false;  // its wait ends with the close
        *w.follow = d;
        wake_io_waiter(t, IoWake::ready);
        engine->disarm(w);
        return true;
      });
}

void io_descriptor_closed(int fd) {
  if (!engine) return;
  for_each_waiter_on(
      fd, [](const IoWait& w) { return !w.kernel_holds_file; },
      [](Thread* t, IoWait& w) {
        wake_io_waiter(t, IoWake::closed);
        // Let go of the kernel's references to the closed file now, not
        // when the waiter next runs.
        engine->disarm(w);
        return true;
      });
}

void io_flush_submissions() {
  if (engine == &uring_backend) flush_submissions();
}

bool io_submit_deferred() {
  if (engine != &uring_backend) return false;
  return flush_submissions();
}

void retry_io_wait(Thread* t) {
  if (t->queue != &io_waiters) return;
  IoWait& w = *t->io_wait;
  if (w.kernel_holds_file && w.count == 0) return;  // a ring operation on no descriptor (connect)
  wake_io_waiter(t, IoWake::retry);
  if (!w.kernel_holds_file) engine->disarm(w);  // a ring operation is cancelled by its waiter
}

bool interrupt_io_wait(Thread* t, bool restart) {
  if (t->queue != &io_waiters) return false;
  t->io_wait->restart = restart;
  wake_io_waiter(t, IoWake::interrupted);
  return true;
}

}  // namespace loomkit
