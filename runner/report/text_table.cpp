/*
 * Turns a finished SuiteResult into plain text. Both tables first size their leading column over
 * the rows, then append padded cells row by row and close with a summary. The results are only
 * read, so verdicts and medians must be settled before a table is built.
 */
#include "text_table.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace loomcheck {

namespace {

// Works on its own copy of the text. A text wider than the column comes back whole, never cut, so
// it pushes the rest of its row to the right.
std::string padded(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string right(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

std::string seconds(std::chrono::milliseconds ms) {
  char buf[32];
  double s = static_cast<double>(ms.count()) / 1000.0;
  std::snprintf(buf, sizeof buf, s < 10 ? "%.2f s" : "%.1f s", s);
  return buf;
}

}  // namespace

// The branch is chosen before rounding: 4.3 prints as "4.30 ns/op" and 217.8 as "217.8 ns/op",
// while 9.999 still takes the first branch and prints as "10.00 ns/op".
std::string ns_per_op_text(double ns) {
  char buf[48];
  if (ns < 10)
    std::snprintf(buf, sizeof buf, "%.2f ns/op", ns);
  else if (ns < 1000)
    std::snprintf(buf, sizeof buf, "%.1f ns/op", ns);
  else
    std::snprintf(buf, sizeof buf, "%.0f ns/op", ns);
  return buf;
}

std::string verdict_cell(const Judgement& j) {
  if (j.verdict == Verdict::measured && j.figure) return ns_per_op_text(j.figure->ns_per_op);
  return std::string(verdict_name(j.verdict));
}

std::string verdict_table(const SuiteResult& s) {
  // Seven is the length of both headings, so a column is never narrower than its title.
  std::size_t name_w = 7, verdict_w = 7;
  for (const auto& p : s.programs) {
    name_w = std::max(name_w, p.program->name.size());
    verdict_w = std::max(verdict_w, verdict_cell(p.verdict).size());
  }
  std::string t = padded("program", name_w) + "  " + padded("verdict", verdict_w) + "  " +
                  right("time", 8) + "  reason\n";
  // A std::map keeps the counts sorted by verdict name, so the summary has the same order whatever
  // order the programs ran in.
  std::map<std::string, int> tally;
  for (const auto& p : s.programs) {
    std::string cell = verdict_cell(p.verdict);
    std::string note = p.verdict.reason;
    // A measured benchmark shows the line it printed itself in the reason column, since its
    // verdict cell already holds the figure.
    if (p.verdict.verdict == Verdict::measured && p.verdict.figure)
      note = p.verdict.figure->report_line;
    std::string line = padded(p.program->name, name_w) + "  " + padded(cell, verdict_w) + "  " +
                       right(seconds(p.time), 8) + (note.empty() ? "" : "  " + note);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    t += line + "\n";
    ++tally[std::string(verdict_name(p.verdict.verdict))];
  }
  std::string counts;
  for (const auto& [name, n] : tally)
    counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + name;
  // Uses the same test as SuiteResult::all_acceptable, so the closing sentence agrees with that
  // result.
  std::size_t bad = static_cast<std::size_t>(
      std::count_if(s.programs.begin(), s.programs.end(),
                    [](const ProgramResult& p) { return !is_acceptable(p.verdict.verdict); }));
  t += "\n" + std::to_string(s.programs.size()) +
       (s.programs.size() == 1 ? " program" : " programs") + " against " + s.backend + ": " +
       counts + "; ";
  t += bad == 0 ? std::string("every verdict is what a correct library gives")
                : std::to_string(bad) + " not what a correct library gives";
  t += " (" + seconds(s.elapsed) + " in all)\n";
  return t;
}

std::string comparison_table(const SuiteResult& s) {
  if (s.comparisons.empty()) return "";
  std::size_t name_w = 9;
  for (const auto& c : s.comparisons) name_w = std::max(name_w, c.program.size());
  std::string t = padded("benchmark", name_w) + "  " + right("loomkit", 14) + "  " +
                  right("native", 14) + "  " + right("native/loomkit", 14) + "\n";
  std::string notes;
  for (const auto& c : s.comparisons) {
    std::string lk = c.loomkit_ok ? ns_per_op_text(c.loomkit_ns) : "FAIL";
    std::string nt = c.native_ok ? ns_per_op_text(c.native_ns) : "FAIL";
    std::string ratio = "-";
    // The ratio needs two good sides and a divisor above zero; otherwise the cell stays "-". With
    // loomkit at 50 ns and native at 200 ns it reads "4.00x": native takes four times as long.
    if (c.loomkit_ok && c.native_ok && c.loomkit_ns > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2fx", c.ratio());
      ratio = buf;
    }
    t += padded(c.program, name_w) + "  " + right(lk, 14) + "  " + right(nt, 14) + "  " +
         right(ratio, 14) + "\n";
    // Reasons are gathered apart and printed under the table, because their length would break the
    // columns.
    if (!c.loomkit_ok) notes += "  " + c.program + " on loomkit: " + c.loomkit_reason + "\n";
    if (!c.native_ok) notes += "  " + c.program + " on native: " + c.native_reason + "\n";
  }
  t += "(median of " + std::to_string(s.bench_runs) + " run" + (s.bench_runs == 1 ? "" : "s") +
       " on each backend, interleaved)\n" + notes;
  return t;
}

}  // namespace loomcheck
