// The four benchmarks: exactly one report line "<count> <what> took <usecs>
// usecs.", status 0 and a clean standard error. The figure is the cost of
// one operation: usecs over the operations the run made (cedetimer's count
// is per thread, so its threads multiply it). Failures ("Bad pthread create
// routine", a perror line, a usage text with status 255) show up as the
// first line that differs.
#include <regex>

#include "ending.h"
#include "judges.h"
#include "lines_and_status.h"
#include "output_text.h"
#include "program_options.h"

namespace loomcheck {

namespace {

Judgement judge_benchmark(const JudgeInput& in, const std::string& what, int default_count,
                          long long threads) {
  const auto& r = in.result;
  const std::string shown = "<count> " + what + " took <usecs> usecs.";
  const std::regex report("(-?[0-9]+) " + what + " took (-?[0-9]+) usecs\\.");
  Judgement j = judge_lines_and_status(r, {matching(shown, "-?[0-9]+ " + what + " took -?[0-9]+ usecs\\.")}, 0);
  if (j.verdict != Verdict::pass) return j;

  std::string line = r.out.substr(0, r.out.size() - 1);
  std::smatch m;
  std::regex_match(line, m, report);
  BenchFigure f;
  f.report_line = line;
  f.count = std::stoll(m[1]);
  f.usecs = std::stoll(m[2]);
  const int count = option_value(in.argv, 'c').value_or(default_count);
  if (f.count != count)
    return {Verdict::fail,
            "the report shows the count " + std::to_string(f.count) + ", the run asked for " +
                std::to_string(count),
            std::nullopt};
  if (f.usecs < 0)
    return {Verdict::fail, "the report shows a negative time: " + quoted(line), std::nullopt};
  f.operations = f.count > 0 ? f.count * threads : 0;
  f.ns_per_op = f.operations > 0
                    ? static_cast<double>(f.usecs) * 1000.0 / static_cast<double>(f.operations)
                    : 0.0;
  return {Verdict::measured, "", f};
}

}  // namespace

Judgement judge_cedetimer(const JudgeInput& in) {
  int threads = option_value(in.argv, 'C').value_or(1);
  return judge_benchmark(in, "pthread_yields", 1000000, threads < 1 ? 1 : threads);
}

Judgement judge_locktimer(const JudgeInput& in) {
  return judge_benchmark(in, "mutex locks/unlocks no contention", 1000000, 1);
}

Judgement judge_calltimer(const JudgeInput& in) {
  return judge_benchmark(in, "getpid calls", 1000000, 1);
}

Judgement judge_spawntimer(const JudgeInput& in) {
  return judge_benchmark(in, "pthread_create calls", 10000, 1);
}

}  // namespace loomcheck
