/* Cleanup handlers as a C program without exceptions registers them:
 * setjmp buffers through __pthread_register_cancel. */
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "cancel_c_cleanup.h"

/* One call of c_cleanup_trace collects "iosp": the two nested handlers, the cancelled sleeper's,
   and the popped one. */
static char trace[16];
static int length;

static void note(void* letter) { trace[length++] = *(const char*)letter; }

static void* exit_inside_two_handlers(void* arg) {
  (void)arg;
  pthread_cleanup_push(note, "o");
  pthread_cleanup_push(note, "i");
  /* Handlers run last pushed first, so "i" is noted before "o". */
  pthread_exit((void*)7);
  /* Never reached, but push and pop are macros that open and close one block, so the code needs
     both to compile. */
  pthread_cleanup_pop(0);
  pthread_cleanup_pop(0);
  return 0;
}

static void* sleep_inside_a_handler(void* arg) {
  (void)arg;
  pthread_cleanup_push(note, "s");
  sleep(100);
  pthread_cleanup_pop(0);
  return 0;
}

static void* pop_and_run(void* arg) {
  (void)arg;
  pthread_cleanup_push(note, "p");
  pthread_cleanup_pop(1);
  return (void*)9;
}

const char* c_cleanup_trace(void** exit_value, void** cancel_value, void** pop_value) {
  pthread_t t;
  pthread_create(&t, 0, exit_inside_two_handlers, 0);
  pthread_join(t, exit_value);
  pthread_create(&t, 0, sleep_inside_a_handler, 0);
  /* Gives the thread a chance to push its handler and reach sleep, a cancellation point, before
     the cancel. */
  sched_yield();
  pthread_cancel(t);
  pthread_join(t, cancel_value);
  pthread_create(&t, 0, pop_and_run, 0);
  pthread_join(t, pop_value);
  trace[length] = 0;
  return trace;
}

static volatile int spinner_started, spinner_cleaned;
static int spin_how, spin_yields;

static void spinner_cleanup(void* arg) {
  (void)arg;
  spinner_cleaned = 1;
}

static void* spin_asynchronously(void* arg) {
  (void)arg;
  char text[200];
  memset(text, 'x', sizeof text - 1);
  text[sizeof text - 1] = 0;
  volatile unsigned long sum = 0;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, 0);
  pthread_cleanup_push(spinner_cleanup, 0);
  /* Raised only after the handler is registered: the caller waits for it before cancelling, so the
     cancel finds the handler in place. */
  spinner_started = 1;
  /* Only cancellation ends this loop. spin_how picks where it can strike: in strlen, around
     getpid, or in plain arithmetic without a call. */
  for (unsigned long i = 1;; ++i) {
    if (spin_how == 1)
      sum += strlen(text);
    else if (spin_how == 2)
      sum += (unsigned long)getpid();
    else
      sum += i;
    if (spin_yields && i % 100000 == 0) sched_yield();
  }
  pthread_cleanup_pop(0);
  return 0;
}

int c_async_cancel_of_a_spinner(int how, int yields) {
  spin_how = how;
  spin_yields = yields;
  pthread_t t;
  void* result = 0;
  if (pthread_create(&t, 0, spin_asynchronously, 0) != 0) return 0;
  while (!spinner_started) sched_yield();
  pthread_cancel(t);
  pthread_join(t, &result);
  return result == PTHREAD_CANCELED && spinner_cleaned;
}
