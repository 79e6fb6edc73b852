/* pthread_cleanup_push_defer_np and pthread_cleanup_pop_restore_np as a C
 * program without exceptions registers them: setjmp buffers through
 * __pthread_register_cancel_defer and __pthread_unregister_cancel_restore. */
#define _GNU_SOURCE
#include <pthread.h>
#include <unistd.h>

#include "cancel_c_cleanup.h"

/* Checks the deferring push and pop from C: one thread records its cancellation type inside the
   pair and after it, a second is cancelled while it sleeps inside. Results pass through file
   statics, read only after the joins. */
static char trace[16];
static int length;
static int inside, after;

static void note(void* letter) { trace[length++] = *(const char*)letter; }

/* The type can only be learnt by setting one, so this sets deferred, keeps the old value and puts
   it back. */
static int current_type(void) {
  int type;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
  pthread_setcanceltype(type, 0);
  return type;
}

static void* deferred_inside(void* arg) {
  (void)arg;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, 0);
  pthread_cleanup_push_defer_np(note, "d");
  inside = current_type();
  /* Runs the handler, which notes d, and brings back the asynchronous type for the next line to
     record. */
  pthread_cleanup_pop_restore_np(1);
  after = current_type();
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, 0);
  return 0;
}

static void* cancelled_inside(void* arg) {
  (void)arg;
  pthread_cleanup_push_defer_np(note, "c");
  sleep(100);
  pthread_cleanup_pop_restore_np(0);
  return 0;
}

const char* c_defer_trace(int* type_inside, int* type_after, void** cancel_value) {
  pthread_t t;
  pthread_create(&t, 0, deferred_inside, 0);
  pthread_join(t, 0);
  pthread_create(&t, 0, cancelled_inside, 0);
  sched_yield();
  pthread_cancel(t);
  pthread_join(t, cancel_value);
  *type_inside = inside;
  *type_after = after;
  trace[length] = 0;
  return trace;
}
