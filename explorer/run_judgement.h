// What one run under a schedule shows: passed, or how it failed. The
// endings loomcheck judges (signal, time limit, the runtime's deadlock
// report) are judged as loomcheck does; beyond them a replay that left its
// log and a program that did not run under a schedule at all.
#pragma once

#include <optional>
#include <string>

#include "child_process.h"
#include "judging/verdict.h"
#include "schedule_summary.h"

namespace explore {

// The status with which loomkit ends a replay that its log no longer
// matches (or a log that is truncated, or another program's).
inline constexpr int replay_mismatch_status = 76;
// The status of a malformed LOOMKIT_* setting.
inline constexpr int settings_status = 78;

struct RunJudgement {
  loomcheck::Judgement judgement;  // pass, fail, timeout or crash
  std::string ending;  // "exit status 1", "killed by signal 11", "time limit", ...
  std::optional<ScheduleSummary> summary;
  bool passed() const { return judgement.verdict == loomcheck::Verdict::pass; }
};

RunJudgement judge_run(const loomkit::support::ChildResult& r);

// Two runs that failed the same way: the same verdict and the same ending.
bool same_failure(const RunJudgement& a, const RunJudgement& b);

}  // namespace explore
