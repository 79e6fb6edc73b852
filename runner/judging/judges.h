// One judge per program of the suite: from the command line it was run with
// and what it did, the verdict and its one-line reason.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "verdict.h"

namespace loomcheck {

namespace support = loomkit::support;

struct JudgeInput {
  const std::vector<std::string>& argv;  // argv[0] is the path it ran as
  const support::ChildResult& result;    // standard output captured on a terminal
};

using Judge = Judgement (*)(const JudgeInput&);

Judgement judge_lockcheck(const JudgeInput&);
Judgement judge_deadlinecheck(const JudgeInput&);
Judgement judge_reapcheck(const JudgeInput&);
Judgement judge_spawncheck(const JudgeInput&);
Judgement judge_relaycheck(const JudgeInput&);
Judgement judge_dozecheck(const JudgeInput&);
Judgement judge_slicecheck(const JudgeInput&);
Judgement judge_mathslicecheck(const JudgeInput&);
Judgement judge_cedetimer(const JudgeInput&);
Judgement judge_locktimer(const JudgeInput&);
Judgement judge_calltimer(const JudgeInput&);
Judgement judge_spawntimer(const JudgeInput&);

}  // namespace loomcheck
