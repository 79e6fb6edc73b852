// The judging rules on small recorded outputs: each program's passing run,
// the failure shapes its documentation lists, hangs, crashes, wrong
// statuses, extra and missing lines, letters missing or out of pace. Each
// case names the verdict and a piece of the reason it must give.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "judging/judges.h"

namespace loomcheck {
namespace {

using std::chrono::milliseconds;

// A run as the runner would have recorded it.
struct Recording {
  // The record under construction. The methods return the Recording itself, so a case can be
  // written as one chain of calls.
  support::ChildResult r;

  // Adds the same text to the output and to the timeline, so that the joined pieces always equal
  // the whole. Pieces are kept in call order and not sorted by time, so callers must add them in
  // order. The elapsed time is raised to at least one millisecond past the piece: text at 10.0 s
  // gives at least 10001 ms.
  Recording& at(double s, const std::string& text) {
    r.out += text;
    r.out_timeline.emplace_back(milliseconds(static_cast<long long>(s * 1000)), text);
    r.elapsed = std::max(r.elapsed, milliseconds(static_cast<long long>(s * 1000) + 1));
    return *this;
  }
  // Gives each line its own timeline piece with a newline, all arriving at the same moment.
  Recording& lines(double s, std::initializer_list<const char*> ls) {
    for (const char* l : ls) at(s, std::string(l) + "\n");
    return *this;
  }
  // Standard error has no timeline here, so a case can say what was written but not when.
  Recording& err(const std::string& text) {
    r.err += text;
    return *this;
  }
  Recording& status(int s) {
    r.exited = true;
    r.exit_status = s;
    return *this;
  }
  // Clears exited, so a status set earlier in the chain no longer counts as the way the run ended.
  Recording& killed(int sig) {
    r.exited = false;
    r.signal = sig;
    return *this;
  }
  // Sets the elapsed time outright, whereas at() can only raise it. It therefore belongs after the
  // output it is meant to follow.
  Recording& ended_at(double s) {
    r.elapsed = milliseconds(static_cast<long long>(s * 1000));
    return *this;
  }
  // A run stopped at the time limit has both the flag and a SIGKILL ending, so the judge has to
  // look at the flag to tell it from a crash.
  Recording& timed_out_at(double s) {
    r.timed_out = true;
    return killed(SIGKILL).ended_at(s);
  }
  // The same ending as at the time limit, but with the silence flag, which judges may explain
  // differently.
  Recording& silent_until(double s) {
    r.went_silent = true;
    return killed(SIGKILL).ended_at(s);
  }
};

// One row of the table: what the judge is given and what it must answer. The reason is matched as
// a piece of the whole, so a case can quote just the part that matters to it.
struct Case {
  std::string name;
  Judge judge;
  std::vector<std::string> argv;
  support::ChildResult run;
  Verdict verdict;
  std::string reason_has;  // empty: the reason must be empty
};

// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// --- recorded passing runs, and the pieces failures are made of -----------

const std::initializer_list<const char*> lockcheck_lines = {
    "lockcheck START",          "test_mutex_static()",        "test_nocontention_lock()",
    "test_contention_lock()",   "test_mutex_fast()",          "test_nocontention_lock()",
    "test_contention_lock()",   "test_mutex_debug()",         "test_nocontention_lock()",
    "test_contention_lock()",   "test_debug_double_lock()",   "test_debug_double_unlock()",
    "lockcheck PASSED"};

Recording lockcheck_until_debug_lock() {
  return Recording().lines(0, {"lockcheck START", "test_mutex_static()",
                               "test_nocontention_lock()", "test_contention_lock()",
                               "test_mutex_fast()", "test_nocontention_lock()",
                               "test_contention_lock()", "test_mutex_debug()",
                               "test_nocontention_lock()", "test_contention_lock()",
                               "test_debug_double_lock()"});
}

// Takes the arrival times of the last two lines, so one builder covers good and bad pacing. The
// judge looks at the time up to the first timeout and at the gap after it: 4.6 and 5.6 give a gap
// of 1.0 s.
Recording deadline_run(double first, double passed) {
  return Recording()
      .at(0, "pthread_cond_timedwait START\n")
      .at(first, "Got first timeout ok\n")
      .at(passed, "pthread_cond_timedwait PASSED\n")
      .status(0);
}

// The thread lines are passed whole, so a case can spoil any part of them: the number, the address
// or the wording.
Recording reap_run(const char* t1, const char* t2) {
  return Recording()
      .lines(0, {"Original thread stack at 7ffd1234abcd", t1, t2, "reapcheck PASSED"})
      .status(0);
}

// The program's path as run. The PASSED line must repeat this full path and not just the base
// name.
const std::string relay = "/s/loomkit/relaycheck";

// Letters cycling through `cycle` every `step` seconds from `from` to `to`.
Recording& letters(Recording& r, const std::string& cycle, double from, double to,
                   double step = 0.1) {
  // The end is exclusive. "ab" from 0.5 to 3.0 in steps of 0.5 gives a, b, a, b, a, the last one
  // at 2.5 s.
  std::size_t i = 0;
  for (double t = from; t < to; t += step) r.at(t, std::string(1, cycle[i++ % cycle.size()]));
  return r;
}

// A newline closes the row of letters before the verdict. A few letters follow the PASSED line,
// because the threads may still be writing when it appears, and the judge must accept them.
Recording relay_pass(const std::string& cycle, const std::string& name = relay) {
  Recording r;
  letters(r, cycle, 0.05, 10.0);
  r.at(10.0, "\n").at(10.0, name + " PASSED\n");
  letters(r, cycle, 10.01, 10.03, 0.01);
  return r.status(0);
}

// dozecheck: the two lines, then a pair of letters every `spacing` seconds
// (the b `b_lag` after its a), from `first` on.
Recording doze_run(double done, double first, double spacing, double b_lag, int a = 10,
                   int b = 10) {
  // With a negative lag the b has to be added before its a, since pieces stay in call order. With
  // a first time of 10.1 and a lag of -0.05, the first b arrives at 10.05 s.
  Recording r;
  r.at(0, "Going to sleep\n").at(done, "Done sleeping\n");
  // Runs to the larger of the two counts, so 9 and 10 give nine full pairs and a last b on its
  // own.
  for (int k = 0; k < std::max(a, b); ++k) {
    bool b_first = b_lag < 0;
    if (b_first && k < b) r.at(first + k * spacing + b_lag, "b");
    if (k < a) r.at(first + k * spacing, "a");
    if (!b_first && k < b) r.at(first + k * spacing + b_lag, "b");
  }
  // The run ends one spacing after the tenth pair: letters from 10 s on, one second apart, end at
  // 19 s and the program at 20 s.
  return r.status(0).ended_at(first + 10 * spacing);
}

Recording slice_run() {
  return Recording().lines(0, {"slicecheck START", "slicecheck PASSED"}).status(0);
}

// The runtime's statistics line, which judges must tolerate on standard error. It holds
// preemptions=12 next to a counter whose name begins the same way, and the mathslicecheck case
// below expects the 12.
const std::string stats_line =
    "loomkit stats: threads_created=18 threads_detached=0 switches=40 preemptions=12 "
    "preemptions_deferred=0 ticks=30 stacks_mapped=2\n";

// Builds the whole table in code. Cases are grouped by program, and most failures are a passing
// run with one thing changed, so that the reason can have just one cause.
std::vector<Case> cases() {
  using V = Verdict;
  std::vector<Case> c;
  // Copies the finished ChildResult out of the Recording, so a chain that starts from a temporary
  // can be passed in directly.
  auto add = [&](std::string name, Judge j, std::vector<std::string> argv, Recording r, V v,
                 std::string reason) {
    c.push_back({std::move(name), j, std::move(argv), r.r, v, std::move(reason)});
  };
  // Arguments for cases in which no option matters: the program's path alone.
  const std::vector<std::string> plain = {"/s/loomkit/program"};

  // lockcheck
  add("lockcheck_pass", judge_lockcheck, plain, Recording().lines(0, lockcheck_lines).status(0),
      V::pass, "");
  // Statistics on standard error do not spoil a pass, while the stray text in a later case does.
  add("lockcheck_pass_with_runtime_stats", judge_lockcheck, plain,
      Recording().lines(0, lockcheck_lines).err(stats_line).status(0), V::pass, "");
  // The first wrong line is what gets reported, together with what should have stood there. The
  // nonzero status follows after a semicolon instead of replacing it.
  add("lockcheck_double_lock_undetected", judge_lockcheck, plain,
      lockcheck_until_debug_lock()
          .lines(0, {"double lock error not detected ERROR", "lockcheck FAILED"})
          .status(1),
      V::fail, "line 12 is \"double lock error not detected ERROR\", expected \"test_debug_double_unlock()\"; exit status 1");
  add("lockcheck_double_unlock_undetected", judge_lockcheck, plain,
      lockcheck_until_debug_lock()
          .lines(0, {"test_debug_double_unlock()", "double unlock error not detected ERROR",
                     "lockcheck FAILED"})
          .status(1),
      V::fail, "line 13 is \"double unlock error not detected ERROR\"");
  add("lockcheck_first_creation_fails", judge_lockcheck, plain,
      Recording()
          .lines(0, {"lockcheck START", "test_mutex_static()", "test_nocontention_lock()",
                     "test_contention_lock()", "pthread_create() FAILED"})
          .status(2),
      V::fail, "line 5 is \"pthread_create() FAILED\", expected \"test_mutex_fast()\"; exit status 2");
  add("lockcheck_relock_before_contender", judge_lockcheck, plain,
      Recording()
          .lines(0, {"lockcheck START", "test_mutex_static()", "test_nocontention_lock()",
                     "test_contention_lock()", "contention_variable != 2 ERROR",
                     "lockcheck FAILED"})
          .status(1),
      V::fail, "line 5 is \"contention_variable != 2 ERROR\"");
  add("lockcheck_extra_line", judge_lockcheck, plain,
      Recording().lines(0, lockcheck_lines).lines(0, {"test_nocontention_trylock()"}).status(0),
      V::fail, "extra line 14: \"test_nocontention_trylock()\"");
  // The status is 0, yet the run fails: output that stops early is judged by the line that should
  // have come next.
  add("lockcheck_missing_verdict", judge_lockcheck, plain,
      Recording().lines(0, {"lockcheck START", "test_mutex_static()"}).status(0), V::fail,
      "output ends after line 2, expected \"test_nocontention_lock()\"");
  // The text of the last line is right and just its newline is absent, which has a reason of its
  // own.
  add("lockcheck_verdict_without_newline", judge_lockcheck, plain,
      Recording()
          .lines(0, {"lockcheck START", "test_mutex_static()", "test_nocontention_lock()",
                     "test_contention_lock()", "test_mutex_fast()", "test_nocontention_lock()",
                     "test_contention_lock()", "test_mutex_debug()", "test_nocontention_lock()",
                     "test_contention_lock()", "test_debug_double_lock()",
                     "test_debug_double_unlock()"})
          .at(0, "lockcheck PASSED")
          .status(0),
      V::fail, "line 13 \"lockcheck PASSED\" has no newline");
  // With the output in order, the status alone is enough to fail the run.
  add("lockcheck_right_lines_wrong_status", judge_lockcheck, plain,
      Recording().lines(0, lockcheck_lines).status(1), V::fail, "exit status 1, expected 0");
  add("lockcheck_stray_stderr", judge_lockcheck, plain,
      Recording().lines(0, lockcheck_lines).err("oops\n").status(0), V::fail,
      "unexpected standard error \"oops\"");
  // The output is incomplete too, but the time limit decides the verdict, and the last line shows
  // where the program hung.
  add("lockcheck_hang", judge_lockcheck, plain,
      Recording().lines(0, {"lockcheck START", "test_mutex_static()"}).timed_out_at(10),
      V::timeout, "still running after 10.0 s, last output \"test_mutex_static()\"");
  // A signal without either limit flag is a crash. The reason gives the signal's name, its number
  // and the last line seen.
  add("lockcheck_crash", judge_lockcheck, plain,
      Recording().lines(0, {"lockcheck START"}).killed(SIGSEGV), V::crash,
      "killed by SIGSEGV (signal 11) after \"lockcheck START\"");
  // The runtime's own report outranks the missing lines. The reason joins the last output with the
  // indented detail line, so that it still fits on one line.
  add("lockcheck_deadlock_report", judge_lockcheck, plain,
      Recording()
          .lines(0, {"lockcheck START"})
          .err("loomkit: deadlock: no thread can ever run again\n"
               "  thread 1 (initial): waits for mutex 0x1234, held by thread 2\n")
          .status(70),
      V::fail, "deadlock reported by the runtime after \"lockcheck START\": thread 1 (initial): waits for mutex 0x1234");
  // No builder method sets start_failed, so the record is filled in by hand. The error text of
  // run_child must reach the reason.
  add("lockcheck_not_built", judge_lockcheck, plain,
      [] {
        Recording r;
        r.r.start_failed = true;
        r.r.err = "run_child: execve /s/lockcheck: No such file or directory";
        return r;
      }(),
      V::fail, "could not start: run_child: execve /s/lockcheck");

  // deadlinecheck
  add("deadlinecheck_pass", judge_deadlinecheck, plain, deadline_run(4.6, 5.6), V::pass, "");
  add("deadlinecheck_first_wait_not_timing_out", judge_deadlinecheck, plain,
      Recording()
          .lines(0, {"pthread_cond_timedwait START", "pthread_cond_timedwait failed to timeout",
                     "pthread_cond_timedwait FAILED"})
          .status(1),
      V::fail, "line 2 is \"pthread_cond_timedwait failed to timeout\", expected \"Got first timeout ok\"; exit status 1");
  // The first wait is on time at 4.6 s and the second part fails at 9.6 s, but the wrong line is
  // reported, not the pace.
  add("deadlinecheck_signal_lost", judge_deadlinecheck, plain,
      Recording()
          .at(0, "pthread_cond_timedwait START\n")
          .at(4.6, "Got first timeout ok\n")
          .lines(9.6, {"pthread_cond_timedwait #1 timedout", "pthread_cond_timedwait FAILED"})
          .status(1),
      V::fail, "line 3 is \"pthread_cond_timedwait #1 timedout\"");
  add("deadlinecheck_creation_fails", judge_deadlinecheck, plain,
      Recording()
          .at(0, "pthread_cond_timedwait START\n")
          .at(4.6, "Got first timeout ok\npthread_create failed\n")
          .status(2),
      V::fail, "line 3 is \"pthread_create failed\", expected \"pthread_cond_timedwait PASSED\"; exit status 2");
  // The text is that of a passing run; only the time is wrong. A timeout at 0.0 s cannot have
  // waited for a deadline 4 to 5 s ahead.
  add("deadlinecheck_deadline_ignored", judge_deadlinecheck, plain, deadline_run(0.0, 1.0),
      V::fail, "the first wait timed out after 0.0 s; its deadline lay 4 to 5 s ahead");
  // The opposite error: 7.5 s is well past the latest deadline of 5 s.
  add("deadlinecheck_deadline_much_late", judge_deadlinecheck, plain, deadline_run(7.5, 8.5),
      V::fail, "the first wait timed out after 7.5 s");
  // The first wait is fine, but the gap after it is 4.61 - 4.6 = 0.01 s, which prints as 0.0 s.
  // The passing run has a gap of 1.0 s.
  add("deadlinecheck_sleep_of_signaller_skipped", judge_deadlinecheck, plain,
      deadline_run(4.6, 4.61), V::fail, "the signalled waits ended 0.0 s after the first");
  add("deadlinecheck_hang_in_first_wait", judge_deadlinecheck, plain,
      Recording().lines(0, {"pthread_cond_timedwait START"}).timed_out_at(15), V::timeout,
      "still running after 15.0 s, last output \"pthread_cond_timedwait START\"");

  // reapcheck
  add("reapcheck_pass", judge_reapcheck, plain,
      reap_run("New thread 1 stack at 7f0a12340ffc", "New thread 2 stack at 7f0a12340ffc"),
      V::pass, "");
  // A format directive left in the text is no thread number. The expected line shows <hex> where
  // any address would do.
  add("reapcheck_percent_left_in_thread_line", judge_reapcheck, plain,
      reap_run("New thread %d stack at 7f0a12340ffc", "New thread 2 stack at 7f0a12340ffc"),
      V::fail, "line 2 is \"New thread %d stack at 7f0a12340ffc\", expected \"New thread 1 stack at <hex>\"");
  add("reapcheck_numbers_swapped", judge_reapcheck, plain,
      reap_run("New thread 2 stack at 7f0a12340ffc", "New thread 1 stack at 7f0a12340ffc"),
      V::fail, "line 2 is \"New thread 2 stack");
  // Addresses are bare hexadecimal digits, so a 0x prefix is refused, and the next case refuses
  // capital letters as well.
  add("reapcheck_address_with_prefix", judge_reapcheck, plain,
      reap_run("New thread 1 stack at 0x7f0a12340ffc", "New thread 2 stack at 7f0a12340ffc"),
      V::fail, "line 2 is \"New thread 1 stack at 0x7f0a12340ffc\"");
  add("reapcheck_address_in_capitals", judge_reapcheck, plain,
      reap_run("New thread 1 stack at 7F0A12340FFC", "New thread 2 stack at 7f0a12340ffc"),
      V::fail, "line 2 is");
  // A new thread must not show the initial thread's address. The two new threads may share one, as
  // the passing case does, because the second can reuse the stack of the first once that has been
  // joined.
  add("reapcheck_thread_on_initial_stack", judge_reapcheck, plain,
      reap_run("New thread 1 stack at 7ffd1234abcd", "New thread 2 stack at 7f0a12340ffc"),
      V::fail, "thread 1 shows the initial thread's stack address 7ffd1234abcd");
  // The program prints a real tab, and the reason must show it as the two characters \t.
  add("reapcheck_first_creation_fails", judge_reapcheck, plain,
      Recording()
          .lines(0, {"Original thread stack at 7ffd1234abcd", "ERROR: \tCreating new thread #1",
                     "FAILED: reapcheck"})
          .status(2),
      V::fail, "line 2 is \"ERROR: \\tCreating new thread #1\"");
  add("reapcheck_second_join_fails", judge_reapcheck, plain,
      Recording()
          .lines(0, {"Original thread stack at 7ffd1234abcd", "New thread 1 stack at 7f0a12340ffc",
                     "ERROR: Joining with new thread #2.", "FAILED: reapcheck"})
          .status(1),
      V::fail, "line 3 is \"ERROR: Joining with new thread #2.\", expected \"New thread 2 stack at <hex>\"; exit status 1");

  // spawncheck
  auto spawn = [](const char* arg_line, const char* stack_line) {
    // The first line is fixed; the argument line and the stack line vary between the cases below.
    return Recording()
        .lines(0, {"Original thread stack at 7ffd1234abcd", arg_line, stack_line})
        .status(0);
  };
  add("spawncheck_pass", judge_spawncheck, plain,
      spawn("New thread was passed arg address deadbeef", "New thread stack at 7f0a12340ffc"),
      V::pass, "");
  // The address handed to the thread is a fixed value that must come through unchanged, so this
  // line is compared whole, unlike the stack address.
  add("spawncheck_argument_changed", judge_spawncheck, plain,
      spawn("New thread was passed arg address 0", "New thread stack at 7f0a12340ffc"), V::fail,
      "line 2 is \"New thread was passed arg address 0\", expected \"New thread was passed arg address deadbeef\"");
  // Each line is well formed on its own; the fault shows only when the two addresses are compared.
  add("spawncheck_same_stack", judge_spawncheck, plain,
      spawn("New thread was passed arg address deadbeef", "New thread stack at 7ffd1234abcd"),
      V::fail, "both threads show the stack address 7ffd1234abcd");
  // The status is 0 in spite of the error, so the judge has to catch it from the line.
  add("spawncheck_creation_fails", judge_spawncheck, plain,
      Recording()
          .lines(0, {"Original thread stack at 7ffd1234abcd", "Error: creating new thread"})
          .status(0),
      V::fail, "line 2 is \"Error: creating new thread\"");
  // The PANIC line is wrong as well, but the abort decides: the verdict is a crash, with that line
  // as the last output.
  add("spawncheck_pthread_exit_returns", judge_spawncheck, plain,
      Recording().lines(0, {"Original thread stack at 7ffd1234abcd", "PANIC!!!"}).killed(SIGABRT),
      V::crash, "killed by SIGABRT (signal 6) after \"PANIC!!!\"");
  add("spawncheck_process_ends_before_new_thread", judge_spawncheck, plain,
      Recording().lines(0, {"Original thread stack at 7ffd1234abcd"}).status(0), V::fail,
      "output ends after line 1");

  // relaycheck
  add("relaycheck_pass_two_threads", judge_relaycheck, {relay}, relay_pass("ab"), V::pass, "");
  // The count given with -c sets which letters are expected: 26 threads write a to z, and each of
  // those letters must appear.
  add("relaycheck_pass_26_threads", judge_relaycheck, {relay, "-c", "26"},
      relay_pass("abcdefghijklmnopqrstuvwxyz"), V::pass, "");
  // Letters may slip in between the newline and the verdict, so the line reads "ab" followed by
  // the path and PASSED. That still counts as starting on a line of its own.
  add("relaycheck_pass_with_letters_inside_verdict_line", judge_relaycheck, {relay},
      [] {
        Recording r;
        letters(r, "ab", 0.05, 10.0);
        r.at(10.0, "\n").at(10.0, "ab").at(10.0, relay + " PASSED\n");
        return r.status(0);
      }(),
      V::pass, "");
  // Of two counts the later one holds, so three threads should write a to c. The run has no c, and
  // since threads are numbered from 0 it belongs to thread 2.
  add("relaycheck_last_count_wins", judge_relaycheck, {relay, "-c", "5", "-c", "3"},
      relay_pass("ab"), V::fail, "letter c (thread 2) never appeared before the PASSED line");
  // 27 is beyond the alphabet and falls back to two threads, which makes the c in this output a
  // letter nobody should have written.
  add("relaycheck_count_out_of_range_means_two", judge_relaycheck, {relay, "-c", "27"},
      relay_pass("abc"), V::fail, "unexpected \"c\" in the letters (threads write a to b)");
  // Three complaints at once fix their order: standard error, the absent PASSED line, then the
  // exit status.
  add("relaycheck_creation_fails", judge_relaycheck, {relay, "-c", "3"},
      Recording().at(0.01, "aab").err("error creating new thread 2\n").status(1), V::fail,
      "standard error \"error creating new thread 2\"; no \"" + relay +
          " PASSED\" line; exit status 1");
  add("relaycheck_thread_never_ran", judge_relaycheck, {relay},
      [] {
        Recording r;
        letters(r, "a", 0.05, 10.0);
        return r.err("thread 1 never ran\n").status(1);
      }(),
      V::fail, "standard error \"thread 1 never ran\"");
  add("relaycheck_verdict_with_wrong_name", judge_relaycheck, {relay},
      relay_pass("ab", "relaycheck"), V::fail, "no \"" + relay + " PASSED\" line");
  // Here the path follows directly on the last letter, with no newline since the letters began.
  // That separates it from the accepted case with letters inside the verdict line.
  add("relaycheck_verdict_without_leading_newline", judge_relaycheck, {relay},
      [] {
        Recording r;
        letters(r, "ab", 0.05, 10.0);
        return r.at(10.0, relay + " PASSED\n").status(0);
      }(),
      V::fail, "the PASSED line does not start on a line of its own");
  // The letters and the verdict are right, but PASSED arrives at 1.0 s, long before the sleep of
  // 10 s could be over.
  add("relaycheck_sleep_too_short", judge_relaycheck, {relay},
      [] {
        Recording r;
        letters(r, "ab", 0.05, 1.0);
        return r.at(1.0, "\n" + relay + " PASSED\n").status(0);
      }(),
      V::fail, "PASSED came after 1.0 s; the initial thread sleeps 10 s");
  // The first stretch ends with a letter at 2.5 s and the second starts at 8.0 s, which gives the
  // gap of 5.5 s in the reason.
  add("relaycheck_letters_stall", judge_relaycheck, {relay},
      [] {
        Recording r;
        letters(r, "ab", 0.5, 3.0, 0.5);
        letters(r, "ab", 8.0, 10.0, 0.5);
        return r.at(10.0, "\n" + relay + " PASSED\n").status(0);
      }(),
      V::fail, "no letter for 5.5 s from 2.5 s on");
  add("relaycheck_hang", judge_relaycheck, {relay},
      [] {
        Recording r;
        letters(r, "ab", 0.05, 1.0);
        return r.timed_out_at(25);
      }(),
      V::timeout, "still running after 25.0 s");

  // dozecheck
  add("dozecheck_pass", judge_dozecheck, plain, doze_run(10.0, 10.0, 1.0, 0.002), V::pass, "");
  // Either letter may come first. Times count from the first letter of all, here a b, so the a's
  // are a harmless 0.05 s behind.
  add("dozecheck_pass_b_before_a", judge_dozecheck, plain, doze_run(10.0, 10.1, 1.0, -0.05),
      V::pass, "");
  // Models a sleep that stops all threads: they take turns, a at 10 s, b at 11 s, a at 12 s. The
  // first b is already 1.0 s off.
  add("dozecheck_sleep_blocks_everyone", judge_dozecheck, plain,
      doze_run(10.0, 10.0, 2.0, 1.0), V::fail,
      "the 1st b came 1.0 s after the first letter, expected about 0 s");
  // With no spacing all letters arrive together. The first pair is right, so the second a is the
  // first to be wrong.
  add("dozecheck_sleep_does_not_sleep", judge_dozecheck, plain,
      doze_run(10.0, 10.0, 0.0, 0.0), V::fail,
      "the 2nd a came 0.0 s after the first letter, expected about 1 s");
  // The error grows by 0.25 s a letter. The third a at 2.5 s is still let through, and the fourth
  // at 3.75 s, printed as 3.8, is the first to be refused.
  add("dozecheck_letters_drift", judge_dozecheck, plain, doze_run(10.0, 10.0, 1.25, 0.0),
      V::fail, "the 4th a came 3.8 s after the first letter, expected about 3 s");
  add("dozecheck_initial_sleep_too_short", judge_dozecheck, plain,
      doze_run(1.0, 1.0, 1.0, 0.0), V::fail, "\"Done sleeping\" came after 1.0 s");
  add("dozecheck_letter_missing", judge_dozecheck, plain, doze_run(10.0, 10.0, 1.0, 0.0, 9, 10),
      V::fail, "9 a and 10 b, expected ten of each");
  // Added after the twenty good letters, at the moment the run ends, so neither the counts nor the
  // pace can be the reason.
  add("dozecheck_wrong_letter", judge_dozecheck, plain,
      doze_run(10.0, 10.0, 1.0, 0.0).at(20.0, "c"), V::fail,
      "unexpected \"c\" among the letters");
  // A newline turns the letters into a complete third line, which is refused even though all
  // twenty are there.
  add("dozecheck_newline_after_letters", judge_dozecheck, plain,
      doze_run(10.0, 10.0, 1.0, 0.0).at(20.0, "\n"), V::fail,
      "line 3 is \"abababababababababab\"");
  // The error goes to standard output and the status is 0, so the third line itself has to give
  // the failure away.
  add("dozecheck_second_creation_fails", judge_dozecheck, plain,
      [] {
        Recording r;
        r.at(0, "Going to sleep\n").at(10, "Done sleeping\n").at(10, "error creating new thread 1\n");
        for (int k = 0; k < 10; ++k) r.at(10 + k, "a");
        return r.status(0);
      }(),
      V::fail, "line 3 is \"error creating new thread 1\", expected only the letters a and b");
  // Fixes the order of joined complaints for this judge: the letter counts, then the status, then
  // standard error.
  add("dozecheck_pthread_exit_returns", judge_dozecheck, plain,
      Recording()
          .at(0, "Going to sleep\n")
          .at(10, "Done sleeping\n")
          .err("pthread_exit returned\n")
          .status(1),
      V::fail, "0 a and 0 b, expected ten of each; exit status 1; standard error \"pthread_exit returned\"");
  add("dozecheck_lines_missing", judge_dozecheck, plain, Recording().at(0, "ab").status(0),
      V::fail, "line 1 is \"ab\", expected \"Going to sleep\"");
  add("dozecheck_hang_in_sleep", judge_dozecheck, plain,
      Recording().at(0, "Going to sleep\n").timed_out_at(40), V::timeout,
      "still running after 40.0 s, last output \"Going to sleep\"");

  // slicecheck
  add("slicecheck_pass", judge_slicecheck, plain, slice_run(), V::pass, "");
  // Silence after the START line has a known meaning for this program, so the reason names the
  // preemption that did not happen.
  add("slicecheck_never_preempted", judge_slicecheck, plain,
      Recording().at(0, "slicecheck START\n").silent_until(5.0), V::timeout,
      "no output after START for 5.0 s: the spinning thread was never preempted");
  // Without a START line the judge cannot tell what went wrong and must fall back to the plain
  // statement of silence.
  add("slicecheck_silent_from_the_start", judge_slicecheck, plain, Recording().silent_until(5.0),
      V::timeout, "no output for 5.0 s");
  add("slicecheck_creation_fails", judge_slicecheck, plain,
      Recording().lines(0, {"slicecheck START", "pthread_create failed"}).status(2), V::fail,
      "line 2 is \"pthread_create failed\", expected \"slicecheck PASSED\"; exit status 2");
  add("slicecheck_exit_status_lost", judge_slicecheck, plain, Recording().lines(0, {"slicecheck START", "slicecheck PASSED"}).status(3),
      V::fail, "exit status 3, expected 0");

  // mathslicecheck
  add("mathslicecheck_indeterminate", judge_mathslicecheck, plain,
      Recording().lines(0, {"mathslicecheck INDETERMINATE"}).err(stats_line).status(0),
      V::indeterminate, "no trial saw a floating-point mismatch (12 preemptions during the trials)");
  // Still indeterminate, but the reason must say that the run proves nothing, since no switch was
  // forced during the trials.
  add("mathslicecheck_indeterminate_without_preemption", judge_mathslicecheck, plain,
      Recording()
          .lines(0, {"mathslicecheck INDETERMINATE"})
          .err("loomkit stats: threads_created=16 switches=30 preemptions=0 ticks=0\n")
          .status(0),
      V::indeterminate, "no preemption happened: nothing was tested");
  // Here the program's own PASSED is a failure: it means that a calibration trial already saw a
  // mismatch.
  add("mathslicecheck_passed_after_a_mismatch", judge_mathslicecheck, plain,
      Recording().lines(0, {"mathslicecheck PASSED"}).status(0), V::fail,
      "a calibration trial saw a floating-point mismatch");
  // FAILED with status 1 is a consistent answer and gets its meaning as the reason. The next case
  // pairs it with status 0 and gets the wrong line quoted instead.
  add("mathslicecheck_failed", judge_mathslicecheck, plain,
      Recording().lines(0, {"mathslicecheck FAILED"}).status(1), V::fail,
      "a floating-point result changed across a switch");
  add("mathslicecheck_failed_with_status_0", judge_mathslicecheck, plain,
      Recording().lines(0, {"mathslicecheck FAILED"}).status(0), V::fail,
      "line 1 is \"mathslicecheck FAILED\"");
  add("mathslicecheck_creation_fails", judge_mathslicecheck, plain,
      Recording().err("mathslicecheck: pthread_create failed: Resource temporarily unavailable\n").status(1),
      V::fail, "standard error \"mathslicecheck: pthread_create failed");
  add("mathslicecheck_two_lines", judge_mathslicecheck, plain,
      Recording().lines(0, {"mathslicecheck INDETERMINATE", "mathslicecheck INDETERMINATE"}).status(0),
      V::fail, "extra line 2");

  // benchmarks
  add("cedetimer_report", judge_cedetimer, plain,
      Recording().lines(0, {"1000000 pthread_yields took 4300 usecs."}).status(0), V::measured,
      "");
  // 3000000000 does not fit in a signed 32-bit integer, so the judge has to read the time into a
  // wider type.
  add("cedetimer_report_with_64_bit_time", judge_cedetimer, plain,
      Recording().lines(0, {"1000000 pthread_yields took 3000000000 usecs."}).status(0),
      V::measured, "");
  // The backslash at the end of the line is doubled in the reason. The status is shown both ways,
  // because an exit value of -1 reaches the parent as 255.
  add("cedetimer_usage_for_unknown_option", judge_cedetimer, plain,
      Recording()
          .lines(0, {"cedetimer [-d?] \\", "\t[-c count] \\", "\t[-C thread count] \\",
                     "\t[-O optimization level]"})
          .status(255),
      V::fail, "line 1 is \"cedetimer [-d?] \\\\\", expected \"<count> pthread_yields took <usecs> usecs.\"; exit status 255 (-1)");
  add("locktimer_report", judge_locktimer, plain,
      Recording().lines(0, {"1000000 mutex locks/unlocks no contention took 7537 usecs."}).status(0),
      V::measured, "");
  // The report is well formed, but its count has to match the -c argument, 1000, and not just be a
  // number.
  add("locktimer_count_not_as_asked", judge_locktimer, {"/s/locktimer", "-c", "1000"},
      Recording().lines(0, {"5 mutex locks/unlocks no contention took 7 usecs."}).status(0),
      V::fail, "the report shows the count 5, the run asked for 1000");
  add("calltimer_clock_fails", judge_calltimer, plain,
      Recording().err("gettimeofday: Invalid argument\n").status(1), V::fail,
      "no output, expected \"<count> getpid calls took <usecs> usecs.\"; exit status 1; standard error \"gettimeofday: Invalid argument\"");
  // The line has the right shape, so a negative time needs its own check before a figure is worked
  // out from it.
  add("calltimer_negative_time", judge_calltimer, plain,
      Recording().lines(0, {"1000000 getpid calls took -5 usecs."}).status(0), V::fail,
      "the report shows a negative time");
  add("spawntimer_report", judge_spawntimer, plain,
      Recording().lines(0, {"10000 pthread_create calls took 2178 usecs."}).status(0),
      V::measured, "");
  add("spawntimer_creation_refused", judge_spawntimer, plain,
      Recording().lines(0, {"Bad pthread create routine"}).status(1), V::fail,
      "line 1 is \"Bad pthread create routine\"");
  // Nothing was printed before the limit, so the reason says so instead of quoting a last line.
  add("spawntimer_hang", judge_spawntimer, plain, Recording().timed_out_at(60), V::timeout,
      "still running after 60.0 s, no output at all");
  return c;
}

// Holds no state; it only carries the Case that each instance of the test runs on.
class JudgingRules : public testing::TestWithParam<Case> {};

TEST_P(JudgingRules, GiveTheVerdictAndReason) {
  const Case& c = GetParam();
  Judgement j = c.judge(JudgeInput{c.argv, c.run});
  // Compares names rather than enum values, so a mismatch is readable in the test log, together
  // with the reason given.
  EXPECT_EQ(verdict_name(j.verdict), verdict_name(c.verdict)) << "reason: " << j.reason;
  // An empty expectation is strict: the judge must give no reason at all. Searching for an empty
  // text would succeed on anything.
  if (c.reason_has.empty())
    EXPECT_EQ(j.reason, "");
  else
    EXPECT_NE(j.reason.find(c.reason_has), std::string::npos)
        << "reason: " << j.reason << "\nwanted: " << c.reason_has;
  // Checked for each case, because a reason is printed inside a single row of the verdict table.
  EXPECT_EQ(j.reason.find('\n'), std::string::npos) << "a reason is one line";
}

// The case name becomes part of the test name. GoogleTest accepts only letters, digits and
// underscores there and wants no name twice, so new cases must keep to that.
INSTANTIATE_TEST_SUITE_P(RecordedRuns, JudgingRules, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// The figure a benchmark's report gives: microseconds over operations, the
// threads of cedetimer multiplying its per-thread count.
TEST(BenchmarkFigure, IsTheCostOfOneOperation) {
  // Each row gives a report line and the figure it must yield. 4300 usecs are 4300000 ns, over
  // 1000000 operations 4.3 ns. With -C 3 the operations are 3 * 1000000, so 6000 usecs come to 2.0
  // ns each. -C0 counts as one thread, and a count of 0 gives a figure of 0.0 instead of a
  // division by zero.
  struct Row {
    Judge judge;
    std::vector<std::string> argv;
    std::string line;
    long long operations;
    double ns;
  } rows[] = {
      {judge_cedetimer, {"c"}, "1000000 pthread_yields took 4300 usecs.", 1000000, 4.3},
      {judge_cedetimer, {"c", "-C", "3"}, "1000000 pthread_yields took 6000 usecs.", 3000000, 2.0},
      {judge_cedetimer, {"c", "-C0"}, "1000000 pthread_yields took 6000 usecs.", 1000000, 6.0},
      {judge_spawntimer, {"s", "-c", "200"}, "200 pthread_create calls took 10 usecs.", 200, 50.0},
      {judge_calltimer, {"g", "-c", "0"}, "0 getpid calls took 1 usecs.", 0, 0.0},
      {judge_cedetimer, {"c"}, "1000000 pthread_yields took 3000000000 usecs.", 1000000, 3e6},
  };
  for (const auto& row : rows) {
    // Only the output and the ending are filled in. The timeline stays empty, so the judge has to
    // take its figure from the text alone.
    support::ChildResult r;
    r.exited = true;
    r.exit_status = 0;
    r.out = row.line + "\n";
    Judgement j = row.judge(JudgeInput{row.argv, r});
    // ASSERT rather than EXPECT here and on the next line: both must hold before the figure is
    // dereferenced, so a failure ends the test at that row.
    ASSERT_EQ(j.verdict, Verdict::measured) << row.line << ": " << j.reason;
    ASSERT_TRUE(j.figure);
    EXPECT_EQ(j.figure->report_line, row.line);
    EXPECT_EQ(j.figure->operations, row.operations) << row.line;
    // Allows for the last few bits of rounding, since a quotient such as 4.3 has no exact binary
    // form.
    EXPECT_DOUBLE_EQ(j.figure->ns_per_op, row.ns) << row.line;
  }
}

}  // namespace
}  // namespace loomcheck
