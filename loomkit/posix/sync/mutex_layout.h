// The mutex object and its attribute object, laid inside the host's
// pthread_mutex_t and pthread_mutexattr_t, and what their words hold. Every
// way through a mutex (mutex_plain, mutex_protocols, pshared_mutex) reads
// the same fields, so a call can tell from them which way to take.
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
inline constexpr int kind_adaptive = PTHREAD_MUTEX_ADAPTIVE_NP;  // as the default, but a timed relock times out
inline constexpr int kind_normal = 0x100;  // no checks: a relock by the owner deadlocks
static_assert(kind_default == 0 && kind_recursive == 1 && kind_errorcheck == 2 && kind_adaptive == 3);

// All-zero bytes (PTHREAD_MUTEX_INITIALIZER) are a free mutex of the default
// kind.
struct Mutex {
  // 0: free. Otherwise the holder's ThreadId, or (only with a protocol) one
  // of the owner states below.
  ThreadId owner;
  std::uint32_t depth;     // extra locks by the owner of a recursive mutex
  std::uint32_t protocol;  // 0: none; else the flags below and a ceiling
  std::int32_t kind;
  std::int32_t unused;
  ThreadQueue waiters;  // by priority, then arrival; an unlock hands the mutex to the first
};

static_assert(sizeof(Mutex) <= sizeof(pthread_mutex_t));
static_assert(alignof(Mutex) <= alignof(pthread_mutex_t));
static_assert(offsetof(Mutex, kind) == 16, "where the host's initialisers put the kind");
static_assert(offsetof(Mutex, protocol) == offsetof(Mutex, depth) + 4);

inline Mutex* as_mutex(pthread_mutex_t* m) { return reinterpret_cast<Mutex*>(m); }

// Mutex::protocol. A plain mutex has none of these: 0.
inline constexpr std::uint32_t protocol_robust = 1;
inline constexpr std::uint32_t protocol_inherit = 2;  // PTHREAD_PRIO_INHERIT
inline constexpr std::uint32_t protocol_protect = 4;  // PTHREAD_PRIO_PROTECT
// Robust: a holder ended with it; set until pthread_mutex_consistent.
inline constexpr std::uint32_t protocol_inconsistent = 8;
// Process-shared (pshared_mutex.h), whose other fields mean something else.
inline constexpr std::uint32_t protocol_shared = 16;
// A shared one made unusable (robust, unlocked while inconsistent).
inline constexpr std::uint32_t protocol_unrecoverable = 32;
// The ceiling of a PTHREAD_PRIO_PROTECT one.
inline constexpr unsigned ceiling_shift = 8;
inline constexpr std::uint32_t ceiling_mask = 0xffu << ceiling_shift;

inline unsigned ceiling_of(const Mutex* m) { return (m->protocol & ceiling_mask) >> ceiling_shift; }

// Mutex::owner of a mutex with a protocol that no thread holds: never 0, so
// that the fast lock (a store into a zero owner) never takes such a mutex.
inline constexpr ThreadId owner_none = 1;
// Robust, and unlocked while inconsistent: unusable for good.
inline constexpr ThreadId owner_unrecoverable = 2;

// Whether owner names a thread (rather than a state of a free mutex).
inline bool names_thread(ThreadId owner) { return owner > owner_unrecoverable; }

// False for bytes no pthread_mutex_init nor static initialiser makes (a
// mutex never initialised, or written over): the slow paths answer EINVAL,
// as the host does.
inline bool well_formed(const Mutex* m) {
  constexpr std::uint32_t known = protocol_robust | protocol_inherit | protocol_protect |
                                  protocol_inconsistent | protocol_shared |
                                  protocol_unrecoverable | ceiling_mask;
  bool known_kind = (m->kind >= kind_default && m->kind <= kind_adaptive) || m->kind == kind_normal;
  return known_kind && !(m->protocol & ~known);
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

// The kind that initialised attributes make.
inline int kind_from(const MutexAttr& a) {
  return a.normal_chosen ? kind_normal : static_cast<int>(a.type);
}

}  // namespace loomkit
