// Looks at the words of process-shared objects, where the kernel cannot
// wake this process's waiters itself (the ppoll back end, or a ring without
// futex waits): one watcher for the whole process, which hands each change
// to the object's waiters in their queue's order. See shared_looks.cpp.
#pragma once

#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// A waiter's entry, on its stack while it waits.
struct SharedLook {
  Thread* thread = nullptr;
  const void* object = nullptr;         // what it is parked on (address_waits.h)
  const std::uint32_t* word = nullptr;  // it waits while this holds `expected`
  std::uint32_t expected = 0;
  SharedLook* prev = nullptr;
  SharedLook* next = nullptr;
};

// Around the waiter's park: from before it parks until its park returns.
void start_looking(SharedLook& look);
void stop_looking(SharedLook& look);

// For the I/O engine (engine.cpp), whose idle wait and ticks serve the
// looks: whether any waiter is looked for; when the next look is due (the
// idle wait ends by then); whether a change is waiting to be handed on,
// which the next switch does.
bool words_watched();
std::int64_t next_look();
bool change_to_hand_on();

// Wakes, for each object whose word no longer holds what a waiter expects,
// the first such waiter in the object's queue, unless one it woke (or a
// wake of this process) has not yet run: then it is left for the next look.
void look_at_words();

// In a fork's child: the waiters are the parent's.
void forget_looks_after_fork();

}  // namespace loomkit
