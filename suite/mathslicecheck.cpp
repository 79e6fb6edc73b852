// mathslicecheck: two threads repeat one floating-point computation each and
// compare every result, bit for bit, with their first. Neither yields, so
// they interleave only where the library preempts them; a result that
// changes means a switch lost part of a thread's floating-point state.
//
// Calibration trials grow the iteration count fourfold until a trial shows a
// mismatch or the count reaches 100000. Without any mismatch the verdict is
// INDETERMINATE; otherwise one final trial at four times that count decides
// between PASSED and FAILED.
//
// Exit status: 0 PASSED or INDETERMINATE; 1 FAILED, or a thread that could
// not be created or joined (reported on standard error, with no verdict).
#include "loomkit.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Iterations per loop thread; written by main only while no loop thread
// exists, and read again at every test of the loop condition.
static volatile int limit = 2;
// Their addresses are the loop threads' exit values.
static const int float_passed = 0;
static const int float_failed = 1;

// Every operand goes through a volatile so that each iteration really calls
// the maths functions at run time; the compiler can neither fold them from
// constants nor hoist them out of the loop.
static void* trig_loop(void* x) {
  (void)x;
  volatile double angle = 158.63260496395176;  // 0x4063D43E4CC3EEB9
  volatile double one = 1.0;
  [[maybe_unused]] volatile double discard;
  double d1 = 0.0;
  double d2;

  for (int i = 0; i < limit; i++) {
    double d = sin(angle);
    d = cos(one / d);
    if (i == 0) {
      d1 = d;
      continue;
    }
    d2 = d;
    discard = sin(d2);
    if (memcmp(&d2, &d1, sizeof d1) != 0)
      pthread_exit(const_cast<int*>(&float_failed));
  }
  pthread_exit(const_cast<int*>(&float_passed));
}

static void* log_loop(void* x) {
  (void)x;
  volatile double power = 42.0;
  volatile double offset = 39.0;
  [[maybe_unused]] volatile double discard;
  double d1 = 0.0;
  double d2;

  for (int i = 0; i < limit; i++) {
    double d = log(exp(power));
    d = (d + offset) / d;
    if (i == 0) {
      d1 = d;
      continue;
    }
    d2 = d;
    discard = sin(d2);
    if (memcmp(&d2, &d1, sizeof d1) != 0)
      pthread_exit(const_cast<int*>(&float_failed));
  }
  pthread_exit(const_cast<int*>(&float_passed));
}

// Joins one loop thread into *value. The loop threads never end with a null
// value, so a join that reports success but delivers none is refused as
// well: an exit value that no thread delivered is never read.
static int join_loop(pthread_t thread, int** value) {
  void* result = nullptr;

  if (pthread_join(thread, &result) != 0) {
    fprintf(stderr, "pthread_join failed\n");
    return -1;
  }
  if (result == nullptr) {
    fprintf(stderr, "pthread_join delivered no exit value\n");
    return -1;
  }
  *value = static_cast<int*>(result);
  return 0;
}

// One trial: both loop threads run side by side and are joined in turn.
// Returns 0 with both exit values in *x and *y, or -1 after reporting the
// call that failed.
static int run_trial(const pthread_attr_t* attr, int** x, int** y) {
  pthread_t thread[2];

  if (pthread_create(&thread[0], attr, trig_loop, nullptr) != 0 ||
      pthread_create(&thread[1], attr, log_loop, nullptr) != 0) {
    fprintf(stderr, "pthread_create failed\n");
    return -1;
  }
  if (join_loop(thread[0], x) != 0 || join_loop(thread[1], y) != 0)
    return -1;
  return 0;
}

int main() {
  pthread_attr_t attr;
  int* x = nullptr;
  int* y = nullptr;

  pthread_init();
  pthread_attr_init(&attr);

  while (limit < 100000) {
    if (run_trial(&attr, &x, &y) != 0)
      return 1;
    limit = limit * 4;
    if (*x == float_failed || *y == float_failed)
      break;
  }
  if (*x == float_passed && *y == float_passed) {
    printf("mathslicecheck INDETERMINATE\n");
    return 0;
  }

  if (run_trial(nullptr, &x, &y) != 0)
    return 1;
  if (*x == float_failed || *y == float_failed) {
    printf("mathslicecheck FAILED\n");
    return 1;
  }
  printf("mathslicecheck PASSED\n");
  return 0;
}
