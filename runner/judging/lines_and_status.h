// The judgement shared by the programs whose passing run is a fixed list of
// lines and a fixed status, with nothing on standard error.
#pragma once

#include <vector>

#include "child_process.h"
#include "expected_lines.h"
#include "verdict.h"

namespace loomcheck {

namespace support = loomkit::support;

// PASS when the run ended by itself with exactly `lines`, `status` and a
// clean standard error; otherwise the first thing that differed (the first
// line, then the status, then standard error).
Judgement judge_lines_and_status(const support::ChildResult& r,
                                 const std::vector<LineRule>& lines, int status);

}  // namespace loomcheck
