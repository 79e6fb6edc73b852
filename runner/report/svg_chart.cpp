/*
 * Draws the benchmark figures as an SVG bar chart with a logarithmic axis. The results are first
 * reduced to groups of bars, the smallest and largest figures then fix the powers of ten the axis
 * spans, and everything is placed by fixed measures in pixels. Grid lines come first so that the
 * bars cover them, and the legend comes last because its entries are collected while the bars are
 * drawn.
 */
#include "svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "escape.h"
#include "text_table.h"

namespace loomcheck {

namespace {

struct Bar {
  std::string backend;
  double ns = 0;  // 0: no figure
};
struct Group {
  std::string program;
  std::vector<Bar> bars;
};

// Comparisons take precedence: if there are any, the chart shows only those, with two bars each.
// Otherwise each benchmark gets one bar for the backend under test. A failed side or missing
// figure becomes 0.
std::vector<Group> groups_of(const SuiteResult& s) {
  std::vector<Group> groups;
  if (!s.comparisons.empty()) {
    for (const auto& c : s.comparisons)
      groups.push_back({c.program,
                        {{"loomkit", c.loomkit_ok ? c.loomkit_ns : 0},
                         {"native", c.native_ok ? c.native_ns : 0}}});
    return groups;
  }
  for (const auto& p : s.programs)
    if (p.program->kind == ProgramKind::benchmark)
      groups.push_back({p.program->name,
                        {{s.backend, p.verdict.figure ? p.verdict.figure->ns_per_op : 0}}});
  return groups;
}

std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Picks the unit by thousands: exponent 4 gives unit 1 and 10^(4-3), so "10 µs". The clamp keeps
// the index inside the table, so exponent 12 reads "1000 s" and -1 reads "0.1 ns".
std::string decade_label(int exponent) {
  static const char* units[] = {"ns", "\xC2\xB5s", "ms", "s"};
  int unit = std::clamp(exponent / 3, 0, 3);
  double value = std::pow(10.0, exponent - unit * 3);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g %s", value, units[unit]);
  return buf;
}

}  // namespace

std::string svg_chart(const SuiteResult& s) {
  auto groups = groups_of(s);
  double lo_v = 1e300, hi_v = 0;
  for (const auto& g : groups)
    for (const auto& b : g.bars)
      if (b.ns > 0) lo_v = std::min(lo_v, b.ns), hi_v = std::max(hi_v, b.ns);
  // With no figure at all, the axis runs from 1 to 1000 ns so that the logarithms below are
  // defined.
  if (hi_v == 0) lo_v = 1, hi_v = 1000;
  // Widens the range to whole powers of ten: figures of 42 and 1300 give exponents 1 to 4.
  int lo = static_cast<int>(std::floor(std::log10(lo_v)));
  int hi = static_cast<int>(std::ceil(std::log10(hi_v)));
  if (lo < 0) lo = std::min(lo, -1);
  // If the only figure is exactly 100, both exponents are 2; raising hi to 3 avoids a division by
  // zero in y_of.
  if (hi <= lo) hi = lo + 1;

  const double left = 70, top = 60, plot_h = 300, group_w = 150, bar_w = 44;
  const double width = left + group_w * static_cast<double>(std::max<std::size_t>(groups.size(), 1)) + 40;
  const double height = top + plot_h + 80;
  // SVG's y grows downwards, so larger costs get smaller values. With exponents 1 to 4, 100 ns
  // lies a third of the way up: 360 - 300 / 3 = 260. The cost must be above zero.
  auto y_of = [&](double ns) {
    return top + plot_h - (std::log10(ns) - lo) / (hi - lo) * plot_h;
  };
  const char* colours[] = {"#3b6fb6", "#d9822b"};

  std::string v = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  v += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fmt(width) + "\" height=\"" +
       fmt(height) + "\" viewBox=\"0 0 " + fmt(width) + " " + fmt(height) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  v += "  <rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  v += "  <text x=\"" + fmt(left) + "\" y=\"24\" font-size=\"15\">Cost of one operation " +
       "(ns per operation, log scale)</text>\n";
  v += "  <text x=\"" + fmt(left) + "\" y=\"42\" fill=\"#555\">" +
       xml_text(s.host.cpu_model + ", " + std::to_string(s.host.cores_online) + " cores, " +
                s.host.kernel) +
       "</text>\n";
  for (int e = lo; e <= hi; ++e) {
    double y = y_of(std::pow(10.0, e));
    v += "  <line x1=\"" + fmt(left) + "\" y1=\"" + fmt(y) + "\" x2=\"" + fmt(width - 30) +
         "\" y2=\"" + fmt(y) + "\" stroke=\"#ddd\"/>\n";
    v += "  <text x=\"" + fmt(left - 6) + "\" y=\"" + fmt(y + 4) + "\" text-anchor=\"end\">" +
         xml_text(decade_label(e)) + "</text>\n";
  }
  std::vector<std::string> backends;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    double gx = left + group_w * static_cast<double>(gi) + 20;
    for (std::size_t bi = 0; bi < g.bars.size(); ++bi) {
      const Bar& b = g.bars[bi];
      if (std::find(backends.begin(), backends.end(), b.backend) == backends.end())
        backends.push_back(b.backend);
      // Bars are 44 wide with a gap of 4, so the first group's pair starts at 90 and 138.
      double x = gx + bar_w * static_cast<double>(bi) + 4 * static_cast<double>(bi);
      // Zero has no logarithm, so this case must be left before y_of is called.
      if (b.ns <= 0) {
        v += "  <text x=\"" + fmt(x + bar_w / 2) + "\" y=\"" + fmt(top + plot_h - 4) +
             "\" text-anchor=\"middle\" fill=\"#a00\">n/a</text>\n";
        continue;
      }
      double y = y_of(b.ns);
      v += "  <rect x=\"" + fmt(x) + "\" y=\"" + fmt(y) + "\" width=\"" + fmt(bar_w) +
           "\" height=\"" + fmt(top + plot_h - y) + "\" fill=\"" + colours[bi % 2] +
           "\"><title>" + xml_text(b.backend + " " + g.program + ": " + ns_per_op_text(b.ns)) +
           "</title></rect>\n";
      v += "  <text x=\"" + fmt(x + bar_w / 2) + "\" y=\"" + fmt(y - 4) +
           "\" text-anchor=\"middle\" font-size=\"10\">" + xml_text(ns_per_op_text(b.ns)) +
           "</text>\n";
    }
    v += "  <text x=\"" + fmt(gx + bar_w) + "\" y=\"" + fmt(top + plot_h + 18) +
         "\" text-anchor=\"middle\">" + xml_text(g.program) + "</text>\n";
  }
  v += "  <line x1=\"" + fmt(left) + "\" y1=\"" + fmt(top + plot_h) + "\" x2=\"" +
       fmt(width - 30) + "\" y2=\"" + fmt(top + plot_h) + "\" stroke=\"#333\"/>\n";
  // Colours go by position here and by bar index above. They match because groups_of lists the
  // backends in the same order in every group.
  for (std::size_t i = 0; i < backends.size(); ++i) {
    double x = left + 110 * static_cast<double>(i);
    double y = top + plot_h + 44;
    v += "  <rect x=\"" + fmt(x) + "\" y=\"" + fmt(y - 10) + "\" width=\"12\" height=\"12\" fill=\"" +
         colours[i % 2] + "\"/>\n";
    v += "  <text x=\"" + fmt(x + 18) + "\" y=\"" + fmt(y) + "\">" + xml_text(backends[i]) +
         "</text>\n";
  }
  // The empty axis is still drawn, with this note in the middle of its height.
  if (groups.empty())
    v += "  <text x=\"" + fmt(left + 10) + "\" y=\"" + fmt(top + plot_h / 2) +
         "\">no benchmark was run</text>\n";
  v += "</svg>\n";
  return v;
}

}  // namespace loomcheck
