// The machine-readable reports parse with real parsers (Python's json and
// xml.etree) and carry the verdicts, reasons and figures, even when a
// program wrote quotes, markup, control characters or invalid UTF-8.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "report/escape.h"
#include "report/json_report.h"
#include "report/junit_report.h"
#include "report/svg_chart.h"
#include "report/text_table.h"
#include "results.h"

namespace loomcheck {
namespace {

// Nasty output: quotes, markup, a control character, a tab, a lone byte
// that is not UTF-8, a valid two-byte character.
const std::string nasty = "say \"hi\" <b>&amp;</b>\x01\tend\xff caf\xc3\xa9";

// Builds the record of one run. The ns argument counts only for a measured verdict; with other
// verdicts the figure stays empty, which the JSON report shows as a null benchmark.
Attempt attempt(Verdict v, std::string reason, std::string out, double ns = 0) {
  Attempt a;
  a.backend = "loomkit";
  a.judgement = {v, std::move(reason), std::nullopt};
  if (v == Verdict::measured) {
    BenchFigure f;
    f.report_line = "1000000 pthread_yields took 4300 usecs.";
    f.count = 1000000;
    f.usecs = 4300;
    f.operations = 1000000;
    // Taken as given, not worked out from the count and time above. 4300 usecs over 1000000
    // operations is 4.3 ns, which fits the loomkit runs in sample(), but a run made with 860.0
    // keeps the same report line.
    f.ns_per_op = ns;
    a.judgement.figure = f;
  }
  // The JSON and JUnit checks expect this as 1.234 seconds.
  a.time = std::chrono::milliseconds(1234);
  a.ending = "exit status 0";
  a.out_excerpt = std::move(out);
  // Each run carries the nasty bytes on its error side, so a report that includes this excerpt has
  // to escape it even for a passing program.
  a.err_excerpt = nasty;
  return a;
}

// The shared input of the report and table tests: one program for each of six verdicts, and two
// comparisons. The tests rely on the order of the add calls and on the totals, so a new program
// here means new expected name lists and counts below.
SuiteResult sample() {
  SuiteResult s;
  s.backend = "loomkit";
  s.suite_dir = "/build/suite";
  s.host = {"Test CPU \"X\" <1>", 4, 2, "Linux 6.1 x86_64"};
  s.started_at = "2025-01-01T00:00:00+0000";
  s.env = {{"LOOMKIT_FAILPOINTS", "pthread_create@1=EAGAIN"}};
  s.elapsed = std::chrono::milliseconds(20500);
  // settle_verdict works from the attempts, so it has to run after they are set and before the
  // result is moved into the suite.
  auto add = [&](const char* name, Attempt a) {
    ProgramResult p;
    p.program = find_program(name);
    p.backend = "loomkit";
    p.argv = {std::string("/build/suite/loomkit/") + name};
    p.attempts = {std::move(a)};
    settle_verdict(p);
    s.programs.push_back(std::move(p));
  };
  add("lockcheck", attempt(Verdict::pass, "", "lockcheck START\n"));
  // The nasty bytes go into both the reason and the output, because the JUnit report puts the
  // first in an attribute and the second in element text, which need different escaping.
  add("relaycheck", attempt(Verdict::fail, "line 1 is " + nasty, nasty));
  add("slicecheck", attempt(Verdict::timeout, "no output after START for 5.0 s", "slicecheck START\n"));
  add("spawncheck", attempt(Verdict::crash, "killed by SIGABRT (signal 6)", "PANIC!!!\n"));
  add("mathslicecheck", attempt(Verdict::indeterminate, "no trial saw a mismatch", ""));
  add("cedetimer", attempt(Verdict::measured, "", "", 4.3));
  // Both sides succeeded: 860.0 / 4.3 is 200, the ratio that the JSON check and the "200.00x" in
  // the comparison table expect.
  Comparison c;
  c.program = "cedetimer";
  c.loomkit = {attempt(Verdict::measured, "", "", 4.3)};
  c.native = {attempt(Verdict::measured, "", "", 860.0)};
  c.loomkit_ok = c.native_ok = true;
  c.loomkit_ns = 4.3;
  c.native_ns = 860.0;
  s.comparisons = {c};
  // Only the loomkit side has a figure. The reports must then give a null native figure and ratio
  // in JSON, "n/a" and no native bar in the chart, and the reason in the comparison table.
  Comparison failed;
  failed.program = "spawntimer";
  failed.loomkit_ok = true;
  failed.loomkit_ns = 200;
  failed.native_reason = "FAIL: line 1 is \"Bad pthread create routine\"";
  s.comparisons.push_back(failed);
  return s;
}

// Each test writes one report into a scratch folder, then has a Python script parse it and assert
// on the contents. The folder is made before and removed after each test, so nothing carries over.
class Reports : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("loomcheck-reports-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // Binary mode keeps the bytes as the report made them. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before Python opens the file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs a Python check on the file; returns its output, and fails the test
  // when the check does not succeed.
  std::string python(const std::string& script, const std::string& file) {
    auto script_path = write("check.py", script);
    // Error output joins standard output, so the traceback of a failed Python assert ends up in
    // the test's message.
    std::string cmd = "python3 " + script_path + " " + file + " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Comes after reading to end of file, so the script is never cut off while still writing. A
    // failed assert makes Python exit with a nonzero status.
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(Reports, JsonParsesAndCarriesEverything) {
  std::string file = write("r.json", json_report(sample()));
  python(R"(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
assert d['backend'] == 'loomkit'
assert d['ok'] is False
assert d['host'] == {'cpu_model': 'Test CPU "X" <1>', 'cores_online': 4, 'cores_usable': 2, 'kernel': 'Linux 6.1 x86_64'}, d['host']
assert d['env'] == {'LOOMKIT_FAILPOINTS': 'pthread_create@1=EAGAIN'}
r = {x['program']: x for x in d['results']}
assert [x['program'] for x in d['results']] == ['lockcheck', 'relaycheck', 'slicecheck', 'spawncheck', 'mathslicecheck', 'cedetimer']
assert {p: x['verdict'] for p, x in r.items()} == {'lockcheck': 'PASS', 'relaycheck': 'FAIL', 'slicecheck': 'TIMEOUT', 'spawncheck': 'CRASH', 'mathslicecheck': 'INDETERMINATE', 'cedetimer': 'MEASURED'}
assert [p for p, x in r.items() if x['acceptable']] == ['lockcheck', 'mathslicecheck', 'cedetimer']
want = 'line 1 is say "hi" <b>&amp;</b>\x01\tend\ufffd caf\u00e9'
assert r['relaycheck']['reason'] == want, repr(r['relaycheck']['reason'])
assert r['relaycheck']['time_s'] == 1.234
assert r['cedetimer']['benchmark']['ns_per_op'] == 4.3
assert r['cedetimer']['benchmark']['report_line'] == '1000000 pthread_yields took 4300 usecs.'
assert r['lockcheck']['benchmark'] is None
assert r['lockcheck']['command'] == ['/build/suite/loomkit/lockcheck']
assert len(r['lockcheck']['runs']) == 1 and r['lockcheck']['runs'][0]['ending'] == 'exit status 0'
c = {x['program']: x for x in d['comparison']}
assert abs(c['cedetimer']['native_over_loomkit'] - 860 / 4.3) < 0.01
assert c['spawntimer']['native_ns_per_op'] is None and c['spawntimer']['native_over_loomkit'] is None
assert c['spawntimer']['native_failure'].startswith('FAIL: line 1')
)",
         file);
}

// FAIL and TIMEOUT count as failures (2) and CRASH as an error (1), while INDETERMINATE is
// neither. XML 1.0 cannot hold the \x01 character, so the message is expected to show it as four
// visible characters, a backslash and x01.
TEST_F(Reports, JunitParsesWithOneCasePerProgram) {
  std::string file = write("r.xml", junit_report(sample()));
  python(R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == 'testsuites'
suites = root.findall('testsuite')
assert len(suites) == 1
s = suites[0]
assert s.get('name') == 'loomcheck.loomkit'
assert (s.get('tests'), s.get('failures'), s.get('errors')) == ('6', '2', '1'), s.attrib
cases = {c.get('name'): c for c in s.findall('testcase')}
assert list(cases) == ['lockcheck', 'relaycheck', 'slicecheck', 'spawncheck', 'mathslicecheck', 'cedetimer']
assert cases['lockcheck'].find('failure') is None and cases['lockcheck'].find('error') is None
f = cases['relaycheck'].find('failure')
assert f.get('type') == 'FAIL'
assert f.get('message') == 'FAIL: line 1 is say "hi" <b>&amp;</b>\\x01\tend\ufffd caf\u00e9', repr(f.get('message'))
assert cases['slicecheck'].find('failure').get('type') == 'TIMEOUT'
assert cases['spawncheck'].find('error').get('type') == 'CRASH'
assert cases['mathslicecheck'].find('failure') is None
props = {p.get('name'): p.get('value') for p in cases['cedetimer'].find('properties')}
assert props['verdict'] == 'MEASURED' and props['ns_per_op'] == '4.30 ns/op', props
assert cases['relaycheck'].find('system-out').text.startswith('say "hi" <b>&amp;</b>')
assert cases['lockcheck'].get('time') == '1.234'
)",
         file);
}

// A bar is recognised as a rect with a title child, so other rects in the drawing do not count.
// Two benchmarks on two backends give three bars, not four, because spawntimer has no native
// figure.
TEST_F(Reports, SvgParsesWithABarPerBackendAndBenchmark) {
  std::string file = write("c.svg", svg_chart(sample()));
  python(R"(
import sys, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == ns + 'svg'
bars = [r for r in root.iter(ns + 'rect') if r.find(ns + 'title') is not None]
titles = sorted(r.find(ns + 'title').text for r in bars)
assert titles == ['loomkit cedetimer: 4.30 ns/op', 'loomkit spawntimer: 200.0 ns/op', 'native cedetimer: 860.0 ns/op'], titles
h = {r.find(ns + 'title').text.split(':')[0]: float(r.get('height')) for r in bars}
# log scale: 860 is 200 times 4.3, so its bar is taller, but far less than 200 times.
assert h['native cedetimer'] > h['loomkit cedetimer'] > 0
assert h['native cedetimer'] < 10 * h['loomkit cedetimer']
texts = [t.text for t in root.iter(ns + 'text')]
assert 'n/a' in texts, texts
)",
         file);
}

TEST(Escape, JsonAndXmlTextStayValidForAnyBytes) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  // EF BF BD is U+FFFD in UTF-8. In the cases below each bad byte gets its own replacement: two
  // for the overlong pair, three for the surrogate.
  EXPECT_EQ(json_string("\xff"), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(json_string("\xc3"), "\"\xEF\xBF\xBD\"") << "truncated sequence";
  EXPECT_EQ(json_string("\xc0\xaf"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"") << "overlong";
  EXPECT_EQ(json_string("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"") << "surrogate";
  EXPECT_EQ(json_string("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");
  EXPECT_EQ(xml_text("<a href='x'>&\"</a>"), "&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(xml_text("bell\x07"), "bell\\x07");
  EXPECT_EQ(xml_text("tab\tnl\n"), "tab\tnl\n");
  // XML parsers turn a literal tab or newline in an attribute into a space, so these must be
  // character references; element text keeps them as they are.
  EXPECT_EQ(xml_attribute("tab\tnl\ncr\r"), "tab&#9;nl&#10;cr&#13;");
}

TEST(TextTable, ShowsReasonsFiguresAndTheSummary) {
  std::string t = verdict_table(sample());
  // The padding is part of the check: ten letters and six spaces start the verdict at the same
  // column as mathslicecheck's fourteen letters and two spaces.
  EXPECT_NE(t.find("slicecheck      TIMEOUT"), std::string::npos) << t;
  EXPECT_NE(t.find("no output after START for 5.0 s"), std::string::npos) << t;
  EXPECT_NE(t.find("4.30 ns/op"), std::string::npos) << t;
  EXPECT_NE(t.find("1000000 pthread_yields took 4300 usecs."), std::string::npos) << t;
  // The three are the FAIL, TIMEOUT and CRASH programs of sample().
  EXPECT_NE(t.find("3 not what a correct library gives"), std::string::npos) << t;
  std::string c = comparison_table(sample());
  EXPECT_NE(c.find("200.00x"), std::string::npos) << c;
  EXPECT_NE(c.find("spawntimer on native: FAIL: line 1"), std::string::npos) << c;
}

}  // namespace
}  // namespace loomcheck
