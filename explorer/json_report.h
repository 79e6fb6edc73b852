// The exploration as one JSON document: the program, the strategy, every
// run's schedule and verdict, and each failure with its replay commands.
#pragma once

#include <string>

#include "exploration.h"

namespace explore {

std::string json_report(const Exploration& e);

}  // namespace explore
