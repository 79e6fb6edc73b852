// reapcheck against loomkit: the lines built from what each join delivers,
// and the failure paths.
#include "e2e.h"

#include <regex>

namespace e2e {
namespace {

// Lowercase hex without prefix or leading zeros.
const std::string kHex = "([1-9a-f][0-9a-f]*)";

TEST(Reapcheck, PrintsEachJoinedThreadsLineNumberedInTurn) {
  ChildResult r = run("reapcheck");
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out = lines(r.out);
  // Fatal on a mismatch, because the checks below index out[0] to out[3] and would read past the
  // end of a shorter vector.
  ASSERT_EQ(out.size(), 4u) << r.out;

  std::smatch m;
  ASSERT_TRUE(std::regex_match(out[0], m, std::regex("Original thread stack at " + kHex + "\n")))
      << out[0];
  // Copied into a string because the loop reuses m, and each new match overwrites the captured
  // address.
  const std::string main_stack = m[1];
  for (int n = 1; n <= 2; n++) {
    const std::string& line = out[static_cast<size_t>(n)];
    // If this match fails, m[1] reads as an empty string, so the stack comparison below still
    // passes and adds no second failure.
    EXPECT_TRUE(std::regex_match(
        line, m, std::regex("New thread " + std::to_string(n) + " stack at " + kHex + "\n")))
        << line;
    EXPECT_EQ(line.find('%'), std::string::npos) << line;
    EXPECT_NE(m[1], main_stack) << "a thread runs on the initial thread's stack";
  }
  EXPECT_EQ(out[3], "reapcheck PASSED\n");
}

struct Failure {
  const char* name;
  // Written as call@N=error, with N counted from 1: pthread_create@2=EAGAIN fails the second
  // creation and leaves the first alone.
  const char* failpoints;
  std::vector<std::string> after_start;  // the lines after the start line
  int status;
};

class ReapcheckFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ReapcheckFailure, EndsWithItsLinesAndStatus) {
  const Failure& f = GetParam();
  ChildResult r = run_with_failpoints("reapcheck", f.failpoints);
  EXPECT_TRUE(exited_with(r, f.status));
  std::vector<std::string> out = lines(r.out);
  // The extra one is the start line, printed before any thread is created: SecondJoinFails lists
  // three lines, so four must arrive.
  ASSERT_EQ(out.size(), f.after_start.size() + 1) << r.out;
  EXPECT_TRUE(std::regex_match(out[0], std::regex("Original thread stack at " + kHex + "\n")));
  for (size_t i = 0; i < f.after_start.size(); i++) {
    // THREAD1 is a placeholder for the first thread's line, whose stack address is not known in
    // advance; other entries must match exactly.
    if (f.after_start[i] == "THREAD1")
      EXPECT_TRUE(std::regex_match(out[i + 1], std::regex("New thread 1 stack at " + kHex + "\n")))
          << out[i + 1];
    else
      EXPECT_EQ(out[i + 1], f.after_start[i]);
  }
}

// A failed creation ends with status 2, a failed join with 1. The second-call rows begin with
// THREAD1 because the first thread is joined and reported before the second is created.
INSTANTIATE_TEST_SUITE_P(
    Failpoints, ReapcheckFailure,
    ::testing::Values(
        Failure{"FirstCreateFails", "pthread_create@1=EAGAIN",
                {"ERROR: \tCreating new thread #1\n", "FAILED: reapcheck\n"}, 2},
        Failure{"FirstJoinFails", "pthread_join@1=ESRCH",
                {"ERROR: Joining with new thread #1.\n", "FAILED: reapcheck\n"}, 1},
        Failure{"SecondCreateFails", "pthread_create@2=EAGAIN",
                {"THREAD1", "ERROR: \tCreating new thread #2\n", "FAILED: reapcheck\n"}, 2},
        Failure{"SecondJoinFails", "pthread_join@2=EINVAL",
                {"THREAD1", "ERROR: Joining with new thread #2.\n", "FAILED: reapcheck\n"}, 1}),
    ParamName());

}  // namespace
}  // namespace e2e
