/*
 * Writes the XML in two passes over the runs: the first counts errors and failures, because the
 * opening tags carry the totals, and the second emits a testcase for each run. Details of a
 * failing run are looked up by run index among the kept failures, which can be fewer than the
 * failing runs.
 */
#include "junit_report.h"

#include <cstdio>
#include <map>

#include "replay_command.h"
#include "report/escape.h"

namespace explore {

namespace {

using loomcheck::Verdict;
using loomcheck::xml_attribute;
using loomcheck::xml_text;

std::string seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

}  // namespace

std::string junit_report(const Exploration& e) {
  // The pointers lead into e.failures, which must stay unchanged while the map is in use. A
  // failing run dropped when only the first failure was kept has no entry.
  std::map<long, const Failure*> reported;  // by run index
  for (const auto& f : e.failures) reported[f.run.index] = &f;
  int failures = 0, errors = 0;
  // Each failing run adds to exactly one counter: five failing runs with two crashes give errors 2
  // and failures 3. The element kind chosen further down must use the same test, or the totals
  // would disagree with the body.
  for (const auto& r : e.runs)
    if (!r.result.passed()) ++(r.result.judgement.verdict == Verdict::crash ? errors : failures);
  const std::string program = e.launch.argv.empty() ? "" : e.launch.argv.front();
  const std::string counts = "tests=\"" + std::to_string(e.runs.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\" time=\"" + seconds(e.elapsed) + "\"";
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites name=\"loomkit-explore\" " + counts + ">\n";
  x += "  <testsuite name=\"" + xml_attribute(program) + "\" " + counts +
       " skipped=\"0\" timestamp=\"" + xml_attribute(e.started_at) + "\">\n";
  x += "    <properties><property name=\"first_seed\" value=\"" +
       std::to_string(e.first_seed) + "\"/></properties>\n";
  for (const auto& r : e.runs) {
    x += "    <testcase classname=\"" + xml_attribute(program) + "\" name=\"" +
         xml_attribute(r.schedule) + "\" time=\"" + seconds(r.time) + "\"";
    if (r.result.passed()) {
      x += "/>\n";
      continue;
    }
    const auto& j = r.result.judgement;
    std::string message = std::string(loomcheck::verdict_name(j.verdict)) + ": " + j.reason;
    auto it = reported.find(r.index);
    const Failure* f = it == reported.end() ? nullptr : it->second;
    // Without an entry the run failed while others were under way and --all was off, so neither a
    // replay nor its output tails were kept. An entry without a replay failed on both log and
    // seed.
    std::string detail = !f            ? "found while the first failure's run ended\n"
                         : !f->replay ? "not reproduced by its log nor by its seed\n"
                                      : "replay: " + replay_command(e.launch, *f->replay) +
                                            "\ngdb: " + gdb_replay_command(e.launch, *f->replay) +
                                            "\n";
    const char* kind = j.verdict == Verdict::crash ? "error" : "failure";
    x += ">\n      <" + std::string(kind) + " type=\"" +
         std::string(loomcheck::verdict_name(j.verdict)) + "\" message=\"" +
         xml_attribute(message) + "\">" + xml_text(detail) + "</" + kind + ">\n";
    if (f) {
      x += "      <system-out>" + xml_text(f->out_tail) + "</system-out>\n";
      x += "      <system-err>" + xml_text(f->err_tail) + "</system-err>\n";
    }
    x += "    </testcase>\n";
  }
  x += "  </testsuite>\n</testsuites>\n";
  return x;
}

}  // namespace explore
