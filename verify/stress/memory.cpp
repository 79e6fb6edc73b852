// Resident memory of loomkit threads, measured and printed (judged only
// where a bound is given: the figures depend on the machine and the build).
//
//   loomkit-memory cycles [N [MAX]]    N create/join cycles in a row (default
//                                      1000000): resident memory after the
//                                      warm-up and at the end; with MAX, a
//                                      growth since the warm-up above MAX KiB
//                                      fails
//   loomkit-memory parked N GUARD [MAX]
//                                      N threads parked at once on one
//                                      condition variable, created with guard
//                                      size GUARD ("0" or "default"): resident
//                                      memory per parked thread, the page
//                                      tables and the process's mappings;
//                                      with a guard, a few threads' guards
//                                      are touched and must fault;
//                                      then all are woken and joined; with
//                                      MAX, more than MAX bytes resident per
//                                      thread fails
//
// Exit status 0 when every creation and join succeeded (and the growth kept
// within MAX, and every guard probed faulted), 1 otherwise, 2 for a bad
// command line.
#include "loomkit.h"

#include <unistd.h>

#include <csetjmp>
#include <csignal>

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

// A field of /proc/self/status in KiB ("VmPTE:"), -1 if absent.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) v = std::strtol(line + n, nullptr, 10);
  std::fclose(f);
  return v;
}

long mappings() {
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return -1;
  long lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;)
    if (c == '\n') ++lines;
  std::fclose(f);
  return lines;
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

// Reads `addr` under a handler for SIGSEGV that jumps back: 0 when the read
// worked, SIGSEGV when it faulted at `addr`, -1 when it faulted elsewhere.
sigjmp_buf fault_return;
void* volatile fault_addr = nullptr;

void on_fault(int, siginfo_t* info, void*) {
  fault_addr = info->si_addr;
  siglongjmp(fault_return, 1);
}

int touch(const volatile char* addr) {
  struct sigaction on{}, old{};
  on.sa_sigaction = on_fault;
  on.sa_flags = SA_SIGINFO;
  sigemptyset(&on.sa_mask);
  sigaction(SIGSEGV, &on, &old);
  int result = 0;
  if (sigsetjmp(fault_return, 1) == 0) {
    char c = *addr;
    (void)c;
  } else {
    result = fault_addr == addr ? SIGSEGV : -1;
  }
  sigaction(SIGSEGV, &old, nullptr);
  return result;
}

// The guard below thread t's stack faults, and its stack's lowest byte does
// not (so the probe reads where a mapping is, not beyond it).
bool guard_faults(pthread_t t, long which) {
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0, guard = 0;
  if (pthread_getattr_np(t, &attr) != 0) return false;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  auto base = static_cast<const volatile char*>(low);
  int below = guard ? touch(base - 1) : -1, bottom = touch(base);
  if (below == SIGSEGV && bottom == 0) return true;
  std::fprintf(stderr, "thread %ld: stack at %p, guard %zu: touching the guard ended with %d, the stack's "
               "lowest byte with %d (expected SIGSEGV, %d, and 0)\n",
               which, low, guard, below, bottom, SIGSEGV);
  return false;
}

int parked(long n, bool guardless, long max_per_thread) {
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
  const long during = resident_bytes(), page_tables_kib = status_kib("VmPTE:"), maps = mappings();
  bool guards = true;
  if (!guardless)
    for (long which : {0L, n / 2, n - 1}) guards = guard_faults(threads[static_cast<size_t>(which)], which) && guards;
  go = true;
  pthread_cond_broadcast(&wake);
  pthread_mutex_unlock(&lock);
  for (long i = 0; i < n; ++i)
    if (int e = pthread_join(threads[static_cast<size_t>(i)], nullptr)) {
      std::fprintf(stderr, "thread %ld: pthread_join: %s\n", i, std::strerror(e));
      return 1;
    }
  const double per_thread = static_cast<double>(during - before) / static_cast<double>(n);
  std::printf("parked=%ld guard=%zu stack=%zu rss_before_kib=%.0f rss_parked_kib=%.0f "
              "per_thread_bytes=%.0f page_tables_kib=%ld mappings=%ld guards_fault=%d all_joined=1\n",
              n, guard_size, stack_size, kib(before), kib(during), per_thread, page_tables_kib, maps,
              guardless ? -1 : guards ? 1 : 0);
  if (max_per_thread > 0 && per_thread > static_cast<double>(max_per_thread)) {
    std::fprintf(stderr, "%.0f bytes resident per parked thread, more than %ld\n", per_thread, max_per_thread);
    return 1;
  }
  return guards ? 0 : 1;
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
  } else if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "parked") == 0) {
    long n = number(argv[2]);
    bool zero = std::strcmp(argv[3], "0") == 0;
    long max = argc == 5 ? number(argv[4]) : -1;  // -1: not judged
    if (n > 0 && (argc == 4 || max > 0) && (zero || std::strcmp(argv[3], "default") == 0))
      return parked(n, zero, max);
  }
  std::fprintf(stderr, "usage: %s cycles [N [MAX]] | parked N 0|default [MAX]\n", argv[0]);
  return 2;
}
