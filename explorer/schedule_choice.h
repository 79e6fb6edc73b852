// The schedule of each run: its value of LOOMKIT_SCHEDULE, drawn from the
// strategy and the run's seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "options.h"

namespace explore {

// random:SEED, or pct:SEED:DEPTH.
std::string schedule_setting(Strategy strategy, std::uint64_t seed, int depth);

// The seed of run `index` (from 0): S, S+1, ..., wrapping past the largest.
inline std::uint64_t seed_of_run(std::uint64_t first, long index) {
  return first + static_cast<std::uint64_t>(index);
}

}  // namespace explore
