// Exit by unwinding and cancellation on loomkit: destructors and cleanup
// handlers run, blocked threads are woken to act on a cancel, joins see
// PTHREAD_CANCELED.
#include "loomkit.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cancel_c_cleanup.h"
#include "exit_corpus.h"
#include "base/stats.h"

int corpus_cleanups = 0;

namespace {

// Tests how threads end, by exit or by cancel: each routine leaves a mark in a shared string, flag
// or counter as it goes, and the test reads the marks after joining it. Before a cancel or signal
// the tests yield so that the new threads run until they block. The mutex and condition variable
// are shared between tests, so each test must leave the mutex unlocked and nobody waiting. The
// last two tests drive the C helpers and compare their letters and join results.
std::string trace;

struct Noter {
  const char* name;
  // Appending on destruction makes the string show both that a frame was unwound and in which
  // order.
  ~Noter() { trace += name; }
};

void note(void* what) { trace += static_cast<const char*>(what); }

void* exit_from_deep_inside(void*) {
  Noter outer{"D"};
  pthread_cleanup_push(note, (void*)"h");
  {
    Noter inner{"d"};
    // Unwinding leaves the inner block first, then the handler's scope, then the function: d, h,
    // D.
    pthread_exit(reinterpret_cast<void*>(5));
  }
  pthread_cleanup_pop(0);
  return nullptr;
}

TEST(Exit, UnwindsTheStackRunningDestructorsAndCleanupHandlers) {
  trace.clear();
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, exit_from_deep_inside, nullptr), 0);
  void* r;
  ASSERT_EQ(pthread_join(t, &r), 0);
  EXPECT_EQ(r, reinterpret_cast<void*>(5));
  EXPECT_EQ(trace, "dhD");
}

// Exits that reach one pthread_exit call through different frames: a
// chain once found to have nothing to clean up must not let a chain with
// cleanups end without them.
[[gnu::noinline]] void exit_here(long value) {
  pthread_exit(reinterpret_cast<void*>(value));
}
void* nothing_to_clean(void*) {
  exit_here(1);
  return nullptr;
}
[[gnu::noinline]] void exit_inside_destructor_scope() {
  Noter n{"x"};
  exit_here(2);
}
void* destructor_in_the_middle(void*) {
  exit_inside_destructor_scope();
  return nullptr;
}
[[gnu::noinline]] void clean_middle() {
  exit_here(3);
  asm volatile("");  // keeps the call from becoming a jump
}
void* destructor_at_the_entry(void*) {
  Noter n{"y"};
  clean_middle();
  return nullptr;
}
void* cleanup_handler_at_the_entry(void*) {
  pthread_cleanup_push(note, (void*)"z");
  clean_middle();
  pthread_cleanup_pop(0);
  return nullptr;
}
[[gnu::noinline]] void exit_below_alloca(int n) {
  // The size is known only at run time, and the volatile write keeps the allocation from being
  // dropped, so the unwinder meets a frame of variable size.
  volatile char* room = static_cast<volatile char*>(__builtin_alloca(n));
  room[0] = 0;
  exit_here(4);
}
void* alloca_frame(void* size) {
  Noter n{"a"};
  exit_below_alloca(static_cast<int>(reinterpret_cast<long>(size)));
  return nullptr;
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function returning void; r starts null so
// that a failed join still returns a defined value.
void* run_to_end(void* (*routine)(void*), void* arg = nullptr) {
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, nullptr, routine, arg), 0);
  void* r = nullptr;
  EXPECT_EQ(pthread_join(t, &r), 0);
  return r;
}

std::uint64_t exits_unwound() {
  loomkit_stats s;
  loomkit_get_stats(&s);
  return s.exits_unwound;
}

// The first exit may unwind, so the counter is read only after it; the ten exits that follow must
// leave it unchanged.
TEST(Exit, AChainWithNothingToCleanUpEndsWithoutUnwindingAfterItsFirstExit) {
  EXPECT_EQ(run_to_end(nothing_to_clean), reinterpret_cast<void*>(1));
  std::uint64_t before = exits_unwound();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run_to_end(nothing_to_clean), reinterpret_cast<void*>(1));
  EXPECT_EQ(exits_unwound() - before, 0u);
}

TEST(Exit, CleanupsRunWhateverChainAKnownExitIsReachedThrough) {
  struct Case {
    void* (*routine)(void*);
    void* arg;
    long value;
    const char* trace;
  };
  // Each value tells which exit_here call was used: both 3s go through clean_middle and differ
  // only in the entry frame. The two alloca sizes, 64 and 4096, send the same chain through frames
  // of different size.
  const Case cases[] = {
      {destructor_in_the_middle, nullptr, 2, "x"},
      {destructor_at_the_entry, nullptr, 3, "y"},
      {cleanup_handler_at_the_entry, nullptr, 3, "z"},
      {alloca_frame, reinterpret_cast<void*>(64L), 4, "a"},
      {alloca_frame, reinterpret_cast<void*>(4096L), 4, "a"},
  };
  // Later rounds repeat chains that have already exited once, so a result remembered from the
  // first round must not drop their cleanups either.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      run_to_end(nothing_to_clean);  // the shared exit call is known clean
      trace.clear();
      EXPECT_EQ(run_to_end(c.routine, c.arg), reinterpret_cast<void*>(c.value));
      EXPECT_EQ(trace, c.trace) << "round " << round << ", exit " << c.value;
    }
  }
}

// Every variant of the corpus, each case twice in a row in each of three
// rounds, each round after the case with nothing to clean up, which teaches
// the cache the exit call they share: the first exit of a chain learns,
// later ones may skip the walk (and in the checked build are compared with
// the unwinder).
TEST(Exit, CorpusRunsEachCleanupOncePerExitInEveryBuildOfItsFrames) {
  struct Variant {
    const char* name;
    const exit_case* (*cases)(int*);
  };
#define EXIT_CORPUS_ENTRY(variant) {#variant, exit_cases_##variant},
  const Variant variants[] = {EXIT_CORPUS_VARIANTS(EXIT_CORPUS_ENTRY)};
#undef EXIT_CORPUS_ENTRY
  // Whether a clean chain's later exits skip the walk depends on where the
  // libraries lie (two frames may share the cache's slots): a matter of
  // speed. That the corpus does take the fast path, and that cleanups then
  // still run, is what is checked.
  int clean_exits = 0, fast_exits = 0;
  for (const Variant& v : variants) {
    int count = 0;
    const exit_case* cases = v.cases(&count);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < count; ++i) {
        const exit_case& c = cases[i];
        void* value = reinterpret_cast<void*>(100L + i);
        run_to_end(cases[0].routine, value);
        for (int again = 0; again < 2; ++again) {
          int before = corpus_cleanups;
          std::uint64_t walks = exits_unwound();
          EXPECT_EQ(run_to_end(c.routine, value), value) << v.name << ": " << c.name;
          EXPECT_EQ(corpus_cleanups - before, c.cleanups)
              << v.name << ": " << c.name << ", round " << round << ", exit " << again;
          if (c.cleanups == 0 && (round > 0 || again > 0)) {
            ++clean_exits;
            if (exits_unwound() == walks) ++fast_exits;
          }
        }
      }
    }
  }
  EXPECT_GT(fast_exits, clean_exits / 2) << fast_exits << " of " << clean_exits
                                         << " exits with nothing to clean up skipped the walk";
}

pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t c = PTHREAD_COND_INITIALIZER;
bool handler_held_mutex;

// A default mutex answers EBUSY to trylock even when the caller is the holder, so EBUSY shows that
// the cancelled wait took the mutex again before the handler ran. The unlock then releases that
// hold; without it the mutex would stay locked after the thread ended.
void unlock_in_cleanup(void* mutex) {
  handler_held_mutex = pthread_mutex_trylock(static_cast<pthread_mutex_t*>(mutex)) == EBUSY;
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

void* wait_forever(void*) {
  pthread_mutex_lock(&m);
  pthread_cleanup_push(unlock_in_cleanup, &m);
  // Only cancellation leaves this loop, so the handler runs by unwinding and the pop below just
  // closes the macro's block.
  for (;;) pthread_cond_wait(&c, &m);
  pthread_cleanup_pop(1);
  return nullptr;
}

void* sleep_long(void*) {
  Noter n{"s"};
  sleep(100);
  return nullptr;
}

TEST(Cancel, WakesABlockedThreadWhichEndsWithPthreadCanceled) {
  trace.clear();
  pthread_t waiter, sleeper;
  ASSERT_EQ(pthread_create(&waiter, nullptr, wait_forever, nullptr), 0);
  ASSERT_EQ(pthread_create(&sleeper, nullptr, sleep_long, nullptr), 0);
  pthread_yield();  // both block
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  ASSERT_EQ(pthread_cancel(waiter), 0);
  ASSERT_EQ(pthread_cancel(sleeper), 0);
  void* r;
  ASSERT_EQ(pthread_join(waiter, &r), 0);
  EXPECT_EQ(r, PTHREAD_CANCELED);
  EXPECT_TRUE(handler_held_mutex) << "the cleanup handler runs with the mutex taken again";
  ASSERT_EQ(pthread_join(sleeper, &r), 0);
  EXPECT_EQ(r, PTHREAD_CANCELED);
  EXPECT_EQ(trace, "s");
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_LT(end.tv_sec - start.tv_sec, 5) << "the sleeper was woken, not left to its 100 s";
  // Succeeds only if the handler released the mutex on the way out.
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);
  pthread_mutex_unlock(&m);
  // The waiter has been joined, so its handle no longer names a thread.
  EXPECT_EQ(pthread_cancel(waiter), ESRCH);
}

int steps;

void* cancel_while_disabled(void*) {
  int old;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  pthread_yield();  // cancelled now, but it must not act yet
  usleep(1000);     // a cancellation point, disabled
  ++steps;
  // With the default deferred type, enabling does not act on the pending cancel by itself; the
  // thread goes on to the next cancellation point, which is why steps reaches 2 and not 1.
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  ++steps;
  pthread_testcancel();
  ++steps;  // never reached
  return nullptr;
}

TEST(Cancel, WaitsWhileDisabledAndActsAtTheNextCancellationPoint) {
  steps = 0;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, cancel_while_disabled, nullptr), 0);
  pthread_yield();
  ASSERT_EQ(pthread_cancel(t), 0);
  void* r;
  ASSERT_EQ(pthread_join(t, &r), 0);
  EXPECT_EQ(r, PTHREAD_CANCELED);
  EXPECT_EQ(steps, 2);
  // Values that are neither of the defined constants are refused; these calls run on the test's
  // own thread.
  EXPECT_EQ(pthread_setcancelstate(99, nullptr), EINVAL);
  EXPECT_EQ(pthread_setcanceltype(99, nullptr), EINVAL);
}

pthread_t joined_by_victim;

void* join_then_return(void*) {
  pthread_join(joined_by_victim, nullptr);
  return nullptr;
}

TEST(Cancel, AThreadCancelledInJoinLeavesItsTargetJoinable) {
  pthread_t target, victim;
  ASSERT_EQ(pthread_create(&target, nullptr, sleep_long, nullptr), 0);
  // Set before the victim is created, so that it finds the right handle when it starts.
  joined_by_victim = target;
  ASSERT_EQ(pthread_create(&victim, nullptr, join_then_return, nullptr), 0);
  pthread_yield();
  ASSERT_EQ(pthread_cancel(victim), 0);
  void* r;
  ASSERT_EQ(pthread_join(victim, &r), 0);
  EXPECT_EQ(r, PTHREAD_CANCELED);
  // Ends the target's 100 s sleep, so the join below returns soon.
  ASSERT_EQ(pthread_cancel(target), 0);
  ASSERT_EQ(pthread_join(target, &r), 0) << "still joinable after its joiner was cancelled";
  EXPECT_EQ(r, PTHREAD_CANCELED);
}

int got_signal;

void* wait_once(void*) {
  pthread_mutex_lock(&m);
  pthread_cleanup_push(unlock_in_cleanup, &m);
  // Counted only on a normal return from the wait, while the mutex is held; a cancelled waiter
  // unwinds past the increment. Either way the handler unlocks, by unwinding or by the pop with 1.
  if (pthread_cond_wait(&c, &m) == 0) ++got_signal;
  pthread_cleanup_pop(1);
  return nullptr;
}

TEST(Cancel, AWaiterCancelledAfterTakingASignalPassesItOn) {
  got_signal = 0;
  pthread_t first, second;
  ASSERT_EQ(pthread_create(&first, nullptr, wait_once, nullptr), 0);
  ASSERT_EQ(pthread_create(&second, nullptr, wait_once, nullptr), 0);
  pthread_yield();  // both wait, first in line
  // Holding the mutex across signal and cancel keeps the first waiter from returning from its wait
  // between the two.
  pthread_mutex_lock(&m);
  pthread_cond_signal(&c);  // taken by the first waiter...
  pthread_cancel(first);    // ...which is cancelled before it runs
  pthread_mutex_unlock(&m);
  void* r;
  ASSERT_EQ(pthread_join(first, &r), 0);
  EXPECT_EQ(r, PTHREAD_CANCELED);
  // The second waiter has no deadline and gets no signal of its own, so this join returns only if
  // the first one's signal was handed on. got_signal is then 1: the second counted, the first did
  // not.
  ASSERT_EQ(pthread_join(second, &r), 0) << "the signal was lost with the cancelled waiter";
  EXPECT_EQ(got_signal, 1);
}

// An asynchronous cancel ends a thread that spins in its own code, as on
// the host: at the tick that finds it there, through the signal frame, with
// its cleanup handler run; also one that spins calling the C library (in a
// lock-free string function, or a system call's wrapper, where only a later
// tick may act), with each way of keeping thread-local storage, and with
// preemption off for a thread that yields now and then (one that never
// yields lets nobody else run to cancel it). Each case in a fresh process,
// its settings from the environment; a case that never ends fails by alarm.
TEST(CancelDeathTest, AnAsynchronousCancelEndsAThreadSpinningInItsOwnCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    int how;
    int yields;
    const char* tls;
    const char* quantum;
  } cases[] = {
      {"own code", 0, 0, "own", nullptr},
      {"own code, shared TLS", 0, 0, "shared", nullptr},
      {"strlen", 1, 0, "own", nullptr},
      {"getpid", 2, 0, "own", nullptr},
      {"getpid, shared TLS", 2, 0, "shared", nullptr},
      {"own code, yielding, preemption off", 0, 1, "own", "0"},
  };
  for (const Case& one : cases) {
    setenv("LOOMKIT_TLS", one.tls, 1);
    if (one.quantum)
      setenv("LOOMKIT_QUANTUM_US", one.quantum, 1);
    else
      unsetenv("LOOMKIT_QUANTUM_US");
    EXPECT_EXIT(
        {
          alarm(10);
          std::exit(c_async_cancel_of_a_spinner(one.how, one.yields) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << one.what;
  }
  unsetenv("LOOMKIT_TLS");
  unsetenv("LOOMKIT_QUANTUM_US");
}

TEST(Cancel, CleanupHandlersOfProgramsBuiltWithoutExceptions) {
  void *exit_value, *cancel_value, *pop_value;
  std::string letters = c_cleanup_trace(&exit_value, &cancel_value, &pop_value);
  // i and o come from the exit, innermost first, s from the cancelled sleeper and p from the pop
  // that runs its handler.
  EXPECT_EQ(letters, "iosp");
  EXPECT_EQ(exit_value, reinterpret_cast<void*>(7));
  EXPECT_EQ(cancel_value, PTHREAD_CANCELED);
  EXPECT_EQ(pop_value, reinterpret_cast<void*>(9));
}

TEST(Cancel, DeferringCleanupHandlersAndFramesOfCBuiltWithExceptions) {
  int inside = -1, after = -1;
  void* cancelled = nullptr;
  EXPECT_STREQ(c_defer_trace(&inside, &after, &cancelled), "dc");
  EXPECT_EQ(inside, PTHREAD_CANCEL_DEFERRED) << "deferred between push_defer and pop_restore";
  EXPECT_EQ(after, PTHREAD_CANCEL_ASYNCHRONOUS) << "the type it had before, restored";
  EXPECT_EQ(cancelled, PTHREAD_CANCELED);
  void* exited = nullptr;
  // p is popped with 1 and x runs on exit; n is popped with 0 and must be absent.
  EXPECT_STREQ(c_frames_trace(&exited), "px");
  EXPECT_EQ(exited, reinterpret_cast<void*>(11));
}

}  // namespace
