// Edge answers of the synchronisation objects, built twice: on loomkit
// (sync_edges_test) and on the host's threads (sync_edges_native), so that
// both must give the same answers.
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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


pthread_rwlock_t kinded;
volatile bool writer_started;

void* write_once(void* timeout_ms) {
  writer_started = true;
  long ms = static_cast<long>(reinterpret_cast<intptr_t>(timeout_ms));
  timespec at = realtime_in(ms);
  int r = ms ? pthread_rwlock_timedwrlock(&kinded, &at) : pthread_rwlock_wrlock(&kinded);
  if (r == 0) pthread_rwlock_unlock(&kinded);
  return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

void* read_once(void*) {
  int r = pthread_rwlock_rdlock(&kinded);
  if (r == 0) pthread_rwlock_unlock(&kinded);
  return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

void* try_read(void*) {
  int r = pthread_rwlock_tryrdlock(&kinded);
  if (r == 0) pthread_rwlock_unlock(&kinded);
  return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

int on_a_thread(void* (*f)(void*)) {
  pthread_t t;
  if (pthread_create(&t, nullptr, f, nullptr) != 0) return -1;
  void* r = nullptr;
  pthread_join(t, &r);
  return static_cast<int>(reinterpret_cast<intptr_t>(r));
}

void pause_ms(long ms) {
  timespec d{0, ms * 1000000L};
  nanosleep(&d, nullptr);
}

// While a writer waits for a read-held lock, a new reader (on another
// thread) gets in, except with the writer-preferring kind. With that kind a
// writer that gives up lets the readers queued behind it in.
TEST(SyncEdges, OnlyTheNonrecursiveWriterKindKeepsReadersBehindAWaitingWriter) {
  struct Case {
    int kind;
    bool reader_waits;
  };
  for (Case c : {Case{PTHREAD_RWLOCK_PREFER_READER_NP, false}, Case{PTHREAD_RWLOCK_PREFER_WRITER_NP, false},
                 Case{PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP, true}}) {
    // The time-out is generous: the writer must still wait when the reader tries.
    for (long timeout_ms : {0L, 1000L}) {
      SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", writer's time-out " << timeout_ms);
      pthread_rwlockattr_t attr;
      ASSERT_EQ(pthread_rwlockattr_init(&attr), 0);
      ASSERT_EQ(pthread_rwlockattr_setkind_np(&attr, c.kind), 0);
      ASSERT_EQ(pthread_rwlock_init(&kinded, &attr), 0);
      pthread_rwlockattr_destroy(&attr);
      ASSERT_EQ(pthread_rwlock_rdlock(&kinded), 0);
      writer_started = false;
      pthread_t writer;
      ASSERT_EQ(pthread_create(&writer, nullptr, write_once, reinterpret_cast<void*>(timeout_ms)), 0);
      while (!writer_started) pause_ms(1);
      pause_ms(50);  // the writer is waiting by now (checked below where it matters)
      int tried = on_a_thread(try_read);
      if (c.reader_waits) {
        // A slow host may not have the writer waiting yet: give it time.
        for (int i = 0; i < 100 && tried == 0; ++i) {
          pause_ms(50);
          tried = on_a_thread(try_read);
        }
        EXPECT_EQ(tried, EBUSY);
      } else {
        EXPECT_EQ(tried, 0);
      }
      pthread_t reader;
      ASSERT_EQ(pthread_create(&reader, nullptr, read_once, nullptr), 0);
      void* r = nullptr;
      if (timeout_ms) {
        // The writer gives up while the lock is read-held; the reader must
        // not stay behind it.
        ASSERT_EQ(pthread_join(writer, &r), 0);
        EXPECT_EQ(r, reinterpret_cast<void*>(static_cast<intptr_t>(ETIMEDOUT)));
        ASSERT_EQ(pthread_join(reader, &r), 0);
        EXPECT_EQ(r, nullptr);
        ASSERT_EQ(pthread_rwlock_unlock(&kinded), 0);
      } else {
        ASSERT_EQ(pthread_rwlock_unlock(&kinded), 0);
        ASSERT_EQ(pthread_join(writer, &r), 0);
        EXPECT_EQ(r, nullptr);
        ASSERT_EQ(pthread_join(reader, &r), 0);
        EXPECT_EQ(r, nullptr);
      }
      EXPECT_EQ(pthread_rwlock_destroy(&kinded), 0);
    }
  }
}

// The host's static initialiser for the writer-preferring kind gives it too.
TEST(SyncEdges, TheWriterKindsInitialiserKeepsReadersBehindAWaitingWriter) {
  kinded = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  ASSERT_EQ(pthread_rwlock_rdlock(&kinded), 0);
  writer_started = false;
  pthread_t writer;
  ASSERT_EQ(pthread_create(&writer, nullptr, write_once, nullptr), 0);
  int tried = 0;
  for (int i = 0; i < 100 && tried == 0; ++i) {
    pause_ms(50);
    tried = on_a_thread(try_read);
  }
  EXPECT_EQ(tried, EBUSY);
  ASSERT_EQ(pthread_rwlock_unlock(&kinded), 0);
  ASSERT_EQ(pthread_join(writer, nullptr), 0);
}


pthread_barrier_t remade;
int serial_remakes;  // destroy or init results, by the serial thread

void* pass_once(void*) {
  int r = pthread_barrier_wait(&remade);
  if (r == PTHREAD_BARRIER_SERIAL_THREAD) {
    // At once, before the threads it released have run.
    serial_remakes |= pthread_barrier_destroy(&remade);
    serial_remakes |= pthread_barrier_init(&remade, nullptr, 3);
    r = 0;
  }
  return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

// The threads a barrier's last arrival released leave it even when the
// serial thread has made the barrier again before they ran.
TEST(SyncEdges, ABarrierRemadeByTheSerialThreadStillLetsTheOthersGo) {
  ASSERT_EQ(pthread_barrier_init(&remade, nullptr, 3), 0);
  serial_remakes = 0;
  pthread_t t[2];
  for (pthread_t& each : t) ASSERT_EQ(pthread_create(&each, nullptr, pass_once, nullptr), 0);
  EXPECT_EQ(pass_once(nullptr), nullptr);
  for (pthread_t each : t) {
    void* r = reinterpret_cast<void*>(1);
    ASSERT_EQ(pthread_join(each, &r), 0);
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_EQ(serial_remakes, 0);
  EXPECT_EQ(pthread_barrier_destroy(&remade), 0);
}


pthread_mutex_t cond_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t broadcast_then_destroyed;
int cond_ready;
bool cond_go;

void* wait_for_go(void*) {
  pthread_mutex_lock(&cond_lock);
  ++cond_ready;
  int r = 0;
  while (!cond_go && r == 0) r = pthread_cond_wait(&broadcast_then_destroyed, &cond_lock);
  pthread_mutex_unlock(&cond_lock);
  return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

// Once a broadcast has woken every waiter nobody is blocked on the cond:
// it may be destroyed at once, private or process-shared, with the mutex
// held or not, before the woken waiters have returned.
TEST(SyncEdges, ACondMayBeDestroyedRightAfterItsBroadcast) {
  constexpr int n = 3;
  for (int shared : {PTHREAD_PROCESS_PRIVATE, PTHREAD_PROCESS_SHARED}) {
    for (bool holding : {true, false}) {
      SCOPED_TRACE(testing::Message() << "pshared " << shared << ", mutex held " << holding);
      pthread_condattr_t attr;
      ASSERT_EQ(pthread_condattr_init(&attr), 0);
      ASSERT_EQ(pthread_condattr_setpshared(&attr, shared), 0);
      ASSERT_EQ(pthread_cond_init(&broadcast_then_destroyed, &attr), 0);
      pthread_condattr_destroy(&attr);
      cond_ready = 0;
      cond_go = false;
      pthread_t t[n];
      for (pthread_t& each : t) ASSERT_EQ(pthread_create(&each, nullptr, wait_for_go, nullptr), 0);
      pthread_mutex_lock(&cond_lock);
      while (cond_ready < n) {  // each is in its wait once it let the mutex go
        pthread_mutex_unlock(&cond_lock);
        pause_ms(1);
        pthread_mutex_lock(&cond_lock);
      }
      cond_go = true;
      ASSERT_EQ(pthread_cond_broadcast(&broadcast_then_destroyed), 0);
      if (!holding) pthread_mutex_unlock(&cond_lock);
      EXPECT_EQ(pthread_cond_destroy(&broadcast_then_destroyed), 0);
      if (holding) pthread_mutex_unlock(&cond_lock);
      for (pthread_t each : t) {
        void* r = reinterpret_cast<void*>(1);
        ASSERT_EQ(pthread_join(each, &r), 0);
        EXPECT_EQ(r, nullptr);
      }
    }
  }
}


// Bytes no init made (never initialised, here all 0xAB): each call answers
// at once, as the host does.
TEST(SyncEdges, AMutexOrRwlockOfJunkBytesIsAnsweredNotWaitedOn) {
  struct Case {
    const char* call;
    int (*run)();
    int answer;
  };
  static pthread_mutex_t m;
  static pthread_rwlock_t l;
  const Case cases[] = {
      {"pthread_mutex_lock", [] { return pthread_mutex_lock(&m); }, EINVAL},
      {"pthread_mutex_trylock", [] { return pthread_mutex_trylock(&m); }, EINVAL},
      {"pthread_mutex_unlock", [] { return pthread_mutex_unlock(&m); }, EINVAL},
      {"pthread_mutex_timedlock",
       [] {
         timespec at = realtime_in(100);
         return pthread_mutex_timedlock(&m, &at);
       },
       EINVAL},
      {"pthread_rwlock_rdlock", [] { return pthread_rwlock_rdlock(&l); }, EAGAIN},
      {"pthread_rwlock_tryrdlock", [] { return pthread_rwlock_tryrdlock(&l); }, EBUSY},
      {"pthread_rwlock_trywrlock", [] { return pthread_rwlock_trywrlock(&l); }, EBUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::memset(&m, 0xAB, sizeof m);
    std::memset(&l, 0xAB, sizeof l);
    EXPECT_EQ(c.run(), c.answer);
  }
}

}  // namespace
