/*
 * Builds the JSON text by concatenation from a finished Exploration. json_report writes the scalar
 * fields in a fixed order, then hands failures and runs to array, which calls failure_json or
 * run_json per element. Text such as arguments, reasons and output tails goes through json_string,
 * while numbers, booleans and null are written bare, so a new text field needs the same call.
 */
#include "json_report.h"

#include <cstdio>

#include "replay_command.h"
#include "report/escape.h"

namespace explore {

namespace {

using loomcheck::json_string;

// Three decimals keep whole milliseconds exactly: 1234 ms gives 1.234 and 50 ms gives 0.050.
std::string seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

// index counts from 0 and is shown from 1, as in the failure text. Points and digest come from the
// schedule summary and are null when the run has none.
std::string run_json(const RunRecord& r) {
  const auto& s = r.result.summary;
  return "{\"run\": " + std::to_string(r.index + 1) + ", \"seed\": " + std::to_string(r.seed) +
         ", \"schedule\": " + json_string(r.schedule) + ", \"verdict\": " +
         json_string(loomcheck::verdict_name(r.result.judgement.verdict)) +
         ", \"reason\": " + json_string(r.result.judgement.reason) +
         ", \"ending\": " + json_string(r.result.ending) + ", \"time_s\": " + seconds(r.time) +
         ", \"points\": " + (s ? std::to_string(s->points) : "null") +
         ", \"digest\": " + (s ? json_string(s->digest) : "null") + "}";
}

// replay_reproduces is true only for a replay that was tried and worked. When it is false,
// replay_checked tells the cases apart: checked means neither log nor seed reproduced the failure,
// unchecked means it lay past the first ten, and its commands are still given.
std::string failure_json(const Exploration& e, const Failure& f) {
  return "{\"run\": " + std::to_string(f.run.index + 1) + ", \"schedule\": " +
         json_string(f.run.schedule) + ", \"verdict\": " +
         json_string(loomcheck::verdict_name(f.run.result.judgement.verdict)) +
         ", \"reason\": " + json_string(f.run.result.judgement.reason) +
         ", \"ending\": " + json_string(f.run.result.ending) +
         ", \"log\": " + (f.log_file.empty() ? "null" : json_string(f.log_file)) +
         ", \"replay_checked\": " + (f.replay_checked ? "true" : "false") +
         ", \"replay_reproduces\": " + (f.replay_checked && f.replay ? "true" : "false") +
         ", \"replay_schedule\": " + (f.replay ? json_string(f.replay->schedule) : "null") +
         ", \"replay_command\": " +
         (f.replay ? json_string(replay_command(e.launch, *f.replay)) : "null") +
         ", \"gdb_command\": " +
         (f.replay ? json_string(gdb_replay_command(e.launch, *f.replay)) : "null") +
         ", \"stdout_tail\": " + json_string(f.out_tail) +
         ", \"stderr_tail\": " + json_string(f.err_tail) + "}";
}

// Commas go between elements and not after the last, where JSON forbids one.
template <typename T, typename F>
std::string array(const std::vector<T>& items, F each) {
  if (items.empty()) return "[]";
  std::string s = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i)
    s += "    " + each(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
  return s + "  ]";
}

}  // namespace

std::string json_report(const Exploration& e) {
  const Options& o = e.options;
  std::string cmd = "[";
  for (std::size_t i = 0; i < e.launch.argv.size(); ++i)
    cmd += (i ? ", " : "") + json_string(e.launch.argv[i]);
  cmd += "]";
  std::string env = "{";
  for (std::size_t i = 0; i < e.launch.env.size(); ++i)
    env += (i ? ", " : "") + json_string(e.launch.env[i].first) + ": " +
           json_string(e.launch.env[i].second);
  env += "}";
  std::string j = "{\n";
  j += "  \"tool\": \"loomkit-explore\",\n";
  j += "  \"command\": " + cmd + ",\n";
  j += "  \"env\": " + env + ",\n";
  j += "  \"strategy\": " + json_string(o.strategy == Strategy::pct ? "pct" : "random") + ",\n";
  j += "  \"depth\": " + (o.strategy == Strategy::pct ? std::to_string(o.depth) : "null") + ",\n";
  j += "  \"points_counted\": " +
       (e.points_counted ? std::to_string(*e.points_counted) : std::string("null")) + ",\n";
  j += "  \"first_seed\": " + std::to_string(e.first_seed) + ",\n";
  j += "  \"runs_asked\": " + std::to_string(o.runs) + ",\n";
  j += "  \"jobs\": " + std::to_string(e.jobs) + ",\n";
  j += "  \"started_at\": " + json_string(e.started_at) + ",\n";
  j += "  \"elapsed_s\": " + seconds(e.elapsed) + ",\n";
  // runs_per_second gives 0 when no time has elapsed, so no infinity, which JSON cannot write as a
  // number, reaches this field.
  j += "  \"runs_per_second\": " + std::to_string(e.runs_per_second()) + ",\n";
  j += "  \"stopped_early\": " + std::string(e.stopped_early ? "true" : "false") + ",\n";
  // Counted over runs, so without --all it can exceed the length of failures, which is cut to the
  // first: three failing runs give 3 here and one entry below.
  j += "  \"failed\": " + std::to_string(e.failed()) + ",\n";
  j += "  \"ok\": " + std::string(e.failed() == 0 ? "true" : "false") + ",\n";
  j += "  \"failures\": " + array(e.failures, [&](const Failure& f) { return failure_json(e, f); }) + ",\n";
  j += "  \"runs\": " + array(e.runs, run_json) + "\n";
  return j + "}\n";
}

}  // namespace explore
