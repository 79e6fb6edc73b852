// pthread_tryjoin_np, pthread_timedjoin_np and pthread_clockjoin_np: their
// answers without waiting, and waits that end at the deadline or when the
// thread does.
#include "loomkit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

// The seconds are widened to 64 bits before the multiplication, so the nanosecond total does not
// overflow a narrower type.
std::int64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Splits a non-negative time into seconds and nanoseconds: 1'500'000'000 gives {1, 500'000'000}. A
// negative one would leave a negative nanosecond part.
timespec at_ns(std::int64_t ns) { return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

// pthread_timedjoin_np takes an absolute deadline on the real-time clock, hence this clock and not
// the monotonic one. A negative ms gives a deadline already past.
timespec realtime_in_ms(long ms) { return at_ns(now_ns(CLOCK_REALTIME) + ms * 1'000'000); }

void* sleep_200ms(void* arg) {
  usleep(200'000);
  return arg;
}

void* return_arg(void* arg) { return arg; }

TEST(JoinVariants, AnswersThatNeedNoWaiting) {
  pthread_t running, detached;
  ASSERT_EQ(pthread_create(&running, nullptr, sleep_200ms, nullptr), 0);
  ASSERT_EQ(pthread_create(&detached, nullptr, sleep_200ms, nullptr), 0);
  ASSERT_EQ(pthread_detach(detached), 0);
  // soon lies well beyond the threads' 200 ms, so an answer in that group that wrongly waited
  // would not show up as ETIMEDOUT.
  const timespec past = realtime_in_ms(-1), soon = realtime_in_ms(1000);
  // A nanosecond part below zero is not a valid time. monotonic_now has already been reached by
  // the time it is used as a deadline.
  const timespec malformed{0, -5}, monotonic_now = at_ns(now_ns());
  const pthread_t self = pthread_self(), stale = pthread_t{0xdead} << 32;
  // The joins run in order while this array is being filled, not in the loop below. All of them
  // must be done before the running thread's 200 ms are over, or the EBUSY and ETIMEDOUT answers
  // would change.
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"tryjoin running", pthread_tryjoin_np(running, nullptr), EBUSY},
      {"tryjoin self", pthread_tryjoin_np(self, nullptr), EBUSY},
      {"tryjoin detached running", pthread_tryjoin_np(detached, nullptr), EBUSY},
      {"tryjoin stale", pthread_tryjoin_np(stale, nullptr), ESRCH},
      {"timedjoin self", pthread_timedjoin_np(self, nullptr, &soon), EDEADLK},
      {"timedjoin detached", pthread_timedjoin_np(detached, nullptr, &soon), EINVAL},
      {"timedjoin stale", pthread_timedjoin_np(stale, nullptr, &soon), ESRCH},
      {"timedjoin malformed time", pthread_timedjoin_np(running, nullptr, &malformed), EINVAL},
      {"timedjoin past deadline", pthread_timedjoin_np(running, nullptr, &past), ETIMEDOUT},
      {"clockjoin unknown clock", pthread_clockjoin_np(running, nullptr, 99, &soon), EINVAL},
      {"clockjoin CPU-time clock",
       pthread_clockjoin_np(running, nullptr, CLOCK_PROCESS_CPUTIME_ID, &soon), EINVAL},
      {"clockjoin past monotonic", pthread_clockjoin_np(running, nullptr, CLOCK_MONOTONIC, &monotonic_now),
       ETIMEDOUT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // None of them joined or disturbed the thread.
  void* r = &r;
  // r held its own address before, so the null found afterwards was written by the join.
  EXPECT_EQ(pthread_join(running, &r), 0);
  EXPECT_EQ(r, nullptr);
}

TEST(JoinVariants, AnEndedThreadIsJoinedWhateverTheDeadline) {
  int token;
  pthread_t t[3];
  for (pthread_t& h : t) ASSERT_EQ(pthread_create(&h, nullptr, return_arg, &token), 0);
  pthread_yield();  // all three end
  // Both deadlines would fail for a running thread, the second because its nanoseconds reach past
  // 999'999'999. For a thread that has ended they must not matter.
  const timespec past = realtime_in_ms(-1000), malformed{0, 2'000'000'000};
  void* r[3] = {};
  EXPECT_EQ(pthread_tryjoin_np(t[0], &r[0]), 0);
  EXPECT_EQ(pthread_timedjoin_np(t[1], &r[1], &past), 0);
  EXPECT_EQ(pthread_timedjoin_np(t[2], &r[2], &malformed), 0);
  for (void* v : r) EXPECT_EQ(v, &token);
  EXPECT_EQ(pthread_tryjoin_np(t[0], nullptr), ESRCH) << "joined once already";
}

TEST(JoinVariants, ATimedJoinWaitsUntilTheThreadEndsOrTheDeadline) {
  int token;
  pthread_t slow, quick;
  ASSERT_EQ(pthread_create(&slow, nullptr, sleep_200ms, &token), 0);
  // 30 ms against a thread that sleeps for 200 ms, so the deadline comes first by a wide margin.
  timespec deadline = realtime_in_ms(30);
  std::int64_t start = now_ns();
  EXPECT_EQ(pthread_timedjoin_np(slow, nullptr, &deadline), ETIMEDOUT);
  std::int64_t waited = now_ns() - start;
  // The deadline was fixed just before start was read, and on another clock, so one millisecond is
  // forgiven.
  EXPECT_GE(waited, 29'000'000);
  EXPECT_LT(waited, 190'000'000) << "it gave up at the deadline, not when the thread ended";
  // Having given up, it is no longer the thread's joiner: another join works.
  void* r = nullptr;
  EXPECT_EQ(pthread_join(slow, &r), 0);
  EXPECT_EQ(r, &token);

  ASSERT_EQ(pthread_create(&quick, nullptr, [](void* arg) -> void* {
    usleep(10'000);
    return arg;
  }, &token), 0);
  // Built from the monotonic clock because that is the clock named in the call. The thread ends
  // after about 10 ms, so a wait near the full 5 s would mean its end went unnoticed.
  timespec far = at_ns(now_ns() + 5'000'000'000);
  start = now_ns();
  r = nullptr;
  EXPECT_EQ(pthread_clockjoin_np(quick, &r, CLOCK_MONOTONIC, &far), 0);
  EXPECT_LT(now_ns() - start, 2'000'000'000) << "it returned when the thread ended";
  EXPECT_EQ(r, &token);
}

// The joiner's deadline passes and the thread ends before the joiner runs
// again: the ending thread must not wake a joiner that is already awake.
// Preemption is off in this child, so the spinning initial thread keeps the
// processor while the ticks expire both deadlines, the thread's first.
int deadline_and_end_together() {
  // Static, so that the lambdas can use them without a capture; with one they would not convert to
  // the plain function pointers pthread_create takes.
  static pthread_t target;
  static int joined = -1;
  pthread_create(&target, nullptr, [](void*) -> void* {
    usleep(5'000);
    return reinterpret_cast<void*>(7);
  }, nullptr);
  pthread_t joiner;
  pthread_create(&joiner, nullptr, [](void*) -> void* {
    // Ten milliseconds after the target's sleep ends. Both times fall inside the 60 ms spin below,
    // and neither thread can run before that is over.
    timespec at = realtime_in_ms(15);
    joined = pthread_timedjoin_np(target, nullptr, &at);
    return nullptr;
  }, nullptr);
  pthread_yield();  // both wait now
  // It must spin: sleeping or yielding here would let the target end, or the joiner return, in
  // between.
  for (std::int64_t end = now_ns() + 60'000'000; now_ns() < end;) {
  }
  pthread_join(joiner, nullptr);
  void* r = nullptr;
  // The joiner that timed out must have let go of the target, so this join still succeeds and
  // delivers the 7.
  int rejoin = pthread_join(target, &r);
  return joined == ETIMEDOUT && rejoin == 0 && r == reinterpret_cast<void*>(7) ? 0 : 1;
}

TEST(JoinVariantsDeathTest, ADeadlineAndTheThreadsEndInTheSameTick) {
  // This style runs the test binary afresh for the child, so the library starts up there with the
  // setting made below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("LOOMKIT_QUANTUM_US", "0", 1);
  EXPECT_EXIT(std::exit(deadline_and_end_together()), testing::ExitedWithCode(0), "");
  // Removed again so that tests run later in this process do not pass it on to children of their
  // own.
  unsetenv("LOOMKIT_QUANTUM_US");
}

}  // namespace
