// Process-shared objects between real processes: each test runs in a child
// process of its own with a time limit (io_child.h), which forks a partner
// (or starts one) that shares memory with it, each with its own loomkit
// threads. Built once per I/O back end (LOOMKIT_IO=uring and poll): the
// ring serves a cross-process wait with a futex wait, ppoll with a back-off.
#include "loomkit.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io_child.h"
#include "sched_helpers.h"

namespace {

using io_test::in_child;

// What the processes of a test share.
struct Shared {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  pthread_rwlock_t rwlock;
  pthread_barrier_t barrier;
  sem_t ping, pong;
  volatile long counter;
  volatile int turn;
  volatile int serials[64];
  volatile int arrived[64];
};

Shared* map_shared() {
  void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  std::memset(p, 0, sizeof(Shared));
  return static_cast<Shared*>(p);
}

// The partner runs `body` in a forked child and ends with its result.
template <class Body>
pid_t fork_partner(Body body, pid_t (*forker)() = fork) {
  pid_t pid = forker();
  if (pid == 0) _exit(body());
  return pid;
}

// The partner's exit status, or 128 + the signal that ended it.
int result_of(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {  // a test's own signals
  }
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void init_mutex(pthread_mutex_t* m, int type, bool robust) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, type);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  if (robust) pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  ASSERT_EQ(pthread_mutex_init(m, &a), 0);
}

void init_semaphores(Shared* s) {
  ASSERT_EQ(sem_init(&s->ping, 1, 0), 0);
  ASSERT_EQ(sem_init(&s->pong, 1, 0), 0);
}

// Two threads in each process add to one counter under the mutex, reading
// it, yielding, then writing it back: any overlap loses an addition.
constexpr int rounds_per_thread = 1500;
Shared* shared_area;

void* add_under_the_mutex(void*) {
  Shared* s = shared_area;
  for (int i = 0; i < rounds_per_thread; ++i) {
    if (pthread_mutex_lock(&s->mutex) != 0) return reinterpret_cast<void*>(1);
    long v = s->counter;
    if (i % 16 == 0) sched_yield();
    s->counter = v + 1;
    pthread_mutex_unlock(&s->mutex);
  }
  return nullptr;
}

// Runs `body` on two threads of this process; nonzero when either failed
// (returned non-null).
int two_threads(void* (*body)(void*)) {
  pthread_t t[2];
  for (auto& h : t) pthread_create(&h, nullptr, body, nullptr);
  int failed = 0;
  for (auto h : t) {
    void* r;
    pthread_join(h, &r);
    failed |= r != nullptr;
  }
  return failed;
}

int add_with_two_threads() { return two_threads(add_under_the_mutex); }

TEST(SharedMutex, EveryKindKeepsOutTheOtherProcessAndChecksItsOwner) {
  in_child([] {
    struct Kind {
      const char* what;
      int type;
      bool robust;
      int relock;           // the owner's second lock
      int unlock_by_other;  // an unlock by a thread of the other process
    } kinds[] = {
        {"normal", PTHREAD_MUTEX_NORMAL, false, EBUSY /* trylock: a lock would wait for itself */, -1},
        {"error-checking", PTHREAD_MUTEX_ERRORCHECK, false, EDEADLK, EPERM},
        {"recursive", PTHREAD_MUTEX_RECURSIVE, false, 0, EPERM},
        {"robust", PTHREAD_MUTEX_ERRORCHECK, true, EDEADLK, EPERM},
    };
    for (const Kind& k : kinds) {
      Shared* s = shared_area = map_shared();
      init_mutex(&s->mutex, k.type, k.robust);
      init_semaphores(s);
      pid_t partner = fork_partner([&] {
        if (add_with_two_threads()) return 1;
        // Once the parent has done its additions, holds the mutex while the
        // parent tries it.
        sem_wait(&s->pong);
        if (pthread_mutex_lock(&s->mutex) != 0) return 2;
        sem_post(&s->ping);
        sem_wait(&s->pong);
        return pthread_mutex_unlock(&s->mutex) == 0 ? 0 : 3;
      });
      EXPECT_EQ(add_with_two_threads(), 0) << k.what;
      sem_post(&s->pong);
      sem_wait(&s->ping);
      EXPECT_EQ(pthread_mutex_trylock(&s->mutex), EBUSY) << k.what;
      timespec soon = realtime_in_ms(30);
      EXPECT_EQ(pthread_mutex_timedlock(&s->mutex, &soon), ETIMEDOUT) << k.what;
      if (k.unlock_by_other > 0) {
        EXPECT_EQ(pthread_mutex_unlock(&s->mutex), k.unlock_by_other) << k.what;
      }
      sem_post(&s->pong);
      EXPECT_EQ(result_of(partner), 0) << k.what;
      EXPECT_EQ(s->counter, 4 * rounds_per_thread) << k.what << ": additions were lost";

      // The owner's relock, in this process.
      ASSERT_EQ(pthread_mutex_lock(&s->mutex), 0) << k.what;
      int relock = k.type == PTHREAD_MUTEX_NORMAL ? pthread_mutex_trylock(&s->mutex)
                                                  : pthread_mutex_lock(&s->mutex);
      EXPECT_EQ(relock, k.relock) << k.what;
      if (relock == 0) {
        EXPECT_EQ(pthread_mutex_unlock(&s->mutex), 0) << k.what;
      }
      EXPECT_EQ(pthread_mutex_unlock(&s->mutex), 0) << k.what;
      if (k.unlock_by_other > 0) {
        EXPECT_EQ(pthread_mutex_unlock(&s->mutex), EPERM) << k.what << ": free";
      }
      EXPECT_EQ(pthread_mutex_destroy(&s->mutex), 0) << k.what;
      munmap(s, sizeof *s);
    }
  });
}

// A robust mutex whose holder ends goes to the next locker with EOWNERDEAD:
// a process that dies with it (however it dies, whether or not the next
// locker already waits), or a thread of this process that ends.
TEST(SharedMutex, ARobustOnesHolderThatDiesIsReportedToTheNextLocker) {
  in_child([] {
    enum class Death { exits, killed, exits_while_we_wait, thread_ends, fork_without_handlers_exits };
    struct Case {
      const char* what;
      Death death;
    } cases[] = {
        {"the holder process calls _exit", Death::exits},
        {"the holder process is killed", Death::killed},
        {"the holder process exits while we wait", Death::exits_while_we_wait},
        {"a holder thread of this process ends", Death::thread_ends},
        // A child of _Fork, which runs no fork handlers, is a process of its
        // own all the same (after the cases above this process has a robust
        // list and its kernel thread id noted).
        {"the holder process, made by _Fork, calls _exit", Death::fork_without_handlers_exits},
    };
    for (const Case& c : cases) {
      Shared* s = shared_area = map_shared();
      init_mutex(&s->mutex, PTHREAD_MUTEX_ERRORCHECK, true);
      init_semaphores(s);
      io_test::Counter others;
      if (c.death == Death::thread_ends) {
        pthread_t t;
        pthread_create(&t, nullptr, [](void*) -> void* {
          pthread_mutex_lock(&shared_area->mutex);
          return nullptr;
        }, nullptr);
        pthread_join(t, nullptr);
      } else {
        pid_t partner = fork_partner([&] {
          if (pthread_mutex_lock(&s->mutex) != 0) return 1;
          sem_post(&s->ping);
          if (c.death == Death::killed) pause();
          if (c.death == Death::exits_while_we_wait) usleep(100'000);
          return 0;
        }, c.death == Death::fork_without_handlers_exits ? _Fork : fork);
        sem_wait(&s->ping);
        if (c.death == Death::killed) kill(partner, SIGKILL);
        others.start();
        EXPECT_EQ(pthread_mutex_lock(&s->mutex), EOWNERDEAD) << c.what;
        others.finish();
        if (c.death == Death::exits_while_we_wait) {
          EXPECT_GT(others.count, 0) << c.what << ": the wait stalled the process";
        }
        result_of(partner);
        EXPECT_EQ(pthread_mutex_unlock(&s->mutex), 0);
        EXPECT_EQ(pthread_mutex_lock(&s->mutex), ENOTRECOVERABLE)
            << c.what << ": unlocked without pthread_mutex_consistent";
        EXPECT_EQ(pthread_mutex_trylock(&s->mutex), ENOTRECOVERABLE) << c.what;
        munmap(s, sizeof *s);
        continue;
      }
      EXPECT_EQ(pthread_mutex_lock(&s->mutex), EOWNERDEAD) << c.what;
      EXPECT_EQ(pthread_mutex_consistent(&s->mutex), 0) << c.what;
      EXPECT_EQ(pthread_mutex_unlock(&s->mutex), 0) << c.what;
      EXPECT_EQ(pthread_mutex_lock(&s->mutex), 0) << c.what << ": consistent again";
      EXPECT_EQ(pthread_mutex_consistent(&s->mutex), EINVAL) << c.what;
      EXPECT_EQ(pthread_mutex_unlock(&s->mutex), 0) << c.what;
      munmap(s, sizeof *s);
    }
  });
}

// A process that dies holding a robust mutex a consistent recovery was made
// for: the next process's recovery path, then a plain lock, from a fork.
TEST(SharedMutex, ARecoveredRobustMutexServesBothProcessesAgain) {
  in_child([] {
    Shared* s = shared_area = map_shared();
    init_mutex(&s->mutex, PTHREAD_MUTEX_NORMAL, true);
    pid_t first = fork_partner([&] { return pthread_mutex_lock(&s->mutex); });
    EXPECT_EQ(result_of(first), 0);
    ASSERT_EQ(pthread_mutex_lock(&s->mutex), EOWNERDEAD);
    EXPECT_EQ(pthread_mutex_consistent(&s->mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&s->mutex), 0);
    pid_t second = fork_partner([&] {
      int r = pthread_mutex_lock(&s->mutex);
      return r == 0 && pthread_mutex_unlock(&s->mutex) == 0 ? 0 : 1;
    });
    EXPECT_EQ(result_of(second), 0);
    EXPECT_EQ(pthread_mutex_trylock(&s->mutex), 0);
  });
}

// Mutex and condition variable, between processes: turns taken in order,
// one side waiting with a deadline, the other without.
TEST(SharedCond, TurnsPassBetweenProcessesAndADeadlinePasses) {
  in_child([] {
    Shared* s = map_shared();
    init_mutex(&s->mutex, PTHREAD_MUTEX_DEFAULT, false);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    ASSERT_EQ(pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED), 0);
    ASSERT_EQ(pthread_condattr_setclock(&ca, CLOCK_MONOTONIC), 0);
    ASSERT_EQ(pthread_cond_init(&s->cond, &ca), 0);
    constexpr int turns = 1000;
    pid_t partner = fork_partner([&] {
      pthread_mutex_lock(&s->mutex);
      for (int i = 0; i < turns; ++i) {
        while (s->turn % 2 == 0) pthread_cond_wait(&s->cond, &s->mutex);
        s->turn = s->turn + 1;
        pthread_cond_broadcast(&s->cond);
      }
      pthread_mutex_unlock(&s->mutex);
      return 0;
    });
    pthread_mutex_lock(&s->mutex);
    int timeouts = 0;
    for (int i = 0; i < turns; ++i) {
      s->turn = s->turn + 1;
      pthread_cond_signal(&s->cond);
      while (s->turn % 2 == 1) {
        timespec limit;
        clock_gettime(CLOCK_MONOTONIC, &limit);
        limit.tv_sec += 10;
        if (pthread_cond_timedwait(&s->cond, &s->mutex, &limit) == ETIMEDOUT) ++timeouts;
      }
    }
    pthread_mutex_unlock(&s->mutex);
    EXPECT_EQ(result_of(partner), 0);
    EXPECT_EQ(s->turn, 2 * turns);
    EXPECT_EQ(timeouts, 0);

    // Nobody signals: the deadline ends the wait, with the mutex held.
    pthread_mutex_lock(&s->mutex);
    timespec start, limit, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    limit = start;
    limit.tv_nsec += 50'000'000;
    if (limit.tv_nsec >= 1'000'000'000) limit.tv_sec += 1, limit.tv_nsec -= 1'000'000'000;
    EXPECT_EQ(pthread_cond_timedwait(&s->cond, &s->mutex, &limit), ETIMEDOUT);
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_GE((end.tv_sec - start.tv_sec) * 1'000'000'000L + (end.tv_nsec - start.tv_nsec), 50'000'000L);
    EXPECT_EQ(pthread_mutex_unlock(&s->mutex), 0) << "held again after the time-out";
    EXPECT_EQ(pthread_cond_destroy(&s->cond), 0);
  });
}

TEST(SharedRwLock, ReadersShareAndAWriterKeepsTheOtherProcessOut) {
  in_child([] {
    Shared* s = map_shared();
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    ASSERT_EQ(pthread_rwlockattr_setpshared(&a, PTHREAD_PROCESS_SHARED), 0);
    ASSERT_EQ(pthread_rwlock_init(&s->rwlock, &a), 0);
    init_semaphores(s);
    pid_t partner = fork_partner([&] {
      if (pthread_rwlock_rdlock(&s->rwlock) != 0) return 1;
      sem_post(&s->ping);
      sem_wait(&s->pong);
      pthread_rwlock_unlock(&s->rwlock);
      // The parent writes now: a read waits until it is done.
      sem_wait(&s->pong);
      timespec soon = realtime_in_ms(20);
      if (pthread_rwlock_timedrdlock(&s->rwlock, &soon) != ETIMEDOUT) return 2;
      sem_post(&s->ping);
      if (pthread_rwlock_rdlock(&s->rwlock) != 0) return 3;
      int seen = s->turn;
      pthread_rwlock_unlock(&s->rwlock);
      return seen == 1 ? 0 : 4;
    });
    sem_wait(&s->ping);  // the partner reads
    EXPECT_EQ(pthread_rwlock_tryrdlock(&s->rwlock), 0);
    EXPECT_EQ(pthread_rwlock_unlock(&s->rwlock), 0);
    EXPECT_EQ(pthread_rwlock_trywrlock(&s->rwlock), EBUSY);
    sem_post(&s->pong);
    EXPECT_EQ(pthread_rwlock_wrlock(&s->rwlock), 0) << "once the partner's read ends";
    EXPECT_EQ(pthread_rwlock_wrlock(&s->rwlock), EDEADLK);
    EXPECT_EQ(pthread_rwlock_rdlock(&s->rwlock), EDEADLK);
    sem_post(&s->pong);
    sem_wait(&s->ping);  // its timed read has failed; now it waits
    usleep(20'000);
    s->turn = 1;
    EXPECT_EQ(pthread_rwlock_unlock(&s->rwlock), 0);
    EXPECT_EQ(result_of(partner), 0);
    EXPECT_EQ(pthread_rwlock_unlock(&s->rwlock), EPERM) << "nobody holds it";
    EXPECT_EQ(pthread_rwlock_destroy(&s->rwlock), 0);
  });
}

// Two processes of two threads each meet at a barrier of four, round after
// round: nobody leaves a round before all have arrived, and each round has
// one serial thread.
Shared* barrier_area;
void* meet(void*) {
  Shared* s = barrier_area;
  for (int round = 0; round < 64; ++round) {
    __atomic_add_fetch(&s->arrived[round], 1, __ATOMIC_SEQ_CST);
    int r = pthread_barrier_wait(&s->barrier);
    if (r == PTHREAD_BARRIER_SERIAL_THREAD) __atomic_add_fetch(&s->serials[round], 1, __ATOMIC_SEQ_CST);
    else if (r != 0) return reinterpret_cast<void*>(1);
    if (__atomic_load_n(&s->arrived[round], __ATOMIC_SEQ_CST) != 4) return reinterpret_cast<void*>(2);
  }
  return nullptr;
}

int meet_with_two_threads() { return two_threads(meet); }

TEST(SharedBarrier, FourThreadsOfTwoProcessesMeetRoundAfterRound) {
  in_child([] {
    Shared* s = barrier_area = map_shared();
    pthread_barrierattr_t a;
    pthread_barrierattr_init(&a);
    ASSERT_EQ(pthread_barrierattr_setpshared(&a, PTHREAD_PROCESS_SHARED), 0);
    ASSERT_EQ(pthread_barrier_init(&s->barrier, &a, 4), 0);
    pid_t partner = fork_partner(meet_with_two_threads);
    EXPECT_EQ(meet_with_two_threads(), 0);
    EXPECT_EQ(result_of(partner), 0);
    for (int round = 0; round < 64; ++round) EXPECT_EQ(s->serials[round], 1) << round;
    EXPECT_EQ(pthread_barrier_destroy(&s->barrier), 0);
  });
}

TEST(SharedSemaphore, UnitsPassBetweenProcessesAndTimeoutsSetErrno) {
  in_child([] {
    Shared* s = map_shared();
    init_semaphores(s);
    constexpr int rounds = 2000;
    pid_t partner = fork_partner([&] {
      for (int i = 0; i < rounds; ++i) {
        if (sem_wait(&s->ping) != 0) return 1;
        s->counter = s->counter + 1;
        sem_post(&s->pong);
      }
      return 0;
    });
    for (int i = 0; i < rounds; ++i) {
      sem_post(&s->ping);
      sem_wait(&s->pong);
    }
    EXPECT_EQ(result_of(partner), 0);
    EXPECT_EQ(s->counter, rounds);
    timespec soon = realtime_in_ms(30);
    errno = 0;
    EXPECT_EQ(sem_timedwait(&s->pong, &soon), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(sem_trywait(&s->pong), -1);
    EXPECT_EQ(errno, EAGAIN);
    int value = -1;
    sem_getvalue(&s->pong, &value);
    EXPECT_EQ(value, 0);
    errno = 0;
    EXPECT_EQ(sem_init(&s->ping, 1, SEM_VALUE_MAX + 1u), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(sem_init(&s->ping, 1, SEM_VALUE_MAX), 0);
    EXPECT_EQ(sem_post(&s->ping), -1);
    EXPECT_EQ(errno, EOVERFLOW);
  });
}

// Threads of this process wait on a semaphore one after another, each
// parked before the next starts; the other process then posts, one unit at
// a time or all at once. The units go to the waiters as the host's futex
// hands them out: the highest priority first, and among equals the one
// waiting longest.
sem_t* order_sem;
int wake_order[8];
int woken_count;

void* wait_and_note(void* index) {
  if (sem_wait(order_sem) != 0) return &woken_count;  // not null: failed
  wake_order[__atomic_fetch_add(&woken_count, 1, __ATOMIC_SEQ_CST)] =
      static_cast<int>(reinterpret_cast<std::intptr_t>(index));
  return nullptr;
}

TEST(SharedSemaphore, PostsOfAnotherProcessWakeByPriorityThenArrival) {
  in_child([] {
    struct Case {
      const char* what;
      int policy;
      std::vector<int> priorities;  // of the waiters, in the order they start waiting
      int pause_us;                 // between the posts
      std::vector<int> woken;       // the waiter each post wakes
    } cases[] = {
        {"one level", SCHED_OTHER, {0, 0, 0, 0, 0}, 10'000, {0, 1, 2, 3, 4}},
        {"one level, posted at once", SCHED_OTHER, {0, 0, 0, 0, 0}, 0, {0, 1, 2, 3, 4}},
        {"SCHED_FIFO levels", SCHED_FIFO, {10, 30, 20, 30, 10}, 10'000, {1, 3, 2, 0, 4}},
        {"SCHED_FIFO levels, posted at once", SCHED_FIFO, {10, 30, 20, 30, 10}, 0, {1, 3, 2, 0, 4}},
    };
    for (const Case& c : cases) {
      Shared* s = map_shared();
      init_semaphores(s);
      order_sem = &s->ping;
      woken_count = 0;
      const int n = static_cast<int>(c.priorities.size());
      pid_t partner = fork_partner([&] {
        if (sem_wait(&s->pong) != 0) return 1;  // until every waiter waits
        for (int i = 0; i < n; ++i) {
          if (c.pause_us) usleep(c.pause_us);
          if (sem_post(&s->ping) != 0) return 2;
        }
        return 0;
      });
      std::vector<pthread_t> waiters;
      for (int i = 0; i < n; ++i) {
        std::uint64_t waits = io_test::stats_now().shared_waits;
        waiters.push_back(spawn_at(c.policy, c.priorities[i], wait_and_note,
                                   reinterpret_cast<void*>(std::intptr_t{i})));
        while (io_test::stats_now().shared_waits == waits) usleep(1000);  // it has parked
      }
      sem_post(&s->pong);
      for (pthread_t t : waiters) {
        void* r = nullptr;
        pthread_join(t, &r);
        EXPECT_EQ(r, nullptr) << c.what << ": a wait failed";
      }
      EXPECT_EQ(result_of(partner), 0) << c.what;
      EXPECT_EQ(std::vector<int>(wake_order, wake_order + woken_count), c.woken) << c.what;
      munmap(s, sizeof *s);
    }
  });
}

// A signal's handler during a wait for the other process: sem_wait fails
// with EINTR unless the handler has SA_RESTART, sem_timedwait regardless; a
// mutex wait goes on after it. The partner sends SIGUSR1 every 20 ms until
// the waiter is done (or, for a wait that goes on, five times before it
// posts or unlocks), so some signal comes while the wait is parked.
volatile sig_atomic_t handlers_run;
void count_handler(int) { handlers_run = handlers_run + 1; }

void handle_usr1(int flags) {
  struct sigaction sa {};
  sa.sa_handler = count_handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  handlers_run = 0;
}

// In the partner: signals `waiter` until s->turn is 2, or `times` times if
// not 0, then does `then`.
template <class Then>
pid_t signal_partner(Shared* s, pid_t waiter, int times, Then then) {
  return fork_partner([=] {
    while (s->turn != 1) usleep(1000);
    for (int sent = 0; s->turn != 2 && (times == 0 || sent < times); ++sent) {
      usleep(20'000);
      kill(waiter, SIGUSR1);
    }
    then();
    return 0;
  });
}

TEST(SharedWaits, AHandlerInterruptsASemaphoreWaitAndNotAMutexWait) {
  in_child([] {
    struct Case {
      const char* what;
      int flags;
      bool timed;
      int result;  // of the wait
      int error;
    } cases[] = {
        {"sem_wait", 0, false, -1, EINTR},
        {"sem_wait, SA_RESTART", SA_RESTART, false, 0, 0},
        {"sem_timedwait, SA_RESTART", SA_RESTART, true, -1, EINTR},
    };
    for (const Case& c : cases) {
      Shared* s = map_shared();
      init_semaphores(s);
      handle_usr1(c.flags);
      pid_t partner = signal_partner(s, getpid(), c.result == 0 ? 5 : 0, [s] { sem_post(&s->ping); });
      s->turn = 1;
      errno = 0;
      timespec later = realtime_in_ms(10'000);
      int r = c.timed ? sem_timedwait(&s->ping, &later) : sem_wait(&s->ping);
      int error = errno;
      s->turn = 2;
      EXPECT_EQ(r, c.result) << c.what;
      if (r != 0) {
        EXPECT_EQ(error, c.error) << c.what;
      }
      EXPECT_GE(handlers_run, 1) << c.what;
      EXPECT_EQ(result_of(partner), 0) << c.what;
    }

    Shared* s = map_shared();
    init_mutex(&s->mutex, PTHREAD_MUTEX_ERRORCHECK, false);
    init_semaphores(s);
    handle_usr1(0);
    pid_t partner = fork_partner([s] {
      pthread_mutex_lock(&s->mutex);
      sem_post(&s->pong);
      while (s->turn != 1) usleep(1000);
      for (int sent = 0; sent < 5; ++sent) {
        usleep(20'000);
        kill(getppid(), SIGUSR1);
      }
      s->counter = 1;
      pthread_mutex_unlock(&s->mutex);
      return 0;
    });
    // A signal the last partner sent as it ended may come here yet.
    int r;
    while ((r = sem_wait(&s->pong)) == -1 && errno == EINTR) {
    }
    ASSERT_EQ(r, 0);
    s->turn = 1;
    EXPECT_EQ(pthread_mutex_lock(&s->mutex), 0);
    EXPECT_EQ(s->counter, 1) << "the lock was taken before the partner let go";
    EXPECT_GE(handlers_run, 1);
    pthread_mutex_unlock(&s->mutex);
    EXPECT_EQ(result_of(partner), 0);
  });
}

// Objects made process-shared in memory that only this process maps are
// private objects: a waiter is woken by this process's own wake at once,
// with no system call and no back-off look.
TEST(SharedObjects, InMemoryOnlyOneProcessMapsTheyWorkWithoutTheKernel) {
  in_child([] {
    static Shared s;  // not shared with anybody
    shared_area = &s;
    init_mutex(&s.mutex, PTHREAD_MUTEX_DEFAULT, false);
    init_semaphores(&s);
    EXPECT_EQ(add_with_two_threads(), 0);
    EXPECT_EQ(s.counter, 2 * rounds_per_thread);
    loomkit_stats before = io_test::stats_now();
    constexpr int rounds = 1000;
    pthread_t t;
    pthread_create(&t, nullptr, [](void*) -> void* {
      for (int i = 0; i < rounds; ++i) {
        sem_wait(&shared_area->ping);
        sem_post(&shared_area->pong);
      }
      return nullptr;
    }, nullptr);
    for (int i = 0; i < rounds; ++i) {
      sem_post(&s.ping);
      sem_wait(&s.pong);
    }
    pthread_join(t, nullptr);
    loomkit_stats after = io_test::stats_now();
    EXPECT_GE(after.shared_waits - before.shared_waits, std::uint64_t{rounds}) << "the waits parked";
    // A post that finds its waiter woken but not yet run also wakes the
    // kernel's futex, for nobody.
    EXPECT_LT(after.shared_kernel_wakes - before.shared_kernel_wakes, std::uint64_t{rounds / 10})
        << "woken within the process, not through the kernel";
    EXPECT_LT(after.shared_looks - before.shared_looks, std::uint64_t{rounds / 10})
        << "woken by the post, not by a look of the back-off";
  });
}

// A named semaphore is a file of /dev/shm: a process started on its own
// opens it by name and gets the same semaphore. The partner posts to it, or
// waits on it, or only opens it (LOOMKIT_PSHARED_ACTION).
constexpr const char* partner_mark = "LOOMKIT_PSHARED_PARTNER";

TEST(NamedSemaphorePartner, OpensTheNameItIsGiven) {
  const char* name = std::getenv(partner_mark);
  if (!name) GTEST_SKIP() << "run by NamedSemaphore tests only";
  const std::string action = std::getenv("LOOMKIT_PSHARED_ACTION");
  if (action != "open only") {
    errno = 0;
    EXPECT_EQ(sem_open(name, O_CREAT | O_EXCL, 0600, 0), SEM_FAILED);
    EXPECT_EQ(errno, EEXIST);
  }
  sem_t* sem = sem_open(name, 0);
  if (sem == SEM_FAILED) {
    std::printf("open failed: %s\n", std::strerror(errno));
    std::exit(errno == ENOENT ? 3 : 2);
  }
  if (action == "post")
    EXPECT_EQ(sem_post(sem), 0);
  else
    EXPECT_EQ(sem_wait(sem), 0);
  EXPECT_EQ(sem_close(sem), 0);
}

struct Partner {
  std::string name;
  std::string action;
  loomkit::support::ChildResult result;
  pthread_t thread{};
  static void* run(void* self) {
    auto p = static_cast<Partner*>(self);
    loomkit::support::ChildSpec spec;
    spec.argv = {io_test::self_path(), "--gtest_filter=NamedSemaphorePartner.*"};
    spec.env = {{partner_mark, p->name}, {"LOOMKIT_PSHARED_ACTION", p->action}};
    spec.unset_env = {io_test::child_mark};
    spec.time_limit = std::chrono::seconds(20);
    p->result = loomkit::support::run_child(spec);
    return nullptr;
  }
  void start() { pthread_create(&thread, nullptr, run, this); }
  int finish() {
    pthread_join(thread, nullptr);
    return result.exited ? result.exit_status : -1;
  }
};

TEST(NamedSemaphore, TwoProcessesOpeningTheNameShareOneSemaphoreUntilItIsUnlinked) {
  in_child([] {
    const std::string name = "/loomkit-pshared-" + std::to_string(getpid());
    const std::string file = "/dev/shm/sem." + name.substr(1);
    mode_t old_mask = umask(022);
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 0);
    umask(old_mask);
    ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << "a file of /dev/shm";
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode less the umask";

    Partner poster{name, "post", {}, {}};
    poster.start();
    EXPECT_EQ(sem_wait(sem), 0) << "the partner's post";
    EXPECT_EQ(poster.finish(), 0) << poster.result.out << poster.result.err;
    Partner waiter{name, "wait", {}, {}};
    waiter.start();
    usleep(100'000);
    EXPECT_EQ(sem_post(sem), 0);
    EXPECT_EQ(waiter.finish(), 0) << "woken by this post\n" << waiter.result.out << waiter.result.err;
    int value = -1;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 0) << "the partner took the unit";

    // Unlinked, the name is gone for a newcomer; the open one still works.
    EXPECT_EQ(sem_unlink(name.c_str()), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    Partner late{name, "open only", {}, {}};
    late.start();
    EXPECT_EQ(late.finish(), 3) << "ENOENT\n" << late.result.out << late.result.err;
    EXPECT_EQ(sem_post(sem), 0);
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sem_close(sem), 0);
    errno = 0;
    EXPECT_EQ(sem_unlink(name.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
  });
}

// A forked child has its parent's named semaphores; opening the name again
// there gives the same one, and a post there wakes a waiter here.
TEST(NamedSemaphore, AForkedChildPostsToItsParentsWaiter) {
  in_child([] {
    const std::string name = "/loomkit-pshared-fork-" + std::to_string(getpid());
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED);
    pid_t partner = fork_partner([&] {
      usleep(50'000);
      sem_t* again = sem_open(name.c_str(), 0);
      if (again != sem) return 1;
      return sem_post(again) == 0 ? 0 : 2;
    });
    io_test::Counter others;
    others.start();
    EXPECT_EQ(sem_wait(sem), 0);
    others.finish();
    EXPECT_GT(others.count, 0) << "the wait stalled the process";
    EXPECT_EQ(result_of(partner), 0);
    sem_close(sem);
    sem_unlink(name.c_str());
  });
}

}  // namespace
