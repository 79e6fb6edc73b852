// Threads that talk through descriptors, in an unmodified program built
// against the host's threads library: run on the host, then with
// libloomkit.so preloaded on each I/O back end. Every run must end, with
// the host's output. This binary runs on the host's threads library.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "child_process.h"

namespace {

using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;
using namespace std::chrono_literals;

ChildResult run(const char* mode, const char* backend, bool forbid_ring = false) {
  ChildSpec spec;
  spec.argv = {IO_APP, mode};
  if (forbid_ring) spec.argv.insert(spec.argv.begin(), WITHOUT_RING);
  spec.time_limit = 20s;
  spec.unset_env = {"LD_PRELOAD", "LOOMKIT_FAILPOINTS", "LOOMKIT_IO"};
  if (backend) {
    const std::string first = PRELOAD_FIRST;
    spec.env = {{"LD_PRELOAD", first.empty() ? LOOMKIT_LIBRARY : first + " " LOOMKIT_LIBRARY},
                {"LOOMKIT_STATS", "1"},
                {"LOOMKIT_IO", backend}};
  }
  return loomkit::support::run_child(spec);
}

const char* const modes[] = {"pipe", "socketpair", "tcp", "poll", "select", "epoll", "waitpid", "file"};

class OnLoomkit : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(OnLoomkit, EndsWithTheHostsOutput) {
  auto [mode, backend] = GetParam();
  const ChildResult host = run(mode, nullptr);
  ASSERT_TRUE(host.exited && host.exit_status == 0) << host.out << host.err;
  const ChildResult ours = run(mode, backend);
  EXPECT_FALSE(ours.timed_out) << "stuck: " << ours.out << ours.err;
  EXPECT_TRUE(ours.exited && ours.exit_status == 0)
      << "status " << ours.exit_status << " signal " << ours.signal << "\n" << ours.out << ours.err;
  EXPECT_EQ(ours.out, host.out);
  EXPECT_NE(ours.err.find("loomkit stats: threads_created="), std::string::npos)
      << "loomkit ran the threads: " << ours.err;
}

INSTANTIATE_TEST_SUITE_P(Io, OnLoomkit,
                         ::testing::Combine(::testing::ValuesIn(modes), ::testing::Values("uring", "poll")),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param)) + "_" + std::get<1>(p.param);
                         });

// Where io_uring is forbidden, loomkit falls back to polling without a
// word; asked for the ring explicitly, it says why it cannot and stops at
// start with the bad-setting status.
TEST(WithoutTheRing, TheDefaultFallsBackToPollingQuietly) {
  const ChildResult r = run("pipe", "auto", true);
  EXPECT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
  EXPECT_EQ(r.out, "read 30 bytes\n");
  EXPECT_NE(r.err.find("io_waits=1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("io_on_ring=0"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("LOOMKIT_IO"), std::string::npos) << "no word: " << r.err;
}

TEST(WithoutTheRing, AnExplicitRingIsRefusedAtStart) {
  const ChildResult r = run("pipe", "uring", true);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_status, 78);
  EXPECT_EQ(r.out, "") << "nothing ran";
  EXPECT_NE(r.err.find("loomkit: LOOMKIT_IO=uring, but the I/O ring cannot be used here: io_uring_setup "
                       "failed: Operation not permitted"),
            std::string::npos)
      << r.err;
}

TEST(WithTheRing, TheDefaultUsesIt) {
  const ChildResult r = run("pipe", "auto");
  EXPECT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
  EXPECT_NE(r.err.find("io_on_ring=1"), std::string::npos) << r.err;
}

}  // namespace
