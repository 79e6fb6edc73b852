/*
 * Builds command lines to paste into a shell, both from the same Launch and Replay: the schedule
 * first, then the run's variables, the launch's variables and last the program with its arguments.
 * Quoting is left to shell_word.
 */
#include "replay_command.h"

namespace explore {

namespace {

std::string program_words(const Launch& launch) {
  std::string s;
  for (const auto& a : launch.argv) s += (s.empty() ? "" : " ") + shell_word(a);
  return s;
}

}  // namespace

// Inside single quotes only the quote itself needs care: it's becomes 'it'\''s', and an empty word
// becomes ''.
std::string shell_word(std::string_view word) {
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                             "_-+=:,./@%") == std::string_view::npos)
    return std::string(word);
  std::string s = "'";
  for (char c : word) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

std::string replay_command(const Launch& launch, const Replay& replay) {
  // NAME=value: a quoted name would not be an assignment.
  std::string s = "LOOMKIT_SCHEDULE=" + shell_word(replay.schedule);
  for (const auto& [name, value] : replay.env) s += " " + name + "=" + shell_word(value);
  for (const auto& [name, value] : launch.env) s += " " + name + "=" + shell_word(value);
  return s + " " + program_words(launch);
}

std::string gdb_replay_command(const Launch& launch, const Replay& replay) {
  // Without a shell in between, which would run with the library preloaded;
  // loomkit's tick signal (SIGRTMIN+6) passed on quietly.
  std::string s = "gdb -ex 'set startup-with-shell off' -ex 'handle SIG40 nostop noprint pass'";
  // Each -ex takes one argument, so the whole gdb command is quoted as a single word, spaces in
  // its value included.
  s += " -ex " + shell_word("set environment LOOMKIT_SCHEDULE=" + replay.schedule);
  for (const auto& [name, value] : replay.env)
    s += " -ex " + shell_word("set environment " + name + "=" + value);
  for (const auto& [name, value] : launch.env)
    s += " -ex " + shell_word("set environment " + name + "=" + value);
  return s + " -ex run --args " + program_words(launch);
}

}  // namespace explore
