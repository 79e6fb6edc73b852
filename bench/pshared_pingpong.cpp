// Cross-process wake-up latency: two processes pass a turn back and forth
// through process-shared objects in memory they share (mapped before the
// fork), and the time per round trip is printed. A round trip is two
// wake-ups of a waiter in the other process.
//
//   pshared_pingpong [sem|cond] [round trips per batch]
//
// Built for both backends (bench_pshared_loomkit, bench_pshared_native);
// under loomkit, LOOMKIT_IO=uring or poll picks how the waits are served.
// Prints the median and the best of seven batches.
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Shared {
  sem_t ping, pong;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  volatile int turn;
  volatile int stop;
};

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Whose turn it is: even the parent's, odd the child's.
void take_turns(Shared* s, int parity, int rounds) {
  pthread_mutex_lock(&s->mutex);
  for (int i = 0; i < rounds; ++i) {
    while (s->turn % 2 != parity) pthread_cond_wait(&s->cond, &s->mutex);
    s->turn = s->turn + 1;
    pthread_cond_signal(&s->cond);
  }
  pthread_mutex_unlock(&s->mutex);
}

}  // namespace

int main(int argc, char** argv) {
  bool cond = argc > 1 && std::strcmp(argv[1], "cond") == 0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
  constexpr int batches = 7;
  auto s = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (s == MAP_FAILED) return 1;
  sem_init(&s->ping, 1, 0);
  sem_init(&s->pong, 1, 0);
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&s->mutex, &ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_cond_init(&s->cond, &ca);

  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (cond) {
      take_turns(s, 1, rounds * batches);
    } else {
      for (int i = 0; i < rounds * batches; ++i) {
        sem_wait(&s->ping);
        sem_post(&s->pong);
      }
    }
    _exit(0);
  }
  std::vector<double> per_trip;
  for (int b = 0; b < batches; ++b) {
    double start = now_us();
    if (cond) {
      take_turns(s, 0, rounds);
    } else {
      for (int i = 0; i < rounds; ++i) {
        sem_post(&s->ping);
        sem_wait(&s->pong);
      }
    }
    per_trip.push_back((now_us() - start) / rounds);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::sort(per_trip.begin(), per_trip.end());
  std::printf("pshared_pingpong %s: %d round trips x %d batches: median %.2f us, best %.2f us per round trip\n",
              cond ? "mutex+cond" : "semaphores", rounds, batches, per_trip[batches / 2], per_trip[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
