// A program that takes every descriptor it does not know of (a daemon's
// close loop, close_range, closefrom, a dup2 onto loomkit's ring) while a
// thread waits on a pipe: loomkit's ring is none of the program's, so the
// wait ends when the byte comes, the ring stays in use, nothing is said,
// and the idle process uses next to no processor time. This binary runs on
// the host's threads library; the program runs preloaded.
// (BrokenRing, below: when the ring itself stops working.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "child_process.h"

namespace {

using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;
using namespace std::chrono_literals;

ChildResult run(const char* mode, bool preload, const char* failpoints = "") {
  ChildSpec spec;
  spec.argv = {RING_LOSS_APP, mode};
  spec.time_limit = 20s;
  spec.unset_env = {"LD_PRELOAD", "LOOMKIT_FAILPOINTS", "LOOMKIT_IO"};
  if (preload) {
    const std::string first = PRELOAD_FIRST;
    spec.env = {{"LD_PRELOAD", first.empty() ? LOOMKIT_LIBRARY : first + " " LOOMKIT_LIBRARY},
                {"LOOMKIT_STATS", "1"}};
    if (*failpoints) spec.env.push_back({"LOOMKIT_FAILPOINTS", failpoints});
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

// Where the ring stops working once in use, the engine says so once and
// polls: the reader still gets both bytes, whether the kernel had taken its
// request or not. The ring breaks when io_uring_enter is refused (a seccomp
// filter), or when its descriptor is taken where the kernel cannot register
// the ring (a kernel before 5.18, here a failpoint).
struct Broken {
  const char* mode;
  const char* failpoints;
  const char* error;  // what io_uring_enter says then
};

const Broken broken[] = {
    {"refused_enter", "", "ENOSYS"},
    {"refused_untaken", "", "ENOSYS"},
    {"close_loop", "io_uring_register_ring_fd@1=EINVAL", "EBADF"},
    {"close_range", "io_uring_register_ring_fd@1=EINVAL", "EBADF"},
    {"dup2", "io_uring_register_ring_fd@1=EINVAL", "EOPNOTSUPP"},  // a pipe in its place
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.mode << " " << c.failpoints; }

class BrokenRing : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenRing, FallsBackToPollingWithOneWord) {
  const Broken c = GetParam();
  const ChildResult ours = run(c.mode, true, c.failpoints);
  ASSERT_FALSE(ours.timed_out) << "stuck: " << ours.out << ours.err;
  EXPECT_TRUE(ours.exited && ours.exit_status == 0)
      << "status " << ours.exit_status << " signal " << ours.signal << "\n" << ours.out << ours.err;
  EXPECT_NE(ours.out.find("read both: yes\n"), std::string::npos) << ours.out << ours.err;
  EXPECT_LT(cpu_of(ours.out), 0.5) << ours.out;
  const std::string word =
      std::string("loomkit: the I/O ring failed (io_uring_enter: ") + c.error + "); I/O goes on by polling\n";
  auto at = ours.err.find(word);
  EXPECT_NE(at, std::string::npos) << ours.err;
  if (at != std::string::npos) {
    EXPECT_EQ(ours.err.find("loomkit: the I/O ring", at + 1), std::string::npos) << "once: " << ours.err;
  }
  EXPECT_NE(ours.err.find("io_on_ring=0"), std::string::npos) << ours.err;
}

INSTANTIATE_TEST_SUITE_P(RingLoss, BrokenRing, ::testing::ValuesIn(broken),
                         [](const auto& p) { return std::string(p.param.mode) + (*p.param.failpoints ? "_unregistered" : ""); });

}  // namespace
