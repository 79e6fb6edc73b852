// sysconf answers loomkit's threads options and limits, and the host's for
// everything else.
#include "loomkit.h"

#include <limits.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Checks sysconf as loomkit answers it, from three sides. A table pins the exact values for
// threads options and limits, real calls then show that some advertised options work, and names
// outside the table are compared with host values. The last test reruns the binary in a child
// process, so its changed thread limit is tested apart from the default of 4194304 expected in the
// table.
TEST(Sysconf, ThreadsOptionsAreLoomkits) {
  struct Case {
    int name;
    long expected;
    const char* what;
  } cases[] = {
      {_SC_THREADS, 200809L, "threads"},
      {_SC_THREAD_SAFE_FUNCTIONS, 200809L, "thread-safe functions"},
      {_SC_THREAD_ATTR_STACKADDR, 200809L, "caller stacks"},
      {_SC_THREAD_ATTR_STACKSIZE, 200809L, "stack sizes"},
      {_SC_THREAD_PRIORITY_SCHEDULING, 200809L, "priority scheduling"},
      {_SC_THREAD_PRIO_INHERIT, 200809L, "priority inheritance"},
      {_SC_THREAD_PRIO_PROTECT, 200809L, "priority protection"},
      {_SC_THREAD_ROBUST_PRIO_INHERIT, 200809L, "robust and inheriting"},
      {_SC_THREAD_ROBUST_PRIO_PROTECT, 200809L, "robust and protecting"},
      {_SC_THREAD_CPUTIME, 200809L, "thread CPU-time clocks"},
      {_SC_SEMAPHORES, 200809L, "semaphores"},
      {_SC_THREAD_PROCESS_SHARED, 200809L, "process-shared objects"},
      {_SC_THREAD_SPORADIC_SERVER, -1, "sporadic server"},
      {_SC_THREAD_DESTRUCTOR_ITERATIONS, PTHREAD_DESTRUCTOR_ITERATIONS, "destructor rounds"},
      {_SC_THREAD_KEYS_MAX, PTHREAD_KEYS_MAX, "keys"},
      {_SC_THREAD_THREADS_MAX, 4194304, "threads at once (LOOMKIT_MAX_THREADS' default)"},
  };
  for (const Case& c : cases) {
    // A result of -1 can mean an unsupported option or an error, and only errno tells them apart.
    // The sporadic server row expects -1 with errno still 0.
    errno = 0;
    EXPECT_EQ(sysconf(c.name), c.expected) << c.what;
    EXPECT_EQ(errno, 0) << c.what << ": an option's answer leaves errno alone";
  }
}

TEST(Sysconf, WhatItAnswersIsWhatTheCallsDo) {
  clockid_t clock;
  EXPECT_EQ(pthread_getcpuclockid(pthread_self(), &clock), 0) << "_SC_THREAD_CPUTIME";
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  EXPECT_EQ(pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED), 0)
      << "_SC_THREAD_PROCESS_SHARED";
  sem_t sem;
  // The nonzero second argument asks for a semaphore shared between processes.
  EXPECT_EQ(sem_init(&sem, 1, 0), 0) << "and shared semaphores";
  sem_destroy(&sem);
}

TEST(Sysconf, OtherNamesAreTheHosts) {
  EXPECT_EQ(sysconf(_SC_PAGESIZE), getpagesize());
  EXPECT_GT(sysconf(_SC_NPROCESSORS_ONLN), 0);
  EXPECT_EQ(sysconf(_SC_THREAD_STACK_MIN), PTHREAD_STACK_MIN);
  errno = 0;
  // Returns -1 like the sporadic server option, but an unknown name also sets EINVAL.
  EXPECT_EQ(sysconf(99999), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SysconfDeathTest, TheThreadLimitIsTheSetting) {
  // This style re-executes the binary, so the child starts with the variable set below already in
  // its environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("LOOMKIT_MAX_THREADS", "5", 1);
  EXPECT_EXIT(std::exit(sysconf(_SC_THREAD_THREADS_MAX) == 5 ? 0 : 1), testing::ExitedWithCode(0), "");
  unsetenv("LOOMKIT_MAX_THREADS");
}

}  // namespace
