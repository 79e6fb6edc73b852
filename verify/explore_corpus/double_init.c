/* Check-then-act on lazy initialisation: each worker sees the table not yet
 * built and builds it; the builder asserts it runs once, so two builds that
 * both pass the check end the process with a failed assert (SIGABRT). The
 * fixed twin (-DFIXED) builds it through pthread_once. */
#undef NDEBUG
#include <assert.h>
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int builds;
static volatile int built;

static void build_table(void) {
  pthread_mutex_lock(&lock);
  int n = ++builds;
  pthread_mutex_unlock(&lock);
  assert(n == 1 && "the table is built once");
  built = 1;
}

#ifdef FIXED
static pthread_once_t once = PTHREAD_ONCE_INIT;
#endif

static void* worker(void* arg) {
  (void)arg;
#ifdef FIXED
  pthread_once(&once, build_table);
#else
  if (!built) build_table();
#endif
  return NULL;
}

int main(void) {
  pthread_t t[2];
  for (int i = 0; i < 2; ++i) pthread_create(&t[i], NULL, worker, NULL);
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  printf("built %d time%s\n", builds, builds == 1 ? "" : "s");
  return 0;
}
