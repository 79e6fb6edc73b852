// slicecheck: "slicecheck START", "slicecheck PASSED", status 0. A library
// that never preempts the spinning initial thread makes it fall silent after
// START for good; the runner ends it after a few seconds of silence and the
// verdict is a TIMEOUT that says so. A failed creation prints
// "pthread_create failed" with status 2.
#include "ending.h"
#include "judges.h"
#include "lines_and_status.h"
#include "output_text.h"

namespace loomcheck {

Judgement judge_slicecheck(const JudgeInput& in) {
  const auto& r = in.result;
  if ((r.went_silent || r.timed_out) && r.out == "slicecheck START\n") {
    double last = r.out_timeline.empty()
                      ? 0.0
                      : static_cast<double>(r.out_timeline.back().first.count()) / 1000.0;
    double silent = static_cast<double>(r.elapsed.count()) / 1000.0 - last;
    return {Verdict::timeout,
            "no output after START for " + seconds_text(silent) +
                ": the spinning thread was never preempted",
            std::nullopt};
  }
  static const std::vector<LineRule> lines = {exact("slicecheck START"),
                                              exact("slicecheck PASSED")};
  return judge_lines_and_status(r, lines, 0);
}

}  // namespace loomcheck
