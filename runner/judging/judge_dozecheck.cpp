// dozecheck prints no verdict; we judge what it shows on a console:
// "Going to sleep", ten seconds later "Done sleeping", then ten a and ten b
// with nothing else, one of each about every second, and status 0.
//
// The pace, from the arrival time of each letter: the k-th a and the k-th b
// (counting from 0) must each come k seconds after the first letter, give
// or take 0.6 s. A sleep that blocks the whole process spaces each letter
// two seconds apart and a sleep that does not sleep bunches them up; both
// are far outside that. "Done sleeping" must come 9.5 to 12 s after start.
#include <cmath>

#include "ending.h"
#include "judges.h"
#include "output_text.h"

namespace loomcheck {

namespace {
constexpr double done_min = 9.5, done_max = 12.0;
constexpr double pace_tolerance = 0.6;
constexpr int letters_each = 10;

std::string ordinal(int n) {
  const char* suffix = "th";
  if (n % 100 < 11 || n % 100 > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}
}  // namespace

Judgement judge_dozecheck(const JudgeInput& in) {
  const auto& r = in.result;
  if (auto ended = judge_ending(r)) return *ended;
  auto fail = [](std::string reason) { return Judgement{Verdict::fail, reason, std::nullopt}; };
  auto stray = unexpected_stderr_lines(r.err);
  auto with_status = [&](std::string reason) {
    if (r.exit_status != 0) reason += "; " + status_text(r.exit_status);
    if (!stray.empty()) reason += "; standard error " + quoted(stray.front());
    return fail(reason);
  };

  static const std::string heading = "Going to sleep\nDone sleeping\n";
  if (!r.out.starts_with(heading)) {
    Lines l = split_lines(r.out);
    const char* want[] = {"Going to sleep", "Done sleeping"};
    for (std::size_t i = 0; i < 2; ++i) {
      if (i >= l.lines.size())
        return with_status(i == 0 ? std::string("no output, expected \"Going to sleep\"")
                                  : "output ends after line 1, expected \"Done sleeping\"");
      if (l.lines[i] != want[i] || (i + 1 == l.lines.size() && l.last_unterminated))
        return with_status("line " + std::to_string(i + 1) + " is " + quoted(l.lines[i]) +
                           ", expected " + quoted(want[i]));
    }
  }

  // After the two lines: the letters alone.
  const std::string_view letters = std::string_view(r.out).substr(heading.size());
  if (auto nl = letters.find('\n'); nl != std::string_view::npos)
    return with_status("line 3 is " + quoted(letters.substr(0, nl)) +
                       ", expected only the letters a and b");
  int a = 0, b = 0;
  for (char c : letters) {
    if (c == 'a')
      ++a;
    else if (c == 'b')
      ++b;
    else
      return with_status("unexpected " + quoted(std::string_view(&c, 1)) +
                         " among the letters (threads write only a and b)");
  }
  if (a != letters_each || b != letters_each)
    return with_status(std::to_string(a) + " a and " + std::to_string(b) +
                       " b, expected ten of each");
  if (r.exit_status != 0 || !stray.empty()) return with_status("ten a and ten b");

  auto done = arrival_seconds(r, heading.find("Done"));
  if (!done) return {Verdict::pass, "", std::nullopt};
  if (*done < done_min || *done > done_max)
    return fail("\"Done sleeping\" came after " + seconds_text(*done) +
                "; the initial thread sleeps 10 s");

  std::vector<double> at(letters.size());
  for (std::size_t i = 0; i < letters.size(); ++i)
    at[i] = arrival_seconds(r, heading.size() + i).value_or(0);
  const double first = at[0];
  int seen[2] = {0, 0};
  for (std::size_t i = 0; i < letters.size(); ++i) {
    int which = letters[i] - 'a';
    int k = seen[which]++;
    double after = at[i] - first;
    if (std::fabs(after - k) > pace_tolerance)
      return fail("the " + ordinal(k + 1) + " " + std::string(1, letters[i]) + " came " +
                  seconds_text(after) + " after the first letter, expected about " +
                  std::to_string(k) + " s (one of each per second)");
  }
  return {Verdict::pass, "", std::nullopt};
}

}  // namespace loomcheck
