// A program that takes every descriptor it does not know of (a daemon's
// close loop, close_range, closefrom, a dup2 onto loomkit's ring) while a
// thread waits on a pipe: loomkit's ring is none of the program's, so the
// wait ends when the byte comes, the ring stays in use, nothing is said,
// and the idle process uses next to no processor time. This binary runs on
// the host's threads library; the program runs preloaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child_process.h"

namespace {

using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;
using namespace std::chrono_literals;

ChildResult run(const char* mode, bool preload) {
  ChildSpec spec;
  spec.argv = {RING_LOSS_APP, mode};
  spec.time_limit = 20s;
  spec.unset_env = {"LD_PRELOAD", "LOOMKIT_FAILPOINTS", "LOOMKIT_IO"};
  if (preload) {
    const std::string first = PRELOAD_FIRST;
    spec.env = {{"LD_PRELOAD", first.empty() ? LOOMKIT_LIBRARY : first + " " LOOMKIT_LIBRARY},
                {"LOOMKIT_STATS", "1"}};
  }
  return loomkit::support::run_child(spec);
}

// The CPU time the one-second wait used, as the program printed it.
double cpu_of(const std::string& out) {
  const std::string key = "cpu during the wait: ";
  auto at = out.find(key);
  return at == std::string::npos ? 99.0 : std::strtod(out.c_str() + at + key.size(), nullptr);
}

// What the program prints but its CPU time.
std::string without_cpu(const std::string& out) { return out.substr(0, out.find("cpu during the wait: ")); }

class TakingDescriptors : public ::testing::TestWithParam<const char*> {};

TEST_P(TakingDescriptors, LeavesTheRingWorking) {
  const char* mode = GetParam();
  const ChildResult host = run(mode, false);
  ASSERT_TRUE(host.exited && host.exit_status == 0) << host.out << host.err;
  const ChildResult ours = run(mode, true);
  ASSERT_FALSE(ours.timed_out) << "stuck: " << ours.out << ours.err;
  EXPECT_TRUE(ours.exited && ours.exit_status == 0)
      << "status " << ours.exit_status << " signal " << ours.signal << "\n" << ours.out << ours.err;
  EXPECT_EQ(without_cpu(ours.out), without_cpu(host.out));
  // Generous: a spinning engine uses the whole second.
  EXPECT_LT(cpu_of(ours.out), 0.5) << ours.out;
  EXPECT_NE(ours.err.find("io_on_ring=1"), std::string::npos) << ours.err;
  EXPECT_EQ(ours.err.find("loomkit: "), std::string::npos) << "no word: " << ours.err;
}

INSTANTIATE_TEST_SUITE_P(RingLoss, TakingDescriptors,
                         ::testing::Values("close_loop", "close_range", "closefrom", "dup2"));

}  // namespace
