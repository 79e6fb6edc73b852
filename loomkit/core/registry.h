// Control blocks and the handles that name them.
//
// A pthread_t is (generation << 32 | slot + 1). A slot's generation changes
// each time its control block is recycled, so a stale or made-up handle is
// told apart from a live one (ESRCH) instead of being followed as a pointer.
// The low half is never 0 and differs between live threads, as a host's
// handle (an address) does for a program that keeps only that half.
// Control blocks are allocated in chunks and never returned to the system;
// a freed one goes on a LIFO free list, so creation costs no allocation once
// the pool is warm.
#pragma once

#include <pthread.h>

#include "core/thread.h"

namespace loomkit {

// The initial thread: slot 0, on the process stack.
extern Thread initial_thread;

// A new control block in state `ready`, or null when the limit
// (LOOMKIT_MAX_THREADS) is reached or memory runs out.
Thread* allocate_thread();
void free_thread(Thread* t);

// The live (not free) thread a handle names, or null.
Thread* find_thread(pthread_t handle);

inline pthread_t handle_of(const Thread* t) { return id_of(t); }

// Calls f(thread) for every thread in use.
template <typename F>
void for_each_thread(F f);

Thread* thread_at(std::uint32_t index);
std::uint32_t slot_count();

template <typename F>
void for_each_thread(F f) {
  for (std::uint32_t i = 0, n = slot_count(); i < n; ++i)
    if (Thread* t = thread_at(i); t && t->state != ThreadState::free) f(t);
}

}  // namespace loomkit
