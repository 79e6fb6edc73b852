// Creation under address-space pressure: N detached threads with large
// stacks that end at once, created under an RLIMIT_AS limit, each failed
// creation (EAGAIN) retried at once, without a yield, until it succeeds.
// Prints the time taken and the failed creations; built for loomkit and for
// the host's threads library, to be run side by side pinned to one
// processor (taskset -c N). Exits 0 once every thread was created and ended.
//   create_under_pressure [threads=1000] [stack MiB=16] [limit MiB=800]
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> ended{0};

void* end_at_once(void*) {
  ended.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  long threads = argc > 1 ? std::atol(argv[1]) : 1000;
  long stack_mib = argc > 2 ? std::atol(argv[2]) : 16;
  long limit_mib = argc > 3 ? std::atol(argv[3]) : 800;
  rlimit r{static_cast<rlim_t>(limit_mib) << 20, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &r) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_mib) << 20);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  long failures = 0;
  double start = now();
  for (long i = 0; i < threads; ++i) {
    pthread_t t;
    int e;
    while ((e = pthread_create(&t, &attr, end_at_once, nullptr)) != 0) {
      if (e != EAGAIN) {
        std::fprintf(stderr, "pthread_create: error %d\n", e);
        return 1;
      }
      ++failures;
    }
  }
  while (ended.load(std::memory_order_relaxed) < threads) sched_yield();
  double seconds = now() - start;
  std::printf("threads %ld, stacks %ld MiB, limit %ld MiB: %.3f s, %ld failed creations\n", threads, stack_mib,
              limit_mib, seconds, failures);
  return 0;
}
