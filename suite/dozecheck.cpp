// dozecheck: sleep in the initial thread and in two threads side by side.
// main sleeps alone for ten seconds, then starts two threads and ends its
// own; each writes its letter ten times, sleeping a second after every
// letter. When a sleep blocks only its caller the letters interleave, about
// one of each per second. The reader judges the pace.
//
// Exit status: 0 once the last thread has ended, 1 if pthread_exit returned.
#include "loomkit.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static const char buf[28] = "abcdefghijklimnopqrstuvwxyz";
static const int fd = 1;

// The argument's value is the thread's index, not an address.
static void* new_thread(void* arg) {
  const intptr_t k = reinterpret_cast<intptr_t>(arg);
  int i;

  for (i = 0; i < 10; i++) {
    write(fd, &buf[k], 1);
    sleep(1);
  }
  return nullptr;
}

int main() {
  pthread_t thread;
  int count = 2;
  int i;

  pthread_init();
  printf("Going to sleep\n");
  sleep(10);
  printf("Done sleeping\n");

  for (i = 0; i < count; i++) {
    if (pthread_create(&thread, nullptr, new_thread, reinterpret_cast<void*>(static_cast<intptr_t>(i))) != 0)
      printf("error creating new thread %d\n", i);
  }

  pthread_exit(nullptr);
  fprintf(stderr, "pthread_exit returned\n");
  exit(1);
}
