// Small facts about the running process that the runner and the comparison
// driver both need.
#pragma once

#include <string>

namespace loomcheck {

// The folder the running executable lies in ("." if it cannot be told).
std::string executable_dir();

// The local time now, as ISO 8601 with its offset: 2026-12-22T20:30:00+0000.
std::string local_time_now();

}  // namespace loomcheck
