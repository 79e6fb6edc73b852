// Barriers: the last of `count` threads to arrive wakes the others.

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/export.h"
#include "core/scheduler.h"
#include "posix/sync/process_shared.h"
#include "posix/sync/pshared_objects.h"

using namespace loomkit;

namespace {

struct Barrier {
  ThreadQueue waiters;
  std::uint32_t count;
  std::uint32_t arrived;
  std::uint32_t round;  // completed cycles: a waiter woken by a signal waits on until it moves
  std::int32_t shared;  // a process-shared one: pshared_barrier.cpp
};
static_assert(sizeof(Barrier) <= sizeof(pthread_barrier_t));
static_assert(offsetof(Barrier, shared) == barrier_shared_offset);
static_assert(alignof(Barrier) <= alignof(pthread_barrier_t));

Barrier* as_barrier(pthread_barrier_t* b) { return reinterpret_cast<Barrier*>(b); }

}  // namespace

extern "C" {

// pthread_barrierattr_t is an int on this host: the pshared setting, the
// attribute's whole state.
static_assert(sizeof(pthread_barrierattr_t) >= sizeof(int));

LOOMKIT_EXPORT int pthread_barrierattr_init(pthread_barrierattr_t* attr) noexcept {
  *reinterpret_cast<int*>(attr) = PTHREAD_PROCESS_PRIVATE;
  return 0;
}

LOOMKIT_EXPORT int pthread_barrierattr_destroy(pthread_barrierattr_t*) noexcept { return 0; }

LOOMKIT_EXPORT int pthread_barrierattr_setpshared(pthread_barrierattr_t* attr, int shared) noexcept {
  if (int r = check_pshared(shared)) return r;
  *reinterpret_cast<int*>(attr) = shared;
  return 0;
}

LOOMKIT_EXPORT int pthread_barrierattr_getpshared(const pthread_barrierattr_t* attr, int* shared) noexcept {
  *shared = *reinterpret_cast<const int*>(attr);
  return 0;
}

LOOMKIT_EXPORT int pthread_barrier_init(pthread_barrier_t* barrier, const pthread_barrierattr_t* attr,
                                        unsigned count) noexcept {
  if (count == 0) return EINVAL;
  if (attr && *reinterpret_cast<const int*>(attr) == PTHREAD_PROCESS_SHARED) {
    init_shared_barrier(barrier, count);
    return 0;
  }
  *as_barrier(barrier) = Barrier{{}, count, 0, 0, 0};
  return 0;
}

LOOMKIT_EXPORT int pthread_barrier_destroy(pthread_barrier_t* barrier) noexcept {
  if (as_barrier(barrier)->shared) return shared_barrier_destroy(barrier);
  return as_barrier(barrier)->waiters.empty() ? 0 : EBUSY;
}

LOOMKIT_EXPORT int pthread_barrier_wait(pthread_barrier_t* barrier) noexcept {
  schedule_point();
  Barrier* b = as_barrier(barrier);
  if (LOOMKIT_UNLIKELY(b->shared)) {
    int r = shared_barrier_wait(barrier);
    safe_point();
    return r;
  }
  if (++b->arrived < b->count) {
    // Released when unparked (nothing else unparks a barrier's waiter), even
    // if the serial thread has made the barrier again since; after a
    // handler it waits on unless the round moved.
    std::uint32_t round = b->round;
    while (park(&b->waiters, WaitKind::barrier, b) == Wake::signal && b->round == round) {
    }
    return 0;
  }
  b->arrived = 0;
  ++b->round;
  while (Thread* t = b->waiters.pop_front()) unpark(t);
  safe_point();  // a waiter that outranks us runs first
  return PTHREAD_BARRIER_SERIAL_THREAD;
}

}  // extern "C"
