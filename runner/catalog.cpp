#include "catalog.h"

namespace loomcheck {

using namespace std::chrono_literals;

// Time limits leave a wide margin over the expected duration: a loaded host
// slows the programs down, and a limit that is too tight turns a slow pass
// into a TIMEOUT. slicecheck passes in well under a second when preempted;
// silence after its START line is the sign that it never will be.
const std::vector<Program>& suite_programs() {
  static const std::vector<Program> programs = {
      {"lockcheck", ProgramKind::test, {}, 100ms, 10s, {}, {}, judge_lockcheck},
      {"deadlinecheck", ProgramKind::test, {}, 6s, 15s, {}, {}, judge_deadlinecheck},
      {"reapcheck", ProgramKind::test, {}, 100ms, 10s, {}, {}, judge_reapcheck},
      {"spawncheck", ProgramKind::test, {}, 100ms, 10s, {}, {}, judge_spawncheck},
      {"relaycheck", ProgramKind::test, {}, 10s, 25s, {}, {}, judge_relaycheck},
      {"dozecheck", ProgramKind::test, {}, 20s, 40s, {}, {}, judge_dozecheck},
      {"slicecheck", ProgramKind::test, {}, 100ms, 20s, 5s, {}, judge_slicecheck},
      {"mathslicecheck", ProgramKind::test, {}, 1s, 30s, {}, {{"LOOMKIT_STATS", "1"}},
       judge_mathslicecheck},
      {"cedetimer", ProgramKind::benchmark, {}, 1s, 60s, {}, {}, judge_cedetimer},
      {"locktimer", ProgramKind::benchmark, {}, 100ms, 60s, {}, {}, judge_locktimer},
      {"calltimer", ProgramKind::benchmark, {}, 1s, 60s, {}, {}, judge_calltimer},
      {"spawntimer", ProgramKind::benchmark, {}, 1s, 60s, {}, {}, judge_spawntimer},
  };
  return programs;
}

const Program* find_program(const std::string& name) {
  for (const auto& p : suite_programs())
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace loomcheck
