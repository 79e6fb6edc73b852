/* A wake-up lost for want of a predicate loop: the consumer waits on the
 * condition variable without looking first whether the item is already
 * there. When the producer signals before the consumer waits, the signal
 * wakes nobody and the consumer waits for ever: loomkit reports the
 * deadlock (status 70). The fixed twin (-DFIXED) waits in a loop on the
 * predicate. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int item;

static void* consumer(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
#ifdef FIXED
  while (!item) pthread_cond_wait(&arrived, &lock);
#else
  pthread_cond_wait(&arrived, &lock);
#endif
  printf("consumed %d\n", item);
  pthread_mutex_unlock(&lock);
  return NULL;
}

static void* producer(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  item = 42;
  pthread_cond_signal(&arrived);
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(void) {
  pthread_t c, p;
  pthread_create(&c, NULL, consumer, NULL);
  pthread_create(&p, NULL, producer, NULL);
  pthread_join(c, NULL);
  pthread_join(p, NULL);
  return 0;
}
