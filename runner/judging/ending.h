// How a run ended, before anything it printed is looked at: a program that
// could not start, fell silent, outlived its limit, was killed by a signal
// or was stopped by the runtime's deadlock detector gets its verdict here.
#pragma once

#include <optional>

#include "child_process.h"
#include "verdict.h"

namespace loomcheck {

namespace support = loomkit::support;

// The status with which loomkit ends a process in which no thread can ever
// run again (after its report on standard error).
inline constexpr int deadlock_exit_status = 70;

// A verdict when the ending alone decides; none when the program ended by
// itself with an exit status and its output is to be judged.
std::optional<Judgement> judge_ending(const support::ChildResult& r);

// "exit status 1" or, for a status that a program returned as -1, "exit
// status 255 (-1)".
std::string status_text(int status);

}  // namespace loomcheck
