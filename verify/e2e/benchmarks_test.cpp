// The four benchmarks against loomkit: option handling, the report line, and
// the failure paths. Only the shape of the report is checked, never speed.
#include "benchmarks.h"

#include <cstring>
#include <regex>

namespace e2e {
namespace {

// Runs the benchmark programs as child processes and judges them by exit status, standard output
// and standard error. Each table row becomes one test: a fixture hands the row to its test body,
// which builds the command line and, where needed, a failpoint or a request for counters, then
// compares the result. The option and clock tests cross their cases with every benchmark, while
// the thread and call-failure tables name the arguments for particular programs. Tests share no
// state, so they may run in any order.
const CommandLine kOptions[] = {
    {"NoOptions", {}, Expect::kDefaultCount},
    {"Count", {"-c", "1234"}, Expect::kCount, 1234},
    {"CountZero", {"-c", "0"}, Expect::kCount, 0},
    {"CountNegative", {"-c", "-5"}, Expect::kCount, -5},
    {"CountJunk", {"-c", "junk"}, Expect::kCount, 0},
    {"LaterCountWins", {"-c", "7", "-c", "300"}, Expect::kCount, 300},
    {"DebugAlone", {"-d"}, Expect::kDefaultCount},
    {"DebugWithCount", {"-d", "-c", "42"}, Expect::kCount, 42},
    // getopt hands back '?' for -? itself, for a letter it does not know and
    // for -c without its argument.
    {"QuestionMark", {"-?"}, Expect::kUsage},
    {"UnknownLetter", {"-z"}, Expect::kUsage},
    {"CountWithoutArgument", {"-c"}, Expect::kUsage},
};

class BenchmarkOptions : public ::testing::TestWithParam<std::tuple<Bench, CommandLine>> {};

TEST_P(BenchmarkOptions, ReportOrUsage) {
  const auto& [b, o] = GetParam();
  expect_report_or_usage(b, o);
}

// Combine pairs each of the 4 benchmarks with each of the 11 command lines, giving 44 tests. A row
// added to kOptions must therefore hold for all four programs.
INSTANTIATE_TEST_SUITE_P(
    AllFour, BenchmarkOptions,
    ::testing::Combine(::testing::ValuesIn(kAllBenchmarks), ::testing::ValuesIn(kOptions)),
    [](const auto& tp) {
      // Gives names such as cedetimer_CountZero. GoogleTest accepts only letters, digits and
      // underscores here and needs each name to be unique, which limits the name fields of both
      // tables.
      return std::string(std::get<0>(tp.param).name) + "_" + std::get<1>(tp.param).name;
    });

class BenchmarkClock : public ::testing::TestWithParam<std::tuple<Bench, int>> {};

// Either reading of the time of day may fail: perror's line, no report,
// status 1.
TEST_P(BenchmarkClock, FailedTimeOfDayIsReported) {
  const auto& [b, which] = GetParam();
  // With which = 2 the failpoint reads "gettimeofday@2=EIO": the first reading succeeds and the
  // one after the timed work fails. The small count keeps that work short.
  ChildResult r = run_with_failpoints(b.name, "gettimeofday@" + std::to_string(which) + "=EIO",
                                      {"-c", "100"});
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.out, "");
  // Compares the whole of standard error, so any extra line there fails the test too.
  EXPECT_EQ(r.err, std::string("gettimeofday: ") + std::strerror(EIO) + "\n");
}

INSTANTIATE_TEST_SUITE_P(AllFour, BenchmarkClock,
                         ::testing::Combine(::testing::ValuesIn(kAllBenchmarks), ::testing::Values(1, 2)),
                         [](const auto& tp) {
                           return std::string(std::get<0>(tp.param).name) +
                                  (std::get<1>(tp.param) == 1 ? "_Start" : "_End");
                         });

struct Threads {
  const char* name;
  std::vector<std::string> args;
  // Expected counter values, not arguments: "-C 3" gives 3 created and 2 detached, while "-C -4"
  // still gives 1 and 0.
  long long created;
  long long detached;
};

class CedetimerThreads : public ::testing::TestWithParam<Threads> {};

// All threads but the last are detached; at least one thread always runs.
TEST_P(CedetimerThreads, CreatesAndDetachesAsAsked) {
  const Threads& t = GetParam();
  Launch how;
  how.args = t.args;
  // Appended after the row's own arguments, so this count would override a -c in the row; the
  // report check below relies on 2000.
  how.args.insert(how.args.end(), {"-c", "2000"});
  // Makes loomkit print its counters at exit, which the two stat checks read.
  how.env = {{"LOOMKIT_STATS", "1"}};
  ChildResult r = run("cedetimer", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_TRUE(is_report(kCedetimer, r.out, 2000));
  EXPECT_EQ(stat(r, "threads_created"), t.created) << r.err;
  EXPECT_EQ(stat(r, "threads_detached"), t.detached) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CedetimerThreads,
    ::testing::Values(Threads{"Default", {}, 1, 0}, Threads{"Zero", {"-C", "0"}, 1, 0},
                      Threads{"One", {"-C", "1"}, 1, 0}, Threads{"Negative", {"-C", "-4"}, 1, 0},
                      Threads{"Three", {"-C", "3"}, 3, 2},
                      // The policy changes how the threads are scheduled,
                      // not how many there are or what is reported.
                      Threads{"FifoThree", {"-O", "1", "-C", "3"}, 3, 2},
                      Threads{"OptimizationZero", {"-O", "0"}, 1, 0},
                      Threads{"OptimizationNegative", {"-O", "-1", "-C", "2"}, 2, 1}),
    ParamName());

struct CallFailure {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  // Written as call@n=error: "pthread_create@3=EAGAIN" makes the third creation fail, which with
  // "-C 3" is the last one.
  const char* failpoints;
  const char* err_prefix;  // perror's text; the rest is the errno description
  // The exact standard output. It is empty for cedetimer, so a report line after a failed call
  // fails the test; spawntimer puts its message here instead.
  const char* out;
};

class BenchmarkCallFailure : public ::testing::TestWithParam<CallFailure> {};

TEST_P(BenchmarkCallFailure, ReportsTheCallAndEndsWithStatusOne) {
  const CallFailure& f = GetParam();
  ChildResult r = run_with_failpoints(f.program, f.failpoints, f.args);
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.out, f.out);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. An
  // empty prefix matches anything, which leaves the line count below to show that standard error
  // is empty.
  EXPECT_EQ(r.err.rfind(f.err_prefix, 0), 0u) << r.err;
  EXPECT_EQ(lines(r.err).size(), std::strlen(f.err_prefix) > 0 ? 1u : 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Failpoints, BenchmarkCallFailure,
    ::testing::Values(
        CallFailure{"CedetimerCreate", "cedetimer", {"-c", "10"}, "pthread_create@1=EAGAIN",
                    "pthread_create: ", ""},
        CallFailure{"CedetimerLastCreate", "cedetimer", {"-C", "3", "-c", "10"},
                    "pthread_create@3=EAGAIN", "pthread_create: ", ""},
        CallFailure{"CedetimerDetach", "cedetimer", {"-C", "3", "-c", "10"},
                    "pthread_detach@2=EINVAL", "pthread_detach: ", ""},
        CallFailure{"CedetimerJoin", "cedetimer", {"-c", "10"}, "pthread_join@1=ESRCH",
                    "pthread_join: ", ""},
        CallFailure{"SpawntimerFifthCreate", "spawntimer", {"-c", "10"}, "pthread_create@5=EAGAIN",
                    "", "Bad pthread create routine\n"},
        CallFailure{"SpawntimerFirstCreate", "spawntimer", {}, "pthread_create@1=ENOMEM", "",
                    "Bad pthread create routine\n"}),
    ParamName());

}  // namespace
}  // namespace e2e
