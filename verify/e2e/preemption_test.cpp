// slicecheck and mathslicecheck against loomkit: preemption of threads that
// never give up the processor.
#include "e2e.h"

namespace e2e {
namespace {

// The spinning main thread must be preempted ten times before the yielding
// thread can print its verdict. The time limit only keeps a broken runtime
// from hanging the suite.
TEST(Slicecheck, PreemptsTheSpinner) {
  Launch how;
  how.time_limit = 20s;
  ChildResult r = run("slicecheck", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "slicecheck START\nslicecheck PASSED\n");
  EXPECT_EQ(r.err, "");
}

// Without preemption nothing but the first line ever comes, and the program
// spins on: after 3 s of silence (at most 8 s in all) the test ends it.
TEST(Slicecheck, WithoutPreemptionStaysSilentAfterItsFirstLine) {
  Launch how;
  how.terminal = true;
  how.env = {{"LOOMKIT_QUANTUM_US", "0"}};
  how.silence_limit = 3s;
  how.time_limit = 8s;
  ChildResult r = run("slicecheck", how);
  EXPECT_FALSE(r.exited) << how_it_ended(r) << "\n" << r.out << r.err;
  EXPECT_TRUE(r.went_silent || r.timed_out) << how_it_ended(r);
  EXPECT_GE(seconds(r.elapsed), 3.0);
  EXPECT_EQ(r.out, "slicecheck START\n");
}

TEST(Slicecheck, FailedCreationEndsWithStatusTwo) {
  ChildResult r = run_with_failpoints("slicecheck", "pthread_create@1=EAGAIN");
  ASSERT_TRUE(exited_with(r, 2));
  EXPECT_EQ(r.out, "slicecheck START\npthread_create failed\n");
}

// A correct runtime never changes a result, so all eight calibration trials
// run out without a mismatch. With a 100 us quantum the loop threads are
// preempted in the middle of their work many times; the counter shows that
// the verdict was not reached by running each thread alone.
TEST(Mathslicecheck, IndeterminateAlthoughPreemptedMidComputation) {
  Launch how;
  how.env = {{"LOOMKIT_QUANTUM_US", "100"}, {"LOOMKIT_STATS", "1"}};
  how.time_limit = 60s;
  ChildResult r = run("mathslicecheck", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "mathslicecheck INDETERMINATE\n");
  std::optional<long long> preemptions = stat(r, "preemptions");
  ASSERT_TRUE(preemptions.has_value()) << r.err;
  EXPECT_GT(*preemptions, 0);
  EXPECT_EQ(stat(r, "threads_created"), 16) << "eight trials of two threads";
  RecordProperty("preemptions", std::to_string(*preemptions));
}

TEST(Mathslicecheck, IndeterminateAtTheDefaultQuantum) {
  Launch how;
  how.env = {{"LOOMKIT_STATS", "1"}};
  how.time_limit = 60s;
  ChildResult r = run("mathslicecheck", how);
  ASSERT_TRUE(exited_with(r, 0));
  EXPECT_EQ(r.out, "mathslicecheck INDETERMINATE\n");
  if (auto p = stat(r, "preemptions")) RecordProperty("preemptions", std::to_string(*p));
}

struct Failure {
  const char* name;
  const char* failpoints;
  const char* err;
};

class MathslicecheckFailure : public ::testing::TestWithParam<Failure> {};

// A thread that could not be created or joined ends the run with status 1
// and no verdict; no exit value is read that no thread delivered.
TEST_P(MathslicecheckFailure, NamesTheFailedCallAndGivesNoVerdict) {
  ChildResult r = run_with_failpoints("mathslicecheck", GetParam().failpoints);
  ASSERT_TRUE(exited_with(r, 1));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Failpoints, MathslicecheckFailure,
    ::testing::Values(
        Failure{"FirstCreateFails", "pthread_create@1=EAGAIN", "pthread_create failed\n"},
        Failure{"SecondThreadOfATrialFails", "pthread_create@6=EAGAIN", "pthread_create failed\n"},
        Failure{"JoinFails", "pthread_join@1=ESRCH", "pthread_join failed\n"},
        Failure{"LaterJoinFails", "pthread_join@8=EINVAL", "pthread_join failed\n"},
        Failure{"JoinDeliversNothing", "pthread_join@2=0",
                "pthread_join delivered no exit value\n"}),
    ParamName());

}  // namespace
}  // namespace e2e
