// Condition variables. A waiter parks on the condition's queue; signal and
// broadcast hand waiters to the run queue, and each woken waiter takes the
// mutex again (possibly waiting for it) before it returns.

#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "cancel.h"
#include "failpoints.h"
#include "mutex.h"
#include "process_shared.h"
#include "scheduler.h"
#include "time_util.h"
#include "internal_calls.h"

using namespace loomkit;

namespace {

// All-zero bytes (PTHREAD_COND_INITIALIZER) are a condition variable on
// CLOCK_REALTIME with no waiter.
struct Cond {
  ThreadQueue waiters;
  std::int32_t clock;
};
static_assert(sizeof(Cond) <= sizeof(pthread_cond_t));
static_assert(alignof(Cond) <= alignof(pthread_cond_t));

inline Cond* as_cond(pthread_cond_t* c) { return reinterpret_cast<Cond*>(c); }

// pthread_condattr_t is a single int on this host: the clock in it.
static_assert(sizeof(pthread_condattr_t) >= sizeof(int));
inline int& attr_clock(pthread_condattr_t* a) { return *reinterpret_cast<int*>(a); }
inline int attr_clock(const pthread_condattr_t* a) { return *reinterpret_cast<const int*>(a); }

int wait(Cond* c, Mutex* m, std::int64_t deadline) {
  if (m->owner != id_of(current)) return EPERM;
  test_cancel();
  if (deadline != no_deadline && deadline <= monotonic_ns()) return ETIMEDOUT;
  // The whole hold is given up, recursive depth included, and taken back.
  std::uint32_t depth = m->depth;
  m->depth = 0;
  unlock_mutex(m);
  // A signal's handler makes this a spurious wake-up, which POSIX allows.
  Wake w = park(&c->waiters, WaitKind::cond, c, deadline);
  bool signalled = w != Wake::deadline;
  // A robust mutex may come back from a holder that ended (EOWNERDEAD, held)
  // or unrecoverable (ENOTRECOVERABLE, not held).
  int relocked = lock_mutex(m, no_deadline);
  if (relocked == 0 || relocked == EOWNERDEAD) m->depth = depth;
  if (cancel_due()) {
    // A signal this thread took will not be acted on: pass it to the next
    // waiter rather than lose it.
    if (w == Wake::unparked)
      if (Thread* t = c->waiters.pop_front()) unpark(t);
    act_on_cancel();  // with the mutex held again, as cleanup handlers expect
  }
  if (relocked) return relocked;
  return signalled ? 0 : ETIMEDOUT;
}

int timed_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
               const timespec* at) {
  if (!valid_timespec(at)) return EINVAL;
  return wait(as_cond(cond), as_mutex(mutex), deadline_from_absolute(clock, *at));
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_condattr_init(pthread_condattr_t* attr) noexcept {
  attr_clock(attr) = CLOCK_REALTIME;
  return 0;
}

LOOMKIT_EXPORT int pthread_condattr_destroy(pthread_condattr_t*) noexcept { return 0; }

LOOMKIT_EXPORT int pthread_condattr_setclock(pthread_condattr_t* attr, clockid_t clock) noexcept {
  if (!usable_clock(clock)) return EINVAL;
  attr_clock(attr) = clock;
  return 0;
}

LOOMKIT_EXPORT int pthread_condattr_getclock(const pthread_condattr_t* attr, clockid_t* clock) noexcept {
  *clock = attr_clock(attr);
  return 0;
}

LOOMKIT_EXPORT int pthread_condattr_setpshared(pthread_condattr_t*, int shared) noexcept {
  return private_only(shared);
}

LOOMKIT_EXPORT int pthread_condattr_getpshared(const pthread_condattr_t*, int* shared) noexcept {
  *shared = PTHREAD_PROCESS_PRIVATE;
  return 0;
}

LOOMKIT_EXPORT int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) noexcept {
  Cond* c = as_cond(cond);
  *c = Cond{};
  c->clock = attr ? attr_clock(attr) : CLOCK_REALTIME;
  return 0;
}

LOOMKIT_EXPORT int pthread_cond_destroy(pthread_cond_t* cond) noexcept {
  return as_cond(cond)->waiters.empty() ? 0 : EBUSY;
}

LOOMKIT_EXPORT int pthread_cond_signal(pthread_cond_t* cond) noexcept {
  if (int r = failpoint(Call::pthread_cond_signal); r != no_failure) return r;
  if (Thread* t = as_cond(cond)->waiters.pop_front()) unpark(t);
  safe_point();
  return 0;
}

LOOMKIT_EXPORT int pthread_cond_broadcast(pthread_cond_t* cond) noexcept {
  Cond* c = as_cond(cond);
  while (Thread* t = c->waiters.pop_front()) unpark(t);
  safe_point();
  return 0;
}

LOOMKIT_EXPORT int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  if (int r = failpoint(Call::pthread_cond_wait); r != no_failure) return r;
  return wait(as_cond(cond), as_mutex(mutex), no_deadline);
}

LOOMKIT_EXPORT int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                          const struct timespec* at) {
  if (int r = failpoint(Call::pthread_cond_timedwait); r != no_failure) return r;
  return timed_wait(cond, mutex, as_cond(cond)->clock, at);
}

LOOMKIT_EXPORT int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                          clockid_t clock, const struct timespec* at) {
  if (int r = failpoint(Call::pthread_cond_timedwait); r != no_failure) return r;
  if (!usable_clock(clock)) return EINVAL;
  return timed_wait(cond, mutex, clock, at);
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(pthread_cond_init);
LOOMKIT_DEFINE_INTERNAL(pthread_cond_destroy);
LOOMKIT_DEFINE_INTERNAL(pthread_cond_signal);
LOOMKIT_DEFINE_INTERNAL(pthread_cond_broadcast);
LOOMKIT_DEFINE_INTERNAL(pthread_cond_wait);
LOOMKIT_DEFINE_INTERNAL(pthread_cond_timedwait);
