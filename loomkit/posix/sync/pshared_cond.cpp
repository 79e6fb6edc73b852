// Process-shared condition variables. A waiter reads the sequence number,
// counts itself among the waiters, gives up the mutex and waits while the
// number is unchanged; signal and broadcast advance it and wake one waiter
// or all of them. A waiter that reads the number after a signal does not
// wait, so a signal between the unlock and the wait is never lost; a woken
// waiter may have been woken by another's signal, which POSIX allows.
//
// A wake moves the waiters it releases from `waiters` to `woken`, so that a
// destroy right after a broadcast finds nobody blocked; it then waits for
// the woken ones to leave, which they do before taking the mutex back.

#include <cerrno>

#include "base/time_util.h"
#include "core/scheduler.h"
#include "posix/sync/mutex.h"
#include "posix/sync/pshared_objects.h"
#include "services/cancel_point.h"
#include "services/pshared_wait.h"

namespace loomkit {

namespace {

struct SharedCond {
  std::uint32_t sequence;  // advanced by every signal and broadcast
  std::uint32_t waiters;   // threads waiting and not yet woken, in every process
  std::uint32_t woken;     // woken by a wake, not yet gone
  std::uint32_t destroying;
  std::int32_t clock;
  std::int32_t shared;
};
static_assert(sizeof(SharedCond) <= sizeof(pthread_cond_t));
static_assert(offsetof(SharedCond, clock) == cond_clock_offset);
static_assert(offsetof(SharedCond, shared) == cond_shared_offset);

SharedCond* as_shared(pthread_cond_t* c) { return reinterpret_cast<SharedCond*>(c); }

// The waiter's last touch of the cond. Which count it leaves does not
// matter (one released by a wake may have timed out first): the sums do.
void leave(SharedCond* c) {
  std::uint32_t woken = load(c->woken);
  while (woken && !compare_swap(c->woken, woken, woken - 1)) {
  }
  if (!woken) __atomic_sub_fetch(&c->waiters, 1u, __ATOMIC_SEQ_CST);
  if (load(c->destroying)) shared_wake(c, &c->woken, all_waiters, some_waiters);
}

// Moves up to `count` waiters to the woken; says how many were waiting.
std::uint32_t release(SharedCond* c, std::uint32_t count) {
  std::uint32_t waiting = load(c->waiters);
  std::uint32_t moved;
  do moved = waiting < count ? waiting : count;
  while (!compare_swap(c->waiters, waiting, waiting - moved));
  __atomic_add_fetch(&c->woken, moved, __ATOMIC_SEQ_CST);
  return waiting;
}

}  // namespace

void init_shared_cond(pthread_cond_t* cond, clockid_t clock) {
  SharedCond* c = as_shared(cond);
  *c = SharedCond{};
  c->clock = clock;
  c->shared = shared_object;
}

int shared_cond_wait(pthread_cond_t* cond, Mutex* m, std::int64_t deadline) {
  SharedCond* c = as_shared(cond);
  if (!held_by(m, current)) return EPERM;
  test_cancel();
  if (deadline != no_deadline && deadline <= monotonic_ns()) return ETIMEDOUT;
  std::uint32_t seen = load(c->sequence);
  __atomic_add_fetch(&c->waiters, 1u, __ATOMIC_SEQ_CST);
  // The whole hold is given up, recursive depth included, and taken back.
  std::uint32_t depth = m->depth;
  m->depth = 0;
  unlock_mutex(m);
  // A signal's handler ends the wait as a spurious wake-up (0), which
  // POSIX allows.
  Wake w = shared_wait(c, &c->sequence, seen, deadline, WaitKind::cond);
  // A signal this thread may have taken goes to another waiter.
  if (cancel_due() && w == Wake::unparked) shared_cond_wake(cond, false);
  leave(c);
  int relocked = lock_mutex(m, no_deadline);
  if (relocked == 0 || relocked == EOWNERDEAD) m->depth = depth;
  if (cancel_due()) act_on_cancel();
  if (relocked) return relocked;
  return w == Wake::deadline ? ETIMEDOUT : 0;
}

void shared_cond_wake(pthread_cond_t* cond, bool all) {
  SharedCond* c = as_shared(cond);
  __atomic_add_fetch(&c->sequence, 1u, __ATOMIC_SEQ_CST);
  std::uint32_t waiting = release(c, all ? UINT32_MAX : 1);
  shared_wake(c, &c->sequence, all ? all_waiters : 1, waiting);
}

// POSIX lets a cond be destroyed once nobody is blocked on it; those a wake
// released may still be on their way out.
int shared_cond_destroy(pthread_cond_t* cond) {
  SharedCond* c = as_shared(cond);
  if (load(c->waiters)) return EBUSY;
  store(c->destroying, 1u);
  while (std::uint32_t woken = load(c->woken)) shared_wait(c, &c->woken, woken, no_deadline, WaitKind::cond);
  store(c->destroying, 0u);
  return 0;
}

}  // namespace loomkit
