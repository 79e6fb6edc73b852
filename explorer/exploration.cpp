#include "exploration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "host_info.h"
#include "process_info.h"
#include "schedule_choice.h"

namespace explore {

namespace {

using Clock = std::chrono::steady_clock;
using loomkit::support::ChildResult;
using loomkit::support::ChildSpec;

// What a run's environment says beyond the launch's.
ChildResult run_once(const Options& o, const Launch& launch,
                     std::vector<std::pair<std::string, std::string>> env) {
  ChildSpec spec;
  spec.argv = launch.argv;
  spec.env = launch.env;
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  // The explorer owns these: none is inherited.
  for (const char* name : {"LOOMKIT_SCHEDULE", "LOOMKIT_SCHEDULE_LOG", "LOOMKIT_SCHEDULE_POINTS"}) {
    bool given = false;
    for (const auto& e : env) given |= e.first == name;
    if (!given) spec.unset_env.emplace_back(name);
  }
  spec.time_limit = o.time_limit;
  return loomkit::support::run_child(spec);
}

std::string log_name(const std::string& schedule) {
  std::string s;
  for (char c : schedule) s += c == ':' ? '-' : c;
  return s + ".log";
}

constexpr std::size_t checked_replays = 10;

// Runs the program once more under `replay`; true when it failed as the run did.
bool reproduces(const Options& o, const Launch& launch, const Replay& replay, Failure& f) {
  auto env = replay.env;
  env.emplace_back("LOOMKIT_SCHEDULE", replay.schedule);
  RunJudgement again = judge_run(run_once(o, launch, env));
  if (!same_failure(f.run.result, again))
    f.replay_ending = again.passed() ? "passed" : again.judgement.reason;
  return same_failure(f.run.result, again);
}

// A log with something in it (a run killed at the time limit leaves an empty one).
bool readable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 && ::access(path.c_str(), R_OK) == 0;
}

// The run's own log first; else the schedule recorded again, its log
// replayed; else the seeded schedule alone.
void check_replay(const Options& o, const Launch& launch,
                  const std::vector<std::pair<std::string, std::string>>& common,
                  const std::string& log_dir, Failure& f) {
  if (readable(f.log_file) && reproduces(o, launch, {"replay:" + f.log_file, {}}, f)) {
    f.replay = Replay{"replay:" + f.log_file, {}};
    return;
  }
  ::unlink(f.log_file.c_str());
  f.log_file.clear();
  const Replay seeded{f.run.schedule, common};
  const std::string again = log_dir + "/" + log_name(f.run.schedule) + ".again";
  auto env = common;
  env.emplace_back("LOOMKIT_SCHEDULE", f.run.schedule);
  env.emplace_back("LOOMKIT_SCHEDULE_LOG", again);
  if (!same_failure(f.run.result, judge_run(run_once(o, launch, env)))) {
    ::unlink(again.c_str());
    // Perhaps this once: the seed alone settles it.
    if (reproduces(o, launch, seeded, f)) f.replay = seeded;
    return;
  }
  if (readable(again) && reproduces(o, launch, {"replay:" + again, {}}, f)) {
    f.log_file = again;
    f.rerecorded = true;
    f.replay = Replay{"replay:" + again, {}};
    return;
  }
  ::unlink(again.c_str());
  f.replay = seeded;  // it just failed the same way again
}

std::optional<std::uint64_t> count_points(const Options& o, const Launch& launch,
                                          std::uint64_t seed) {
  ChildResult r =
      run_once(o, launch, {{"LOOMKIT_SCHEDULE", schedule_setting(Strategy::pct, seed, o.depth)}});
  auto summary = find_schedule_summary(r.err);
  if (!summary || summary->points == 0) return std::nullopt;
  return summary->points;
}

}  // namespace

std::size_t Exploration::failed() const {
  return static_cast<std::size_t>(
      std::count_if(runs.begin(), runs.end(), [](const RunRecord& r) { return !r.result.passed(); }));
}

double Exploration::runs_per_second() const {
  double s = std::chrono::duration<double>(elapsed).count();
  return s > 0 ? static_cast<double>(runs.size()) / s : 0;
}

std::string tail_lines(const std::string& text, std::size_t lines) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = end;
  for (std::size_t n = 0; start > 0; --start)
    if (text[start - 1] == '\n' && ++n == lines) break;
  return text.substr(start, end - start);
}

Exploration explore_program(const Options& o, const Launch& launch, const std::string& log_dir,
                            Progress& progress) {
  Exploration e;
  e.options = o;
  e.launch = launch;
  e.started_at = loomcheck::local_time_now();
  e.first_seed = o.seed.value_or(0);
  const int usable = loomcheck::describe_host().cores_usable;
  e.jobs = o.jobs > 0 ? o.jobs : std::max(usable, 1);
  if (static_cast<long>(e.jobs) > o.runs) e.jobs = static_cast<int>(o.runs);
  std::vector<std::pair<std::string, std::string>> common;
  if (o.strategy == Strategy::pct) {
    progress.counting();
    e.points_counted = count_points(o, launch, e.first_seed);
    if (e.points_counted)
      common.emplace_back("LOOMKIT_SCHEDULE_POINTS", std::to_string(*e.points_counted));
  }

  const auto start = Clock::now();
  std::atomic<long> next{0};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable all_done;
  int running = e.jobs;
  std::vector<std::thread> workers;
  for (int w = 0; w < e.jobs; ++w)
    workers.emplace_back([&] {
      for (long i; !stop.load() && (i = next.fetch_add(1)) < o.runs;) {
        RunRecord rec;
        rec.index = i;
        rec.seed = seed_of_run(e.first_seed, i);
        rec.schedule = schedule_setting(o.strategy, rec.seed, o.depth);
        const std::string log = log_dir + "/" + log_name(rec.schedule);
        auto env = common;
        env.emplace_back("LOOMKIT_SCHEDULE", rec.schedule);
        env.emplace_back("LOOMKIT_SCHEDULE_LOG", log);
        ChildResult r = run_once(o, launch, env);
        rec.result = judge_run(r);
        rec.time = r.elapsed;
        std::lock_guard<std::mutex> g(m);
        if (rec.result.passed()) {
          ::unlink(log.c_str());
        } else {
          Failure f;
          f.run = rec;
          f.out_tail = tail_lines(r.out, 20);
          f.err_tail = tail_lines(r.err, 20);
          f.log_file = log;
          e.failures.push_back(std::move(f));
          // No new run; those under way end as they would (a kill would
          // leave them unjudged), so that every run before the last one
          // started is judged and the first failure is the same for any J.
          if (!o.all) stop = true;
        }
        e.runs.push_back(rec);
        progress.finished(rec, e.runs.size(), e.failures.size());
      }
      std::lock_guard<std::mutex> g(m);
      if (--running == 0) all_done.notify_one();
    });
  {
    std::unique_lock<std::mutex> g(m);
    while (!all_done.wait_for(g, std::chrono::milliseconds(250), [&] { return running == 0; })) {
      g.unlock();
      progress.tick();
      g.lock();
    }
  }
  for (auto& t : workers) t.join();
  e.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  e.stopped_early = stop.load() && static_cast<long>(e.runs.size()) < o.runs;
  progress.done();
  std::sort(e.runs.begin(), e.runs.end(),
            [](const RunRecord& a, const RunRecord& b) { return a.index < b.index; });
  std::sort(e.failures.begin(), e.failures.end(),
            [](const Failure& a, const Failure& b) { return a.run.index < b.run.index; });
  if (!o.all && e.failures.size() > 1) {
    for (std::size_t i = 1; i < e.failures.size(); ++i) ::unlink(e.failures[i].log_file.c_str());
    e.failures.resize(1);
  }

  // Each check may take two or three runs of up to the time limit: under
  // --all only the first few are checked, the others handed back as found.
  for (std::size_t i = 0; i < e.failures.size(); ++i) {
    Failure& f = e.failures[i];
    if (i < checked_replays) {
      check_replay(o, launch, common, log_dir, f);
      f.replay_checked = true;
    } else if (readable(f.log_file)) {
      f.replay = Replay{"replay:" + f.log_file, {}};
    } else {
      f.log_file.clear();
      f.replay = Replay{f.run.schedule, common};
    }
  }
  return e;
}

}  // namespace explore
