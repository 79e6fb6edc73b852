// lockcheck: its thirteen lines and status 0. Every failure it can report
// (a check's error line and FAILED with status 1, a failed creation with
// status 2) shows up as the first line that differs.
#include "judges.h"
#include "lines_and_status.h"

namespace loomcheck {

Judgement judge_lockcheck(const JudgeInput& in) {
  static const std::vector<LineRule> lines = {
      exact("lockcheck START"),           exact("test_mutex_static()"),
      exact("test_nocontention_lock()"),  exact("test_contention_lock()"),
      exact("test_mutex_fast()"),         exact("test_nocontention_lock()"),
      exact("test_contention_lock()"),    exact("test_mutex_debug()"),
      exact("test_nocontention_lock()"),  exact("test_contention_lock()"),
      exact("test_debug_double_lock()"),  exact("test_debug_double_unlock()"),
      exact("lockcheck PASSED"),
  };
  return judge_lines_and_status(in.result, lines, 0);
}

}  // namespace loomcheck
