// Looks at process-shared words on behalf of the waiters.
//
// Another process wakes this one's waiters through the kernel, FUTEX_WAKE
// on the word; with no futex wait of this process in the kernel, the wake
// reaches nobody here, and only the change of the word tells. So the
// process looks at the words of every waiter at each tick and when its
// idle wait ends, the idle wait lasting 50 us at most after a new wait,
// then twice as long each time nothing changed, up to 1 ms.
//
// The waiters stay parked in their queue, in its order (priority, then
// arrival), throughout: a wake of their own process finds the first of
// them, and so does a change found by a look. A look wakes one waiter of an
// object at a time, the first in the queue whose word changed, and no other
// while it has not yet run (it may take what the change gave): a second one
// woken at once would find nothing left, and wait again behind the others.
// The next switch hands the change on to the next waiter if it still
// stands (units left, a broadcast).

#include "services/shared_looks.h"

#include "base/clock.h"
#include "base/stats.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "services/address_waits.h"

namespace loomkit {

namespace {

constexpr std::int64_t first_look_ns = 50'000;
constexpr std::int64_t longest_look_ns = 1'000'000;

SharedLook* looks = nullptr;
std::int64_t look_due = no_deadline;
std::int64_t look_interval = first_look_ns;
bool hand_on_waiting = false;

bool changed(const SharedLook& l) {
  return __atomic_load_n(l.word, __ATOMIC_SEQ_CST) != l.expected;
}

SharedLook* look_of(const Thread* t) {
  for (SharedLook* l = looks; l; l = l->next)
    if (l->thread == t) return l;
  return nullptr;
}

// A waiter of `object` has been woken and has not yet run.
bool being_woken(const void* object) {
  for (SharedLook* l = looks; l; l = l->next)
    if (l->object == object && l->thread->state != ThreadState::blocked) return true;
  return false;
}

void wake_first_changed(const void* object) {
  ThreadQueue& q = address_queue(object);
  for (Thread* t = q.head; t; t = t->next) {
    if (t->wait_object != object) continue;
    const SharedLook* l = look_of(t);
    if (!l || !changed(*l)) continue;
    q.remove(t);
    unpark(t);
    return;
  }
}

}  // namespace

void start_looking(SharedLook& look) {
  look.prev = nullptr;
  look.next = looks;
  if (looks) looks->prev = &look;
  looks = &look;
  std::int64_t first = monotonic_ns() + first_look_ns;
  if (first < look_due) look_due = first;
  look_interval = first_look_ns;
  need_ticks();  // the ticks look while other threads run
}

void stop_looking(SharedLook& look) {
  if (look.prev)
    look.prev->next = look.next;
  else
    looks = look.next;
  if (look.next) look.next->prev = look.prev;
  look.prev = look.next = nullptr;
  if (!looks) {
    look_due = no_deadline;
    hand_on_waiting = false;
  }
}

bool words_watched() { return looks != nullptr; }

std::int64_t next_look() { return hand_on_waiting ? 0 : look_due; }

bool change_to_hand_on() { return hand_on_waiting; }

void look_at_words() {
  bool any_changed = false;
  hand_on_waiting = false;
  for (SharedLook* l = looks; l; l = l->next) {
    if (!changed(*l)) continue;
    any_changed = true;
    if (being_woken(l->object))
      hand_on_waiting = true;
    else
      wake_first_changed(l->object);
  }
  if (!looks) return;
  std::int64_t now = monotonic_ns();
  if (any_changed) {
    look_interval = first_look_ns;
    look_due = now + look_interval;
  } else if (now >= look_due) {
    ++stats.shared_looks;
    look_interval = look_interval * 2 < longest_look_ns ? look_interval * 2 : longest_look_ns;
    look_due = now + look_interval;
  }
}

void forget_looks_after_fork() {
  looks = nullptr;
  look_due = no_deadline;
  hand_on_waiting = false;
}

}  // namespace loomkit
