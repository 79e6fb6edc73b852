// The measurements loomkit-compare makes: the micro-benchmarks of both
// backends, the preemption experiment, and the suite's four benchmark
// programs. Every measurement alternates the backends run by run, so that a
// slow phase of the machine falls on both alike.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "series.h"

namespace loomkit::compare {

using Env = std::vector<std::pair<std::string, std::string>>;

// env with NAME set to VALUE (replaced when already there).
Env with(Env env, const std::string& name, const std::string& value);

struct Setup {
  std::string bench_dir;  // holds bench_micro_loomkit and bench_micro_native
  std::string suite_dir;  // holds loomkit/PROGRAM and native/PROGRAM
  std::string loomcheck;  // the suite runner
  std::vector<int> cpus;  // every run is pinned to these; empty: not pinned
  int runs = 5;           // runs per backend of each micro-benchmark case
  int program_runs = 5;   // runs per backend of each program
  double min_time = 0.2;  // Google Benchmark's minimum time per case, seconds
  double spin_min_time = 0.5;  // the same for the spinner of the preemption runs
  Env loomkit_env;        // added to the environment of every loomkit run
  std::string filter;     // only the micro cases whose name contains this
};

// Told of each run before it starts.
using Progress = std::function<void(const std::string& what)>;

// --- Micro-benchmarks -------------------------------------------------------

struct MicroCase {
  std::string id;     // unique among the cases: the name, or name@variant
  std::string name;   // the benchmark's name in bench/micro.cpp
  std::string title;  // what the table calls it
  Env loomkit_env;    // beside Setup::loomkit_env, for this case's loomkit runs
  bool unpinned = false;  // run free of any pinning, both backends (the host's threads spread out)
};
const std::vector<MicroCase>& micro_cases();

struct MicroResult {
  MicroCase which;
  Series loomkit, native;  // ns per operation
  // loomkit's own counters per iteration (switches, preemptions, ...) from
  // the last loomkit run that gave a figure.
  std::map<std::string, double> loomkit_counters;
};

std::vector<MicroResult> run_micro(const Setup& s, const Progress& progress);

// What a lock/unlock pair costs beyond two empty library calls, both timed in
// the same process run after run (twice the runs): a difference of about a
// nanosecond would drown in the differences between processes otherwise.
struct LockOverCalls {
  Series loomkit_normal, loomkit_errorcheck;  // ns, run by run
  Series native_normal, native_errorcheck;
};

LockOverCalls run_lock_over_calls(const Setup& s, const Progress& progress);

// --- Preemption -------------------------------------------------------------

// A spinner timed alone and with another thread ready, in one configuration.
struct SpinResult {
  std::string config;  // "loomkit, default quantum", ...
  std::string backend;
  Env env;
  Series alone_ms, partner_ms;  // time per pass of the spinner
  Series overhead_pct;          // partner over alone, run by run
  Series preemptions_per_pass;  // loomkit only
  Series us_per_preemption;     // (partner - alone) / preemptions
  Series us_per_signal;         // the host's timer-signal floor, same process
};

struct PreemptionResult {
  std::vector<SpinResult> configs;  // default quantum, quantum 0, short quantum, native
  int short_quantum_us = 100;
  // The cost at the default quantum worked out from the short-quantum cost
  // per preemption and the default rate of preemptions: far less noisy than
  // the direct difference of two nearly equal times.
  double derived_overhead_pct = 0;
};

PreemptionResult run_preemption(const Setup& s, const Progress& progress);

// --- The suite's benchmark programs ------------------------------------------

struct ProgramResult {
  std::string label;                // "cedetimer -C 2", ...
  std::vector<std::string> args;    // after the program's name
  std::string via;                  // "loomcheck --compare" or "loomcheck-core"
  Series loomkit, native;           // ns per operation
};

// The four programs with their default command lines through
// `loomcheck --compare`, then cedetimer's thread-count and policy variants.
// `loomcheck_json` receives loomcheck's own JSON report.
std::vector<ProgramResult> run_programs(const Setup& s, const Progress& progress,
                                        std::string& loomcheck_json);

}  // namespace loomkit::compare
