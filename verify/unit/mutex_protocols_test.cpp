// Mutexes with a protocol: robust ones, priority inheritance, priority
// ceilings, and their attributes.
#include "loomkit.h"

#include <dlfcn.h>
#include <semaphore.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sched_helpers.h"

namespace {

// Builds a fresh attribute object per call, so the mutex differs from the default only by the
// arguments. The EXPECT checks report a refused attribute and carry on, so a failure here does not
// stop the calling test.
void make_mutex(pthread_mutex_t* m, int robust, int protocol = PTHREAD_PRIO_NONE, int type = -1,
                int ceiling = 0) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  EXPECT_EQ(pthread_mutexattr_setrobust(&attr, robust), 0);
  EXPECT_EQ(pthread_mutexattr_setprotocol(&attr, protocol), 0);
  // PTHREAD_MUTEX_NORMAL is 0, a type a caller may ask for, so a negative value has to mean "not
  // given".
  if (type >= 0) {
    EXPECT_EQ(pthread_mutexattr_settype(&attr, type), 0);
  }
  // Zero can mean "not given" because setprioceiling refuses it anyway; the accepted range is 1 to
  // 99.
  if (ceiling) {
    EXPECT_EQ(pthread_mutexattr_setprioceiling(&attr, ceiling), 0);
  }
  EXPECT_EQ(pthread_mutex_init(m, &attr), 0);
  pthread_mutexattr_destroy(&attr);
}

// Locks the mutex (as often as asked, for a recursive one) and ends holding it.
struct Hold {
  // Borrowed: the mutex must outlive the thread that locks it.
  pthread_mutex_t* m;
  // Above 1 only for a recursive mutex; another kind would refuse the second lock or block on it.
  int times;
};

// Returns null when every lock succeeded and 1 at the first failure. It leaves without unlocking
// on purpose: the thread has to end as the owner.
void* lock_and_end(void* arg) {
  auto h = static_cast<Hold*>(arg);
  for (int i = 0; i < h->times; ++i)
    if (pthread_mutex_lock(h->m) != 0) return reinterpret_cast<void*>(1);
  return nullptr;
}

// Joins before it returns, so the holder has certainly ended when the caller goes on, and h on
// this stack frame outlives the thread that reads it. A failed ASSERT leaves only this helper, not
// the test that called it.
void end_holding(pthread_mutex_t* m, int times = 1) {
  Hold h{m, times};
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, lock_and_end, &h), 0);
  void* r;
  ASSERT_EQ(pthread_join(t, &r), 0);
  ASSERT_EQ(r, nullptr);
}

// Asks from a second thread, since the owner's own trylock would not show what others see.
// Whatever the probe acquires it releases before ending, or the probe itself would become an ended
// holder. Probing a robust mutex whose holder has ended uses it up: the unlock comes without a
// repair, so the mutex turns unrecoverable.
int trylock_elsewhere(pthread_mutex_t* m) {
  // Static because a lambda passed as a thread function cannot capture; the join makes the value
  // ready to read.
  static int result;
  pthread_t t;
  pthread_create(&t, nullptr, [](void* arg) -> void* {
    auto mm = static_cast<pthread_mutex_t*>(arg);
    result = pthread_mutex_trylock(mm);
    if (result == 0 || result == EOWNERDEAD) pthread_mutex_unlock(mm);
    return nullptr;
  }, m);
  pthread_join(t, nullptr);
  return result;
}

struct LockCall {
  const char* name;
  // A plain function pointer, so the entries are either the pthread calls themselves or lambdas
  // without captures.
  int (*lock)(pthread_mutex_t*);
};

const LockCall lock_calls[] = {
    {"lock", pthread_mutex_lock},
    {"trylock", pthread_mutex_trylock},
    {"timedlock", [](pthread_mutex_t* m) {
       // The deadline is absolute, so it is worked out at each call; one computed when the table
       // was built would go stale.
       timespec at = realtime_in_ms(1000);
       return pthread_mutex_timedlock(m, &at);
     }},
};

// Runs nine combinations, three protocols by three lock calls, each on a new mutex. No ceiling is
// passed, so the PROTECT mutex keeps the default one.
TEST(Robust, TheNextLockerLearnsThatTheHolderEndedAndRepairsIt) {
  for (int protocol : {PTHREAD_PRIO_NONE, PTHREAD_PRIO_INHERIT, PTHREAD_PRIO_PROTECT}) {
    for (const LockCall& call : lock_calls) {
      SCOPED_TRACE(std::string(call.name) + ", protocol " + std::to_string(protocol));
      pthread_mutex_t m;
      make_mutex(&m, PTHREAD_MUTEX_ROBUST, protocol);
      end_holding(&m);
      // EOWNERDEAD is a success with a warning: the caller now owns the mutex and has to repair it
      // before unlocking.
      EXPECT_EQ(call.lock(&m), EOWNERDEAD);
      EXPECT_EQ(trylock_elsewhere(&m), EBUSY) << "EOWNERDEAD comes with the mutex";
      EXPECT_EQ(pthread_mutex_consistent(&m), 0);
      EXPECT_EQ(pthread_mutex_consistent(&m), EINVAL) << "nothing left to repair";
      EXPECT_EQ(pthread_mutex_unlock(&m), 0);
      // The same call now returns plain 0, which shows that the repair outlived the unlock.
      EXPECT_EQ(call.lock(&m), 0) << "repaired: an ordinary mutex again";
      EXPECT_EQ(pthread_mutex_unlock(&m), 0);
      EXPECT_EQ(pthread_mutex_destroy(&m), 0);
    }
  }
}

// Takes over from an ended holder and unlocks without calling pthread_mutex_consistent. That ruins
// the mutex for good, both for a thread already blocked on it and for later callers.
TEST(Robust, UnlockWithoutRepairMakesItUnrecoverableForEveryone) {
  static pthread_mutex_t m;
  make_mutex(&m, PTHREAD_MUTEX_ROBUST);
  end_holding(&m);
  ASSERT_EQ(pthread_mutex_lock(&m), EOWNERDEAD);
  // No lock call returns -1, so a waiter that never got its answer would show up in the
  // comparison.
  static int waiter_result = -1;
  pthread_t waiter;
  ASSERT_EQ(pthread_create(&waiter, nullptr, [](void*) -> void* {
    waiter_result = pthread_mutex_lock(&m);
    return nullptr;
  }, nullptr), 0);
  pthread_yield();  // the waiter blocks on the mutex we hold
  // The unlock itself succeeds; the damage shows only in what the lock calls answer afterwards.
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  ASSERT_EQ(pthread_join(waiter, nullptr), 0);
  EXPECT_EQ(waiter_result, ENOTRECOVERABLE) << "the waiter is told too";
  for (const LockCall& call : lock_calls) EXPECT_EQ(call.lock(&m), ENOTRECOVERABLE) << call.name;
  // ENOTRECOVERABLE does not come with the mutex, so after those three calls this thread owns
  // nothing to unlock or repair. Destroying it still works.
  EXPECT_EQ(pthread_mutex_unlock(&m), EPERM);
  EXPECT_EQ(pthread_mutex_consistent(&m), EINVAL);
  EXPECT_EQ(pthread_mutex_destroy(&m), 0);
}

// At file scope because the two thread functions and the test share it.
pthread_mutex_t handed;
int handed_result;

void* wait_for_handed(void*) {
  handed_result = pthread_mutex_lock(&handed);
  // Without the repair the unlock below would make the mutex unrecoverable, and the test's final
  // trylock would fail.
  if (handed_result == EOWNERDEAD) pthread_mutex_consistent(&handed);
  pthread_mutex_unlock(&handed);
  return nullptr;
}

// Ends with two holds outstanding, so the test can see whether the next owner inherits that count.
void* hold_handed_and_end(void*) {
  pthread_mutex_lock(&handed);
  pthread_mutex_lock(&handed);  // recursive: both holds end with the thread
  pthread_yield();              // the waiter blocks meanwhile
  return nullptr;
}

// The holder locks twice and yields, the waiter blocks, the holder ends, and the waiter's lock
// returns EOWNERDEAD. The waiter unlocks once; had the old count of two passed to it, one hold
// would remain and the trylock here would answer EBUSY.
TEST(Robust, AWaiterIsHandedTheMutexWhenItsHolderEnds) {
  make_mutex(&handed, PTHREAD_MUTEX_ROBUST, PTHREAD_PRIO_NONE, PTHREAD_MUTEX_RECURSIVE);
  handed_result = -1;
  pthread_t holder, waiter;
  // The holder is created first so that it has the mutex before the waiter asks for it.
  ASSERT_EQ(pthread_create(&holder, nullptr, hold_handed_and_end, nullptr), 0);
  ASSERT_EQ(pthread_create(&waiter, nullptr, wait_for_handed, nullptr), 0);
  ASSERT_EQ(pthread_join(holder, nullptr), 0);
  ASSERT_EQ(pthread_join(waiter, nullptr), 0);
  EXPECT_EQ(handed_result, EOWNERDEAD);
  EXPECT_EQ(pthread_mutex_trylock(&handed), 0) << "one unlock by the new holder freed it";
  EXPECT_EQ(pthread_mutex_unlock(&handed), 0);
}

pthread_mutex_t cond_mutex;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

TEST(Robust, ACondWaitReportsAHolderThatEndedWhileItWaited) {
  make_mutex(&cond_mutex, PTHREAD_MUTEX_ROBUST);
  // Locked before the thread exists, so the signal cannot come too early: the thread needs this
  // mutex to reach it, and only the wait below lets it go.
  ASSERT_EQ(pthread_mutex_lock(&cond_mutex), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&cond_mutex);
    pthread_cond_signal(&cond);
    return nullptr;  // ends holding the mutex
  }, nullptr), 0);
  // The wait has to take the mutex again before it returns, and by then the signaller has ended as
  // its owner. The result of that relock becomes the result of the wait.
  EXPECT_EQ(pthread_cond_wait(&cond, &cond_mutex), EOWNERDEAD);
  EXPECT_EQ(pthread_mutex_consistent(&cond_mutex), 0) << "held again, and inconsistent";
  EXPECT_EQ(pthread_mutex_unlock(&cond_mutex), 0);
  pthread_join(t, nullptr);
}

// Four refusals, one for each missing condition: the mutex must be robust, held, inconsistent, and
// held by the caller.
TEST(Robust, ConsistentIsRefusedWhereThereIsNothingToRepair) {
  pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&plain);
  EXPECT_EQ(pthread_mutex_consistent(&plain), EINVAL) << "not robust";
  pthread_mutex_unlock(&plain);
  pthread_mutex_t robust;
  make_mutex(&robust, PTHREAD_MUTEX_ROBUST);
  EXPECT_EQ(pthread_mutex_consistent(&robust), EINVAL) << "free";
  pthread_mutex_lock(&robust);
  EXPECT_EQ(pthread_mutex_consistent(&robust), EINVAL) << "held, consistent";
  pthread_mutex_unlock(&robust);
  // The mutex is now inconsistent, but this thread has not locked it and so has no right to repair
  // it.
  end_holding(&robust);
  EXPECT_EQ(pthread_mutex_consistent(&robust), EINVAL) << "inconsistent, but not ours";
}

// Without robustness nobody learns of the holder's end: the mutex still counts as held, and this
// thread, not being the owner, cannot unlock it.
TEST(Robust, AStalledMutexStaysWithItsEndedHolder) {
  for (int protocol : {PTHREAD_PRIO_NONE, PTHREAD_PRIO_INHERIT}) {
    pthread_mutex_t m;
    make_mutex(&m, PTHREAD_MUTEX_STALLED, protocol);
    end_holding(&m);
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY) << "protocol " << protocol;
    EXPECT_EQ(pthread_mutex_unlock(&m), EPERM);
  }
}

TEST(MutexAttr, RobustnessProtocolAndCeilingReadBackAndRefuseOtherValues) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Starting at -1 shows up a getter that writes nothing.
  int robust = -1, protocol = -1, ceiling = -1;
  pthread_mutexattr_getrobust(&attr, &robust);
  pthread_mutexattr_getprotocol(&attr, &protocol);
  pthread_mutexattr_getprioceiling(&attr, &ceiling);
  EXPECT_EQ(robust, PTHREAD_MUTEX_STALLED);
  EXPECT_EQ(protocol, PTHREAD_PRIO_NONE);
  // A fresh attribute has the lowest SCHED_FIFO priority as its ceiling, not 0, which the setter
  // would refuse.
  EXPECT_EQ(ceiling, sched_get_priority_min(SCHED_FIFO));

  struct Case {
    int (*set)(pthread_mutexattr_t*, int);
    int (*get)(const pthread_mutexattr_t*, int*);
    int value;
    int expected;
  };
  // The rows run in order on one attribute object, so each refused value is tried on top of what
  // an earlier row stored. The ceilings test both edges: 99 and 1 are taken, 0 and 100 are not.
  const Case cases[] = {
      {pthread_mutexattr_setrobust, pthread_mutexattr_getrobust, PTHREAD_MUTEX_ROBUST, 0},
      {pthread_mutexattr_setrobust, pthread_mutexattr_getrobust, PTHREAD_MUTEX_STALLED, 0},
      {pthread_mutexattr_setrobust, pthread_mutexattr_getrobust, 2, EINVAL},
      {pthread_mutexattr_setprotocol, pthread_mutexattr_getprotocol, PTHREAD_PRIO_INHERIT, 0},
      {pthread_mutexattr_setprotocol, pthread_mutexattr_getprotocol, PTHREAD_PRIO_PROTECT, 0},
      {pthread_mutexattr_setprotocol, pthread_mutexattr_getprotocol, PTHREAD_PRIO_NONE, 0},
      {pthread_mutexattr_setprotocol, pthread_mutexattr_getprotocol, 3, EINVAL},
      {pthread_mutexattr_setprioceiling, pthread_mutexattr_getprioceiling, 99, 0},
      {pthread_mutexattr_setprioceiling, pthread_mutexattr_getprioceiling, 1, 0},
      {pthread_mutexattr_setprioceiling, pthread_mutexattr_getprioceiling, 0, EINVAL},
      {pthread_mutexattr_setprioceiling, pthread_mutexattr_getprioceiling, 100, EINVAL},
  };
  for (const Case& c : cases) {
    int before = -1, after = -1;
    c.get(&attr, &before);
    EXPECT_EQ(c.set(&attr, c.value), c.expected) << "value " << c.value;
    c.get(&attr, &after);
    // A refusal must leave the old value. For ceiling 100, before is 1 from an earlier row, the
    // set returns EINVAL, and after must still be 1.
    EXPECT_EQ(after, c.expected == 0 ? c.value : before) << "value " << c.value;
  }
}

// The host's headers turn the old names into the new ones, so a program
// built today never calls them; older binaries do.
TEST(MutexAttr, TheOldNamesOfTheRobustCallsAreLoomkitsToo) {
  using SetRobust = int (*)(pthread_mutexattr_t*, int);
  using GetRobust = int (*)(const pthread_mutexattr_t*, int*);
  using Consistent = int (*)(pthread_mutex_t*);
  // The positions matter: the calls below pick names[0], names[1] and names[2] and cast each to
  // the matching signature.
  const char* old_names[3] = {"pthread_mutexattr_setrobust_np", "pthread_mutexattr_getrobust_np",
                              "pthread_mutex_consistent_np"};
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the test looks at
  // the copy in use and never loads one. The handle counts as a reference, which dlclose gives
  // back.
  void* loomkit = dlopen("libloomkit.so.0", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(loomkit, nullptr);
  void* names[3];
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(dlsym(loomkit, old_names[i]), nullptr) << old_names[i] << " is not loomkit's";
    // What a program binds to (under AddressSanitizer, its interceptor,
    // which passes the call on).
    names[i] = dlsym(RTLD_DEFAULT, old_names[i]);
    // An ASSERT, because these pointers are called below and a null one would crash the test.
    ASSERT_NE(names[i], nullptr);
  }
  dlclose(loomkit);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  EXPECT_EQ(reinterpret_cast<SetRobust>(names[0])(&attr, PTHREAD_MUTEX_ROBUST), 0);
  int robust = -1;
  EXPECT_EQ(reinterpret_cast<GetRobust>(names[1])(&attr, &robust), 0);
  EXPECT_EQ(robust, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &attr);
  // Proves that the old setter had a real effect: only a robust mutex answers EOWNERDEAD after its
  // holder has ended.
  end_holding(&m);
  EXPECT_EQ(pthread_mutex_lock(&m), EOWNERDEAD);
  EXPECT_EQ(reinterpret_cast<Consistent>(names[2])(&m), 0);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
}

// Priority inheritance. L (FIFO 10) holds the mutex; H (FIFO 30) comes to
// wait for it; M (FIFO 20) becomes ready meanwhile. With inheritance L runs
// at 30 until it unlocks, so M waits until H is done; without, M runs
// first and H waits behind a thread below it.
pthread_mutex_t pi;
// Each thread appends a letter when it gets to run, so the string records the schedule. Some
// append without holding a lock, so it means something only while the threads take turns by
// priority. Tests clear it before they spawn.
std::string order;

// The letter is written under the mutex, so it marks when H got pi, not when H first ran.
void* pi_high(void*) {
  pthread_mutex_lock(&pi);
  order += 'H';
  pthread_mutex_unlock(&pi);
  return nullptr;
}

// Takes no lock, so its letter marks the moment M first gets the processor.
void* pi_middle(void*) {
  order += 'M';
  return nullptr;
}

// With inheritance: H blocks and lifts L to 30, M stays ready, L writes 'L', the unlock lets H and
// then M run, and 'l' comes last: "LHMl". Without it L stays at 10, so M runs as soon as it is
// spawned: "MLHl".
void* pi_low(void*) {
  pthread_mutex_lock(&pi);
  pthread_t high = spawn_at(SCHED_FIFO, 30, pi_high);  // runs at once, waits for pi
  pthread_t middle = spawn_at(SCHED_FIFO, 20, pi_middle);
  order += 'L';
  int policy;
  sched_param param;
  pthread_getschedparam(pthread_self(), &policy, &param);
  if (param.sched_priority != 10) order += '?';  // a lift is not the thread's own priority
  pthread_mutex_unlock(&pi);
  order += 'l';
  pthread_join(high, nullptr);
  pthread_join(middle, nullptr);
  return nullptr;
}

TEST(PriorityInheritance, TheHolderRunsAtItsWaitersLevelUntilItUnlocks) {
  const struct {
    int protocol;
    const char* order;
  } cases[] = {{PTHREAD_PRIO_INHERIT, "LHMl"}, {PTHREAD_PRIO_NONE, "MLHl"}};
  for (auto c : cases) {
    make_mutex(&pi, PTHREAD_MUTEX_STALLED, c.protocol);
    order.clear();
    // pi_low joins the two threads it spawned, so this one join means the string is complete and
    // nobody uses pi any more.
    pthread_join(spawn_at(SCHED_FIFO, 10, pi_low), nullptr);
    EXPECT_EQ(order, c.order) << "protocol " << c.protocol;
    pthread_mutex_destroy(&pi);
  }
}

// A chain: L (10) holds m1; X (20) holds m2 and waits for m1; H (30) waits
// for m2. H's level reaches L through X, so Y (25) waits until both
// mutexes are free.
pthread_mutex_t m1, m2;

void* chain_high(void*) {
  pthread_mutex_lock(&m2);
  order += 'H';
  pthread_mutex_unlock(&m2);
  return nullptr;
}

// Takes m2 before asking for m1, which makes X the link: it owns what H wants and waits for what L
// owns.
void* chain_x(void*) {
  pthread_mutex_lock(&m2);
  pthread_mutex_lock(&m1);
  order += 'X';
  pthread_mutex_unlock(&m1);
  pthread_mutex_unlock(&m2);
  order += 'x';
  return nullptr;
}

void* chain_y(void*) {
  order += 'Y';
  return nullptr;
}

// X blocks on m1, then H blocks on m2, and L runs at 30. Y at 25 can't preempt, so 'L' is first.
// Unlocking m1 lets X run at 30 until it releases m2, then H, Y, X at its own 20 and L follow:
// "LXHYxl". If the lift stopped at X, L would run at 20 and 'Y' would come first.
void* chain_low(void*) {
  pthread_mutex_lock(&m1);
  // X has to be spawned before H, so that it already owns m2 when H asks for it.
  pthread_t x = spawn_at(SCHED_FIFO, 20, chain_x);
  pthread_t high = spawn_at(SCHED_FIFO, 30, chain_high);
  pthread_t y = spawn_at(SCHED_FIFO, 25, chain_y);
  order += 'L';
  pthread_mutex_unlock(&m1);
  order += 'l';
  for (pthread_t t : {x, high, y}) pthread_join(t, nullptr);
  return nullptr;
}

TEST(PriorityInheritance, ALiftPassesAlongAChainOfHolders) {
  make_mutex(&m1, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_INHERIT);
  make_mutex(&m2, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_INHERIT);
  order.clear();
  pthread_join(spawn_at(SCHED_FIFO, 10, chain_low), nullptr);
  EXPECT_EQ(order, "LXHYxl");
}

// A waiter that gives up (its timed lock expires) takes its lift away: the
// holder, blocked elsewhere meanwhile, is back at 10 when M (20) wakes it,
// and does not take the processor from M.
sem_t wake_low;
// Set by the holder as soon as it wakes, so it tells whether the holder has run since the post.
bool low_ran;
bool middle_saw_low;
int high_result;

void* timeout_middle(void*) {
  sem_post(&wake_low);  // would run the holder at once if it still ran at 30
  // Has to follow the post directly: it records whether the holder ran in between.
  middle_saw_low = low_ran;
  return nullptr;
}

void* timeout_high(void*) {
  timespec soon = realtime_in_ms(20);
  high_result = pthread_mutex_timedlock(&pi, &soon);
  // M is below H, so it starts only once H has ended, with the wait long over. It is detached
  // because no thread joins it.
  pthread_detach(spawn_at(SCHED_FIFO, 20, timeout_middle));
  return nullptr;
}

void* timeout_low(void*) {
  pthread_mutex_lock(&pi);
  pthread_t high = spawn_at(SCHED_FIFO, 30, timeout_high);
  // Sleeps while holding pi, so the timed lock above cannot succeed. The semaphore starts at 0 and
  // only M posts it.
  sem_wait(&wake_low);
  low_ran = true;
  pthread_mutex_unlock(&pi);
  pthread_join(high, nullptr);
  return nullptr;
}

// After the timeout the holder should be back at 10. M at 20 then keeps the processor through its
// post and reads low_ran as false; a holder still at 30 would run first and make it true.
TEST(PriorityInheritance, AWaiterThatTimesOutTakesItsLiftAway) {
  make_mutex(&pi, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_INHERIT);
  sem_init(&wake_low, 0, 0);
  low_ran = middle_saw_low = false;
  high_result = -1;
  pthread_join(spawn_at(SCHED_FIFO, 10, timeout_low), nullptr);
  EXPECT_EQ(high_result, ETIMEDOUT);
  EXPECT_TRUE(low_ran);
  EXPECT_FALSE(middle_saw_low) << "the holder kept the lift of a waiter that had gone";
  sem_destroy(&wake_low);
  pthread_mutex_destroy(&pi);
}

// Priority ceilings. The holder of a ceiling-20 mutex runs at 20: F (15)
// made ready meanwhile waits for the unlock, and runs at once then.
pthread_mutex_t pp;

// The test thread is the holder itself. At ceiling 20 it outranks F at 15 and writes 'T' first,
// then drops at the unlock, so F runs before 't': "TFt". Without the protocol F runs as soon as it
// is spawned: "FTt".
TEST(PriorityCeiling, TheHolderRunsAtTheCeilingUntilItUnlocks) {
  const struct {
    int protocol;
    const char* order;
  } cases[] = {{PTHREAD_PRIO_PROTECT, "TFt"}, {PTHREAD_PRIO_NONE, "FTt"}};
  for (auto c : cases) {
    // The ceiling is set for PRIO_NONE as well, where it must have no effect.
    make_mutex(&pp, PTHREAD_MUTEX_STALLED, c.protocol, -1, 20);
    order.clear();
    ASSERT_EQ(pthread_mutex_lock(&pp), 0);
    pthread_t f = spawn_at(SCHED_FIFO, 15, [](void*) -> void* {
      order += 'F';
      return nullptr;
    });
    order += 'T';
    ASSERT_EQ(pthread_mutex_unlock(&pp), 0);
    order += 't';
    pthread_join(f, nullptr);
    EXPECT_EQ(order, c.order) << "protocol " << c.protocol;
    pthread_mutex_destroy(&pp);
  }
}

// Filled in by the thread and checked by the test after the join.
struct CeilingAnswers {
  int lock, trylock, timedlock, set, old, lock_after_raise;
};

// Runs at 30 against a ceiling of 20. The three refused calls come first, since raising the
// ceiling to 50 puts the thread within it.
void* above_the_ceiling(void* out) {
  auto a = static_cast<CeilingAnswers*>(out);
  a->lock = pthread_mutex_lock(&pp);
  a->trylock = pthread_mutex_trylock(&pp);
  timespec at = realtime_in_ms(100);
  a->timedlock = pthread_mutex_timedlock(&pp, &at);
  // The ceiling can be changed even by a thread above it.
  a->set = pthread_mutex_setprioceiling(&pp, 50, &a->old);
  // Now 30 is below 50, so the lock succeeds and has to be released before the mutex is destroyed.
  a->lock_after_raise = pthread_mutex_lock(&pp);
  pthread_mutex_unlock(&pp);
  return nullptr;
}

TEST(PriorityCeiling, AThreadAboveTheCeilingMayNotLockTheMutex) {
  make_mutex(&pp, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_PROTECT, -1, 20);
  CeilingAnswers a{};
  pthread_join(spawn_at(SCHED_FIFO, 30, above_the_ceiling, &a), nullptr);
  EXPECT_EQ(a.lock, EINVAL);
  EXPECT_EQ(a.trylock, EINVAL);
  EXPECT_EQ(a.timedlock, EINVAL);
  EXPECT_EQ(a.set, 0);
  EXPECT_EQ(a.old, 20);
  EXPECT_EQ(a.lock_after_raise, 0);
  pthread_mutex_destroy(&pp);
}

TEST(PriorityCeiling, CeilingsReadAndChangeOnlyOnCeilingMutexes) {
  make_mutex(&pp, PTHREAD_MUTEX_STALLED, PTHREAD_PRIO_PROTECT, -1, 20);
  int ceiling = -1, old = -1;
  EXPECT_EQ(pthread_mutex_getprioceiling(&pp, &ceiling), 0);
  EXPECT_EQ(ceiling, 20);
  // Just outside 1 to 99 on either side; the ceiling of 20 must survive, as the later check of old
  // shows.
  for (int bad : {0, 100}) EXPECT_EQ(pthread_mutex_setprioceiling(&pp, bad, &old), EINVAL);
  pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
  EXPECT_EQ(pthread_mutex_getprioceiling(&plain, &ceiling), EINVAL);
  EXPECT_EQ(pthread_mutex_setprioceiling(&plain, 10, &old), EINVAL);

  // The holder changes the ceiling in place, and runs at the new one: at 10,
  // a thread at 15 made ready meanwhile takes over at once.
  ASSERT_EQ(pthread_mutex_lock(&pp), 0);
  order.clear();
  EXPECT_EQ(pthread_mutex_setprioceiling(&pp, 10, &old), 0);
  EXPECT_EQ(old, 20);
  pthread_t f = spawn_at(SCHED_FIFO, 15, [](void*) -> void* {
    order += 'F';
    return nullptr;
  });
  order += 'T';
  // Checked before the unlock, so F can only have run because the lower ceiling took effect while
  // the mutex was held. Still at 20, the holder would have written 'T' first.
  EXPECT_EQ(order, "FT");
  EXPECT_EQ(pthread_mutex_unlock(&pp), 0);
  pthread_join(f, nullptr);
  EXPECT_EQ(pthread_mutex_getprioceiling(&pp, &ceiling), 0);
  EXPECT_EQ(ceiling, 10);

  // Another thread's change waits until the holder lets the mutex go.
  static bool released;
  released = false;
  pthread_t holder;
  ASSERT_EQ(pthread_create(&holder, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&pp);
    // Sleeps with the mutex held, so the test's setprioceiling call has to wait. Setting released
    // just before the unlock lets the test see that it did.
    usleep(20'000);
    released = true;
    pthread_mutex_unlock(&pp);
    return nullptr;
  }, nullptr), 0);
  pthread_yield();  // the holder takes the mutex and sleeps with it
  EXPECT_EQ(pthread_mutex_setprioceiling(&pp, 30, &old), 0);
  EXPECT_TRUE(released);
  // The 10 set by the holder earlier, which shows that the refused and waiting calls lost nothing.
  EXPECT_EQ(old, 10);
  pthread_join(holder, nullptr);
  EXPECT_EQ(pthread_mutex_destroy(&pp), 0);
}

}  // namespace
