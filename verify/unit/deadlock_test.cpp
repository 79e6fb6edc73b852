// When no thread can ever run again, loomkit says so and ends the process
// with status 70 instead of hanging.
#include "loomkit.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs scenarios that end a process by blocking or finishing its threads, each in a death-test
// child whose exit status and stderr the parent checks. The mutexes and condition variable are
// shared at namespace scope and stay in use when the child dies, so call these scenarios only
// through EXPECT_EXIT. The last test is the contrast: a sleeping thread is not a deadlock.
constexpr int deadlock_status = 70;

pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;

void* lock_second_then_first(void*) {
  pthread_mutex_lock(&second);
  pthread_yield();
  pthread_mutex_lock(&first);
  return nullptr;
}

void lock_order_deadlock() {
  pthread_t t;
  pthread_mutex_lock(&first);
  pthread_create(&t, nullptr, lock_second_then_first, nullptr);
  // Lets the new thread take second first; otherwise this thread could get both locks and reach
  // exit(0), and no cycle would form.
  pthread_yield();
  pthread_mutex_lock(&second);
  std::exit(0);  // never reached
}

TEST(DeadlockDeathTest, LockOrderDeadlockIsReportedWithBothThreads) {
  // This style re-executes the test binary for the child, so the scenario doesn't inherit the
  // runner's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lock_order_deadlock(), testing::ExitedWithCode(deadlock_status),
              "deadlock(.|\n)*thread 1 \\(initial\\): waits for mutex 0x[0-9a-f]+, held by thread "
              "[0-9]+(.|\n)*thread [0-9]+: waits for mutex 0x[0-9a-f]+, held by thread 1");
}

pthread_cond_t never_signalled = PTHREAD_COND_INITIALIZER;
pthread_mutex_t cond_mutex = PTHREAD_MUTEX_INITIALIZER;

void* wait_forever(void*) {
  pthread_mutex_lock(&cond_mutex);
  pthread_cond_wait(&never_signalled, &cond_mutex);
  return nullptr;
}

void join_a_thread_that_waits_forever() {
  pthread_t t;
  pthread_create(&t, nullptr, wait_forever, nullptr);
  pthread_join(t, nullptr);
  // Reached only if the join returns; status 0 then fails the test's check for 70.
  std::exit(0);
}

TEST(DeadlockDeathTest, JoinOfAThreadNobodyCanWakeIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(join_a_thread_that_waits_forever(), testing::ExitedWithCode(deadlock_status),
              "thread 1 \\(initial\\): joins thread [0-9]+(.|\n)*waits on condition variable");
}

void last_thread_exits_while_another_waits() {
  pthread_t t;
  pthread_create(&t, nullptr, wait_forever, nullptr);
  // Ends only the calling thread, leaving the waiter with nobody to signal it.
  pthread_exit(nullptr);
}

TEST(DeadlockDeathTest, EndingTheInitialThreadWhileTheRestAreStuck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(last_thread_exits_while_another_waits(), testing::ExitedWithCode(deadlock_status),
              "waits on condition variable");
}

void* sleep_briefly(void*) {
  // Outlasts the initial thread's pthread_exit, with a wake-up still due.
  usleep(10'000);
  return nullptr;
}

void initial_thread_ends_first() {
  pthread_t t;
  pthread_create(&t, nullptr, sleep_briefly, nullptr);
  pthread_exit(nullptr);
}

TEST(LifecycleDeathTest, TheProcessEndsWithStatusZeroWhenItsLastThreadEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(initial_thread_ends_first(), testing::ExitedWithCode(0), "");
}

}  // namespace
