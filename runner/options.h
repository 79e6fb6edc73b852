// loomcheck's command line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace loomcheck {

struct Options {
  std::string backend = "loomkit";      // loomkit or native
  std::optional<std::string> suite_dir; // holds loomkit/NAME and native/NAME
  std::vector<int> cpus;                // pin the children to these
  std::vector<std::string> only, skip;  // program names
  int jobs = 0;                         // 0: all at once
  int bench_runs = 1;
  bool compare = false;
  int repeat = 1;
  std::optional<std::string> junit_file, json_file, svg_file;
  std::vector<std::pair<std::string, std::string>> env;  // --env NAME=VALUE
  bool list = false;
  bool help = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line is valid
};

ParsedOptions parse_options(const std::vector<std::string>& args);  // without argv[0]

// "0-3,6" -> 0 1 2 3 6; none when the list is malformed.
std::optional<std::vector<int>> parse_cpu_list(const std::string& text);

std::string usage_text();

}  // namespace loomcheck
