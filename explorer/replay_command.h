// The shell commands that replay a failing schedule from its log: as it
// ran, and under gdb (whose own process must not get the preloaded library,
// so the program's environment is set inside gdb).
#pragma once

#include <string>
#include <string_view>

#include "program_launch.h"

namespace explore {

// The word as the shell reads it back unchanged: bare when it is made of
// safe characters, else in single quotes.
std::string shell_word(std::string_view word);

std::string replay_command(const Launch& launch, const std::string& log_file);

std::string gdb_replay_command(const Launch& launch, const std::string& log_file);

}  // namespace explore
