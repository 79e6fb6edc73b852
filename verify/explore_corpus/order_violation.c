/* Order violation: the worker uses the configuration its creator sets up,
 * but the creator sets it up only after creating the worker. When the worker
 * runs first it reads through a null pointer (SIGSEGV).
 * The fixed twin (-DFIXED) sets it up first. */
#include <pthread.h>
#include <stdio.h>

struct config {
  int workers;
};

static struct config* config;

static void* worker(void* arg) {
  (void)arg;
  printf("worker: %d workers configured\n", config->workers);
  return NULL;
}

int main(void) {
  static struct config settings = {4};
  pthread_t t;
#ifdef FIXED
  config = &settings;
  pthread_create(&t, NULL, worker, NULL);
#else
  pthread_create(&t, NULL, worker, NULL);
  config = &settings;
#endif
  pthread_join(t, NULL);
  return 0;
}
