// Small readers of a child's captured output shared by the judges.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace loomcheck {

namespace support = loomkit::support;

// The text split at each newline. A last piece without its newline is kept
// as a line of its own, and flagged.
struct Lines {
  std::vector<std::string> lines;
  bool last_unterminated = false;
};
Lines split_lines(std::string_view text);

// The text in double quotes, control characters escaped as in C, cut to
// about `max` characters: fit for a one-line reason.
std::string quoted(std::string_view text, std::size_t max = 72);

// Seconds since the child's start at which byte `offset` of its standard
// output arrived; none when the offset lies beyond what arrived.
std::optional<double> arrival_seconds(const support::ChildResult& r, std::size_t offset);

// "4.9 s"
std::string seconds_text(double s);

// The lines of standard error that a passing run does not print. The
// runtime's own statistics line (asked for with LOOMKIT_STATS=1) is not
// the program's output and is left out.
std::vector<std::string> unexpected_stderr_lines(std::string_view err);

// The last non-empty line of the text (quoted), for reasons such as
// "no output after ...".
std::string last_line_quoted(std::string_view text);

}  // namespace loomcheck
