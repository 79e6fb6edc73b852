// Mutexes: the exported calls. A lock takes a free mutex at once (only a
// plain one is ever free with a zero owner); otherwise each call looks once
// at the protocol word and goes one way, which never comes back here:
//
//   0                 mutex_plain.cpp: the kinds, handed to the first waiter
//   protocol_shared   pshared_mutex.cpp: shared with other processes
//   anything else     mutex_protocols.cpp: robust, inheritance, ceilings
//
// What every way shares (the layout, the kinds' relock rule) is in
// mutex_layout.h and mutex_owner.h.

#include "posix/sync/mutex.h"

#include <cerrno>

#include "base/failpoints.h"
#include "base/watched_calls.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "posix/libc/internal_calls.h"
#include "posix/sync/mutex_plain.h"
#include "posix/sync/mutex_protocols.h"
#include "posix/sync/process_shared.h"
#include "posix/sync/pshared_mutex.h"

using namespace loomkit;

namespace {

// Whether pthread_mutexattr_settype accepts it. PTHREAD_MUTEX_DEFAULT is
// PTHREAD_MUTEX_NORMAL on this host: setting it chooses the normal kind.
bool known_type(int type) {
  return type == PTHREAD_MUTEX_NORMAL || type == kind_recursive || type == kind_errorcheck ||
         type == kind_adaptive;
}

bool take_if_free(Mutex* m) {
  if (m->owner != 0) return false;
  m->owner = id_of(current);
  return true;
}

}  // namespace

namespace loomkit {

int lock_mutex(Mutex* m, std::int64_t deadline) {
  if (LOOMKIT_LIKELY(!m->protocol)) return lock_plain_mutex(m, deadline);
  if (m->protocol & protocol_shared) return lock_shared_mutex(m, deadline, false);
  return lock_protocol_mutex(m, deadline, false);
}

int unlock_mutex(Mutex* m) {
  if (LOOMKIT_LIKELY(!m->protocol)) return unlock_plain_mutex(m);
  if (m->protocol & protocol_shared) return unlock_shared_mutex(m);
  return unlock_protocol_mutex(m);
}

void abandon_held_mutexes(Thread* t) {
  abandon_shared_mutexes(t);
  abandon_protocol_mutexes(t);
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
  m->kind = a ? kind_from(*a) : kind_default;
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
  schedule_point();  // before the look at the owner: another thread may take it first
  if (!well_formed(m)) return EINVAL;
  return lock_mutex(m, no_deadline);
}

[[gnu::noinline]] static int unlock_slow(Mutex* m) {
  if (int r = failpoint(Call::pthread_mutex_unlock); r != no_failure) return r;
  if (!well_formed(m)) return EINVAL;
  int r = unlock_mutex(m);
  safe_point();
  return r;
}

// The two fast paths start a cache line each: otherwise their speed follows
// where the linker happens to place them (10% between two builds with the
// same instructions).
LOOMKIT_EXPORT __attribute__((aligned(64))) int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  Mutex* m = as_mutex(mutex);
  if (LOOMKIT_LIKELY(!calls_watched && m->owner == 0)) {
    m->owner = id_of(current);
    return 0;
  }
  return lock_slow(m);
}

LOOMKIT_EXPORT int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                           const struct timespec* at) noexcept {
  if (!usable_clock(clock)) return EINVAL;
  Mutex* m = as_mutex(mutex);
  schedule_point();
  if (take_if_free(m)) return 0;  // whatever the deadline
  if (!well_formed(m)) return EINVAL;
  if (LOOMKIT_LIKELY(!m->protocol)) return clocklock_plain_mutex(m, clock, at);
  if (m->protocol & protocol_shared) return clocklock_shared_mutex(m, clock, at);
  return clocklock_protocol_mutex(m, clock, at);
}

LOOMKIT_EXPORT int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* at) noexcept {
  return pthread_mutex_clocklock(mutex, CLOCK_REALTIME, at);
}

LOOMKIT_EXPORT int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  if (int r = failpoint(Call::pthread_mutex_trylock); r != no_failure) return r;
  Mutex* m = as_mutex(mutex);
  schedule_point();
  if (take_if_free(m)) return 0;
  if (!well_formed(m)) return EINVAL;
  if (LOOMKIT_LIKELY(!m->protocol)) return trylock_plain_mutex(m);
  if (m->protocol & protocol_shared) return lock_shared_mutex(m, no_deadline, true);
  return lock_protocol_mutex(m, no_deadline, true);
}

LOOMKIT_EXPORT __attribute__((aligned(64))) int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
  Mutex* m = as_mutex(mutex);
  // A chosen schedule's point is the safe point after the unlock (unlock_slow).
  if (LOOMKIT_LIKELY(!calls_watched && m->owner == id_of(current) && held_once_plainly(m) &&
                     m->waiters.empty() && !(tick_due | preempt_pending))) {
    m->owner = 0;
    return 0;
  }
  return unlock_slow(m);
}

LOOMKIT_EXPORT int pthread_mutex_consistent(pthread_mutex_t* mutex) noexcept {
  Mutex* m = as_mutex(mutex);
  if (!m->protocol) return EINVAL;  // a plain mutex is never robust
  if (m->protocol & protocol_shared) return make_shared_mutex_consistent(m);
  return make_protocol_mutex_consistent(m);
}

}  // extern "C"

// The host's older name for pthread_mutex_consistent. Its headers turn that
// name into the new one, so it is defined here under its symbol name.
extern "C" LOOMKIT_EXPORT int consistent_np(pthread_mutex_t*) noexcept __asm__("pthread_mutex_consistent_np");
int consistent_np(pthread_mutex_t* mutex) noexcept { return pthread_mutex_consistent(mutex); }

LOOMKIT_DEFINE_INTERNAL(pthread_mutexattr_init);
LOOMKIT_DEFINE_INTERNAL(pthread_mutexattr_destroy);
LOOMKIT_DEFINE_INTERNAL(pthread_mutexattr_settype);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_init);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_destroy);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_lock);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_timedlock);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_trylock);
LOOMKIT_DEFINE_INTERNAL(pthread_mutex_unlock);
