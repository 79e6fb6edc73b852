/* A library lookup_lib opens with RTLD_DEEPBIND, which binds its calls to
 * its own dependencies (the C library) ahead of the global scope. */
#include <pthread.h>

static void* body(void* arg) { return arg; }

int deep_create_and_join(void) {
  static int token;
  pthread_t t;
  void* got = 0;
  return pthread_create(&t, 0, body, &token) == 0 && pthread_join(t, &got) == 0 && got == &token;
}
