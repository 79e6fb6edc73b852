// Condition variables on loomkit: deadlines on both clocks, signal and
// broadcast, errors.
#include "loomkit.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

namespace {

// One mutex and one condition variable serve most of the tests here, so each test has to hand them
// on with m unlocked and nobody waiting on c.
pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t c = PTHREAD_COND_INITIALIZER;
int woken;

// Seconds as a double still resolve to well under a microsecond for present-day times, fine enough
// for the millisecond margins below.
double now_s(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Absolute time `seconds` from now on the given clock; a negative value gives a past time. The
// nanoseconds are brought back into 0 to 999,999,999, since a wait refuses others with EINVAL.
timespec in(clockid_t clock, double seconds) {
  timespec ts;
  clock_gettime(clock, &ts);
  long ns = ts.tv_nsec + static_cast<long>(seconds * 1e9);
  // C++ division rounds toward zero, so a negative remainder needs one second more taken off. With
  // tv_nsec 300,000,000 and seconds -1, ns is -700,000,000: the quotient is 0, whole becomes -1,
  // and tv_nsec ends as 300,000,000 again.
  long whole = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  ts.tv_sec += whole;
  ts.tv_nsec = ns - whole * 1'000'000'000;
  return ts;
}

// How late a timed-out wait may return. Generous: the machine may be busy
// with other tests; the scheduler's own bound is one tick (2 ms by default).
constexpr double late_tolerance_s = 0.1;

TEST(CondTimedwait, TimesOutAtItsAbsoluteDeadlineHoldingTheMutex) {
  pthread_mutex_lock(&m);
  timespec at = in(CLOCK_REALTIME, 0.2);
  double start = now_s(CLOCK_MONOTONIC);
  EXPECT_EQ(pthread_cond_timedwait(&c, &m, &at), ETIMEDOUT);
  double waited = now_s(CLOCK_MONOTONIC) - start;
  // The start is read after the deadline was computed, and on another clock, so the measured wait
  // may come out slightly under 0.2 s; hence the 1 ms allowance.
  EXPECT_GE(waited, 0.2 - 0.001);
  EXPECT_LT(waited, 0.2 + late_tolerance_s);
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY) << "the mutex is held again";
  pthread_mutex_unlock(&m);
}

void* signal_once(void*) {
  pthread_mutex_lock(&m);
  pthread_cond_signal(&c);
  pthread_mutex_unlock(&m);
  return nullptr;
}

TEST(CondTimedwait, SignalledInTimeReturnsZero) {
  // Held from before the thread is made until the wait gives it up: signal_once cannot signal
  // before this thread is waiting, so the signal cannot be lost.
  pthread_mutex_lock(&m);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, signal_once, nullptr), 0);
  timespec at = in(CLOCK_REALTIME, 5);
  double start = now_s(CLOCK_MONOTONIC);
  EXPECT_EQ(pthread_cond_timedwait(&c, &m, &at), 0);
  EXPECT_LT(now_s(CLOCK_MONOTONIC) - start, 1.0);
  pthread_mutex_unlock(&m);
  pthread_join(t, nullptr);
}

TEST(CondTimedwait, DeadlineAlreadyPastAndBadTimespec) {
  pthread_mutex_lock(&m);
  timespec past = in(CLOCK_REALTIME, -1);
  EXPECT_EQ(pthread_cond_timedwait(&c, &m, &past), ETIMEDOUT);
  timespec zero{0, 0};
  EXPECT_EQ(pthread_cond_timedwait(&c, &m, &zero), ETIMEDOUT);
  // The nearest values on either side of the valid range.
  for (long nsec : {-1L, 1'000'000'000L}) {
    timespec bad = in(CLOCK_REALTIME, 1);
    bad.tv_nsec = nsec;
    EXPECT_EQ(pthread_cond_timedwait(&c, &m, &bad), EINVAL) << nsec;
  }
  // Only the signal can end this wait in practice. A deadline wrapped to a negative time would
  // give ETIMEDOUT instead of 0.
  timespec far{INT64_MAX, 0};  // no overflow into the past
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, signal_once, nullptr), 0);
  EXPECT_EQ(pthread_cond_timedwait(&c, &m, &far), 0);
  pthread_mutex_unlock(&m);
  pthread_join(t, nullptr);
}

// Relies on the earlier tests having left m unlocked.
TEST(CondTimedwait, WithoutTheMutexIsRefused) {
  timespec at = in(CLOCK_REALTIME, 1);
  EXPECT_EQ(pthread_cond_timedwait(&c, &m, &at), EPERM);
}

TEST(CondClock, MonotonicDeadlinesThroughClockwaitAndTheAttribute) {
  pthread_mutex_lock(&m);
  timespec at = in(CLOCK_MONOTONIC, 0.1);
  EXPECT_EQ(pthread_cond_clockwait(&c, &m, CLOCK_MONOTONIC, &at), ETIMEDOUT);
  EXPECT_GE(now_s(CLOCK_MONOTONIC), double(at.tv_sec) + double(at.tv_nsec) / 1e9);
  EXPECT_EQ(pthread_cond_clockwait(&c, &m, CLOCK_PROCESS_CPUTIME_ID, &at), EINVAL);

  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  EXPECT_EQ(pthread_condattr_setclock(&attr, CLOCK_PROCESS_CPUTIME_ID), EINVAL);
  ASSERT_EQ(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC), 0);
  clockid_t clock;
  pthread_condattr_getclock(&attr, &clock);
  EXPECT_EQ(clock, CLOCK_MONOTONIC);
  pthread_cond_t mono;
  // The clock comes from the attribute, so the plain timedwait below, which takes no clock
  // argument, reads its deadline as monotonic time.
  pthread_cond_init(&mono, &attr);
  at = in(CLOCK_MONOTONIC, 0.1);
  double start = now_s(CLOCK_MONOTONIC);
  EXPECT_EQ(pthread_cond_timedwait(&mono, &m, &at), ETIMEDOUT);
  EXPECT_NEAR(now_s(CLOCK_MONOTONIC) - start, 0.1, late_tolerance_s);
  pthread_mutex_unlock(&m);
}

// The wait has no predicate loop on purpose of the count: woken goes up once for each return from
// the wait, under the mutex.
void* wait_and_count(void*) {
  pthread_mutex_lock(&m);
  pthread_cond_wait(&c, &m);
  ++woken;
  pthread_mutex_unlock(&m);
  return nullptr;
}

TEST(Cond, SignalWakesOneAndBroadcastWakesAll) {
  woken = 0;
  pthread_t t[3];
  for (auto& h : t) ASSERT_EQ(pthread_create(&h, nullptr, wait_and_count, nullptr), 0);
  pthread_yield();  // all three wait
  EXPECT_EQ(pthread_cond_destroy(&c), EBUSY);
  pthread_cond_signal(&c);
  // The main thread does not hold m here, so the signalled thread can take it back and count
  // itself while this one yields.
  pthread_yield();
  pthread_yield();
  EXPECT_EQ(woken, 1);
  pthread_cond_broadcast(&c);
  for (auto h : t) pthread_join(h, nullptr);
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(pthread_cond_destroy(&c), 0);
  // Later tests use c again, so it must be made anew after the destroy.
  pthread_cond_init(&c, nullptr);
}

// -1 is no result of a wait, so it shows a thread that never stored one.
int timed_result = -1, untimed_result = -1;

void* wait_briefly(void*) {
  pthread_mutex_lock(&m);
  timespec at = in(CLOCK_REALTIME, 0.02);
  timed_result = pthread_cond_timedwait(&c, &m, &at);
  pthread_mutex_unlock(&m);
  return nullptr;
}

void* wait_long(void*) {
  pthread_mutex_lock(&m);
  timespec at = in(CLOCK_REALTIME, 5);
  untimed_result = pthread_cond_timedwait(&c, &m, &at);
  pthread_mutex_unlock(&m);
  return nullptr;
}

// The brief waiter's deadline is 20 ms away and the signal comes after 50 ms. If that signal were
// spent on it, the patient waiter would run to its own 5 s deadline and store ETIMEDOUT.
TEST(Cond, ASignalAfterAWaitersDeadlineGoesToAWaiterStillWaiting) {
  pthread_t brief, patient;
  ASSERT_EQ(pthread_create(&brief, nullptr, wait_briefly, nullptr), 0);
  ASSERT_EQ(pthread_create(&patient, nullptr, wait_long, nullptr), 0);
  pthread_yield();  // both wait; the first in line has the near deadline
  usleep(50'000);   // past it
  pthread_mutex_lock(&m);
  pthread_cond_signal(&c);
  pthread_mutex_unlock(&m);
  pthread_join(brief, nullptr);
  pthread_join(patient, nullptr);
  EXPECT_EQ(timed_result, ETIMEDOUT);
  EXPECT_EQ(untimed_result, 0) << "the signal went to a waiter whose deadline had passed";
}

TEST(Cond, SignalWithNobodyWaitingIsLost) {
  pthread_cond_signal(&c);
  pthread_mutex_lock(&m);
  timespec at = in(CLOCK_REALTIME, 0.05);
  EXPECT_EQ(pthread_cond_timedwait(&c, &m, &at), ETIMEDOUT);
  pthread_mutex_unlock(&m);
}

// The wait gives up the whole hold, with a locker already waiting for the
// mutex (the unlock must hand it over, not just clear the owner), and takes
// the whole hold back: for each kind of plain mutex.
pthread_mutex_t kinded;
// Guarded by kinded, and the predicate of the wait loop below.
bool locker_ran;

void* lock_and_signal(void*) {
  pthread_mutex_lock(&kinded);
  locker_ran = true;
  pthread_cond_signal(&c);
  pthread_mutex_unlock(&kinded);
  return nullptr;
}

TEST(Cond, AWaitHandsItsMutexToAQueuedLockerAndTakesTheWholeHoldBack) {
  for (int kind : {PTHREAD_MUTEX_DEFAULT, PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_ERRORCHECK,
                   PTHREAD_MUTEX_RECURSIVE}) {
    SCOPED_TRACE(kind);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, kind);
    pthread_mutex_init(&kinded, &a);
    // A recursive mutex is locked twice, so a wait that released only one level would leave the
    // locker blocked.
    int holds = kind == PTHREAD_MUTEX_RECURSIVE ? 2 : 1;
    for (int i = 0; i < holds; ++i) ASSERT_EQ(pthread_mutex_lock(&kinded), 0);
    locker_ran = false;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, lock_and_signal, nullptr), 0);
    pthread_yield();  // the locker waits for the mutex
    timespec at = in(CLOCK_REALTIME, 2);
    // The deadline is absolute and computed once, so however often the wait returns early, the
    // loop as a whole is bounded by 2 s.
    while (!locker_ran) {
      ASSERT_EQ(pthread_cond_timedwait(&c, &kinded, &at), 0) << "the locker never got the mutex";
    }
    // The owner's trylock succeeds on a recursive mutex and adds a level: holds goes from 2 to 3,
    // three unlocks succeed and a fourth must give EPERM. The other kinds answer EBUSY and stay at
    // one hold.
    EXPECT_EQ(pthread_mutex_trylock(&kinded), kind == PTHREAD_MUTEX_RECURSIVE ? 0 : EBUSY);
    if (kind == PTHREAD_MUTEX_RECURSIVE) ++holds;
    for (int i = 0; i < holds; ++i) EXPECT_EQ(pthread_mutex_unlock(&kinded), 0);
    // POSIX leaves unlocking a normal mutex that is not held undefined, so that kind is left out.
    if (kind != PTHREAD_MUTEX_NORMAL) {
      EXPECT_EQ(pthread_mutex_unlock(&kinded), EPERM) << "held once more than locked";
    }
    pthread_join(t, nullptr);
    pthread_mutex_destroy(&kinded);
  }
}

}  // namespace
