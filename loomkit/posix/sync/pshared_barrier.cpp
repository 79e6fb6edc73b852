// Process-shared barriers. Each arrival counts itself; the last of `count`
// starts the next round (the count back to 0) and advances the generation,
// which every other arrival of the round waits on.

#include <cerrno>

#include "core/scheduler.h"
#include "posix/sync/pshared_objects.h"
#include "services/pshared_wait.h"

namespace loomkit {

namespace {

struct SharedBarrier {
  std::uint32_t count;
  std::uint32_t arrived;     // in the current round
  std::uint32_t generation;  // advanced when a round completes
  std::uint32_t waiters;     // threads waiting, in every process
  std::uint32_t unused[3];
  std::int32_t shared;
};
static_assert(sizeof(SharedBarrier) <= sizeof(pthread_barrier_t));
static_assert(offsetof(SharedBarrier, shared) == barrier_shared_offset);

SharedBarrier* as_shared(pthread_barrier_t* b) { return reinterpret_cast<SharedBarrier*>(b); }

}  // namespace

void init_shared_barrier(pthread_barrier_t* barrier, unsigned count) {
  SharedBarrier* b = as_shared(barrier);
  *b = SharedBarrier{};
  b->count = count;
  b->shared = shared_object;
}

int shared_barrier_wait(pthread_barrier_t* barrier) {
  SharedBarrier* b = as_shared(barrier);
  std::uint32_t round = load(b->generation);
  if (__atomic_add_fetch(&b->arrived, 1u, __ATOMIC_SEQ_CST) == b->count) {
    // Nobody can arrive for the next round before the generation moves.
    store(b->arrived, 0u);
    __atomic_add_fetch(&b->generation, 1u, __ATOMIC_SEQ_CST);
    shared_wake(b, &b->generation, all_waiters, load(b->waiters));
    return PTHREAD_BARRIER_SERIAL_THREAD;
  }
  __atomic_add_fetch(&b->waiters, 1u, __ATOMIC_SEQ_CST);
  // A signal's handler does not end the wait: it goes on until the round ends.
  while (load(b->generation) == round) shared_wait(b, &b->generation, round, no_deadline, WaitKind::barrier);
  __atomic_sub_fetch(&b->waiters, 1u, __ATOMIC_SEQ_CST);
  return 0;
}

int shared_barrier_destroy(pthread_barrier_t* barrier) {
  SharedBarrier* b = as_shared(barrier);
  return load(b->waiters) || load(b->arrived) ? EBUSY : 0;
}

}  // namespace loomkit
