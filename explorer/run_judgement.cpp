/*
 * Sorts a finished child into a pass or a kind of failure by a chain of tests whose order matters.
 * Endings that loomcheck recognises come first, then the two statuses loomkit itself ends with,
 * then other non-zero statuses, and last a zero status without a schedule summary. The summary is
 * looked for in the full standard error and then dropped from a copy, so that no failure message
 * quotes it.
 */
#include "run_judgement.h"

#include "judging/ending.h"
#include "judging/output_text.h"

namespace explore {

using loomcheck::Judgement;
using loomcheck::Verdict;

namespace {

// The first line of standard error that is not the runtime's summary.
std::string first_message(const std::string& err) {
  for (const auto& line : loomcheck::split_lines(err).lines)
    if (!line.empty()) return line;
  return "";
}

// The order matters: exit_status means something only once the other three cases are ruled out.
std::string ending_of(const loomkit::support::ChildResult& r) {
  if (r.start_failed) return "not started";
  if (r.timed_out) return "time limit";
  if (!r.exited) return "killed by signal " + std::to_string(r.signal);
  return loomcheck::status_text(r.exit_status);
}

// Standard error without the runtime's summary, which is no part of a
// deadlock report or a message.
std::string without_summary(const std::string& err) {
  std::string s;
  for (const auto& line : loomcheck::split_lines(err).lines)
    if (!line.starts_with("loomkit: schedule ")) s += line + "\n";
  return s;
}

}  // namespace

RunJudgement judge_run(const loomkit::support::ChildResult& run) {
  RunJudgement j;
  j.ending = ending_of(run);
  j.summary = find_schedule_summary(run.err);
  loomkit::support::ChildResult r = run;
  if (j.summary) r.err = without_summary(run.err);
  if (auto ended = loomcheck::judge_ending(r)) {
    j.judgement = *ended;
  } else if (r.exit_status == replay_mismatch_status) {
    j.judgement = {Verdict::fail, "the replay left its log: " + loomcheck::quoted(first_message(r.err), 120),
                   std::nullopt};
  } else if (r.exit_status == settings_status) {
    j.judgement = {Verdict::fail, "loomkit refused its settings: " + loomcheck::quoted(first_message(r.err), 120),
                   std::nullopt};
  } else if (r.exit_status != 0) {
    std::string message = first_message(r.err);
    j.judgement = {Verdict::fail,
                   loomcheck::status_text(r.exit_status) +
                       (message.empty() ? "" : ": " + loomcheck::quoted(message, 120)),
                   std::nullopt};
  } else if (!j.summary) {
    // Passing runs that never ran under a schedule would prove nothing.
    j.judgement = {Verdict::fail,
                   "no schedule summary on standard error: the program did not run under a "
                   "loomkit schedule",
                   std::nullopt};
  } else {
    j.judgement = {Verdict::pass, "", std::nullopt};
  }
  return j;
}

// Testing a alone for a pass is enough, since b must have the same verdict. Messages are not
// compared: two failed runs that both end with exit status 1 match whatever they printed.
bool same_failure(const RunJudgement& a, const RunJudgement& b) {
  return !a.passed() && a.judgement.verdict == b.judgement.verdict && a.ending == b.ending;
}

}  // namespace explore
