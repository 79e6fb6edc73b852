// Spin locks. With one processor a spinner can only wait for the holder to
// run again, so "spinning" is yielding until the lock is free. A yield runs
// only threads of the spinner's level or above; when only lower ones are
// ready (the holder may be one of them), the spinner stands aside until the
// next tick instead, so that they run: a spinner above its holder would
// otherwise spin for ever.
//
// A lock may be process-shared: its word changes with atomics, and a holder
// in another process runs on a processor of its own. A spinner of this
// process yields to this process's ready threads while it spins, and
// otherwise spins, coming to a safe point now and then so that sleepers
// and ticks are served.

#include <pthread.h>

#include <cerrno>

#include "base/export.h"
#include "core/scheduler.h"

extern "C" {

LOOMKIT_EXPORT int pthread_spin_init(pthread_spinlock_t* lock, int shared) noexcept {
  if (shared != PTHREAD_PROCESS_PRIVATE && shared != PTHREAD_PROCESS_SHARED) return EINVAL;
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  return 0;
}

LOOMKIT_EXPORT int pthread_spin_destroy(pthread_spinlock_t*) noexcept { return 0; }

LOOMKIT_EXPORT int pthread_spin_lock(pthread_spinlock_t* lock) noexcept {
  using namespace loomkit;
  schedule_point();
  while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE)) {
    while (__atomic_load_n(lock, __ATOMIC_RELAXED)) {
      if (run_queue.empty()) {
        // Only another process (or a sleeper of this one) can free it.
        __builtin_ia32_pause();
        safe_point();
      } else if (!schedule_chosen && run_queue.top() < current->priority) {
        // (A chosen schedule's yield may run any thread.)
        park(nullptr, WaitKind::sleep, const_cast<int*>(lock), monotonic_ns());
      } else {
        yield_current();
      }
    }
  }
  return 0;
}

LOOMKIT_EXPORT int pthread_spin_trylock(pthread_spinlock_t* lock) noexcept {
  loomkit::schedule_point();
  return __atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) ? EBUSY : 0;
}

LOOMKIT_EXPORT int pthread_spin_unlock(pthread_spinlock_t* lock) noexcept {
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  loomkit::schedule_point();
  return 0;
}

}  // extern "C"
