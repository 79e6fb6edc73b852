// Running the selected programs as child processes and judging each run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "options.h"
#include "results.h"

namespace loomcheck {

// Told of every start and end; called from the threads that run the
// programs, so it must be thread-safe. tick() is called every quarter of a
// second from the thread that called run_suite.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void started(const Program& p, const std::string& backend) = 0;
  virtual void finished(const Program& p, const std::string& backend, const Attempt& a) = 0;
  virtual void tick() {}
  virtual void done() {}
};

// The programs that --only and --skip leave, in the suite's order.
std::vector<const Program*> selected_programs(const Options& o);

// The suite directory: --suite-dir, else the one beside the executable
// (../suite from its folder, or ../libexec/loomkit when installed), else
// the build's own. Empty when none holds a
// folder for the backend (--suite-dir included: it is not looked past).
std::string find_suite_dir(const Options& o, const std::string& executable_dir,
                           const std::string& built_in);

// Runs the tests (at most o.jobs at once, all at once when 0; o.repeat
// rounds), then the benchmarks one at a time so that nothing else disturbs
// their figures (o.bench_runs runs each; with o.compare on both backends,
// interleaved).
SuiteResult run_suite(const Options& o, const std::string& suite_dir, Progress& progress);

// One run of one program against one backend, judged.
Attempt run_program(const Program& p, const std::string& backend, const std::string& suite_dir,
                    const Options& o);

// What a long output keeps for the reports: its beginning and its end.
std::string excerpt(const std::string& text, std::size_t keep = 4096);

}  // namespace loomcheck
