// Mutexes: the calls that pick, from a mutex's words, the way it goes
// (mutex_plain, mutex_protocols or pshared_mutex), for those inside loomkit
// that lock and unlock one outside the exported calls.
#pragma once

#include <cstdint>

#include "posix/sync/mutex_layout.h"
#include "posix/sync/pshared_mutex.h"

namespace loomkit {

// Whether thread t (of this process) holds m, a mutex of any kind.
inline bool held_by(const Mutex* m, const Thread* t) {
  if (LOOMKIT_UNLIKELY(m->protocol & protocol_shared)) return shared_mutex_held(m, t);
  return m->owner == id_of(t);
}

// The operations without failpoints, for the condition variable. lock_mutex
// returns what pthread_mutex_lock would (0, or EOWNERDEAD with the mutex
// held, ENOTRECOVERABLE without it, ...).
int lock_mutex(Mutex* m, std::int64_t deadline);
int unlock_mutex(Mutex* m);

// At the end of thread t: each robust mutex it holds, private or shared,
// goes to its next locker, who is told EOWNERDEAD.
void abandon_held_mutexes(Thread* t);

}  // namespace loomkit
