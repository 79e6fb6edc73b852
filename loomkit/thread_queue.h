// An intrusive FIFO of threads, linked through Thread::next / Thread::prev.
//
// All-zero bytes are a valid empty queue, so a queue can live inside a
// zero-initialised pthread_mutex_t or pthread_cond_t. A thread is in at most
// one queue at a time (the run queue, or the queue of what it waits for);
// Thread::queue names it, which makes membership checkable and removal O(1).
#pragma once

#include "thread.h"

namespace loomkit {

struct ThreadQueue {
  Thread* head;
  Thread* tail;

  bool empty() const { return head == nullptr; }

  void push_back(Thread* t) {
    LOOMKIT_ASSERT(t->queue == nullptr);
    t->next = nullptr;
    t->prev = tail;
    if (tail)
      tail->next = t;
    else
      head = t;
    tail = t;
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
};

}  // namespace loomkit
