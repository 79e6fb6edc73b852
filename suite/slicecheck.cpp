// slicecheck: main creates one thread and then spins for ever without
// calling anything. The thread yields ten times and can only come back from
// each yield if the library takes the processor away from the spinner. It
// then prints the verdict and ends the whole process. Without preemption the
// program prints its first line and runs on: that silence is the failure.
//
// Exit status: 0 passed, 2 the thread could not be created.
#include "loomkit.h"

#include <stdio.h>
#include <stdlib.h>

static void* new_thread(void* new_buf) {
  (void)new_buf;
  for (int i = 0; i < 10; i++)
    pthread_yield();
  printf("slicecheck PASSED\n");
  exit(0);
}

int main() {
  pthread_t thread;
  // Read on every pass and written by nobody: the loop really occupies the
  // processor and cannot be compiled away or into a wait.
  volatile int spin = 0;

  printf("slicecheck START\n");
  if (pthread_create(&thread, nullptr, new_thread, nullptr) != 0) {
    printf("pthread_create failed\n");
    exit(2);
  }
  for (;;)
    (void)spin;
}
