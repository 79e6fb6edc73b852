/*
 * Picks programs from the options, runs each as a child process and gathers the judged attempts
 * into one SuiteResult. run_suite first lays out one ProgramResult per chosen program, then runs
 * the tests side by side, then the benchmarks one after another, and settles the verdicts last.
 * Both phases go through run_parallel, which keeps progress ticking on the calling thread, and
 * run_program, which makes one Attempt. Workers write only to a slot of their own; the calling
 * thread moves attempts into the results once the workers have been joined.
 */
#include "suite_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "process_info.h"
#include "judging/ending.h"

namespace loomcheck {

namespace {

using Clock = std::chrono::steady_clock;

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The limits are added to the ending and do not replace it: a child killed at its time limit reads
// "killed by signal 9 (time limit)".
std::string ending_text(const support::ChildResult& r) {
  if (r.start_failed) return "not started";
  std::string s = r.exited ? status_text(r.exit_status) : "killed by signal " + std::to_string(r.signal);
  if (r.timed_out) s += " (time limit)";
  if (r.went_silent) s += " (silence limit)";
  return s;
}

// Runs task(0..n-1) on at most `jobs` threads (all at once when 0), calling
// tick() every 250 ms until every task is done.
template <typename Task>
void run_parallel(std::size_t n, int jobs, Task task, Progress& progress) {
  if (n == 0) return;
  // Never more threads than tasks: 3 tasks with jobs at 8 give 3 workers, and 12 tasks with jobs
  // at 4 give 4.
  std::size_t workers = jobs <= 0 ? n : std::min(n, static_cast<std::size_t>(jobs));
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;
  std::mutex m;
  std::condition_variable all_done;
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      // fetch_add hands each index to one worker only; a worker ends when the index it draws is n
      // or more.
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        task(i);
        std::lock_guard<std::mutex> g(m);
        // Counted under m, so the waiting thread cannot read the old count and then miss the
        // notification.
        if (++finished == n) all_done.notify_one();
      }
    });
  {
    std::unique_lock<std::mutex> g(m);
    while (!all_done.wait_for(g, std::chrono::milliseconds(250), [&] { return finished == n; })) {
      // m is released during tick(), so a slow redraw does not hold up workers that are recording
      // a finished task.
      g.unlock();
      progress.tick();
      g.lock();
    }
  }
  // The threads use this function's locals by reference, so they must end before it returns.
  for (auto& t : threads) t.join();
}

}  // namespace

std::string excerpt(const std::string& text, std::size_t keep) {
  // With keep at 4096, up to 8192 bytes pass whole; 10000 bytes keep the first and last 4096 and
  // report 1808 left out.
  if (text.size() <= 2 * keep) return text;
  return text.substr(0, keep) + "\n[... " + std::to_string(text.size() - 2 * keep) +
         " bytes left out ...]\n" + text.substr(text.size() - keep);
}

std::vector<const Program*> selected_programs(const Options& o) {
  std::vector<const Program*> chosen;
  for (const auto& p : suite_programs()) {
    // An empty only list selects everything. skip is applied as well, so a name in both lists is
    // left out.
    if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), p.name) == o.only.end())
      continue;
    if (std::find(o.skip.begin(), o.skip.end(), p.name) != o.skip.end()) continue;
    chosen.push_back(&p);
  }
  return chosen;
}

std::string find_suite_dir(const Options& o, const std::string& executable_dir,
                           const std::string& built_in) {
  auto canonical = [](const std::string& dir) {
    // realpath allocates the result when given a null buffer, hence the free. If it fails, the
    // path is used as it was given.
    char* real = ::realpath(dir.c_str(), nullptr);
    std::string path = real ? real : dir;
    std::free(real);
    return path;
  };
  if (o.suite_dir) return is_directory(*o.suite_dir + "/" + o.backend) ? canonical(*o.suite_dir) : "";
  // Beside the executable in a build tree, then in an installed tree, then
  // the build this runner came from.
  for (const std::string& dir :
       {executable_dir + "/../suite", executable_dir + "/../libexec/loomkit", built_in})
    if (!dir.empty() && is_directory(dir + "/" + o.backend)) return canonical(dir);
  return "";
}

Attempt run_program(const Program& p, const std::string& backend, const std::string& suite_dir,
                    const Options& o) {
  Attempt a;
  a.backend = backend;
  std::vector<std::string> argv = {suite_dir + "/" + backend + "/" + p.name};
  argv.insert(argv.end(), p.args.begin(), p.args.end());
  // Tested before the child is set up, so a missing program becomes a failed attempt that names
  // its path, and its judge is not called.
  if (!is_executable(argv[0])) {
    a.judgement = {Verdict::fail, "not built: no program " + argv[0], std::nullopt};
    a.ending = "not started";
    return a;
  }

  support::ChildSpec spec;
  spec.argv = argv;
  spec.env = o.env;
  // The user's entries win: a program's own setting is added only if o.env has no entry of that
  // name. Other backends do not get these settings.
  if (backend == "loomkit")
    for (const auto& kv : p.loomkit_env)
      if (std::none_of(o.env.begin(), o.env.end(),
                       [&](const auto& e) { return e.first == kv.first; }))
        spec.env.push_back(kv);
  spec.time_limit = p.time_limit;
  spec.silence_limit = p.silence_limit;
  spec.cpus = o.cpus;
  // C programs flush at each newline on a terminal but hold back whole blocks on a pipe, which the
  // silence limit could mistake for silence.
  spec.stdout_terminal = true;

  support::ChildResult r = support::run_child(spec);
  a.judgement = p.judge(JudgeInput{argv, r});
  a.time = r.elapsed;
  a.ending = ending_text(r);
  a.out_excerpt = excerpt(r.out);
  a.err_excerpt = excerpt(r.err);
  return a;
}

SuiteResult run_suite(const Options& o, const std::string& suite_dir, Progress& progress) {
  SuiteResult s;
  s.backend = o.backend;
  s.suite_dir = suite_dir;
  s.cpus = o.cpus;
  s.env = o.env;
  s.repeat = o.repeat;
  s.bench_runs = o.bench_runs;
  s.host = describe_host();
  s.started_at = local_time_now();
  const auto t0 = Clock::now();

  auto chosen = selected_programs(o);
  for (const Program* p : chosen) {
    ProgramResult r;
    r.program = p;
    r.backend = o.backend;
    r.argv = {suite_dir + "/" + o.backend + "/" + p->name};
    r.argv.insert(r.argv.end(), p->args.begin(), p->args.end());
    s.programs.push_back(std::move(r));
  }

  // The tests, longest first so that the short ones fill in beside them.
  std::vector<ProgramResult*> tests;
  // These pointers go into s.programs, which must not grow from here on.
  for (auto& r : s.programs)
    if (r.program->kind == ProgramKind::test) tests.push_back(&r);
  // Only the pointers are sorted, so the results keep the suite's order; tests with equal expected
  // times keep it too.
  std::stable_sort(tests.begin(), tests.end(), [](const ProgramResult* a, const ProgramResult* b) {
    return a->program->expected > b->program->expected;
  });
  std::mutex lock;
  for (int round = 0; round < o.repeat; ++round) {
    // Sized before the threads start, so each worker fills its own element without a lock;
    // attempts[i] belongs to tests[i].
    std::vector<Attempt> attempts(tests.size());
    run_parallel(
        tests.size(), o.jobs,
        [&](std::size_t i) {
          const Program& p = *tests[i]->program;
          progress.started(p, o.backend);
          attempts[i] = run_program(p, o.backend, suite_dir, o);
          progress.finished(p, o.backend, attempts[i]);
        },
        progress);
    std::lock_guard<std::mutex> g(lock);
    for (std::size_t i = 0; i < tests.size(); ++i)
      tests[i]->attempts.push_back(std::move(attempts[i]));
  }

  // The benchmarks, alone.
  std::vector<std::string> backends = {o.backend};
  if (o.compare) backends = {"loomkit", "native"};
  for (auto& r : s.programs) {
    if (r.program->kind != ProgramKind::benchmark) continue;
    Comparison c;
    c.program = r.program->name;
    // Backends alternate within each run (loomkit, native, loomkit, native), so a slow drift of
    // the machine's speed touches both sides.
    for (int run = 0; run < o.bench_runs; ++run)
      for (const auto& backend : backends) {
        Attempt a;
        // A single task on a single worker: the benchmark still runs alone, while this thread is
        // free to tick.
        run_parallel(
            1, 1,
            [&](std::size_t) {
              progress.started(*r.program, backend);
              a = run_program(*r.program, backend, suite_dir, o);
              progress.finished(*r.program, backend, a);
            },
            progress);
        // Only the chosen backend's runs count towards the program's own result. This copy comes
        // first because the next statement moves a away.
        if (backend == o.backend) r.attempts.push_back(a);
        (backend == "loomkit" ? c.loomkit : c.native).push_back(std::move(a));
      }
    if (o.compare) {
      auto settle = [](const std::vector<Attempt>& runs, bool& ok, double& ns,
                       std::string& reason) {
        auto bad = std::find_if(runs.begin(), runs.end(), [](const Attempt& t) {
          return t.judgement.verdict != Verdict::measured;
        });
        // One run that was not measured spoils the whole side, and the first such run gives the
        // reason. figure is read only when every run was measured.
        ok = bad == runs.end();
        if (ok)
          ns = runs[median_attempt(runs)].judgement.figure->ns_per_op;
        else
          reason = std::string(verdict_name(bad->judgement.verdict)) + ": " + bad->judgement.reason;
      };
      settle(c.loomkit, c.loomkit_ok, c.loomkit_ns, c.loomkit_reason);
      settle(c.native, c.native_ok, c.native_ns, c.native_reason);
      s.comparisons.push_back(std::move(c));
    }
  }

  for (auto& r : s.programs) settle_verdict(r);
  s.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  progress.done();
  return s;
}

}  // namespace loomcheck
