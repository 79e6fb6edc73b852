// An intrusive queue of waiting threads, linked through Thread::next /
// Thread::prev: highest priority first, in arrival order within a priority
// (with every thread at one level, the usual case, a plain FIFO).
//
// All-zero bytes are a valid empty queue, so a queue can live inside a
// zero-initialised pthread_mutex_t or pthread_cond_t. A thread is in at most
// one queue at a time (the run queue, or the queue of what it waits for);
// Thread::queue names it, which makes membership checkable and removal O(1).
#pragma once

#include "core/thread.h"

namespace loomkit {

struct ThreadQueue {
  Thread* head;
  Thread* tail;

  bool empty() const { return head == nullptr; }

  // Behind every thread of the same or a higher priority.
  void push_back(Thread* t) {
    LOOMKIT_ASSERT(t->queue == nullptr);
    Thread* before = tail;
    while (LOOMKIT_UNLIKELY(before && before->priority < t->priority)) before = before->prev;
    t->prev = before;
    t->next = before ? before->next : head;
    if (t->next)
      t->next->prev = t;
    else
      tail = t;
    if (before)
      before->next = t;
    else
      head = t;
    t->queue = this;
  }

  Thread* pop_front() {
    Thread* t = head;
    if (t) {
      head = t->next;
      if (head)
        head->prev = nullptr;
      else
        tail = nullptr;
      t->queue = nullptr;
    }
    return t;
  }

  void remove(Thread* t) {
    LOOMKIT_ASSERT(t->queue == this);
    if (t->prev)
      t->prev->next = t->next;
    else
      head = t->next;
    if (t->next)
      t->next->prev = t->prev;
    else
      tail = t->prev;
    t->queue = nullptr;
  }

  // Puts t where its priority, which has just changed, places it.
  void reposition(Thread* t) {
    remove(t);
    push_back(t);
  }
};

}  // namespace loomkit
