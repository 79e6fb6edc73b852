// loomkit-explore on the corpus: it finds each bug within the stated number
// of runs with random and with pct schedules; each failing schedule, replayed
// from its log, fails the same way 100 times of 100; each fixed twin passes
// its runs; and one seed gives one digest, 100 runs of 100.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "child_process.h"
#include "program_launch.h"
#include "run_judgement.h"

namespace {

using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;
using namespace std::chrono_literals;

struct Bug {
  const char* name;
  const char* ending;  // how a failing run ends
  long random_runs;    // found by then with random schedules from seed 1
  long pct_runs;       // found by then with pct schedules (depth 3) from seed 1
  long fixed_runs;     // the fixed twin passes this many
};

void PrintTo(const Bug& b, std::ostream* os) { *os << b.name; }

const std::string corpus = CORPUS_DIR "/corpus_";

// Under AddressSanitizer a run costs some 30 ms, and LeakSanitizer's check at
// exit now and then fails to stop the process ("LeakSanitizer has
// encountered a fatal error", about once in a few hundred runs here): the
// corpus leaks nothing, so its runs go without the check, and the fixed
// twins take fewer runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::vector<std::pair<std::string, std::string>> sanitizer_env() {
  if (!sanitized) return {};
  const char* options = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(options ? options : "") + ":detect_leaks=0"}};
}

// The environment loomkit-explore gives the program (a preload), with what
// an AddressSanitizer build must preload first.
std::vector<std::pair<std::string, std::string>> launch_env(const std::string& path) {
  explore::Launch l = explore::plan_launch(path, {}, LOOMKIT_LIBRARY, false);
  if (l.preloaded && *PRELOAD_FIRST)
    for (auto& [name, value] : l.env)
      if (name == "LD_PRELOAD") value = std::string(PRELOAD_FIRST) + " " + LOOMKIT_LIBRARY;
  return l.env;
}

ChildResult run_explorer(const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.argv = {LOOMKIT_EXPLORE_PATH};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.time_limit = 100s;
  spec.unset_env = {"LD_PRELOAD"};
  spec.env = sanitizer_env();
  if (*PRELOAD_FIRST) spec.env.emplace_back("LD_PRELOAD", PRELOAD_FIRST);
  return loomkit::support::run_child(spec);
}

ChildResult run_program(const std::string& path, const std::string& schedule,
                        const std::string& points = "") {
  ChildSpec spec;
  spec.argv = {path};
  spec.env = launch_env(path);
  for (auto& e : sanitizer_env()) spec.env.push_back(e);
  spec.env.emplace_back("LOOMKIT_SCHEDULE", schedule);
  spec.unset_env = {"LOOMKIT_SCHEDULE_LOG"};
  if (points.empty())
    spec.unset_env.emplace_back("LOOMKIT_SCHEDULE_POINTS");
  else
    spec.env.emplace_back("LOOMKIT_SCHEDULE_POINTS", points);
  spec.time_limit = 10s;
  return loomkit::support::run_child(spec);
}

class Corpus : public ::testing::TestWithParam<Bug> {};

// Explores the buggy program, then replays the failing schedule 100 times.
void finds_and_replays(const Bug& b, const std::string& strategy, long runs) {
  SCOPED_TRACE(strategy);
  const std::string log_dir = ::testing::TempDir() + "explore-" + b.name + "-" + strategy;
  ChildResult r = run_explorer({"--strategy", strategy, "--runs", std::to_string(runs), "--seed",
                                "1", "--jobs", "2", "--log-dir", log_dir, "--", corpus + b.name});
  ASSERT_TRUE(r.exited && r.exit_status == 1)
      << "status " << r.exit_status << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("(" + std::string(b.ending) + ")\n"), std::string::npos) << r.out;
  // The command handed back: its schedule (a log's replay, or the seed) and
  // the points pct counted.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m,
      std::regex("replay \\(checked: fails the same way\\):\n    LOOMKIT_SCHEDULE=([^ ]+)"
                 "( LOOMKIT_SCHEDULE_POINTS=([0-9]+))? ")))
      << r.out;
  const std::string schedule = m[1], points = m[3];
  // Every ending of the corpus's completes the log (an exit, the deadlock
  // report, a fault, an abort): the seed is only for runs cut short. (Under
  // the sanitizers their runtime ends the order violation, past loomkit.)
  if (!(sanitized && std::string(b.name) == "order_violation")) {
    EXPECT_EQ(schedule.rfind("replay:", 0), 0u) << "not replayed from its log: " << r.out;
  }
  for (int i = 0; i < 100; ++i) {
    explore::RunJudgement j =
        explore::judge_run(run_program(corpus + b.name, schedule, points));
    ASSERT_FALSE(j.passed()) << "replay " << i;
    ASSERT_EQ(j.ending, b.ending) << "replay " << i << ": " << j.judgement.reason;
  }
  std::filesystem::remove_all(log_dir);
}

TEST_P(Corpus, FoundWithRandomAndPctAndReplayed) {
  const Bug& b = GetParam();
  finds_and_replays(b, "random", b.random_runs);
  finds_and_replays(b, "pct", b.pct_runs);
}

TEST_P(Corpus, FixedTwinPassesAndOneSeedHasOneDigest) {
  const Bug& b = GetParam();
  const std::string fixed = corpus + b.name + "_fixed";
  const long runs = sanitized ? b.fixed_runs / 10 : b.fixed_runs;
  for (const char* strategy : {"random", "pct"}) {
    ChildResult r = run_explorer({"--strategy", strategy, "--runs", std::to_string(runs),
                                  "--seed", "1", "--jobs", "2", "--", fixed});
    EXPECT_TRUE(r.exited && r.exit_status == 0)
        << strategy << ": status " << r.exit_status << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(std::to_string(runs) + " runs, 0 failed"), std::string::npos) << r.out;
  }
  std::string first;
  for (int i = 0; i < 100; ++i) {
    explore::RunJudgement j = explore::judge_run(run_program(fixed, "random:17"));
    ASSERT_TRUE(j.passed()) << "run " << i << ": " << j.judgement.reason;
    if (i == 0) first = j.summary->digest;
    ASSERT_EQ(j.summary->digest, first) << "run " << i;
  }
}

// The bounds leave room: from seed 1 the first failing run came at (random,
// pct) 1, 2 / 2, 5 / 11, 42 / 4, 3 / 1, 1 / 3, 91 / 11, 5; of 1000 runs
// (random, pct) 502, 722 / 564, 241 / 310, 111 / 326, 314 / 764, 384 /
// 104, 75 / 310, 139 failed. double_init (added later, beside the rest):
// first at 1, 1; 649, 368 of 1000.
// Under the sanitizers their runtime catches the fault and exits with 1.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* segv_ending = "exit status 1";
#else
constexpr const char* segv_ending = "killed by signal 11";
#endif

const Bug bugs[] = {
    {"order_violation", segv_ending, 50, 50, 1000},
    {"atomicity_violation", "exit status 1", 50, 50, 1000},
    {"lock_order", "exit status 70", 50, 200, 1000},
    {"lost_wakeup", "exit status 70", 50, 50, 1000},
    {"use_after_end", "exit status 1", 50, 50, 1000},
    {"three_orders", "exit status 1", 50, 300, 1000},
    {"double_init", "killed by signal 6", 50, 50, 1000},
#if TSAN_CORPUS
    {"plain_race", "exit status 1", 50, 50, 1000},
#endif
};

INSTANTIATE_TEST_SUITE_P(Bugs, Corpus, ::testing::ValuesIn(bugs),
                         [](const auto& p) { return std::string(p.param.name); });

// Runs under way when a failure is found end as they would, so the first
// failure handed back is the first failing seed, whatever the jobs.
TEST(FirstFailure, TheSameForAnyNumberOfJobs) {
  std::string first;
  for (const char* jobs : {"1", "4", "15", "15", "15"}) {
    ChildResult r = run_explorer({"--strategy", "pct", "--runs", "300", "--seed", "1", "--jobs",
                                  jobs, "--log-dir", ::testing::TempDir() + "explore-first", "--",
                                  corpus + "three_orders"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nFAILED run ([0-9]+): "))) << r.out;
    if (first.empty()) first = m[1];
    EXPECT_EQ(m[1], first) << jobs << " jobs";
  }
  std::filesystem::remove_all(::testing::TempDir() + "explore-first");
}

// The gdb command handed back, run as given (in batch mode), replays the
// failure under the debugger: the crash stops in the worker, the deadlock
// ends with loomkit's status.
TEST(GdbReplay, TheHandedBackCommandFailsTheSameWayUnderGdb) {
  struct Case {
    const char* name;
    const char* gdb_shows;
  } cases[] = {
      {"order_violation", sanitized ? "exited with code 01" : "Program received signal SIGSEGV"},
      {"lock_order", "exited with code 0106"},  // 70
  };
  for (const auto& c : cases) {
    ChildResult r = run_explorer({"--runs", "50", "--seed", "1", "--jobs", "2", "--log-dir",
                                  ::testing::TempDir() + "explore-gdb", "--", corpus + c.name});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n    gdb (-ex [^\n]+)\n"))) << r.out;
    ChildSpec gdb;
    gdb.argv = {"/bin/sh", "-c", "exec gdb -batch -nx " + m[1].str() + " </dev/null"};
    gdb.time_limit = 60s;
    ChildResult g = loomkit::support::run_child(gdb);
    EXPECT_NE(g.out.find(c.gdb_shows), std::string::npos) << c.name << "\n" << g.out << g.err;
  }
  std::filesystem::remove_all(::testing::TempDir() + "explore-gdb");
}

#if TSAN_CORPUS
// Without the instrumentation the plain race is never split: the points
// between its accesses are what finds it.
TEST(PlainRace, UninstrumentedItPassesEverySchedule) {
  ChildResult r = run_explorer(
      {"--runs", "300", "--seed", "1", "--jobs", "2", "--", corpus + "plain_race_uninstrumented"});
  EXPECT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
}
#endif

}  // namespace
