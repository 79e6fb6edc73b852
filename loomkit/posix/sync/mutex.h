// The mutex object, laid inside the host's pthread_mutex_t.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/thread.h"
#include "core/thread_queue.h"

namespace loomkit {

// Mutex::kind. The host's type numbers where its static initialisers put
// them, so PTHREAD_MUTEX_INITIALIZER (all zero),
// PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
// and PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP give those kinds; plus one of
// loomkit's own for PTHREAD_MUTEX_NORMAL chosen explicitly, which the host
// numbers like the default type.
inline constexpr int kind_default = PTHREAD_MUTEX_DEFAULT;      // checks its owner
inline constexpr int kind_recursive = PTHREAD_MUTEX_RECURSIVE;  // counts the owner's locks
inline constexpr int kind_errorcheck = PTHREAD_MUTEX_ERRORCHECK;
inline constexpr int kind_adaptive = PTHREAD_MUTEX_ADAPTIVE_NP;  // as the default
inline constexpr int kind_normal = 0x100;  // no checks: a relock by the owner deadlocks
static_assert(kind_default == 0 && kind_recursive == 1 && kind_errorcheck == 2 && kind_adaptive == 3);

// Whether a relock by the owner, or an unlock by another thread, is refused.
inline bool checks_owner(int kind) { return kind != kind_normal; }

// All-zero bytes (PTHREAD_MUTEX_INITIALIZER) are a free mutex of the default
// kind.
struct Mutex {
  // 0: free. Otherwise the holder's ThreadId, or (only with a protocol) one
  // of the states below 2^32 of mutex_protocols.h.
  ThreadId owner;
  std::uint32_t depth;     // extra locks by the owner of a recursive mutex
  std::uint32_t protocol;  // 0: none; else robust / inherit / protect and a ceiling
  std::int32_t kind;
  std::int32_t unused;
  ThreadQueue waiters;  // by priority, then arrival; an unlock hands the mutex to the first
};

static_assert(sizeof(Mutex) <= sizeof(pthread_mutex_t));
static_assert(alignof(Mutex) <= alignof(pthread_mutex_t));
static_assert(offsetof(Mutex, kind) == 16, "where the host's initialisers put the kind");
static_assert(offsetof(Mutex, protocol) == offsetof(Mutex, depth) + 4);

inline Mutex* as_mutex(pthread_mutex_t* m) { return reinterpret_cast<Mutex*>(m); }

// Mutex::protocol bit of a process-shared mutex (pshared_mutex.h), whose
// other fields mean something else.
inline constexpr std::uint32_t protocol_shared = 16;

// Whether thread t (of this process) holds m, a mutex of any kind.
bool shared_mutex_held(const Mutex* m, const Thread* t);
inline bool held_by(const Mutex* m, const Thread* t) {
  if (LOOMKIT_UNLIKELY(m->protocol & protocol_shared)) return shared_mutex_held(m, t);
  return m->owner == id_of(t);
}

// True for a mutex held once, with no protocol: what the fast unlock may
// release with a store. Depth and protocol are read as one word.
inline bool held_once_plainly(const Mutex* m) {
  std::uint64_t both;
  std::memcpy(&both, &m->depth, sizeof both);
  return both == 0;
}

// The attribute object: one int on this host. All-zero bytes, and an object
// never initialised (no `initialised` bit), make a default mutex.
struct MutexAttr {
  std::uint32_t type : 8;           // what pthread_mutexattr_gettype reads
  std::uint32_t initialised : 1;    // made by pthread_mutexattr_init
  std::uint32_t normal_chosen : 1;  // PTHREAD_MUTEX_NORMAL set: kind_normal
  std::uint32_t robust : 1;         // PTHREAD_MUTEX_ROBUST
  std::uint32_t protocol : 2;       // PTHREAD_PRIO_NONE, _INHERIT or _PROTECT
  std::uint32_t ceiling : 7;        // for _PROTECT; 0: never set
  std::uint32_t shared : 1;         // PTHREAD_PROCESS_SHARED
};
static_assert(sizeof(MutexAttr) <= sizeof(pthread_mutexattr_t));
static_assert(alignof(MutexAttr) <= alignof(pthread_mutexattr_t));

inline MutexAttr* as_attr(pthread_mutexattr_t* a) { return reinterpret_cast<MutexAttr*>(a); }
inline const MutexAttr* as_attr(const pthread_mutexattr_t* a) {
  return reinterpret_cast<const MutexAttr*>(a);
}

// The operations without failpoints, for the condition variable. lock_mutex
// returns what pthread_mutex_lock would (0, or EOWNERDEAD with the mutex
// held, ENOTRECOVERABLE without it, ...).
int lock_mutex(Mutex* m, std::int64_t deadline);
int unlock_mutex(Mutex* m);

// The kind's answer to a relock by the owner: EDEADLK, or for a recursive
// mutex 0 (counted) or EAGAIN (at its limit). -1 for the normal kind, which
// waits for itself.
int relock_by_owner(Mutex* m);

}  // namespace loomkit
