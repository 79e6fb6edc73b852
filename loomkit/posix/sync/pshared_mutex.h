// Process-shared mutexes (PTHREAD_PROCESS_SHARED): every kind, robust ones
// included, between processes that map the same memory. See
// pshared_mutex.cpp.
#pragma once

#include <linux/futex.h>

#include <cstddef>
#include <cstdint>

#include "posix/sync/mutex_layout.h"

namespace loomkit {

// Laid over the host's pthread_mutex_t, as Mutex is; the fields the fast
// paths of mutex.cpp read keep their places and make every call take the
// slow path, which sends it here.
struct SharedMutex {
  ThreadId marker;         // Mutex::owner: always owner_none, never 0 nor a thread
  std::uint32_t depth;     // extra locks by the holder of a recursive mutex
  std::uint32_t protocol;  // protocol_shared, robust, inconsistent, unrecoverable
  std::int32_t kind;
  // The lock word: 0 when free; else the kernel thread id of the holding
  // process (FUTEX_TID_MASK), FUTEX_WAITERS while others may wait, and
  // FUTEX_OWNER_DIED once the kernel or loomkit has taken it from a holder
  // that ended: the kernel's own format for robust futexes.
  std::uint32_t word;
  // The holding thread, within the process the word names; 0 when free.
  ThreadId holder;
  // The holding process's link of its robust list (robust mutexes only):
  // an address in that process, followed by nobody else.
  robust_list link;
};
static_assert(sizeof(SharedMutex) <= sizeof(pthread_mutex_t));
static_assert(offsetof(SharedMutex, marker) == offsetof(Mutex, owner));
static_assert(offsetof(SharedMutex, depth) == offsetof(Mutex, depth));
static_assert(offsetof(SharedMutex, protocol) == offsetof(Mutex, protocol));
static_assert(offsetof(SharedMutex, kind) == offsetof(Mutex, kind));
static_assert(offsetof(SharedMutex, holder) == offsetof(Mutex, waiters),
              "a held one has waiters to pthread_mutex_destroy's eyes: EBUSY");

// pthread_mutex_init with PTHREAD_PROCESS_SHARED attributes.
int init_shared_mutex(Mutex* m, const MutexAttr& a);
// What pthread_mutex_lock and _trylock (try_only), _unlock, _clocklock and
// _consistent do for one (Mutex::protocol has protocol_shared).
int lock_shared_mutex(Mutex* m, std::int64_t deadline, bool try_only);
int unlock_shared_mutex(Mutex* m);
int clocklock_shared_mutex(Mutex* m, clockid_t clock, const timespec* at);
int make_shared_mutex_consistent(Mutex* m);
// Whether thread t (of this process) holds m.
bool shared_mutex_held(const Mutex* m, const Thread* t);

// At the end of thread t: each robust shared mutex it holds goes to its
// next locker with EOWNERDEAD, as the kernel does for a process that ends.
void abandon_shared_mutexes(Thread* t);

// In a fork's child: no robust mutex is held, none registered.
void forget_robust_list_after_fork();

}  // namespace loomkit
