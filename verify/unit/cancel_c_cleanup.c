/* Cleanup handlers as a C program without exceptions registers them:
 * setjmp buffers through __pthread_register_cancel. */
#include <pthread.h>
#include <unistd.h>

#include "cancel_c_cleanup.h"

/* Runs three threads one after another, each leaving a cleanup handler's scope differently (exit,
   cancel, pop), and gathers the letters their handlers append to one static buffer. Each thread is
   joined before the next is created, so the appends need no lock. */
static char trace[16];
static int length;

static void note(void* letter) { trace[length++] = *(const char*)letter; }

static void* exit_inside_two_handlers(void* arg) {
  (void)arg;
  pthread_cleanup_push(note, "o");
  pthread_cleanup_push(note, "i");
  /* Handlers run last pushed first, noting i then o; the pops below are unreachable but close the
     blocks the push macros open. */
  pthread_exit((void*)7);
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
  sched_yield();
  pthread_cancel(t);
  pthread_join(t, cancel_value);
  pthread_create(&t, 0, pop_and_run, 0);
  pthread_join(t, pop_value);
  trace[length] = 0;
  return trace;
}
