// Folding several runs of one program into the verdict the table shows:
// --repeat reports a verdict that changed, --bench-runs the median figure.
#include <gtest/gtest.h>

#include "results.h"

namespace loomcheck {
namespace {

// A run reduced to what the folding tests need: verdict, reason and, for a measured run only, a
// figure. The ns argument is ignored for other verdicts.
Attempt attempt(Verdict v, std::string reason = "", double ns = 0) {
  Attempt a;
  a.judgement.verdict = v;
  a.judgement.reason = std::move(reason);
  if (v == Verdict::measured) {
    BenchFigure f;
    f.ns_per_op = ns;
    f.report_line = "ns " + std::to_string(ns);
    a.judgement.figure = f;
  }
  return a;
}

// Program and attempts are filled in before settle_verdict, which derives the verdict from them.
// List the attempts in run order, since the run numbers in the results refer to their positions.
ProgramResult result_of(const char* program, std::vector<Attempt> attempts) {
  ProgramResult p;
  p.program = find_program(program);
  p.attempts = std::move(attempts);
  settle_verdict(p);
  return p;
}

TEST(SettleVerdict, SteadyVerdictIsShownAsItIs) {
  auto p = result_of("lockcheck", {attempt(Verdict::pass), attempt(Verdict::pass)});
  EXPECT_EQ(p.verdict.verdict, Verdict::pass);
  EXPECT_FALSE(p.verdict_changed);
  EXPECT_EQ(p.verdict.reason, "");
}

// The first bad run wins, not the last: the timeout at index 2 is shown although a FAIL follows.
// shown_attempt counts from 0 while the text counts from 1, hence "run 3". The tally goes by
// verdict name, not by order of appearance.
TEST(SettleVerdict, ChangedVerdictShowsTheFirstBadRunAndTheTally) {
  auto p = result_of("relaycheck", {attempt(Verdict::pass), attempt(Verdict::pass),
                                    attempt(Verdict::timeout, "still running after 25.0 s"),
                                    attempt(Verdict::fail, "thread 1 never ran")});
  EXPECT_EQ(p.verdict.verdict, Verdict::timeout);
  EXPECT_TRUE(p.verdict_changed);
  EXPECT_EQ(p.shown_attempt, 2u);
  EXPECT_EQ(p.verdict.reason,
            "verdict changed over 4 runs (1 FAIL, 2 PASS, 1 TIMEOUT); run 3: still running "
            "after 25.0 s");
  SuiteResult s;
  s.programs = {p};
  EXPECT_FALSE(s.all_acceptable());
}

TEST(SettleVerdict, BenchmarkShowsTheMedianRun) {
  auto p = result_of("cedetimer", {attempt(Verdict::measured, "", 9.0),
                                    attempt(Verdict::measured, "", 3.0),
                                    attempt(Verdict::measured, "", 5.0)});
  EXPECT_EQ(p.verdict.verdict, Verdict::measured);
  // An index in run order: 9, 3, 5 has the median 5, which was the third run, though it would be
  // second after sorting.
  EXPECT_EQ(p.shown_attempt, 2u);
  EXPECT_DOUBLE_EQ(p.verdict.figure->ns_per_op, 5.0);
  // An even count takes the lower of the two middle runs.
  auto q = result_of("cedetimer", {attempt(Verdict::measured, "", 4.0),
                                    attempt(Verdict::measured, "", 1.0),
                                    attempt(Verdict::measured, "", 8.0),
                                    attempt(Verdict::measured, "", 2.0)});
  // Sorted, the runs are 1, 2, 4, 8. Taking 2 rather than the mean of 2 and 4 means the figure
  // shown belongs to a real run.
  EXPECT_DOUBLE_EQ(q.verdict.figure->ns_per_op, 2.0);
}

// One good figure does not outweigh a failure. The reason names the failed run by its place,
// without the tally used for checks.
TEST(SettleVerdict, BenchmarkWithAFailedRunFails) {
  auto p = result_of("spawntimer", {attempt(Verdict::measured, "", 200.0),
                                     attempt(Verdict::fail, "line 1 is \"Bad pthread create routine\"")});
  EXPECT_EQ(p.verdict.verdict, Verdict::fail);
  EXPECT_EQ(p.verdict.reason, "run 2 of 2: line 1 is \"Bad pthread create routine\"");
}

TEST(SuiteResult, AcceptsPassIndeterminateAndFiguresOnly) {
  SuiteResult s;
  s.programs = {result_of("lockcheck", {attempt(Verdict::pass)}),
                result_of("mathslicecheck", {attempt(Verdict::indeterminate, "no mismatch")}),
                result_of("calltimer", {attempt(Verdict::measured, "", 400)})};
  EXPECT_TRUE(s.all_acceptable());
  for (Verdict bad : {Verdict::fail, Verdict::timeout, Verdict::crash}) {
    s.programs.push_back(result_of("slicecheck", {attempt(bad, "x")}));
    EXPECT_FALSE(s.all_acceptable()) << verdict_name(bad);
    // Takes the bad program out again, so each bad verdict is tried alone beside the three
    // accepted ones. Left in, the first would make the later checks hold whatever their own
    // verdict.
    s.programs.pop_back();
  }
}

}  // namespace
}  // namespace loomcheck
