// loomcheck run for real, as a user runs it, against the suite built beside
// it: every verdict right under loomkit, the right failures when the
// runtime's failpoints refuse a call or preemption is off, and reports that
// parse. The runs take 5 to 25 s each; ctest runs them side by side.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// status stays -1 unless the command exits by itself. verdicts stays empty when no report was
// written, and expect_verdict then fails with the program's output.
struct LoomcheckRun {
  int status = -1;
  std::string out;  // loomcheck's standard output (and error, at the end)
  // From the JSON report: program -> {verdict, reason}.
  std::map<std::string, std::pair<std::string, std::string>> verdicts;
  // The report is left on disk, so a test can parse more of it than verdicts holds.
  std::string json_path;
};

// Makes up a name and creates nothing. The process id keeps apart test processes that run side by
// side, and the serial keeps apart calls within one: the second call in process 4242 gives
// loomcheck-e2e-4242-2-junit.xml for "junit.xml".
std::string temp_path(const std::string& name) {
  static int serial = 0;
  return (std::filesystem::temp_directory_path() /
          ("loomcheck-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) +
           "-" + name))
      .string();
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a command, returns its exit status and output.
int run_command(const std::string& cmd, std::string& out) {
  // Both streams come through one pipe, so loomcheck sees no terminal here. Output is appended to
  // out, and a caller that reuses the string must clear it first.
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns a wait status, not an exit code: it has to be unpacked before it can be
  // compared with 0, 1 or 2. An end by signal gives -1.
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Works in two steps: loomcheck writes its JSON report, then a short Python script flattens that
// into lines of program, verdict and reason, split by tabs, which fill verdicts. The caller's
// arguments follow the fixed ones on the command line.
LoomcheckRun loomcheck(const std::vector<std::string>& args) {
  LoomcheckRun r;
  r.json_path = temp_path("results.json");
  std::string cmd = shell_quoted(LOOMCHECK_PATH) + " --suite-dir " +
                    shell_quoted(LOOMCHECK_SUITE_DIR) + " --json " + shell_quoted(r.json_path);
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  r.status = run_command(cmd, r.out);
  std::string table;
  // No report is not a failure in itself here; the caller's checks on status and verdicts show it
  // together with loomcheck's output.
  if (std::filesystem::exists(r.json_path)) {
    int st = run_command(
        "python3 -c " +
            shell_quoted("import json,sys\n"
                         "for x in json.load(open(sys.argv[1]))['results']:\n"
                         "  print(x['program'] + '\\t' + x['verdict'] + '\\t' + x['reason'])\n") +
            " " + shell_quoted(r.json_path),
        table);
    EXPECT_EQ(st, 0) << table;
  }
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first two tabs separate fields. The reason comes last, so a tab inside it would
    // stay part of it.
    auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    r.verdicts[line.substr(0, t1)] = {line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
  }
  return r;
}

// The verdict must match exactly, while each piece in reason_has need only occur somewhere in the
// reason.
void expect_verdict(const LoomcheckRun& r, const std::string& program, const std::string& verdict,
                    std::initializer_list<std::string> reason_has = {}) {
  auto it = r.verdicts.find(program);
  // ASSERT_NE leaves this function at once, so the end iterator is not dereferenced; the calling
  // test goes on to its next check.
  ASSERT_NE(it, r.verdicts.end()) << program << " missing from the report\n" << r.out;
  EXPECT_EQ(it->second.first, verdict) << program << ": " << it->second.second;
  for (const auto& piece : reason_has)
    EXPECT_NE(it->second.second.find(piece), std::string::npos)
        << program << " reason: " << it->second.second << "\nwanted: " << piece;
}

// What a correct library gets for each of the twelve programs.
void expect_every_verdict_right(const LoomcheckRun& r) {
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* p : {"lockcheck", "deadlinecheck", "reapcheck", "spawncheck", "relaycheck",
                        "dozecheck", "slicecheck"})
    expect_verdict(r, p, "PASS");
  // Seeing no mismatch does not prove that there can be none, so the best outcome for this program
  // is INDETERMINATE. The exit status of 0 expected above shows that it does not count as a
  // failure.
  expect_verdict(r, "mathslicecheck", "INDETERMINATE", {"no trial saw a floating-point mismatch"});
  for (const char* p : {"cedetimer", "locktimer", "calltimer", "spawntimer"})
    expect_verdict(r, p, "MEASURED");
}

TEST(Loomcheck, AgainstLoomkitEveryVerdictIsRight) {
  std::string junit = temp_path("junit.xml");
  LoomcheckRun r = loomcheck({"--junit", junit});
  expect_every_verdict_right(r);
  // Not on a terminal: a plain line per program as it ends, then the table.
  EXPECT_NE(r.out.find("[12/12] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("every verdict is what a correct library gives"), std::string::npos);
  EXPECT_NE(r.out.find("pthread_yields took"), std::string::npos) << "report line beside the figure";
  std::string check;
  // A failed Python assert exits with a nonzero status and prints the attributes, which arrive in
  // check and are shown with the failure. The INDETERMINATE program must count as neither failure
  // nor error.
  EXPECT_EQ(run_command("python3 -c " +
                            shell_quoted("import sys, xml.etree.ElementTree as E\n"
                                         "s = E.parse(sys.argv[1]).getroot().find('testsuite')\n"
                                         "assert s.get('tests') == '12', s.attrib\n"
                                         "assert s.get('failures') == '0' and s.get('errors') == '0', s.attrib\n") +
                            " " + shell_quoted(junit),
                        check),
            0)
      << check;
}

// The default keeps a thread-local storage block per thread where it can;
// the old way, one block for all, judges the same.
TEST(Loomcheck, WithOneTlsBlockForAllThreadsEveryVerdictIsRight) {
  expect_every_verdict_right(loomcheck({"--env", "LOOMKIT_TLS=shared"}));
}

// Refuses the first pthread_create in each program with EAGAIN. The programs report this in their
// own ways, so the expected reasons differ: some name a line of standard output, others quote
// standard error, and the exit status is 1 or 2 depending on the program.
TEST(Loomcheck, RefusedCreationsGiveEachProgramsFailure) {
  LoomcheckRun r = loomcheck({"--env", "LOOMKIT_FAILPOINTS=pthread_create@1=EAGAIN", "--only",
                     "lockcheck,deadlinecheck,reapcheck,spawncheck,relaycheck,slicecheck,"
                     "mathslicecheck,cedetimer,spawntimer"});
  EXPECT_EQ(r.status, 1) << r.out;
  expect_verdict(r, "lockcheck", "FAIL", {"line 5 is \"pthread_create() FAILED\"", "exit status 2"});
  expect_verdict(r, "deadlinecheck", "FAIL", {"line 3 is \"pthread_create failed\"", "exit status 2"});
  expect_verdict(r, "reapcheck", "FAIL",
                 {"line 2 is \"ERROR: \\tCreating new thread #1\"", "exit status 2"});
  expect_verdict(r, "spawncheck", "FAIL", {"line 2 is \"Error: creating new thread\""});
  expect_verdict(r, "relaycheck", "FAIL",
                 {"standard error \"error creating new thread 0\"", "exit status 1"});
  expect_verdict(r, "slicecheck", "FAIL", {"line 2 is \"pthread_create failed\"", "exit status 2"});
  expect_verdict(r, "mathslicecheck", "FAIL", {"pthread_create", "exit status 1"});
  expect_verdict(r, "cedetimer", "FAIL",
                 {"standard error \"pthread_create: ", "exit status 1"});
  expect_verdict(r, "spawntimer", "FAIL",
                 {"line 1 is \"Bad pthread create routine\"", "exit status 1"});
}

TEST(Loomcheck, LaterFailuresShowWhereTheRunStopped) {
  // Both failpoints are set, but reapcheck meets the refused second creation before its second
  // join and exits with 2. The join failure therefore needs the separate run below, where creation
  // succeeds and the status is 1.
  LoomcheckRun r = loomcheck({"--env", "LOOMKIT_FAILPOINTS=pthread_join@2=ESRCH,pthread_create@2=EAGAIN",
                     "--only", "reapcheck,relaycheck,lockcheck"});
  EXPECT_EQ(r.status, 1) << r.out;
  expect_verdict(r, "reapcheck", "FAIL",
                 {"line 3 is \"ERROR: \\tCreating new thread #2\"", "exit status 2"});
  // relaycheck counts its threads from 0, so the second creation is its thread 1, where reapcheck,
  // counting from 1, says #2.
  expect_verdict(r, "relaycheck", "FAIL", {"error creating new thread 1"});
  expect_verdict(r, "lockcheck", "FAIL", {"line 8 is \"pthread_create() FAILED\""});

  LoomcheckRun j = loomcheck({"--env", "LOOMKIT_FAILPOINTS=pthread_join@2=ESRCH", "--only", "reapcheck"});
  expect_verdict(j, "reapcheck", "FAIL",
                 {"line 3 is \"ERROR: Joining with new thread #2.\"", "exit status 1"});

  // The contending thread ends holding the mutex that the initial thread
  // then waits for: the runtime reports the deadlock and ends the process.
  LoomcheckRun d = loomcheck({"--env", "LOOMKIT_FAILPOINTS=pthread_mutex_unlock@3=EPERM",
                              "--only", "lockcheck"});
  // The reason must carry both the program's own message about the refused unlock and the
  // runtime's account of who waits for what.
  expect_verdict(d, "lockcheck", "FAIL",
                 {"deadlock reported by the runtime after \"pthread_mutex_unlock() ERROR\"",
                  "thread 1 (initial): waits for mutex"});
}

// A quantum of 0 turns preemption off. slicecheck then falls silent after START and is stopped,
// while mathslicecheck still ends by itself but has nothing to judge, so its reason differs from
// the one in a normal run.
TEST(Loomcheck, WithoutPreemptionSlicecheckTimesOutAfterStart) {
  LoomcheckRun r = loomcheck({"--env", "LOOMKIT_QUANTUM_US=0", "--only", "slicecheck,mathslicecheck"});
  EXPECT_EQ(r.status, 1) << r.out;
  // The text stops after "5." so that any fraction matches, such as 5.0 or 5.3 seconds.
  expect_verdict(r, "slicecheck", "TIMEOUT",
                 {"no output after START for 5.", "never preempted"});
  expect_verdict(r, "mathslicecheck", "INDETERMINATE", {"no preemption happened"});
}

// With a single processor, threads cannot run in parallel, so progress in slicecheck has to come
// from preemption. lockcheck and reapcheck are covered by the exit status alone. Processor 0 must
// be open to the test process.
TEST(Loomcheck, PinnedToOneProcessorThePreemptionTestsStillPass) {
  LoomcheckRun r = loomcheck({"--cpus", "0", "--only", "slicecheck,mathslicecheck,lockcheck,reapcheck"});
  EXPECT_EQ(r.status, 0) << r.out;
  expect_verdict(r, "slicecheck", "PASS");
  expect_verdict(r, "mathslicecheck", "INDETERMINATE");
}

TEST(Loomcheck, AgainstTheNativeBackendEveryProgramEndsInTime) {
  LoomcheckRun r = loomcheck({"--backend", "native"});
  // Verdicts may differ on the native library, so failures (1) are accepted; a usage error (2) or
  // an end by signal (-1) is not.
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out;
  // Checked first because the loop below would pass on an empty map.
  ASSERT_EQ(r.verdicts.size(), 12u) << r.out;
  for (const auto& [program, v] : r.verdicts)
    EXPECT_NE(v.first, "TIMEOUT") << program << ": " << v.second;
}

// --repeat sets the rounds of the tests and --bench-runs the runs of the benchmarks, hence 2 and 3
// below. A benchmark lists 3 runs and not 6, because the other backend's runs appear only in the
// comparison, which has no entry for the tests.
TEST(Loomcheck, RepeatAndCompareReportEveryRun) {
  std::string svg = temp_path("chart.svg");
  LoomcheckRun r = loomcheck({"--only", "lockcheck,spawncheck,cedetimer,calltimer", "--repeat", "2",
                     "--compare", "--bench-runs", "3", "--svg", svg});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("native/loomkit"), std::string::npos) << r.out;
  std::string check;
  // The script gets the JSON report as its first argument and the chart as its second; of the
  // chart it checks only that it parses as XML.
  EXPECT_EQ(run_command(
                "python3 -c " +
                    shell_quoted(
                        "import json, sys, xml.etree.ElementTree as E\n"
                        "d = json.load(open(sys.argv[1]))\n"
                        "runs = {x['program']: len(x['runs']) for x in d['results']}\n"
                        "assert runs == {'lockcheck': 2, 'spawncheck': 2, 'cedetimer': 3, 'calltimer': 3}, runs\n"
                        "c = {x['program']: x for x in d['comparison']}\n"
                        "assert sorted(c) == ['calltimer', 'cedetimer'], c\n"
                        "for x in c.values():\n"
                        "  assert len(x['loomkit_runs_ns_per_op']) == 3 and len(x['native_runs_ns_per_op']) == 3, x\n"
                        "  assert x['native_over_loomkit'] > 0, x\n"
                        "E.parse(sys.argv[2])\n") +
                    " " + shell_quoted(r.json_path) + " " + shell_quoted(svg),
                check),
            0)
      << check;
}

// Exit status 2 means that loomcheck refused to start a run, and 1 that a run took place and
// something in it failed. out is cleared between commands because run_command appends to it.
TEST(Loomcheck, UsageErrorsAndMissingProgramsAreToldApart) {
  std::string out;
  EXPECT_EQ(run_command(shell_quoted(LOOMCHECK_PATH) + " --backend ../elsewhere", out), 2);
  EXPECT_NE(out.find("--backend must name a backend folder"), std::string::npos) << out;
  out.clear();
  // A backend the suite was not built for.
  EXPECT_EQ(run_command(shell_quoted(LOOMCHECK_PATH) + " --backend pthreads", out), 2);
  EXPECT_NE(out.find("no suite directory with a pthreads folder"), std::string::npos) << out;
  out.clear();
  // Skipping the only selected program leaves nothing to run, which counts as a usage error and
  // not as an empty success.
  EXPECT_EQ(run_command(shell_quoted(LOOMCHECK_PATH) + " --only lockcheck --skip lockcheck", out), 2);
  out.clear();
  EXPECT_EQ(run_command(shell_quoted(LOOMCHECK_PATH) + " --list", out), 0);
  EXPECT_NE(out.find("dozecheck"), std::string::npos) << out;

  std::string empty = temp_path("empty-suite");
  // The empty loomkit folder is enough for the suite directory to be accepted, so the run starts
  // and the missing program is reported as its failure: status 1, not 2.
  std::filesystem::create_directories(empty + "/loomkit");
  std::string cmd = shell_quoted(LOOMCHECK_PATH) + " --suite-dir " + shell_quoted(empty) +
                    " --only lockcheck";
  out.clear();
  EXPECT_EQ(run_command(cmd, out), 1);
  EXPECT_NE(out.find("not built: no program " + empty + "/loomkit/lockcheck"), std::string::npos)
      << out;
  std::filesystem::remove_all(empty);
}


// Refused before any program runs: a --suite-dir without the backend's
// folder, and a report file that cannot be written.
TEST(Loomcheck, AMissingSuiteFolderOrAnUnwritableReportIsAUsageError) {
  std::string missing = temp_path("no-such-suite");
  // The parent folder is never created, so a report file below it cannot be opened for writing.
  std::string unwritable = temp_path("no-such-folder") + "/results";
  struct Case {
    std::string args, said;
  };
  // Each case pairs extra arguments with the path that the error message must name. The --svg case
  // gives an existing folder, which cannot be written as a file.
  for (const Case& c : {Case{" --suite-dir " + shell_quoted(missing), missing},
                        Case{" --json " + shell_quoted(unwritable + ".json"), unwritable + ".json"},
                        Case{" --junit " + shell_quoted(unwritable + ".xml"), unwritable + ".xml"},
                        Case{" --svg " + shell_quoted(LOOMCHECK_SUITE_DIR), LOOMCHECK_SUITE_DIR}}) {
    SCOPED_TRACE(c.args);
    std::string out;
    // c.args comes last, so in the first case the missing --suite-dir follows the valid one and
    // has to override it for the error to appear.
    EXPECT_EQ(run_command(shell_quoted(LOOMCHECK_PATH) + " --suite-dir " +
                              shell_quoted(LOOMCHECK_SUITE_DIR) + " --only lockcheck" + c.args,
                          out),
              2);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find(" against "), std::string::npos) << "a run started: " << out;
  }
}

}  // namespace
