// Reading what one run of bench_micro_BACKEND printed (Google Benchmark's
// JSON format) into a figure per case.
#pragma once

#include <map>
#include <string>

namespace loomkit::compare {

struct CaseFigure {
  double ns_per_iter = 0;   // real time (or the case's manual time) per iteration
  double ops_per_iter = 1;  // the case's ops_per_iter counter
  std::map<std::string, double> counters;  // the case's other counters

  // What the case is named after costs this much, once; none when the
  // operation never happened in the run.
  bool has_ns_per_op() const { return ops_per_iter > 0; }
  double ns_per_op() const { return ns_per_iter / ops_per_iter; }
};

struct BenchRun {
  std::string error;                        // empty when the run gave figures
  std::map<std::string, CaseFigure> cases;  // by the name given in micro.cpp
};

// `out` is the whole standard output of a run with --benchmark_format=json.
// Aggregate rows are skipped (with --benchmark_repetitions the last
// repetition of a case is the one kept); a case that reported an error
// makes the whole run an error.
BenchRun parse_bench_output(const std::string& out);

}  // namespace loomkit::compare
