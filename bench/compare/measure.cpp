/*
 * Runs the benchmark binaries and the suite's programs as child processes and collects their
 * figures, run by run, into series that hold values and failures side by side. Micro-benchmark,
 * lock and preemption runs share one path: a child is started with a name filter, its JSON output
 * is parsed, and the wanted cases are picked out by name. Program figures come from a loomcheck
 * child's JSON report and, for the cedetimer variants, from loomcheck's library called directly. A
 * run that fails is recorded as text and the measuring goes on. Nothing is judged here; callers
 * get the raw series.
 */
#include "measure.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bench_output.h"
#include "catalog.h"
#include "child_process.h"
#include "suite_run.h"

namespace loomkit::compare {

namespace {

using nlohmann::json;
using std::chrono::seconds;

// These strings are also used as data: they complete the binary name bench_micro_BACKEND, are
// passed to loomcheck::run_program, and are compared with "loomkit" to choose the series and the
// environment.
const char* const backends[] = {"loomkit", "native"};

// Run r starts with loomkit when r is even and with native when it is odd,
// so that neither backend always runs first.
std::vector<std::string> backend_order(int run) {
  // With an odd number of runs loomkit leads once more than native: of 5 runs it goes first in
  // runs 0, 2 and 4.
  if (run % 2 == 0) return {backends[0], backends[1]};
  return {backends[1], backends[0]};
}

// Puts a child's end into words for the failure lists. The order of the tests matters: a child
// that ran out of time is reported as such even if it was also ended by a signal, and the exit
// status is used only when the child really exited.
std::string ending_of(const support::ChildResult& r) {
  if (r.start_failed) return "could not be started: " + r.err;
  if (r.timed_out) return "outlived its time limit";
  if (!r.exited) {
    // sigabbrev_np gives null for a number it has no name for, and then only the number is
    // printed. Signal 11 reads "killed by signal 11 (SIGSEGV)".
    const char* name = sigabbrev_np(r.signal);
    return "killed by signal " + std::to_string(r.signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "exit status " + std::to_string(r.exit_status);
}

// --- One process of bench_micro_BACKEND ---------------------------------------

BenchRun run_bench(const Setup& s, const std::string& backend, const std::string& filter,
                   const Env& env, double min_time) {
  // Either error is set and cases stays empty, or the result is whatever the parser made of the
  // output, which may itself be an error. Callers therefore test error before they look up a case.
  BenchRun run;
  support::ChildSpec child;
  child.argv = {s.bench_dir + "/bench_micro_" + backend, "--benchmark_filter=" + filter,
               "--benchmark_format=json", "--benchmark_min_time=" + std::to_string(min_time)};
  child.env = env;
  child.cpus = s.cpus;
  // The limit covers the whole process, so all the cases the filter lets through share these 15
  // minutes.
  child.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(seconds(900));
  support::ChildResult r = support::run_child(child);
  // Output is parsed only after a clean exit; figures printed before a crash are dropped, and the
  // way the process ended becomes the error.
  if (!r.exited || r.exit_status != 0) {
    run.error = ending_of(r);
    return run;
  }
  return parse_bench_output(r.out);
}

// Adds exactly one entry per run, a value or a failure, so the two lists together account for the
// runs made. `name` is the case's name as the parser gives it, without the /real_time ending.
void record(Series& series, const BenchRun& run, const std::string& name,
            std::map<std::string, double>* counters) {
  if (!run.error.empty()) {
    series.failures.push_back(run.error);
    return;
  }
  auto it = run.cases.find(name);
  if (it == run.cases.end()) {
    series.failures.push_back("no figure for " + name);
    return;
  }
  const CaseFigure& f = it->second;
  // With an ops_per_iter of 0 the division would give infinity or NaN, which would spoil the
  // median, so the run counts as a failure instead.
  if (!f.has_ns_per_op()) {
    series.failures.push_back("the operation never happened");
    return;
  }
  series.values.push_back(f.ns_per_op());
  // Reached only by a run that gave a figure, so a later failed run leaves the counters of the
  // last good one in place. A null pointer means the caller doesn't want them.
  if (counters) *counters = f.counters;
}

}  // namespace

// Works on its own copy, so the caller's environment is unchanged. A replaced variable keeps its
// position and a new one goes to the end; replacing avoids two entries for one name.
Env with(Env env, const std::string& name, const std::string& value) {
  for (auto& kv : env)
    if (kv.first == name) {
      kv.second = value;
      return env;
    }
  env.emplace_back(name, value);
  return env;
}

namespace {

// --- The programs -------------------------------------------------------------

std::string temp_path() {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal. The empty file it creates stays behind to reserve the name; the caller
  // has to unlink it.
  char path[] = "/tmp/loomkit-compare-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  return path;
}

// The separator goes before each item but the first, so one item comes back bare and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? sep : "") + items[i];
  return s;
}

// An entry that is not a number stands for a run without a figure. The report has one failure text
// per backend, so each such run gets the same text: [290, null, 310] adds two values and one
// failure.
void add_program_runs(Series& series, const json& runs, const json& failure) {
  for (const json& v : runs) {
    if (v.is_number())
      series.values.push_back(v.get<double>());
    else
      series.failures.push_back(failure.is_string() ? failure.get<std::string>() : "no figure");
  }
}

// Gives both the list passed to loomcheck's --only and the order of the first four results.
const char* const programs[] = {"cedetimer", "locktimer", "calltimer", "spawntimer"};

}  // namespace

// The rows follow the field order of MicroCase: id, name, title, extra loomkit environment,
// unpinned. Rows may share a name, which selects the same benchmark, but the id must differ, as
// create and create@quantum0 do. The table is built on the first call and lives until the program
// ends, so the reference stays valid.
const std::vector<MicroCase>& micro_cases() {
  static const std::vector<MicroCase> cases = {
      {"yield_pair", "yield_pair", "yield, two ready threads (per yield)", {}},
      {"yield_pair/cpu_clocks_on", "yield_pair/cpu_clocks_on",
       "yield, two ready threads, per-thread CPU time on", {}},
      {"yield_alone", "yield_alone", "yield, nothing else ready", {}},
      {"lock_unlock/normal", "lock_unlock/normal", "lock+unlock, uncontended, normal", {}},
      {"lock_unlock/errorcheck", "lock_unlock/errorcheck", "lock+unlock, uncontended, error-checking", {}},
      {"empty_call_pair", "empty_call_pair", "two empty shared-library calls", {}},
      {"getpid", "getpid", "getpid", {}},
      {"clock_gettime/monotonic", "clock_gettime/monotonic", "clock_gettime(CLOCK_MONOTONIC)", {}},
      {"create", "create", "create (thread not yet run)", {}},
      {"create@quantum0", "create", "create, LOOMKIT_QUANTUM_US=0", {{"LOOMKIT_QUANTUM_US", "0"}}},
      {"create_join", "create_join", "create + join, thread ends at once", {}},
      {"create_join_exit", "create_join_exit", "create + join, thread calls pthread_exit", {}},
      {"mutex_handoff", "mutex_handoff", "mutex handoff, two threads (per change of owner)", {}},
      // Without preemption loomkit's handoff alternates strictly: the cost
      // of one handoff by itself.
      {"mutex_handoff@quantum0", "mutex_handoff", "mutex handoff, LOOMKIT_QUANTUM_US=0",
       {{"LOOMKIT_QUANTUM_US", "0"}}},
      {"mutex_convoy", "mutex_convoy", "mutex, two lockers beside two spinners (per lock)", {}},
      {"cond_handoff", "cond_handoff", "mutex + condvar turn, two threads (per handoff)", {}},
      {"sem_handoff", "sem_handoff", "semaphore turn, two threads (per handoff)", {}},
      {"create_detached_exit", "create_detached_exit", "create detached, pthread_exit, never joined", {}},
      // Many threads (bench/scale.cpp), beside their floors: a fiber
      // library's yield, one thread sleeping to the same deadlines.
      {"round_robin/10000", "round_robin/10000", "yield, round robin of 10000 threads", {}},
      {"round_robin/100000", "round_robin/100000", "yield, round robin of 100000 threads", {}},
      {"fiber_round_robin/10000", "fiber_round_robin/10000", "floor: fiber library yield, 10000 fibers", {}},
      {"fiber_round_robin/100000", "fiber_round_robin/100000", "floor: fiber library yield, 100000 fibers", {}},
      {"timed_wakeups/10000", "timed_wakeups/10000", "processor time per wake-up, 10000 sleepers", {}},
      {"timed_wakeups/100000", "timed_wakeups/100000", "processor time per wake-up, 100000 sleepers", {}},
      {"timed_wakeups_floor", "timed_wakeups_floor", "floor: one thread sleeping to the same deadlines", {}},
      // Input and output between threads: the host pinned to one processor
      // as loomkit always is, and unpinned, its threads on processors of
      // their own.
      {"pingpong/socketpair", "pingpong/socketpair", "ping-pong, socket pair (per round trip)", {}},
      {"pingpong/socketpair@unpinned", "pingpong/socketpair", "ping-pong, socket pair, unpinned", {}, true},
      {"pingpong/pipe", "pingpong/pipe", "ping-pong, pipes (per round trip)", {}},
      {"pingpong/pipe@unpinned", "pingpong/pipe", "ping-pong, pipes, unpinned", {}, true},
      {"stream/pipe", "stream/pipe", "1 GiB through a pipe (per byte)", {}},
      {"stream/pipe@unpinned", "stream/pipe", "1 GiB through a pipe, unpinned", {}, true},
      {"echo/1", "echo/1", "echo server, 1 connection (per request)", {}},
      {"echo/1@unpinned", "echo/1", "echo server, 1 connection, unpinned", {}, true},
      {"echo/100", "echo/100", "echo server, 100 connections (per request)", {}},
      {"echo/100@unpinned", "echo/100", "echo server, 100 connections, unpinned", {}, true},
      {"echo/1000", "echo/1000", "echo server, 1000 connections (per request)", {}},
      {"echo/1000@unpinned", "echo/1000", "echo server, 1000 connections, unpinned", {}, true},
      {"ready_pipe/bare", "ready_pipe/bare", "write + read, ready pipe, bare system calls", {}},
      {"ready_pipe/call", "ready_pipe/call", "write + read, ready pipe, nothing else to run", {}},
      {"ready_pipe/call_with_waiter", "ready_pipe/call_with_waiter",
       "write + read, ready pipe, a thread parked on I/O", {}},
      {"cached_file/bare", "cached_file/bare", "pread 256 B, cached file, bare system call", {}},
      {"cached_file/call", "cached_file/call", "pread 256 B, cached file, nothing else to run", {}},
      {"cached_file/call_with_waiter", "cached_file/call_with_waiter",
       "pread 256 B, cached file, a thread parked on I/O", {}},
      {"vfork_exit/0", "vfork_exit/0", "vfork, _exit and wait, small process", {}},
      {"vfork_exit/256", "vfork_exit/256", "vfork, _exit and wait, 256 MiB resident", {}},
      // Stdio on a stream nobody holds, alone and with a thread parked on I/O.
      {"stdio/fputs_devnull", "stdio/fputs_devnull", "fputs 32 B to /dev/null", {}},
      {"stdio/fputs_devnull_with_waiter", "stdio/fputs_devnull_with_waiter",
       "fputs 32 B to /dev/null, a thread parked on I/O", {}},
      {"stdio/putc_devnull", "stdio/putc_devnull", "putc to /dev/null", {}},
      {"stdio/putc_devnull_with_waiter", "stdio/putc_devnull_with_waiter",
       "putc to /dev/null, a thread parked on I/O", {}},
      {"stdio/fgets_memory", "stdio/fgets_memory", "fgets of 32 B from a memory stream", {}},
      {"stdio/fgets_memory_with_waiter", "stdio/fgets_memory_with_waiter",
       "fgets of 32 B from a memory stream, a thread parked on I/O", {}},
  };
  return cases;
}

// Each case gets processes of its own, runs × 2 of them, so with 5 runs a case starts 10
// processes. Results keep the order of the table.
std::vector<MicroResult> run_micro(const Setup& s, const Progress& progress) {
  std::vector<MicroResult> results;
  for (const MicroCase& c : micro_cases()) {
    // The filter is a plain substring of the id, not of the benchmark's name: "@quantum0" selects
    // create@quantum0 and mutex_handoff@quantum0 without their default variants.
    if (!s.filter.empty() && c.id.find(s.filter) == std::string::npos) continue;
    Env loomkit_env = s.loomkit_env;
    // Applied after the setup's variables, so where both name the same variable the case's value
    // wins.
    for (const auto& [k, v] : c.loomkit_env) loomkit_env = with(loomkit_env, k, v);
    MicroResult m;
    m.which = c;
    // Both anchors are needed to get one case only: "create" must not also run create_join, and
    // "yield_pair" must not also run yield_pair/cpu_clocks_on. The middle part allows for the
    // endings Google Benchmark adds to the name according to the clock used.
    std::string filter = "^" + c.name + "/(process_time/)?(real|manual)_time$";
    for (int run = 0; run < s.runs; ++run)
      for (const std::string& backend : backend_order(run)) {
        progress("micro " + c.id + " on " + backend + ", run " + std::to_string(run + 1) +
                 " of " + std::to_string(s.runs));
        bool loomkit = backend == "loomkit";
        // run_bench takes the pinning from the Setup, so an unpinned case hands it a copy with no
        // processors listed and leaves the caller's setup as it was.
        Setup free = s;
        if (c.unpinned) free.cpus.clear();
        BenchRun r = run_bench(free, backend, filter, loomkit ? loomkit_env : Env{}, s.min_time);
        record(loomkit ? m.loomkit : m.native, r, c.name, loomkit ? &m.loomkit_counters : nullptr);
      }
    results.push_back(std::move(m));
  }
  return results;
}

// Subtracts within each process and keeps the differences, rather than subtracting two medians
// taken from different processes.
LockOverCalls run_lock_over_calls(const Setup& s, const Progress& progress) {
  LockOverCalls l;
  const int runs = 2 * s.runs;
  for (int run = 0; run < runs; ++run)
    for (const std::string& backend : backend_order(run)) {
      progress("lock/unlock beside two empty calls on " + backend + ", run " +
               std::to_string(run + 1) + " of " + std::to_string(runs));
      bool loomkit = backend == "loomkit";
      // One filter for all three cases, so that a single process times them and its particular
      // conditions affect both sides of the subtraction.
      BenchRun r = run_bench(s, backend, "^(empty_call_pair|lock_unlock/normal|lock_unlock/errorcheck)/",
                             loomkit ? s.loomkit_env : Env{}, s.min_time);
      Series& normal = loomkit ? l.loomkit_normal : l.native_normal;
      Series& errorcheck = loomkit ? l.loomkit_errorcheck : l.native_errorcheck;
      auto calls = r.cases.find("empty_call_pair");
      // Without the two empty calls there is nothing to subtract, so both series record the
      // failure and stay equally long.
      if (!r.error.empty() || calls == r.cases.end()) {
        std::string why = r.error.empty() ? "no figure for empty_call_pair" : r.error;
        normal.failures.push_back(why);
        errorcheck.failures.push_back(why);
        continue;
      }
      // Here the two lock cases are independent: one that is missing fails only its own series. A
      // pair at 7.2 ns beside calls at 6.3 ns is stored as 0.9; noise can make a difference
      // negative.
      for (auto [name, series] : {std::pair{"lock_unlock/normal", &normal},
                                  std::pair{"lock_unlock/errorcheck", &errorcheck}}) {
        auto it = r.cases.find(name);
        if (it == r.cases.end())
          series->failures.push_back(std::string("no figure for ") + name);
        else
          series->values.push_back(it->second.ns_per_op() - calls->second.ns_per_op());
      }
    }
  return l;
}

// Compares a spinner alone with the same spinner beside a ready partner, in four configurations,
// and then derives the cost at the default quantum from two of them.
PreemptionResult run_preemption(const Setup& s, const Progress& progress) {
  PreemptionResult p;
  // The order is relied on below, where index 0 is read as the default quantum and index 2 as the
  // short one. Each row gives the name, backend and environment, then six empty series in the
  // order SpinResult declares them.
  p.configs = {
      {"loomkit, default quantum", "loomkit", s.loomkit_env, {}, {}, {}, {}, {}, {}},
      {"loomkit, LOOMKIT_QUANTUM_US=0", "loomkit", with(s.loomkit_env, "LOOMKIT_QUANTUM_US", "0"),
       {}, {}, {}, {}, {}, {}},
      {"loomkit, LOOMKIT_QUANTUM_US=" + std::to_string(p.short_quantum_us), "loomkit",
       with(s.loomkit_env, "LOOMKIT_QUANTUM_US", std::to_string(p.short_quantum_us)),
       {}, {}, {}, {}, {}, {}},
      {"native (host scheduler)", "native", {}, {}, {}, {}, {}, {}, {}},
  };
  // The overhead is a difference of two nearly equal times: twice the runs.
  const int runs = 2 * s.runs;
  for (int run = 0; run < runs; ++run) {
    // Run 0 goes 0, 1, 2, 3 and run 1 goes 1, 2, 3, 0, so each configuration takes each place in
    // turn.
    for (std::size_t i = 0; i < p.configs.size(); ++i) {
      // Rotate the order of the configurations from run to run.
      SpinResult& c = p.configs[(i + static_cast<std::size_t>(run)) % p.configs.size()];
      progress("preemption, " + c.config + ", run " + std::to_string(run + 1) + " of " +
               std::to_string(runs));
      // The spinner gets the longer of the two minimum times: with the defaults of 0.2 and 0.5
      // seconds, 0.5. All spin cases run in one process, so the differences below are taken within
      // it.
      BenchRun r = run_bench(s, c.backend, "^spin/", c.env, std::max(s.min_time, s.spin_min_time));
      if (!r.error.empty()) {
        // Failures of a configuration are noted in alone_ms alone; the other series just have
        // fewer values for that run.
        c.alone_ms.failures.push_back(r.error);
        continue;
      }
      auto alone = r.cases.find("spin/alone");
      auto partner = r.cases.find("spin/ready_partner");
      auto signal = r.cases.find("spin/timer_signal");
      // Only these two cases are required. The timer-signal case is optional, and without it just
      // us_per_signal goes without a value.
      if (alone == r.cases.end() || partner == r.cases.end()) {
        c.alone_ms.failures.push_back("no figure for the spinner");
        continue;
      }
      // Time per whole pass in nanoseconds, not per operation, since the counters used below are
      // per pass too.
      double a = alone->second.ns_per_iter, b = partner->second.ns_per_iter;
      c.alone_ms.values.push_back(a / 1e6);
      c.partner_ms.values.push_back(b / 1e6);
      // A pass of 100 ms alone and 101.2 ms with a partner gives 1.2 percent. Noise can bring this
      // below zero.
      c.overhead_pct.values.push_back((b / a - 1) * 100);
      auto& counters = partner->second.counters;
      if (auto it = counters.find("preemptions_per_iter"); it != counters.end()) {
        c.preemptions_per_pass.values.push_back(it->second);
        // Spreads the extra time of a pass over its preemptions: 1.2 ms more with 400 preemptions
        // is 1,200,000 / 400 / 1000 = 3 µs each. A pass without preemptions has no such cost, and
        // dividing by zero is avoided.
        if (it->second > 0) c.us_per_preemption.values.push_back((b - a) / it->second / 1e3);
      }
      if (signal != r.cases.end()) {
        // The same sum for plain timer signals, against the same time alone, so that it can be set
        // beside the cost per preemption.
        auto n = signal->second.counters.find("signals_per_iter");
        if (n != signal->second.counters.end() && n->second > 0)
          c.us_per_signal.values.push_back((signal->second.ns_per_iter - a) / n->second / 1e3);
      }
    }
  }
  // Microseconds per preemption times preemptions per pass, over the pass in microseconds. With 3
  // µs, 10 preemptions and a pass of 100 ms that is 30 / 100,000, or 0.03 percent. If one of the
  // three series is empty the result keeps its initial 0.
  const SpinResult& def = p.configs[0];
  const SpinResult& fast = p.configs[2];
  if (!def.preemptions_per_pass.empty() && !fast.us_per_preemption.empty() && !def.alone_ms.empty())
    p.derived_overhead_pct = fast.us_per_preemption.median() * def.preemptions_per_pass.median() /
                             (def.alone_ms.median() * 1e3) * 100;
  return p;
}

// Returns the four catalogued programs first and then the cedetimer variants. A program without
// figures still gets its entry, with the reason under both backends.
std::vector<ProgramResult> run_programs(const Setup& s, const Progress& progress,
                                        std::string& loomcheck_json) {
  std::vector<ProgramResult> results;

  // The four programs as loomcheck runs them, on both backends, interleaved.
  progress("loomcheck --compare (" + std::to_string(s.program_runs) + " runs of each program on each backend)");
  // loomcheck writes its JSON to this file, apart from what it prints; the file is read back and
  // removed once the child has ended.
  std::string report = temp_path();
  support::ChildSpec child;
  child.argv = {s.loomcheck, "--compare", "--only", join({std::begin(programs), std::end(programs)}, ","),
               "--bench-runs", std::to_string(s.program_runs), "--suite-dir", s.suite_dir,
               "--json", report};
  // With no processors listed the option is left out altogether rather than passed with an empty
  // value. Processors 0 and 2 are passed as "0,2".
  if (!s.cpus.empty()) {
    std::vector<std::string> cpus;
    for (int c : s.cpus) cpus.push_back(std::to_string(c));
    child.argv.insert(child.argv.end(), {"--cpus", join(cpus, ",")});
  }
  // The variables are passed as --env options and not set in the child's own environment.
  for (const auto& [name, value] : s.loomkit_env) child.argv.insert(child.argv.end(), {"--env", name + "=" + value});
  child.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(seconds(3600));
  // The exit status is not tested here. A report that parses is used however loomcheck ended; the
  // ending only helps explain a report that doesn't.
  support::ChildResult r = support::run_child(child);
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(report.c_str());
  loomcheck_json = text.str();
  json doc;
  std::string trouble;
  try {
    // If loomcheck wrote nothing the text is empty, which is not valid JSON, so that case also
    // ends in the handler.
    doc = json::parse(loomcheck_json);
  } catch (const std::exception&) {
    trouble = "loomcheck gave no report (" + ending_of(r) + "): " + r.err.substr(0, 400);
    // The caller gets an empty string rather than a damaged document.
    loomcheck_json.clear();
  }
  for (const char* name : programs) {
    ProgramResult p;
    p.label = name;
    p.via = "loomcheck --compare";
    bool found = false;
    if (trouble.empty())
      for (const json& c : doc.value("comparison", json::array()))
        if (c.value("program", "") == name) {
          found = true;
          // A missing failure text defaults to a JSON null, which is not a string, so
          // add_program_runs falls back to "no figure".
          add_program_runs(p.loomkit, c.at("loomkit_runs_ns_per_op"), c.value("loomkit_failure", json()));
          add_program_runs(p.native, c.at("native_runs_ns_per_op"), c.value("native_failure", json()));
        }
    if (!found) {
      std::string why = trouble.empty() ? "not in loomcheck's comparison" : trouble;
      p.loomkit.failures.push_back(why);
      p.native.failures.push_back(why);
    }
    results.push_back(std::move(p));
  }

  // cedetimer's thread counts and scheduling policy. loomcheck runs each
  // program with its one catalogued command line, so these go through its
  // library: the same child set-up and the same judge, other arguments.
  const loomcheck::Program* base = loomcheck::find_program("cedetimer");
  // Without a catalogue entry there is nothing to base the variants on, and the results gathered
  // so far are returned.
  if (!base) return results;
  loomcheck::Options o;
  o.cpus = s.cpus;
  o.env = s.loomkit_env;
  // Three thread counts, each without and with "-O 1", make six variants, labelled for example
  // "cedetimer -c 200000 -C 2 -O 1".
  for (const char* threads : {"1", "2", "8"})
    for (bool fifo : {false, true}) {
      ProgramResult p;
      p.args = {"-c", "200000", "-C", threads};
      if (fifo) p.args.insert(p.args.end(), {"-O", "1"});
      p.label = "cedetimer " + join(p.args, " ");
      p.via = "loomcheck-core";
      // A copy of the catalogue entry in which only the arguments change, so the rest of the entry
      // applies to the variant as well.
      loomcheck::Program variant = *base;
      variant.args = p.args;
      for (int run = 0; run < s.program_runs; ++run)
        for (const std::string& backend : backend_order(run)) {
          progress(p.label + " on " + backend + ", run " + std::to_string(run + 1) + " of " +
                   std::to_string(s.program_runs));
          loomcheck::Attempt a = loomcheck::run_program(variant, backend, s.suite_dir, o);
          Series& series = backend == "loomkit" ? p.loomkit : p.native;
          // A value needs both the measured verdict and a figure. Anything else is kept as a
          // failure made of the verdict's name and its reason.
          if (a.judgement.verdict == loomcheck::Verdict::measured && a.judgement.figure)
            series.values.push_back(a.judgement.figure->ns_per_op);
          else
            series.failures.push_back(std::string(loomcheck::verdict_name(a.judgement.verdict)) +
                                      ": " + a.judgement.reason);
        }
      results.push_back(std::move(p));
    }
  return results;
}

}  // namespace loomkit::compare
