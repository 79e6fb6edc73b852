// Comparing a program's standard output, line by line, with the lines that a
// passing run prints, and telling the first difference in one line.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace loomcheck {

// One expected line: either exact text or a pattern (for lines that carry
// an address). `shown` is how the line appears in a reason.
struct LineRule {
  std::string shown;
  std::optional<std::regex> pattern;

  bool matches(std::string_view line) const;
};

LineRule exact(std::string text);
// `pattern` must match the whole line; "<hex>" in `shown` stands for an
// address printed as lowercase hexadecimal without prefix or leading zeros.
LineRule matching(std::string shown, const std::string& pattern);

// The regular expression of such an address.
inline constexpr const char* hex_address = "(0|[1-9a-f][0-9a-f]*)";

// None when the text is exactly the expected lines, each ended by a newline;
// otherwise where it first differs: `line 5 is "...", expected "..."`,
// `output ends after line 4, expected "..."`, `extra line 14: "..."`.
std::optional<std::string> first_difference(std::string_view text,
                                            const std::vector<LineRule>& expected);

}  // namespace loomcheck
