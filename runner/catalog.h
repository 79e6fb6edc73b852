// The twelve programs of the suite: how each is run, how long it may take,
// and which judge reads its output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "judging/judges.h"

namespace loomcheck {

enum class ProgramKind { test, benchmark };

struct Program {
  std::string name;
  ProgramKind kind;
  std::vector<std::string> args;  // after argv[0]
  std::chrono::milliseconds expected;    // how long a passing run takes
  std::chrono::milliseconds time_limit;  // when the runner ends it
  // Ended after this long without output (the sign of a hang that would
  // otherwise only end at the time limit).
  std::optional<std::chrono::milliseconds> silence_limit;
  // Added to the environment when the program runs against loomkit.
  std::vector<std::pair<std::string, std::string>> loomkit_env;
  Judge judge;
};

// In the suite's own order: the tests, then the benchmarks.
const std::vector<Program>& suite_programs();

// The program of that name; null when there is none.
const Program* find_program(const std::string& name);

}  // namespace loomcheck
