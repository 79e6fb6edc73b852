// Threads at a chosen policy and priority, for the tests of scheduling and
// of the mutexes whose protocols change priorities.
#pragma once

#include "loomkit.h"

#include <gtest/gtest.h>

#include <ctime>

// A thread created with explicit scheduling at (policy, priority). A failed
// creation fails the test and returns 0.
inline pthread_t spawn_at(int policy, int priority, void* (*start)(void*), void* arg = nullptr) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sched_param param{};
  param.sched_priority = priority;
  pthread_t t = 0;
  if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) != 0 ||
      pthread_attr_setschedpolicy(&attr, policy) != 0 ||
      pthread_attr_setschedparam(&attr, &param) != 0 || pthread_create(&t, &attr, start, arg) != 0)
    ADD_FAILURE() << "cannot create a thread at policy " << policy << ", priority " << priority;
  pthread_attr_destroy(&attr);
  return t;
}

// The calling thread runs at (policy, priority) for the life of the object,
// then at SCHED_OTHER again.
struct RunAt {
  RunAt(int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    EXPECT_EQ(pthread_setschedparam(pthread_self(), policy, &param), 0);
  }
  ~RunAt() {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  }
  RunAt(const RunAt&) = delete;
  RunAt& operator=(const RunAt&) = delete;
};

inline double seconds_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline timespec realtime_in_ms(long ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_nsec += ms * 1'000'000;
  ts.tv_sec += ts.tv_nsec / 1'000'000'000;
  ts.tv_nsec %= 1'000'000'000;
  return ts;
}
