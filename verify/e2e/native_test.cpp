// The host's threads library, through the native backend. What it does is
// recorded, not judged: a default mutex of the host need not check errors,
// and whether it preempts or keeps floating-point state is its own matter.
// The limits keep a host that never finishes from hanging the suite.
#include "e2e.h"

namespace e2e {
namespace {

struct HostRun {
  const char* name;
  // Printed before any threads call can go wrong; empty: nothing is sure.
  const char* first_line;
  std::chrono::milliseconds time_limit;
};

class NativeBackend : public ::testing::TestWithParam<HostRun> {};

TEST_P(NativeBackend, RunsWithinItsLimitAndIsRecorded) {
  const HostRun& h = GetParam();
  Launch how;
  how.backend = "native";
  how.terminal = true;
  how.time_limit = h.time_limit;
  how.silence_limit = 10s;
  ChildResult r = run(h.name, how);
  record_host_run(h.name, r);
  ASSERT_FALSE(r.start_failed) << r.err;
  EXPECT_TRUE(r.exited || r.timed_out || r.went_silent) << how_it_ended(r);
  EXPECT_LE(seconds(r.elapsed), seconds(h.time_limit) + 5.0);
  EXPECT_EQ(r.out.rfind(h.first_line, 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Host, NativeBackend,
    ::testing::Values(HostRun{"lockcheck", "lockcheck START\n", 20s},
                      HostRun{"slicecheck", "slicecheck START\n", 20s},
                      HostRun{"mathslicecheck", "", 60s}),
    ParamName());

}  // namespace
}  // namespace e2e
