// Resident memory of loomkit threads, measured and printed (judged only
// where a bound is given: the figures depend on the machine and the build).
//
//   loomkit-memory cycles [N [MAX]]    N create/join cycles in a row (default
//                                      1000000): resident memory after the
//                                      warm-up and at the end; with MAX, a
//                                      growth since the warm-up above MAX KiB
//                                      fails
//   loomkit-memory parked N GUARD      N threads parked at once on one
//                                      condition variable, created with guard
//                                      size GUARD ("0" or "default"): resident
//                                      memory per parked thread; then all are
//                                      woken and joined
//
// Exit status 0 when every creation and join succeeded (and the growth kept
// within MAX), 1 otherwise, 2 for a bad command line.
#include "loomkit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

long resident_bytes() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

double kib(long bytes) { return static_cast<double>(bytes) / 1024.0; }

void* nothing(void* arg) { return arg; }

int cycles(long n, long max_growth_kib) {
  const long warm_up = n < 10000 ? n : 10000;
  long after_warm_up = 0, peak = 0;
  for (long i = 0; i < n; ++i) {
    pthread_t t;
    if (int e = pthread_create(&t, nullptr, nothing, nullptr)) {
      std::fprintf(stderr, "cycle %ld: pthread_create: %s\n", i, std::strerror(e));
      return 1;
    }
    if (int e = pthread_join(t, nullptr)) {
      std::fprintf(stderr, "cycle %ld: pthread_join: %s\n", i, std::strerror(e));
      return 1;
    }
    if (i + 1 == warm_up) after_warm_up = resident_bytes();
    if ((i + 1) % 100000 == 0) {
      long now = resident_bytes();
      if (now > peak) peak = now;
    }
  }
  long end = resident_bytes();
  std::printf("cycles=%ld rss_after_warm_up_kib=%.0f rss_peak_kib=%.0f rss_end_kib=%.0f "
              "growth_kib=%.0f\n",
              n, kib(after_warm_up), kib(peak > end ? peak : end), kib(end),
              kib(end - after_warm_up));
  if (max_growth_kib >= 0 && end - after_warm_up > max_growth_kib * 1024) {
    std::fprintf(stderr, "resident memory grew by %.0f KiB after the warm-up, more than %ld KiB\n",
                 kib(end - after_warm_up), max_growth_kib);
    return 1;
  }
  return 0;
}

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
pthread_cond_t all_parked = PTHREAD_COND_INITIALIZER;
long parked_count = 0;
long target = 0;
bool go = false;

void* park(void*) {
  pthread_mutex_lock(&lock);
  if (++parked_count == target) pthread_cond_signal(&all_parked);
  while (!go) pthread_cond_wait(&wake, &lock);
  pthread_mutex_unlock(&lock);
  return nullptr;
}

int parked(long n, bool guardless) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (guardless && pthread_attr_setguardsize(&attr, 0) != 0) {
    std::fprintf(stderr, "pthread_attr_setguardsize(0) refused\n");
    return 1;
  }
  size_t stack_size = 0, guard_size = 0;
  pthread_attr_getstacksize(&attr, &stack_size);
  pthread_attr_getguardsize(&attr, &guard_size);
  target = n;
  std::vector<pthread_t> threads(static_cast<size_t>(n));
  const long before = resident_bytes();
  for (long i = 0; i < n; ++i)
    if (int e = pthread_create(&threads[static_cast<size_t>(i)], &attr, park, nullptr)) {
      std::fprintf(stderr, "thread %ld: pthread_create: %s\n", i, std::strerror(e));
      return 1;
    }
  pthread_mutex_lock(&lock);
  while (parked_count < n) pthread_cond_wait(&all_parked, &lock);
  const long during = resident_bytes();
  go = true;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  for (long i = 0; i < n; ++i)
    if (int e = pthread_join(threads[static_cast<size_t>(i)], nullptr)) {
      std::fprintf(stderr, "thread %ld: pthread_join: %s\n", i, std::strerror(e));
      return 1;
    }
  std::printf("parked=%ld guard=%zu stack=%zu rss_before_kib=%.0f rss_parked_kib=%.0f "
              "per_thread_bytes=%.0f all_joined=1\n",
              n, guard_size, stack_size, kib(before), kib(during),
              static_cast<double>(during - before) / static_cast<double>(n));
  return 0;
}

long number(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  return (*s && !*end && v > 0) ? v : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "cycles") == 0 && argc <= 4) {
    long n = argc >= 3 ? number(argv[2]) : 1000000;
    long max = argc == 4 ? number(argv[3]) : -1;  // -1: not judged
    if (n > 0 && (argc < 4 || max > 0)) return cycles(n, max);
  } else if (argc == 4 && std::strcmp(argv[1], "parked") == 0) {
    long n = number(argv[2]);
    bool zero = std::strcmp(argv[3], "0") == 0;
    if (n > 0 && (zero || std::strcmp(argv[3], "default") == 0)) return parked(n, zero);
  }
  std::fprintf(stderr, "usage: %s cycles [N [MAX]] | parked N 0|default\n", argv[0]);
  return 2;
}
