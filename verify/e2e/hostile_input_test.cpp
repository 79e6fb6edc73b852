// Bad command lines for the programs with options: relaycheck and the four
// benchmarks. Every argument goes through getopt and atoi unchecked, so each
// case states what those make of it on this platform (the AtoiOnThisPlatform
// test pins the conversions the tables rely on). The plain cases (no
// options, -c 0, a negative or non-numeric count, -c twice, -c without its
// argument, an unknown letter) are in benchmarks_test.cpp and
// relaycheck_test.cpp.
#include "benchmarks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace e2e {
namespace {

const std::string kNines(100000, '9');
const std::string kZeros(100000, '0');
const std::string kLetters(100000, 'x');
const std::string kDebugCluster = "-" + std::string(100000, 'd');

// What atoi gives for the arguments below: the value of strtol cut to int.
// Past 32 bits the number wraps; past the range of long strtol saturates.
struct Conversion {
  std::string text;
  int value;
};

const Conversion kConversions[] = {
    {"99999999999", 1215752191},   // 99999999999 - 23 * 2^32
    {"4294967296", 0},             // 2^32
    {"4294967299", 3},             // 2^32 + 3
    {"99999999999999999999", -1},  // LONG_MAX, whose low 32 bits are all ones
    {"-99999999999999999999", 0},  // LONG_MIN, whose low 32 bits are zero
    {kNines, -1},
    {kZeros + "26", 26},
    {kLetters, 0},
    {" +42", 42},
    {"12abc", 12},
    {"0x10", 0},
    {"", 0},
    {"-d", 0},
};

TEST(HostileInput, AtoiOnThisPlatform) {
  for (const auto& c : kConversions)
    EXPECT_EQ(std::atoi(c.text.c_str()), c.value) << "atoi(\"" << c.text.substr(0, 30) << "\")";
}

// ---------------------------------------------------------------- benchmarks

const CommandLine kBenchLines[] = {
    {"CountEmpty", {"-c", ""}, Expect::kCount, 0},
    {"CountTrailingJunk", {"-c", "12abc"}, Expect::kCount, 12},
    {"CountAttachedTrailingJunk", {"-c12abc"}, Expect::kCount, 12},
    {"CountBlankAndPlus", {"-c", " +42"}, Expect::kCount, 42},
    {"CountHexIsNotRead", {"-c", "0x10"}, Expect::kCount, 0},
    {"CountTwoToThe32", {"-c", "4294967296"}, Expect::kCount, 0},
    {"CountWrapsPast32Bits", {"-c", "4294967299"}, Expect::kCount, 3},
    {"CountBeyondLong", {"-c", "99999999999999999999"}, Expect::kCount, -1},
    {"CountBeyondLongNegative", {"-c", "-99999999999999999999"}, Expect::kCount, 0},
    {"CountHundredThousandNines", {"-c", kNines}, Expect::kCount, -1},
    {"CountHundredThousandZerosThen26", {"-c", kZeros + "26"}, Expect::kCount, 26},
    {"CountHundredThousandLetters", {"-c", kLetters}, Expect::kCount, 0},
    // -c takes the next word whatever it is.
    {"CountSwallowsNextOption", {"-c", "-d"}, Expect::kCount, 0},
    {"HundredThousandDebugLetters", {kDebugCluster, "-c", "9"}, Expect::kCount, 9},
    {"OperandIgnored", {"-c", "7", kLetters}, Expect::kCount, 7},
    {"OptionsEndAtDoubleDash", {"--", "-c", "5"}, Expect::kDefaultCount},
    {"RepeatedManyTimes", {"-c", "1", "-c", "2", "-c", "3", "-c", "4", "-c", "5"},
     Expect::kCount, 5},
    // getopt knows no long options: "--count=5" is the unknown letter '-'.
    {"LongOptionStyle", {"--count=5"}, Expect::kUsage},
    {"QuestionMarkAfterCount", {"-c", "5", "-?"}, Expect::kUsage},
    {"UnknownLetterAfterCount", {"-c", "5", "-Z"}, Expect::kUsage},
};

class BenchmarkBadLine : public ::testing::TestWithParam<std::tuple<Bench, CommandLine>> {};

TEST_P(BenchmarkBadLine, ReportOrUsageAsAtoiAndGetoptSay) {
  const auto& [b, c] = GetParam();
  expect_report_or_usage(b, c);
}

INSTANTIATE_TEST_SUITE_P(
    AllFour, BenchmarkBadLine,
    ::testing::Combine(::testing::ValuesIn(kAllBenchmarks), ::testing::ValuesIn(kBenchLines)),
    [](const auto& tp) {
      return std::string(std::get<0>(tp.param).name) + "_" + std::get<1>(tp.param).name;
    });

// The count that atoi makes of 99999999999 is positive and far above any
// thread limit: spawntimer runs into the limit instead of refusing the count.
TEST(HostileInput, SpawntimerHugeCountRunsIntoTheThreadLimit) {
  Launch how;
  how.args = {"-c", "99999999999"};
  how.env = {{"LOOMKIT_MAX_THREADS", "1000"}, {"LOOMKIT_STATS", "1"}};
  ChildResult r = run("spawntimer", how);
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.out, "Bad pthread create routine\n");
  EXPECT_EQ(stat(r, "threads_created"), 999) << r.err;
}

struct ThreadCount {
  const char* name;
  std::vector<std::string> args;
  long long created;
  long long detached;
};

class CedetimerBadThreadCount : public ::testing::TestWithParam<ThreadCount> {};

TEST_P(CedetimerBadThreadCount, StartsWhatAtoiGives) {
  const ThreadCount& t = GetParam();
  Launch how;
  how.args = t.args;
  how.args.insert(how.args.end(), {"-c", "1000"});
  how.env = {{"LOOMKIT_STATS", "1"}};
  ChildResult r = run("cedetimer", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_TRUE(is_report(kCedetimer, r.out, 1000));
  EXPECT_EQ(stat(r, "threads_created"), t.created) << r.err;
  EXPECT_EQ(stat(r, "threads_detached"), t.detached) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Threads, CedetimerBadThreadCount,
    ::testing::Values(ThreadCount{"WrapsPast32Bits", {"-C", "4294967299"}, 3, 2},
                      ThreadCount{"BeyondLong", {"-C", "99999999999999999999"}, 1, 0},
                      ThreadCount{"Empty", {"-C", ""}, 1, 0},
                      ThreadCount{"HundredThousandLetters", {"-C", kLetters}, 1, 0},
                      // A huge level is simply above 0: SCHED_FIFO.
                      ThreadCount{"HugeOptimization", {"-O", "99999999999", "-C", "2"}, 2, 1},
                      ThreadCount{"JunkOptimization", {"-O", "fast", "-C", "2"}, 2, 1}),
    ParamName());

// The benchmarks never print their invocation name: a very long one changes
// nothing.
TEST(HostileInput, BenchmarksUnderAVeryLongInvocationName) {
  for (const Bench& b : kAllBenchmarks) {
    loomkit::support::ChildSpec spec;
    std::string path = program("loomkit", b.name);
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    std::string padded = dir;
    while (padded.size() + 2 + std::string(b.name).size() < 4000) padded += "./";
    spec.argv = {padded + b.name, "-c", "100"};
    spec.unset_env = {"LOOMKIT_FAILPOINTS", "LOOMKIT_QUANTUM_US", "LOOMKIT_STATS",
                      "LOOMKIT_MAX_THREADS", "LOOMKIT_STACK_SIZE"};
    ChildResult r = loomkit::support::run_child(spec);
    ASSERT_TRUE(exited_with(r, 0)) << b.name;
    EXPECT_TRUE(is_report(b, r.out, 100)) << b.name;
  }
}

// ---------------------------------------------------------------- relaycheck

const std::string kRelayUsage = "relaycheck [-d?] [-c count]\ncount must be between 2 and 26\n";
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

struct RelayLine {
  const char* name;
  std::vector<std::string> args;
  int threads;  // 0: the usage text
};

// Outside 2..26 the count becomes 2; what counts is what atoi gave.
const RelayLine kRelayLines[] = {
    {"Huge", {"-c", "99999999999"}, 2},
    {"WrapsPast32BitsIntoRange", {"-c", "4294967299"}, 3},
    {"BeyondLong", {"-c", "99999999999999999999"}, 2},
    {"Empty", {"-c", ""}, 2},
    {"BlankAndPlus", {"-c", " +5"}, 5},
    {"HundredThousandNines", {"-c", kNines}, 2},
    {"HundredThousandZerosThen26", {"-c", kZeros + "26"}, 26},
    {"CountSwallowsNextOption", {"-c", "-d"}, 2},
    {"HundredThousandDebugLetters", {kDebugCluster, "-c", "4"}, 4},
    {"LongOptionStyle", {"--count=5"}, 0},
    {"QuestionMarkAfterCount", {"-c", "5", "-?"}, 0},
};

// Runs relaycheck under `argv0` and checks its letters and its verdict, or
// the usage text when `threads` is 0.
void expect_relay(const std::string& argv0, const std::vector<std::string>& args, int threads) {
  loomkit::support::ChildSpec spec;
  spec.argv = {argv0};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {{"LOOMKIT_STATS", "1"}};
  spec.unset_env = {"LOOMKIT_FAILPOINTS", "LOOMKIT_QUANTUM_US", "LOOMKIT_MAX_THREADS",
                    "LOOMKIT_STACK_SIZE"};
  spec.time_limit = 40s;
  ChildResult r = loomkit::support::run_child(spec);
  ASSERT_TRUE(exited_with(r, 0));
  if (threads == 0) {
    EXPECT_EQ(r.out, kRelayUsage);
    EXPECT_EQ(stat(r, "threads_created"), 0);
    return;
  }
  EXPECT_EQ(stat(r, "threads_created"), threads) << r.err;
  const std::string verdict = "\n" + argv0 + " PASSED\n";
  const size_t at = r.out.find(verdict);
  ASSERT_NE(at, std::string::npos) << "no verdict in " << r.out.size() << " bytes";
  const std::string letters = kAlphabet.substr(0, static_cast<size_t>(threads));
  const std::string before = r.out.substr(0, at);
  EXPECT_EQ(before.find_first_not_of(letters), std::string::npos);
  EXPECT_EQ(r.out.substr(at + verdict.size()).find_first_not_of(letters), std::string::npos);
  for (char letter : letters) EXPECT_NE(before.find(letter), std::string::npos) << letter;
}

class RelaycheckBadLine : public ::testing::TestWithParam<RelayLine> {};

TEST_P(RelaycheckBadLine, RunsTheThreadsAtoiGivesOrPrintsUsage) {
  const RelayLine& c = GetParam();
  expect_relay(program("loomkit", "relaycheck"), c.args, c.threads);
}

INSTANTIATE_TEST_SUITE_P(Options, RelaycheckBadLine, ::testing::ValuesIn(kRelayLines),
                         ParamName());

// relaycheck prints argv[0] in its verdict, with %s: a name full of
// conversions is printed as it is, and so is one near the longest path that
// exec takes.
class RelaycheckInvocationName : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/relaycheck-argv0-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_F(RelaycheckInvocationName, ConversionsInTheNameArePrintedAsTheyAre) {
  const std::string odd = dir_ + "/%s%n%d%%%x";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  const std::string link = odd + "/relay %n check";
  ASSERT_EQ(symlink(program("loomkit", "relaycheck").c_str(), link.c_str()), 0);
  expect_relay(link, {}, 2);
}

TEST_F(RelaycheckInvocationName, VeryLongName) {
  std::string path = dir_ + "/";
  while (path.size() < 4000) path += "./";
  const std::string link = path + "relaycheck";
  ASSERT_EQ(symlink(program("loomkit", "relaycheck").c_str(), (dir_ + "/relaycheck").c_str()), 0);
  expect_relay(link, {"-c", "3"}, 3);
}

}  // namespace
}  // namespace e2e
