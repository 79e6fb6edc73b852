// spawncheck prints no verdict; we judge its three lines: the argument
// arrived unchanged (deadbeef), the new thread's stack address differs from
// the initial thread's, and the process ended with status 0 once its last
// thread ended. A failed creation ("Error: creating new thread", status 0)
// shows up as the first line that differs; a pthread_exit that returned
// aborts, which is a crash.
#include "judges.h"
#include "lines_and_status.h"
#include "output_text.h"

namespace loomcheck {

Judgement judge_spawncheck(const JudgeInput& in) {
  const std::string hex = hex_address;
  static const std::vector<LineRule> lines = {
      matching("Original thread stack at <hex>", "Original thread stack at " + hex),
      exact("New thread was passed arg address deadbeef"),
      matching("New thread stack at <hex>", "New thread stack at " + hex),
  };
  const auto& r = in.result;
  Judgement j = judge_lines_and_status(r, lines, 0);
  if (j.verdict != Verdict::pass) return j;

  auto l = split_lines(r.out).lines;
  auto address = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
  if (address(l[0]) == address(l[2]))
    return {Verdict::fail,
            "both threads show the stack address " + address(l[0]) +
                "; the new thread needs a stack of its own",
            std::nullopt};
  return j;
}

}  // namespace loomcheck
