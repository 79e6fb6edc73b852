// Mutexes with a protocol: robust ones (the end of a holder is reported to
// the next locker), priority inheritance (PTHREAD_PRIO_INHERIT) and
// priority ceilings (PTHREAD_PRIO_PROTECT). See mutex_protocols.cpp.
#pragma once

#include <time.h>

#include <cstdint>

#include "core/priority.h"  // due_priority, inheriting_holder
#include "posix/sync/mutex_layout.h"

namespace loomkit {

// The protocol word of a mutex made from these attributes; 0 for none.
std::uint32_t protocol_from(const MutexAttr& a);

// What pthread_mutex_lock and _trylock (try_only), _clocklock, _unlock and
// _consistent do for a private mutex whose protocol word is not 0.
int lock_protocol_mutex(Mutex* m, std::int64_t deadline, bool try_only);
int clocklock_protocol_mutex(Mutex* m, clockid_t clock, const timespec* at);
int unlock_protocol_mutex(Mutex* m);
int make_protocol_mutex_consistent(Mutex* m);

// At the end of thread t: each robust mutex it holds goes to its next locker
// (a waiter now, or whoever locks it next), who is told EOWNERDEAD. The
// others stay held by the ended thread for good.
void abandon_protocol_mutexes(Thread* t);

}  // namespace loomkit
