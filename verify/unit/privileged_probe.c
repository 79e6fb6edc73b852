/* Run set-user-ID by privileged_test: four threads make 800000 locked
 * increments, and the program says whether the kernel marked it privileged
 * (AT_SECURE) and what the count came to. */
#include <pthread.h>
#include <stdio.h>
#include <sys/auxv.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long count;

static void* add(void* arg) {
  (void)arg;
  for (int i = 0; i < 200000; ++i) {
    pthread_mutex_lock(&lock);
    long seen = count;
    if (i % 1000 == 0) sched_yield(); /* another thread would run here if the lock let it */
    count = seen + 1;
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(void) {
  pthread_t t[4];
  for (int i = 0; i < 4; ++i) pthread_create(&t[i], NULL, add, NULL);
  for (int i = 0; i < 4; ++i) pthread_join(t[i], NULL);
  printf("secure %lu count %ld\n", getauxval(AT_SECURE), count);
  return 0;
}
