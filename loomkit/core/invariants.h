// Checks of the scheduler's invariants (listed at the top of scheduler.cpp),
// made at every switch, park and unpark in a checked build
// (-DLOOMKIT_CHECKED=ON, a test build). In any other build the calls are
// empty and cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/thread.h"

namespace loomkit {

// Where a check is made, which says what may be half done there.
enum class CheckPoint : std::uint8_t {
  arrival,      // a switch has arrived (the ended thread reaped): everything holds
  park_entry,   // `current` is running
  park_return,  // `current` runs again, its wait over
  // After unpark's make_ready. It may run inside park's or end_current's
  // search for the next thread (their idle wait, with the tick off), while
  // `current` is already blocked or ended, or ready again (its own wait done).
  unpark,
};

#if defined(LOOMKIT_CHECKED)
// Whether this check scans every thread, the run queue and the deadline set
// (core/invariants.cpp says how often).
bool full_check_due();
// One member of the deadline set, in the set's order (`previous`: the
// deadline of the one before it).
void check_deadline_member(const Thread& t, std::int64_t previous);
// Everything else; the deadline set's first deadline and, with `full`, its
// size; `live` as the scheduler counts the threads that have not ended.
void check_scheduler_state(CheckPoint at, bool full, std::size_t deadline_members,
                           std::int64_t first_deadline, unsigned live);

// A template so that the deadline set's type can stay private to the
// scheduler.
template <typename DeadlineSet>
inline void check_scheduler_invariants(CheckPoint at, const DeadlineSet& deadlines,
                                       unsigned live) {
  bool full = full_check_due();
  std::size_t members = 0;
  std::int64_t previous = INT64_MIN;
  if (full) {
    for (const Thread& t : deadlines) {
      check_deadline_member(t, previous);
      previous = t.deadline;
      ++members;
    }
  }
  check_scheduler_state(at, full, members,
                        deadlines.empty() ? no_deadline : deadlines.begin()->deadline, live);
}
#else
template <typename DeadlineSet>
inline void check_scheduler_invariants(CheckPoint, const DeadlineSet&, unsigned) {}
#endif

}  // namespace loomkit
