// Mutexes with a protocol: robust ones (the end of a holder is reported to
// the next locker), priority inheritance (PTHREAD_PRIO_INHERIT) and
// priority ceilings (PTHREAD_PRIO_PROTECT). See mutex_protocols.cpp.
#pragma once

#include <cstdint>

#include "core/priority.h"  // due_priority, inheriting_holder
#include "posix/sync/mutex.h"

namespace loomkit {

// Mutex::protocol: flags, and the ceiling in bits 8..15.
inline constexpr std::uint32_t protocol_robust = 1;
inline constexpr std::uint32_t protocol_inherit = 2;
inline constexpr std::uint32_t protocol_protect = 4;
// Robust: a holder ended with it; set until pthread_mutex_consistent.
inline constexpr std::uint32_t protocol_inconsistent = 8;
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

// The protocol word of a mutex made from these attributes; 0 for none.
std::uint32_t protocol_from(const MutexAttr& a);

// Locking and unlocking a mutex whose protocol word is not 0. try_only: as
// pthread_mutex_trylock.
int lock_with_protocol(Mutex* m, std::int64_t deadline, bool try_only);
int unlock_with_protocol(Mutex* m);

// At the end of thread t: each robust mutex it holds goes to its next locker
// (a waiter now, or whoever locks it next), who is told EOWNERDEAD. The
// others stay held by the ended thread for good.
void abandon_held_mutexes(Thread* t);

}  // namespace loomkit
