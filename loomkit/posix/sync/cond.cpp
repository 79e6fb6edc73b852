// Condition variables. A waiter parks on the condition's queue; signal and
// broadcast hand waiters to the run queue, and each woken waiter takes the
// mutex again (possibly waiting for it) before it returns.

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/failpoints.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "posix/libc/internal_calls.h"
#include "posix/sync/mutex.h"
#include "posix/sync/process_shared.h"
#include "posix/sync/pshared_objects.h"
#include "services/cancel_point.h"

using namespace loomkit;

namespace {

// All-zero bytes (PTHREAD_COND_INITIALIZER) are a condition variable on
// CLOCK_REALTIME with no waiter.
struct Cond {
  ThreadQueue waiters;
  std::int32_t clock;
  std::int32_t shared;  // a process-shared one: pshared_cond.cpp
};
static_assert(sizeof(Cond) <= sizeof(pthread_cond_t));
static_assert(offsetof(Cond, clock) == cond_clock_offset);
static_assert(offsetof(Cond, shared) == cond_shared_offset);
static_assert(alignof(Cond) <= alignof(pthread_cond_t));

inline Cond* as_cond(pthread_cond_t* c) { return reinterpret_cast<Cond*>(c); }

// pthread_condattr_t is a single int on this host: the clock in it, and
// the pshared setting in a bit above every clock's number.
static_assert(sizeof(pthread_condattr_t) >= sizeof(int));
constexpr int attr_shared_bit = 1 << 30;
inline int& attr_word(pthread_condattr_t* a) { return *reinterpret_cast<int*>(a); }
inline int attr_word(const pthread_condattr_t* a) { return *reinterpret_cast<const int*>(a); }
inline int attr_clock(const pthread_condattr_t* a) { return attr_word(a) & ~attr_shared_bit; }

int wait(Cond* c, Mutex* m, std::int64_t deadline) {
  if (LOOMKIT_UNLIKELY(c->shared))
    return shared_cond_wait(reinterpret_cast<pthread_cond_t*>(c), m, deadline);
  if (!held_by(m, current)) return EPERM;
  test_cancel();
  if (deadline != no_deadline && deadline <= monotonic_ns()) return ETIMEDOUT;
  // The whole hold is given up, recursive depth included, and taken back.
  std::uint32_t depth = m->depth;
  m->depth = 0;
  // A plain mutex nobody waits for is given up with a store, as the fast
  // unlock does; the rest takes the full way.
  if (LOOMKIT_LIKELY(!m->protocol) && m->waiters.empty())
    m->owner = 0;
  else
    unlock_mutex(m);
  // A signal's handler makes this a spurious wake-up, which POSIX allows.
  Wake w = park(&c->waiters, WaitKind::cond, c, deadline);
  bool signalled = w != Wake::deadline;
  // A robust mutex may come back from a holder that ended (EOWNERDEAD, held)
  // or unrecoverable (ENOTRECOVERABLE, not held).
  int relocked = 0;
  if (LOOMKIT_LIKELY(!m->protocol) && m->owner == 0)
    m->owner = id_of(current);
  else
    relocked = lock_mutex(m, no_deadline);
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
  attr_word(attr) = CLOCK_REALTIME;
  return 0;
}

LOOMKIT_EXPORT int pthread_condattr_destroy(pthread_condattr_t*) noexcept { return 0; }

LOOMKIT_EXPORT int pthread_condattr_setclock(pthread_condattr_t* attr, clockid_t clock) noexcept {
  if (!usable_clock(clock)) return EINVAL;
  attr_word(attr) = (attr_word(attr) & attr_shared_bit) | clock;
  return 0;
}

LOOMKIT_EXPORT int pthread_condattr_getclock(const pthread_condattr_t* attr, clockid_t* clock) noexcept {
  *clock = attr_clock(attr);
  return 0;
}

LOOMKIT_EXPORT int pthread_condattr_setpshared(pthread_condattr_t* attr, int shared) noexcept {
  if (int r = check_pshared(shared)) return r;
  attr_word(attr) = attr_clock(attr) | (shared == PTHREAD_PROCESS_SHARED ? attr_shared_bit : 0);
  return 0;
}

LOOMKIT_EXPORT int pthread_condattr_getpshared(const pthread_condattr_t* attr, int* shared) noexcept {
  *shared = attr_word(attr) & attr_shared_bit ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE;
  return 0;
}

LOOMKIT_EXPORT int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) noexcept {
  if (attr && (attr_word(attr) & attr_shared_bit)) {
    init_shared_cond(cond, attr_clock(attr));
    return 0;
  }
  Cond* c = as_cond(cond);
  *c = Cond{};
  c->clock = attr ? attr_clock(attr) : CLOCK_REALTIME;
  return 0;
}

LOOMKIT_EXPORT int pthread_cond_destroy(pthread_cond_t* cond) noexcept {
  if (as_cond(cond)->shared) return shared_cond_destroy(cond);
  return as_cond(cond)->waiters.empty() ? 0 : EBUSY;
}

LOOMKIT_EXPORT int pthread_cond_signal(pthread_cond_t* cond) noexcept {
  if (int r = failpoint(Call::pthread_cond_signal); r != no_failure) return r;
  if (LOOMKIT_UNLIKELY(as_cond(cond)->shared))
    shared_cond_wake(cond, false);
  else if (Thread* t = as_cond(cond)->waiters.pop_front())
    unpark(t);
  safe_point();
  return 0;
}

LOOMKIT_EXPORT int pthread_cond_broadcast(pthread_cond_t* cond) noexcept {
  Cond* c = as_cond(cond);
  if (LOOMKIT_UNLIKELY(c->shared))
    shared_cond_wake(cond, true);
  else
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
