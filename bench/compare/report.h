// What loomkit-compare prints and writes: the tables, the speed goals with
// what was measured against each, and the same as JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host_info.h"
#include "measure.h"

namespace loomkit::compare {

struct Results {
  loomcheck::HostInfo host;
  Setup setup;
  std::string started_at;
  // /proc/loadavg when the runs began and when they ended: other work on the
  // machine widens the spreads.
  std::string load_at_start, load_at_end;
  std::vector<MicroResult> micro;
  std::optional<LockOverCalls> lock_over_calls;
  std::optional<PreemptionResult> preemption;
  std::vector<ProgramResult> programs;
  std::string loomcheck_json;  // loomcheck's own report, kept whole
};

// One of loomkit's speed goals and what this run measured against it.
struct Goal {
  std::string what;
  std::string goal;      // "<= 15 ns", ...
  std::string measured;  // "18.9 ns", or why there is no figure
  std::optional<bool> met;  // none when there was nothing to judge
};

// LOOMKIT_TLS of the loomkit runs: from --loomkit-env, else inherited,
// else "automatic" (own blocks where the processor allows them).
std::string loomkit_tls_mode(const Setup& s);

std::vector<Goal> judge_goals(const Results& r);

std::string text_report(const Results& r);
std::string json_report(const Results& r);

}  // namespace loomkit::compare
