// Mutexes with a protocol.
//
// Robust: when a thread ends holding one, the mutex passes to its next
// locker (the first waiter, or whoever locks it next), whose lock returns
// EOWNERDEAD with the mutex held and the mutex marked inconsistent. The new
// holder either repairs the state and calls pthread_mutex_consistent, or
// unlocks without it: then the mutex is unrecoverable, and every lock,
// waiting ones included, returns ENOTRECOVERABLE.
//
// PTHREAD_PRIO_INHERIT: while a thread waits for one, the holder runs at
// least at the waiter's level; the holder may itself wait for another such
// mutex, and the lift goes on along the chain (priority.cpp). It lasts until
// the holder unlocks (or the waiter stops waiting).
//
// PTHREAD_PRIO_PROTECT: the holder runs at least at the mutex's ceiling; a
// thread whose own priority is above the ceiling may not lock it (EINVAL).
//
// Each thread keeps the list of these mutexes it holds (Thread::held), from
// which its level is worked out again whenever one of them changes hands.
// A free one has owner_none rather than 0, so the fast paths of mutex.cpp
// never take it. Process-shared mutexes take none of this: pshared_mutex.cpp.

#include "posix/sync/mutex_protocols.h"

#include <cerrno>

#include "base/export.h"
#include "base/private_memory.h"
#include "base/time_util.h"
#include "core/priority.h"
#include "core/registry.h"
#include "core/scheduler.h"
#include "posix/sync/mutex_owner.h"

using namespace loomkit;

namespace {

// Room for one more entry in t's list of held mutexes, so that handing a
// mutex to t later cannot fail.
bool reserve_hold(Thread* t) {
  if (t->held_count < t->held_capacity) return true;
  std::uint32_t capacity = t->held_capacity ? t->held_capacity * 2 : 4;
  void* grown = private_resize(t->held, t->held_capacity * sizeof(Mutex*), capacity * sizeof(Mutex*));
  if (!grown) return false;
  t->held = static_cast<Mutex**>(grown);
  t->held_capacity = capacity;
  return true;
}

void add_hold(Thread* t, Mutex* m) {
  LOOMKIT_ASSERT(t->held_count < t->held_capacity);
  t->held[t->held_count++] = m;
}

void drop_hold(Thread* t, Mutex* m) {
  for (std::uint32_t i = t->held_count; i-- > 0;) {
    if (t->held[i] != m) continue;
    for (std::uint32_t j = i + 1; j < t->held_count; ++j) t->held[j - 1] = t->held[j];
    t->held[--t->held_count] = nullptr;
    return;
  }
  LOOMKIT_ASSERT(!"a held mutex is in its holder's list");
}

Thread* live_holder(const Mutex* m) {
  if (!names_thread(m->owner)) return nullptr;
  Thread* t = find_thread(m->owner);
  return t && t->state != ThreadState::ended ? t : nullptr;
}

int lock_result(const Mutex* m) { return m->protocol & protocol_inconsistent ? EOWNERDEAD : 0; }

// t (which has room in its list) now holds m.
void take(Mutex* m, Thread* t) {
  m->owner = id_of(t);
  m->depth = 0;
  add_hold(t, m);
  update_priority(t);
}

// m goes to its first waiter, or is left free. `from`, its holder until now
// (null for an ended one), drops whatever m lifted it by.
void pass_on(Mutex* m, Thread* from) {
  Thread* next = m->waiters.pop_front();
  m->owner = owner_none;
  m->depth = 0;
  if (from) update_priority(from);
  if (next) {
    take(m, next);
    unpark_handed(next);
  }
}

// ceiling_rule: a caller above a PTHREAD_PRIO_PROTECT ceiling is refused
// (pthread_mutex_setprioceiling locks without that rule).
int acquire(Mutex* m, std::int64_t deadline, bool try_only, bool ceiling_rule) {
  Thread* self = current;
  ThreadId me = id_of(self);
  // A signal's handler that ran while the thread waited starts the lock again.
again:
  if (m->owner == owner_unrecoverable) return ENOTRECOVERABLE;
  if (ceiling_rule && (m->protocol & protocol_protect) && self->base_priority > ceiling_of(m))
    return EINVAL;
  if (m->owner == me) {
    if (try_only && m->kind != kind_recursive) return EBUSY;
    if (int r = relock_by_owner(m); r >= 0) return r;
    // The normal kind waits for itself.
  } else if (m->owner == owner_none) {
    if (!reserve_hold(self)) return EAGAIN;  // no memory to record the hold
    take(m, self);
    return lock_result(m);
  }
  if (try_only) return EBUSY;
  if (deadline != no_deadline && deadline <= monotonic_ns()) return ETIMEDOUT;
  if (!reserve_hold(self)) return EAGAIN;
  // The holder runs at least at our level while we wait; the queue does not
  // hold us yet, so the lift is given as a floor.
  if (m->protocol & protocol_inherit)
    if (Thread* holder = live_holder(m)) update_priority(holder, Requeue::by_direction, self->priority);
  if (Wake w = park(&m->waiters, WaitKind::mutex, m, deadline); w != Wake::unparked) {
    // No longer a waiter: the holder keeps no lift on our account.
    if (m->protocol & protocol_inherit)
      if (Thread* holder = live_holder(m)) update_priority(holder);
    if (w == Wake::signal) goto again;
    return ETIMEDOUT;
  }
  if (m->owner == owner_unrecoverable) return ENOTRECOVERABLE;
  LOOMKIT_ASSERT(m->owner == me);  // handed over by an unlock or by the holder's end
  return lock_result(m);
}

// keep_inconsistent: pthread_mutex_setprioceiling's own unlock, which leaves
// an owner's end to be reported to the next locker.
int release(Mutex* m, bool keep_inconsistent) {
  Thread* self = current;
  if (m->owner != id_of(self)) return EPERM;
  if (m->depth) {
    --m->depth;
    return 0;
  }
  drop_hold(self, m);
  if ((m->protocol & protocol_inconsistent) && !keep_inconsistent) {
    // Unlocked without pthread_mutex_consistent: what it protects can never
    // be trusted again. Its waiters are told so.
    m->owner = owner_unrecoverable;
    update_priority(self);
    while (Thread* t = m->waiters.pop_front()) unpark(t);
    return 0;
  }
  pass_on(m, self);
  return 0;
}

bool valid_ceiling(int ceiling) { return ceiling >= realtime_min && ceiling <= realtime_max; }

}  // namespace

namespace loomkit {

std::uint32_t protocol_from(const MutexAttr& a) {
  std::uint32_t p = a.robust ? protocol_robust : 0;
  if (a.protocol == PTHREAD_PRIO_INHERIT) p |= protocol_inherit;
  if (a.protocol == PTHREAD_PRIO_PROTECT) {
    unsigned ceiling = a.ceiling ? a.ceiling : realtime_min;
    p |= protocol_protect | (ceiling << ceiling_shift);
  }
  return p;
}

int lock_protocol_mutex(Mutex* m, std::int64_t deadline, bool try_only) {
  return acquire(m, deadline, try_only, true);
}

int clocklock_protocol_mutex(Mutex* m, clockid_t clock, const timespec* at) {
  // A free one is taken whatever the deadline.
  if (m->owner == owner_none) return acquire(m, no_deadline, false, true);
  if (!valid_timespec(at)) return EINVAL;
  return acquire(m, deadline_from_absolute(clock, *at), false, true);
}

int unlock_protocol_mutex(Mutex* m) { return release(m, false); }

int make_protocol_mutex_consistent(Mutex* m) {
  if (!(m->protocol & protocol_robust) || !(m->protocol & protocol_inconsistent) ||
      m->owner != id_of(current))
    return EINVAL;
  m->protocol &= ~protocol_inconsistent;
  return 0;
}

void abandon_protocol_mutexes(Thread* t) {
  for (std::uint32_t i = t->held_count; i-- > 0;) {
    Mutex* m = t->held[i];
    t->held[i] = nullptr;
    if (!(m->protocol & protocol_robust)) continue;
    m->protocol |= protocol_inconsistent;
    pass_on(m, nullptr);
  }
  t->held_count = 0;
}

Thread* inheriting_holder(const Thread* waiter) {
  if (waiter->wait_kind != WaitKind::mutex) return nullptr;
  auto m = static_cast<const Mutex*>(waiter->wait_object);
  return m->protocol & protocol_inherit ? live_holder(m) : nullptr;
}

unsigned due_priority(const Thread* t) {
  unsigned level = t->base_priority;
  for (std::uint32_t i = 0; i < t->held_count; ++i) {
    const Mutex* m = t->held[i];
    if ((m->protocol & protocol_protect) && ceiling_of(m) > level) level = ceiling_of(m);
    if ((m->protocol & protocol_inherit) && m->waiters.head && m->waiters.head->priority > level)
      level = m->waiters.head->priority;
  }
  return level;
}

}  // namespace loomkit

extern "C" {

LOOMKIT_EXPORT int pthread_mutexattr_setrobust(pthread_mutexattr_t* attr, int robust) noexcept {
  if (robust != PTHREAD_MUTEX_STALLED && robust != PTHREAD_MUTEX_ROBUST) return EINVAL;
  as_attr(attr)->robust = robust == PTHREAD_MUTEX_ROBUST;
  as_attr(attr)->initialised = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_getrobust(const pthread_mutexattr_t* attr, int* robust) noexcept {
  *robust = as_attr(attr)->robust ? PTHREAD_MUTEX_ROBUST : PTHREAD_MUTEX_STALLED;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_setprotocol(pthread_mutexattr_t* attr, int protocol) noexcept {
  if (protocol != PTHREAD_PRIO_NONE && protocol != PTHREAD_PRIO_INHERIT && protocol != PTHREAD_PRIO_PROTECT)
    return EINVAL;
  as_attr(attr)->protocol = static_cast<std::uint8_t>(protocol & 3);
  as_attr(attr)->initialised = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_getprotocol(const pthread_mutexattr_t* attr, int* protocol) noexcept {
  *protocol = static_cast<int>(as_attr(attr)->protocol);
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_setprioceiling(pthread_mutexattr_t* attr, int ceiling) noexcept {
  if (!valid_ceiling(ceiling)) return EINVAL;
  as_attr(attr)->ceiling = static_cast<std::uint8_t>(ceiling & 0x7f);
  as_attr(attr)->initialised = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutexattr_getprioceiling(const pthread_mutexattr_t* attr, int* ceiling) noexcept {
  unsigned c = as_attr(attr)->ceiling;
  *ceiling = c ? static_cast<int>(c) : realtime_min;
  return 0;
}

LOOMKIT_EXPORT int pthread_mutex_getprioceiling(const pthread_mutex_t* mutex, int* ceiling) noexcept {
  auto m = reinterpret_cast<const Mutex*>(mutex);
  if (!(m->protocol & protocol_protect)) return EINVAL;
  *ceiling = static_cast<int>(ceiling_of(m));
  return 0;
}

// Takes the mutex (waiting for it if need be, but whatever the caller's
// priority), changes the ceiling and lets it go; the holder changes it in
// place.
LOOMKIT_EXPORT int pthread_mutex_setprioceiling(pthread_mutex_t* mutex, int ceiling, int* old) noexcept {
  Mutex* m = as_mutex(mutex);
  if (!(m->protocol & protocol_protect) || !valid_ceiling(ceiling)) return EINVAL;
  Thread* self = current;
  bool holder = m->owner == id_of(self);
  if (!holder)
    if (int r = acquire(m, no_deadline, false, false); r != 0 && r != EOWNERDEAD) return r;
  *old = static_cast<int>(ceiling_of(m));
  m->protocol = (m->protocol & ~ceiling_mask) | (static_cast<std::uint32_t>(ceiling) << ceiling_shift);
  if (holder) {
    update_priority(self);
  } else {
    release(m, true);
  }
  safe_point();
  return 0;
}

}  // extern "C"

// The host's older names for two of these calls. Its headers turn those
// names into the new ones, so they are defined here under their symbol names.
extern "C" {
LOOMKIT_EXPORT int setrobust_np(pthread_mutexattr_t*, int) noexcept __asm__("pthread_mutexattr_setrobust_np");
LOOMKIT_EXPORT int getrobust_np(const pthread_mutexattr_t*, int*) noexcept __asm__("pthread_mutexattr_getrobust_np");
}

int setrobust_np(pthread_mutexattr_t* attr, int robust) noexcept {
  return pthread_mutexattr_setrobust(attr, robust);
}
int getrobust_np(const pthread_mutexattr_t* attr, int* robust) noexcept {
  return pthread_mutexattr_getrobust(attr, robust);
}
