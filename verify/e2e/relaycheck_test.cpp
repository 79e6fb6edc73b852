// relaycheck against loomkit. Each passing run lasts ten seconds; ctest runs
// them side by side.
#include "e2e.h"

namespace e2e {
namespace {

const std::string kUsage = "relaycheck [-d?] [-c count]\ncount must be between 2 and 26\n";

struct Relay {
  const char* name;
  std::vector<std::string> args;
  int threads;  // how many letter threads the options select
};

class RelaycheckOptions : public ::testing::TestWithParam<Relay> {};

// Before the verdict only the letters of the selected threads, each at least
// once; the verdict names the program as invoked; letters may follow it.
TEST_P(RelaycheckOptions, EveryLetterThreadRuns) {
  const Relay& c = GetParam();
  Launch how;
  how.args = c.args;
  how.time_limit = 40s;
  ChildResult r = run("relaycheck", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_GE(seconds(r.elapsed), 9.9) << "main sleeps ten seconds";

  const std::string verdict = "\n" + program("loomkit", "relaycheck") + " PASSED\n";
  const size_t at = r.out.find(verdict);
  ASSERT_NE(at, std::string::npos) << "no verdict in " << r.out.size() << " bytes";
  const std::string letters = std::string("abcdefghijklmnopqrstuvwxyz").substr(0, static_cast<size_t>(c.threads));
  const std::string before = r.out.substr(0, at);
  const std::string after = r.out.substr(at + verdict.size());
  EXPECT_EQ(before.find_first_not_of(letters), std::string::npos) << "a letter of a thread that should not exist";
  EXPECT_EQ(after.find_first_not_of(letters), std::string::npos);
  for (char letter : letters)
    EXPECT_NE(before.find(letter), std::string::npos) << "no " << letter << " before the verdict";
}

INSTANTIATE_TEST_SUITE_P(
    Counts, RelaycheckOptions,
    ::testing::Values(Relay{"NoOption", {}, 2}, Relay{"TwentySix", {"-c", "26"}, 26},
                      Relay{"One", {"-c", "1"}, 2}, Relay{"TwentySeven", {"-c", "27"}, 2},
                      Relay{"Zero", {"-c", "0"}, 2}, Relay{"Junk", {"-c", "junk"}, 2},
                      Relay{"LaterCountWins", {"-c", "5", "-c", "3"}, 3},
                      Relay{"DebugIgnored", {"-d"}, 2}),
    ParamName());

struct Usage {
  const char* name;
  std::vector<std::string> args;
};

class RelaycheckUsage : public ::testing::TestWithParam<Usage> {};

// getopt hands back '?' for -? itself, for a letter it does not know and for
// -c without its argument: usage text, no thread, no letter, status 0.
TEST_P(RelaycheckUsage, PrintsUsageAndStartsNothing) {
  Launch how;
  how.args = GetParam().args;
  how.env = {{"LOOMKIT_STATS", "1"}};
  ChildResult r = run("relaycheck", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(stat(r, "threads_created"), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, RelaycheckUsage,
                         ::testing::Values(Usage{"QuestionMark", {"-?"}},
                                           Usage{"UnknownLetter", {"-x"}},
                                           Usage{"CountWithoutArgument", {"-c"}}),
                         ParamName());

TEST(Relaycheck, FailedCreationOfThreadKNamesIt) {
  ChildResult r = run_with_failpoints("relaycheck", "pthread_create@4=EAGAIN", {"-c", "6"});
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.err, "error creating new thread 3\n");
  EXPECT_EQ(r.out.find_first_not_of("abc"), std::string::npos) << r.out;
}

// A creation that reports success without making a thread leaves that
// thread's mark unset: only the lowest such index is reported.
TEST(Relaycheck, ThreadThatNeverRanIsReportedByLowestIndex) {
  Launch how;
  how.args = {"-c", "5"};
  how.env = {{"LOOMKIT_FAILPOINTS", "pthread_create@2=0,pthread_create@4=0"}};
  how.time_limit = 40s;
  ChildResult r = run("relaycheck", how);
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.err, "thread 1 never ran\n");
  EXPECT_EQ(r.out.find("PASSED"), std::string::npos);
  EXPECT_EQ(r.out.find_first_not_of("ace"), std::string::npos);
}

}  // namespace
}  // namespace e2e
