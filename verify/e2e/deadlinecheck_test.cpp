// deadlinecheck against loomkit: the deadlines it waits for, and its failure
// paths.
#include "e2e.h"

namespace e2e {
namespace {

const std::string kStart = "pthread_cond_timedwait START\n";
const std::string kFirstTimeout = "Got first timeout ok\n";
const std::string kFailed = "pthread_cond_timedwait FAILED\n";

// The time at which the line starting with `line` arrived; -1 if it never did.
double arrival_of(const ChildResult& r, const std::string& line) {
  std::string seen;
  for (const auto& [when, piece] : r.out_timeline) {
    seen += piece;
    if (seen.find(line) != std::string::npos) return seconds(when);
  }
  return -1;
}

// The first deadline is the whole second of the time-of-day reading plus 5,
// so it lies 4 to 5 s after the reading; the third wait ends about 1 s later
// by thread_2's signal. Tolerances: 50 ms early (start-up and clock rounding),
// 700 ms late (a loaded machine).
TEST(Deadlinecheck, TimesOutThenIsSignalledTwice) {
  Launch how;
  how.terminal = true;
  ChildResult r = run("deadlinecheck", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, kStart + kFirstTimeout + "pthread_cond_timedwait PASSED\n");

  const double first = arrival_of(r, kFirstTimeout);
  EXPECT_GE(first, 3.95);
  EXPECT_LE(first, 5.7);
  EXPECT_GE(seconds(r.elapsed) - first, 0.95) << "thread_2 sleeps one second before it signals";
  EXPECT_GE(seconds(r.elapsed), 4.9);
  EXPECT_LE(seconds(r.elapsed), 6.9);
}

// A signal that does nothing leaves the second wait to run out at its own
// deadline, S + 10: about 5 s after the first one (same tolerances).
TEST(Deadlinecheck, UnsignalledSecondWaitTimesOutAtItsDeadline) {
  Launch how;
  how.terminal = true;
  how.env = {{"LOOMKIT_FAILPOINTS", "pthread_cond_signal@1=0"}};
  ChildResult r = run("deadlinecheck", how);
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.out, kStart + kFirstTimeout + "pthread_cond_timedwait #1 timedout\n" + kFailed);
  const double gap = arrival_of(r, "pthread_cond_timedwait #1") - arrival_of(r, kFirstTimeout);
  EXPECT_GE(gap, 4.9);
  EXPECT_LE(gap, 5.7);
}

struct Failure {
  const char* name;
  const char* failpoints;
  std::string out;
  int status;
};

class DeadlinecheckFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(DeadlinecheckFailure, EndsWithItsLinesAndStatus) {
  const Failure& f = GetParam();
  ChildResult r = run_with_failpoints("deadlinecheck", f.failpoints);
  EXPECT_TRUE(exited_with(r, f.status));
  EXPECT_EQ(r.out, f.out);
}

INSTANTIATE_TEST_SUITE_P(
    Failpoints, DeadlinecheckFailure,
    ::testing::Values(
        Failure{"FirstWaitWokenWithoutSignal", "pthread_cond_timedwait@1=0",
                kStart + "pthread_cond_timedwait failed to timeout\n" + kFailed, 1},
        Failure{"FirstWaitOtherError", "pthread_cond_timedwait@1=EINVAL",
                kStart + "pthread_cond_timedwait failed to timeout\n" + kFailed, 1},
        Failure{"SecondWaitTimesOut", "pthread_cond_timedwait@2=ETIMEDOUT",
                kStart + kFirstTimeout + "pthread_cond_timedwait #1 timedout\n" + kFailed, 1},
        Failure{"ThirdWaitTimesOut", "pthread_cond_timedwait@3=ETIMEDOUT",
                kStart + kFirstTimeout + "pthread_cond_timedwait #2 timedout\n" + kFailed, 1},
        Failure{"FirstCreateFails", "pthread_create@1=EAGAIN",
                kStart + kFirstTimeout + "pthread_create failed\n", 2},
        Failure{"SecondCreateFails", "pthread_create@2=EAGAIN",
                kStart + kFirstTimeout + "pthread_create failed\n", 2}),
    ParamName());

}  // namespace
}  // namespace e2e
