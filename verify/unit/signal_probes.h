// What the signal probes share: the checks, the clock, masks, threads, and
// the table each subject's file hands to signal_probes.cpp. A probe runs
// alone in its own process, so the state kept here is that one probe's.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace probes {

inline bool failed = false;
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failed = true;                                                           \
      return;                                                                  \
    }                                                                          \
  } while (0)
#define CHECK_MSG(cond, ...)                                                   \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                       \
      std::fputc('\n', stderr);                                                \
      failed = true;                                                           \
      return;                                                                  \
    }                                                                          \
  } while (0)

inline double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

inline void spin_ms(double ms) {
  double until = now_ms() + ms;
  while (now_ms() < until) {
  }
}

// Waits (sleeping in steps of a millisecond) until flag is set; false after
// `limit_ms`.
inline bool wait_until(const std::atomic<int>& flag, double limit_ms = 2000) {
  double until = now_ms() + limit_ms;
  while (!flag.load()) {
    if (now_ms() > until) return false;
    usleep(1000);
  }
  return true;
}

inline void on(int signo, void (*handler)(int), int flags = 0, std::initializer_list<int> masked = {}) {
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = flags;
  sigemptyset(&act.sa_mask);
  for (int s : masked) sigaddset(&act.sa_mask, s);
  sigaction(signo, &act, nullptr);
}

inline sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

inline void block(std::initializer_list<int> signals) {
  sigset_t set = set_of(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

inline void unblock(std::initializer_list<int> signals) {
  sigset_t set = set_of(signals);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

inline bool blocked_now(int signo) {
  sigset_t set;
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  return sigismember(&set, signo) == 1;
}

inline pthread_t start(void* (*fn)(void*), void* arg = nullptr) {
  pthread_t t;
  if (pthread_create(&t, nullptr, fn, arg) != 0) std::abort();
  return t;
}

// Sends signo to this process from another process after `delay_ms`: a
// signal from outside, which the kernel delivers.
// The sender is not this process's child (a child's end would send SIGCHLD,
// which loomkit takes into account): the child it forks does the sending.
inline void send_from_outside(int signo, int delay_ms) {
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      struct timespec d{delay_ms / 1000, (delay_ms % 1000) * 1'000'000L};
      syscall(SYS_nanosleep, &d, nullptr);
      syscall(SYS_kill, parent, signo);
    }
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

inline void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A thread that keeps another thread ready the whole time (so that loomkit's
// tick runs), until told to stop.
inline std::atomic<int> spinning{0};
inline void* spinner(void*) {
  while (spinning.load()) {
  }
  return nullptr;
}
struct Spinner {
  pthread_t t;
  Spinner() {
    spinning = 1;
    t = start(spinner);
  }
  ~Spinner() {
    spinning = 0;
    pthread_join(t, nullptr);
  }
};

inline std::atomic<int> handled{0};
inline std::atomic<pthread_t> handled_by{};
inline void note_handled(int) {
  handled_by = pthread_self();
  handled.fetch_add(1);
}

// The semaphore a probe's waits use, and a handler that posts it.
inline sem_t sem;
inline void post_in_handler(int) { sem_post(&sem); }

struct Probe {
  std::string name;
  std::function<void()> run;
  int dies_by = 0;  // the signal that ends the process, if the probe ends that way
  bool both_tls = false;  // runs with each kind of thread-local storage (LOOMKIT_TLS) too
};
using Probes = std::vector<Probe>;

// One table per subject, each in a file of its own.
Probes handler_probes();
Probes delivery_probes();
Probes interrupted_wait_probes();
Probes tick_probes();
Probes timer_probes();
Probes stall_probes();
Probes sigev_thread_probes();
Probes handler_wait_probes();
Probes named_thread_probes();

}  // namespace probes
