// The report printed when no thread can ever run again.
#pragma once

namespace loomkit {

inline constexpr int deadlock_status = 70;

// Names each blocked thread and what it waits for on standard error, then
// ends the process with deadlock_status.
[[noreturn]] void report_deadlock();

}  // namespace loomkit
