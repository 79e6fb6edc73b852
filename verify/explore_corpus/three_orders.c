/* A bug that needs three ordering constraints. The opener opens a channel
 * and, in a second locked step, takes it for granted that no one can have
 * answered yet (as holds when its two steps run together). The forwarder
 * forwards only on an open channel, the acknowledger acknowledges only a
 * forwarded message. The failure (status 1) needs open < forward <
 * acknowledge < the opener's second step. The fixed twin (-DFIXED) makes
 * the opener's two steps one locked region. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int opened, forwarded, acknowledged, premature;

static void* opener(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  opened = 1;
#ifndef FIXED
  pthread_mutex_unlock(&lock);
  pthread_mutex_lock(&lock);
#endif
  if (acknowledged) premature = 1;
  pthread_mutex_unlock(&lock);
  return NULL;
}

static void* forwarder(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  if (opened) forwarded = 1;
  pthread_mutex_unlock(&lock);
  return NULL;
}

static void* acknowledger(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  if (forwarded) acknowledged = 1;
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(void) {
  pthread_t t[3];
  pthread_create(&t[0], NULL, opener, NULL);
  pthread_create(&t[1], NULL, forwarder, NULL);
  pthread_create(&t[2], NULL, acknowledger, NULL);
  for (int i = 0; i < 3; ++i) pthread_join(t[i], NULL);
  if (premature) {
    fprintf(stderr, "acknowledged before the opener was done opening\n");
    return 1;
  }
  return 0;
}
