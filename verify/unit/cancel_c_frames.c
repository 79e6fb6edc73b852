/* Cleanup handlers as C built with -fexceptions registers them: a frame in
 * scope whose cleanup calls __pthread_cleanup_routine, at the end of the
 * scope or when the thread unwinds through it. Built without optimisation,
 * so that the routine is the library's, not the header's inline copy. */
#include <pthread.h>

#include "cancel_c_cleanup.h"

static char trace[16];
static int length;

static void note(void* letter) { trace[length++] = *(const char*)letter; }

static void* popped_and_exited(void* arg) {
  (void)arg;
  pthread_cleanup_push(note, "p");
  pthread_cleanup_pop(1); /* runs now */
  pthread_cleanup_push(note, "n");
  pthread_cleanup_pop(0); /* does not */
  pthread_cleanup_push(note, "x");
  pthread_exit((void*)11); /* runs on the way out */
  pthread_cleanup_pop(0);
  return 0;
}

const char* c_frames_trace(void** exit_value) {
  pthread_t t;
  pthread_create(&t, 0, popped_and_exited, 0);
  pthread_join(t, exit_value);
  trace[length] = 0;
  return trace;
}
