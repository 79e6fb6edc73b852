// Services that block only their caller: sleeping and writing (the I/O
// calls' own tests are the io_*_test files).
#include "loomkit.h"
#include "base/stats.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double cpu_s() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::atomic<bool> stop_yielding;
long yields;

void* yield_until_stopped(void*) {
  while (!stop_yielding) {
    ++yields;
    pthread_yield();
  }
  return nullptr;
}

// The sleeper's wake-up may be late by one tick (2 ms by default) plus the time the
// busy threads take to reach their next yield; 50 ms leaves room for a
// loaded machine.
constexpr double late_tolerance_s = 0.05;

TEST(Sleep, ParksOnlyTheCallerAndWakesWhileOthersKeepYielding) {
  stop_yielding = false;
  yields = 0;
  pthread_t t[2];
  for (auto& h : t) ASSERT_EQ(pthread_create(&h, nullptr, yield_until_stopped, nullptr), 0);
  double start = now_s();
  ASSERT_EQ(usleep(200'000), 0);
  double slept = now_s() - start;
  stop_yielding = true;
  EXPECT_GE(slept, 0.2 - 0.001);
  EXPECT_LT(slept, 0.2 + late_tolerance_s);
  EXPECT_GT(yields, 1000) << "the other threads ran during the sleep";
  for (auto h : t) pthread_join(h, nullptr);
}

// Without preemption (LOOMKIT_QUANTUM_US=0) the tick still serves deadlines,
// also after an idle wait, which stops it: the yielders that wake from it
// would otherwise keep the processor with the sleeper's time long past.
void* nap_then_yield(void*) {
  usleep(10'000);  // meanwhile every thread sleeps: the idle wait
  for (double give_up = now_s() + 2; !stop_yielding && now_s() < give_up;) pthread_yield();
  return nullptr;
}

int sleep_among_yielders_woken_from_idle() {
  stop_yielding = false;
  pthread_t t[2];
  for (auto& h : t)
    if (pthread_create(&h, nullptr, nap_then_yield, nullptr) != 0) return 2;
  double start = now_s();
  usleep(200'000);
  double slept = now_s() - start;
  stop_yielding = true;
  for (auto h : t) pthread_join(h, nullptr);
  if (slept < 0.2 + late_tolerance_s) return 0;
  std::fprintf(stderr, "slept %.3f s\n", slept);
  return 1;
}

TEST(SleepDeathTest, WakesWhileOthersKeepYieldingAfterAnIdleWaitWithoutPreemption) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("LOOMKIT_QUANTUM_US", "0", 1);
  EXPECT_EXIT(std::exit(sleep_among_yielders_woken_from_idle()), testing::ExitedWithCode(0), "");
  unsetenv("LOOMKIT_QUANTUM_US");
}

TEST(Sleep, AllForms) {
  double start = now_s();
  EXPECT_EQ(sleep(0), 0u);
  timespec ts{0, 50'000'000};
  timespec rem{1, 1};
  EXPECT_EQ(nanosleep(&ts, &rem), 0);
  EXPECT_EQ(rem.tv_sec, 0);
  EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr), 0);
  timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_nsec += 50'000'000;
  if (at.tv_nsec >= 1'000'000'000) at.tv_sec++, at.tv_nsec -= 1'000'000'000;
  EXPECT_EQ(clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr), 0);
  double took = now_s() - start;
  EXPECT_GE(took, 0.15 - 0.001);
  EXPECT_LT(took, 0.15 + late_tolerance_s);

  timespec bad{0, 1'000'000'000};
  errno = 0;
  EXPECT_EQ(nanosleep(&bad, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), EINVAL);
}

void* sleep_a_while(void*) {
  usleep(300'000);
  return nullptr;
}

TEST(Idle, AllThreadsAsleepUseNoProcessor) {
  pthread_t t[3];
  for (auto& h : t) ASSERT_EQ(pthread_create(&h, nullptr, sleep_a_while, nullptr), 0);
  double cpu = cpu_s();
  double start = now_s();
  for (auto h : t) pthread_join(h, nullptr);
  EXPECT_GE(now_s() - start, 0.3 - 0.001);
  EXPECT_LT(cpu_s() - cpu, 0.05) << "idle must wait in the kernel, not spin";
}

int pipe_fds[2];
long written;

void* fill_pipe(void*) {
  static char block[1 << 16];
  std::memset(block, 'x', sizeof block);
  // Nobody reads until the main thread does: this blocks, but only us.
  for (int i = 0; i < 4; ++i) {
    ssize_t n = write(pipe_fds[1], block, sizeof block);
    if (n > 0) written += n;
  }
  return nullptr;
}

// The tick timer is set at most once per wake-up of a sleeper, whether the
// sleepers' deadlines come closer together than a quantum (2 ms) or further
// apart; it used to be stopped before every idle wait and armed again after.
struct Staggered {
  std::int64_t start_ns, interval_ns;
  int threads, rounds;
  std::atomic<long> wakeups{0};
};
Staggered* staggered;

std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void* sleep_staggered(void* arg) {
  const auto i = reinterpret_cast<std::intptr_t>(arg);
  Staggered& s = *staggered;
  for (int k = 0; k < s.rounds; ++k) {
    std::int64_t at = s.start_ns + (std::int64_t{k} * s.threads + i) * s.interval_ns;
    timespec ts{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    ++s.wakeups;
  }
  return nullptr;
}

TEST(TickTimer, SetAtMostOncePerWakeUpOfStaggeredSleepers) {
  for (std::int64_t interval_ms : {1, 5}) {
    Staggered s{now_ns() + 20'000'000, interval_ms * 1'000'000, 10, 6};
    staggered = &s;
    loomkit_stats before, after;
    loomkit_get_stats(&before);
    pthread_t t[10];
    for (std::intptr_t i = 0; i < s.threads; ++i)
      ASSERT_EQ(pthread_create(&t[i], nullptr, sleep_staggered, reinterpret_cast<void*>(i)), 0);
    for (pthread_t h : t) pthread_join(h, nullptr);
    loomkit_get_stats(&after);
    long wakeups = s.wakeups.load();
    ASSERT_EQ(wakeups, s.threads * s.rounds);
    // The joins' waits add a few, and a retry tick (one that had to put
    // work off, on a loaded machine) is armed and ended by one call each.
    std::uint64_t retries = after.retry_ticks - before.retry_ticks;
    EXPECT_LE(after.timer_sets - before.timer_sets, static_cast<std::uint64_t>(wakeups) + 4 + 2 * retries)
        << "deadlines " << interval_ms << " ms apart";
  }
}

void* sleep_long(void*) {
  sleep(30);  // cancelled long before
  return nullptr;
}

std::atomic<bool> other_ran;

void* note_run(void*) {
  other_ran = true;
  return nullptr;
}

// An idle wait that input ends long before the next deadline (a sleeper's,
// 30 s off) leaves the next tick past that deadline; a thread made ready
// after it must still preempt one that never yields within about a
// quantum (2 ms; 1 s allows for a loaded machine).
TEST(TickTimer, ThreadsWokenByInputBeforeAFarDeadlineAreStillTimeSliced) {
  pthread_t sleeper;
  ASSERT_EQ(pthread_create(&sleeper, nullptr, sleep_long, nullptr), 0);
  usleep(1000);  // the sleeper's deadline is set
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(20'000);
    _exit(write(p[1], "x", 1) == 1 ? 0 : 1);
  }
  close(p[1]);
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);  // the idle wait, ended by input
  other_ran = false;
  pthread_t other;
  ASSERT_EQ(pthread_create(&other, nullptr, note_run, nullptr), 0);
  double start = now_s();
  while (!other_ran && now_s() - start < 3) {
  }
  double waited = now_s() - start;
  EXPECT_TRUE(other_ran) << "the ready thread never ran while this one spun";
  EXPECT_LT(waited, 1.0);
  pthread_join(other, nullptr);
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  pthread_cancel(sleeper);
  pthread_join(sleeper, nullptr);
}

TEST(Write, AWriterToAFullPipeStallsNobodyElse) {
  ASSERT_EQ(pipe(pipe_fds), 0);
  written = 0;
  pthread_t writer;
  ASSERT_EQ(pthread_create(&writer, nullptr, fill_pipe, nullptr), 0);
  // The main thread keeps running while the writer is stuck.
  for (int i = 0; i < 100; ++i) pthread_yield();
  usleep(20'000);
  EXPECT_LT(written, 4L << 16) << "the pipe cannot have taken everything yet";
  // Now drain it; the writer finishes all 256 KiB. The reads are made
  // non-blocking with sleeps in between, so that this test of the writer
  // does not depend on the reader's parking (io_rw_test covers that).
  ASSERT_EQ(fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK), 0);
  static char sink[1 << 16];
  long drained = 0;
  while (drained < (4L << 16)) {
    ssize_t n = read(pipe_fds[0], sink, sizeof sink);
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      usleep(1000);
      continue;
    }
    drained += n;
  }
  pthread_join(writer, nullptr);
  EXPECT_EQ(written, 4L << 16);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Write, ErrorsComeThrough) {
  errno = 0;
  EXPECT_EQ(write(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(TimeOfDay, AgreesWithTheRealtimeClock) {
  timeval tv;
  ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  EXPECT_LE(std::abs(double(ts.tv_sec - tv.tv_sec) + double(ts.tv_nsec / 1000 - tv.tv_usec) / 1e6), 0.01);
}

}  // namespace
