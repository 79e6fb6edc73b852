// The exploration as JUnit XML: one test suite for the program, one test
// case per run, named by its schedule. A failing run is a failure (a crash
// an error) that carries its reason, its output's tail and the replay
// command.
#pragma once

#include <string>

#include "exploration.h"

namespace explore {

std::string junit_report(const Exploration& e);

}  // namespace explore
