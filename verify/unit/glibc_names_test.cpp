// The C library's other names for the threads calls act on loomkit's own
// objects, as the calls they name do.
#include "loomkit.h"

#include <gtest/gtest.h>

#include <cerrno>

extern "C" {
// These are declared by hand and have C linkage, so the linker matches them by name alone: a
// parameter type that differs from the real function's would go unnoticed here.
int __pthread_mutex_init(pthread_mutex_t*, const pthread_mutexattr_t*);
int __pthread_mutex_lock(pthread_mutex_t*);
int __pthread_mutex_trylock(pthread_mutex_t*);
int __pthread_mutex_unlock(pthread_mutex_t*);
int __pthread_mutex_destroy(pthread_mutex_t*);
int __pthread_mutexattr_init(pthread_mutexattr_t*);
int __pthread_mutexattr_settype(pthread_mutexattr_t*, int);
int __pthread_mutexattr_destroy(pthread_mutexattr_t*);
int pthread_mutexattr_setkind_np(pthread_mutexattr_t*, int);
int pthread_mutexattr_getkind_np(const pthread_mutexattr_t*, int*);
int __pthread_rwlock_init(pthread_rwlock_t*, const pthread_rwlockattr_t*);
int __pthread_rwlock_rdlock(pthread_rwlock_t*);
int __pthread_rwlock_wrlock(pthread_rwlock_t*);
int __pthread_rwlock_tryrdlock(pthread_rwlock_t*);
int __pthread_rwlock_trywrlock(pthread_rwlock_t*);
int __pthread_rwlock_unlock(pthread_rwlock_t*);
int __pthread_rwlock_destroy(pthread_rwlock_t*);
int __pthread_key_create(pthread_key_t*, void (*)(void*));
void* __pthread_getspecific(pthread_key_t);
int __pthread_setspecific(pthread_key_t, const void*);
int __pthread_once(pthread_once_t*, void (*)(void));
}

namespace {

// Runs f on a new thread and joins it, so the answer comes from a thread that owns none of the
// caller's locks. The int travels back through the thread's void* result by way of intptr_t.
template <typename F>
int in_another_thread(F f) {
  // Being static, this can be used in the thread's start routine without a capture, which a
  // conversion to a function pointer rules out. It is set on the first call for each F; every
  // lambda has its own type, so each call site in the test gets its own copy.
  static F routine = f;
  pthread_t t;
  void* r = nullptr;
  pthread_create(&t, nullptr, [](void*) -> void* { return reinterpret_cast<void*>(intptr_t{routine()}); }, nullptr);
  pthread_join(t, &r);
  return static_cast<int>(reinterpret_cast<intptr_t>(r));
}

// Both locks are global so that the captureless lambdas passed to in_another_thread can name them.
pthread_mutex_t mutex;
pthread_rwlock_t rwlock;

TEST(GlibcNames, MutexRwlockKeyAndOnceNamesAreLoomkitsCalls) {
  pthread_mutexattr_t attr;
  ASSERT_EQ(__pthread_mutexattr_init(&attr), 0);
  // The kind is set through one family of names and read through the other, then the reverse, so
  // the two must agree on the attribute's layout.
  ASSERT_EQ(pthread_mutexattr_setkind_np(&attr, PTHREAD_MUTEX_RECURSIVE), 0);
  int kind = -1;
  pthread_mutexattr_gettype(&attr, &kind);
  EXPECT_EQ(kind, PTHREAD_MUTEX_RECURSIVE);
  ASSERT_EQ(__pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK), 0);
  pthread_mutexattr_getkind_np(&attr, &kind);
  EXPECT_EQ(kind, PTHREAD_MUTEX_ERRORCHECK);
  ASSERT_EQ(__pthread_mutex_init(&mutex, &attr), 0);
  __pthread_mutexattr_destroy(&attr);
  ASSERT_EQ(__pthread_mutex_lock(&mutex), 0);
  // A second lock by the owner returns an error only if the type set in attr reached the mutex; a
  // normal mutex would block here for good.
  EXPECT_EQ(pthread_mutex_lock(&mutex), EDEADLK) << "the error-checking mutex loomkit made";
  EXPECT_EQ(in_another_thread([] { return __pthread_mutex_trylock(&mutex); }), EBUSY);
  // EPERM needs a caller that is not the owner, hence the other thread.
  EXPECT_EQ(in_another_thread([] { return __pthread_mutex_unlock(&mutex); }), EPERM);
  ASSERT_EQ(pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(__pthread_mutex_destroy(&mutex), 0);

  ASSERT_EQ(__pthread_rwlock_init(&rwlock, nullptr), 0);
  ASSERT_EQ(__pthread_rwlock_wrlock(&rwlock), 0);
  EXPECT_EQ(in_another_thread([] { return __pthread_rwlock_tryrdlock(&rwlock); }), EBUSY);
  ASSERT_EQ(__pthread_rwlock_unlock(&rwlock), 0);
  ASSERT_EQ(__pthread_rwlock_rdlock(&rwlock), 0);
  EXPECT_EQ(in_another_thread([] { return pthread_rwlock_trywrlock(&rwlock); }), EBUSY);
  // The caller's own read lock counts too: there is no upgrade from reading to writing.
  EXPECT_EQ(__pthread_rwlock_trywrlock(&rwlock), EBUSY);
  ASSERT_EQ(pthread_rwlock_unlock(&rwlock), 0);
  EXPECT_EQ(__pthread_rwlock_destroy(&rwlock), 0);

  static pthread_key_t key;
  ASSERT_EQ(__pthread_key_create(&key, nullptr), 0);
  int mine = 0;
  ASSERT_EQ(__pthread_setspecific(key, &mine), 0);
  EXPECT_EQ(pthread_getspecific(key), &mine);
  EXPECT_EQ(__pthread_getspecific(key), &mine);
  // The value set above belongs to this thread; a new thread starts with null, reported as 0.
  EXPECT_EQ(in_another_thread([] { return __pthread_getspecific(key) == nullptr ? 0 : 1; }), 0);
  pthread_key_delete(key);

  static pthread_once_t once = PTHREAD_ONCE_INIT;
  static int runs;
  runs = 0;
  EXPECT_EQ(__pthread_once(&once, [] { ++runs; }), 0);
  // The control object is already marked done by the other name, so this initialiser is skipped
  // and runs stays 1. If each name kept its own state, it would be 2.
  EXPECT_EQ(pthread_once(&once, [] { ++runs; }), 0);
  EXPECT_EQ(runs, 1);
}

}  // namespace
