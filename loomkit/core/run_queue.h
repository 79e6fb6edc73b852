// The run queue: one FIFO of ready threads per priority level, and a bitmap
// of the levels that are not empty. The next thread to run is the first of
// the highest non-empty level: one or two bit scans, whatever the number of
// threads. While every thread is at level 0 (the usual case) it costs what
// a single FIFO costs, and a yield between two threads touches no bit at
// all (rotate).
//
// Lists are linked through Thread::next / Thread::prev (a ready thread is in
// no wait queue), so that a thread whose priority changes while it is ready
// can be taken out in constant time. The last thread's next is null; the
// first thread's prev means nothing. Membership is the thread's state:
// `ready` exactly while it is here. Thread::priority is the level it is
// queued at; change it only while the thread is out of the queue.
#pragma once

#include <cstdint>

#include "core/policy.h"
#include "core/thread.h"

namespace loomkit {

struct alignas(64) RunQueue {
  struct Level {
    Thread* head = nullptr;
    Thread* tail = nullptr;
  };
  static constexpr unsigned words = (priority_levels + 63) / 64;

  // False until some thread has had a level above 0, and never cleared:
  // until then every thread is at level 0 and yields take the shortest path
  // (no bit scan; level 0's list sits at a fixed address). Whoever gives a
  // thread its level tells the queue (note_level). A chosen schedule sets it
  // too, so that its yields take the general path (scheduler.cpp).
  bool levels_in_use = false;
  void note_level(unsigned p) {
    if (p) levels_in_use = true;
  }

  std::uint64_t occupied[words] = {};  // bit l % 64 of word l / 64: level l is not empty
  Level level[priority_levels];        // level 0 shares the flag's cache line

  bool empty() const {
    static_assert(words == 2);
    return (occupied[0] | occupied[1]) == 0;
  }

  // The highest level with a ready thread. Only when not empty().
  unsigned top() const {
    if (LOOMKIT_UNLIKELY(occupied[1])) return 127 - __builtin_clzll(occupied[1]);
    return 63 - __builtin_clzll(occupied[0]);
  }

  // Behind every ready thread of its level.
  void push_back(Thread* t) {
    Level& l = level[t->priority];
    t->next = nullptr;
    t->prev = l.tail;
    if (l.tail)
      l.tail->next = t;
    else
      l.head = t, mark(t->priority);
    l.tail = t;
  }

  // Ahead of every ready thread of its level (a thread that a higher one
  // preempted goes on first when the level's turn comes again).
  void push_front(Thread* t) {
    Level& l = level[t->priority];
    t->prev = nullptr;
    t->next = l.head;
    if (l.head)
      l.head->prev = t;
    else
      l.tail = t, mark(t->priority);
    l.head = t;
  }

  // The first thread of the highest level, or null.
  Thread* pop_front() {
    if (LOOMKIT_LIKELY(!levels_in_use)) {  // level 0 alone (note_level): no bit scan
      Thread* t = level[0].head;
      if (t) unlink(t, 0);
      return t;
    }
    if (empty()) return nullptr;
    unsigned p = top();
    Thread* t = level[p].head;
    unlink(t, p);
    return t;
  }

  // Takes the first thread of level p and puts `self` (at level p) behind
  // the others there, in one step: a yield to an equal. The level must hold
  // a thread.
  Thread* rotate(Thread* self, unsigned p) {
    Level& l = level[p];
    Thread* t = l.head;
    Thread* second = t->next;
    Thread* last = l.tail;
    self->next = nullptr;
    if (second) {
      l.head = second;  // its prev is left stale: a head's prev is never read
      self->prev = last;
      last->next = self;
      // Among many threads, the one that runs after t: its saved context and
      // TLS block lie on pages of their own, out of the caches; fetched while
      // t runs, they are there by its switch. And the one after it: its
      // control block. (Two threads take the other branch: no cost there.)
      __builtin_prefetch(second->context);
      __builtin_prefetch(second->tls);
      __builtin_prefetch(second->next);
    } else {
      l.head = self;
    }
    l.tail = self;
    return t;
  }

  void remove(Thread* t) { unlink(t, t->priority); }

 private:
  void mark(unsigned p) { occupied[p / 64] |= std::uint64_t{1} << (p % 64); }

  void unlink(Thread* t, unsigned p) {
    Level& l = level[p];
    if (l.head == t) {
      l.head = t->next;  // the new head's prev may stay as it is
      if (l.tail == t) l.tail = nullptr;
    } else {
      t->prev->next = t->next;
      if (l.tail == t)
        l.tail = t->prev;
      else
        t->next->prev = t->prev;
    }
    if (!l.head) occupied[p / 64] &= ~(std::uint64_t{1} << (p % 64));
    t->next = t->prev = nullptr;
  }
};

}  // namespace loomkit
