// What a run of the suite found, program by program: the material of the
// table, the live progress and the JUnit, JSON and SVG reports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "catalog.h"
#include "host_info.h"
#include "judging/verdict.h"

namespace loomcheck {

// One run of one program.
struct Attempt {
  std::string backend;
  Judgement judgement;
  std::chrono::milliseconds time{0};
  std::string ending;       // "exit status 0", "killed by signal 9", ...
  std::string out_excerpt;  // its standard output, cut down to a few kB
  std::string err_excerpt;
};

struct ProgramResult {
  const Program* program = nullptr;
  std::string backend;
  std::vector<std::string> argv;
  // Tests: one per --repeat round. Benchmarks: one per --bench-runs run on
  // the backend under test.
  std::vector<Attempt> attempts;
  // The verdict shown: the common one, or under --repeat the first that is
  // not acceptable when verdicts changed; for benchmarks, the median run.
  Judgement verdict;
  std::chrono::milliseconds time{0};
  std::size_t shown_attempt = 0;  // index into attempts
  bool verdict_changed = false;
};

// A benchmark run on both backends, interleaved.
struct Comparison {
  std::string program;
  std::vector<Attempt> loomkit, native;
  bool loomkit_ok = false, native_ok = false;
  double loomkit_ns = 0, native_ns = 0;  // medians
  std::string loomkit_reason, native_reason;  // when not ok
  double ratio() const { return loomkit_ns > 0 ? native_ns / loomkit_ns : 0; }
};

struct SuiteResult {
  std::string backend;
  std::string suite_dir;
  std::vector<int> cpus;
  std::vector<std::pair<std::string, std::string>> env;
  int repeat = 1, bench_runs = 1;
  HostInfo host;
  std::string started_at;  // local time, ISO 8601
  std::chrono::milliseconds elapsed{0};
  std::vector<ProgramResult> programs;
  std::vector<Comparison> comparisons;

  // Every verdict is one that a correct library gives.
  bool all_acceptable() const;
};

// Folds the attempts of one program into the verdict shown.
void settle_verdict(ProgramResult& p);

// The median of the attempts' figures; the attempts must all be measured.
// Returns the index of the median attempt (the lower one for an even count).
std::size_t median_attempt(const std::vector<Attempt>& attempts);

}  // namespace loomcheck
