/* An OpenMP program of 4 threads: parallel loops (static and dynamic),
 * barriers, single, tasks and reductions, ROUNDS times (argument 1).
 * libgomp waits and wakes with its own futex calls. Prints "ok" and the
 * time taken when every result is right; the benchmark (bench/) runs it
 * too. */
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long fib(int n) {
  if (n < 2) return n;
  long a, b;
#pragma omp task shared(a)
  a = fib(n - 1);
#pragma omp task shared(b)
  b = fib(n - 2);
#pragma omp taskwait
  return a + b;
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 200;
  omp_set_num_threads(4);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  long sum_total = 0, fib_total = 0, barriers = 0;
  static double v[4096];
  for (int r = 0; r < rounds; ++r) {
    long sum = 0;
#pragma omp parallel for reduction(+ : sum) schedule(static)
    for (int i = 0; i < 100000; ++i) sum += i % 7;
    sum_total += sum;
#pragma omp parallel
    {
      for (int k = 0; k < 5; ++k) {
#pragma omp for schedule(dynamic, 64)
        for (int i = 0; i < 4096; ++i) v[i] = (double)i * 0.5 + k;
#pragma omp barrier
#pragma omp single
        barriers += 1;
      }
    }
    long f = 0;
#pragma omp parallel
#pragma omp single
    f = fib(12);
    fib_total += f;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  long expect_sum = 0;
  for (int i = 0; i < 100000; ++i) expect_sum += i % 7;
  int ok = sum_total == expect_sum * rounds && fib_total == 144L * rounds &&
           barriers == 5L * rounds && v[4095] == 4095 * 0.5 + 4 && omp_get_max_threads() == 4;
  printf("%s rounds=%d seconds=%.3f\n", ok ? "ok" : "WRONG", rounds,
         (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  return ok ? 0 : 1;
}
