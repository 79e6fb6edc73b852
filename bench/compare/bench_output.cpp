/*
 * Turns the JSON text of one benchmark process into a BenchRun: each iteration row is converted to
 * nanoseconds, filed under its name without the timing suffixes, and its remaining numeric members
 * become counters. Malformed input, or a row that reports an error, ends in a run with an error
 * text and no cases instead of an exception.
 */
#include "bench_output.h"

#include <nlohmann/json.hpp>
#include <set>

namespace loomkit::compare {

namespace {

double ns_per_unit(const std::string& unit) {
  if (unit == "us") return 1e3;
  if (unit == "ms") return 1e6;
  if (unit == "s") return 1e9;
  return 1;
}

// Google Benchmark appends /real_time or /manual_time to a case's name, and
// /process_time before that for a case that measures the process's CPU time.
std::string case_name(std::string reported) {
  // The last suffix has to go first: "a/process_time/real_time" becomes "a/process_time", then
  // "a".
  for (const std::string suffix : {"/real_time", "/manual_time"})
    if (reported.size() > suffix.size() && reported.ends_with(suffix)) {
      reported.resize(reported.size() - suffix.size());
      break;
    }
  const std::string process = "/process_time";
  if (reported.size() > process.size() && reported.ends_with(process))
    reported.resize(reported.size() - process.size());
  return reported;
}

}  // namespace

BenchRun parse_bench_output(const std::string& out) {
  using nlohmann::json;
  static const std::set<std::string> not_counters = {
      "family_index", "per_family_instance_index", "repetitions", "repetition_index",
      "threads",      "iterations",                "real_time",   "cpu_time"};
  BenchRun run;
  try {
    json doc = json::parse(out);
    for (const json& b : doc.at("benchmarks")) {
      if (b.value("run_type", "iteration") != "iteration") continue;
      std::string name = case_name(b.at("name").get<std::string>());
      if (b.value("error_occurred", false)) {
        run.error = name + ": " + b.value("error_message", "error");
        // Figures from earlier rows go too, so a non-empty error implies no cases.
        run.cases.clear();
        return run;
      }
      CaseFigure f;
      f.ns_per_iter = b.at("real_time").get<double>() * ns_per_unit(b.value("time_unit", "ns"));
      // User counters stand beside the library's own numeric fields, so they are told apart by
      // exclusion.
      for (const auto& [key, value] : b.items())
        if (value.is_number() && !not_counters.contains(key)) f.counters[key] = value.get<double>();
      // Without this counter the divisor stays 1; 4 us with 256 operations gives 4000 / 256 =
      // 15.625 ns each.
      if (auto it = f.counters.find("ops_per_iter"); it != f.counters.end()) {
        f.ops_per_iter = it->second;
        f.counters.erase(it);
      }
      run.cases[name] = f;
    }
  } catch (const std::exception& e) {
    run.error = std::string("unreadable output: ") + e.what();
    run.cases.clear();
  }
  return run;
}

}  // namespace loomkit::compare
