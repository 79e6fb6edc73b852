// loomkit-explore's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace explore {

enum class Strategy { random, pct };

struct Options {
  Strategy strategy = Strategy::random;
  int depth = 3;  // pct: the bug depth looked for
  long runs = 1000;
  std::optional<std::uint64_t> seed;  // none: the time of day
  int jobs = 0;                       // 0: one per usable processor
  std::chrono::milliseconds time_limit{10000};
  bool all = false;  // go on after a failure
  bool virtual_time = false;
  std::optional<std::string> json_file, junit_file;
  std::optional<std::string> log_dir;  // where the schedules' logs go
  std::vector<std::string> program;    // PROGRAM ARGS...
  bool help = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line is valid
};

ParsedOptions parse_options(const std::vector<std::string>& args);  // without argv[0]

std::string usage_text();

}  // namespace explore
