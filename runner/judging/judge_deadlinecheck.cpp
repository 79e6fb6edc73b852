// deadlinecheck: its three lines and status 0, and the pace of its waits.
//
// The first wait's deadline is the whole second of a time-of-day reading
// plus 5, so "Got first timeout ok" must arrive 4 to 5 s after the start;
// we allow 0.1 s early (clock granularity) and 1 s late (a loaded host).
// The third wait is ended by thread_2 after its one-second sleep, so the
// PASSED line follows about 1 s later; we allow 0.8 to 2.5 s.
#include "judges.h"
#include "lines_and_status.h"
#include "output_text.h"

namespace loomcheck {

namespace {
constexpr double first_wait_min = 3.9, first_wait_max = 6.0;
constexpr double third_wait_min = 0.8, third_wait_max = 2.5;
}  // namespace

Judgement judge_deadlinecheck(const JudgeInput& in) {
  static const std::vector<LineRule> lines = {
      exact("pthread_cond_timedwait START"),
      exact("Got first timeout ok"),
      exact("pthread_cond_timedwait PASSED"),
  };
  const auto& r = in.result;
  Judgement j = judge_lines_and_status(r, lines, 0);
  if (j.verdict != Verdict::pass) return j;

  auto first = arrival_seconds(r, r.out.find("Got first timeout ok"));
  auto passed = arrival_seconds(r, r.out.find("pthread_cond_timedwait PASSED"));
  if (!first || !passed) return j;
  if (*first < first_wait_min || *first > first_wait_max)
    return {Verdict::fail,
            "the first wait timed out after " + seconds_text(*first) +
                "; its deadline lay 4 to 5 s ahead",
            std::nullopt};
  double third = *passed - *first;
  if (third < third_wait_min || third > third_wait_max)
    return {Verdict::fail,
            "the signalled waits ended " + seconds_text(third) +
                " after the first timed out; thread_2 signals after its 1 s sleep",
            std::nullopt};
  return j;
}

}  // namespace loomcheck
