// What is printed for a failing run: its schedule, how it failed, the tail
// of its output, and the commands that replay it, plain and under gdb.
#pragma once

#include <string>

#include "exploration.h"

namespace explore {

std::string failure_text(const Exploration& e, const Failure& f);

// The closing line: how many runs, how many failed, at what pace.
std::string closing_text(const Exploration& e);

}  // namespace explore
