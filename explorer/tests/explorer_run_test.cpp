// The real loomkit-explore over real programs on the real runtime: how it
// starts a program on loomkit, its time limit and virtual time, its
// progress on a terminal and elsewhere, and its reports of a failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "child_process.h"
#include "program_launch.h"

namespace {

using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;
using namespace std::chrono_literals;

ChildResult explore(const std::vector<std::string>& args,
                    std::vector<std::pair<std::string, std::string>> env = {},
                    bool terminal = false) {
  ChildSpec spec;
  spec.argv = {LOOMKIT_EXPLORE_PATH};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  // An AddressSanitizer build's libloomkit.so needs ASan's runtime first;
  // its leak check at exit fails now and then to stop the process (about
  // once in a few hundred runs), and these programs leak nothing.
  if (*PRELOAD_FIRST) {
    spec.env.emplace_back("LD_PRELOAD", PRELOAD_FIRST);
    const char* options = std::getenv("ASAN_OPTIONS");
    spec.env.emplace_back("ASAN_OPTIONS", std::string(options ? options : "") + ":detect_leaks=0");
  }
  spec.unset_env = {"LOOMKIT_TIME", "LD_PRELOAD"};
  spec.stdout_terminal = terminal;
  spec.time_limit = 60s;
  return loomkit::support::run_child(spec);
}

TEST(ExplorerLaunch, PreloadsOnlyWhatDoesNotLoadLoomkitItself) {
  // A static program would run if it were asked what it loads: it must not be.
  const std::string mark = ::testing::TempDir() + "explore_static_ran";
  ::unlink(mark.c_str());
  ::setenv("EXPLORE_MARK", mark.c_str(), 1);
  const std::string script = ::testing::TempDir() + "explore_script";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ::chmod(script.c_str(), 0755);
  struct Case {
    std::string path;
    bool loads;
  } cases[] = {
      {LOOMKIT_SUITE_DIR "/loomkit/spawncheck", true},  // linked with libloomkit.so
      {LOOMKIT_SUITE_DIR "/native/spawncheck", false},  // the host's threads
      {STATIC_MARKER, false},
      {script, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explore::loads_loomkit(c.path), c.loads) << c.path;
    explore::Launch l = explore::plan_launch(c.path, {}, "/lib/libloomkit.so", false);
    EXPECT_EQ(l.preloaded, !c.loads) << c.path;
  }
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the static program ran";
  ::unlink(script.c_str());
}

TEST(ExplorerRuns, TimeLimitAndVirtualTime) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    const char* shows;
  } cases[] = {
      {"real time", {"--runs", "2", "--jobs", "2", "--time-limit", "1", "--", "sleep", "30"}, {},
       1, "still running after 1.[0-9] s, no output at all \\(time limit\\)"},
      {"--virtual-time",
       {"--virtual-time", "--runs", "20", "--time-limit", "1", "--", "sleep", "30"}, {}, 0,
       "20 runs, 0 failed"},
      {"LOOMKIT_TIME from the environment",
       {"--runs", "20", "--time-limit", "1", "--", "sleep", "30"}, {{"LOOMKIT_TIME", "virtual"}},
       0, "20 runs, 0 failed"},
  };
  for (const auto& c : cases) {
    ChildResult r = explore(c.args, c.env);
    EXPECT_TRUE(r.exited && r.exit_status == c.status)
        << c.name << ": status " << r.exit_status << "\n" << r.out << r.err;
    // The limit is 1 s; a loaded machine ends the run a little later.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.shows))) << c.name << "\n" << r.out;
  }
}

TEST(ExplorerRuns, ProgressRedrawnOnATerminalPlainElsewhere) {
  const std::vector<std::string> args = {"--runs", "200", "--jobs", "2", "--", "true"};
  ChildResult term = explore(args, {}, true);
  ASSERT_TRUE(term.exited && term.exit_status == 0) << term.out << term.err;
  EXPECT_NE(term.out.find("\r\033[K200/200 runs, 0 failed, "), std::string::npos) << term.out;
  EXPECT_NE(term.out.find(" runs/s"), std::string::npos) << term.out;

  ChildResult plain = explore(args);
  ASSERT_TRUE(plain.exited && plain.exit_status == 0) << plain.out << plain.err;
  EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("loomkit-explore: 200 runs, 0 failed, "), std::string::npos)
      << plain.out;
}

TEST(ExplorerRuns, ReportsOfAFailureParseAndCarryItsReplay) {
  const std::string json = ::testing::TempDir() + "explore_report.json";
  const std::string junit = ::testing::TempDir() + "explore_report.xml";
  ChildResult r = explore({"--runs", "5", "--seed", "3", "--jobs", "1", "--json", json, "--junit",
                           junit, "--", "false"});
  ASSERT_TRUE(r.exited && r.exit_status == 1) << r.out << r.err;
  ChildSpec check;
  check.argv = {"/usr/bin/python3", "-c", R"(
import json, sys, xml.etree.ElementTree as ET
d = json.load(open(sys.argv[1]))
f = d['failures'][0]
print(d['ok'], d['failed'], d['first_seed'], f['schedule'], f['ending'], f['replay_reproduces'],
      f['replay_schedule'].startswith('replay:'), 'LD_PRELOAD=' in f['replay_command'])
s = ET.parse(sys.argv[2]).getroot().find('testsuite')
print(s.get('tests'), s.get('failures'), s.find('testcase').get('name'))
)", json, junit};
  ChildResult p = loomkit::support::run_child(check);
  EXPECT_EQ(p.out, "False 1 3 random:3 exit status 1 True True True\n1 1 random:3\n") << p.err;
  ::unlink(json.c_str());
  ::unlink(junit.c_str());
}

}  // namespace
