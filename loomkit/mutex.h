// The mutex object, laid inside the host's pthread_mutex_t.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "thread_queue.h"

namespace loomkit {

// All-zero bytes (PTHREAD_MUTEX_INITIALIZER) are a free mutex of the normal
// kind. `kind` sits where the host's static initialisers put theirs, so
// PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP and
// PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP give those kinds too.
struct Mutex {
  Thread* owner;        // null when free
  std::uint32_t depth;  // extra locks by the owner of a recursive mutex
  std::uint32_t unused1;
  std::int32_t kind;    // PTHREAD_MUTEX_NORMAL, _RECURSIVE or _ERRORCHECK
  std::int32_t unused2;
  ThreadQueue waiters;  // FIFO; an unlock hands the mutex to the first
};

static_assert(sizeof(Mutex) <= sizeof(pthread_mutex_t));
static_assert(alignof(Mutex) <= alignof(pthread_mutex_t));
static_assert(offsetof(Mutex, kind) == 16, "where the host's initialisers put the kind");

inline Mutex* as_mutex(pthread_mutex_t* m) { return reinterpret_cast<Mutex*>(m); }

// The operations without failpoints, for the condition variable.
int lock_mutex(Mutex* m, std::int64_t deadline);
int unlock_mutex(Mutex* m);

}  // namespace loomkit
