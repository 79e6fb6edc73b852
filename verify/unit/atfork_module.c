/* A module that fork_test loads and unloads: its constructor registers fork
 * handlers, which must go with the module when it is unloaded. */
#include <pthread.h>

static int handlers_run;

static void count(void) { ++handlers_run; }

__attribute__((constructor)) static void register_handlers(void) {
  pthread_atfork(count, count, count);
}

int module_handlers_run(void) { return handlers_run; }
