// What the runner concludes from one run of one program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loomcheck {

enum class Verdict {
  pass,           // the program showed what a correct library must show
  fail,           // it showed something else (wrong line, status, pace, ...)
  timeout,        // it outlived its time limit or fell silent
  crash,          // a signal ended it
  indeterminate,  // mathslicecheck saw no mismatch at all: nothing proven
  measured,       // a benchmark ran and reported its figure
};

std::string_view verdict_name(Verdict v);  // "PASS", "FAIL", ...

// A verdict that a correct library gives; every other one is a fault.
bool is_acceptable(Verdict v);

// A benchmark's own report line, and the cost of one operation drawn from it.
struct BenchFigure {
  std::string report_line;  // without the newline
  long long count = 0;      // the count the line shows
  long long usecs = 0;      // the elapsed microseconds it shows
  long long operations = 0; // how many operations that time covers
  double ns_per_op = 0;
};

struct Judgement {
  Verdict verdict = Verdict::fail;
  std::string reason;  // one line; empty for a plain pass
  std::optional<BenchFigure> figure;
};

}  // namespace loomcheck
