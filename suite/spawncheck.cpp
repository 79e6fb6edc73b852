// spawncheck: one thread, handed a marker value as its argument. The three
// lines show that the argument arrived unchanged and that the new thread
// runs on a stack of its own; the reader judges them. main ends only its own
// thread, so the process lives on until the new thread is done.
#include "loomkit.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void* new_thread(void* arg) {
  int i;

  printf("New thread was passed arg address %lx\n",
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg)));
  printf("New thread stack at %lx\n",
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&i)));
  return nullptr;
}

int main() {
  pthread_t thread;
  int i;

  printf("Original thread stack at %lx\n",
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&i)));
  // The marker is the pointer's value itself; it points to nothing.
  if (pthread_create(&thread, nullptr, new_thread,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef))) != 0)
    printf("Error: creating new thread\n");
  pthread_exit(nullptr);
  printf("PANIC!!!\n");
  abort();
}
