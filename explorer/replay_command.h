// The shell commands that replay a failing schedule: as it ran, and under
// gdb (whose own process must not get the preloaded library, so the
// program's environment is set inside gdb).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program_launch.h"

namespace explore {

// What replays a run: LOOMKIT_SCHEDULE=replay:LOG, or, when no log replays
// (a run killed at the time limit before loomkit completed its log), the
// seeded schedule itself, which makes the same decisions again.
struct Replay {
  std::string schedule;  // the value of LOOMKIT_SCHEDULE
  std::vector<std::pair<std::string, std::string>> env;  // LOOMKIT_SCHEDULE_POINTS
};

// The word as the shell reads it back unchanged: bare when it is made of
// safe characters, else in single quotes.
std::string shell_word(std::string_view word);

std::string replay_command(const Launch& launch, const Replay& replay);

std::string gdb_replay_command(const Launch& launch, const Replay& replay);

}  // namespace explore
