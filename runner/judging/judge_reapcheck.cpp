// reapcheck: a start line, the lines of threads 1 and 2 (numbered by the
// initial thread, so no "%d" may survive), PASSED and status 0. Each joined
// thread ran on a stack of its own, so its address differs from the initial
// thread's. Failed creations (status 2) and joins (status 1) show up as the
// first line that differs.
#include <regex>

#include "judges.h"
#include "lines_and_status.h"
#include "output_text.h"

namespace loomcheck {

namespace {
std::string address_in(const std::string& line) {
  return line.substr(line.rfind(' ') + 1);
}
}  // namespace

Judgement judge_reapcheck(const JudgeInput& in) {
  const std::string hex = hex_address;
  static const std::vector<LineRule> lines = {
      matching("Original thread stack at <hex>", "Original thread stack at " + hex),
      matching("New thread 1 stack at <hex>", "New thread 1 stack at " + hex),
      matching("New thread 2 stack at <hex>", "New thread 2 stack at " + hex),
      exact("reapcheck PASSED"),
  };
  const auto& r = in.result;
  Judgement j = judge_lines_and_status(r, lines, 0);
  if (j.verdict != Verdict::pass) return j;

  auto l = split_lines(r.out).lines;
  std::string original = address_in(l[0]);
  for (int n : {1, 2})
    if (address_in(l[static_cast<std::size_t>(n)]) == original)
      return {Verdict::fail,
              "thread " + std::to_string(n) + " shows the initial thread's stack address " +
                  original,
              std::nullopt};
  return j;
}

}  // namespace loomcheck
