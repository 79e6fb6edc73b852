// loomcheck: runs the suite's programs against a threads library, judges
// every run and reports the verdicts.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process_info.h"
#include "catalog.h"
#include "child_process.h"
#include "live_status.h"
#include "options.h"
#include "report/report_file.h"
#include "report/json_report.h"
#include "report/junit_report.h"
#include "report/svg_chart.h"
#include "report/text_table.h"
#include "suite_run.h"

#ifndef LOOMCHECK_BUILT_IN_SUITE_DIR
#define LOOMCHECK_BUILT_IN_SUITE_DIR ""
#endif

namespace {

using namespace loomcheck;

// Status 2 covers bad options, a missing suite, an empty selection and a report that cannot be
// written; 1 is kept for verdicts that are not acceptable.
constexpr int exit_usage = 2;

// Limits and expected times are held in milliseconds and shown in seconds, so a limit of 15000
// prints as 15 s; "(quiet)" marks a program that also has a silence limit.
void list_programs() {
  std::printf("%-15s %-9s %-10s %-8s %s\n", "program", "kind", "expected", "limit", "arguments");
  for (const auto& p : suite_programs()) {
    std::string args;
    for (const auto& a : p.args) args += a + " ";
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.0f s%s",
                  static_cast<double>(p.time_limit.count()) / 1000.0,
                  p.silence_limit ? " (quiet)" : "");
    std::printf("%-15s %-9s %-10.1f %-8s %s\n", p.name.c_str(),
                p.kind == ProgramKind::test ? "test" : "benchmark",
                static_cast<double>(p.expected.count()) / 1000.0, limit, args.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ParsedOptions parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "loomcheck: %s\n%s", parsed.error.c_str(), usage_text().c_str());
    return exit_usage;
  }
  const Options& o = parsed.options;
  // Help and list return before the suite directory is looked up, so they work where no suite has
  // been built.
  if (o.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (o.list) {
    list_programs();
    return 0;
  }

  std::string suite_dir = find_suite_dir(o, executable_dir(), LOOMCHECK_BUILT_IN_SUITE_DIR);
  // An empty result has two messages: this one names the directory the user gave, the next one the
  // places searched when none was given.
  if (suite_dir.empty() && o.suite_dir) {
    std::fprintf(stderr, "loomcheck: --suite-dir %s has no %s folder\n", o.suite_dir->c_str(),
                 o.backend.c_str());
    return exit_usage;
  }
  if (suite_dir.empty()) {
    std::fprintf(stderr,
                 "loomcheck: no suite directory with a %s folder (looked beside the executable "
                 "and in %s); build the suite or give --suite-dir\n",
                 o.backend.c_str(), LOOMCHECK_BUILT_IN_SUITE_DIR);
    return exit_usage;
  }

  for (const auto* report : {&o.json_file, &o.junit_file, &o.svg_file}) {
    if (*report && !report_writable(**report)) {
      std::fprintf(stderr, "loomcheck: cannot write %s\n", (*report)->c_str());
      return exit_usage;
    }
  }

  auto chosen = selected_programs(o);
  if (chosen.empty()) {
    std::fprintf(stderr, "loomcheck: --only and --skip leave no program to run\n");
    return exit_usage;
  }
  // The total that the progress lines count up to. A test runs once per repeat round, a benchmark
  // once per bench run, doubled under --compare for the second backend: with --repeat 2,
  // --bench-runs 3 and --compare, one test and one benchmark make 2 + 3 * 2 = 8.
  std::size_t runs = 0;
  for (const Program* p : chosen)
    runs += p->kind == ProgramKind::test
                ? static_cast<std::size_t>(o.repeat)
                : static_cast<std::size_t>(o.bench_runs) * (o.compare ? 2 : 1);

  std::printf("loomcheck: %zu program%s against %s, from %s\n", chosen.size(),
              chosen.size() == 1 ? "" : "s", o.backend.c_str(), suite_dir.c_str());
  // Pushes the heading out now; when stdout is a pipe it could otherwise sit in the buffer while
  // the first programs run.
  std::fflush(stdout);
  loomkit::support::end_children_with_caller();
  LiveStatus status(stdout, ::isatty(STDOUT_FILENO) == 1, runs);
  SuiteResult result = run_suite(o, suite_dir, status);

  std::printf("\n%s", verdict_table(result).c_str());
  std::string comparison = comparison_table(result);
  if (!comparison.empty()) std::printf("\n%s", comparison.c_str());
  std::fflush(stdout);

  // The &= below does not short-circuit, so each requested report is tried even after an earlier
  // one failed. One failure is enough to return 2, whatever the verdicts were.
  bool written = true;
  if (o.json_file) written &= write_report_file("loomcheck", *o.json_file, json_report(result));
  if (o.junit_file) written &= write_report_file("loomcheck", *o.junit_file, junit_report(result));
  if (o.svg_file) written &= write_report_file("loomcheck", *o.svg_file, svg_chart(result));
  if (!written) return exit_usage;
  return result.all_acceptable() ? 0 : 1;
}
