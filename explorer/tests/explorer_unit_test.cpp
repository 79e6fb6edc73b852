// loomkit-explore's parts that need no runtime: the command line, the
// runtime's summary line, the judging of a run, the replay commands as the
// shell reads them back, and the reports as real parsers read them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "child_process.h"
#include "exploration.h"
#include "json_report.h"
#include "junit_report.h"
#include "options.h"
#include "replay_command.h"
#include "run_judgement.h"
#include "schedule_summary.h"

namespace explore {
namespace {

using loomcheck::Verdict;
using loomkit::support::ChildResult;

// Each case fixes every field, so the two that give few options also pin the defaults: random,
// depth 3, 1000 runs, no seed, not all. The second mixes "--depth 2" with "--runs=50", takes the
// largest 64-bit seed, and repeats "--runs 0" after "--": those words belong to the program and
// must leave runs at 50.
TEST(Options, ReadsTheRunsAndTheProgramAfterTheOptions) {
  struct Case {
    std::vector<std::string> args;
    Strategy strategy;
    int depth;
    long runs;
    std::optional<std::uint64_t> seed;
    bool all;
    std::vector<std::string> program;
  } cases[] = {
      {{"--", "./p"}, Strategy::random, 3, 1000, std::nullopt, false, {"./p"}},
      {{"--strategy", "pct", "--depth", "2", "--runs=50", "--seed", "18446744073709551615",
        "--all", "--", "./p", "--runs", "0"},
       Strategy::pct, 2, 50, 18446744073709551615ull, true, {"./p", "--runs", "0"}},
      // Without "--", the first word that is not an option starts the program.
      {{"--seed=7", "prog", "-x"}, Strategy::random, 3, 1000, 7, false, {"prog", "-x"}},
  };
  for (const auto& c : cases) {
    ParsedOptions p = parse_options(c.args);
    // ASSERT, not EXPECT: once a command line is refused, the test ends here instead of comparing
    // fields that parsing may not have filled.
    ASSERT_EQ(p.error, "") << c.args.front();
    EXPECT_EQ(p.options.strategy, c.strategy);
    EXPECT_EQ(p.options.depth, c.depth);
    EXPECT_EQ(p.options.runs, c.runs);
    EXPECT_EQ(p.options.seed, c.seed);
    EXPECT_EQ(p.options.all, c.all);
    EXPECT_EQ(p.options.program, c.program);
  }
}

TEST(ScheduleSummary, FindsTheLastWholeLineOnly) {
  const std::string line = "loomkit: schedule random:42 points 1234 digest 0123456789abcdef";
  // The line counts even with other output before it, as long as it starts after a newline.
  auto s = find_schedule_summary("some output\n" + line + "\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->schedule, "random:42");
  EXPECT_EQ(s->points, 1234u);
  EXPECT_EQ(s->digest, "0123456789abcdef");

  // A child that printed its own line before: the runtime's comes last.
  s = find_schedule_summary(line + "\nloomkit: schedule pct:9:3 points 7 digest ffffffffffffffff");
  // This input has two valid lines and no newline at its end. Taking the first would give
  // random:42 and 1234 points; the last must win, and the end of the text must close a line as
  // well as a newline does.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->schedule, "pct:9:3");
  EXPECT_EQ(s->points, 7u);

  // Each variant spoils one thing in an otherwise good line, the last one by upper-case hex
  // digits. The loop variable is a std::string because two plain literals could not be joined with
  // + below.
  for (const std::string bad :
       {"loomkit: schedule random:42 points 1234 digest 0123456789abcde",     // 15 digits
        "loomkit: schedule random:42 points 1234 digest 0123456789abcdef0",   // 17 digits
        "loomkit: schedule random:42 points x digest 0123456789abcdef",
        "prefix loomkit: schedule random:42 points 1 digest 0123456789abcdef", // not a line start
        "loomkit: schedule random:42 points 1234 digest 0123456789ABCDEF"})
    EXPECT_FALSE(find_schedule_summary(bad + "\n")) << bad;
}

TEST(JudgeRun, EachEndingHasItsVerdictAndReason) {
  // Ends in a newline and is put last in the error output, where the runtime's line is looked for.
  const std::string summary = "loomkit: schedule random:1 points 10 digest 00000000000000aa\n";
  auto exited = [&](int status, std::string err) {
    ChildResult r;
    r.exited = true;
    r.exit_status = status;
    r.err = std::move(err);
    return r;
  };
  ChildResult crashed;
  crashed.signal = 11;
  crashed.out = "step 1\n";
  ChildResult timed_out;
  // A timed-out child also carries the signal that ended it, so the time limit has to be judged
  // before the signal; otherwise this case would come out as a crash.
  timed_out.signal = 9;
  timed_out.timed_out = true;
  struct Case {
    const char* name;
    ChildResult r;
    Verdict verdict;
    // Only a part of the reason, looked for with find. The empty string is found in any reason, so
    // the passing case checks nothing here.
    const char* reason_has;
    // Compared whole, unlike the reason.
    const char* ending;
  } cases[] = {
      {"passed", exited(0, summary), Verdict::pass, "", "exit status 0"},
      {"no summary", exited(0, ""), Verdict::fail, "did not run under a loomkit schedule",
       "exit status 0"},
      {"status 1", exited(1, "check failed: balance -10\n" + summary), Verdict::fail,
       "exit status 1: \"check failed: balance -10\"", "exit status 1"},
      {"signal", crashed, Verdict::crash, "SIGSEGV", "killed by signal 11"},
      {"time limit", timed_out, Verdict::timeout, "still running", "time limit"},
      // The summary that follows the deadlock report is not part of it.
      {"deadlock", exited(70, "loomkit: deadlock: no thread can run\n  thread 1 waits\n" + summary),
       Verdict::fail, "deadlock reported by the runtime: thread 1 waits", "exit status 70"},
      {"replay mismatch", exited(76, "loomkit: replay: the log has no more decisions\n"),
       Verdict::fail, "the replay left its log: \"loomkit: replay: the log has no more",
       "exit status 76"},
      {"settings", exited(78, "loomkit: LOOMKIT_SCHEDULE: bad value\n"), Verdict::fail,
       "loomkit refused its settings", "exit status 78"},
  };
  for (const auto& c : cases) {
    RunJudgement j = judge_run(c.r);
    EXPECT_EQ(j.judgement.verdict, c.verdict) << c.name << ": " << j.judgement.reason;
    EXPECT_NE(j.judgement.reason.find(c.reason_has), std::string::npos)
        << c.name << ": " << j.judgement.reason;
    // In the "status 1" and "deadlock" cases the summary is the last line of the error output, so
    // a reason that simply quoted the last line would fail here.
    EXPECT_EQ(j.judgement.reason.find("loomkit: schedule"), std::string::npos) << c.name;
    EXPECT_EQ(j.ending, c.ending) << c.name;
  }
  // The same ending twice is the same failure; a pass is no failure at all.
  EXPECT_TRUE(same_failure(judge_run(crashed), judge_run(crashed)));
  // Both runs failed, but one by a signal and one by its exit status.
  EXPECT_FALSE(same_failure(judge_run(crashed), judge_run(exited(1, ""))));
  // The two runs are identical, yet the answer is false because they passed: equality alone is not
  // enough.
  EXPECT_FALSE(same_failure(judge_run(exited(0, summary)), judge_run(exited(0, summary))));
}

// What the shell makes of the words: each argument on a line of its own.
std::string through_shell(const std::string& command) {
  std::string out;
  // popen hands the command to /bin/sh and captures standard output only; a caller that wants
  // error output too must redirect it in the command.
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  // Reads until fread returns 0. Appending by count keeps a short last block exact and would keep
  // NUL bytes.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ReplayCommand, TheShellReadsBackTheVeryWords) {
  // Each word breaks in its own way if quoted badly: it splits, ends the quotes, expands to a
  // variable or to file names, or, for the empty one, vanishes.
  const std::vector<std::string> words = {"plain", "two words", "it's", "$HOME", "a\"b", "*", ""};
  // printf repeats its format until its arguments run out, so each word gets one bracketed line. A
  // split "two words" would show as [two] and [words], and a lost empty word would drop the final
  // [].
  std::string command = "printf '[%s]\\n'";
  std::string expected;
  for (const auto& w : words) {
    command += " " + shell_word(w);
    expected += "[" + w + "]\n";
  }
  EXPECT_EQ(through_shell(command), expected);

  // The replay command sets the schedule and the launch's environment for
  // the program alone; the gdb one sets them inside gdb.
  Launch l;
  // After sh -c and its script, the next word, "sh", becomes $0, so "arg with space" is $1. The
  // script prints what really reached the program's environment and arguments.
  l.argv = {"/bin/sh", "-c", "printf '%s|%s|%s' \"$LOOMKIT_SCHEDULE\" \"$LOOMKIT_TIME\" \"$1\"",
            "sh", "arg with space"};
  l.env = {{"LOOMKIT_TIME", "virtual"}};
  EXPECT_EQ(through_shell(replay_command(l, {"replay:/tmp/a b.log", {}})),
            "replay:/tmp/a b.log|virtual|arg with space");
  // A seeded replay carries the points pct counted.
  l.argv[2] = "printf '%s|%s' \"$LOOMKIT_SCHEDULE\" \"$LOOMKIT_SCHEDULE_POINTS\"";
  EXPECT_EQ(through_shell(replay_command(l, {"pct:6:3", {{"LOOMKIT_SCHEDULE_POINTS", "14"}}})),
            "pct:6:3|14");
  // rfind with position 0 can match only at the start, so a result of 0 means the command begins
  // with this text. The quoted script that follows is not compared.
  EXPECT_EQ(gdb_replay_command(l, {"replay:/tmp/x.log", {}}).rfind("gdb -ex 'set startup-with-shell off' "
                                                      "-ex 'handle SIG40 nostop noprint pass' "
                                                      "-ex 'set environment LOOMKIT_SCHEDULE="
                                                      "replay:/tmp/x.log' -ex 'set environment "
                                                      "LOOMKIT_TIME=virtual' -ex run --args "
                                                      "/bin/sh -c ",
                                                      0),
            0u);
}

TEST(TailLines, KeepsTheLastLines) {
  // The final newline ends "c" and does not start an empty fourth line; it is also dropped from
  // the result.
  EXPECT_EQ(tail_lines("a\nb\nc\n", 2), "b\nc");
  EXPECT_EQ(tail_lines("a\nb\nc", 5), "a\nb\nc");
  EXPECT_EQ(tail_lines("", 3), "");
}

// Three pct runs with seeds 5, 6 and 7, the middle one crashed and recorded as the only failure.
// The expected texts of both report tests are spelled out from these values, so a change here must
// be carried there.
Exploration sample() {
  Exploration e;
  e.options.strategy = Strategy::pct;
  e.options.runs = 3;
  e.launch.argv = {"/corpus/bank <1>", "--flag"};
  e.launch.env = {{"LD_PRELOAD", "/lib/libloomkit.so"}};
  e.points_counted = 321;
  e.first_seed = 5;
  e.jobs = 2;
  e.elapsed = std::chrono::milliseconds(1500);
  for (long i = 0; i < 3; ++i) {
    RunRecord r;
    r.index = i;
    r.seed = 5 + static_cast<std::uint64_t>(i);
    r.schedule = "pct:" + std::to_string(r.seed) + ":3";
    r.result.judgement = {i == 1 ? Verdict::crash : Verdict::pass, i == 1 ? "killed by SIGSEGV" : "",
                          std::nullopt};
    r.result.ending = i == 1 ? "killed by signal 11" : "exit status 0";
    // Fifteen characters and the index make the sixteen digits of a digest: run 2 gets
    // 00000000000000a2.
    r.result.summary = ScheduleSummary{r.schedule, 321, "00000000000000a" + std::to_string(i)};
    e.runs.push_back(r);
  }
  Failure f;
  f.run = e.runs[1];
  // Hard to carry in either format: quotes, markup, an entity that must not be decoded once too
  // often, a control character, a tab and a byte that is not valid UTF-8.
  f.out_tail = "say \"hi\" <b>&amp;</b>\x01\tend\xff";
  f.log_file = "/tmp/logs/pct-6-3.log";
  f.replay = Replay{"replay:/tmp/logs/pct-6-3.log", {}};
  f.replay_checked = true;
  e.failures.push_back(f);
  return e;
}

// Runs a Python snippet over the report; returns what it prints.
std::string python_reads(const std::string& report, const std::string& code) {
  // A writable array, since mkstemp puts the chosen name over the X's.
  char path[] = "/tmp/explore-report-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  ::close(fd);
  // Error output is merged in, so that a parser's traceback shows up in the failed comparison. The
  // file can be removed afterwards because through_shell returns only once Python has ended.
  std::string out = through_shell("python3 -c " + shell_word(code) + " " + path + " 2>&1");
  ::unlink(path);
  return out;
}

TEST(Reports, JsonCarriesTheRunsAndTheFailureWithItsReplay) {
  std::string out = python_reads(json_report(sample()), R"(
import json, sys
d = json.load(open(sys.argv[1]))
f = d['failures'][0]
print(d['ok'], d['points_counted'], len(d['runs']), d['runs'][2]['digest'])
print(f['schedule'], f['verdict'], f['replay_reproduces'])
print(f['replay_command'])
print(ascii(f['stdout_tail']))
)");
  // The byte 0xff comes back as U+FFFD, while the control character and the tab survive; ascii()
  // prints them as escapes. In the command only the program's path needs quotes.
  EXPECT_EQ(out,
            "False 321 3 00000000000000a2\n"
            "pct:6:3 CRASH True\n"
            "LOOMKIT_SCHEDULE=replay:/tmp/logs/pct-6-3.log LD_PRELOAD=/lib/libloomkit.so "
            "'/corpus/bank <1>' --flag\n"
            "'say \"hi\" <b>&amp;</b>\\x01\\tend\\ufffd'\n");
}

TEST(Reports, JunitHasACasePerRunAndTheFailureAsAnError) {
  // The parser raises on a bare & or a raw control character, so reaching the counts at all shows
  // the report is well formed. The snippet tests "is not None" because an element without children
  // counts as false.
  std::string out = python_reads(junit_report(sample()), R"(
import sys, xml.etree.ElementTree as ET
s = ET.parse(sys.argv[1]).getroot().find('testsuite')
print(s.get('tests'), s.get('errors'), s.get('failures'))
for c in s.findall('testcase'):
    e = c.find('error')
    print(c.get('name'), e is not None and e.get('message'), e is not None and 'replay:' in e.text)
)");
  // The crash is counted under errors, not failures.
  EXPECT_EQ(out,
            "3 1 0\n"
            "pct:5:3 False False\n"
            "pct:6:3 CRASH: killed by SIGSEGV True\n"
            "pct:7:3 False False\n");
}

}  // namespace
}  // namespace explore
