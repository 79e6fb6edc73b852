// Plain mutexes. Ownership passes straight from an unlocking thread to the
// first waiter, so a waiter always gets the mutex before the unlocker can
// take it back, and a woken waiter never has to compete again. The waiter
// runs next among its equals (unpark_handed): an unlocker that wants the
// mutex back at once waits for one critical section, not for a round of
// every other ready thread's quantum.
//
// The default kind (null attributes, a fresh attribute object, the static
// initialiser) checks its owner: a relock by the owner returns EDEADLK and
// leaves the mutex held, an unlock by another thread (or of a free mutex)
// EPERM. POSIX leaves both undefined for that kind, so the checks are
// allowed, and programs written for loomkit rely on them. Only a mutex made
// PTHREAD_MUTEX_NORMAL on purpose skips them: its owner's relock waits for
// itself, as POSIX requires, and the deadlock report names it.
//
// The uncontended lock and unlock are inline in mutex.cpp; these are the
// rest.

#include "posix/sync/mutex_plain.h"

#include <cerrno>

#include "base/time_util.h"
#include "core/scheduler.h"
#include "posix/sync/mutex_owner.h"

namespace loomkit {

int lock_plain_mutex(Mutex* m, std::int64_t deadline) {
  Thread* self = current;
  if (LOOMKIT_LIKELY(m->owner == 0)) {
    m->owner = id_of(self);
    return 0;
  }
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

int clocklock_plain_mutex(Mutex* m, clockid_t clock, const timespec* at) {
  if (m->owner == 0) {  // a free mutex is taken whatever the deadline
    m->owner = id_of(current);
    return 0;
  }
  if (!valid_timespec(at)) return EINVAL;
  std::int64_t deadline = deadline_from_absolute(clock, *at);
  if (m->kind == kind_adaptive && m->owner == id_of(current)) {
    // The host's adaptive kind does not check its owner on a timed relock:
    // it waits out the deadline.
    while (deadline > monotonic_ns()) park(nullptr, WaitKind::mutex, m, deadline);
    return ETIMEDOUT;
  }
  if (deadline <= monotonic_ns() && m->owner != id_of(current)) return ETIMEDOUT;
  return lock_plain_mutex(m, deadline);
}

int unlock_plain_mutex(Mutex* m) {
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
  if (next) unpark_handed(next);
  return 0;
}

}  // namespace loomkit
