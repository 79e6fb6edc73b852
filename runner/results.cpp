/*
 * Reduces the attempts recorded for a program to the one verdict, time and reason that reports
 * show. A bad attempt takes precedence over good ones; without one, a test shows its first attempt
 * and a benchmark its median.
 */
#include "results.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace loomcheck {

bool SuiteResult::all_acceptable() const {
  return std::all_of(programs.begin(), programs.end(),
                     [](const ProgramResult& p) { return is_acceptable(p.verdict.verdict); });
}

// Sorts indexes rather than attempts, so the caller's list keeps its run order. Figures 5, 9, 7, 6
// give the order 0, 3, 2, 1, and position (4 - 1) / 2 = 1 picks index 3, the 6. The list must not
// be empty, and each attempt must hold a figure.
std::size_t median_attempt(const std::vector<Attempt>& attempts) {
  std::vector<std::size_t> order(attempts.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return attempts[a].judgement.figure->ns_per_op < attempts[b].judgement.figure->ns_per_op;
  });
  return order[(order.size() - 1) / 2];
}

void settle_verdict(ProgramResult& p) {
  if (p.attempts.empty()) return;
  const auto& a = p.attempts;
  auto first_bad = std::find_if(a.begin(), a.end(), [](const Attempt& t) {
    return !is_acceptable(t.judgement.verdict);
  });

  if (p.program->kind == ProgramKind::benchmark) {
    // A bad run is shown instead of the median, which also keeps median_attempt away from a run
    // that may have no figure.
    if (first_bad != a.end()) {
      p.shown_attempt = static_cast<std::size_t>(first_bad - a.begin());
    } else {
      p.shown_attempt = median_attempt(a);
    }
    p.verdict = a[p.shown_attempt].judgement;
    // Names the run, counted from 1, unless there was just one.
    if (first_bad != a.end() && a.size() > 1)
      p.verdict.reason = "run " + std::to_string(p.shown_attempt + 1) + " of " +
                         std::to_string(a.size()) + ": " + p.verdict.reason;
    p.time = a[p.shown_attempt].time;
    return;
  }

  std::map<std::string_view, int> tally;
  for (const auto& t : a) ++tally[verdict_name(t.judgement.verdict)];
  // Two different verdicts count as a change even when both are acceptable.
  p.verdict_changed = tally.size() > 1;
  p.shown_attempt = first_bad != a.end() ? static_cast<std::size_t>(first_bad - a.begin()) : 0;
  p.verdict = a[p.shown_attempt].judgement;
  p.time = a[p.shown_attempt].time;
  if (p.verdict_changed) {
    std::string counts;
    for (const auto& [name, n] : tally)
      counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + std::string(name);
    std::string prefix = "verdict changed over " + std::to_string(a.size()) + " runs (" +
                         counts + "); run " + std::to_string(p.shown_attempt + 1);
    p.verdict.reason = prefix + (p.verdict.reason.empty() ? "" : ": " + p.verdict.reason);
  }
}

}  // namespace loomcheck
