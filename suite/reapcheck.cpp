// reapcheck: two threads, created and joined one after the other. Each
// leaves a line in the buffer it is handed, naming where its stack lies, and
// returns the buffer; main prints that line as a format, filling in the
// thread's number. The first thread yields before it ends; for the second,
// main yields before it joins.
//
// Exit status: 0 both joined (the process ends with its last thread), 1 a
// join failed, 2 a thread could not be created.
#include "loomkit.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// The doubled percent sign leaves "%d" in the text for main to fill in.
static void* new_thread_1(void* new_buf) {
  int i;

  sprintf(static_cast<char*>(new_buf), "New thread %%d stack at %lx\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&i)));
  pthread_yield();
  return new_buf;
}

static void* new_thread_2(void* new_buf) {
  int i;

  sprintf(static_cast<char*>(new_buf), "New thread %%d stack at %lx\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&i)));
  return new_buf;
}

int main() {
  char buf[256];
  char* status;
  void* result;
  pthread_t thread;
  int i = 0;

  pthread_init();
  printf("Original thread stack at %lx\n",
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&i)));

  if (pthread_create(&thread, nullptr, new_thread_1, buf) != 0) {
    printf("ERROR: \tCreating new thread #1\n");
    printf("FAILED: reapcheck\n");
    exit(2);
  }
  if (pthread_join(thread, &result) != 0) {
    printf("ERROR: Joining with new thread #1.\n");
    printf("FAILED: reapcheck\n");
    exit(1);
  }
  status = static_cast<char*>(result);
  i++;
  printf(status, i);

  if (pthread_create(&thread, nullptr, new_thread_2, buf) != 0) {
    printf("ERROR: \tCreating new thread #2\n");
    printf("FAILED: reapcheck\n");
    exit(2);
  }
  pthread_yield();
  if (pthread_join(thread, &result) != 0) {
    printf("ERROR: Joining with new thread #2.\n");
    printf("FAILED: reapcheck\n");
    exit(1);
  }
  status = static_cast<char*>(result);
  i++;
  printf(status, i);

  printf("reapcheck PASSED\n");
  pthread_exit(nullptr);
}
