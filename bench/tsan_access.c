/* What libloomkit-tsan costs an instrumented access: one thread adds to a
 * global COUNT times (each pass a load and a store), and the time per pass
 * is printed. Built twice: with -fsanitize=thread and the library, and
 * plain. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

volatile long total;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 100000000;
  double start = now();
  for (long i = 0; i < count; ++i) total = total + i;
  double ns = (now() - start) * 1e9 / (double)count;
  printf("%ld passes: %.2f ns per pass\n", count, ns);
  return 0;
}
