// Per-thread state of the C and C++ runtimes on loomkit: each thread's own
// exceptions in flight, errno and std::call_once hand-over, whichever way
// thread-local storage is kept. This binary runs twice, once per
// LOOMKIT_TLS mode, with a short quantum so that preemption lands inside
// catch blocks and destructors.
#include "loomkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "stats.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------
// Exceptions: every thread throws, catches, pauses inside the catch block or
// inside a destructor run by unwinding, and must then find its own exception.

struct Tagged {
  int thread;
  int round;
};

constexpr int probe_threads = 4;

enum class Pause { yield, preempted };

// Progress of all probe threads, for waiting until another one has run.
std::atomic<unsigned> progress{0};
std::atomic<int> running{0};

// Gives the processor away: by yielding, or by spinning until a tick has
// preempted this thread and another one has made progress (never longer
// than a few seconds: a missing preemption fails the test, not the run).
void pause(Pause how) {
  progress.fetch_add(1, std::memory_order_relaxed);
  if (how == Pause::yield) {
    pthread_yield();
    return;
  }
  const unsigned seen = progress.load(std::memory_order_relaxed);
  const double give_up = now_s() + 5;
  while (progress.load(std::memory_order_relaxed) == seen && running.load() > 1 && now_s() < give_up) {
  }
}

struct ProbeArgs {
  int id;
  Pause pause;
  int rounds;
  int wrong = 0;  // rethrows, current_exception or uncaught counts not our own
  int checks = 0;
};

// Reads the tag of the exception currently being handled, as
// std::current_exception sees it.
int current_tag() {
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const Tagged& t) {
    return t.thread;
  } catch (...) {
    return -1;
  }
}

// A destructor run while an exception propagates through its frame.
struct PausesWhileUnwinding {
  ProbeArgs* args;
  ~PausesWhileUnwinding() {
    const int before = std::uncaught_exceptions();
    pause(args->pause);
    const int after = std::uncaught_exceptions();
    args->checks += 2;
    args->wrong += (before != 1) + (after != 1);
  }
};

void* exception_probe(void* p) {
  auto* a = static_cast<ProbeArgs*>(p);
  for (int r = 0; r < a->rounds; ++r) {
    try {
      try {
        PausesWhileUnwinding guard{a};
        throw Tagged{a->id, r};
      } catch (const Tagged& mine) {
        pause(a->pause);
        a->checks += 3;
        a->wrong += (mine.thread != a->id) + (current_tag() != a->id);
        a->wrong += std::uncaught_exceptions() != 0;
        throw;  // the exception being handled: ours
      }
    } catch (const Tagged& again) {
      a->checks += 1;
      a->wrong += again.thread != a->id || again.round != r;
    }
    a->checks += 1;
    a->wrong += std::current_exception() != nullptr;  // nothing handled any more
  }
  running.fetch_sub(1);
  return nullptr;
}

void run_exception_probe(Pause how, int rounds) {
  ProbeArgs args[probe_threads];
  pthread_t t[probe_threads];
  running = probe_threads;
  for (int i = 0; i < probe_threads; ++i) {
    args[i].id = i;
    args[i].pause = how;
    args[i].rounds = rounds;
    ASSERT_EQ(pthread_create(&t[i], nullptr, exception_probe, &args[i]), 0);
  }
  for (pthread_t h : t) ASSERT_EQ(pthread_join(h, nullptr), 0);
  for (const ProbeArgs& a : args) {
    EXPECT_EQ(a.checks, rounds * 7) << "thread " << a.id;
    EXPECT_EQ(a.wrong, 0) << "thread " << a.id << " saw another thread's exception state";
  }
}

TEST(Exceptions, EachThreadRethrowsItsOwnAcrossYields) {
  run_exception_probe(Pause::yield, 1000);
}

TEST(Exceptions, EachThreadRethrowsItsOwnAcrossPreemptions) {
  loomkit_stats before, after;
  loomkit_get_stats(&before);
  run_exception_probe(Pause::preempted, 20);
  loomkit_get_stats(&after);
  // Two pauses per round in each thread, every one ended by a tick.
  EXPECT_GE(after.preemptions - before.preemptions, 20u * probe_threads);
}

// std::call_once hands its callable to pthread_once through thread-local
// storage. A second caller waits while the first runs; the first throws, so
// the second must then run its own callable.
std::once_flag once;
std::atomic<int> once_step{0};
bool first_threw = false, second_ran = false;

void* call_once_then_throw(void*) {
  try {
    std::call_once(once, [] {
      once_step = 1;
      while (once_step != 2) pthread_yield();  // until the second caller waits
      throw 7;
    });
  } catch (int) {
    first_threw = true;
  }
  return nullptr;
}

void* call_once_second(void*) {
  once_step = 2;  // the first is inside its callable; this call waits for it
  std::call_once(once, [] { second_ran = true; });
  return nullptr;
}

TEST(CallOnce, ASecondCallerRunsItsOwnCallableWhenTheFirstThrows) {
  pthread_t a, b;
  ASSERT_EQ(pthread_create(&a, nullptr, call_once_then_throw, nullptr), 0);
  pthread_yield();
  ASSERT_EQ(once_step.load(), 1);
  ASSERT_EQ(pthread_create(&b, nullptr, call_once_second, nullptr), 0);
  ASSERT_EQ(pthread_join(a, nullptr), 0);
  ASSERT_EQ(pthread_join(b, nullptr), 0);
  EXPECT_TRUE(first_threw);
  EXPECT_TRUE(second_ran);
}

// ---------------------------------------------------------------------------
// errno.

void* errno_keeper(void* arg) {
  const int mine = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  errno = mine;
  const double until = now_s() + 0.05;  // long enough to be preempted many times
  int switches_seen = 0;
  while (now_s() < until) {
    if (errno != mine) return reinterpret_cast<void*>(1);
    if ((++switches_seen & 63) == 0) pthread_yield();
  }
  return errno == mine ? nullptr : reinterpret_cast<void*>(1);
}

TEST(Errno, EachThreadKeepsItsOwnAcrossYieldsAndPreemptions) {
  pthread_t t[4];
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(pthread_create(&t[i], nullptr, errno_keeper, reinterpret_cast<void*>(intptr_t{200 + i})), 0);
  errno = 5;
  for (pthread_t h : t) {
    void* r = nullptr;
    ASSERT_EQ(pthread_join(h, &r), 0);
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_EQ(errno, 5);
}

}  // namespace
