// Running the program under many schedules, at most J at once, and keeping
// what each run showed. A failing run's schedule log is kept and its replay
// tried at once, so that the command handed back is known to reproduce it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "program_launch.h"
#include "replay_command.h"
#include "run_judgement.h"

namespace explore {

struct RunRecord {
  long index = 0;  // from 0
  std::uint64_t seed = 0;
  std::string schedule;  // the value of LOOMKIT_SCHEDULE
  RunJudgement result;
  std::chrono::milliseconds time{0};
};

struct Failure {
  RunRecord run;
  std::string out_tail, err_tail;  // the last lines of what it wrote
  std::string log_file;            // the schedule's log, when one replays it
  bool rerecorded = false;         // the run's own did not replay; this one was recorded again
  // What was found to fail the same way again: the log replayed, else the
  // seeded schedule run again; none when neither did.
  std::optional<Replay> replay;
  bool replay_checked = false;  // false: past the first ten failures, handed back unchecked
  std::string replay_ending;    // how the replay ended when it did not reproduce
};

struct Exploration {
  Options options;
  Launch launch;
  std::string started_at;
  std::chrono::milliseconds elapsed{0};
  // pct: the points counted in a first run, passed on as LOOMKIT_SCHEDULE_POINTS.
  std::optional<std::uint64_t> points_counted;
  std::uint64_t first_seed = 0;
  int jobs = 1;
  std::vector<RunRecord> runs;  // every run that was judged, by run
  // By run: every failure under --all, else the first (the runs under way
  // when it was found may have failed too: they are in `runs`).
  std::vector<Failure> failures;
  bool stopped_early = false;  // stopped at the first failure before N runs
  std::size_t failed() const;
  double runs_per_second() const;
};

// Told of every run as it ends (from the threads that run them, one at a
// time) and ticked every quarter of a second from the calling thread.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void counting() {}
  virtual void finished(const RunRecord& r, std::size_t done, std::size_t failed) = 0;
  virtual void tick() {}
  virtual void done() {}
};

// The runs (the caller has checked the options, found the program and
// chosen the first seed).
Exploration explore_program(const Options& o, const Launch& launch, const std::string& log_dir,
                            Progress& progress);

// The last `lines` lines of the text.
std::string tail_lines(const std::string& text, std::size_t lines);

}  // namespace explore
