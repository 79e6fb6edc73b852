/* A library whose constructor asks for its thread's affinity, as libgomp's
 * does: it runs before loomkit's own (the program loads it after loomkit). */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>

int early_affinity_result = -1;
int early_affinity_count = -1;

__attribute__((constructor)) static void ask_early(void) {
  cpu_set_t set;
  early_affinity_result = pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  if (early_affinity_result == 0) early_affinity_count = CPU_COUNT(&set);
}
