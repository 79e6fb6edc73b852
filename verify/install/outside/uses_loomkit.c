/* A program from outside the loomkit tree, built against an installed
 * loomkit. It fails unless its threads really are loomkit's: pthread_create
 * must bind to libloomkit, every thread must run on the process's one kernel
 * thread, and pthread_yield must hand the processor to the other thread. */
#define _GNU_SOURCE
#include "loomkit.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { steps = 50 };

/* The kernel's threads of the process (gettid says nothing: each loomkit
 * thread has an id of its own). */
static int kernel_threads(void) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d))) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

static int worker_kernel_threads[2];
static int started;
static char order[2 * steps + 1];
static int next_slot;

static void* worker(void* arg) {
  int me = (int)(long)arg;
  worker_kernel_threads[me] = kernel_threads();
  __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < 2) pthread_yield();
  for (int i = 0; i < steps; ++i) {
    order[__atomic_fetch_add(&next_slot, 1, __ATOMIC_SEQ_CST)] = (char)('a' + me);
    pthread_yield();
  }
  return NULL;
}

int main(void) {
  pthread_init();

  Dl_info where;
  void* create = dlsym(RTLD_DEFAULT, "pthread_create");
  if (!create || !dladdr(create, &where) || !where.dli_fname ||
      !strstr(where.dli_fname, "libloomkit.so")) {
    printf("uses_loomkit: pthread_create comes from %s, not libloomkit\n",
           create && where.dli_fname ? where.dli_fname : "nowhere");
    return 1;
  }

  pthread_t t[2];
  for (long i = 0; i < 2; ++i)
    if (pthread_create(&t[i], NULL, worker, (void*)i) != 0) {
      printf("uses_loomkit: pthread_create failed\n");
      return 1;
    }
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);

  if (worker_kernel_threads[0] != 1 || worker_kernel_threads[1] != 1) {
    printf("uses_loomkit: the process had %d and %d kernel threads while the threads ran\n",
           worker_kernel_threads[0], worker_kernel_threads[1]);
    return 1;
  }
  for (int i = 1; i < 2 * steps; ++i)
    if (order[i] == order[i - 1]) {
      printf("uses_loomkit: pthread_yield did not hand over: %s\n", order);
      return 1;
    }
  printf("uses_loomkit: on loomkit (%s), both threads on the one kernel thread, yields alternate\n",
         where.dli_fname);
  return 0;
}
