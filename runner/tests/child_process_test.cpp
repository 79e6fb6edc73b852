// run_child: what it captures, the limits it enforces on the child's whole
// process group, and that several host threads can use it at once.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;
using loomkit::support::run_child;

ChildSpec shell(const std::string& script) {
  ChildSpec s;
  s.argv = {"/bin/sh", "-c", script};
  s.time_limit = 10s;
  return s;
}

TEST(RunChild, CapturesBothStreamsSeparatelyAndTheStatus) {
  ChildResult r = run_child(shell("echo out1; echo err1 >&2; echo out2; exit 3"));
  EXPECT_FALSE(r.start_failed);
  EXPECT_EQ(r.out, "out1\nout2\n");
  EXPECT_EQ(r.err, "err1\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.went_silent);
  std::string joined;
  for (const auto& [at, piece] : r.out_timeline) joined += piece;
  EXPECT_EQ(joined, r.out);
}

TEST(RunChild, TellsTheSignalThatEndedIt) {
  ChildResult r = run_child(shell("kill -SEGV $$"));
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGSEGV);
}

TEST(RunChild, ReportsAProgramThatCannotStart) {
  ChildSpec s;
  s.argv = {"/nonexistent/program"};
  ChildResult r = run_child(s);
  EXPECT_TRUE(r.start_failed);
  EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos) << r.err;
}

TEST(RunChild, AddsAndRemovesEnvironmentEntries) {
  ::setenv("LOOMCHECK_TEST_REMOVED", "still here", 1);
  ::setenv("LOOMCHECK_TEST_REPLACED", "old", 1);
  ChildSpec s = shell(
      "echo \"${LOOMCHECK_TEST_REMOVED-unset} $LOOMCHECK_TEST_REPLACED $LOOMCHECK_TEST_ADDED\"; "
      "env | grep -c '^LOOMCHECK_TEST_REPLACED='");
  s.env = {{"LOOMCHECK_TEST_REPLACED", "new"}, {"LOOMCHECK_TEST_ADDED", "a=b"}};
  s.unset_env = {"LOOMCHECK_TEST_REMOVED"};
  ChildResult r = run_child(s);
  EXPECT_EQ(r.out, "unset new a=b\n1\n");
}

// The child, and whatever it started, go at the time limit: a grandchild
// that keeps the output pipe open must not keep run_child waiting.
TEST(RunChild, TimeLimitEndsTheWholeProcessGroup) {
  ChildSpec s = shell("sleep 60 & echo $!; wait");
  s.time_limit = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  ChildResult r = run_child(s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(took, 5s) << "generous: the limit is 0.3 s";
  pid_t grandchild = std::stoi(r.out);
  // Reaped by init once killed; give it a moment.
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(grandchild, 0), 0) << "the grandchild outlived the limit";
}

TEST(RunChild, EndAllChildrenEndsTheRunningOnes) {
  ChildResult results[3];
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] {
      ChildSpec s = shell("echo started; sleep 30");
      s.time_limit = 60s;
      r = run_child(s);
    });
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  loomkit::support::end_all_children();
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "generous: the kill is immediate";
  for (const auto& r : results) {
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "started\n");
  }
}

TEST(RunChild, SilenceLimitEndsAChildThatStopsWriting) {
  ChildSpec s = shell("echo START; sleep 60");
  s.silence_limit = 400ms;
  ChildResult r = run_child(s);
  EXPECT_TRUE(r.went_silent);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "START\n");
  EXPECT_GE(r.elapsed, 400ms);
  EXPECT_LT(r.elapsed, 5s) << "generous: the silence limit is 0.4 s";
}

TEST(RunChild, SilenceLimitSparesAChildThatKeepsWriting) {
  ChildSpec s = shell("for i in 1 2 3 4 5; do echo $i; sleep 0.2; done");
  s.silence_limit = 1500ms;
  ChildResult r = run_child(s);
  EXPECT_FALSE(r.went_silent);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "1\n2\n3\n4\n5\n");
}

// With a terminal, printf output is line-buffered: lines arrive as printed,
// which is what judging the pace of output needs. The timeline's arrival
// times then show the child's own pauses.
TEST(RunChild, TerminalOutputArrivesLineByLine) {
  ChildSpec s;
  s.argv = {"/usr/bin/python3", "-c",
            "import sys, time\n"
            "print('tty' if sys.stdout.isatty() else 'pipe')\n"
            "time.sleep(0.5)\n"
            "print('late')\n"};
  s.stdout_terminal = true;
  ChildResult r = run_child(s);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "tty\nlate\n") << "raw terminal: no \\r added";
  // When the byte at `offset` arrived (a read may return part of a line).
  auto arrival = [&](std::size_t offset) {
    std::size_t end = 0;
    for (const auto& [at, piece] : r.out_timeline)
      if (offset < (end += piece.size())) return at;
    return std::chrono::milliseconds::max();
  };
  // The first line, newline included, came before the pause; the second after.
  EXPECT_GE(arrival(4) - arrival(3), 300ms) << "tolerance: the child pauses 0.5 s";
}

TEST(RunChild, PinsTheChildToTheGivenProcessors) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = -1;
  for (int c = 0; c < CPU_SETSIZE && cpu < 0; ++c)
    if (CPU_ISSET(c, &mine)) cpu = c;
  ChildSpec s = shell("grep Cpus_allowed_list /proc/self/status");
  s.cpus = {cpu};
  ChildResult r = run_child(s);
  EXPECT_EQ(r.out, "Cpus_allowed_list:\t" + std::to_string(cpu) + "\n");
}

// Descriptors of this process that a child inherits on purpose (those
// without close-on-exec, beyond the standard three).
std::set<int> inheritable_descriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

// Children started at once from several threads each get their own output,
// and none holds a pipe or terminal of another (else a slow child would
// keep a fast one's output open past its end).
TEST(RunChild, ManyThreadsRunChildrenAtOnceWithoutSharingDescriptors) {
  constexpr int n = 12;
  const std::set<int> inherited = inheritable_descriptors();
  std::vector<ChildResult> results(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([i, &results] {
      ChildSpec s = shell("echo " + std::to_string(i) +
                          "; sleep 0.3; ls -l /proc/self/fd | sed -n 's/.* \\([0-9]*\\) -> /\\1 /p'");
      s.stdout_terminal = i % 2 == 1;
      results[static_cast<std::size_t>(i)] = run_child(s);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, std::to_string(i));
    int listed = 0;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      int fd;
      std::string target;
      fields >> fd >> target;
      ++listed;
      if (fd <= 2 || inherited.count(fd)) continue;
      EXPECT_FALSE(target.starts_with("pipe:") || target.starts_with("/dev/pts") ||
                   target.starts_with("/dev/ptmx"))
          << "child " << i << " holds descriptor " << fd << " -> " << target;
    }
    EXPECT_GE(listed, 3) << r.out;
  }
}

}  // namespace
