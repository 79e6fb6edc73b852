// Process-shared read-write locks. One word holds the state: the writer
// bit, or the number of readers. As with private ones, readers share the
// lock while no writer holds it, even while a writer waits. A thread that
// must wait reads the sequence number, counts itself among the waiters,
// looks at the state once more and waits while the number is unchanged;
// every unlock that may let a waiter in advances the number and wakes all
// the waiters, who try again.

#include <cerrno>

#include "base/time_util.h"
#include "core/scheduler.h"
#include "posix/sync/pshared_objects.h"
#include "services/pshared_wait.h"

namespace loomkit {

namespace {

struct SharedRwLock {
  std::uint32_t state;     // writer_bit, or the readers
  std::uint32_t sequence;  // advanced by every unlock that may let a waiter in
  std::uint32_t waiters;   // threads waiting, in every process
  std::uint32_t writer_process;  // the writer's process (kernel thread id)
  ThreadId writer;               // and thread in it; 0 without a writer
  std::uint64_t unused;
  std::int32_t shared;
};
static_assert(sizeof(SharedRwLock) <= sizeof(pthread_rwlock_t));
static_assert(offsetof(SharedRwLock, shared) == rwlock_shared_offset);

constexpr std::uint32_t writer_bit = 1u << 31;
constexpr std::uint32_t readers_max = writer_bit - 1;

SharedRwLock* as_shared(pthread_rwlock_t* l) { return reinterpret_cast<SharedRwLock*>(l); }

bool written_by_me(const SharedRwLock* l) {
  return (load(l->state) & writer_bit) && load(l->writer_process) == process_tid() &&
         load(l->writer) == id_of(current);
}

// Waits for the state to change from one that keeps this thread out.
bool wait_for_change(SharedRwLock* l, std::uint32_t keeps_out, std::int64_t deadline, WaitKind kind) {
  std::uint32_t seen = load(l->sequence);
  __atomic_add_fetch(&l->waiters, 1u, __ATOMIC_SEQ_CST);
  // A signal's handler does not end the wait: the caller tries again.
  bool in_time = true;
  if (load(l->state) == keeps_out)
    in_time = shared_wait(l, &l->sequence, seen, deadline, kind) != Wake::deadline;
  __atomic_sub_fetch(&l->waiters, 1u, __ATOMIC_SEQ_CST);
  return in_time;
}

}  // namespace

void init_shared_rwlock(pthread_rwlock_t* lock) {
  SharedRwLock* l = as_shared(lock);
  *l = SharedRwLock{};
  l->shared = shared_object;
}

int shared_rwlock_read(pthread_rwlock_t* lock, std::int64_t deadline, bool try_only) {
  SharedRwLock* l = as_shared(lock);
  if (written_by_me(l)) return try_only ? EBUSY : EDEADLK;
  for (;;) {
    std::uint32_t s = load(l->state);
    if (!(s & writer_bit)) {
      if (s == readers_max) return EAGAIN;
      if (compare_swap(l->state, s, s + 1)) return 0;
      continue;
    }
    if (try_only) return EBUSY;
    if (!wait_for_change(l, s, deadline, WaitKind::read_lock)) return ETIMEDOUT;
  }
}

int shared_rwlock_write(pthread_rwlock_t* lock, std::int64_t deadline, bool try_only) {
  SharedRwLock* l = as_shared(lock);
  if (written_by_me(l)) return try_only ? EBUSY : EDEADLK;
  for (;;) {
    std::uint32_t s = 0;
    if (compare_swap(l->state, s, writer_bit)) {
      store(l->writer_process, process_tid());
      store(l->writer, id_of(current));
      return 0;
    }
    if (try_only) return EBUSY;
    if (!wait_for_change(l, s, deadline, WaitKind::write_lock)) return ETIMEDOUT;
  }
}

int shared_rwlock_unlock(pthread_rwlock_t* lock) {
  SharedRwLock* l = as_shared(lock);
  for (;;) {
    std::uint32_t s = load(l->state);
    if (s & writer_bit) {
      if (!written_by_me(l)) return EPERM;
      store(l->writer, ThreadId{0});
      store(l->writer_process, 0u);
      store(l->state, 0u);
      break;
    }
    if (s == 0) return EPERM;
    if (compare_swap(l->state, s, s - 1)) {
      if (s > 1) return 0;  // readers remain: nobody waiting can get in
      break;
    }
  }
  __atomic_add_fetch(&l->sequence, 1u, __ATOMIC_SEQ_CST);
  shared_wake(l, &l->sequence, all_waiters, load(l->waiters));
  return 0;
}

int shared_rwlock_destroy(pthread_rwlock_t* lock) {
  SharedRwLock* l = as_shared(lock);
  return load(l->state) || load(l->waiters) ? EBUSY : 0;
}

}  // namespace loomkit
