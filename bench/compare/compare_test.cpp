// loomkit-compare's arithmetic: reading the micro-benchmarks' output into
// figures per operation, the medians, and the verdicts on the speed goals.
#include <gtest/gtest.h>

#include "bench_output.h"
#include "report.h"
#include "series.h"

namespace loomkit::compare {
namespace {

// Shaped as bench_micro_loomkit prints it (trimmed), with an aggregate row
// that must not replace the iteration row of its case.
const char* const recorded = R"({
  "context": {"backend": "loomkit"},
  "benchmarks": [
    {"name": "yield_pair/real_time", "run_name": "yield_pair/real_time", "run_type": "iteration",
     "repetitions": 1, "repetition_index": 0, "threads": 1, "iterations": 268226,
     "real_time": 41.0, "cpu_time": 40.9, "time_unit": "ns",
     "ops_per_iter": 2.0, "switches_per_iter": 2.0, "preemptions_per_iter": 0.0},
    {"name": "yield_pair/real_time_mean", "run_name": "yield_pair/real_time", "run_type": "aggregate",
     "aggregate_name": "mean", "iterations": 2, "real_time": 999.0, "cpu_time": 999.0,
     "time_unit": "ns", "ops_per_iter": 2.0},
    {"name": "create/manual_time", "run_name": "create/manual_time", "run_type": "iteration",
     "iterations": 1000, "real_time": 4.0, "cpu_time": 16.8, "time_unit": "us",
     "ops_per_iter": 256.0},
    {"name": "mutex_handoff/real_time", "run_type": "iteration", "iterations": 10,
     "real_time": 15.9, "cpu_time": 7.9, "time_unit": "ns", "ops_per_iter": 0.0},
    {"name": "getpid/real_time", "run_type": "iteration", "iterations": 10,
     "real_time": 0.4, "cpu_time": 0.4, "time_unit": "us"},
    {"name": "yield_pair/cpu_clocks_on/process_time/real_time", "run_type": "iteration",
     "iterations": 10, "real_time": 60.0, "cpu_time": 60.0, "time_unit": "ns", "ops_per_iter": 2.0}
  ]
})";

TEST(BenchOutput, FiguresPerOperation) {
  BenchRun run = parse_bench_output(recorded);
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.cases.size(), 5u);

  const CaseFigure& yield = run.cases.at("yield_pair");
  EXPECT_DOUBLE_EQ(yield.ns_per_op(), 20.5);  // two yields per pass, not the aggregate's 999
  EXPECT_DOUBLE_EQ(yield.counters.at("switches_per_iter"), 2.0);
  EXPECT_EQ(yield.counters.count("ops_per_iter"), 0u);
  EXPECT_EQ(yield.counters.count("iterations"), 0u);

  // Manual time in microseconds, a batch of 256 creations per pass.
  EXPECT_DOUBLE_EQ(run.cases.at("create").ns_per_op(), 4000.0 / 256);
  // No ops_per_iter counter: one operation per pass.
  EXPECT_DOUBLE_EQ(run.cases.at("getpid").ns_per_op(), 400.0);
  // A case that measures the process's CPU time: /process_time is no part of its name.
  EXPECT_DOUBLE_EQ(run.cases.at("yield_pair/cpu_clocks_on").ns_per_op(), 30.0);
  // Not one handoff happened: no figure, rather than a division by zero.
  EXPECT_FALSE(run.cases.at("mutex_handoff").has_ns_per_op());
}

TEST(BenchOutput, ErrorsAndGarbage) {
  BenchRun failed = parse_bench_output(R"({"benchmarks": [
      {"name": "getpid/real_time", "run_type": "iteration", "real_time": 1, "time_unit": "ns"},
      {"name": "spin/timer_signal/real_time", "run_type": "iteration", "error_occurred": true,
       "error_message": "timer_create failed"}]})");
  EXPECT_EQ(failed.error, "spin/timer_signal: timer_create failed");
  EXPECT_TRUE(failed.cases.empty());

  // A run that crashed half way leaves half a document.
  BenchRun cut = parse_bench_output(std::string(recorded).substr(0, 300));
  EXPECT_NE(cut.error.find("unreadable output"), std::string::npos);
  EXPECT_TRUE(cut.cases.empty());
}

TEST(Series, MedianAndSpread) {
  Series odd{{30, 10, 20}, {}};
  EXPECT_DOUBLE_EQ(odd.median(), 20);
  Series even{{4, 1, 3, 2}, {}};
  EXPECT_DOUBLE_EQ(even.median(), 2.5);
  EXPECT_DOUBLE_EQ(even.min(), 1);
  EXPECT_DOUBLE_EQ(even.max(), 4);
}

MicroResult micro(const std::string& id, std::vector<double> loomkit, std::vector<double> native = {}) {
  MicroResult m;
  m.which = {id, id, id, {}};
  m.loomkit.values = std::move(loomkit);
  m.native.values = std::move(native);
  return m;
}

const Goal& goal(const std::vector<Goal>& goals, const std::string& prefix) {
  for (const Goal& g : goals)
    if (g.what.starts_with(prefix)) return g;
  ADD_FAILURE() << "no goal " << prefix;
  return goals.front();
}

TEST(Goals, JudgedOnTheMedians) {
  Results r;
  r.micro.push_back(micro("yield_pair", {19, 20.2, 25}));
  r.micro.push_back(micro("yield_alone", {3.6, 30}));  // median 16.8
  r.micro.push_back(micro("empty_call_pair", {6.25}));
  r.micro.push_back(micro("lock_unlock/normal", {7.2}));
  r.micro.push_back(micro("lock_unlock/errorcheck", {7.4}));
  r.micro.push_back(micro("getpid", {409}, {400}));
  MicroResult crashed = micro("create", {});
  crashed.loomkit.failures = {"killed by signal 11 (SIGSEGV)"};
  r.micro.push_back(crashed);
  r.micro.push_back(micro("create@quantum0", {15.9}));
  r.micro.push_back(micro("create_join", {150}));
  r.micro.push_back(micro("create_join_exit", {180, 201, 260}));
  ProgramResult spawn;
  spawn.label = "spawntimer";
  spawn.loomkit.values = {290, 310, 250};
  r.programs.push_back(spawn);
  r.setup.loomkit_env = {{"LOOMKIT_TLS", "shared"}};

  std::vector<Goal> goals = judge_goals(r);
  EXPECT_EQ(goal(goals, "yield between two ready threads (shared TLS)").met, std::optional<bool>(false));
  EXPECT_EQ(goal(goals, "yield between").measured, "20.2 ns");
  EXPECT_EQ(goal(goals, "yield with nothing").met, std::optional<bool>(false));
  // Two empty calls (6.25) plus 1 ns: 7.2 is within, 7.4 is not.
  EXPECT_EQ(goal(goals, "uncontended lock/unlock, normal").met, std::optional<bool>(true));
  EXPECT_EQ(goal(goals, "uncontended lock/unlock, errorcheck").met, std::optional<bool>(false));
  EXPECT_EQ(goal(goals, "getpid within 3% of the host (micro)").met, std::optional<bool>(true));
  // No program runs: nothing to judge, and nothing claimed.
  EXPECT_EQ(goal(goals, "getpid within 3% of the host (calltimer)").met, std::nullopt);
  // A crash is not judged on the figure of another configuration, only shown.
  const Goal& create = goal(goals, "create a thread");
  EXPECT_EQ(create.met, std::nullopt);
  EXPECT_NE(create.measured.find("SIGSEGV"), std::string::npos);
  EXPECT_NE(create.measured.find("15.9 ns with LOOMKIT_QUANTUM_US=0"), std::string::npos);
  EXPECT_EQ(goal(goals, "create + join, thread ends").met, std::optional<bool>(true));  // 150 is at most 150
  EXPECT_EQ(goal(goals, "create + join, thread calls pthread_exit").met, std::optional<bool>(false));
  EXPECT_EQ(goal(goals, "create + join, thread calls pthread_exit").measured, "201 ns");
  EXPECT_EQ(goal(goals, "spawntimer").met, std::optional<bool>(true));
  EXPECT_EQ(goal(goals, "preemption").met, std::nullopt);
}

TEST(Goals, TheYieldTargetIsThatOfTheLoomkitRunsTlsMode) {
  struct Case {
    const char* mode;
    double yield;
    const char* goal;
    bool met;
  } cases[] = {
      {"shared", 12, "yield between two ready threads (shared TLS)", true},
      {"shared", 12.5, "yield between two ready threads (shared TLS)", false},
      {"own", 24.9, "yield between two ready threads (own TLS blocks)", true},
      {"own", 25.1, "yield between two ready threads (own TLS blocks)", false},
  };
  for (const Case& c : cases) {
    Results r;
    r.setup.loomkit_env = {{"LOOMKIT_TLS", c.mode}};
    r.micro.push_back(micro("yield_pair", {c.yield}));
    const std::vector<Goal> goals = judge_goals(r);
    const Goal& g = goal(goals, "yield between");
    EXPECT_EQ(g.what, c.goal);
    EXPECT_EQ(g.met, std::optional<bool>(c.met)) << c.mode << " " << c.yield;
  }
}

TEST(Goals, LockUnlockFromTheSameProcessRunsWhenThereAreAny) {
  Results r;
  // The separate medians alone would say 7.2 <= 6.0 + 1 fails...
  r.micro.push_back(micro("empty_call_pair", {6.0}));
  r.micro.push_back(micro("lock_unlock/normal", {7.2}));
  r.micro.push_back(micro("lock_unlock/errorcheck", {7.2}));
  // ...but timed side by side in each process they differ by less.
  LockOverCalls l;
  l.loomkit_normal.values = {0.7, 0.9, 1.4};
  l.loomkit_errorcheck.values = {1.2, 1.3};
  r.lock_over_calls = l;
  std::vector<Goal> goals = judge_goals(r);
  EXPECT_EQ(goal(goals, "uncontended lock/unlock, normal").met, std::optional<bool>(true));
  EXPECT_EQ(goal(goals, "uncontended lock/unlock, normal").measured,
            "+0.90 ns over two empty calls (same process)");
  EXPECT_EQ(goal(goals, "uncontended lock/unlock, errorcheck").met, std::optional<bool>(false));
}

TEST(Goals, GetpidBeyondThreePercentAndPreemption) {
  Results r;
  r.micro.push_back(micro("getpid", {420}, {400}));
  PreemptionResult p;
  p.configs.resize(1);
  p.configs[0].overhead_pct.values = {0.4};
  p.derived_overhead_pct = 1.2;
  r.preemption = p;
  std::vector<Goal> goals = judge_goals(r);
  EXPECT_EQ(goal(goals, "getpid within 3% of the host (micro)").met, std::optional<bool>(false));
  EXPECT_EQ(goal(goals, "preemption").met, std::optional<bool>(false));
}

}  // namespace
}  // namespace loomkit::compare
