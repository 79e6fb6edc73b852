/*
 * Writes the results as JUnit XML in two passes over the programs. The first counts failures and
 * errors, because the opening tags carry those totals as attributes; the second writes a test case
 * for each program with its properties, an error or failure element where due, and the output of
 * one attempt. Both passes must sort verdicts alike, or the totals would disagree with the
 * elements.
 */
#include "junit_report.h"

#include <algorithm>
#include <cstdio>

#include "escape.h"
#include "text_table.h"

namespace loomcheck {

namespace {

// Always three decimals, with no exponent: 1500 ms gives 1.500.
std::string seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

std::string property(const std::string& name, const std::string& value) {
  return "<property name=\"" + xml_attribute(name) + "\" value=\"" + xml_attribute(value) + "\"/>";
}

}  // namespace

std::string junit_report(const SuiteResult& s) {
  int failures = 0, errors = 0;
  for (const auto& p : s.programs) {
    // Crash is tested first because it is counted as an error; any other verdict that is not
    // acceptable is a failure.
    if (p.verdict.verdict == Verdict::crash)
      ++errors;
    else if (!is_acceptable(p.verdict.verdict))
      ++failures;
  }
  // Kept unescaped, as each place that writes it applies xml_attribute; escaping it here would do
  // so twice.
  const std::string suite = "loomcheck." + s.backend;
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites name=\"loomcheck\" tests=\"" + std::to_string(s.programs.size()) +
       "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
       "\" time=\"" + seconds(s.elapsed) + "\">\n";
  x += "  <testsuite name=\"" + xml_attribute(suite) + "\" tests=\"" +
       std::to_string(s.programs.size()) + "\" failures=\"" + std::to_string(failures) +
       "\" errors=\"" + std::to_string(errors) + "\" skipped=\"0\" time=\"" +
       seconds(s.elapsed) + "\" timestamp=\"" + xml_attribute(s.started_at) + "\">\n";
  x += "    <properties>\n";
  x += "      " + property("backend", s.backend) + "\n";
  x += "      " + property("suite_dir", s.suite_dir) + "\n";
  x += "      " + property("cpu_model", s.host.cpu_model) + "\n";
  x += "      " + property("cores_online", std::to_string(s.host.cores_online)) + "\n";
  x += "      " + property("kernel", s.host.kernel) + "\n";
  x += "    </properties>\n";

  for (const auto& p : s.programs) {
    const Judgement& j = p.verdict;
    x += "    <testcase classname=\"" + xml_attribute(suite) + "\" name=\"" +
         xml_attribute(p.program->name) + "\" time=\"" + seconds(p.time) + "\">\n";
    x += "      <properties>" + property("verdict", std::string(verdict_name(j.verdict)));
    if (j.figure)
      x += property("ns_per_op", ns_per_op_text(j.figure->ns_per_op)) +
           property("report_line", j.figure->report_line);
    if (p.verdict_changed) x += property("verdict_changed", "true");
    x += "</properties>\n";
    // Gives "FAIL: reason", or the bare verdict name when there is no reason.
    std::string message = std::string(verdict_name(j.verdict)) +
                          (j.reason.empty() ? "" : ": " + j.reason);
    if (j.verdict == Verdict::crash)
      x += "      <error type=\"CRASH\" message=\"" + xml_attribute(message) + "\"/>\n";
    else if (!is_acceptable(j.verdict))
      x += "      <failure type=\"" + std::string(verdict_name(j.verdict)) + "\" message=\"" +
           xml_attribute(message) + "\"/>\n";
    if (!p.attempts.empty()) {
      // The index is capped at the last attempt. The check for an empty list has to come first,
      // since size() - 1 would wrap round to a huge number.
      const Attempt& a = p.attempts[std::min(p.shown_attempt, p.attempts.size() - 1)];
      x += "      <system-out>" + xml_text(a.out_excerpt) + "</system-out>\n";
      x += "      <system-err>" + xml_text(a.err_excerpt) + "</system-err>\n";
    }
    x += "    </testcase>\n";
  }
  x += "  </testsuite>\n</testsuites>\n";
  return x;
}

}  // namespace loomcheck
