/* A C threads program that forks, built with the host's -pthread only: it
 * passes on the host's library and, preloaded, on loomkit. A worker forks
 * while other threads spin, yield, hold a mutex and hold a stream with
 * flockfile; the child checks that it is alone (the others' counters stand
 * still, the mutex stays held, the stream is free again: the C library
 * resets stream locks in a threaded process's child), that the
 * pthread_atfork handlers ran in order, and that it can create and join a
 * thread and sleep. Prints "fork_app PASSED" and exits 0, or names what
 * failed and exits 1. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile long spins, yields;
static pthread_mutex_t held;
static volatile int holding;
static char order[16];
static int order_len;

static void mark(char c) { order[order_len++] = c; }
static void prepare1(void) { mark('1'); }
static void prepare2(void) { mark('2'); }
static void parent1(void) { mark('a'); }
static void parent2(void) { mark('b'); }
static void child1(void) { mark('A'); }
static void child2(void) { mark('B'); }

static void* spinner(void* arg) {
  (void)arg;
  for (;;) ++spins;
  return NULL;
}

static void* yielder(void* arg) {
  (void)arg;
  for (;;) {
    ++yields;
    sched_yield();
  }
  return NULL;
}

static void* holder(void* arg) {
  (void)arg;
  pthread_mutex_lock(&held);
  flockfile(stderr);
  holding = 1;
  for (;;) usleep(100000);
  return NULL;
}

static void* helper(void* arg) {
  usleep(1000);
  return arg;
}

static int child_checks(void) {
  long s = spins, y = yields;
  usleep(20000);
  if (spins != s || yields != y) return 2;
  if (strcmp(order, "21AB") != 0) return 3;
  if (pthread_mutex_trylock(&held) != EBUSY) return 4;
  if (pthread_mutex_unlock(&held) != EPERM) return 5;
  if (ftrylockfile(stderr) != 0) return 8;
  funlockfile(stderr);
  pthread_t t;
  void* result = NULL;
  if (pthread_create(&t, NULL, helper, &result) != 0) return 6;
  if (pthread_join(t, &result) != 0 || result != &result) return 7;
  return 0;
}

static int child_status = -1;

static void* forker(void* arg) {
  (void)arg;
  pid_t pid = fork();
  if (pid == 0) _exit(child_checks());
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) child_status = WEXITSTATUS(status);
  return NULL;
}

int main(void) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&held, &attr);
  pthread_t t;
  pthread_create(&t, NULL, spinner, NULL);
  pthread_create(&t, NULL, yielder, NULL);
  pthread_create(&t, NULL, holder, NULL);
  while (!holding) usleep(1000);
  pthread_atfork(prepare1, parent1, child1);
  pthread_atfork(prepare2, parent2, child2);
  pthread_create(&t, NULL, forker, NULL);
  pthread_join(t, NULL);
  if (child_status != 0 || strcmp(order, "21ab") != 0) {
    printf("fork_app FAILED: child status %d, order in the parent %s\n", child_status, order);
    return 1;
  }
  printf("fork_app PASSED\n");
  return 0;
}
