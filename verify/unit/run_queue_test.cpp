// The run queue and the wait queue, against a plain model: a list per
// priority level. A long, seeded sequence of every operation, with the
// whole structure compared after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/run_queue.h"
#include "core/thread_queue.h"

#include <cstdio>
#include <cstdlib>

// The queues' internal checks report here; the runtime is not linked in.
void loomkit::fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  // A failed check must not return into the queue code that relied on it, so the whole test
  // process ends here.
  std::abort();
}

namespace {

using loomkit::RunQueue;
using loomkit::Thread;
using loomkit::ThreadQueue;

// Repeats make threads meet on one level: 3 of the 11 entries give level 0 and 2 give level 5. 63,
// 64 and 65 sit on both sides of the step from one 64-bit word of the occupied bits to the next.
constexpr unsigned levels_used[] = {0, 0, 0, 1, 5, 5, 63, 64, 65, 98, 99};

// A level's key exists only while its deque has threads, so emptiness and the top level can be
// read from the map's keys alone. Every removal has to erase a level it empties.
struct Model {
  std::map<unsigned, std::deque<Thread*>> levels;  // only non-empty ones

  bool empty() const { return levels.empty(); }
  unsigned top() const { return levels.rbegin()->first; }
  void push_back(Thread* t) { levels[t->priority].push_back(t); }
  void push_front(Thread* t) { levels[t->priority].push_front(t); }
  // Level p must be present: indexing a missing one would create an empty deque, and taking its
  // front is undefined.
  Thread* pop(unsigned p) {
    Thread* t = levels[p].front();
    levels[p].pop_front();
    if (levels[p].empty()) levels.erase(p);
    return t;
  }
  // The level is looked up from the thread's current priority, so the thread must be queued and
  // its priority unchanged since it was pushed.
  void remove(Thread* t) {
    auto& q = levels[t->priority];
    q.erase(std::find(q.begin(), q.end(), t));
    if (q.empty()) levels.erase(t->priority);
  }
  bool holds(Thread* t) const {
    auto it = levels.find(t->priority);
    return it != levels.end() && std::find(it->second.begin(), it->second.end(), t) != it->second.end();
  }
};

void expect_same(const RunQueue& q, const Model& m, int step) {
  SCOPED_TRACE(testing::Message() << "after step " << step);
  ASSERT_EQ(q.empty(), m.empty());
  if (!m.empty()) {
    ASSERT_EQ(q.top(), m.top());
  }
  for (unsigned p = 0; p < loomkit::priority_levels; ++p) {
    auto it = m.levels.find(p);
    std::vector<Thread*> want;
    if (it != m.levels.end()) want.assign(it->second.begin(), it->second.end());
    std::vector<Thread*> have;
    // The size bound ends the walk one thread past the expected length, so a list linked into a
    // ring fails the comparison instead of looping forever.
    for (Thread* t = q.level[p].head; t && have.size() <= want.size(); t = t->next) have.push_back(t);
    ASSERT_EQ(have, want) << "level " << p;
    ASSERT_EQ(q.level[p].tail, want.empty() ? nullptr : want.back()) << "level " << p;
    // Level 65, for example, is bit 1 of word 1.
    bool bit = (q.occupied[p / 64] >> (p % 64)) & 1;
    ASSERT_EQ(bit, !want.empty()) << "level " << p;
  }
}

TEST(RunQueueModel, EveryOperationKeepsLevelsBitsAndOrderRight) {
  constexpr int threads = 24;
  std::vector<Thread> t(threads);
  std::mt19937 rng(20240614);
  auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
  for (Thread& x : t) x.priority = static_cast<std::uint8_t>(levels_used[pick(std::size(levels_used))]);
  RunQueue q;
  for (Thread& x : t) q.note_level(x.priority);  // as whoever gives a level does
  Model m;
  for (int step = 0; step < 20000; ++step) {
    Thread* x = &t[pick(threads)];
    bool queued = m.holds(x);
    switch (pick(6)) {
      case 0:
        if (!queued) {
          q.push_back(x);
          m.push_back(x);
        }
        break;
      case 1:
        if (!queued) {
          q.push_front(x);
          m.push_front(x);
        }
        break;
      case 2:
        if (!m.empty()) {
          Thread* want = m.pop(m.top());
          ASSERT_EQ(q.pop_front(), want) << "step " << step;
        } else {
          ASSERT_EQ(q.pop_front(), nullptr);
        }
        break;
      case 3:  // a yield to an equal
        if (!queued && m.levels.count(x->priority)) {
          Thread* want = m.pop(x->priority);
          m.push_back(x);
          ASSERT_EQ(q.rotate(x, x->priority), want) << "step " << step;
        }
        break;
      case 4:
        if (queued) {
          q.remove(x);
          m.remove(x);
        }
        break;
      case 5:  // a change of level while ready
        if (queued) {
          q.remove(x);
          m.remove(x);
          x->priority = static_cast<std::uint8_t>(levels_used[pick(std::size(levels_used))]);
          q.push_back(x);
          m.push_back(x);
        }
        break;
    }
    expect_same(q, m, step);
    if (HasFatalFailure()) return;
  }
}

// A wait queue: highest priority first, arrival order within a priority,
// and a waiter whose priority changes moves to its new place.
TEST(WaitQueueOrder, HighestPriorityFirstThenArrival) {
  std::vector<Thread> t(6);
  const unsigned priorities[] = {0, 10, 0, 30, 10, 0};
  ThreadQueue q{};
  for (int i = 0; i < 6; ++i) {
    t[i].priority = static_cast<std::uint8_t>(priorities[i]);
    q.push_back(&t[i]);
  }
  // Before this the order is 3, 1, 4, 0, 2, 5. At priority 20 thread 5 leaves the tail and goes
  // behind 3, and removing 1 then leaves 3, 5, 4, 0, 2.
  t[5].priority = 20;
  q.reposition(&t[5]);
  q.remove(&t[1]);
  std::string order;
  while (Thread* x = q.pop_front()) order += static_cast<char>('0' + (x - t.data()));
  EXPECT_EQ(order, "35402");
  EXPECT_EQ(q.tail, nullptr);
}

}  // namespace
