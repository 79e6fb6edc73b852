// Mutexes on loomkit: handoff to the first waiter, the kinds that check
// their owner and the one that does not, the recursive kind, static
// initialisers, owners told apart from later threads on the same block.
#include "loomkit.h"

#include <gtest/gtest.h>

#include <functional>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "posix/sync/mutex.h"

namespace {

// Hands the mutex to thread functions whose argument is unused or carries something else. It is
// set before the thread that reads it is created.
pthread_mutex_t* shared_mutex;
// Goes 0 while the holder has the mutex, 1 just before it unlocks, and 2 once the contender has
// been in.
int handshake;
std::string order;

// Returns 0 if it got the mutex after the holder's unlock, 1 if the lock failed, and 2 if it got
// in while handshake was not yet 1.
void* contend(void*) {
  if (pthread_mutex_lock(shared_mutex) != 0) return reinterpret_cast<void*>(1);
  bool saw_one = handshake == 1;
  handshake = 2;
  pthread_mutex_unlock(shared_mutex);
  return reinterpret_cast<void*>(saw_one ? 0 : 2);
}

// The holder yields so the contender blocks, unlocks, and locks again at once:
// the contender must have had the mutex in between.
void handoff_check(pthread_mutex_t* m) {
  shared_mutex = m;
  ASSERT_EQ(pthread_mutex_lock(m), 0);
  handshake = 0;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, contend, nullptr), 0);
  // The contender has to be blocked before the unlock; otherwise there would be no waiter to hand
  // the mutex to.
  pthread_yield();
  handshake = 1;
  ASSERT_EQ(pthread_mutex_unlock(m), 0);
  // Has to wait behind the contender. If the unlocker could take the mutex straight back,
  // handshake would still be 1 here.
  ASSERT_EQ(pthread_mutex_lock(m), 0);
  EXPECT_EQ(handshake, 2) << "the unlocker took the mutex back before the waiter had it";
  ASSERT_EQ(pthread_mutex_unlock(m), 0);
  void* r;
  ASSERT_EQ(pthread_join(t, &r), 0);
  EXPECT_EQ(r, nullptr) << "the contender got the mutex while it was still held";
}

// Checks three ways to make a mutex: null attributes, the static initialiser and a fresh attribute
// object.
TEST(Mutex, UnlockHandsTheMutexToTheWaiterFirstForEveryKind) {
  pthread_mutex_t by_init;
  pthread_mutex_init(&by_init, nullptr);
  handoff_check(&by_init);

  pthread_mutex_t zeroed = PTHREAD_MUTEX_INITIALIZER;
  handoff_check(&zeroed);

  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutex_t checking;
  ASSERT_EQ(pthread_mutex_init(&checking, &attr), 0);
  handoff_check(&checking);
  EXPECT_EQ(pthread_mutex_destroy(&checking), 0);
}

// The argument points to the thread's own letter, appended under the mutex, so the string shows
// the order of ownership.
void* lock_and_record(void* arg) {
  pthread_mutex_lock(shared_mutex);
  order += *static_cast<const char*>(arg);
  pthread_mutex_unlock(shared_mutex);
  return nullptr;
}

TEST(Mutex, WaitersGetItInTheOrderTheyCame) {
  static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  shared_mutex = &m;
  order.clear();
  // Each thread gets the address of its own element. A pointer to the loop counter would be read
  // only after the counter had moved on.
  static const char names[] = "xyz";
  pthread_mutex_lock(&m);
  pthread_t t[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pthread_create(&t[i], nullptr, lock_and_record, (void*)&names[i]), 0);
  pthread_yield();  // all three block, in creation order
  // Written while the mutex is still held, so 'm' comes before the letter of any waiter. The mutex
  // then passes to x, y and z, and the main thread's second lock queues last: "mxyzM".
  order += 'm';
  pthread_mutex_unlock(&m);
  pthread_mutex_lock(&m);  // waits behind all three
  order += 'M';
  pthread_mutex_unlock(&m);
  EXPECT_EQ(order, "mxyzM");
  for (auto h : t) pthread_join(h, nullptr);
}

// A thread that an unlock hands the mutex to runs before the threads that
// were ready already: the unlocker, wanting the mutex back, must not wait
// behind their quanta. `go` is set only after the unlock, so a preemption
// before it lets the other thread do nothing but yield.
bool go;

void* record_when_go(void*) {
  while (!go) pthread_yield();
  order += 'r';
  return nullptr;
}

void handed_runs_first(pthread_mutex_t* m) {
  shared_mutex = m;
  order.clear();
  go = false;
  static const char waiter[] = "w";
  ASSERT_EQ(pthread_mutex_lock(m), 0);
  pthread_t w, r;
  ASSERT_EQ(pthread_create(&w, nullptr, lock_and_record, (void*)waiter), 0);
  pthread_yield();  // w blocks on the held mutex
  ASSERT_EQ(pthread_create(&r, nullptr, record_when_go, nullptr), 0);
  pthread_yield();  // r is ready, yielding
  ASSERT_EQ(pthread_mutex_unlock(m), 0);
  go = true;
  pthread_yield();
  pthread_join(w, nullptr);
  pthread_join(r, nullptr);
  EXPECT_EQ(order, "wr") << "the waiter handed the mutex ran behind a thread that was ready";
}

TEST(Mutex, AWaiterHandedTheMutexRunsBeforeThreadsReadyAlready) {
  pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
  handed_runs_first(&plain);

  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  ASSERT_EQ(pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT), 0);
  pthread_mutex_t inheriting;
  ASSERT_EQ(pthread_mutex_init(&inheriting, &attr), 0);
  handed_runs_first(&inheriting);
  EXPECT_EQ(pthread_mutex_destroy(&inheriting), 0);
}

// Every kind but the normal one checks its owner: a relock by the owner is
// refused and leaves the mutex held, another thread cannot unlock it, nor
// can anyone unlock it while free. Null attributes, the static initialiser
// and a fresh attribute object all give the default kind and behave alike.
struct CheckingCase {
  const char* name;
  void (*make)(pthread_mutex_t*);
  int timed_relock = EDEADLK;  // the adaptive kind waits out the deadline, as on the host
};

// A negative type leaves the attribute object fresh, which is how the table below asks for the
// default kind.
void with_attr_type(pthread_mutex_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (type >= 0) {
    ASSERT_EQ(pthread_mutexattr_settype(&attr, type), 0);
  }
  ASSERT_EQ(pthread_mutex_init(m, &attr), 0);
  pthread_mutexattr_destroy(&attr);
}

const CheckingCase checking_cases[] = {
    {"null attributes", [](pthread_mutex_t* m) { ASSERT_EQ(pthread_mutex_init(m, nullptr), 0); }},
    {"static initialiser", [](pthread_mutex_t* m) { *m = PTHREAD_MUTEX_INITIALIZER; }},
    {"fresh attribute object", [](pthread_mutex_t* m) { with_attr_type(m, -1); }},
    {"error-checking type", [](pthread_mutex_t* m) { with_attr_type(m, PTHREAD_MUTEX_ERRORCHECK); }},
    {"error-checking initialiser",
     [](pthread_mutex_t* m) { *m = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP; }},
    {"adaptive type", [](pthread_mutex_t* m) { with_attr_type(m, PTHREAD_MUTEX_ADAPTIVE_NP); },
     ETIMEDOUT},
    {"adaptive initialiser", [](pthread_mutex_t* m) { *m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP; },
     ETIMEDOUT},
};

TEST(Mutex, EveryKindButNormalRefusesRelockAndForeignUnlock) {
  for (const CheckingCase& c : checking_cases) {
    SCOPED_TRACE(c.name);
    pthread_mutex_t m;
    c.make(&m);
    EXPECT_EQ(pthread_mutex_unlock(&m), EPERM) << "unlock of a free mutex";
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_lock(&m), EDEADLK);
    EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    EXPECT_EQ(pthread_mutex_timedlock(&m, &now), c.timed_relock);
    EXPECT_EQ(pthread_mutex_destroy(&m), EBUSY);
    // Still held by us after the refused relocks: another thread can't unlock it.
    shared_mutex = &m;
    pthread_t t;
    static int foreign;
    ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
      foreign = pthread_mutex_unlock(shared_mutex);
      return nullptr;
    }, nullptr), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(foreign, EPERM);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), EPERM) << "unlock of a free mutex";
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(pthread_mutex_destroy(&m), 0);
  }
}

TEST(MutexAttr, TypeReadsWhatWasSetAndDefaultWhenFresh) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  int type = -1;
  ASSERT_EQ(pthread_mutexattr_gettype(&attr, &type), 0);
  EXPECT_EQ(type, PTHREAD_MUTEX_DEFAULT);
  // NORMAL comes last on purpose: the refusals below are compared with the type this loop leaves
  // behind.
  for (int t : {PTHREAD_MUTEX_RECURSIVE, PTHREAD_MUTEX_ERRORCHECK, PTHREAD_MUTEX_ADAPTIVE_NP,
                PTHREAD_MUTEX_NORMAL}) {
    ASSERT_EQ(pthread_mutexattr_settype(&attr, t), 0);
    ASSERT_EQ(pthread_mutexattr_gettype(&attr, &type), 0);
    EXPECT_EQ(type, t);
  }
  for (int bad : {-1, 4, 99}) {
    EXPECT_EQ(pthread_mutexattr_settype(&attr, bad), EINVAL);
    ASSERT_EQ(pthread_mutexattr_gettype(&attr, &type), 0);
    EXPECT_EQ(type, PTHREAD_MUTEX_NORMAL) << "a refused type changes nothing";
  }
}

TEST(Mutex, RecursiveKindCountsItsLocks) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  ASSERT_EQ(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE), 0);
  // A refused type must leave the recursive one in place, or the second lock below would fail.
  EXPECT_EQ(pthread_mutexattr_settype(&attr, 99), EINVAL);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &attr);
  pthread_mutex_t from_initialiser = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  for (pthread_mutex_t* r : {&m, &from_initialiser}) {
    // Three locks, one of them by trylock. Two unlocks leave one hold, so destroy says EBUSY; the
    // third unlock frees the mutex and a fourth is refused.
    ASSERT_EQ(pthread_mutex_lock(r), 0);
    ASSERT_EQ(pthread_mutex_lock(r), 0);
    ASSERT_EQ(pthread_mutex_trylock(r), 0);
    EXPECT_EQ(pthread_mutex_unlock(r), 0);
    EXPECT_EQ(pthread_mutex_unlock(r), 0);
    EXPECT_EQ(pthread_mutex_destroy(r), EBUSY) << "one lock is still held";
    EXPECT_EQ(pthread_mutex_unlock(r), 0);
    EXPECT_EQ(pthread_mutex_unlock(r), EPERM);
    EXPECT_EQ(pthread_mutex_destroy(r), 0);
  }
}

// This kind does not look at its owner: unlocking it while free reports success, and the mutex
// still works normally afterwards.
TEST(Mutex, NormalKindChosenOnPurposeDoesNotCheck) {
  pthread_mutex_t m;
  with_attr_type(&m, PTHREAD_MUTEX_NORMAL);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
  // A relock by the owner waits for itself: with a deadline, until then.
  timespec soon;
  clock_gettime(CLOCK_REALTIME, &soon);
  soon.tv_nsec += 20'000'000;
  // Carries into the seconds, since tv_nsec must stay below 1,000,000,000. For example 990,000,000
  // plus 20,000,000 becomes one more second and 10,000,000.
  if (soon.tv_nsec >= 1'000'000'000) soon.tv_sec++, soon.tv_nsec -= 1'000'000'000;
  // ETIMEDOUT instead of EDEADLK: the owner really waited for itself. The hold from the first
  // trylock remains, and the unlock below releases it.
  EXPECT_EQ(pthread_mutex_timedlock(&m, &soon), ETIMEDOUT);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
}

// The second lock never returns. With no other thread to release the mutex, the process ends
// through the deadlock report.
void relock_normal_mutex() {
  pthread_mutex_t m;
  with_attr_type(&m, PTHREAD_MUTEX_NORMAL);
  pthread_mutex_lock(&m);
  pthread_mutex_lock(&m);
}

// EXPECT_EXIT runs the call in a child process, so its exit with code 70 does not end the test
// run. The pattern is matched against what the child writes to stderr.
TEST(MutexDeathTest, NormalKindDeadlocksOnRelockAndTheReportSaysSo) {
  EXPECT_EXIT(relock_normal_mutex(), testing::ExitedWithCode(70),
              "thread 1 \\(initial\\): waits for mutex 0x[0-9a-f]+, held by thread 1 itself "
              "\\(a PTHREAD_MUTEX_NORMAL mutex, locked again by its owner\\)");
}

// A recursive mutex at its count limit refuses one more lock with EAGAIN,
// whichever call asks. Reaching the limit by locking would take billions
// of calls: the count is set where the mutex keeps it.
TEST(Mutex, RecursiveKindAtItsLimitSaysEagain) {
  pthread_mutex_t m = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  // A real lock first, so that the mutex has an owner before its count is changed by hand.
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  // One below the limit: the next trylock takes depth to UINT32_MAX, and further locks are refused
  // without changing it. That is why one unlock makes room for exactly one more trylock.
  loomkit::as_mutex(&m)->depth = UINT32_MAX - 1;
  EXPECT_EQ(pthread_mutex_trylock(&m), 0) << "the last lock below the limit";
  EXPECT_EQ(pthread_mutex_trylock(&m), EAGAIN);
  EXPECT_EQ(pthread_mutex_lock(&m), EAGAIN);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The deadline has passed, yet the answer is EAGAIN: the count is checked before any waiting.
  EXPECT_EQ(pthread_mutex_timedlock(&m, &now), EAGAIN);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);
  // Depth counts the holds beyond the first, so 0 with an owner means a single hold. The next
  // unlock frees the mutex and the one after gets EPERM.
  loomkit::as_mutex(&m)->depth = 0;
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(pthread_mutex_unlock(&m), EPERM);
}

TEST(Mutex, TimedLockWaitsUntilItsDeadline) {
  static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  EXPECT_EQ(pthread_mutex_timedlock(&m, &at), 0) << "a free mutex is taken even past the deadline";
  shared_mutex = &m;
  pthread_t t;
  static int result;
  // The main thread holds the mutex and sits in the join throughout, so the 50 ms wait can only
  // time out.
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    timespec soon;
    clock_gettime(CLOCK_MONOTONIC, &soon);
    soon.tv_nsec += 50'000'000;
    if (soon.tv_nsec >= 1'000'000'000) soon.tv_sec++, soon.tv_nsec -= 1'000'000'000;
    // The deadline was read from CLOCK_MONOTONIC, so the same clock has to be named here;
    // timedlock would compare it with the realtime clock.
    result = pthread_mutex_clocklock(shared_mutex, CLOCK_MONOTONIC, &soon);
    return nullptr;
  }, nullptr), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_EQ(result, ETIMEDOUT);
  // Invalid because tv_nsec has to lie between 0 and 999,999,999.
  timespec bad{0, -1};
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* {
    timespec far;
    clock_gettime(CLOCK_REALTIME, &far);
    far.tv_sec += 10;
    result = pthread_mutex_timedlock(shared_mutex, &far);
    pthread_mutex_unlock(shared_mutex);
    return nullptr;
  }, nullptr), 0);
  // The test has to get the mutex before the new thread does. It counts on keeping the processor
  // after pthread_create, so that the thread first runs at the yield below.
  pthread_mutex_lock(&m);
  // This thread already owns the mutex, so EINVAL instead of EDEADLK shows that the deadline is
  // checked before the owner.
  EXPECT_EQ(pthread_mutex_timedlock(&m, &bad), EINVAL);
  pthread_yield();  // the thread now waits with a deadline 10 s away
  pthread_mutex_unlock(&m);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_EQ(result, 0) << "handed the mutex before its deadline";
}

// A thread that ends holding locks, then a new thread that gets its control
// block (the pool hands back the block freed last): the new thread must
// not be taken for the owner.
pthread_mutex_t recursive_left = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// This and its two neighbours stay locked for the rest of the process once their owner has ended,
// so no other test can use them.
pthread_mutex_t checking_left = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
pthread_rwlock_t written_left = PTHREAD_RWLOCK_INITIALIZER;

// Ends as the owner of all three kinds of lock, giving the heir three owner records to be mistaken
// for.
void* take_all_and_end(void*) {
  pthread_mutex_lock(&recursive_left);
  pthread_mutex_lock(&checking_left);
  pthread_rwlock_wrlock(&written_left);
  return nullptr;
}

// Collected by the heir and compared by the test after the join, one group for each lock.
struct HeirAnswers {
  int recursive_trylock, recursive_unlock;
  int checking_timedlock, checking_unlock;
  int rwlock_trywrlock, rwlock_tryrdlock, rwlock_unlock;
};

void* act_as_heir(void* out) {
  auto a = static_cast<HeirAnswers*>(out);
  // For a real owner this would succeed and add a hold, so EBUSY shows that the heir is seen as a
  // stranger.
  a->recursive_trylock = pthread_mutex_trylock(&recursive_left);
  a->recursive_unlock = pthread_mutex_unlock(&recursive_left);
  timespec soon;
  clock_gettime(CLOCK_REALTIME, &soon);
  soon.tv_nsec += 10'000'000;
  if (soon.tv_nsec >= 1'000'000'000) soon.tv_sec++, soon.tv_nsec -= 1'000'000'000;
  // Tells the two cases apart: an owner would get EDEADLK at once, while a stranger waits out the
  // 10 ms and gets ETIMEDOUT.
  a->checking_timedlock = pthread_mutex_timedlock(&checking_left, &soon);
  a->checking_unlock = pthread_mutex_unlock(&checking_left);
  a->rwlock_trywrlock = pthread_rwlock_trywrlock(&written_left);
  // A read lock is refused as well, because the ended thread's write lock still stands.
  a->rwlock_tryrdlock = pthread_rwlock_tryrdlock(&written_left);
  a->rwlock_unlock = pthread_rwlock_unlock(&written_left);
  return nullptr;
}

TEST(Owner, ALaterThreadOnTheEndedOwnersControlBlockIsNotTheOwner) {
  pthread_t first, heir;
  ASSERT_EQ(pthread_create(&first, nullptr, take_all_and_end, nullptr), 0);
  // Joined before the heir is created, so that the control block is free to be handed out again.
  ASSERT_EQ(pthread_join(first, nullptr), 0);
  HeirAnswers a{};
  ASSERT_EQ(pthread_create(&heir, nullptr, act_as_heir, &a), 0);
  // Compares only the low 32 bits of the two handles, which is where the slot is. An ASSERT,
  // because on another slot the answers below would prove nothing.
  ASSERT_EQ(static_cast<std::uint32_t>(heir), static_cast<std::uint32_t>(first))
      << "the heir was meant to get the same slot";
  ASSERT_EQ(pthread_join(heir, nullptr), 0);
  EXPECT_EQ(a.recursive_trylock, EBUSY);
  EXPECT_EQ(a.recursive_unlock, EPERM);
  EXPECT_EQ(a.checking_timedlock, ETIMEDOUT) << "EDEADLK: taken for the owner";
  EXPECT_EQ(a.checking_unlock, EPERM);
  EXPECT_EQ(a.rwlock_trywrlock, EBUSY);
  EXPECT_EQ(a.rwlock_tryrdlock, EBUSY);
  EXPECT_EQ(a.rwlock_unlock, EPERM) << "it released a write lock it never took";
}

// The join makes sure the holder has ended before the last lock. The mutex is not robust, so that
// lock gets no EOWNERDEAD and waits for ever, which brings on the deadlock report.
void wait_for_a_mutex_whose_holder_ended() {
  static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_t t;
  pthread_create(&t, nullptr, [](void*) -> void* {
    pthread_mutex_lock(&m);
    return nullptr;
  }, nullptr);
  pthread_join(t, nullptr);
  pthread_mutex_lock(&m);
}

TEST(OwnerDeathTest, TheDeadlockReportSaysTheHolderHasEnded) {
  // The holder's number is matched loosely; what counts is that the report names a thread and says
  // it has ended.
  EXPECT_EXIT(wait_for_a_mutex_whose_holder_ended(), testing::ExitedWithCode(70),
              "thread 1 \\(initial\\): waits for mutex 0x[0-9a-f]+, held by thread [0-9]+, "
              "which has ended");
}

// Every object's pshared attribute takes the two settings and refuses any
// other with EINVAL, leaving the one it had. Spin locks stay private, and a
// shared mutex has no priority protocol.
TEST(PsharedAttr, TheTwoSettingsAreKeptAndOthersRefused) {
  pthread_mutexattr_t m;
  pthread_condattr_t c;
  pthread_rwlockattr_t r;
  pthread_barrierattr_t b;
  pthread_mutexattr_init(&m);
  pthread_condattr_init(&c);
  pthread_rwlockattr_init(&r);
  pthread_barrierattr_init(&b);
  struct Attr {
    const char* what;
    std::function<int(int)> set;
    std::function<int()> get;
  } attrs[] = {
      {"mutex", [&](int v) { return pthread_mutexattr_setpshared(&m, v); },
       [&] { int v = -1; pthread_mutexattr_getpshared(&m, &v); return v; }},
      {"cond", [&](int v) { return pthread_condattr_setpshared(&c, v); },
       [&] { int v = -1; pthread_condattr_getpshared(&c, &v); return v; }},
      {"rwlock", [&](int v) { return pthread_rwlockattr_setpshared(&r, v); },
       [&] { int v = -1; pthread_rwlockattr_getpshared(&r, &v); return v; }},
      {"barrier", [&](int v) { return pthread_barrierattr_setpshared(&b, v); },
       [&] { int v = -1; pthread_barrierattr_getpshared(&b, &v); return v; }},
  };
  for (const Attr& a : attrs) {
    EXPECT_EQ(a.get(), PTHREAD_PROCESS_PRIVATE) << a.what << ": the default";
    EXPECT_EQ(a.set(PTHREAD_PROCESS_SHARED), 0) << a.what;
    EXPECT_EQ(a.get(), PTHREAD_PROCESS_SHARED) << a.what;
    EXPECT_EQ(a.set(2), EINVAL) << a.what;
    EXPECT_EQ(a.set(-1), EINVAL) << a.what;
    EXPECT_EQ(a.get(), PTHREAD_PROCESS_SHARED) << a.what << ": kept through a refusal";
    EXPECT_EQ(a.set(PTHREAD_PROCESS_PRIVATE), 0) << a.what;
    EXPECT_EQ(a.get(), PTHREAD_PROCESS_PRIVATE) << a.what;
  }
  clockid_t clock = -1;
  pthread_condattr_setclock(&c, CLOCK_MONOTONIC);
  pthread_condattr_setpshared(&c, PTHREAD_PROCESS_SHARED);
  pthread_condattr_getclock(&c, &clock);
  EXPECT_EQ(clock, CLOCK_MONOTONIC) << "the clock and the setting are kept apart";

  pthread_spinlock_t spin;
  EXPECT_EQ(pthread_spin_init(&spin, PTHREAD_PROCESS_SHARED), 0);
  EXPECT_EQ(pthread_spin_init(&spin, 5), EINVAL);
  pthread_mutexattr_setpshared(&m, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setprotocol(&m, PTHREAD_PRIO_INHERIT);
  pthread_mutex_t mutex;
  EXPECT_EQ(pthread_mutex_init(&mutex, &m), ENOTSUP);
}

}  // namespace
