// Process-shared semaphores (sem_init with pshared 1, and every named
// semaphore). The value is the word waiters wait on while it is 0; a post
// adds a unit and wakes one waiter, which takes a unit if one is still
// there or waits again.

#include <semaphore.h>

#include <cerrno>

#include "core/scheduler.h"
#include "posix/sync/pshared_objects.h"
#include "services/cancel_point.h"
#include "services/pshared_wait.h"

namespace loomkit {

namespace {

struct SharedSemaphore {
  std::uint32_t value;
  std::uint32_t waiters;  // threads waiting, in every process
  std::uint64_t unused;
  std::int32_t unused2;
  std::int32_t shared;
};
static_assert(sizeof(SharedSemaphore) <= sizeof(sem_t));
static_assert(offsetof(SharedSemaphore, shared) == semaphore_shared_offset);

SharedSemaphore* as_shared(sem_t* s) { return reinterpret_cast<SharedSemaphore*>(s); }

bool take_unit(SharedSemaphore* s) {
  std::uint32_t v = load(s->value);
  while (v != 0)
    if (compare_swap(s->value, v, v - 1)) return true;
  return false;
}

}  // namespace

void init_shared_semaphore(sem_t* sem, unsigned value) {
  SharedSemaphore* s = as_shared(sem);
  *s = SharedSemaphore{};
  s->value = value;
  s->shared = shared_object;
}

// A handler interrupts the wait: sem_wait goes on when it has SA_RESTART,
// sem_timedwait fails with EINTR regardless (as with private ones).
int shared_semaphore_wait(sem_t* sem, std::int64_t deadline, bool try_only, bool timed) {
  SharedSemaphore* s = as_shared(sem);
  if (take_unit(s)) return 0;
  if (try_only) return EAGAIN;
  test_cancel();
  for (;;) {
    __atomic_add_fetch(&s->waiters, 1u, __ATOMIC_SEQ_CST);
    Wake w = shared_wait(s, &s->value, 0, deadline, WaitKind::semaphore);
    __atomic_sub_fetch(&s->waiters, 1u, __ATOMIC_SEQ_CST);
    if (cancel_due()) {
      // A post's wake this thread took goes to another waiter.
      if (load(s->value)) shared_wake(s, &s->value, 1, load(s->waiters));
      act_on_cancel();
    }
    if (take_unit(s)) return 0;
    if (w == Wake::deadline) return ETIMEDOUT;
    if (w == Wake::signal && (timed || !current->wake_restart)) return EINTR;
  }
}

int shared_semaphore_post(sem_t* sem) {
  SharedSemaphore* s = as_shared(sem);
  std::uint32_t v = load(s->value);
  do {
    if (v >= SEM_VALUE_MAX) return EOVERFLOW;
  } while (!compare_swap(s->value, v, v + 1));
  shared_wake(s, &s->value, 1, load(s->waiters));
  return 0;
}

int shared_semaphore_value(sem_t* sem) { return static_cast<int>(load(as_shared(sem)->value)); }

int shared_semaphore_destroy(sem_t* sem) { return load(as_shared(sem)->waiters) ? EBUSY : 0; }

}  // namespace loomkit
