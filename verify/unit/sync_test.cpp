// Read-write locks, spin locks, barriers, semaphores and futex waits on loomkit.
#include "loomkit.h"

#include <linux/futex.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

namespace {

// Drives threads through locks, barriers, semaphores and futex waits in a planned order, then
// compares shared traces and counters with the exact result expected. Typically the main thread
// creates workers, yields so that they run until they block, releases them and joins them. The
// expected traces count on workers running in creation order, and the plain globals on threads
// taking turns. Timed calls get absolute deadlines from in_ms, on the clock that the call measures
// against.
timespec in_ms(clockid_t clock, long ms) {
  timespec ts;
  clock_gettime(clock, &ts);
  long ns = ts.tv_nsec + ms * 1'000'000;
  // Rounds down, where C++ division rounds toward zero, so that tv_nsec never goes negative. With
  // tv_nsec 5,000,000 and ms -10, ns is -5,000,000; whole becomes -1 and tv_nsec 995,000,000.
  long whole = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  ts.tv_sec += whole;
  ts.tv_nsec = ns - whole * 1'000'000'000;
  return ts;
}

// Shared by both RwLock tests. Errors expects to find it unlocked and destroys it at the end, so a
// test added after that one must initialize it again.
pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
std::string trace;

void* reader(void* name) {
  pthread_rwlock_rdlock(&rw);
  // Lower case marks entry and upper case the moment before release, so overlap and exclusion can
  // both be read from the trace.
  trace += std::string("r") + static_cast<const char*>(name);
  pthread_yield();  // readers overlap
  trace += std::string("R") + static_cast<const char*>(name);
  pthread_rwlock_unlock(&rw);
  return nullptr;
}

void* writer(void* name) {
  pthread_rwlock_wrlock(&rw);
  trace += std::string("w") + static_cast<const char*>(name);
  pthread_yield();  // nobody gets in meanwhile
  trace += std::string("W") + static_cast<const char*>(name);
  pthread_rwlock_unlock(&rw);
  return nullptr;
}

TEST(RwLock, ReadersShareWritersExcludeAndTheLockIsHandedOverInOrder) {
  trace.clear();
  pthread_t t[4];
  ASSERT_EQ(pthread_rwlock_wrlock(&rw), 0);
  pthread_create(&t[0], nullptr, reader, (void*)"1");
  pthread_create(&t[1], nullptr, reader, (void*)"2");
  pthread_create(&t[2], nullptr, writer, (void*)"3");
  pthread_yield();  // all three queue behind our write lock
  EXPECT_EQ(trace, "");
  ASSERT_EQ(pthread_rwlock_unlock(&rw), 0);  // both readers get it at once
  for (int i = 0; i < 3; ++i) pthread_join(t[i], nullptr);
  // Reader 1 enters and yields, reader 2 enters beside it, and both finish before the writer gets
  // in. Nothing may come between w3 and W3.
  EXPECT_EQ(trace, "r1r2R1R2w3W3");
}

TEST(RwLock, Errors) {
  EXPECT_EQ(pthread_rwlock_unlock(&rw), EPERM);
  ASSERT_EQ(pthread_rwlock_wrlock(&rw), 0);
  // Blocking calls by the writer itself would wait forever, so they report EDEADLK; the try calls
  // below just report EBUSY.
  EXPECT_EQ(pthread_rwlock_wrlock(&rw), EDEADLK);
  EXPECT_EQ(pthread_rwlock_rdlock(&rw), EDEADLK);
  EXPECT_EQ(pthread_rwlock_trywrlock(&rw), EBUSY) << "by its own writer too";
  EXPECT_EQ(pthread_rwlock_tryrdlock(&rw), EBUSY);
  EXPECT_EQ(pthread_rwlock_destroy(&rw), EBUSY);
  ASSERT_EQ(pthread_rwlock_unlock(&rw), 0);
  ASSERT_EQ(pthread_rwlock_rdlock(&rw), 0);
  ASSERT_EQ(pthread_rwlock_rdlock(&rw), 0) << "read locks nest";
  EXPECT_EQ(pthread_rwlock_trywrlock(&rw), EBUSY);
  timespec soon = in_ms(CLOCK_MONOTONIC, 30);
  EXPECT_EQ(pthread_rwlock_clockwrlock(&rw, CLOCK_MONOTONIC, &soon), ETIMEDOUT);
  // The writer that timed out must leave nothing behind that keeps readers out. This is the third
  // read lock, hence three unlocks.
  EXPECT_EQ(pthread_rwlock_tryrdlock(&rw), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pthread_rwlock_unlock(&rw), 0);
  timespec later = in_ms(CLOCK_REALTIME, 1000);
  EXPECT_EQ(pthread_rwlock_timedwrlock(&rw, &later), 0);
  EXPECT_EQ(pthread_rwlock_unlock(&rw), 0);
  EXPECT_EQ(pthread_rwlock_destroy(&rw), 0);
}

pthread_spinlock_t spin;
int in_critical, overlaps, entries;

void* spin_worker(void*) {
  for (int i = 0; i < 100; ++i) {
    pthread_spin_lock(&spin);
    // The old value is tested: anything but 0 means another thread is inside the lock.
    if (in_critical++) ++overlaps;
    pthread_yield();  // the holder leaves the processor while it holds the lock
    --in_critical;
    ++entries;
    pthread_spin_unlock(&spin);
  }
  return nullptr;
}

TEST(SpinLock, ExcludesEvenWhenTheHolderLeavesTheProcessor) {
  ASSERT_EQ(pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE), 0);
  EXPECT_EQ(pthread_spin_trylock(&spin), 0);
  // The lock is refused to its own holder too.
  EXPECT_EQ(pthread_spin_trylock(&spin), EBUSY);
  pthread_spin_unlock(&spin);
  pthread_t t[3];
  for (auto& h : t) pthread_create(&h, nullptr, spin_worker, nullptr);
  for (auto h : t) pthread_join(h, nullptr);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(entries, 300);
}

pthread_barrier_t barrier;
int serial_threads, before_barrier, past_early;

void* meet(void*) {
  ++before_barrier;
  int r = pthread_barrier_wait(&barrier);
  // Each thread counts itself before waiting, so one let through before the third arrives sees 1
  // or 2 here.
  if (before_barrier != 3) ++past_early;
  if (r == PTHREAD_BARRIER_SERIAL_THREAD) ++serial_threads;
  return nullptr;
}

TEST(Barrier, ReleasesEveryoneWhenTheLastArrivesAndNamesOneSerialThread) {
  EXPECT_EQ(pthread_barrier_init(&barrier, nullptr, 0), EINVAL);
  ASSERT_EQ(pthread_barrier_init(&barrier, nullptr, 3), 0);
  // The second round uses the same barrier without a new init, so it must have reset itself after
  // releasing three threads.
  for (int round = 0; round < 2; ++round) {
    serial_threads = before_barrier = past_early = 0;
    pthread_t t[3];
    for (auto& h : t) pthread_create(&h, nullptr, meet, nullptr);
    for (auto h : t) pthread_join(h, nullptr);
    EXPECT_EQ(past_early, 0) << "round " << round;
    EXPECT_EQ(serial_threads, 1) << "round " << round;
  }
  EXPECT_EQ(pthread_barrier_destroy(&barrier), 0);
}

sem_t sem;
std::string sem_trace;

void* take(void* name) {
  sem_wait(&sem);
  sem_trace += static_cast<const char*>(name);
  return nullptr;
}

TEST(Semaphore, PostsGoToWaitersInOrderAndTimeoutsSetErrno) {
  ASSERT_EQ(sem_init(&sem, 0, 0), 0);
  errno = 0;
  EXPECT_EQ(sem_trywait(&sem), -1);
  EXPECT_EQ(errno, EAGAIN);
  timespec soon = in_ms(CLOCK_REALTIME, 30);
  EXPECT_EQ(sem_timedwait(&sem, &soon), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  pthread_t t[2];
  pthread_create(&t[0], nullptr, take, (void*)"a");
  pthread_create(&t[1], nullptr, take, (void*)"b");
  pthread_yield();
  // Two threads are waiting, so destruction is refused and the semaphore must go on working for
  // the posts below.
  EXPECT_EQ(sem_destroy(&sem), -1);
  EXPECT_EQ(errno, EBUSY);
  sem_post(&sem);
  sem_post(&sem);
  sem_post(&sem);  // nobody waits for this one: it stays
  for (auto h : t) pthread_join(h, nullptr);
  EXPECT_EQ(sem_trace, "ab");
  int value = -1;
  sem_getvalue(&sem, &value);
  // Three posts less two waiters leave 1, which the sem_wait below takes without blocking.
  EXPECT_EQ(value, 1);
  EXPECT_EQ(sem_wait(&sem), 0);
  EXPECT_EQ(sem_destroy(&sem), 0);
}

std::uint32_t futex_word;
int futex_woken;

long futex(std::uint32_t* addr, int op, std::uint32_t value, const timespec* timeout = nullptr,
           std::uint32_t bitset = FUTEX_BITSET_MATCH_ANY) {
  // The null fills the second address, which these operations do not use. Only the BITSET
  // operations look at the last argument.
  return syscall(SYS_futex, addr, op, value, timeout, nullptr, bitset);
}

void* futex_waiter(void*) {
  // Only a real wake-up returns 0; a timeout or a word that no longer matches gives -1 and is not
  // counted.
  if (futex(&futex_word, FUTEX_WAIT_PRIVATE, 0) == 0) ++futex_woken;
  return nullptr;
}

TEST(Futex, WaitsAndWakesThroughSyscallParkOnlyTheCaller) {
  futex_word = 0;
  futex_woken = 0;
  errno = 0;
  EXPECT_EQ(futex(&futex_word, FUTEX_WAIT_PRIVATE, 1), -1) << "the word is not 1";
  EXPECT_EQ(errno, EAGAIN);
  // FUTEX_WAIT takes a relative timeout, here 20 ms, while FUTEX_WAIT_BITSET takes an absolute
  // one, so the deadline 10 ms in the past below expires at once.
  timespec short_wait{0, 20'000'000};
  EXPECT_EQ(futex(&futex_word, FUTEX_WAIT_PRIVATE, 0, &short_wait), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  timespec past = in_ms(CLOCK_MONOTONIC, -10);
  EXPECT_EQ(futex(&futex_word, FUTEX_WAIT_BITSET_PRIVATE, 0, &past), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  pthread_t t[3];
  for (auto& h : t) pthread_create(&h, nullptr, futex_waiter, nullptr);
  pthread_yield();  // all three wait; a wait in the kernel would hang us here
  // The result is the number of threads woken: 2 of the 3, then the 1 left although 5 are allowed,
  // then 0. The word stays 0 throughout, so a thread that began waiting after these calls would
  // never wake.
  EXPECT_EQ(futex(&futex_word, FUTEX_WAKE_PRIVATE, 2), 2);
  EXPECT_EQ(futex(&futex_word, FUTEX_WAKE_PRIVATE, 5), 1);
  EXPECT_EQ(futex(&futex_word, FUTEX_WAKE_PRIVATE, 5), 0);
  for (auto h : t) pthread_join(h, nullptr);
  EXPECT_EQ(futex_woken, 3);
  EXPECT_EQ(syscall(SYS_getpid), getpid()) << "other system calls go to the kernel";
}

}  // namespace
