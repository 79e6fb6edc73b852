/* Small programs for the chosen schedules' tests (schedule_test.cpp), picked
 * by the first argument. Each prints one line that shows how its threads
 * interleaved, or what its clocks read. */
#include "loomkit.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* order: two threads append their letter four times each, under a lock;
 * the string is the interleaving. */
static char order[16];
static int filled;

static void* append(void* letter) {
  for (int i = 0; i < 4; ++i) {
    pthread_mutex_lock(&lock);
    order[filled++] = *(const char*)letter;
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

/* check_then_act: each thread reads the counter in one locked region and
 * writes it plus one in another, the classic lost update when the other
 * thread runs in between. Nothing else in it is a scheduling point. */
static int counter;

static void* increment(void* unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  int seen = counter;
  pthread_mutex_unlock(&lock);
  pthread_mutex_lock(&lock);
  counter = seen + 1;
  pthread_mutex_unlock(&lock);
  return NULL;
}

/* sleepers: three threads sleep 1000 s while the initial one waits 500 s on a
 * condition variable nobody signals. */
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;

static void* sleep_long(void* unused) {
  (void)unused;
  sleep(1000);
  return NULL;
}

static double since(const struct timespec* a, const struct timespec* b) {
  return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) / 1e9;
}

static int sleepers(void) {
  struct timespec real0, mono0, waited, real1, mono1;
  struct timeval day0, day1;
  time_t time0 = time(NULL);
  clock_gettime(CLOCK_REALTIME, &real0);
  clock_gettime(CLOCK_MONOTONIC, &mono0);
  gettimeofday(&day0, NULL);
  pthread_t t[3];
  for (int i = 0; i < 3; ++i) pthread_create(&t[i], NULL, sleep_long, NULL);
  struct timespec at = real0;
  at.tv_sec += 500;
  pthread_mutex_lock(&lock);
  int r = pthread_cond_timedwait(&never, &lock, &at);
  pthread_mutex_unlock(&lock);
  clock_gettime(CLOCK_MONOTONIC, &waited);
  for (int i = 0; i < 3; ++i) pthread_join(t[i], NULL);
  clock_gettime(CLOCK_REALTIME, &real1);
  clock_gettime(CLOCK_MONOTONIC, &mono1);
  gettimeofday(&day1, NULL);
  printf("wait %s %.3f realtime %.3f monotonic %.3f gettimeofday %ld time %ld\n",
         r == ETIMEDOUT ? "ETIMEDOUT" : strerror(r), since(&mono0, &waited), since(&real0, &real1),
         since(&mono0, &mono1), (long)(day1.tv_sec - day0.tv_sec), (long)(time(NULL) - time0));
  return 0;
}

/* deadlock: the initial thread and another take two locks in opposite
 * orders, each yielding in between: a deadlock under every schedule. */
static pthread_mutex_t other = PTHREAD_MUTEX_INITIALIZER;

static void* other_then_lock(void* unused) {
  (void)unused;
  pthread_mutex_lock(&other);
  sched_yield();
  pthread_mutex_lock(&lock);
  return NULL;
}

/* crash: a thread writes to a page it may not write after a yield (a
 * valid pointer, so that no sanitizer stops it first). */
static volatile int* forbidden;

static void* crash(void* unused) {
  (void)unused;
  sched_yield();
  *forbidden = 1;
  return NULL;
}

/* fork_spinner: a fork's child, where the schedule is off, spins on a flag
 * that a thread of its own sets: it needs fifo's time slices. alarm ends a
 * child that spins for good. */
static volatile int flag_set;

static void* set_flag(void* unused) {
  (void)unused;
  flag_set = 1;
  return NULL;
}

static int fork_spinner(void) {
  pid_t child = fork();
  if (child == 0) {
    pthread_t t;
    alarm(2);
    pthread_create(&t, NULL, set_flag, NULL);
    while (!flag_set) {
    }
    pthread_join(t, NULL);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 3;
  printf("%s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ran" : "stuck");
  return 0;
}

/* die HOW: a thread, after a yield, ends the process the way HOW names;
 * `handled` first installs a SIGABRT handler of its own, which says so and
 * exits with 5. */
static volatile int zero, one = 1;

static void say_handled(int signo) {
  (void)signo;
  static const char text[] = "handled\n";
  write(1, text, sizeof text - 1);
  _exit(5);
}

static void* die(void* how) {
  sched_yield();
  const char* h = how;
  if (strcmp(h, "abort") == 0 || strcmp(h, "handled") == 0) abort();
  if (strcmp(h, "divide") == 0) printf("%d\n", one / zero);
  if (strcmp(h, "trap") == 0) __asm__ volatile("int3");
  if (strcmp(h, "illegal") == 0) __builtin_trap();
  if (strcmp(h, "kill") == 0) kill(getpid(), SIGTERM);
  if (strcmp(h, "_exit") == 0) _exit(4);
  if (strcmp(h, "_Exit") == 0) _Exit(4);
  if (strcmp(h, "outside") == 0 || strcmp(h, "quit") == 0) {
    /* Another process sends it; this thread waits for it. */
    int signo = strcmp(h, "quit") == 0 ? SIGQUIT : SIGTERM;
    pid_t parent = getpid(), child = fork();
    if (child == 0) {
      kill(parent, signo);
      _exit(0);
    }
    waitpid(child, NULL, 0);
    for (;;) pause();
  }
  return NULL;
}

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "";
  pthread_t a, b;
  if (strcmp(what, "order") == 0) {
    pthread_create(&a, NULL, append, "a");
    pthread_create(&b, NULL, append, "b");
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    printf("%s\n", order);
    return 0;
  }
  if (strcmp(what, "check_then_act") == 0) {
    pthread_create(&a, NULL, increment, NULL);
    pthread_create(&b, NULL, increment, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    printf("%d\n", counter);
    return 0;
  }
  if (strcmp(what, "sleepers") == 0) return sleepers();
  if (strcmp(what, "fork_spinner") == 0) return fork_spinner();
  if (strcmp(what, "deadlock") == 0) {
    pthread_mutex_lock(&lock);
    pthread_create(&a, NULL, other_then_lock, NULL);
    while (pthread_mutex_trylock(&other) == 0) {  /* until the other thread holds it */
      pthread_mutex_unlock(&other);
      sched_yield();
    }
    pthread_mutex_lock(&other);
    return 0;
  }
  if (strcmp(what, "crash") == 0) {
    forbidden = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (forbidden == MAP_FAILED) return 3;
    pthread_create(&a, NULL, crash, NULL);
    pthread_join(a, NULL);
    return 0;
  }
  if (strcmp(what, "die") == 0 && argc > 2) {
    if (strcmp(argv[2], "handled") == 0) signal(SIGABRT, say_handled);
    pthread_create(&a, NULL, die, argv[2]);
    pthread_join(a, NULL);
    return 0;
  }
  fprintf(stderr, "schedule_probe order|check_then_act|sleepers|fork_spinner|deadlock|crash|die HOW\n");
  return 2;
}
