// Micro-benchmarks of many threads, built into bench_micro_loomkit and
// bench_micro_native beside micro.cpp (whose header comment holds for these
// too), with the floors they are measured against:
//
//   round_robin/N          N threads and the initial one yield in turn (per yield)
//   fiber_round_robin/N    the same among N fibers of a fiber library (Boost.Fiber)
//                          on the one kernel thread: what a user-level switch
//                          costs with nothing of a threads library around it
//   timed_wakeups/N        N threads sleep to staggered deadlines, one due every
//                          100 us (each thread's every N x 100 us): processor time
//                          of the whole process per wake-up
//   timed_wakeups_floor    one thread sleeping to the same deadlines, one after
//                          another; in bench_micro_native, one kernel thread
//   sem_handoff            two threads hand a turn back and forth through two
//                          semaphores (per handoff)
//   create_detached_exit   batches of 256 detached threads that end through
//                          pthread_exit, created and waited for until all have
//                          ended (per thread: its creation, run and end)
//
// A case the backend cannot set up (the host's threads library stops at the
// process limit, far below 100000 threads) is skipped with the error.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef LOOMKIT_BENCH_FIBERS
#include <boost/fiber/all.hpp>
#endif

namespace {

void set_ops(benchmark::State& state, double ops_per_iter) { state.counters["ops_per_iter"] = ops_per_iter; }

// Starts n threads running `routine`; false (the case skipped, and those
// made so far told to stop by `stop` and joined) when one cannot be made.
bool start_threads(benchmark::State& state, std::vector<pthread_t>& threads, long n, void* (*routine)(void*),
                   void (*stop)(std::vector<pthread_t>&)) {
  threads.clear();
  threads.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    pthread_t t;
    if (int e = pthread_create(&t, nullptr, routine, reinterpret_cast<void*>(i))) {
      stop(threads);
      state.SkipWithError((std::string("pthread_create of thread ") + std::to_string(i) + ": " +
                           std::strerror(e)).c_str());
      return false;
    }
    threads.push_back(t);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Round robin among many ready threads.

std::atomic<bool> round_stop{false};

void* yield_in_turn(void*) {
  while (!round_stop.load(std::memory_order_relaxed)) sched_yield();
  return nullptr;
}

void stop_round(std::vector<pthread_t>& threads) {
  round_stop.store(true, std::memory_order_relaxed);
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

// Each pass is one yield of the initial thread's, in which every other
// thread yields once: N + 1 yields.
void round_robin(benchmark::State& state) {
  const long n = state.range(0);
  round_stop.store(false, std::memory_order_relaxed);
  std::vector<pthread_t> threads;
  if (!start_threads(state, threads, n, yield_in_turn, stop_round)) return;
  for (int i = 0; i < 3; ++i) sched_yield();  // every thread has run (and has its stack)
  for (auto _ : state) sched_yield();
  stop_round(threads);
  set_ops(state, static_cast<double>(n + 1));
}

#ifdef LOOMKIT_BENCH_FIBERS
void fiber_round_robin(benchmark::State& state) {
  const long n = state.range(0);
  bool stop = false;
  std::vector<boost::fibers::fiber> fibers;
  fibers.reserve(static_cast<std::size_t>(n));
  // Stacks as small as the threads' (256 KiB) would take the same memory;
  // the fiber library's default is a fixed-size stack allocator.
  for (long i = 0; i < n; ++i)
    fibers.emplace_back([&stop] {
      while (!stop) boost::this_fiber::yield();
    });
  for (int i = 0; i < 3; ++i) boost::this_fiber::yield();
  for (auto _ : state) boost::this_fiber::yield();
  stop = true;
  for (auto& f : fibers) f.join();
  set_ops(state, static_cast<double>(n + 1));
}
#endif

// ---------------------------------------------------------------------------
// Timed wake-ups.

constexpr std::int64_t wakeup_interval_ns = 100'000;

std::int64_t now_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

timespec as_timespec(std::int64_t ns) { return {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000}; }

struct Sleepers {
  std::int64_t start = 0;  // thread i first wakes at start + i x interval
  long count = 0;
  std::atomic<std::int64_t> wakeups{0};
} sleepers;

void* sleep_to_deadlines(void* arg) {
  const auto i = reinterpret_cast<std::intptr_t>(arg);
  const std::int64_t period = sleepers.count * wakeup_interval_ns;
  for (std::int64_t deadline = sleepers.start + i * wakeup_interval_ns;; deadline += period) {
    timespec ts = as_timespec(deadline);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);  // a cancellation point: how it ends
    sleepers.wakeups.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

void cancel_sleepers(std::vector<pthread_t>& threads) {
  for (pthread_t t : threads) pthread_cancel(t);
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

// Each pass is 20 ms of the initial thread's sleep; its time is the
// process's processor time over the pass (manual time), and the figure is
// that per wake-up counted by the sleepers.
constexpr std::int64_t wakeup_pass_ns = 20'000'000;

void timed_wakeups(benchmark::State& state) {
  const long n = state.range(0);
  sleepers.count = n;
  sleepers.wakeups.store(0, std::memory_order_relaxed);
  // Room to make every thread before the first deadline.
  sleepers.start = now_ns(CLOCK_MONOTONIC) + 100'000'000 + n * 20'000;
  std::vector<pthread_t> threads;
  if (!start_threads(state, threads, n, sleep_to_deadlines, cancel_sleepers)) return;
  timespec first = as_timespec(sleepers.start + 10 * wakeup_interval_ns);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &first, nullptr);
  std::int64_t counted = 0;
  for (auto _ : state) {
    std::int64_t w0 = sleepers.wakeups.load(std::memory_order_relaxed), cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    timespec pass = as_timespec(wakeup_pass_ns);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pass, nullptr);
    std::int64_t cpu1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    counted += sleepers.wakeups.load(std::memory_order_relaxed) - w0;
    state.SetIterationTime(static_cast<double>(cpu1 - cpu0) * 1e-9);
  }
  cancel_sleepers(threads);
  set_ops(state, static_cast<double>(counted) / static_cast<double>(state.iterations()));
}

// One thread alone sleeps to every deadline the sleepers would, in order: a
// wake-up every interval, as with any number of sleepers.
void timed_wakeups_floor(benchmark::State& state) {
  std::int64_t deadline = now_ns(CLOCK_MONOTONIC) + wakeup_interval_ns, counted = 0;
  for (auto _ : state) {
    std::int64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), end = now_ns(CLOCK_MONOTONIC) + wakeup_pass_ns;
    while (deadline < end) {
      timespec ts = as_timespec(deadline);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      deadline += wakeup_interval_ns;
      ++counted;
    }
    state.SetIterationTime(static_cast<double>(now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0) * 1e-9);
  }
  set_ops(state, static_cast<double>(counted) / static_cast<double>(state.iterations()));
}

// ---------------------------------------------------------------------------
// A turn handed back and forth through two semaphores.

struct SemPingPong {
  sem_t ping, pong;
  bool stop = false;
} sems;

void* sem_partner(void*) {
  for (;;) {
    sem_wait(&sems.ping);
    if (sems.stop) return nullptr;
    sem_post(&sems.pong);
  }
}

void sem_handoff(benchmark::State& state) {
  sem_init(&sems.ping, 0, 0);
  sem_init(&sems.pong, 0, 0);
  sems.stop = false;
  pthread_t partner;
  if (pthread_create(&partner, nullptr, sem_partner, nullptr) != 0) {
    state.SkipWithError("pthread_create");
    return;
  }
  for (auto _ : state) {
    sem_post(&sems.ping);
    sem_wait(&sems.pong);
  }
  sems.stop = true;
  sem_post(&sems.ping);
  pthread_join(partner, nullptr);
  sem_destroy(&sems.ping);
  sem_destroy(&sems.pong);
  set_ops(state, 2);
}

// ---------------------------------------------------------------------------
// Threads nobody joins.

std::atomic<long> detached_ended{0};

void* count_and_exit(void*) {
  detached_ended.fetch_add(1, std::memory_order_release);
  pthread_exit(nullptr);
}

constexpr int detached_batch = 256;

void create_detached_exit(benchmark::State& state) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  detached_ended.store(0, std::memory_order_relaxed);
  long made = 0;
  for (auto _ : state) {
    for (int i = 0; i < detached_batch; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, count_and_exit, nullptr) != 0) {
        state.SkipWithError("pthread_create");
        return;
      }
    }
    made += detached_batch;
    while (detached_ended.load(std::memory_order_acquire) < made) sched_yield();
  }
  pthread_attr_destroy(&attr);
  set_ops(state, detached_batch);
}

}  // namespace

BENCHMARK(round_robin)->Arg(10000)->Arg(100000)->MeasureProcessCPUTime()->UseRealTime();
#ifdef LOOMKIT_BENCH_FIBERS
BENCHMARK(fiber_round_robin)->Arg(10000)->Arg(100000)->MeasureProcessCPUTime()->UseRealTime();
#endif
BENCHMARK(timed_wakeups)->Arg(10000)->Arg(100000)->MeasureProcessCPUTime()->UseManualTime();
BENCHMARK(timed_wakeups_floor)->MeasureProcessCPUTime()->UseManualTime();
BENCHMARK(sem_handoff)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(create_detached_exit)->MeasureProcessCPUTime()->UseRealTime();
