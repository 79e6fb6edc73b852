// Read-write locks. Readers share the lock while no writer holds it (a
// reader never waits behind a queued writer, so a thread may take read locks
// recursively); writers hold it alone. Waiters queue in arrival order, and an
// unlock hands the lock over directly: to the first waiting writer, or to
// every waiting reader. The writer-preferring kind
// (PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) differs: a new reader waits
// behind a waiting writer, and an unlock hands over to a waiting writer
// first. While its readers hold it and a writer waits, `writer` holds a mark
// that no thread's id is, so that the reader's fast path needs no test of its
// own.

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/export.h"
#include "base/time_util.h"
#include "core/scheduler.h"
#include "posix/libc/internal_calls.h"
#include "posix/sync/process_shared.h"
#include "posix/sync/pshared_objects.h"

using namespace loomkit;

namespace {

// All-zero bytes (PTHREAD_RWLOCK_INITIALIZER) are a free lock.
struct RwLock {
  ThreadId writer;  // 0: no writer
  std::uint32_t readers;
  std::uint32_t unused;
  ThreadQueue waiters;  // wait_kind tells readers from writers
  std::int32_t shared;  // a process-shared one: pshared_rwlock.cpp
  std::uint32_t unused_too[3];
  std::uint32_t kind;  // PTHREAD_RWLOCK_PREFER_*
};
static_assert(sizeof(RwLock) <= sizeof(pthread_rwlock_t));
static_assert(offsetof(RwLock, shared) == rwlock_shared_offset);
static_assert(offsetof(RwLock, kind) == 48, "where the host's initialisers put the kind");
static_assert(alignof(RwLock) <= alignof(pthread_rwlock_t));

RwLock* as_rwlock(pthread_rwlock_t* l) { return reinterpret_cast<RwLock*>(l); }

// The attribute object: its whole state, written by init.
struct RwLockAttr {
  std::int32_t kind;
  std::int32_t shared;
};
static_assert(sizeof(RwLockAttr) <= sizeof(pthread_rwlockattr_t));
static_assert(alignof(RwLockAttr) <= alignof(pthread_rwlockattr_t));

RwLockAttr* as_attr(pthread_rwlockattr_t* a) { return reinterpret_cast<RwLockAttr*>(a); }
const RwLockAttr* as_attr(const pthread_rwlockattr_t* a) { return reinterpret_cast<const RwLockAttr*>(a); }

bool is_shared(pthread_rwlock_t* l) { return LOOMKIT_UNLIKELY(as_rwlock(l)->shared); }

// Bytes no init made (a lock never initialised, or written over) show in
// the shared field; checked only once it is nonzero, off the fast paths.
bool malformed(pthread_rwlock_t* l) { return as_rwlock(l)->shared != shared_object; }

Thread* first_waiting_writer(const RwLock* l) {
  for (Thread* t = l->waiters.head; t; t = t->next) {
    if (t->wait_kind == WaitKind::write_lock) return t;
  }
  return nullptr;
}

bool prefers_writers(const RwLock* l) { return l->kind == PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP; }

// RwLock::writer of a writer-preferring lock that readers hold while a
// writer waits: a thread's id never has a zero low word (thread.h).
constexpr ThreadId writer_waits = ~ThreadId{0} << 32;

void hand_over(RwLock* l);

// A signal's handler does not end a wait for the lock: it starts again.
int read_lock(RwLock* l, std::int64_t deadline) {
  if (is_shared(reinterpret_cast<pthread_rwlock_t*>(l))) {
    // The host's answer for such bytes: its reader count looks full.
    if (malformed(reinterpret_cast<pthread_rwlock_t*>(l))) return EAGAIN;
    return shared_rwlock_read(reinterpret_cast<pthread_rwlock_t*>(l), deadline, false);
  }
  for (;;) {
    if (l->writer == id_of(current)) return EDEADLK;
    if (!l->writer) {
      if (l->readers == UINT32_MAX) return EAGAIN;
      ++l->readers;
      return 0;
    }
    if (deadline != no_deadline && deadline <= monotonic_ns()) return ETIMEDOUT;
    Wake w = park(&l->waiters, WaitKind::read_lock, l, deadline);
    if (w != Wake::signal) return w == Wake::unparked ? 0 : ETIMEDOUT;
  }
}

bool take_for_writing(RwLock* l) {
  if (l->writer || l->readers) return false;
  l->writer = id_of(current);
  return true;
}

// Out of line, so that the uncontended write lock keeps its few registers.
[[gnu::noinline]] int wait_to_write(RwLock* l, std::int64_t deadline) {
  do {
    if (deadline != no_deadline && deadline <= monotonic_ns()) {
      // Readers queued behind the last waiting writer may go in now.
      if (l->writer == writer_waits && !first_waiting_writer(l)) {
        l->writer = 0;
        hand_over(l);
      }
      return ETIMEDOUT;
    }
    if (!l->writer && prefers_writers(l)) l->writer = writer_waits;
    if (park(&l->waiters, WaitKind::write_lock, l, deadline) == Wake::unparked) return 0;
  } while (!take_for_writing(l));
  return 0;
}

int write_lock(RwLock* l, std::int64_t deadline) {
  if (is_shared(reinterpret_cast<pthread_rwlock_t*>(l))) {
    if (malformed(reinterpret_cast<pthread_rwlock_t*>(l))) return EINVAL;
    return shared_rwlock_write(reinterpret_cast<pthread_rwlock_t*>(l), deadline, false);
  }
  if (l->writer == id_of(current)) return EDEADLK;
  if (take_for_writing(l)) return 0;
  return wait_to_write(l, deadline);
}

void hand_over(RwLock* l) {
  Thread* first = l->waiters.head;
  if (!first) return;
  if (prefers_writers(l)) {
    if (Thread* writer = first_waiting_writer(l)) {
      if (l->readers) return;
      l->waiters.remove(writer);
      l->writer = id_of(writer);
      unpark(writer);
      return;
    }
  }
  if (first->wait_kind == WaitKind::write_lock) {
    if (l->readers) return;
    Thread* writer = l->waiters.pop_front();
    l->writer = id_of(writer);
    unpark(writer);
    return;
  }
  for (Thread* t = l->waiters.head; t;) {
    Thread* next = t->next;
    if (t->wait_kind == WaitKind::read_lock) {
      l->waiters.remove(t);
      ++l->readers;
      unpark(t);
    }
    t = next;
  }
}

int timed(int (*lock)(RwLock*, std::int64_t), pthread_rwlock_t* l, clockid_t clock,
          const timespec* at) {
  if (!usable_clock(clock)) return EINVAL;
  if (!valid_timespec(at)) return EINVAL;
  schedule_point();
  return lock(as_rwlock(l), deadline_from_absolute(clock, *at));
}

}  // namespace

extern "C" {

LOOMKIT_EXPORT int pthread_rwlockattr_init(pthread_rwlockattr_t* attr) noexcept {
  *as_attr(attr) = RwLockAttr{PTHREAD_RWLOCK_PREFER_READER_NP, PTHREAD_PROCESS_PRIVATE};
  return 0;
}

LOOMKIT_EXPORT int pthread_rwlockattr_destroy(pthread_rwlockattr_t*) noexcept { return 0; }

LOOMKIT_EXPORT int pthread_rwlockattr_setpshared(pthread_rwlockattr_t* attr, int shared) noexcept {
  if (int r = check_pshared(shared)) return r;
  as_attr(attr)->shared = shared;
  return 0;
}

// Only PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP keeps new readers out
// while a writer waits; PTHREAD_RWLOCK_PREFER_WRITER_NP lets them in (so a
// thread may take read locks recursively), as on the host.
LOOMKIT_EXPORT int pthread_rwlockattr_setkind_np(pthread_rwlockattr_t* attr, int kind) noexcept {
  switch (kind) {
    case PTHREAD_RWLOCK_PREFER_READER_NP:
    case PTHREAD_RWLOCK_PREFER_WRITER_NP:
    case PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP:
      as_attr(attr)->kind = kind;
      return 0;
    default:
      return EINVAL;
  }
}

LOOMKIT_EXPORT int pthread_rwlockattr_getkind_np(const pthread_rwlockattr_t* attr, int* kind) noexcept {
  *kind = as_attr(attr)->kind;
  return 0;
}

LOOMKIT_EXPORT int pthread_rwlockattr_getpshared(const pthread_rwlockattr_t* attr, int* shared) noexcept {
  *shared = as_attr(attr)->shared;
  return 0;
}

LOOMKIT_EXPORT int pthread_rwlock_init(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr) noexcept {
  if (attr && as_attr(attr)->shared == PTHREAD_PROCESS_SHARED) {
    init_shared_rwlock(lock);
    return 0;
  }
  *as_rwlock(lock) = RwLock{};
  if (attr) as_rwlock(lock)->kind = static_cast<std::uint32_t>(as_attr(attr)->kind);
  return 0;
}

LOOMKIT_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t* lock) noexcept {
  if (is_shared(lock)) return shared_rwlock_destroy(lock);
  RwLock* l = as_rwlock(lock);
  return l->writer || l->readers || !l->waiters.empty() ? EBUSY : 0;
}

LOOMKIT_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  schedule_point();
  return read_lock(as_rwlock(lock), no_deadline);
}

LOOMKIT_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  schedule_point();
  return write_lock(as_rwlock(lock), no_deadline);
}

LOOMKIT_EXPORT int pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) noexcept {
  schedule_point();
  if (is_shared(lock)) return malformed(lock) ? EBUSY : shared_rwlock_read(lock, no_deadline, true);
  RwLock* l = as_rwlock(lock);
  if (l->writer) return EBUSY;
  return read_lock(l, no_deadline);
}

LOOMKIT_EXPORT int pthread_rwlock_trywrlock(pthread_rwlock_t* lock) noexcept {
  schedule_point();
  if (is_shared(lock)) return malformed(lock) ? EBUSY : shared_rwlock_write(lock, no_deadline, true);
  RwLock* l = as_rwlock(lock);
  if (l->writer || l->readers) return EBUSY;  // its own writer included
  return write_lock(l, no_deadline);
}

LOOMKIT_EXPORT int pthread_rwlock_timedrdlock(pthread_rwlock_t* lock, const struct timespec* at) noexcept {
  return timed(read_lock, lock, CLOCK_REALTIME, at);
}

LOOMKIT_EXPORT int pthread_rwlock_timedwrlock(pthread_rwlock_t* lock, const struct timespec* at) noexcept {
  return timed(write_lock, lock, CLOCK_REALTIME, at);
}

LOOMKIT_EXPORT int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock,
                                              const struct timespec* at) noexcept {
  return timed(read_lock, lock, clock, at);
}

LOOMKIT_EXPORT int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock,
                                              const struct timespec* at) noexcept {
  return timed(write_lock, lock, clock, at);
}

LOOMKIT_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t* lock) noexcept {
  if (is_shared(lock)) {
    if (malformed(lock)) return EINVAL;
    int r = shared_rwlock_unlock(lock);
    safe_point();
    return r;
  }
  RwLock* l = as_rwlock(lock);
  if (!l->writer) {
    if (!l->readers) return EPERM;
    --l->readers;
  } else if (l->writer == id_of(current)) {
    l->writer = 0;
  } else if (l->writer == writer_waits && l->readers) {
    --l->readers;  // the last reader's unlock hands over to the writer
  } else {
    return EPERM;
  }
  if (!l->waiters.empty()) hand_over(l);
  safe_point();
  return 0;
}

}  // extern "C"

LOOMKIT_DEFINE_INTERNAL(pthread_rwlock_init);
LOOMKIT_DEFINE_INTERNAL(pthread_rwlock_destroy);
LOOMKIT_DEFINE_INTERNAL(pthread_rwlock_rdlock);
LOOMKIT_DEFINE_INTERNAL(pthread_rwlock_wrlock);
LOOMKIT_DEFINE_INTERNAL(pthread_rwlock_tryrdlock);
LOOMKIT_DEFINE_INTERNAL(pthread_rwlock_trywrlock);
LOOMKIT_DEFINE_INTERNAL(pthread_rwlock_unlock);
