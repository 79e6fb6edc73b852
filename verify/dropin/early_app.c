/* Prints what the threads calls in early_lib's constructor gave, then uses
 * threads from main too. Prints "early_app PASSED" and exits 0 when every
 * call gave what POSIX says, or names each one that did not and exits 1. */
#include <pthread.h>
#include <stdio.h>

#include "early_lib.h"

static void* echo(void* arg) { return arg; }

int main(void) {
  int failed = 0;
  for (int i = 0; i < early_count; ++i) {
    const struct early_result* r = &early_results[i];
    if (r->got != r->want) {
      printf("%s: %d, expected %d\n", r->what, r->got, r->want);
      failed = 1;
    }
  }
  if (early_count == 0) {
    printf("the library's constructor did not run\n");
    failed = 1;
  }
  pthread_t t;
  void* result = NULL;
  if (pthread_create(&t, NULL, echo, (void*)7) != 0 || pthread_join(t, &result) != 0 || result != (void*)7) {
    printf("create and join from main failed\n");
    failed = 1;
  }
  if (!failed) printf("early_app PASSED\n");
  return failed;
}
