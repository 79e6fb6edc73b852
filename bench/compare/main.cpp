// loomkit-compare: loomkit against the host's threads library, side by side.
//
// Runs the micro-benchmarks of both backends, the preemption experiment and
// the suite's four benchmark programs, the backends alternating run by run,
// and prints per operation the median time of each backend, the spread over
// the runs and the ratio native/loomkit, then loomkit's speed goals and what
// was measured against each. See bench/README.md.
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <optional>
#include "process_info.h"
#include "report.h"

namespace {

using namespace loomkit::compare;

constexpr int exit_usage = 2;

const char usage[] =
    "usage: loomkit-compare [options]\n"
    "Runs loomkit and the host's threads library side by side and prints the table.\n"
    "  --runs N             runs per backend of each micro-benchmark case (default 5)\n"
    "  --program-runs N     runs per backend of each program (default: as --runs)\n"
    "  --min-time S         Google Benchmark's minimum time per case, seconds (default 0.2)\n"
    "  --cpu N              pin every run to processor N (default: the last one usable)\n"
    "  --no-pin             do not pin\n"
    "  --filter TEXT        only the micro cases whose name contains TEXT\n"
    "  --no-micro, --no-preemption, --no-programs   leave that part out\n"
    "  --loomkit-env NAME=VALUE   add to the environment of the loomkit runs (repeatable)\n"
    "  --json FILE          write the results there as JSON too\n"
    "  --bench-dir DIR      where bench_micro_loomkit and bench_micro_native are\n"
    "                       (default: beside this program)\n"
    "  --suite-dir DIR      where loomkit/PROGRAM and native/PROGRAM are (default: ../suite)\n"
    "  --loomcheck PATH     the suite runner (default: ../runner/loomcheck)\n";

// realpath allocates its result, which is freed here. For a path that can't be resolved it returns
// null, and the text is kept as given, so the access checks in main can still name it.
std::string canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string p = real ? real : path;
  std::free(real);
  return p;
}

std::optional<int> whole_number(const std::string& text, int lo, int hi) {
  // Nine digits at most keep the value at or below 999999999, which fits an int, so std::stoi
  // below can't throw. Signs and spaces are refused by the digit test, which also rules out
  // negative numbers.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int v = std::stoi(text);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// The last processor this process may run on: processor 0 tends to take
// more of the machine's interrupts.
int last_usable_cpu() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  // Searches downwards, so the first hit is the highest processor in the affinity mask. Processor
  // 0 is the fallback when the mask can't be read.
  for (int c = CPU_SETSIZE - 1; c >= 0; --c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

// The three load averages of /proc/loadavg.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  // All three figures or none: a missing or short file gives an empty string, not a partial line.
  if (!(f >> one >> five >> fifteen)) return "";
  return one + " " + five + " " + fifteen;
}

}  // namespace

// Options are read into a Setup first, then defaults and paths are settled, then the needed
// executables are checked, and only after that does measuring begin. A usage error or a missing
// executable thus ends the program before the first run. Failed benchmark runs don't change the
// exit status, as they are recorded inside the results.
int main(int argc, char** argv) {
  Setup s;
  std::optional<int> program_runs, cpu;
  bool pin = true, micro = true, preemption = true, programs = true;
  std::optional<std::string> json_file;
  const std::string here = loomcheck::executable_dir();
  s.bench_dir = here;
  s.suite_dir = here + "/../suite";
  s.loomcheck = here + "/../runner/loomcheck";

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // This stays bound to the option itself when value() moves i on to the argument, so messages
    // name the option. It relies on args not being resized inside the loop.
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      // Stepping i here consumes the argument, so the loop doesn't read it again as an option.
      return args[++i];
    };
    // Leaves the process through std::exit, which is why number() and text() may dereference their
    // optional after calling it.
    auto bad = [&](const std::string& why) {
      std::fprintf(stderr, "loomkit-compare: %s\n%s", why.c_str(), usage);
      std::exit(exit_usage);
    };
    auto number = [&](int lo, int hi) {
      auto v = value();
      auto n = v ? whole_number(*v, lo, hi) : std::nullopt;
      if (!n) bad(a + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
      return *n;
    };
    auto text = [&]() {
      auto v = value();
      if (!v) bad(a + " takes a value");
      return *v;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a == "--runs") {
      s.runs = number(1, 1000);
    } else if (a == "--program-runs") {
      program_runs = number(1, 1000);
    } else if (a == "--min-time") {
      std::string v = text();
      char* end = nullptr;
      double t = std::strtod(v.c_str(), &end);
      // Refuses text without a number, trailing characters as in "1s", and values out of range.
      // Writing !(t > 0) instead of t <= 0 also catches NaN, and the upper bound catches infinity.
      if (end == v.c_str() || *end || !(t > 0) || t > 60) bad("--min-time takes seconds, above 0 and at most 60");
      s.min_time = t;
    } else if (a == "--cpu") {
      cpu = number(0, CPU_SETSIZE - 1);
    } else if (a == "--no-pin") {
      pin = false;
    } else if (a == "--filter") {
      s.filter = text();
    } else if (a == "--no-micro") {
      micro = false;
    } else if (a == "--no-preemption") {
      preemption = false;
    } else if (a == "--no-programs") {
      programs = false;
    } else if (a == "--loomkit-env") {
      std::string v = text();
      // Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets it to an empty value. An
      // empty name is refused.
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) bad("--loomkit-env takes NAME=VALUE");
      s.loomkit_env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--json") {
      json_file = text();
    } else if (a == "--bench-dir") {
      s.bench_dir = text();
    } else if (a == "--suite-dir") {
      s.suite_dir = text();
    } else if (a == "--loomcheck") {
      s.loomcheck = text();
    } else {
      bad("unknown option " + a);
    }
  }
  // Settled after the loop so that --runs counts here wherever it stands on the command line.
  s.program_runs = program_runs.value_or(s.runs);
  // --no-pin wins over --cpu in either order, since both are looked at only here.
  if (pin) s.cpus = {cpu.value_or(last_usable_cpu())};
  s.bench_dir = canonical(s.bench_dir);
  s.suite_dir = canonical(s.suite_dir);
  s.loomcheck = canonical(s.loomcheck);

  // The preemption experiment uses the same two executables as the micro cases, so either part
  // requires both.
  for (const std::string& need : {s.bench_dir + "/bench_micro_loomkit", s.bench_dir + "/bench_micro_native"})
    if ((micro || preemption) && ::access(need.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "loomkit-compare: no %s (build the bench targets, or give --bench-dir)\n",
                   need.c_str());
      return exit_usage;
    }
  if (programs && ::access(s.loomcheck.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "loomkit-compare: no runner at %s (give --loomcheck, or --no-programs)\n",
                 s.loomcheck.c_str());
    return exit_usage;
  }

  Results r;
  r.host = loomcheck::describe_host();
  // Copied after the defaults and canonical paths are in place, so the report shows the settings
  // the runs used.
  r.setup = s;
  r.started_at = loomcheck::local_time_now();
  r.load_at_start = load_average();
  int step = 0;
  // Progress goes to stderr, which leaves stdout to the report alone. The step number runs on
  // across all parts.
  Progress progress = [&](const std::string& what) {
    std::fprintf(stderr, "[%d] %s\n", ++step, what.c_str());
  };
  if (micro) {
    r.micro = run_micro(s, progress);
    // An empty filter is found at position 0 of any name, so without --filter this part runs. One
    // match is enough, because the measurement needs the lock cases and the empty calls together.
    auto picked = [&](const std::string& name) { return name.find(s.filter) != std::string::npos; };
    if (picked("lock_unlock") || picked("empty_call_pair"))
      r.lock_over_calls = run_lock_over_calls(s, progress);
  }
  if (preemption) r.preemption = run_preemption(s, progress);
  // The last argument is filled in by the call with the raw text of loomcheck's report.
  if (programs) r.programs = run_programs(s, progress, r.loomcheck_json);
  r.load_at_end = load_average();

  // The table is out before the JSON file is tried, so a file that can't be written doesn't cost
  // the measurements.
  std::fputs(text_report(r).c_str(), stdout);
  std::fflush(stdout);
  if (json_file) {
    std::ofstream f(*json_file, std::ios::binary | std::ios::trunc);
    f << json_report(r);
    f.close();
    // Tested after close, which flushes: a failed open, write or final flush all leave the stream
    // in a failed state.
    if (!f) {
      std::fprintf(stderr, "loomkit-compare: cannot write %s\n", json_file->c_str());
      return exit_usage;
    }
  }
  return 0;
}
