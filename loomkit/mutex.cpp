// Mutexes. Ownership passes straight from an unlocking thread to the first
// waiter, so a waiter always gets the mutex before the unlocker can take it
// back, and a woken waiter never has to compete again.

#include "mutex.h"

#include <cerrno>

#include "failpoints.h"
#include "process_shared.h"
#include "scheduler.h"
#include "time_util.h"

using namespace loomkit;

namespace {

constexpr int normal = PTHREAD_MUTEX_NORMAL;
constexpr int recursive = PTHREAD_MUTEX_RECURSIVE;
constexpr int errorcheck = PTHREAD_MUTEX_ERRORCHECK;

// A pthread_mutexattr_t is a single int on this host: the kind in the low
// byte, flags above it. The `initialised` flag tells an attribute object made
// by pthread_mutexattr_init from one never initialised (the normal kind).
static_assert(sizeof(pthread_mutexattr_t) >= sizeof(int));
constexpr int attr_initialised = 1;

inline int* attr_words(pthread_mutexattr_t* a) { return reinterpret_cast<int*>(a); }
inline const int* attr_words(const pthread_mutexattr_t* a) { return reinterpret_cast<const int*>(a); }

inline int attr_kind(const pthread_mutexattr_t* a) { return attr_words(a)[0] & 0xff; }
inline int attr_flags(const pthread_mutexattr_t* a) { return attr_words(a)[0] >> 8; }
inline void set_attr(pthread_mutexattr_t* a, int kind, int flags) { attr_words(a)[0] = kind | (flags << 8); }

int relock(Mutex* m, Thread* self, std::int64_t deadline) {
  if (m->owner == self) {
    if (m->kind == errorcheck) return EDEADLK;
    if (m->kind == recursive) {
      if (m->depth == UINT32_MAX) return EAGAIN;
      ++m->depth;
      return 0;
    }
    // The normal kind deadlocks on itself, as POSIX says; the deadlock
    // report names it unless a deadline ends the wait.
  }
  if (!park(&m->waiters, WaitKind::mutex, m, deadline)) return ETIMEDOUT;
  LOOMKIT_ASSERT(m->owner == self);
  return 0;
}

}  // namespace

namespace loomkit {

int lock_mutex(Mutex* m, std::int64_t deadline) {
  Thread* self = current;
  if (LOOMKIT_LIKELY(m->owner == nullptr)) {
    m->owner = self;
    return 0;
  }
  return relock(m, self, deadline);
}

int unlock_mutex(Mutex* m) {
  Thread* self = current;
  if (LOOMKIT_UNLIKELY(m->owner != self)) {
    if (m->kind == errorcheck || m->kind == recursive) return EPERM;
    if (m->owner == nullptr) return 0;  // the normal kind does not check
  }
  if (LOOMKIT_UNLIKELY(m->depth)) {
    --m->depth;
    return 0;
  }
  Thread* next = m->waiters.pop_front();
  m->owner = next;
  if (next) unpark(next);
  return 0;
}

}  // namespace loomkit

extern "C" {

LOOMKIT_EXPORT int pthread_mutexattr_init(pthread_mutexattr_t* attr) noexcept {
  // A fresh attribute object makes an error-checking mutex.
  set_attr(attr, errorcheck, attr_initialised);
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_destroy(pthread_mutexattr_t*) noexcept { return 0; }

LOOMKIT_EXPORT int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int kind) noexcept {
  if (kind != normal && kind != recursive && kind != errorcheck) return EINVAL;
  set_attr(attr, kind, attr_flags(attr) | attr_initialised);
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_gettype(const pthread_mutexattr_t* attr, int* kind) noexcept {
  *kind = attr_kind(attr);
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_setpshared(pthread_mutexattr_t*, int shared) noexcept {
  return private_only(shared);
}

LOOMKIT_EXPORT int pthread_mutexattr_getpshared(const pthread_mutexattr_t*, int* shared) noexcept {
  *shared = PTHREAD_PROCESS_PRIVATE;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) noexcept {
  if (int r = failpoint(Call::pthread_mutex_init); r != no_failure) return r;
  Mutex* m = as_mutex(mutex);
  *m = Mutex{};
  m->kind = (attr && (attr_flags(attr) & attr_initialised)) ? attr_kind(attr) : normal;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutex_destroy(pthread_mutex_t* mutex) noexcept {
  if (int r = failpoint(Call::pthread_mutex_destroy); r != no_failure) return r;
  Mutex* m = as_mutex(mutex);
  if (m->owner || !m->waiters.empty()) return EBUSY;
  return 0;
}

// The uncontended lock and unlock are a few loads and a store; everything
// else (failpoints, waiting, handing over, a due tick) is out of line, so
// that the fast paths need no stack frame.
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
  if (LOOMKIT_LIKELY(!failpoints_armed && m->owner == nullptr)) {
    m->owner = current;
    return 0;
  }
  return lock_slow(m);
}

LOOMKIT_EXPORT int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                           const struct timespec* at) noexcept {
  if (!usable_clock(clock)) return EINVAL;
  Mutex* m = as_mutex(mutex);
  if (m->owner == nullptr) {  // a free mutex is taken whatever the deadline
    m->owner = current;
    return 0;
  }
  if (!valid_timespec(at)) return EINVAL;
  std::int64_t deadline = deadline_from_absolute(clock, *at);
  if (deadline <= monotonic_ns() && m->owner != current) return ETIMEDOUT;
  return lock_mutex(m, deadline);
}

LOOMKIT_EXPORT int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* at) noexcept {
  return pthread_mutex_clocklock(mutex, CLOCK_REALTIME, at);
}

LOOMKIT_EXPORT int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  if (int r = failpoint(Call::pthread_mutex_trylock); r != no_failure) return r;
  Mutex* m = as_mutex(mutex);
  Thread* self = current;
  if (m->owner == nullptr) {
    m->owner = self;
    return 0;
  }
  if (m->owner == self && m->kind == recursive && m->depth != UINT32_MAX) {
    ++m->depth;
    return 0;
  }
  return EBUSY;
}

LOOMKIT_EXPORT int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
  Mutex* m = as_mutex(mutex);
  if (LOOMKIT_LIKELY(!failpoints_armed && m->owner == current && m->depth == 0 &&
                     m->waiters.empty() && !(tick_due | preempt_pending))) {
    m->owner = nullptr;
    return 0;
  }
  return unlock_slow(m);
}

}  // extern "C"
