// The run queue: a singly linked FIFO through Thread::next. Threads are only
// ever added at the back and taken from the front, so it needs none of a
// wait queue's back links, and a yield touches as little memory as it can.
// Membership is the thread's state: `ready` exactly while it is here.
#pragma once

#include "thread.h"

namespace loomkit {

struct RunQueue {
  Thread* head = nullptr;
  Thread* tail = nullptr;

  bool empty() const { return head == nullptr; }

  void push_back(Thread* t) {
    t->next = nullptr;
    if (tail)
      tail->next = t;
    else
      head = t;
    tail = t;
  }

  Thread* pop_front() {
    Thread* t = head;
    if (t) {
      head = t->next;
      if (!head) tail = nullptr;
    }
    return t;
  }
};

}  // namespace loomkit
