/*
 * Scans a run's standard error for summary lines and keeps the last match.
 */
#include "schedule_summary.h"

#include <regex>
#include <string>

namespace explore {

std::optional<ScheduleSummary> find_schedule_summary(std::string_view err) {
  // At most 19 digits, so stoull cannot overflow; the lookahead leaves the newline for a summary
  // on the next line to begin with.
  static const std::regex line(
      "(^|\n)loomkit: schedule ([^ \n]+) points ([0-9]{1,19}) digest ([0-9a-f]{16})(?=\n|$)");
  std::optional<ScheduleSummary> found;
  const std::string text(err);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    found = ScheduleSummary{m[2].str(), std::stoull(m[3].str()), m[4].str()};
  }
  return found;
}

}  // namespace explore
