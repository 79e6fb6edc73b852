// The four benchmarks against loomkit: option handling, the report line, and
// the failure paths. Only the shape of the report is checked, never speed.
#include "e2e.h"

#include <cstring>
#include <regex>

namespace e2e {
namespace {

struct Bench {
  const char* name;
  const char* report;  // the report line after the count, up to the number
  const char* usage;
  int default_count;
};

const Bench kCedetimer{"cedetimer", " pthread_yields took ",
                       "cedetimer [-d?] \\\n\t[-c count] \\\n\t[-C thread count] \\\n"
                       "\t[-O optimization level]\n",
                       1000000};
const Bench kLocktimer{"locktimer", " mutex locks/unlocks no contention took ",
                       "locktimer [-d?] [-c count]\n", 1000000};
const Bench kCalltimer{"calltimer", " getpid calls took ", "calltimer [-d?] [-c count]\n",
                       1000000};
const Bench kSpawntimer{"spawntimer", " pthread_create calls took ",
                        "spawntimer [-d?] [-c count]\n", 10000};
const Bench kAll[] = {kCedetimer, kLocktimer, kCalltimer, kSpawntimer};

// Passes when `out` is exactly one report line for `count`.
::testing::AssertionResult is_report(const Bench& b, const std::string& out, long long count) {
  std::regex line(std::to_string(count) + b.report + "(-?[0-9]+) usecs\\.\n");
  std::smatch m;
  if (!std::regex_match(out, m, line))
    return ::testing::AssertionFailure() << "not a report line for " << count << ": " << out;
  if (std::stoll(m[1]) < 0) return ::testing::AssertionFailure() << "negative time: " << out;
  return ::testing::AssertionSuccess();
}

enum class Expect { kDefaultCount, kCount, kUsage };

struct Options {
  const char* name;
  std::vector<std::string> args;
  Expect expect;
  long long count = 0;  // with Expect::kCount: the count reported
};

const Options kOptions[] = {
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

using OptionCase = std::tuple<Bench, Options>;

class BenchmarkOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(BenchmarkOptions, ReportOrUsage) {
  const auto& [b, o] = GetParam();
  Launch how;
  how.args = o.args;
  how.time_limit = 60s;
  ChildResult r = run(b.name, how);
  ASSERT_TRUE(exited_with(r, 0));
  switch (o.expect) {
    case Expect::kUsage:
      EXPECT_EQ(r.out, b.usage);
      break;
    case Expect::kDefaultCount:
      EXPECT_TRUE(is_report(b, r.out, b.default_count));
      EXPECT_EQ(r.err, "");
      break;
    case Expect::kCount:
      EXPECT_TRUE(is_report(b, r.out, o.count));
      EXPECT_EQ(r.err, "");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllFour, BenchmarkOptions,
    ::testing::Combine(::testing::ValuesIn(kAll), ::testing::ValuesIn(kOptions)),
    [](const auto& tp) {
      return std::string(std::get<0>(tp.param).name) + "_" + std::get<1>(tp.param).name;
    });

class BenchmarkClock : public ::testing::TestWithParam<std::tuple<Bench, int>> {};

// Either reading of the time of day may fail: perror's line, no report,
// status 1.
TEST_P(BenchmarkClock, FailedTimeOfDayIsReported) {
  const auto& [b, which] = GetParam();
  ChildResult r = run_with_failpoints(b.name, "gettimeofday@" + std::to_string(which) + "=EIO",
                                      {"-c", "100"});
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("gettimeofday: ") + std::strerror(EIO) + "\n");
}

INSTANTIATE_TEST_SUITE_P(AllFour, BenchmarkClock,
                         ::testing::Combine(::testing::ValuesIn(kAll), ::testing::Values(1, 2)),
                         [](const auto& tp) {
                           return std::string(std::get<0>(tp.param).name) +
                                  (std::get<1>(tp.param) == 1 ? "_Start" : "_End");
                         });

struct Threads {
  const char* name;
  std::vector<std::string> args;
  long long created;
  long long detached;
};

class CedetimerThreads : public ::testing::TestWithParam<Threads> {};

// All threads but the last are detached; at least one thread always runs.
TEST_P(CedetimerThreads, CreatesAndDetachesAsAsked) {
  const Threads& t = GetParam();
  Launch how;
  how.args = t.args;
  how.args.insert(how.args.end(), {"-c", "2000"});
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
  const char* failpoints;
  const char* err_prefix;  // perror's text; the rest is the errno description
  const char* out;
};

class BenchmarkCallFailure : public ::testing::TestWithParam<CallFailure> {};

TEST_P(BenchmarkCallFailure, ReportsTheCallAndEndsWithStatusOne) {
  const CallFailure& f = GetParam();
  ChildResult r = run_with_failpoints(f.program, f.failpoints, f.args);
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.out, f.out);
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
