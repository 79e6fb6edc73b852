// C11 threads (<threads.h>) on loomkit: from C (c11_scenarios.c, compiled as
// C11) and from C++. They run on loomkit's own threads, with the C11 result
// codes.
#include "loomkit.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <threads.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "c11_scenarios.h"
#include "base/stats.h"

namespace {

// The monotonic clock keeps measured waits unaffected by changes to the wall clock.
std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A realtime deadline `ms` from now (C11's TIME_UTC).
timespec utc_in(long ms) {
  timespec ts;
  timespec_get(&ts, TIME_UTC);
  // The seconds must be carried before the remainder is taken: 5000 ms added to 300,000,000 ns
  // gives 5,300,000,000, so 5 seconds are carried and 300,000,000 ns stay.
  ts.tv_nsec += ms * 1'000'000;
  ts.tv_sec += ts.tv_nsec / 1'000'000'000;
  ts.tv_nsec %= 1'000'000'000;
  return ts;
}

TEST(C11FromC, TurnsThroughMutexAndConditionResultsAndDestructorsAndOnce) {
  int results[3] = {0, 0, 0};
  EXPECT_STREQ(c11_turns(results), "abcabc");
  EXPECT_EQ(results[0], -5);
  EXPECT_EQ(results[1], 5);
  EXPECT_EQ(results[2], 15);
  // A destructor that sets its value again would go on forever; the rounds stop at this limit.
  EXPECT_EQ(c11_destructor_rounds(), TSS_DTOR_ITERATIONS);
  // Starting at -1 shows that the scenario really stored its answer.
  int unfinished = -1;
  EXPECT_EQ(c11_once_while_running(&unfinished), 1);
  EXPECT_EQ(unfinished, 0) << "a call_once returned while the routine was still running";
}

// The kernel's threads of the process.
int kernel_threads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  // The directory has one entry for each kernel thread, besides "." and "..", which the test on
  // the first character leaves out.
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Filled in by the new thread through its argument and read by the test only after the join.
struct Seen {
  long tid = 0;
  int kernel_threads = 0;
  thrd_t self{};
};

TEST(C11Threads, RunAsLoomkitThreadsOnTheOneKernelThread) {
  loomkit_stats before, after;
  loomkit_get_stats(&before);
  Seen seen;
  thrd_t t;
  ASSERT_EQ(thrd_create(&t, [](void* p) {
    auto s = static_cast<Seen*>(p);
    s->tid = syscall(SYS_gettid);
    s->kernel_threads = kernel_threads();
    s->self = thrd_current();
    return 0;
  }, &seen), thrd_success);
  ASSERT_EQ(thrd_join(t, nullptr), thrd_success);
  loomkit_get_stats(&after);
  EXPECT_EQ(seen.kernel_threads, 1);
  // With one kernel thread, the kernel's own answer would be the same for both, so a different id
  // shows that loomkit gives its threads ids.
  EXPECT_NE(seen.tid, syscall(SYS_gettid)) << "a thread id of its own";
  EXPECT_TRUE(thrd_equal(seen.self, t));
  EXPECT_FALSE(thrd_equal(thrd_current(), t));
  EXPECT_TRUE(thrd_equal(thrd_current(), pthread_self()));
  EXPECT_EQ(after.threads_created, before.threads_created + 1);
}

// Recurses so that thrd_exit has to end the thread from beneath several frames, with none of them
// returning; depth 3 makes four calls.
[[noreturn]] void leave_from_deep_inside(int depth) {
  if (depth == 0) thrd_exit(-42);
  leave_from_deep_inside(depth - 1);
}

TEST(C11Threads, ExitDetachAndTheErrorsOfJoin) {
  thrd_t t;
  ASSERT_EQ(thrd_create(&t, [](void*) -> int { leave_from_deep_inside(3); }, nullptr), thrd_success);
  int result = 0;
  ASSERT_EQ(thrd_join(t, &result), thrd_success);
  EXPECT_EQ(result, -42);

  ASSERT_EQ(thrd_create(&t, [](void*) { return 0; }, nullptr), thrd_success);
  EXPECT_EQ(thrd_detach(t), thrd_success);
  // The join is tried before the yield below, while the detached thread has yet to run and its
  // handle still names it.
  EXPECT_EQ(thrd_join(t, nullptr), thrd_error) << "a detached thread cannot be joined";
  EXPECT_EQ(thrd_join(thrd_current(), nullptr), thrd_error) << "joining oneself";
  thrd_yield();  // the detached thread runs and ends
}

// `recursive` decides what a second lock by the owner should give; `name` labels the case in test
// names and messages.
struct MutexCase {
  int type;
  bool recursive;
  const char* name;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const MutexCase& c, std::ostream* os) { *os << c.name; }

class C11Mutex : public testing::TestWithParam<MutexCase> {};

// At namespace scope because the thread functions are lambdas without captures, which thrd_create
// can take as plain function pointers.
mtx_t shared_mutex;

TEST_P(C11Mutex, LocksWaitsWithADeadlineAndRelocksOnlyWhenRecursive) {
  const MutexCase c = GetParam();
  ASSERT_EQ(mtx_init(&shared_mutex, c.type), thrd_success);
  ASSERT_EQ(mtx_lock(&shared_mutex), thrd_success);
  EXPECT_EQ(mtx_trylock(&shared_mutex), c.recursive ? thrd_success : thrd_busy);
  // Undoes the second lock, so that in every case the mutex is held exactly once when the other
  // thread tries it.
  if (c.recursive) {
    EXPECT_EQ(mtx_unlock(&shared_mutex), thrd_success);
  }

  // Another thread finds it held: busy at once, timed out after its deadline.
  struct Other {
    // No result is expected to be -1, so a call that was never made shows up in the checks.
    int try_result = -1, timed_result = -1;
    std::int64_t waited_ns = 0;
  } other;
  thrd_t t;
  ASSERT_EQ(thrd_create(&t, [](void* p) {
    auto o = static_cast<Other*>(p);
    o->try_result = mtx_trylock(&shared_mutex);
    timespec at = utc_in(20);
    // The clock is read after the deadline was set, so the measured wait can fall slightly short
    // of 20 ms; the check asks for 19.
    std::int64_t start = now_ns();
    o->timed_result = mtx_timedlock(&shared_mutex, &at);
    o->waited_ns = now_ns() - start;
    return 0;
  }, &other), thrd_success);
  ASSERT_EQ(thrd_join(t, nullptr), thrd_success);
  EXPECT_EQ(other.try_result, thrd_busy);
  EXPECT_EQ(other.timed_result, thrd_timedout);
  EXPECT_GE(other.waited_ns, 19'000'000) << "the deadline is 20 ms away";

  // Unlocked, the other thread's timed lock gets it at once.
  ASSERT_EQ(mtx_unlock(&shared_mutex), thrd_success);
  ASSERT_EQ(thrd_create(&t, [](void*) {
    // The long deadline only bounds a failure: a lock that is never granted ends as thrd_timedout
    // instead of hanging the test.
    timespec at = utc_in(5000);
    int r = mtx_timedlock(&shared_mutex, &at);
    if (r == thrd_success) mtx_unlock(&shared_mutex);
    return r;
  }, nullptr), thrd_success);
  int r = -1;
  ASSERT_EQ(thrd_join(t, &r), thrd_success);
  EXPECT_EQ(r, thrd_success);
  mtx_destroy(&shared_mutex);
}

INSTANTIATE_TEST_SUITE_P(Types, C11Mutex,
                         testing::Values(MutexCase{mtx_plain, false, "plain"},
                                         MutexCase{mtx_timed, false, "timed"},
                                         MutexCase{mtx_plain | mtx_recursive, true, "plain_recursive"},
                                         MutexCase{mtx_timed | mtx_recursive, true, "timed_recursive"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(C11MutexTypes, AnythingButTheFourValidTypesIsRefused) {
  mtx_t m;
  // The second value is a valid combination plus one extra bit, which an implementation that
  // looked only at the known bits would accept.
  for (int type : {4, mtx_recursive | mtx_timed | 4, -1, 8})
    EXPECT_EQ(mtx_init(&m, type), thrd_error) << type;
}

mtx_t cond_mutex;
cnd_t cond;
// Counts the waiters that returned from cnd_wait; they increment it with cond_mutex held.
int woken;

TEST(C11Cond, BroadcastWakesEveryWaiterAndATimedWaitEndsWithTheMutexHeld) {
  ASSERT_EQ(mtx_init(&cond_mutex, mtx_plain), thrd_success);
  ASSERT_EQ(cnd_init(&cond), thrd_success);
  woken = 0;
  thrd_t t[3];
  for (thrd_t& h : t)
    ASSERT_EQ(thrd_create(&h, [](void*) {
      mtx_lock(&cond_mutex);
      int r = cnd_wait(&cond, &cond_mutex);
      ++woken;
      mtx_unlock(&cond_mutex);
      return r;
    }, nullptr), thrd_success);
  thrd_yield();  // all three wait now
  // One signal releases one of the three waiters, so woken is 1 after the yield; the broadcast
  // releases the other two and brings it to 3.
  EXPECT_EQ(cnd_signal(&cond), thrd_success);
  thrd_yield();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(cnd_broadcast(&cond), thrd_success);
  for (thrd_t h : t) {
    int r = -1;
    ASSERT_EQ(thrd_join(h, &r), thrd_success);
    EXPECT_EQ(r, thrd_success);
  }
  EXPECT_EQ(woken, 3);

  ASSERT_EQ(mtx_lock(&cond_mutex), thrd_success);
  timespec at = utc_in(20);
  std::int64_t start = now_ns();
  EXPECT_EQ(cnd_timedwait(&cond, &cond_mutex, &at), thrd_timedout);
  EXPECT_GE(now_ns() - start, 19'000'000);
  thrd_t probe;
  // The probe has to be another thread, since the question is whether this one owns the mutex.
  ASSERT_EQ(thrd_create(&probe, [](void*) { return mtx_trylock(&cond_mutex); }, nullptr), thrd_success);
  int held = -1;
  thrd_join(probe, &held);
  EXPECT_EQ(held, thrd_busy) << "the timed-out waiter holds the mutex again";
  mtx_unlock(&cond_mutex);
  cnd_destroy(&cond);
  mtx_destroy(&cond_mutex);
}

TEST(C11Tss, EachThreadHasItsOwnValueAndDestructorsSeeIt) {
  static tss_t key;
  static void* destroyed;
  ASSERT_EQ(tss_create(&key, [](void* v) { destroyed = v; }), thrd_success);
  int mine = 0, theirs = 0;
  ASSERT_EQ(tss_set(key, &mine), thrd_success);
  thrd_t t;
  ASSERT_EQ(thrd_create(&t, [](void* p) {
    // The return value tells which check failed: 1 for a value already there at the start, 2 for
    // one lost across the yield.
    if (tss_get(key) != nullptr) return 1;  // a new thread starts empty
    tss_set(key, p);
    thrd_yield();
    return tss_get(key) == p ? 0 : 2;
  }, &theirs), thrd_success);
  // Lets the new thread set its value and yield back, so both values exist under the key when this
  // thread checks its own. The join then lets the other finish its check.
  thrd_yield();
  EXPECT_EQ(tss_get(key), &mine);
  int r = -1;
  ASSERT_EQ(thrd_join(t, &r), thrd_success);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(destroyed, &theirs);
  // Deleting a key runs no destructors, so this thread's value is not passed to one here.
  tss_delete(key);
}

TEST(C11Sleep, ParksOnlyTheCallerAndRefusesABadDuration) {
  static int ran;
  ran = 0;
  thrd_t t;
  ASSERT_EQ(thrd_create(&t, [](void*) { ran = 1; return 0; }, nullptr), thrd_success);
  timespec twenty_ms{0, 20'000'000}, left{9, 9};
  std::int64_t start = now_ns();
  EXPECT_EQ(thrd_sleep(&twenty_ms, &left), 0);
  EXPECT_GE(now_ns() - start, 19'000'000);
  EXPECT_EQ(ran, 1) << "the other thread ran while this one slept";
  thrd_join(t, nullptr);
  // Nanoseconds must lie between 0 and 999,999,999, so a full second is just out of range. The
  // expected -2 keeps this error apart from -1, which means interrupted by a signal.
  for (timespec bad : {timespec{-1, 0}, timespec{0, -1}, timespec{0, 1'000'000'000}})
    EXPECT_EQ(thrd_sleep(&bad, nullptr), -2) << bad.tv_sec << " s " << bad.tv_nsec << " ns";
}

// What a failed pthread_create becomes: out of memory is thrd_nomem, any
// other failure thrd_error. The failpoints are read when loomkit starts, so
// this runs in a child.
int create_three_times() {
  int codes = 0;
  for (int i = 0; i < 3; ++i) {
    thrd_t t;
    int r = thrd_create(&t, [](void*) { return 0; }, nullptr);
    if (r == thrd_success) thrd_join(t, nullptr);
    // Packs the results into decimal digits, first call leftmost: 3, 2, 0 becomes 3, then 32, then
    // 320.
    codes = codes * 10 + r;
  }
  return codes;
}

TEST(C11ResultsDeathTest, FailedCreationIsNomemOrError) {
  // This style starts the test program afresh for the child, so loomkit starts again and reads the
  // variable, which must be set before EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("LOOMKIT_FAILPOINTS", "pthread_create@1=ENOMEM,pthread_create@2=EAGAIN", 1);
  // thrd_nomem (3), thrd_error (2), thrd_success (0)
  EXPECT_EXIT(std::exit(create_three_times() == 320 ? 0 : 1), testing::ExitedWithCode(0), "");
  // Keeps the failpoints out of children that later tests start.
  unsetenv("LOOMKIT_FAILPOINTS");
}

}  // namespace
