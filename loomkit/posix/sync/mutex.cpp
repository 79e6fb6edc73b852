// Mutexes. Ownership passes straight from an unlocking thread to the first
// waiter, so a waiter always gets the mutex before the unlocker can take it
// back, and a woken waiter never has to compete again.
//
// The default kind (null attributes, a fresh attribute object, the static
// initialiser) checks its owner: a relock by the owner returns EDEADLK and
// leaves the mutex held, an unlock by another thread (or of a free mutex)
// EPERM. POSIX leaves both undefined for that kind, so the checks are
// allowed, and programs written for loomkit rely on them. Only a mutex made
// PTHREAD_MUTEX_NORMAL on purpose skips them: its owner's relock waits for
// itself, as POSIX requires, and the deadlock report names it.
//
// Mutexes with a protocol (robust, priority inheritance, priority ceiling)
// never take the fast paths: mutex_protocols.cpp.

#include "posix/sync/mutex.h"

#include <cerrno>

#include "base/failpoints.h"
#include "posix/sync/mutex_protocols.h"
#include "posix/sync/process_shared.h"
#include "posix/sync/pshared_mutex.h"
#include "core/scheduler.h"
#include "base/time_util.h"
#include "posix/libc/internal_calls.h"

using namespace loomkit;

namespace {

// Whether pthread_mutexattr_settype accepts it. PTHREAD_MUTEX_DEFAULT is
// PTHREAD_MUTEX_NORMAL on this host: setting it chooses the normal kind.
bool known_type(int type) {
  return type == PTHREAD_MUTEX_NORMAL || type == kind_recursive || type == kind_errorcheck ||
         type == kind_adaptive;
}

int kind_from(const MutexAttr* a) {
  if (!a || !a->initialised) return kind_default;
  return a->normal_chosen ? kind_normal : static_cast<int>(a->type);
}

}  // namespace

namespace loomkit {

int relock_by_owner(Mutex* m) {
  if (m->kind == kind_recursive) {
    if (m->depth == UINT32_MAX) return EAGAIN;
    ++m->depth;
    return 0;
  }
  return checks_owner(m->kind) ? EDEADLK : -1;
}

int lock_mutex(Mutex* m, std::int64_t deadline) {
  Thread* self = current;
  if (LOOMKIT_LIKELY(m->owner == 0)) {
    m->owner = id_of(self);
    return 0;
  }
  if (m->protocol) return lock_with_protocol(m, deadline, false);
  if (m->owner == id_of(self)) {
    if (int r = relock_by_owner(m); r >= 0) return r;
    // The normal kind waits for itself; the deadlock report names it, unless
    // a deadline ends the wait.
  }
  for (;;) {
    Wake w = park(&m->waiters, WaitKind::mutex, m, deadline);
    if (w == Wake::deadline) return ETIMEDOUT;
    if (w == Wake::unparked) {
      LOOMKIT_ASSERT(m->owner == id_of(self));
      return 0;
    }
    // A signal's handler ran: the wait goes on (at the back of the queue).
    if (m->owner == 0) {
      m->owner = id_of(self);
      return 0;
    }
    if (deadline != no_deadline && deadline <= monotonic_ns()) return ETIMEDOUT;
  }
}

int unlock_mutex(Mutex* m) {
  if (m->protocol) return unlock_with_protocol(m);
  if (LOOMKIT_UNLIKELY(m->owner != id_of(current))) {
    if (checks_owner(m->kind)) return EPERM;
    if (m->owner == 0) return 0;  // the normal kind does not check
  }
  if (LOOMKIT_UNLIKELY(m->depth)) {
    --m->depth;
    return 0;
  }
  Thread* next = m->waiters.pop_front();
  m->owner = next ? id_of(next) : 0;
  if (next) unpark(next);
  return 0;
}

}  // namespace loomkit

extern "C" {

LOOMKIT_EXPORT int pthread_mutexattr_init(pthread_mutexattr_t* attr) noexcept {
  *as_attr(attr) = MutexAttr{};
  as_attr(attr)->type = PTHREAD_MUTEX_DEFAULT;
  as_attr(attr)->initialised = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_destroy(pthread_mutexattr_t*) noexcept { return 0; }

LOOMKIT_EXPORT int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) noexcept {
  if (!known_type(type)) return EINVAL;
  MutexAttr* a = as_attr(attr);
  a->type = static_cast<std::uint8_t>(type);
  a->normal_chosen = type == PTHREAD_MUTEX_NORMAL;
  a->initialised = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_gettype(const pthread_mutexattr_t* attr, int* type) noexcept {
  *type = static_cast<int>(as_attr(attr)->type);
  return 0;
}

// The host's older names for the same two calls.
LOOMKIT_EXPORT int pthread_mutexattr_setkind_np(pthread_mutexattr_t* attr, int type) noexcept {
  return pthread_mutexattr_settype(attr, type);
}

LOOMKIT_EXPORT int pthread_mutexattr_getkind_np(const pthread_mutexattr_t* attr, int* type) noexcept {
  return pthread_mutexattr_gettype(attr, type);
}

LOOMKIT_EXPORT int pthread_mutexattr_setpshared(pthread_mutexattr_t* attr, int shared) noexcept {
  if (int r = check_pshared(shared)) return r;
  as_attr(attr)->shared = shared == PTHREAD_PROCESS_SHARED;
  as_attr(attr)->initialised = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_getpshared(const pthread_mutexattr_t* attr, int* shared) noexcept {
  *shared = as_attr(attr)->shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) noexcept {
  if (int r = failpoint(Call::pthread_mutex_init); r != no_failure) return r;
  const MutexAttr* a = attr && as_attr(attr)->initialised ? as_attr(attr) : nullptr;
  Mutex* m = as_mutex(mutex);
  if (a && a->shared) return init_shared_mutex(m, *a);
  *m = Mutex{};
  m->kind = kind_from(a);
  m->protocol = a ? protocol_from(*a) : 0;
  if (m->protocol) m->owner = owner_none;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutex_destroy(pthread_mutex_t* mutex) noexcept {
  if (int r = failpoint(Call::pthread_mutex_destroy); r != no_failure) return r;
  Mutex* m = as_mutex(mutex);
  if (names_thread(m->owner) || !m->waiters.empty()) return EBUSY;
  return 0;
}

// The uncontended lock and unlock are a few loads and a store; everything
// else (failpoints, waiting, handing over, protocols, a due tick) is out of
// line, so that the fast paths need no stack frame.
[[gnu::noinline]] static int lock_slow(Mutex* m) {
  if (int r = failpoint(Call::pthread_mutex_lock); r != no_failure) return r;
  return lock_mutex(m, no_deadline);
}

[[gnu::noinline]] static int unlock_slow(Mutex* m) {
  if (int r = failpoint(Call::pthread_mutex_unlock); r != no_failure) return r;
  int r = unlock_mutex(m);
  safe_point();
  return r;
}

LOOMKIT_EXPORT int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  Mutex* m = as_mutex(mutex);
  if (LOOMKIT_LIKELY(!failpoints_armed && m->owner == 0)) {
    m->owner = id_of(current);
    return 0;
  }
  return lock_slow(m);
}

LOOMKIT_EXPORT int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                           const struct timespec* at) noexcept {
  if (!usable_clock(clock)) return EINVAL;
  Mutex* m = as_mutex(mutex);
  if (m->protocol & protocol_shared) return clocklock_shared_mutex(m, clock, at);
  if (m->owner == 0) {  // a free mutex is taken whatever the deadline
    m->owner = id_of(current);
    return 0;
  }
  if (m->owner == owner_none) return lock_with_protocol(m, no_deadline, false);
  if (!valid_timespec(at)) return EINVAL;
  std::int64_t deadline = deadline_from_absolute(clock, *at);
  if (deadline <= monotonic_ns() && !m->protocol && m->owner != id_of(current)) return ETIMEDOUT;
  return lock_mutex(m, deadline);
}

LOOMKIT_EXPORT int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* at) noexcept {
  return pthread_mutex_clocklock(mutex, CLOCK_REALTIME, at);
}

LOOMKIT_EXPORT int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  if (int r = failpoint(Call::pthread_mutex_trylock); r != no_failure) return r;
  Mutex* m = as_mutex(mutex);
  if (m->owner == 0) {
    m->owner = id_of(current);
    return 0;
  }
  if (m->protocol) return lock_with_protocol(m, no_deadline, true);
  if (m->owner == id_of(current) && m->kind == kind_recursive) return relock_by_owner(m);
  return EBUSY;
}

LOOMKIT_EXPORT int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
  Mutex* m = as_mutex(mutex);
  if (LOOMKIT_LIKELY(!failpoints_armed && m->owner == id_of(current) && held_once_plainly(m) &&
                     m->waiters.empty() && !(tick_due | preempt_pending))) {
    m->owner = 0;
    return 0;
  }
  return unlock_slow(m);
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(pthread_mutexattr_init);
LOOMKIT_DEFINE_INTERNAL(pthread_mutexattr_destroy);
LOOMKIT_DEFINE_INTERNAL(pthread_mutexattr_settype);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_init);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_destroy);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_lock);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_timedlock);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_trylock);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_unlock);
