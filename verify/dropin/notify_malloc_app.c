/* A program with a malloc of its own that spends most of its time inside
 * it, and a SIGEV_THREAD timer that fires every millisecond. Each
 * notification gets a thread, and making a thread may allocate: that must
 * never happen on top of an allocation the timer interrupted, which would
 * enter the malloc again from inside itself (a real one would take its own
 * lock twice). The allocations themselves go to the C library's. Built with
 * the host's -pthread only. Prints "notify_malloc_app PASSED" and exits 0,
 * or names what failed and exits 1. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

static __thread int inside;
static volatile int reentered;
static int notified;

/* The bookkeeping of a real malloc, long enough for ticks to land in it. */
static void enter(void) {
  if (inside) reentered = 1;
  inside = 1;
  for (volatile int i = 0; i < 2000; ++i) {
  }
}
static void leave(void) { inside = 0; }

void* malloc(size_t n) {
  enter();
  void* p = __libc_malloc(n);
  leave();
  return p;
}
void* calloc(size_t n, size_t size) {
  enter();
  void* p = __libc_calloc(n, size);
  leave();
  return p;
}
void* realloc(void* p, size_t n) {
  enter();
  void* q = __libc_realloc(p, n);
  leave();
  return q;
}
void free(void* p) {
  enter();
  __libc_free(p);
  leave();
}

/* Each lives a while, so that several exist at once and a new one needs
 * memory of its own rather than an ended one's. */
static void on_notification(union sigval value) {
  (void)value;
  __atomic_add_fetch(&notified, 1, __ATOMIC_RELAXED);
  usleep(20000);
}

static double seconds_since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

int main(void) {
  struct sigevent event;
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = on_notification;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    perror("timer_create");
    return 1;
  }
  struct itimerspec every = {{0, 1000000}, {0, 1000000}};
  timer_settime(timer, 0, &every, NULL);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (seconds_since(&start) < 0.3) free(malloc(64));
  timer_delete(timer);
  usleep(100000); /* the last notifications' threads end */
  int failed = 0;
  if (reentered) {
    printf("the malloc was entered again from inside itself\n");
    failed = 1;
  }
  int n = __atomic_load_n(&notified, __ATOMIC_RELAXED);
  if (n < 10) {
    printf("only %d notifications ran in 300 ms of a 1 ms timer\n", n);
    failed = 1;
  }
  if (!failed) printf("notify_malloc_app PASSED\n");
  return failed;
}
