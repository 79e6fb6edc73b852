// Mutexes with no protocol and private to the process: the default,
// normal, error-checking, recursive and adaptive kinds. See mutex_plain.cpp.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

#include "posix/sync/mutex_layout.h"
#include "posix/sync/mutex_owner.h"

namespace loomkit {

// What pthread_mutex_lock (deadline: no_deadline), _trylock, _clocklock and
// _unlock do for one (Mutex::protocol 0).
int lock_plain_mutex(Mutex* m, std::int64_t deadline);
int clocklock_plain_mutex(Mutex* m, clockid_t clock, const timespec* at);
int unlock_plain_mutex(Mutex* m);

// Inline: a busy trylock is a loop's test.
inline int trylock_plain_mutex(Mutex* m) {
  if (m->owner == 0) {
    m->owner = id_of(current);
    return 0;
  }
  if (m->owner == id_of(current) && m->kind == kind_recursive) return relock_by_owner(m);
  return EBUSY;
}

}  // namespace loomkit
