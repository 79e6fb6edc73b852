// deadlinecheck: timed waits on a condition variable with an absolute
// deadline. The first wait has nobody to signal it and must time out; the
// second and third must be ended by a signal, one sent at once and one sent
// after a one-second sleep.
//
// Exit status: 0 all three waits as required, 1 a wait gave another result,
// 2 a signalling thread could not be created.
#include "loomkit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// The initial thread holds mutex except while it waits, so a signalling
// thread can only signal while the wait is under way.
static pthread_mutex_t mutex;
static pthread_cond_t cond;

static void* thread_1(void* new_buf) {
  (void)new_buf;
  pthread_mutex_lock(&mutex);
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
  pthread_exit(nullptr);
}

static void* thread_2(void* new_buf) {
  (void)new_buf;
  sleep(1);
  pthread_mutex_lock(&mutex);
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
  pthread_exit(nullptr);
}

int main() {
  struct timespec abstime = {0, 0};
  struct timeval curtime;
  pthread_t thread;

  pthread_init();
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&cond, nullptr);
  printf("pthread_cond_timedwait START\n");

  pthread_mutex_lock(&mutex);
  gettimeofday(&curtime, nullptr);

  // Whole seconds only: the first deadline is four to five seconds away.
  abstime.tv_sec = curtime.tv_sec + 5;
  if (pthread_cond_timedwait(&cond, &mutex, &abstime) != ETIMEDOUT) {
    printf("pthread_cond_timedwait failed to timeout\n");
    printf("pthread_cond_timedwait FAILED\n");
    pthread_mutex_unlock(&mutex);
    exit(1);
  }
  printf("Got first timeout ok\n");

  if (pthread_create(&thread, nullptr, thread_1, nullptr) != 0) {
    printf("pthread_create failed\n");
    exit(2);
  }
  abstime.tv_sec = curtime.tv_sec + 10;
  if (pthread_cond_timedwait(&cond, &mutex, &abstime) != 0) {
    printf("pthread_cond_timedwait #1 timedout\n");
    printf("pthread_cond_timedwait FAILED\n");
    pthread_mutex_unlock(&mutex);
    exit(1);
  }

  if (pthread_create(&thread, nullptr, thread_2, nullptr) != 0) {
    printf("pthread_create failed\n");
    exit(2);
  }
  pthread_yield();
  abstime.tv_sec = curtime.tv_sec + 10;
  if (pthread_cond_timedwait(&cond, &mutex, &abstime) != 0) {
    printf("pthread_cond_timedwait #2 timedout\n");
    printf("pthread_cond_timedwait FAILED\n");
    pthread_mutex_unlock(&mutex);
    exit(1);
  }

  printf("pthread_cond_timedwait PASSED\n");
  pthread_mutex_unlock(&mutex);
  exit(0);
}
