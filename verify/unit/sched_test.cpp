// Scheduling policies and priorities on one processor: the calls and their
// errors, what a new thread starts with, which ready thread runs first,
// and the thread that makes a higher one ready giving way at once.
#include "loomkit.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sched_helpers.h"

namespace {

// The expected field is the error number the call should return, or 0 for success. The same cases
// drive both the test of a running thread and the test of attributes.
struct SchedCase {
  int policy;
  int priority;
  int expected;
};

// The SCHED_FIFO rows sit on both edges of its range: 1 and 99 are accepted, 0 and 100 refused.
// The last two rows use policy numbers that are refused whatever the priority.
const SchedCase sched_cases[] = {
    {SCHED_FIFO, 1, 0},       {SCHED_FIFO, 99, 0},         {SCHED_FIFO, 0, EINVAL},
    {SCHED_FIFO, 100, EINVAL}, {SCHED_RR, 50, 0},           {SCHED_RR, -1, EINVAL},
    {SCHED_OTHER, 0, 0},       {SCHED_OTHER, 1, EINVAL},    {SCHED_BATCH, 0, 0},
    {SCHED_IDLE, 0, 0},        {SCHED_IDLE, 5, EINVAL},     {SCHED_IO, 0, 0},
    {SCHED_IO, 1, EINVAL},     {12345, 0, EINVAL},          {-1, 0, EINVAL},
};

// Both outputs start at -1, which no accepted case uses, so a call that reports success without
// filling them in fails the comparison.
void expect_sched(pthread_t t, int policy, int priority) {
  int p = -1;
  sched_param param{};
  param.sched_priority = -1;
  ASSERT_EQ(pthread_getschedparam(t, &p, &param), 0);
  EXPECT_EQ(p, policy);
  EXPECT_EQ(param.sched_priority, priority);
}

// The last accepted pair is carried from case to case, so the order of the table matters. After
// SCHED_FIFO 99 is accepted, the try at priority 0 must return EINVAL and still read back
// SCHED_FIFO 99.
TEST(SchedParam, AThreadsPolicyAndPriorityChangeOnlyToValidValues) {
  expect_sched(pthread_self(), SCHED_OTHER, 0);
  int policy = SCHED_OTHER, priority = 0;
  for (const SchedCase& c : sched_cases) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", priority " << c.priority);
    sched_param param{};
    param.sched_priority = c.priority;
    EXPECT_EQ(pthread_setschedparam(pthread_self(), c.policy, &param), c.expected);
    if (c.expected == 0) policy = c.policy, priority = c.priority;
    expect_sched(pthread_self(), policy, priority);  // a refused change changes nothing
  }
  // The tests share this thread, and others expect to start at SCHED_OTHER, so the last accepted
  // case must not stay in force.
  sched_param zero{};
  ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_OTHER, &zero), 0);
}

TEST(SchedParam, SetschedprioKeepsThePolicyAndChecksItsRange) {
  RunAt fifo(SCHED_FIFO, 10);
  EXPECT_EQ(pthread_setschedprio(pthread_self(), 99), 0);
  expect_sched(pthread_self(), SCHED_FIFO, 99);
  EXPECT_EQ(pthread_setschedprio(pthread_self(), 0), EINVAL);
  EXPECT_EQ(pthread_setschedprio(pthread_self(), 100), EINVAL);
  expect_sched(pthread_self(), SCHED_FIFO, 99);
  sched_param zero{};
  // Under SCHED_BATCH only 0 is in range, so the same call that took 99 under SCHED_FIFO must now
  // refuse even 1. The RunAt object puts the thread back at SCHED_OTHER when the test ends,
  // whatever policy is set here.
  ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_BATCH, &zero), 0);
  EXPECT_EQ(pthread_setschedprio(pthread_self(), 1), EINVAL);
  EXPECT_EQ(pthread_setschedprio(pthread_self(), 0), 0);
  expect_sched(pthread_self(), SCHED_BATCH, 0);
}

// Joining first makes sure the thread has ended and its handle has been given up, so all three
// calls must answer ESRCH, even with values that would be valid for a live thread.
TEST(SchedParam, AThreadThatIsGoneIsRefused) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  int policy;
  sched_param param{};
  EXPECT_EQ(pthread_getschedparam(t, &policy, &param), ESRCH);
  EXPECT_EQ(pthread_setschedparam(t, SCHED_OTHER, &param), ESRCH);
  EXPECT_EQ(pthread_setschedprio(t, 0), ESRCH);
}

// The raw system call gives the kernel's own answer to compare with, so no limits are written into
// the test for those policies. SCHED_IO is checked against fixed zeros instead.
TEST(SchedParam, PriorityRangesAreTheKernelsAndSchedIoHasOnlyZero) {
  for (int policy : {SCHED_OTHER, SCHED_FIFO, SCHED_RR, SCHED_BATCH, SCHED_IDLE}) {
    EXPECT_EQ(sched_get_priority_min(policy), syscall(SYS_sched_get_priority_min, policy)) << policy;
    EXPECT_EQ(sched_get_priority_max(policy), syscall(SYS_sched_get_priority_max, policy)) << policy;
  }
  EXPECT_EQ(sched_get_priority_min(SCHED_IO), 0);
  EXPECT_EQ(sched_get_priority_max(SCHED_IO), 0);
  // Cleared so that an EINVAL left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(sched_get_priority_max(12345), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SchedAttr, PolicyPriorityAndInheritanceReadBackAndRefuseBadValues) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int inherit = -1;
  pthread_attr_getinheritsched(&attr, &inherit);
  EXPECT_EQ(inherit, PTHREAD_INHERIT_SCHED) << "as on the host";
  EXPECT_EQ(pthread_attr_setinheritsched(&attr, 7), EINVAL);
  for (const SchedCase& c : sched_cases) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", priority " << c.priority);
    pthread_attr_t a;
    pthread_attr_init(&a);
    int policy_result = pthread_attr_setschedpolicy(&a, c.policy);
    sched_param param{};
    param.sched_priority = c.priority;
    int param_result = pthread_attr_setschedparam(&a, &param);
    // The first refusal counts. For policy 12345 the policy call already fails, and the priority
    // call is then judged against the default policy, so its result is ignored.
    EXPECT_EQ(policy_result ? policy_result : param_result, c.expected);
    int policy = -1;
    sched_param read{};
    read.sched_priority = -1;
    pthread_attr_getschedpolicy(&a, &policy);
    pthread_attr_getschedparam(&a, &read);
    // The two settings are refused separately. SCHED_FIFO with 100 keeps the new policy but leaves
    // the priority at 0, while an unknown policy leaves SCHED_OTHER in place.
    EXPECT_EQ(policy, policy_result ? SCHED_OTHER : c.policy);
    EXPECT_EQ(read.sched_priority, c.expected ? 0 : c.priority);
  }
}

// What a thread created with given attributes starts with, read by the
// thread itself.
struct Start {
  const char* name;
  void (*prepare)(pthread_attr_t*);  // null: no attributes at all
  int policy_from_other, priority_from_other;  // created by a SCHED_OTHER thread
  int policy_from_fifo, priority_from_fifo;    // created by a thread at SCHED_FIFO 30
};

// Call it after the policy is set, since the priority is checked against the policy the attributes
// hold at that moment. The result is dropped, so a refused priority would go unnoticed here.
void set_param(pthread_attr_t* a, int priority) {
  sched_param p{};
  p.sched_priority = priority;
  pthread_attr_setschedparam(a, &p);
}

// Setting a policy alone is enough to stop inheriting the creator's policy, but the priority still
// comes from the creator: SCHED_RR set by a thread at SCHED_FIFO 30 gives SCHED_RR 30. A priority
// set as well replaces that one, and explicit scheduling with nothing set ignores the creator
// altogether.
const Start starts[] = {
    {"no attributes", nullptr, SCHED_OTHER, 0, SCHED_FIFO, 30},
    {"fresh attributes", [](pthread_attr_t*) {}, SCHED_OTHER, 0, SCHED_FIFO, 30},
    {"a policy alone: its priority is the creator's, kept at the creator's level",
     [](pthread_attr_t* a) { pthread_attr_setschedpolicy(a, SCHED_FIFO); }, SCHED_FIFO, 0,
     SCHED_FIFO, 30},
    {"policy RR alone", [](pthread_attr_t* a) { pthread_attr_setschedpolicy(a, SCHED_RR); },
     SCHED_RR, 0, SCHED_RR, 30},
    {"policy and priority",
     [](pthread_attr_t* a) {
       pthread_attr_setschedpolicy(a, SCHED_RR);
       set_param(a, 12);
     },
     SCHED_RR, 12, SCHED_RR, 12},
    {"explicit, nothing set",
     [](pthread_attr_t* a) { pthread_attr_setinheritsched(a, PTHREAD_EXPLICIT_SCHED); },
     SCHED_OTHER, 0, SCHED_OTHER, 0},
    {"explicit SCHED_IO", [](pthread_attr_t* a) { pthread_attr_setschedpolicy(a, SCHED_IO); },
     SCHED_IO, 0, SCHED_IO, 0},
    {"inheritance chosen, then a policy",
     [](pthread_attr_t* a) {
       // Inheritance is already what fresh attributes read back, yet asking for it by name makes a
       // difference: the policy and priority set afterwards are then ignored, and the creator's
       // are used.
       pthread_attr_setinheritsched(a, PTHREAD_INHERIT_SCHED);
       pthread_attr_setschedpolicy(a, SCHED_RR);
       set_param(a, 5);
     },
     SCHED_OTHER, 0, SCHED_FIFO, 30},
};

struct Seen {
  int policy;
  int priority;
};

// The result goes straight into the creator's variable, so the creator has to join this thread
// before that variable goes out of scope.
void* report_sched(void* out) {
  auto s = static_cast<Seen*>(out);
  sched_param p{};
  pthread_getschedparam(pthread_self(), &s->policy, &p);
  s->priority = p.sched_priority;
  return nullptr;
}

// A null prepare passes no attributes to pthread_create at all, which is a different case from
// passing freshly initialised ones. The values start at -1 so that a thread that never reported
// cannot look like a valid result.
Seen create_and_read(void (*prepare)(pthread_attr_t*)) {
  Seen seen{-1, -1};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (prepare) prepare(&attr);
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, prepare ? &attr : nullptr, report_sched, &seen), 0);
  pthread_join(t, nullptr);
  return seen;
}

TEST(SchedAttr, ANewThreadStartsWithWhatItsAttributesAndItsCreatorGive) {
  for (const Start& s : starts) {
    SCOPED_TRACE(s.name);
    Seen from_other = create_and_read(s.prepare);
    EXPECT_EQ(from_other.policy, s.policy_from_other);
    EXPECT_EQ(from_other.priority, s.priority_from_other);
    // Lives until the end of this pass of the loop, so the next row's first creation is again made
    // at SCHED_OTHER.
    RunAt fifo(SCHED_FIFO, 30);
    Seen from_fifo = create_and_read(s.prepare);
    EXPECT_EQ(from_fifo.policy, s.policy_from_fifo);
    EXPECT_EQ(from_fifo.priority, s.priority_from_fifo);
  }
}

TEST(SchedAttr, APriorityOutsideThePolicysRangeRefusesCreation) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  set_param(&attr, 10);
  // The stored 10 was valid when it was set, and changing the policy does not check it again. The
  // mismatch comes out only at creation, which must refuse it, so report_sched never runs with its
  // null argument.
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);  // 10 is no SCHED_OTHER priority
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, &attr, report_sched, nullptr), EINVAL);
}

// Ready threads run highest level first, in the order they became ready
// within a level; the creator, above them all, runs none until it blocks.
std::string order;

// Each thread adds its one letter when it first runs, so the finished string is the order in which
// the threads ran.
void* record(void* name) {
  order += static_cast<const char*>(name);
  return nullptr;
}

TEST(RunQueue, TheHighestReadyLevelRunsFirst) {
  order.clear();
  pthread_t t[6];
  {
    // The creator has to be above every thread it makes, or each would run as soon as it was
    // created and the order would only show creation order.
    RunAt top(SCHED_FIFO, 90);
    t[0] = spawn_at(SCHED_FIFO, 10, record, (void*)"a");
    t[1] = spawn_at(SCHED_RR, 30, record, (void*)"b");
    t[2] = spawn_at(SCHED_FIFO, 20, record, (void*)"c");
    t[3] = spawn_at(SCHED_FIFO, 30, record, (void*)"d");
    t[4] = spawn_at(SCHED_OTHER, 0, record, (void*)"e");
    t[5] = spawn_at(SCHED_FIFO, 10, record, (void*)"f");
    pthread_yield();
    EXPECT_EQ(order, "") << "a yield runs no lower level";
    // Blocking here lets level 30 run first, b then d, so SCHED_RR and SCHED_FIFO share one level.
    // Then c runs at 20 and a at 10, which wakes the creator at 90 before f has run. Once the
    // creator drops to SCHED_OTHER, f and then e follow, giving "bdcafe".
    pthread_join(t[0], nullptr);
  }
  // Starts at 1 because t[0] is already joined, and joining a thread twice is undefined.
  for (int i = 1; i < 6; ++i) pthread_join(t[i], nullptr);
  EXPECT_EQ(order, "bdcafe");
}

// Where a thread whose scheduling changes while it is ready goes: after
// pthread_setschedparam behind its new level's threads (even unchanged);
// after pthread_setschedprio ahead of them when lowered, and nowhere new
// when unchanged.
TEST(RunQueue, ChangedThreadsGoWhereTheirChangeSays) {
  order.clear();
  pthread_t t[5];
  {
    RunAt top(SCHED_FIFO, 90);
    t[0] = spawn_at(SCHED_FIFO, 10, record, (void*)"A");
    t[1] = spawn_at(SCHED_FIFO, 10, record, (void*)"B");
    t[2] = spawn_at(SCHED_FIFO, 10, record, (void*)"C");
    t[3] = spawn_at(SCHED_FIFO, 10, record, (void*)"D");
    t[4] = spawn_at(SCHED_FIFO, 5, record, (void*)"E");
    sched_param ten{};
    ten.sched_priority = 10;
    // Level 10 starts as A, B, C, D and level 5 as E. This call makes level 10 B, C, D, A, the
    // next leaves it alone, and the third moves C down to give C, E on level 5. Running both
    // levels from the front spells "BDACE".
    EXPECT_EQ(pthread_setschedparam(t[0], SCHED_FIFO, &ten), 0);  // A behind D
    EXPECT_EQ(pthread_setschedprio(t[1], 10), 0);                 // B stays first
    EXPECT_EQ(pthread_setschedprio(t[2], 5), 0);                  // C ahead of E
    pthread_join(t[0], nullptr);
  }
  for (int i = 1; i < 5; ++i) pthread_join(t[i], nullptr);
  EXPECT_EQ(order, "BDACE");
}

// A thread that makes a higher one ready gives way to it before the call
// returns, whatever the call.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
pthread_barrier_t barrier;
sem_t sem;
bool woke;

// One way of making a thread ready, run in a fixed order: before, creation of the high thread,
// then wake. The high thread must not be able to set woke until wake is called, so before has to
// take any lock it is meant to block on.
struct Waker {
  const char* name;
  void* (*high)(void*);   // blocks (or is simply ready), then sets `woke`
  void (*before)();       // run before the high thread exists
  void (*wake)(pthread_t high);
  int start_priority = 20;  // at SCHED_FIFO; 0: SCHED_OTHER, our own level
};

// Where a row needs the mutex or the lock held, before takes it and wake releases it, so each row
// leaves the shared objects free for the next. The condition is signalled without holding the
// mutex, since the woken thread must retake it before it can set woke.
const Waker wakers[] = {
    {"mutex unlock",
     [](void*) -> void* {
       pthread_mutex_lock(&mutex);
       woke = true;
       pthread_mutex_unlock(&mutex);
       return nullptr;
     },
     [] { pthread_mutex_lock(&mutex); }, [](pthread_t) { pthread_mutex_unlock(&mutex); }},
    {"condition signal",
     [](void*) -> void* {
       pthread_mutex_lock(&mutex);
       pthread_cond_wait(&cond, &mutex);
       woke = true;
       pthread_mutex_unlock(&mutex);
       return nullptr;
     },
     [] {}, [](pthread_t) { pthread_cond_signal(&cond); }},
    {"semaphore post",
     [](void*) -> void* {
       sem_wait(&sem);
       woke = true;
       return nullptr;
     },
     [] {}, [](pthread_t) { sem_post(&sem); }},
    {"read-write unlock",
     [](void*) -> void* {
       pthread_rwlock_rdlock(&rwlock);
       woke = true;
       pthread_rwlock_unlock(&rwlock);
       return nullptr;
     },
     [] { pthread_rwlock_wrlock(&rwlock); }, [](pthread_t) { pthread_rwlock_unlock(&rwlock); }},
    {"barrier",
     [](void*) -> void* {
       pthread_barrier_wait(&barrier);
       woke = true;
       return nullptr;
     },
     [] {}, [](pthread_t) { pthread_barrier_wait(&barrier); }},
    {"priority raised",
     [](void*) -> void* {
       woke = true;
       return nullptr;
     },
     [] {},
     [](pthread_t high) {
       // The high thread is ready but has not run, being only equal to its creator. Any SCHED_FIFO
       // priority is above SCHED_OTHER, so the raise itself must bring the switch.
       sched_param p{};
       p.sched_priority = 20;
       pthread_setschedparam(high, SCHED_FIFO, &p);
     },
     0},
};

TEST(GiveWay, AThreadThatReadiesAHigherOneLetsItRunAtOnce) {
  sem_init(&sem, 0, 0);
  // Two parties: the high thread arrives first and blocks, and the waker's own arrival completes
  // the barrier.
  pthread_barrier_init(&barrier, nullptr, 2);
  for (const Waker& w : wakers) {
    SCOPED_TRACE(w.name);
    woke = false;
    w.before();
    pthread_t high = w.start_priority ? spawn_at(SCHED_FIFO, w.start_priority, w.high)
                                      : spawn_at(SCHED_OTHER, 0, w.high);
    // A thread created at 20 has already run as far as its blocking call by now, because creation
    // gives way to it.
    EXPECT_FALSE(woke) << "it should be waiting (or, at our level, not have run)";
    w.wake(high);
    // Checked before the join, which would let the high thread run in any case and hide a missing
    // switch.
    EXPECT_TRUE(woke) << "the higher thread did not run before the call returned";
    pthread_join(high, nullptr);
  }
  pthread_barrier_destroy(&barrier);
  sem_destroy(&sem);
}

TEST(GiveWay, CreatingAHigherThreadRunsItBeforeCreateReturns) {
  woke = false;
  // Priority 1 is the lowest SCHED_FIFO takes, and it must still be above a SCHED_OTHER creator.
  pthread_t high = spawn_at(SCHED_FIFO, 1, [](void*) -> void* {
    woke = true;
    return nullptr;
  });
  EXPECT_TRUE(woke);
  pthread_join(high, nullptr);
}

TEST(GiveWay, AThreadThatPutsItselfBehindItsEqualsLetsThemRunFirst) {
  woke = false;
  pthread_t equal;
  {
    RunAt top(SCHED_FIFO, 90);
    // Created while the caller is at 90, so it stays ready without running until the caller comes
    // down to its level.
    equal = spawn_at(SCHED_FIFO, 10, [](void*) -> void* {
      woke = true;
      return nullptr;
    });
    sched_param ten{};
    ten.sched_priority = 10;
    EXPECT_FALSE(woke);
    // Dropping from 90 to 10 puts the caller behind the thread already waiting there, so that
    // thread runs before this call returns.
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &ten), 0);
    EXPECT_TRUE(woke) << "the equal ran when we went behind it";
  }
  pthread_join(equal, nullptr);
}

// A spinner above the holder of its spin lock lets the holder run: with one
// processor, nothing else could release the lock. Run in a child with an
// alarm, since the fault is a spin without end.
pthread_spinlock_t spin;

void spin_above_the_holder() {
  // If the spinner never gives way, the default action of the alarm signal kills the child after
  // 10 seconds. The test then fails on the exit status instead of hanging.
  alarm(10);
  pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
  pthread_spin_lock(&spin);
  // The spinner outranks this thread, so it starts inside this call and finds the lock held. The
  // call can return, and the unlock below be reached, only if the spinning thread lets a lower one
  // run.
  pthread_t spinner = spawn_at(SCHED_FIFO, 20, [](void*) -> void* {
    pthread_spin_lock(&spin);  // runs at once, while we hold the lock
    pthread_spin_unlock(&spin);
    return nullptr;
  });
  pthread_spin_unlock(&spin);
  pthread_join(spinner, nullptr);
  // Printed only after the join, so the text shows that the spinner got the lock and finished. The
  // test requires both this text and exit code 0.
  std::fprintf(stderr, "taken and released\n");
  std::_Exit(0);
}

TEST(SpinLockDeathTest, ASpinnerAboveItsHolderLetsTheHolderRun) {
  EXPECT_EXIT(spin_above_the_holder(), testing::ExitedWithCode(0), "taken and released");
}

}  // namespace
