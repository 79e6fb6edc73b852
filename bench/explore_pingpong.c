/* The explorer's yardstick: two threads taking strict turns through a mutex
 * and a condition variable, ROUNDS turns each (about 1000 scheduling points
 * with the default 125; the summary line gives the exact count). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turned = PTHREAD_COND_INITIALIZER;
static int turn, rounds = 125;

static void* player(void* arg) {
  int me = *(int*)arg;
  for (int i = 0; i < rounds; ++i) {
    pthread_mutex_lock(&lock);
    while (turn != me) pthread_cond_wait(&turned, &lock);
    turn = 1 - me;
    pthread_cond_signal(&turned);
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc > 1) rounds = atoi(argv[1]);
  int ids[2] = {0, 1};
  pthread_t t[2];
  for (int i = 0; i < 2; ++i) pthread_create(&t[i], NULL, player, &ids[i]);
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  return 0;
}
