// Preemption under a very short quantum (this binary runs with
// LOOMKIT_QUANTUM_US=100): every thread keeps its registers, vector and
// floating-point state, rounding mode and errno; libc stays consistent;
// SCHED_FIFO threads are not time-sliced, SCHED_RR ones are, and a higher
// thread takes the processor from a lower one.
#include "loomkit.h"

#include <fenv.h>
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sched_helpers.h"
#include "base/stats.h"

namespace {

std::uint64_t preemptions() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s.preemptions;
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr int rounding_modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

// Long floating-point work whose result depends on every operation and on
// the rounding mode: scalar doubles, long doubles (x87) and a vectorisable
// loop over floats.
struct Result {
  double scalar;
  long double extended;
  float vector[64];
};

Result compute(int mode, int rounds) {
  fesetround(mode);
  Result r{};
  volatile double seed = 1.0 / 3.0;
  double x = seed;
  long double e = seed;
  float v[64];
  for (int i = 0; i < 64; ++i) v[i] = float(i) / 7.0f;
  for (int k = 0; k < rounds; ++k) {
    x = x * 1.0000001 + std::sin(x) / 3.0;
    e = e * 1.0000001L + 1.0L / (e + 3.0L);
    for (int i = 0; i < 64; ++i) v[i] = v[i] * 0.999f + 0.1f / (v[i] + 1.0f);
  }
  r.scalar = x;
  r.extended = e;
  std::memcpy(r.vector, v, sizeof v);
  fesetround(FE_TONEAREST);
  return r;
}

Result expected[4];
constexpr int rounds = 400'000;

void* compute_thread(void* arg) {
  int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  Result r = compute(rounding_modes[i % 4], rounds);
  bool same = std::memcmp(&r.scalar, &expected[i % 4].scalar, sizeof r.scalar) == 0 &&
              std::memcmp(&r.extended, &expected[i % 4].extended, 10) == 0 &&
              std::memcmp(r.vector, expected[i % 4].vector, sizeof r.vector) == 0;
  return reinterpret_cast<void*>(same ? 1 : 2);
}

TEST(Preemption, FloatingPointAndVectorStateAndRoundingModeSurvive) {
  // Single-threaded reference first, with nothing else ready (no ticks).
  for (int i = 0; i < 4; ++i) expected[i] = compute(rounding_modes[i], rounds);
  auto before = preemptions();
  pthread_t t[8];
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, compute_thread, reinterpret_cast<void*>(intptr_t{i})), 0);
  for (int i = 0; i < 8; ++i) {
    void* r;
    ASSERT_EQ(pthread_join(t[i], &r), 0);
    EXPECT_EQ(r, reinterpret_cast<void*>(1)) << "thread " << i << " (rounding mode " << i % 4
                                             << ") lost its floating-point state";
  }
  EXPECT_GT(preemptions() - before, 20u) << "the threads were hardly ever preempted";
}

void* spin_with_errno(void* arg) {
  int mine = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  errno = mine;
  auto start = preemptions();
  double until = now_s() + 0.2;
  while (now_s() < until) {
    for (int k = 0; k < 1000; ++k) asm volatile("");
    if (errno != mine) return reinterpret_cast<void*>(2);
  }
  if (preemptions() == start) return reinterpret_cast<void*>(3);
  // Resumed after a preemption: the tick signal must not be left blocked.
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    if (sigismember(&blocked, s)) return reinterpret_cast<void*>(4);
  return reinterpret_cast<void*>(1);
}

TEST(Preemption, ErrnoAndTheSignalMaskSurvive) {
  pthread_t t[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, spin_with_errno, reinterpret_cast<void*>(intptr_t{200 + i})), 0);
  for (auto h : t) {
    void* r;
    ASSERT_EQ(pthread_join(h, &r), 0);
    EXPECT_EQ(r, reinterpret_cast<void*>(1)) << "2: errno changed, 3: never preempted, 4: tick signal blocked";
  }
}

// Flags another thread flips: atomics, so that no compiler keeps them in a
// register across the loop.
std::atomic<bool> stop_hammering;

void* hammer_libc(void* arg) {
  unsigned seed = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  FILE* sink = std::fopen("/dev/null", "w");
  long rounds_done = 0;
  while (!stop_hammering) {
    std::size_t n = 1 + rand_r(&seed) % 4000;
    auto p = static_cast<unsigned char*>(std::malloc(n));
    if (!p) return reinterpret_cast<void*>(2);
    std::memset(p, static_cast<int>(seed & 0xff), n);
    char text[64];
    int len = std::snprintf(text, sizeof text, "%u:%zu:%.3f", seed, n, double(n) / 7.0);
    char again[64];
    std::snprintf(again, sizeof again, "%u:%zu:%.3f", seed, n, double(n) / 7.0);
    if (len <= 0 || std::strcmp(text, again) != 0) return reinterpret_cast<void*>(3);
    std::fprintf(sink, "%s\n", text);
    std::printf("%s", "");
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != static_cast<unsigned char>(seed & 0xff)) return reinterpret_cast<void*>(4);
    std::free(p);
    ++rounds_done;
  }
  std::fclose(sink);
  return rounds_done > 0 ? reinterpret_cast<void*>(1) : reinterpret_cast<void*>(5);
}

TEST(Preemption, ThreadsHammeringLibcStayConsistent) {
  stop_hammering = false;
  auto before = preemptions();
  pthread_t t[6];
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, hammer_libc, reinterpret_cast<void*>(uintptr_t(i + 1))), 0);
  usleep(2'000'000);
  stop_hammering = true;
  for (auto h : t) {
    void* r;
    ASSERT_EQ(pthread_join(h, &r), 0);
    EXPECT_EQ(r, reinterpret_cast<void*>(1)) << "2: malloc failed, 3: snprintf, 4: heap corrupted";
  }
  EXPECT_GT(preemptions() - before, 50u);
}

std::atomic<long> progress;
std::atomic<bool> stop_counting;

void* count_up(void*) {
  while (!stop_counting.load(std::memory_order_relaxed)) progress.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

// Spins for 50 ms and tells whether the counting thread ran meanwhile.
void* spin_and_watch(void*) {
  long at_start = progress;
  double until = now_s() + 0.05;
  while (now_s() < until) {
  }
  return reinterpret_cast<void*>(progress != at_start ? 1 : 0);
}

TEST(Preemption, FifoThreadsAreNotTimeSliced) {
  for (int policy : {SCHED_FIFO, SCHED_OTHER}) {
    stop_counting = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setschedpolicy(&attr, policy);
    pthread_t spinner, counter;
    ASSERT_EQ(pthread_create(&spinner, &attr, spin_and_watch, nullptr), 0);
    ASSERT_EQ(pthread_create(&counter, nullptr, count_up, nullptr), 0);
    void* counted;
    ASSERT_EQ(pthread_join(spinner, &counted), 0);
    stop_counting = true;
    ASSERT_EQ(pthread_join(counter, nullptr), 0);
    if (policy == SCHED_FIFO)
      EXPECT_EQ(counted, nullptr) << "a SCHED_FIFO thread was preempted";
    else
      EXPECT_EQ(counted, reinterpret_cast<void*>(1)) << "a default-policy spinner was never preempted";
  }
}

// At real-time levels, with the creator above both threads until it joins:
// SCHED_RR is sliced among equals, SCHED_FIFO is not, and a SCHED_OTHER
// thread never runs while a real-time one is ready.
TEST(Preemption, RoundRobinIsSlicedAmongEqualsFifoIsNotOthersWaitForRealTime) {
  const struct {
    const char* name;
    int spinner_policy, spinner_priority, counter_policy, counter_priority;
    bool counted;
  } cases[] = {
      {"RR among equals", SCHED_RR, 10, SCHED_RR, 10, true},
      {"FIFO among equals", SCHED_FIFO, 10, SCHED_FIFO, 10, false},
      {"OTHER below RR", SCHED_RR, 10, SCHED_OTHER, 0, false},
      {"OTHER among equals", SCHED_OTHER, 0, SCHED_OTHER, 0, true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    stop_counting = false;
    void* counted = nullptr;
    pthread_t counter;
    {
      RunAt top(SCHED_FIFO, 90);
      pthread_t spinner = spawn_at(c.spinner_policy, c.spinner_priority, spin_and_watch);
      counter = spawn_at(c.counter_policy, c.counter_priority, count_up);
      ASSERT_EQ(pthread_join(spinner, &counted), 0);
      stop_counting = true;
    }
    ASSERT_EQ(pthread_join(counter, nullptr), 0);
    EXPECT_EQ(counted != nullptr, c.counted);
  }
}

// A higher thread whose sleep ends takes the processor from a lower one,
// even a SCHED_FIFO one that never yields: within about a tick, far inside
// the 300 ms the lower one spins.
std::atomic<bool> sleeper_woke;

void* sleep_then_flag(void*) {
  usleep(20'000);
  sleeper_woke = true;
  return nullptr;
}

void* spin_until_flag_or_timeout(void*) {
  double start = now_s();
  while (now_s() < start + 0.3)
    if (sleeper_woke) return reinterpret_cast<void*>(1);
  return nullptr;
}

TEST(Preemption, AWakingHigherThreadPreemptsALowerFifoThread) {
  sleeper_woke = false;
  void* saw = nullptr;
  {
    RunAt top(SCHED_FIFO, 90);
    pthread_t sleeper = spawn_at(SCHED_FIFO, 20, sleep_then_flag);
    pthread_t spinner = spawn_at(SCHED_FIFO, 10, spin_until_flag_or_timeout);
    ASSERT_EQ(pthread_join(spinner, &saw), 0);
    ASSERT_EQ(pthread_join(sleeper, nullptr), 0);
  }
  EXPECT_NE(saw, nullptr) << "the sleeper woke only after the spinner was done";
}

}  // namespace
