// The line loomkit writes on standard error at exit under a schedule other
// than fifo:
//   loomkit: schedule random:42 points 1234 digest 0123456789abcdef
// The points counted tell pct how many there are to choose from; the digest
// tells two runs of one schedule apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace explore {

struct ScheduleSummary {
  std::string schedule;  // as the runtime names it: random:42, pct:7:3, replay:FILE
  std::uint64_t points = 0;
  std::string digest;  // 16 hexadecimal digits
};

// The last such line in a run's standard error; none when there is none.
std::optional<ScheduleSummary> find_schedule_summary(std::string_view err);

}  // namespace explore
