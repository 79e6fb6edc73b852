/*
 * Writes a run's setting as text: pct with seed 7 and depth 3 gives pct:7:3; random ignores the
 * depth.
 */
#include "schedule_choice.h"

namespace explore {

std::string schedule_setting(Strategy strategy, std::uint64_t seed, int depth) {
  if (strategy == Strategy::random) return "random:" + std::to_string(seed);
  return "pct:" + std::to_string(seed) + ":" + std::to_string(depth);
}

}  // namespace explore
