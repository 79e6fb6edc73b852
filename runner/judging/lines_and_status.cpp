/*
 * Judges a run in a fixed order, output before status before standard error, so the reason opens
 * with the earliest thing that differed.
 */
#include "lines_and_status.h"

#include "ending.h"
#include "output_text.h"

namespace loomcheck {

Judgement judge_lines_and_status(const support::ChildResult& r,
                                 const std::vector<LineRule>& lines, int status) {
  // An ending that judge_ending settles is returned first, before any line is compared.
  if (auto ended = judge_ending(r)) return *ended;
  auto stray = unexpected_stderr_lines(r.err);
  std::string stray_text =
      stray.empty() ? std::string() : "standard error " + quoted(stray.front());

  // Status and stray text are appended because they often explain why the output differs.
  if (auto diff = first_difference(r.out, lines)) {
    std::string reason = *diff;
    if (r.exit_status != status) reason += "; " + status_text(r.exit_status);
    if (!stray.empty()) reason += "; " + stray_text;
    return {Verdict::fail, reason, std::nullopt};
  }
  if (r.exit_status != status)
    return {Verdict::fail,
            status_text(r.exit_status) + ", expected " + std::to_string(status) +
                (stray.empty() ? "" : "; " + stray_text),
            std::nullopt};
  if (!stray.empty()) return {Verdict::fail, "unexpected " + stray_text, std::nullopt};
  return {Verdict::pass, "", std::nullopt};
}

}  // namespace loomcheck
