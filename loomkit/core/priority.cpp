// Changes of a thread's level, and their consequences (priority.h).

#include "core/priority.h"

#include "core/scheduler_state.h"
#include "core/thread_queue.h"

namespace loomkit {

void update_priority(Thread* t, Requeue how, unsigned at_least) {
  for (;;) {
    unsigned due = due_priority(t);
    if (at_least > due) due = at_least;
    at_least = 0;
    bool requeue = t->state == ThreadState::ready && how == Requeue::at_back;
    // An unchanged level ends the walk, as there is nothing to pass on to a holder.
    if (due == t->priority && !requeue) break;
    bool raised = due > t->priority;
    // Noted before the push: until a level above 0 is noted, pop_front() looks at level 0 alone.
    run_queue.note_level(due);
    if (t->state == ThreadState::ready) {
      // remove() finds the list through t->priority, so the old level must stand until the thread
      // is out.
      run_queue.remove(t);
      t->priority = static_cast<std::uint8_t>(due);
      if (raised || how == Requeue::at_back)
        run_queue.push_back(t);
      else
        run_queue.push_front(t);
    } else {
      t->priority = static_cast<std::uint8_t>(due);
      if (t->state == ThreadState::blocked && t->queue) t->queue->reposition(t);
    }
    // A waiter for a priority-inheritance mutex passes its change on.
    Thread* holder = t->state == ThreadState::blocked && t->queue ? inheriting_holder(t) : nullptr;
    if (!holder || holder == t) break;
    t = holder;
    // The caller's at_back was for the first thread; a ready holder moves only if its own level
    // changes.
    how = Requeue::by_direction;
  }
  check_outranked();
}

}  // namespace loomkit
