// Which instrumented accesses libloomkit-tsan makes scheduling points,
// counted by the schedule's summary line: none for memory one thread alone
// touches, every access to memory two threads touch, and the same whether
// or not two granules meet in one slot of its table (so that a replay does
// not depend on where memory lies).
#include <gtest/gtest.h>

#include <regex>

#include "child_process.h"

namespace {

using loomkit::support::ChildResult;

long points(const std::string& mode) {
  loomkit::support::ChildSpec spec;
  spec.argv = {SHARED_POINTS, mode};
  spec.env = {{"LOOMKIT_SCHEDULE", "random:5"}};
  spec.unset_env = {"LD_PRELOAD", "LOOMKIT_SCHEDULE_LOG", "LOOMKIT_SCHEDULE_POINTS"};
  spec.time_limit = std::chrono::seconds(20);
  ChildResult r = loomkit::support::run_child(spec);
  EXPECT_TRUE(r.exited && r.exit_status == 0) << mode << ": " << r.err;
  std::smatch m;
  static const std::regex line("loomkit: schedule random:5 points ([0-9]+) digest");
  if (!std::regex_search(r.err, m, line)) {
    ADD_FAILURE() << mode << ": no summary line: " << r.err;
    return -1;
  }
  return std::stol(m[1]);
}

// A point is counted where the schedule takes a decision, which it does
// not where no other thread is ready: hence "most" writes.
TEST(TsanPoints, OnlySharedMemoryAndWhateverTheSlots) {
  constexpr long writes = 2 * 2 * 50;  // two threads, two cells, 50 rounds
  const long none = points("none");
  const long shared = points("shared");
  EXPECT_EQ(points("private"), none);
  EXPECT_GE(shared - none, writes * 3 / 4) << "none " << none << ", shared " << shared;
  EXPECT_EQ(points("collide"), shared);
}

}  // namespace
