// How a process ends while other threads run (exit_cases.cpp): exit's
// handlers and static destructors may block and the other threads run
// meanwhile; an exit that does not block ends the process with no other
// thread running after it; a deadlock during exit names the threads. The
// same programs built on the host's threads show the expectations are the
// host's.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;

struct ExitCase {
  const char* name;
  const char* quantum_us;  // LOOMKIT_QUANTUM_US, or null for the default
  int status;
  const char* out;            // the whole of standard output, or null
  const char* out_ends_with;  // or only how it ends
  std::vector<const char*> err_has;
  // Generous: what must not wait for a 5 s spin elsewhere.
  int max_ms = 20'000;
  // The same program on the host's threads ends the same way (status and
  // output). Not so where it depends on threads running in parallel, where
  // the host hangs, or where the host's outcome is an accident (below).
  bool as_on_host = true;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name << (c.quantum_us ? " quantum " : "") << (c.quantum_us ? c.quantum_us : "");
}

const ExitCase cases[] = {
    {"pool_joined_by_static_destructor", nullptr, 0,
     "main returns\njob done\njob done\njob done\nworker leaves\npool joined\n", nullptr, {}},
    {"atexit_joins_thread", nullptr, 0, "handler joins\nsleeper ends\nhandler joined\n", nullptr, {}},
    {"destructor_takes_held_lock", nullptr, 0, "main returns\nworker unlocks\nlogger flushed\n",
     nullptr, {}},
    {"destructor_takes_held_lock", "0", 0, "main returns\nworker unlocks\nlogger flushed\n",
     nullptr, {}},
    {"handler_yields_until_flag", nullptr, 0, "flag seen\n", nullptr, {}, 3000},
    // Exit's thread gives way only to its level and above, never takes the
    // processor from a higher one. On the host the two run in parallel.
    {"higher_thread_runs_before_exit_goes_on", nullptr, 0,
     "higher thread done\nhandler goes on\n", nullptr, {}, 20'000, false},
    // On the host the others run in parallel with the handler.
    {"exit_while_others_spin", nullptr, 4, nullptr, ".\nhandler starts\nhandler ends\n", {},
     20'000, false},
    // The host hangs.
    {"deadlock_during_exit", nullptr, 70, "", nullptr,
     {"loomkit: deadlock", "thread 1 (initial, running exit): joins thread 2",
      "thread 2: waits on condition variable"}, 20'000, false},
    {"second_exit_from_another_thread", nullptr, 5, "handler run 1\nsecond exit\n", nullptr, {}},
    {"exit_joins_a_thread_that_exits", nullptr, 5, "", nullptr, {}},
    // On the host the helper's end is taken for the last thread's (the
    // exiting one no longer counts) and ends the process before the join
    // returns; loomkit lets the handler finish.
    {"last_thread_runs_a_blocking_handler", nullptr, 0,
     "last thread ends\nhelper runs\nhandler joined\n", nullptr, {}, 20'000, false},
    {"handler_ends_its_thread", nullptr, 0, "handler ends its thread\nb done\na done\n", nullptr, {}},
    {"quick_exit_handler_joins", nullptr, 6, "sleeper ends\nquick handler joined\n", nullptr, {}},
    // On the host the spinner may print once more before _exit is through.
    {"underscore_exit_while_others_spin", nullptr, 7, nullptr, ".\n_exit\n", {}, 20'000, false},
};

ChildResult run_case(const char* program, const ExitCase& c) {
  ChildSpec spec;
  spec.argv = {program, c.name};
  if (c.quantum_us) spec.env.emplace_back("LOOMKIT_QUANTUM_US", c.quantum_us);
  spec.time_limit = std::chrono::seconds(20);
  return loomkit::support::run_child(spec);
}

class Ending : public testing::TestWithParam<ExitCase> {};

TEST_P(Ending, OnLoomkit) {
  const ExitCase& c = GetParam();
  ChildResult r = run_case(EXIT_CASES, c);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n"
                        << r.err;
  EXPECT_EQ(r.exit_status, c.status) << r.err;
  if (c.out) {
    EXPECT_EQ(r.out, c.out);
  }
  if (c.out_ends_with) {
    std::string end = c.out_ends_with;
    ASSERT_GE(r.out.size(), end.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end)
        << "another thread ran after exit began:\n" << r.out;
  }
  for (const char* text : c.err_has) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  EXPECT_LT(r.elapsed.count(), c.max_ms) << r.out;
}

// What the cases expect is what the host's threads do.
class EndingOnTheHost : public testing::TestWithParam<ExitCase> {};

TEST_P(EndingOnTheHost, Likewise) {
  const ExitCase& c = GetParam();
  ChildResult r = run_case(EXIT_CASES_NATIVE, c);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n"
                        << r.err;
  EXPECT_EQ(r.exit_status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
}

std::string case_name(const testing::TestParamInfo<ExitCase>& param) {
  std::string name = param.param.name;
  if (param.param.quantum_us) name += std::string("_quantum_") + param.param.quantum_us;
  return name;
}

std::vector<ExitCase> host_cases() {
  std::vector<ExitCase> same;
  for (const ExitCase& c : cases)
    if (c.as_on_host && !c.quantum_us) same.push_back(c);
  return same;
}

INSTANTIATE_TEST_SUITE_P(Exit, Ending, testing::ValuesIn(cases), case_name);
INSTANTIATE_TEST_SUITE_P(Exit, EndingOnTheHost, testing::ValuesIn(host_cases()), case_name);

// The waker spins for 5 s after its unlock: the exit handler gets the lock
// soon after it is free (generously: within 1.5 s), with preemption or
// without it (then the unlock itself gives way), and the process does not
// wait for the spin; as on the host.
TEST(Exit, AWokenExitHandlerRunsBeforeTheThreadThatWokeIt) {
  struct Run {
    const char* program;
    const char* quantum_us;
  };
  for (Run run : {Run{EXIT_CASES, "2000"}, Run{EXIT_CASES, "0"}, Run{EXIT_CASES_NATIVE, "0"}}) {
    ChildSpec spec;
    spec.argv = {run.program, "woken_exit_runs_before_its_waker"};
    spec.env.emplace_back("LOOMKIT_QUANTUM_US", run.quantum_us);
    spec.time_limit = std::chrono::seconds(20);
    ChildResult r = loomkit::support::run_child(spec);
    SCOPED_TRACE(std::string(run.program) + " quantum " + run.quantum_us);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    int ms = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "lock taken after %d ms", &ms), 1) << r.out << r.err;
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(r.out.find("waker finished"), std::string::npos) << r.out;
    EXPECT_LT(r.elapsed.count(), 3000);
  }
}

}  // namespace
