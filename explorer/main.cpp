// loomkit-explore: runs a program under many seeded schedules of loomkit
// and hands back the first that breaks it, with the commands that replay it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "child_process.h"
#include "exploration.h"
#include "failure_text.h"
#include "json_report.h"
#include "junit_report.h"
#include "live_progress.h"
#include "options.h"
#include "report/report_file.h"
#include "process_info.h"
#include "program_launch.h"

#ifndef LOOMKIT_BUILT_IN_LIBRARY
#define LOOMKIT_BUILT_IN_LIBRARY ""
#endif
#ifndef LOOMKIT_INSTALLED_LIBRARY_DIR
// Relative to the folder this executable is in: find_loomkit_library joins the two.
#define LOOMKIT_INSTALLED_LIBRARY_DIR "../lib"
#endif

namespace {

using namespace explore;

constexpr int exit_usage = 2;

// Hands back the exit status so that main can report and return in one statement; also used when
// the log folder can't be made.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "loomkit-explore: %s\n", message.c_str());
  return exit_usage;
}

// The folder for the runs' logs: the one asked for, else a new one.
std::string make_log_dir(const Options& o, bool& made) {
  // Stays false for a folder named with --log-dir, so main does not remove that one at the end.
  made = false;
  if (o.log_dir) {
    // A folder that already exists is used as it is; missing parent folders are not made.
    if (::mkdir(o.log_dir->c_str(), 0755) != 0 && errno != EEXIST) return "";
    // With a null buffer realpath allocates the result, hence the free; a failure becomes the
    // empty string that main checks for.
    char* real = ::realpath(o.log_dir->c_str(), nullptr);
    std::string dir = real ? real : "";
    std::free(real);
    return dir;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/loomkit-explore.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return "";
  made = true;
  return buf.data();
}

}  // namespace

// The program, the report files and the library are checked before the log folder is made, so
// refusing one of them leaves no new folder behind.
int main(int argc, char** argv) {
  ParsedOptions parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  // Errors come before help: --help followed by an unknown option ends with status 2.
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "loomkit-explore: %s\n%s", parsed.error.c_str(), usage_text().c_str());
    return exit_usage;
  }
  Options& o = parsed.options;
  if (o.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  std::string why;
  auto program = find_executable(o.program.front(), why);
  if (!program) return usage_error(why);
  for (const auto* report : {&o.json_file, &o.junit_file})
    if (*report && !loomcheck::report_writable(**report)) return usage_error("cannot write " + **report);

  const std::string library = find_loomkit_library(
      loomcheck::executable_dir(), LOOMKIT_BUILT_IN_LIBRARY, LOOMKIT_INSTALLED_LIBRARY_DIR);
  Launch launch = plan_launch(*program, {o.program.begin() + 1, o.program.end()}, library,
                              o.virtual_time);
  if (launch.preloaded && library.empty())
    return usage_error(*program + " is not linked with libloomkit.so, and no libloomkit.so "
                       "was found to preload");
  bool made_log_dir = false;
  const std::string log_dir = make_log_dir(o, made_log_dir);
  if (log_dir.empty())
    return usage_error("cannot make a folder for the schedule logs: " +
                       std::string(std::strerror(errno)));

  // Hundreds of crashing runs leave no core files.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  loomkit::support::end_children_with_caller();

  // Settled before the runs and printed below, so a start drawn from the clock can be repeated
  // with --seed; with 100, run 3 (counting from 0) gets 103.
  if (!o.seed) o.seed = static_cast<std::uint64_t>(std::time(nullptr));
  std::printf("loomkit-explore: %ld %s schedule%s of %s%s, seeds from %llu\n", o.runs,
              o.strategy == Strategy::pct ? "pct" : "random", o.runs == 1 ? "" : "s",
              program->c_str(), launch.preloaded ? " (libloomkit.so preloaded)" : "",
              static_cast<unsigned long long>(*o.seed));
  // Off a terminal stdout is fully buffered, and this line would otherwise appear only with later
  // output.
  std::fflush(stdout);
  LiveProgress progress(stdout, ::isatty(STDOUT_FILENO) == 1, o.runs);
  Exploration e = explore_program(o, launch, log_dir, progress);

  if (o.strategy == Strategy::pct && !e.points_counted)
    std::printf("loomkit-explore: the first run showed no point count; pct used loomkit's "
                "default\n");
  for (const auto& f : e.failures) std::printf("\n%s", failure_text(e, f).c_str());
  std::printf("\n%s", closing_text(e).c_str());
  std::fflush(stdout);

  // &= has no short circuit: the JUnit report is still tried when the JSON one failed.
  bool written = true;
  if (o.json_file) written &= loomcheck::write_report_file("loomkit-explore", *o.json_file, json_report(e));
  if (o.junit_file) written &= loomcheck::write_report_file("loomkit-explore", *o.junit_file, junit_report(e));
  if (made_log_dir) ::rmdir(log_dir.c_str());  // left only when no log was kept
  // A report that could not be written outranks the runs' outcome: status 2 even when a schedule
  // failed.
  if (!written) return exit_usage;
  return e.failures.empty() ? 0 : 1;
}
