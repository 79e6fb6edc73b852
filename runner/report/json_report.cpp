/*
 * Builds the JSON document by joining strings, with no JSON library. Small helpers each render one
 * kind of value, and json_report puts them together: the run's settings and host first, then one
 * object per program with its attempts nested inside, then the backend comparisons. Text passes
 * through json_string, while measured figures pass through number, so what cannot be expressed
 * becomes null. Commas and brackets are placed by hand, so a new field has to bring its own
 * separator.
 */
#include "json_report.h"

#include <cmath>
#include <cstdio>

#include "escape.h"

namespace loomcheck {

namespace {

// JSON has no notation for infinity or NaN, hence null. Six significant digits are kept: 1234567
// is written as 1.23457e+06, which is still a valid JSON number.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// 1500 ms becomes 1.5.
std::string seconds(std::chrono::milliseconds ms) {
  return number(static_cast<double>(ms.count()) / 1000.0);
}

std::string boolean(bool b) { return b ? "true" : "false"; }

// A missing figure is null rather than an object of zeros, so readers can tell "not measured" from
// a measured value.
std::string figure_json(const std::optional<BenchFigure>& f) {
  if (!f) return "null";
  return "{\"report_line\": " + json_string(f->report_line) +
         ", \"count\": " + std::to_string(f->count) + ", \"usecs\": " + std::to_string(f->usecs) +
         ", \"operations\": " + std::to_string(f->operations) +
         ", \"ns_per_op\": " + number(f->ns_per_op) + "}";
}

std::string attempt_json(const Attempt& a) {
  return "{\"backend\": " + json_string(a.backend) + ", \"verdict\": " +
         json_string(verdict_name(a.judgement.verdict)) + ", \"reason\": " +
         json_string(a.judgement.reason) + ", \"time_s\": " + seconds(a.time) +
         ", \"ending\": " + json_string(a.ending) +
         ", \"benchmark\": " + figure_json(a.judgement.figure) + "}";
}

// Puts each item on its own line, with a comma after all but the last, as JSON allows no trailing
// one. The indent is that of the closing bracket; items sit two blanks deeper. An empty list is
// written as [].
template <typename T, typename F>
std::string array(const std::vector<T>& items, F each, const std::string& indent) {
  if (items.empty()) return "[]";
  std::string s = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i)
    s += indent + "  " + each(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
  return s + indent + "]";
}

// Every run keeps its place: a run without a figure gives null instead of being left out, so the
// positions still match the order of the runs.
std::string run_figures(const std::vector<Attempt>& runs) {
  std::string s = "[";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& f = runs[i].judgement.figure;
    s += (i ? ", " : "") + (f ? number(f->ns_per_op) : std::string("null"));
  }
  return s + "]";
}

}  // namespace

std::string json_report(const SuiteResult& s) {
  std::string j = "{\n";
  j += "  \"tool\": \"loomcheck\",\n";
  j += "  \"backend\": " + json_string(s.backend) + ",\n";
  j += "  \"suite_dir\": " + json_string(s.suite_dir) + ",\n";
  j += "  \"started_at\": " + json_string(s.started_at) + ",\n";
  j += "  \"elapsed_s\": " + seconds(s.elapsed) + ",\n";
  j += "  \"host\": {\"cpu_model\": " + json_string(s.host.cpu_model) +
       ", \"cores_online\": " + std::to_string(s.host.cores_online) +
       ", \"cores_usable\": " + std::to_string(s.host.cores_usable) +
       ", \"kernel\": " + json_string(s.host.kernel) + "},\n";
  j += "  \"cpus\": [";
  // The separator goes before each element except the first, so an empty list leaves just the
  // brackets. The env loop below works the same way.
  for (std::size_t i = 0; i < s.cpus.size(); ++i) j += (i ? ", " : "") + std::to_string(s.cpus[i]);
  j += "],\n  \"env\": {";
  for (std::size_t i = 0; i < s.env.size(); ++i)
    j += (i ? ", " : "") + json_string(s.env[i].first) + ": " + json_string(s.env[i].second);
  j += "},\n";
  j += "  \"repeat\": " + std::to_string(s.repeat) + ",\n";
  j += "  \"bench_runs\": " + std::to_string(s.bench_runs) + ",\n";
  // The same test that decides between exit status 0 and 1 in main, so the file and the status
  // agree on the verdicts.
  j += "  \"ok\": " + boolean(s.all_acceptable()) + ",\n";

  j += "  \"results\": " +
       array(
           s.programs,
           [](const ProgramResult& p) {
             std::string cmd = "[";
             for (std::size_t i = 0; i < p.argv.size(); ++i)
               cmd += (i ? ", " : "") + json_string(p.argv[i]);
             cmd += "]";
             // The verdict, reason and figure here are those settled for the program as a whole;
             // the single attempts follow under "runs", each with its own.
             return "{\"program\": " + json_string(p.program->name) + ", \"kind\": " +
                    json_string(p.program->kind == ProgramKind::test ? "test" : "benchmark") +
                    ", \"command\": " + cmd + ", \"verdict\": " +
                    json_string(verdict_name(p.verdict.verdict)) +
                    ", \"acceptable\": " + boolean(is_acceptable(p.verdict.verdict)) +
                    ", \"reason\": " + json_string(p.verdict.reason) +
                    ", \"time_s\": " + seconds(p.time) +
                    ", \"verdict_changed\": " + boolean(p.verdict_changed) +
                    ", \"benchmark\": " + figure_json(p.verdict.figure) +
                    ", \"runs\": " + array(p.attempts, attempt_json, "    ") + "}";
           },
           "  ") +
       ",\n";

  j += "  \"comparison\": " +
       array(
           s.comparisons,
           [](const Comparison& c) {
             // A side that failed has null for its cost and a reason under its failure key; for a
             // side that succeeded it is the reverse. The ratio is written only when both sides
             // succeeded and the loomkit cost is above zero. The lists of single runs are written
             // in either case.
             return "{\"program\": " + json_string(c.program) +
                    ", \"loomkit_ns_per_op\": " + (c.loomkit_ok ? number(c.loomkit_ns) : "null") +
                    ", \"native_ns_per_op\": " + (c.native_ok ? number(c.native_ns) : "null") +
                    ", \"native_over_loomkit\": " +
                    (c.loomkit_ok && c.native_ok && c.loomkit_ns > 0 ? number(c.ratio())
                                                                     : "null") +
                    ", \"loomkit_runs_ns_per_op\": " + run_figures(c.loomkit) +
                    ", \"native_runs_ns_per_op\": " + run_figures(c.native) +
                    ", \"loomkit_failure\": " +
                    (c.loomkit_ok ? "null" : json_string(c.loomkit_reason)) +
                    ", \"native_failure\": " +
                    (c.native_ok ? "null" : json_string(c.native_reason)) + "}";
           },
           "  ") +
       "\n";
  j += "}\n";
  return j;
}

}  // namespace loomcheck
