// Edge answers of the synchronisation objects, built twice: on loomkit
// (sync_edges_test) and on the host's threads (sync_edges_native), so that
// both must give the same answers.
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace {

timespec realtime_in(long ms) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    ++t.tv_sec;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

std::int64_t monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

sem_t one_unit;

void* cancelled_then_wait(void* timed) {
  pthread_cancel(pthread_self());  // pending: the wait is a cancellation point
  timespec at = realtime_in(10000);
  int r = timed ? sem_timedwait(&one_unit, &at) : sem_wait(&one_unit);
  return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

// A pending cancel is acted on before the unit is taken, with or without a
// deadline; the unit stays.
TEST(SyncEdges, APendingCancelComesBeforeTheSemaphoresUnit) {
  for (intptr_t timed : {0, 1}) {
    SCOPED_TRACE(timed ? "sem_timedwait" : "sem_wait");
    ASSERT_EQ(sem_init(&one_unit, 0, 1), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, cancelled_then_wait, reinterpret_cast<void*>(timed)), 0);
    void* r = nullptr;
    ASSERT_EQ(pthread_join(t, &r), 0);
    EXPECT_EQ(r, PTHREAD_CANCELED);
    int value = -1;
    ASSERT_EQ(sem_getvalue(&one_unit, &value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(sem_destroy(&one_unit), 0);
  }
}

// The adaptive kind does not check its owner: a timed relock waits out its
// deadline (or fails at once when the deadline has passed).
TEST(SyncEdges, AnAdaptiveMutexRelockedByItsOwnerTimesOut) {
  pthread_mutexattr_t attr;
  ASSERT_EQ(pthread_mutexattr_init(&attr), 0);
  ASSERT_EQ(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP), 0);
  pthread_mutex_t m;
  ASSERT_EQ(pthread_mutex_init(&m, &attr), 0);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  for (long ms : {-1000L, 50L}) {
    SCOPED_TRACE(ms);
    timespec at = realtime_in(ms);
    std::int64_t start = monotonic_ms();
    EXPECT_EQ(pthread_mutex_timedlock(&m, &at), ETIMEDOUT);
    // Never before the deadline; the loaded machine may make it late.
    if (ms > 0) {
      EXPECT_GE(monotonic_ms() - start, ms - 5);
    }
  }
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
  ASSERT_EQ(pthread_mutex_unlock(&m), 0);
  ASSERT_EQ(pthread_mutex_destroy(&m), 0);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace
