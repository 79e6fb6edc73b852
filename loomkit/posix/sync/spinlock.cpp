// Spin locks. With one processor a spinner can only wait for the holder to
// run again, so "spinning" is yielding until the lock is free. A yield runs
// only threads of the spinner's level or above; when only lower ones are
// ready (the holder may be one of them), the spinner stands aside until the
// next tick instead, so that they run: a spinner above its holder would
// otherwise spin for ever.

#include <pthread.h>

#include <cerrno>

#include "base/export.h"
#include "core/scheduler.h"
#include "posix/sync/process_shared.h"

extern "C" {

LOOMKIT_EXPORT int pthread_spin_init(pthread_spinlock_t* lock, int shared) noexcept {
  if (int r = loomkit::private_only(shared)) return r;
  *lock = 0;
  return 0;
}

LOOMKIT_EXPORT int pthread_spin_destroy(pthread_spinlock_t*) noexcept { return 0; }

LOOMKIT_EXPORT int pthread_spin_lock(pthread_spinlock_t* lock) noexcept {
  using namespace loomkit;
  schedule_point();
  while (*lock) {
    // A chosen schedule's yield may run any thread.
    if (!schedule_chosen && !run_queue.empty() && run_queue.top() < current->priority)
      park(nullptr, WaitKind::sleep, const_cast<int*>(lock), monotonic_ns());
    else
      yield_current();
  }
  *lock = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_spin_trylock(pthread_spinlock_t* lock) noexcept {
  loomkit::schedule_point();
  if (*lock) return EBUSY;
  *lock = 1;
  return 0;
}

LOOMKIT_EXPORT int pthread_spin_unlock(pthread_spinlock_t* lock) noexcept {
  *lock = 0;
  loomkit::schedule_point();
  return 0;
}

}  // extern "C"
