// mathslicecheck prints one line. Under a library that keeps every thread's
// floating-point state, no trial ever sees a mismatch and the honest answer
// is INDETERMINATE (status 0): that is what a correct library gives.
//
// PASSED means a calibration trial did see a mismatch that the final trial
// did not repeat; since the computations are deterministic, that mismatch
// is itself proof of lost state, so it is a failure here, as is FAILED
// (status 1). When a creation or join fails the program names the call on
// standard error and ends with status 1.
//
// When the runtime's statistics line is present (LOOMKIT_STATS=1), the
// reason tells how many preemptions the trials went through: without any,
// INDETERMINATE proves nothing at all.
#include <regex>

#include "ending.h"
#include "judges.h"
#include "lines_and_status.h"
#include "output_text.h"

namespace loomcheck {

namespace {
std::optional<long long> preemptions(const std::string& err) {
  static const std::regex stat("loomkit stats: .*\\bpreemptions=([0-9]+)");
  std::smatch m;
  if (std::regex_search(err, m, stat)) return std::stoll(m[1]);
  return std::nullopt;
}
}  // namespace

Judgement judge_mathslicecheck(const JudgeInput& in) {
  const auto& r = in.result;
  if (auto ended = judge_ending(r)) return *ended;
  auto stray = unexpected_stderr_lines(r.err);
  auto fail = [](std::string reason) { return Judgement{Verdict::fail, reason, std::nullopt}; };

  if (stray.empty()) {
    if (r.out == "mathslicecheck INDETERMINATE\n" && r.exit_status == 0) {
      std::string reason = "no trial saw a floating-point mismatch";
      if (auto n = preemptions(r.err))
        reason += *n == 0 ? " (but no preemption happened: nothing was tested)"
                          : " (" + std::to_string(*n) +
                                (*n == 1 ? " preemption" : " preemptions") + " during the trials)";
      return {Verdict::indeterminate, reason, std::nullopt};
    }
    if (r.out == "mathslicecheck PASSED\n" && r.exit_status == 0)
      return fail(
          "PASSED, yet a calibration trial saw a floating-point mismatch: a switch lost "
          "floating-point state at least once");
    if (r.out == "mathslicecheck FAILED\n" && r.exit_status == 1)
      return fail("FAILED: a floating-point result changed across a switch");
  }
  if (!stray.empty() && r.out.empty())
    return fail("standard error " + quoted(stray.front()) + "; " + status_text(r.exit_status));
  static const std::vector<LineRule> line = {exact("mathslicecheck INDETERMINATE")};
  return judge_lines_and_status(r, line, 0);
}

}  // namespace loomcheck
