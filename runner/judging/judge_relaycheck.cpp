// relaycheck: letters of threads a.. (count of them), then after its ten
// seconds of sleep "\n<argv[0]> PASSED\n", status 0, and possibly more
// letters after that line (the threads run until the process ends). We
// check on our own that every letter thread ran, that no other byte was
// written, and that the letters kept coming while the initial thread slept.
//
// The verdict line is printed in two pieces on a terminal (its leading
// newline, then the rest), so on a library with parallel threads letters
// may fall between them.
//
// Tolerances: PASSED 9.5 to 12.5 s after the start (sleep(10) ends neither
// early nor much late); the first letter within 2 s, and no pause of more
// than 2 s between letters while the initial thread sleeps.
#include "ending.h"
#include "judges.h"
#include "output_text.h"
#include "program_options.h"

namespace loomcheck {

namespace {
constexpr double passed_min = 9.5, passed_max = 12.5;
constexpr double longest_pause = 2.0;

int thread_count(const std::vector<std::string>& argv) {
  int c = option_value(argv, 'c').value_or(2);
  return c < 2 || c > 26 ? 2 : c;
}

std::string letter_of(int k) { return std::string(1, static_cast<char>('a' + k)); }

// The longest pause between pieces of output that hold letters, up to
// `end`; and when the first of them came.
struct Pace {
  double first = -1, pause = 0, pause_from = 0;
};
Pace letter_pace(const support::ChildResult& r, std::size_t end) {
  Pace p;
  std::size_t offset = 0;
  double last = 0;
  for (const auto& [at, piece] : r.out_timeline) {
    if (offset >= end) break;
    double t = static_cast<double>(at.count()) / 1000.0;
    bool has_letter = false;
    for (std::size_t i = 0; i < piece.size() && offset + i < end; ++i)
      if (piece[i] >= 'a' && piece[i] <= 'z') has_letter = true;
    offset += piece.size();
    if (!has_letter) continue;
    if (p.first < 0) {
      p.first = last = t;
      continue;
    }
    if (t - last > p.pause) p.pause = t - last, p.pause_from = last;
    last = t;
  }
  return p;
}
}  // namespace

Judgement judge_relaycheck(const JudgeInput& in) {
  const auto& r = in.result;
  if (auto ended = judge_ending(r)) return *ended;

  const int count = thread_count(in.argv);
  const std::string verdict_line = in.argv.at(0) + " PASSED\n";
  const std::size_t pos = r.out.find(verdict_line);
  auto stray = unexpected_stderr_lines(r.err);

  if (pos == std::string::npos) {
    std::string reason;
    if (!stray.empty()) reason = "standard error " + quoted(stray.front()) + "; ";
    reason += "no " + quoted(verdict_line.substr(0, verdict_line.size() - 1)) + " line";
    if (r.exit_status != 0) reason += "; " + status_text(r.exit_status);
    return {Verdict::fail, reason, std::nullopt};
  }

  // Before the verdict line: letters and the line's leading newline; after
  // it: letters only.
  std::vector<bool> seen(static_cast<std::size_t>(count), false);
  int newlines = 0;
  auto bad_byte = [&](char c) {
    return Judgement{Verdict::fail,
                     "unexpected " + quoted(std::string_view(&c, 1)) +
                         " in the letters (threads write a to " + letter_of(count - 1) + ")",
                     std::nullopt};
  };
  for (std::size_t i = 0; i < pos; ++i) {
    char c = r.out[i];
    if (c == '\n' && ++newlines == 1) continue;
    int k = c - 'a';
    if (k < 0 || k >= count) return bad_byte(c);
    seen[static_cast<std::size_t>(k)] = true;
  }
  for (std::size_t i = pos + verdict_line.size(); i < r.out.size(); ++i) {
    int k = r.out[i] - 'a';
    if (k < 0 || k >= count) return bad_byte(r.out[i]);
  }
  if (newlines == 0)
    return {Verdict::fail, "the PASSED line does not start on a line of its own", std::nullopt};
  for (int k = 0; k < count; ++k)
    if (!seen[static_cast<std::size_t>(k)])
      return {Verdict::fail,
              "letter " + letter_of(k) + " (thread " + std::to_string(k) +
                  ") never appeared before the PASSED line",
              std::nullopt};
  if (r.exit_status != 0)
    return {Verdict::fail, status_text(r.exit_status) + " after the PASSED line", std::nullopt};
  if (!stray.empty())
    return {Verdict::fail, "unexpected standard error " + quoted(stray.front()), std::nullopt};

  if (auto t = arrival_seconds(r, pos)) {
    if (*t < passed_min || *t > passed_max)
      return {Verdict::fail,
              "PASSED came after " + seconds_text(*t) + "; the initial thread sleeps 10 s",
              std::nullopt};
    Pace p = letter_pace(r, pos);
    if (p.first > longest_pause)
      return {Verdict::fail, "the first letter came only after " + seconds_text(p.first),
              std::nullopt};
    if (p.pause > longest_pause)
      return {Verdict::fail,
              "no letter for " + seconds_text(p.pause) + " from " + seconds_text(p.pause_from) +
                  " on, while the initial thread slept",
              std::nullopt};
  }
  return {Verdict::pass, "", std::nullopt};
}

}  // namespace loomcheck
