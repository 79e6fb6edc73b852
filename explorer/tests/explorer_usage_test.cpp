// The real loomkit-explore refuses a bad command line with a message and
// status 2, before it runs anything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "child_process.h"

namespace {

using loomkit::support::ChildSpec;

// Each case runs the built program as a child and checks three things together: status 2, the
// message on standard error, and nothing on standard output.
TEST(ExplorerUsage, BadInputIsStatusTwoWithAMessage) {
  const std::string not_executable = ::testing::TempDir() + "explore_not_executable";
  // The temporary stream closes at the end of this statement, so the script is complete before its
  // mode changes. With mode 0644 it exists but has no execute bit, which separates this case from
  // the missing program.
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--", "/nonexistent/program"}, "no program /nonexistent/program"},
      {{"--runs", "5", "--"}, "no program to run"},
      {{}, "no program to run"},
      {{"--runs", "0", "--", "/bin/true"}, "--runs wants a number of at least 1, not '0'"},
      {{"--", not_executable}, "is not executable"},
      {{"--frobnicate", "--", "/bin/true"}, "unknown option '--frobnicate'"},
      {{"--strategy", "dfs", "--", "/bin/true"}, "--strategy is random or pct"},
      {{"--jobs", "0", "--", "/bin/true"}, "--jobs wants a number from 1"},
      {{"--runs"}, "--runs needs a value"},
  };
  for (const auto& c : cases) {
    ChildSpec spec;
    spec.argv = {LOOMKIT_EXPLORE_PATH};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    // Bounds the test should the explorer start working instead of refusing.
    spec.time_limit = std::chrono::seconds(20);
    auto r = loomkit::support::run_child(spec);
    // The case without arguments has no front() to show.
    std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_TRUE(r.exited && r.exit_status == 2) << shown << ": status " << r.exit_status;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
    EXPECT_EQ(r.out, "") << shown;  // nothing ran
  }
  ::unlink(not_executable.c_str());
}

}  // namespace
