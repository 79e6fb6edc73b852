// Chosen schedules and virtual time, on real processes: the probe
// (schedule_probe.c, linked with loomkit) run under LOOMKIT_SCHEDULE,
// LOOMKIT_SCHEDULE_LOG and LOOMKIT_TIME.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "child_process.h"

namespace {

using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;
using loomkit::support::run_child;
using Env = std::vector<std::pair<std::string, std::string>>;

ChildResult probe(std::vector<std::string> args, Env env) {
  ChildSpec spec;
  spec.argv = {SCHEDULE_PROBE};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.unset_env = {"LOOMKIT_SCHEDULE", "LOOMKIT_SCHEDULE_LOG", "LOOMKIT_SCHEDULE_POINTS",
                    "LOOMKIT_TIME", "LOOMKIT_QUANTUM_US"};
  spec.time_limit = std::chrono::milliseconds(10000);
  return run_child(spec);
}

// The summary line's points and digest, or "" when there is none. There is
// exactly one, the last line of standard error (a line loomkit may say
// before it, such as a refused timer on a loaded machine, is not its business).
std::string summary(const ChildResult& r, const std::string& schedule) {
  static const std::regex line("(^|\n)loomkit: schedule (.*) points ([0-9]+) digest ([0-9a-f]{16})\n$");
  std::smatch m;
  if (!std::regex_search(r.err, m, line)) return "";
  EXPECT_EQ(r.err.find("loomkit: schedule "), static_cast<std::size_t>(m.position(0) + m[1].length()))
      << "more than one summary line: " << r.err;
  EXPECT_EQ(m[2].str(), schedule);
  return m[3].str() + " " + m[4].str();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string temp_path(const char* name) {
  return testing::TempDir() + "schedule_test_" + std::to_string(getpid()) + "_" + name;
}

// Same seed, same decisions; different seeds, different interleavings.
// Under fifo (the default) each thread runs through, and no line is said.
TEST(Schedule, ASeedRepeatsItsRunAndSeedsVaryTheInterleaving) {
  for (const char* value : {"", "fifo"}) {
    ChildResult r = probe({"order"}, value[0] ? Env{{"LOOMKIT_SCHEDULE", value}} : Env{});
    EXPECT_TRUE(r.exited && r.exit_status == 0) << value << r.err;
    EXPECT_EQ(r.out, "aaaabbbb\n") << value;
    EXPECT_EQ(r.err.find("loomkit: schedule"), std::string::npos) << value << r.err;
  }
  for (const char* kind : {"random:", "pct:"}) {
    std::set<std::string> orders, digests;
    for (int seed = 1; seed <= 20; ++seed) {
      std::string schedule = kind + std::to_string(seed);
      ChildResult first = probe({"order"}, {{"LOOMKIT_SCHEDULE", schedule}});
      ChildResult again = probe({"order"}, {{"LOOMKIT_SCHEDULE", schedule}});
      ASSERT_TRUE(first.exited && first.exit_status == 0) << schedule << first.err;
      std::string line = summary(first, schedule);
      ASSERT_NE(line, "") << schedule << ": " << first.err;
      EXPECT_EQ(summary(again, schedule), line) << schedule;
      EXPECT_EQ(again.out, first.out) << schedule;
      orders.insert(first.out);
      digests.insert(line);
    }
    EXPECT_GE(orders.size(), 2u) << kind;
    EXPECT_GE(digests.size(), orders.size()) << kind;
  }
}

// The uncontended lock and the unlock are points: some seed runs the other
// thread between the check and the act, and one increment is lost.
TEST(Schedule, ACheckThenActRaceShowsUnderSomeSeed) {
  EXPECT_EQ(probe({"check_then_act"}, {}).out, "2\n");
  int lost = 0;
  for (int seed = 1; seed <= 200 && !lost; ++seed) {
    ChildResult r = probe({"check_then_act"}, {{"LOOMKIT_SCHEDULE", "random:" + std::to_string(seed)}});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << seed << r.err;
    if (r.out == "1\n") lost = seed;
  }
  EXPECT_NE(lost, 0) << "no seed of 200 lost an update";
}

// The line comes however the process ends that loomkit sees: a deadlock
// report (after it), a fault; and a replay of the fault's log reaches it
// again.
TEST(Schedule, TheSummaryLineEndsADeadlockAndACrashToo) {
  static const std::regex line("\nloomkit: schedule random:3 points [0-9]+ digest [0-9a-f]{16}\n$");
  ChildResult deadlock = probe({"deadlock"}, {{"LOOMKIT_SCHEDULE", "random:3"}});
  EXPECT_TRUE(deadlock.exited && deadlock.exit_status == 70) << deadlock.err;
  EXPECT_TRUE(std::regex_search(deadlock.err, std::regex("^loomkit: deadlock")) &&
              std::regex_search(deadlock.err, line))
      << deadlock.err;

  const std::string log = temp_path("crash_log");
  ChildResult crash = probe({"crash"}, {{"LOOMKIT_SCHEDULE", "random:3"}, {"LOOMKIT_SCHEDULE_LOG", log}});
  EXPECT_EQ(crash.signal, SIGSEGV) << crash.err;
  std::string first = summary(crash, "random:3");
  EXPECT_NE(first, "") << crash.err;
  ChildResult again = probe({"crash"}, {{"LOOMKIT_SCHEDULE", "replay:" + log}});
  EXPECT_EQ(again.signal, SIGSEGV) << again.err;
  EXPECT_EQ(summary(again, "replay:" + log), first);
  std::remove(log.c_str());
}

// A death of a signal the program does not handle ends the schedule too
// (its line, its log complete, so that the log replays it), and the process
// still dies of that signal, as under fifo. A handler of the program's own
// is kept.
TEST(Schedule, TheSummaryLineEndsADeathBySignalAndItsLogReplaysIt) {
  struct Case {
    const char* how;
    int signal;
  } cases[] = {
  // (Under the sanitizers their runtime takes a division by zero first.)
#if !defined(__SANITIZE_ADDRESS__)
      {"divide", SIGFPE},
#endif
      {"abort", SIGABRT}, {"trap", SIGTRAP},    {"illegal", SIGILL},
      {"kill", SIGTERM},  {"outside", SIGTERM}, {"quit", SIGQUIT},
  };
  const std::string log = temp_path("death_log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ChildResult fifo = probe({"die", c.how}, {});
    EXPECT_EQ(fifo.signal, c.signal) << fifo.err;
    ChildResult died = probe({"die", c.how}, {{"LOOMKIT_SCHEDULE", "random:3"}, {"LOOMKIT_SCHEDULE_LOG", log}});
    EXPECT_EQ(died.signal, c.signal) << died.err;
    std::string first = summary(died, "random:3");
    EXPECT_NE(first, "") << died.err;
    ChildResult again = probe({"die", c.how}, {{"LOOMKIT_SCHEDULE", "replay:" + log}});
    EXPECT_EQ(again.signal, c.signal) << again.err;
    EXPECT_EQ(summary(again, "replay:" + log), first) << again.err;
  }
  std::remove(log.c_str());
  ChildResult handled = probe({"die", "handled"}, {{"LOOMKIT_SCHEDULE", "random:3"}});
  EXPECT_TRUE(handled.exited && handled.exit_status == 5) << handled.err;
  EXPECT_EQ(handled.out, "handled\n");
}

// _exit and _Exit end the process at once, and the schedule with it: a run
// that leaves so has its line and a log that replays it.
TEST(Schedule, AnExitPastTheHandlersEndsTheScheduleToo) {
  const std::string log = temp_path("exit_log");
  for (const char* how : {"_exit", "_Exit"}) {
    SCOPED_TRACE(how);
    ChildResult left = probe({"die", how}, {{"LOOMKIT_SCHEDULE", "random:3"}, {"LOOMKIT_SCHEDULE_LOG", log}});
    EXPECT_TRUE(left.exited && left.exit_status == 4) << left.err;
    std::string first = summary(left, "random:3");
    EXPECT_NE(first, "") << left.err;
    ChildResult again = probe({"die", how}, {{"LOOMKIT_SCHEDULE", "replay:" + log}});
    EXPECT_TRUE(again.exited && again.exit_status == 4) << again.err;
    EXPECT_EQ(summary(again, "replay:" + log), first) << again.err;
  }
  std::remove(log.c_str());
}

TEST(Schedule, AReplayFollowsTheLogAndRefusesOneThatDoesNotFit) {
  const std::string log = temp_path("log"), bad = temp_path("bad");
  ChildResult recorded = probe({"order"}, {{"LOOMKIT_SCHEDULE", "random:5"}, {"LOOMKIT_SCHEDULE_LOG", log}});
  ASSERT_TRUE(recorded.exited && recorded.exit_status == 0) << recorded.err;
  std::string line = summary(recorded, "random:5");
  ASSERT_NE(line, "") << recorded.err;
  const std::string replay = "replay:" + log;
  ChildResult replayed = probe({"order"}, {{"LOOMKIT_SCHEDULE", replay}});
  EXPECT_TRUE(replayed.exited && replayed.exit_status == 0) << replayed.err;
  EXPECT_EQ(replayed.out, recorded.out);
  EXPECT_EQ(summary(replayed, replay), line);

  const std::string text = read_file(log);
  const std::size_t body = text.find("\n\n") + 2;
  ASSERT_LT(body, text.size());
  std::string other_thread = text;
  other_thread[body] = 0x7f;  // the first decision names a thread that was never made
  ChildResult other_program = probe({"check_then_act"}, {{"LOOMKIT_SCHEDULE", "random:5"},
                                                         {"LOOMKIT_SCHEDULE_LOG", bad}});
  ASSERT_TRUE(other_program.exited && other_program.exit_status == 0);
  struct Case {
    std::string content;
    std::vector<std::string> args;
    const char* says;
    const char* time = "real";
  };
  const Case cases[] = {
      {text.substr(0, text.size() - 4), {"order"}, "stopped at scheduling point [0-9]+: the log ends here"},
      {text.substr(0, body - 1), {"order"}, "not a schedule log"},
      {"not a log at all\n", {"order"}, "not a schedule log"},
      {"", {"order"}, "not a schedule log"},
      {text.substr(0, body) + std::string(20, '\xff'), {"order"}, "point 1: the log ends here"},
      {other_thread, {"order"}, "point 1: thread 126 .* is not ready"},
      {text, {"order", "extra"}, "another program"},
      {text, {"order"}, "recorded with real time", "virtual"},
      {read_file(bad), {"order"}, "stopped at scheduling point [0-9]+"},  // check_then_act's
  };
  for (const Case& c : cases) {
    write_file(bad, c.content);
    ChildResult r = probe(c.args, {{"LOOMKIT_SCHEDULE", "replay:" + bad}, {"LOOMKIT_TIME", c.time}});
    EXPECT_TRUE(r.exited && r.exit_status == 76) << c.says << ": signal " << r.signal << " " << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(std::string("(^|\n)loomkit: replay of .*") + c.says +
                                                    "[^\n]*\n$")))
        << c.says << ": " << r.err;
  }
  ChildResult missing = probe({"order"}, {{"LOOMKIT_SCHEDULE", "replay:" + log + ".none"}});
  EXPECT_TRUE(missing.exited && missing.exit_status == 76) << missing.err;
  // A log that cannot be written is a setting that cannot be had.
  ChildResult unwritable = probe({"order"}, {{"LOOMKIT_SCHEDULE", "random:5"},
                                             {"LOOMKIT_SCHEDULE_LOG", log + ".none/log"}});
  EXPECT_TRUE(unwritable.exited && unwritable.exit_status == 78) << unwritable.err;
  EXPECT_NE(unwritable.err.find("bad setting LOOMKIT_SCHEDULE_LOG="), std::string::npos) << unwritable.err;
  std::remove(log.c_str());
  std::remove(bad.c_str());
}

// Sleeps of 1000 s and a 500 s timed wait end at once, with the clocks moved
// on by just that much; the same with a chosen schedule.
TEST(Schedule, VirtualTimeJumpsToTheEarliestDeadline) {
  static const std::regex expected(
      "wait ETIMEDOUT 500\\.00[0-9] realtime 1000\\.0[0-9]{2} monotonic 1000\\.0[0-9]{2} "
      "gettimeofday 1000 time 1000\n");
  for (const char* schedule : {"fifo", "random:3", "pct:3"}) {
    ChildResult r = probe({"sleepers"}, {{"LOOMKIT_TIME", "virtual"}, {"LOOMKIT_SCHEDULE", schedule}});
    EXPECT_TRUE(r.exited && r.exit_status == 0) << schedule << r.err;
    EXPECT_TRUE(std::regex_match(r.out, expected)) << schedule << ": " << r.out;
    EXPECT_LT(r.elapsed.count(), 1000) << schedule;  // generous: it takes a few ms
  }
}

// A fork's child runs under fifo, with fifo's time slices: a thread of the
// child that spins until another one acts is preempted, as with no
// schedule at all.
TEST(Schedule, AForksChildHasTimeSlicesAgain) {
  for (const char* schedule : {"fifo", "random:3", "pct:3"}) {
    ChildResult r = probe({"fork_spinner"}, {{"LOOMKIT_SCHEDULE", schedule}});
    EXPECT_TRUE(r.exited && r.exit_status == 0) << schedule << r.err;
    EXPECT_EQ(r.out, "ran\n") << schedule;
  }
}

}  // namespace
