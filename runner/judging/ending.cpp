/*
 * Turns the way a child process ended into a verdict, or into none when its output should decide.
 * judge_ending tests the result in a fixed order, from a failed start through silence, time limit
 * and signal to the runtime's deadlock exit, and the first that holds settles it. The helpers word
 * the reasons.
 */
#include "ending.h"

#include <cstring>
#include <string>

#include "output_text.h"

namespace loomcheck {

namespace {

std::string signal_text(int sig) {
  // The abbreviation comes without its SIG prefix, and is null for a number the C library does not
  // know: 11 gives "SIGSEGV (signal 11)".
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev) return "SIG" + std::string(abbrev) + " (signal " + std::to_string(sig) + ")";
  return "signal " + std::to_string(sig);
}

// Counts from the last output, or from the start when there was none: output last seen at 2500 ms
// in a run of 7500 ms gives 5.0.
double silence_seconds(const support::ChildResult& r) {
  double last = r.out_timeline.empty()
                    ? 0.0
                    : static_cast<double>(r.out_timeline.back().first.count()) / 1000.0;
  return static_cast<double>(r.elapsed.count()) / 1000.0 - last;
}

// The runtime's report of a deadlock, folded into one line.
std::string deadlock_summary(std::string_view err) {
  std::string s;
  for (const auto& line : split_lines(err).lines) {
    if (line.find("deadlock") != std::string::npos) continue;  // the heading
    std::string_view l = line;
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (l.empty() || l.starts_with("loomkit stats: ")) continue;
    if (!s.empty()) s += "; ";
    s += l;
  }
  // A cut summary is exactly 160 bytes long: 157 of text and three dots.
  return s.size() > 160 ? s.substr(0, 157) + "..." : s;
}

}  // namespace

std::string status_text(int status) {
  std::string s = "exit status " + std::to_string(status);
  if (status == 255) s += " (-1)";
  return s;
}

std::optional<Judgement> judge_ending(const support::ChildResult& r) {
  if (r.start_failed) {
    auto lines = split_lines(r.err).lines;
    return Judgement{Verdict::fail,
                     "could not start: " + (lines.empty() ? std::string("?") : lines.front()),
                     std::nullopt};
  }
  // This and the time limit come before the signal test, since a child the runner stopped with a
  // signal would otherwise be judged a crash.
  if (r.went_silent) {
    std::string after = r.out.empty() ? "no output" : "no output after " + last_line_quoted(r.out);
    return Judgement{Verdict::timeout, after + " for " + seconds_text(silence_seconds(r)),
                     std::nullopt};
  }
  if (r.timed_out) {
    std::string last = r.out.empty() ? ", no output at all"
                                     : ", last output " + last_line_quoted(r.out);
    return Judgement{Verdict::timeout,
                     "still running after " +
                         seconds_text(static_cast<double>(r.elapsed.count()) / 1000.0) +
                         last,
                     std::nullopt};
  }
  if (!r.exited) {
    std::string reason = "killed by " + signal_text(r.signal);
    if (!r.out.empty()) reason += " after " + last_line_quoted(r.out);
    return Judgement{Verdict::crash, reason, std::nullopt};
  }
  // The status alone proves nothing, as a program may return 70 itself; without the word on
  // standard error the run goes on to be judged by its output.
  if (r.exit_status == deadlock_exit_status && r.err.find("deadlock") != std::string::npos) {
    std::string detail = deadlock_summary(r.err);
    std::string after = r.out.empty() ? "" : " after " + last_line_quoted(r.out);
    return Judgement{Verdict::fail,
                     "deadlock reported by the runtime" + after +
                         (detail.empty() ? "" : ": " + detail),
                     std::nullopt};
  }
  // Nonzero exit statuses get here too, so the caller must still check the status.
  return std::nullopt;
}

}  // namespace loomcheck
