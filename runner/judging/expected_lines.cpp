/*
 * Checks output against a list of rules, each an exact text or a regular expression.
 * first_difference walks rules and lines in step and returns at the first mismatch, so later ones
 * go unreported.
 */
#include "expected_lines.h"

#include "output_text.h"

namespace loomcheck {

bool LineRule::matches(std::string_view line) const {
  if (!pattern) return line == shown;
  return std::regex_match(line.begin(), line.end(), *pattern);
}

LineRule exact(std::string text) { return LineRule{std::move(text), std::nullopt}; }

LineRule matching(std::string shown, const std::string& pattern) {
  return LineRule{std::move(shown), std::regex(pattern)};
}

std::optional<std::string> first_difference(std::string_view text,
                                            const std::vector<LineRule>& expected) {
  Lines got = split_lines(text);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i >= got.lines.size()) {
      if (i == 0) return "no output, expected " + quoted(expected[0].shown);
      return "output ends after line " + std::to_string(i) + ", expected " +
             quoted(expected[i].shown);
    }
    if (!expected[i].matches(got.lines[i]))
      return "line " + std::to_string(i + 1) + " is " + quoted(got.lines[i]) + ", expected " +
             quoted(expected[i].shown);
    if (i + 1 == got.lines.size() && got.last_unterminated)
      return "line " + std::to_string(i + 1) + " " + quoted(got.lines[i]) + " has no newline";
  }
  if (got.lines.size() > expected.size())
    return "extra line " + std::to_string(expected.size() + 1) + ": " +
           quoted(got.lines[expected.size()]);
  return std::nullopt;
}

}  // namespace loomcheck
