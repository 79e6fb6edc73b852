// lockcheck: mutexes made three ways, each put through an uncontended
// lock/unlock and a contended handoff; the error-checking one also has to
// refuse a relock by its owner and an unlock when nobody holds it.
//
// Exit status: 0 every check passed, 1 a check failed, 2 the contending
// thread could not be created.
#include "loomkit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

// Handshake of a contention check; read and written only with the mutex
// under test held.
static int contention_variable;

static void* thread_contention(void* arg) {
  pthread_mutex_t* mutex = static_cast<pthread_mutex_t*>(arg);

  if (pthread_mutex_lock(mutex) != 0) {
    printf("pthread_mutex_lock() ERROR\n");
    pthread_exit(nullptr);
  }
  if (contention_variable != 1) {
    printf("contention_variable != 1 ERROR\n");
    pthread_exit(nullptr);
  }
  contention_variable = 2;
  if (pthread_mutex_unlock(mutex) != 0) {
    printf("pthread_mutex_unlock() ERROR\n");
    pthread_exit(nullptr);
  }
  pthread_exit(nullptr);
}

static int test_nocontention_lock(pthread_mutex_t* mutex) {
  printf("test_nocontention_lock()\n");
  if (pthread_mutex_lock(mutex) != 0) {
    printf("pthread_mutex_lock() ERROR\n");
    return -1;
  }
  if (pthread_mutex_unlock(mutex) != 0) {
    printf("pthread_mutex_unlock() ERROR\n");
    return -1;
  }
  return 0;
}

// Not part of the sequence that main runs; kept for checking trylock by
// hand.
[[maybe_unused]] static int test_nocontention_trylock(pthread_mutex_t* mutex) {
  printf("test_nocontention_trylock()\n");
  if (pthread_mutex_trylock(mutex) != 0) {
    printf("pthread_mutex_trylock() ERROR\n");
    return -1;
  }
  if (pthread_mutex_unlock(mutex) != 0) {
    printf("pthread_mutex_unlock() ERROR\n");
    return -1;
  }
  return 0;
}

// The contending thread must block on the held mutex during our yield, and
// must get it before our second lock returns.
static int test_contention_lock(pthread_mutex_t* mutex) {
  pthread_t thread;

  printf("test_contention_lock()\n");
  if (pthread_mutex_lock(mutex) != 0) {
    printf("pthread_mutex_lock() ERROR\n");
    return -1;
  }
  contention_variable = 0;
  if (pthread_create(&thread, nullptr, thread_contention, mutex) != 0) {
    printf("pthread_create() FAILED\n");
    exit(2);
  }
  pthread_yield();
  contention_variable = 1;
  if (pthread_mutex_unlock(mutex) != 0) {
    printf("pthread_mutex_unlock() ERROR\n");
    return -1;
  }
  if (pthread_mutex_lock(mutex) != 0) {
    printf("pthread_mutex_lock() ERROR\n");
    return -1;
  }
  if (contention_variable != 2) {
    printf("contention_variable != 2 ERROR\n");
    return -1;
  }
  if (pthread_mutex_unlock(mutex) != 0) {
    printf("pthread_mutex_unlock() ERROR\n");
    return -1;
  }
  return 0;
}

static int test_debug_double_lock(pthread_mutex_t* mutex) {
  printf("test_debug_double_lock()\n");
  if (pthread_mutex_lock(mutex) != 0) {
    printf("pthread_mutex_lock() ERROR\n");
    return -1;
  }
  if (pthread_mutex_lock(mutex) != EDEADLK) {
    printf("double lock error not detected ERROR\n");
    return -1;
  }
  if (pthread_mutex_unlock(mutex) != 0) {
    printf("pthread_mutex_unlock() ERROR\n");
    return -1;
  }
  return 0;
}

static int test_debug_double_unlock(pthread_mutex_t* mutex) {
  printf("test_debug_double_unlock()\n");
  if (pthread_mutex_lock(mutex) != 0) {
    printf("pthread_mutex_lock() ERROR\n");
    return -1;
  }
  if (pthread_mutex_unlock(mutex) != 0) {
    printf("pthread_mutex_unlock() ERROR\n");
    return -1;
  }
  if (pthread_mutex_unlock(mutex) != EPERM) {
    printf("double unlock error not detected ERROR\n");
    return -1;
  }
  return 0;
}

static int test_mutex_static() {
  pthread_mutex_t mutex_static;

  pthread_mutex_init(&mutex_static, nullptr);
  printf("test_mutex_static()\n");
  if (test_nocontention_lock(&mutex_static) != 0)
    return -1;
  if (test_contention_lock(&mutex_static) != 0)
    return -1;
  pthread_mutex_destroy(&mutex_static);
  return 0;
}

static int test_mutex_fast() {
  pthread_mutex_t mutex_fast;

  printf("test_mutex_fast()\n");
  if (pthread_mutex_init(&mutex_fast, nullptr) != 0) {
    printf("pthread_mutex_init() ERROR\n");
    return -1;
  }
  if (test_nocontention_lock(&mutex_fast) != 0)
    return -1;
  if (test_contention_lock(&mutex_fast) != 0)
    return -1;
  if (pthread_mutex_destroy(&mutex_fast) != 0) {
    printf("pthread_mutex_destroy() ERROR\n");
    return -1;
  }
  return 0;
}

// A mutex from fresh attributes: loomkit makes it error-checking.
static int test_mutex_debug() {
  pthread_mutexattr_t mutex_debug_attr;
  pthread_mutex_t mutex_debug;

  printf("test_mutex_debug()\n");
  pthread_mutexattr_init(&mutex_debug_attr);
  if (pthread_mutex_init(&mutex_debug, &mutex_debug_attr) != 0) {
    printf("pthread_mutex_init() ERROR\n");
    return -1;
  }
  if (test_nocontention_lock(&mutex_debug) != 0)
    return -1;
  if (test_contention_lock(&mutex_debug) != 0)
    return -1;
  if (test_debug_double_lock(&mutex_debug) != 0)
    return -1;
  if (test_debug_double_unlock(&mutex_debug) != 0)
    return -1;
  if (pthread_mutex_destroy(&mutex_debug) != 0) {
    printf("pthread_mutex_destroy() ERROR\n");
    return -1;
  }
  return 0;
}

int main() {
  pthread_init();
  printf("lockcheck START\n");
  if (test_mutex_static() != 0 || test_mutex_fast() != 0 || test_mutex_debug() != 0) {
    printf("lockcheck FAILED\n");
    exit(1);
  }
  printf("lockcheck PASSED\n");
  exit(0);
}
