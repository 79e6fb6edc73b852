/* Lock-order inversion: one thread takes the accounts' locks from first to
 * second, the other from second to first. When each holds its first lock
 * no thread can run again: loomkit reports the deadlock (status 70).
 * The fixed twin (-DFIXED) takes them in the same order in both. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t first = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t second = PTHREAD_MUTEX_INITIALIZER;
static int moved;

static void* forward(void* arg) {
  (void)arg;
  pthread_mutex_lock(&first);
  pthread_mutex_lock(&second);
  ++moved;
  pthread_mutex_unlock(&second);
  pthread_mutex_unlock(&first);
  return NULL;
}

static void* backward(void* arg) {
  (void)arg;
#ifdef FIXED
  pthread_mutex_lock(&first);
  pthread_mutex_lock(&second);
#else
  pthread_mutex_lock(&second);
  pthread_mutex_lock(&first);
#endif
  --moved;
  pthread_mutex_unlock(&first);
  pthread_mutex_unlock(&second);
  return NULL;
}

int main(void) {
  pthread_t a, b;
  pthread_create(&a, NULL, forward, NULL);
  pthread_create(&b, NULL, backward, NULL);
  pthread_join(a, NULL);
  pthread_join(b, NULL);
  printf("moved %d\n", moved);
  return 0;
}
