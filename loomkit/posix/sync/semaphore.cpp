// Semaphores (named ones are these too: named_semaphore.cpp). A post with
// waiters hands its unit straight to the first waiter, which returns without
// competing for it again.

#include <semaphore.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdint>

#include "base/export.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "posix/libc/internal_calls.h"
#include "posix/sync/pshared_objects.h"
#include "services/cancel_point.h"

using namespace loomkit;

namespace {

struct Semaphore {
  ThreadQueue waiters;
  std::uint32_t value;
  std::int32_t shared;  // a process-shared one: pshared_semaphore.cpp
};
static_assert(sizeof(Semaphore) <= sizeof(sem_t));
static_assert(offsetof(Semaphore, shared) == semaphore_shared_offset);
static_assert(alignof(Semaphore) <= alignof(sem_t));

Semaphore* as_sem(sem_t* s) { return reinterpret_cast<Semaphore*>(s); }

int fail(int error) {
  errno = error;
  return -1;
}

bool is_shared(sem_t* sem) { return LOOMKIT_UNLIKELY(as_sem(sem)->shared); }

int shared_answer(int r) { return r ? fail(r) : 0; }

// A unit goes straight to the first waiter, which takes it without
// competing again; with nobody waiting it is kept.
void give_unit(Semaphore* s) {
  if (Thread* t = s->waiters.pop_front()) {
    t->handed_unit = true;
    unpark(t);
  } else {
    ++s->value;
  }
}

// A handler interrupts the wait: sem_wait goes on when it has SA_RESTART,
// sem_timedwait fails with EINTR regardless (as on the host).
int wait(sem_t* sem, std::int64_t deadline, bool timed) {
  if (is_shared(sem)) return shared_answer(shared_semaphore_wait(sem, deadline, false, timed));
  test_cancel();
  Semaphore* s = as_sem(sem);
  Thread* self = current;
  for (;;) {
    if (s->value) {
      --s->value;
      return 0;
    }
    if (deadline != no_deadline && deadline <= monotonic_ns()) return fail(ETIMEDOUT);
    Wake w = park(&s->waiters, WaitKind::semaphore, s, deadline);
    bool handed = self->handed_unit;
    self->handed_unit = false;
    if (cancel_due()) {
      // A unit this thread was handed will not be consumed: it goes to the
      // next waiter, or back to the semaphore, rather than being lost.
      if (handed) give_unit(s);
      act_on_cancel();
    }
    if (handed) return 0;  // the post handed its unit over
    if (w == Wake::deadline) return fail(ETIMEDOUT);
    if (timed || !self->wake_restart) return fail(EINTR);
  }
}

int timed_wait(sem_t* sem, clockid_t clock, const timespec* at) {
  if (!usable_clock(clock)) return fail(EINVAL);
  schedule_point();
  test_cancel();  // before the unit is taken, as sem_wait does
  Semaphore* s = as_sem(sem);
  if (is_shared(sem)) {
    if (shared_semaphore_wait(sem, no_deadline, true, true) == 0) return 0;
    if (!valid_timespec(at)) return fail(EINVAL);
    return wait(sem, deadline_from_absolute(clock, *at), true);
  }
  if (s->value) {  // no deadline check when the unit is there
    --s->value;
    return 0;
  }
  if (!valid_timespec(at)) return fail(EINVAL);
  return wait(sem, deadline_from_absolute(clock, *at), true);
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int sem_init(sem_t* sem, int shared, unsigned value) noexcept {
  if (value > SEM_VALUE_MAX) return fail(EINVAL);
  if (shared) {
    init_shared_semaphore(sem, value);
    return 0;
  }
  *as_sem(sem) = Semaphore{{}, value, 0};
  return 0;
}

LOOMKIT_EXPORT int sem_destroy(sem_t* sem) noexcept {
  if (is_shared(sem)) return shared_answer(shared_semaphore_destroy(sem));
  return as_sem(sem)->waiters.empty() ? 0 : fail(EBUSY);
}

LOOMKIT_EXPORT int sem_wait(sem_t* sem) {
  schedule_point();
  return wait(sem, no_deadline, false);
}

LOOMKIT_EXPORT int sem_trywait(sem_t* sem) noexcept {
  schedule_point();
  if (is_shared(sem)) return shared_answer(shared_semaphore_wait(sem, no_deadline, true, false));
  Semaphore* s = as_sem(sem);
  if (!s->value) return fail(EAGAIN);
  --s->value;
  return 0;
}

LOOMKIT_EXPORT int sem_timedwait(sem_t* sem, const struct timespec* at) {
  return timed_wait(sem, CLOCK_REALTIME, at);
}

LOOMKIT_EXPORT int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* at) {
  return timed_wait(sem, clock, at);
}

LOOMKIT_EXPORT int sem_post(sem_t* sem) noexcept {
  if (is_shared(sem)) {
    int r = shared_semaphore_post(sem);
    safe_point();
    return shared_answer(r);
  }
  Semaphore* s = as_sem(sem);
  if (s->waiters.empty() && s->value == SEM_VALUE_MAX) return fail(EOVERFLOW);
  give_unit(s);
  safe_point();
  return 0;
}

LOOMKIT_EXPORT int sem_getvalue(sem_t* sem, int* value) noexcept {
  if (is_shared(sem)) {
    *value = shared_semaphore_value(sem);
    return 0;
  }
  *value = static_cast<int>(as_sem(sem)->value);
  return 0;
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(sem_init);
LOOMKIT_DEFINE_INTERNAL(sem_destroy);
