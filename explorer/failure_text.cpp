/*
 * Turns one recorded failure, or a whole exploration, into plain text and returns it; nothing is
 * printed or run here. The failure block is built top down: the run's identity and ending, its
 * output tails through indented, then either a note that nothing reproduced it or the log and
 * replay commands. Which of these appears depends on the replay, log_file and replay_checked that
 * explore_program settled beforehand.
 */
#include "failure_text.h"

#include <cstdio>

#include "replay_command.h"

namespace explore {

namespace {

// The prefix follows a newline only when more text comes after it, so two lines ending in a
// newline get two prefixes, not a third on an empty line. tail_lines drops the final newline,
// hence the one added at the end.
std::string indented(const std::string& text, const std::string& prefix) {
  if (text.empty()) return prefix + "(nothing)\n";
  std::string s = prefix;
  for (std::size_t i = 0; i < text.size(); ++i) {
    s += text[i];
    if (text[i] == '\n' && i + 1 < text.size()) s += prefix;
  }
  if (s.back() != '\n') s += '\n';
  return s;
}

}  // namespace

std::string failure_text(const Exploration& e, const Failure& f) {
  const RunRecord& r = f.run;
  std::string s = "FAILED run " + std::to_string(r.index + 1) + ": schedule " + r.schedule;
  if (e.points_counted) s += " (LOOMKIT_SCHEDULE_POINTS=" + std::to_string(*e.points_counted) + ")";
  s += "\n  how:    " + r.result.judgement.reason + " (" + r.result.ending + ")\n";
  s += "  stdout (last lines):\n" + indented(f.out_tail, "    | ");
  s += "  stderr (last lines):\n" + indented(f.err_tail, "    | ");
  // Only a checked failure can lack a replay, and then replay_ending was set by the last try.
  // Returning here also keeps the dereferences of f.replay below valid.
  if (!f.replay) {
    s += "  NOT reproduced: neither its log nor its seed failed the same way again (the last "
         "try: " + f.replay_ending + ")\n";
    return s;
  }
  if (f.log_file.empty())
    s += "  log:    none that replays (the run was cut short before loomkit completed its "
         "log); the seeded schedule makes the same decisions again\n";
  else
    s += "  log:    " + f.log_file + (f.rerecorded ? " (recorded again)" : "") + "\n";
  s += f.replay_checked ? "  replay (checked: fails the same way):\n"
                        : "  replay (not checked: only the first ten failures are):\n";
  s += "    " + replay_command(e.launch, *f.replay) + "\n";
  s += "  under gdb:\n    " + gdb_replay_command(e.launch, *f.replay) + "\n";
  return s;
}

std::string closing_text(const Exploration& e) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "loomkit-explore: %zu run%s, %zu failed%s, %.1f s, %.0f runs/s with %d job%s\n",
                e.runs.size(), e.runs.size() == 1 ? "" : "s", e.failed(),
                e.stopped_early ? " (stopped at the first failure; --all goes on)" : "",
                std::chrono::duration<double>(e.elapsed).count(), e.runs_per_second(), e.jobs,
                e.jobs == 1 ? "" : "s");
  return buf;
}

}  // namespace explore
