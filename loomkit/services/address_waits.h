// Waits on an address: for objects that carry no wait queue of their own
// (a futex word; a process-shared object, whose memory other processes see,
// so that it can hold no pointer of this process's). One table of queues,
// hashed by address: waiters of different objects may share a queue, and a
// wake takes only those parked on its object.
#pragma once

#include "core/scheduler.h"
#include "core/thread_queue.h"

namespace loomkit {

// The queue a thread waiting on `object` parks in (park's `queue`, with
// `object` as its wait object).
ThreadQueue& address_queue(const void* object);

// Unparks, in queue order, up to `count` of the threads parked on `object`
// for which `also(t)` holds (a futex wake: the waiter's kind and bitset).
// Returns how many it unparked.
template <class Also>
long unpark_waiters_of(const void* object, long count, Also also) {
  ThreadQueue& q = address_queue(object);
  long woken = 0;
  for (Thread* t = q.head; t && woken < count;) {
    Thread* next = t->next;
    if (t->wait_object == object && also(t)) {
      q.remove(t);
      unpark(t);
      ++woken;
    }
    t = next;
  }
  return woken;
}

}  // namespace loomkit
