/* Atomicity violation across two locked regions: each withdrawal checks the
 * balance under the lock, lets it go, and takes the money under the lock
 * again. Two withdrawals whose checks both come first overdraw the account
 * (status 1). The fixed twin (-DFIXED) checks and takes in one region. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int balance = 100;

static void* withdraw(void* arg) {
  int amount = *(int*)arg;
#ifdef FIXED
  pthread_mutex_lock(&lock);
  if (balance >= amount) balance -= amount;
  pthread_mutex_unlock(&lock);
#else
  pthread_mutex_lock(&lock);
  int enough = balance >= amount;
  pthread_mutex_unlock(&lock);
  if (enough) {
    pthread_mutex_lock(&lock);
    balance -= amount;
    pthread_mutex_unlock(&lock);
  }
#endif
  return NULL;
}

int main(void) {
  int amount = 80;
  pthread_t a, b;
  pthread_create(&a, NULL, withdraw, &amount);
  pthread_create(&b, NULL, withdraw, &amount);
  pthread_join(a, NULL);
  pthread_join(b, NULL);
  if (balance < 0) {
    fprintf(stderr, "overdrawn: balance %d\n", balance);
    return 1;
  }
  printf("balance %d\n", balance);
  return 0;
}
