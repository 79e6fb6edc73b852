/* A race between plain loads and stores, with no call in between: two
 * threads count their hits in one plain counter. Under loomkit, whose
 * threads switch only at calls, the increments never interleave unless the
 * program is compiled with -fsanitize=thread and linked with
 * libloomkit-tsan, which makes its accesses to shared memory scheduling
 * points; then an update can be lost (status 1). The fixed twin (-DFIXED)
 * counts with an atomic add. */
#include <pthread.h>
#include <stdio.h>

#define HITS 3

static int hits;

static void* count(void* arg) {
  (void)arg;
  for (int i = 0; i < HITS; ++i) {
#ifdef FIXED
    __atomic_fetch_add(&hits, 1, __ATOMIC_SEQ_CST);
#else
    hits++;
#endif
  }
  return NULL;
}

int main(void) {
  pthread_t a, b;
  hits = 0;
  pthread_create(&a, NULL, count, NULL);
  pthread_create(&b, NULL, count, NULL);
  pthread_join(a, NULL);
  pthread_join(b, NULL);
  if (hits != 2 * HITS) {
    fprintf(stderr, "lost updates: %d hits counted of %d\n", hits, 2 * HITS);
    return 1;
  }
  return 0;
}
