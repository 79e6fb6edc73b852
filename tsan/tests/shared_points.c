/* Instrumented (-fsanitize=thread, libloomkit-tsan): two threads write to
 * memory in one of four ways, and the schedule's summary line counts the
 * points. MODE: none (they write nothing), private (each its own cells),
 * shared (both the same two cells, which main touched first), collide (as
 * shared, with the second cell chosen so that its granule's home slot in the
 * library's table is the first one's). */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define WRITES 50

/* The library's hash of a granule to its home slot (tsan/shared_access.cpp). */
static size_t home_slot(const volatile void* p) {
  uint64_t granule = (uint64_t)(uintptr_t)p >> 3;
  return (size_t)((granule * 0x9E3779B97F4A7C15ull) >> (64 - 17));
}

static long cells[1 << 20];
static volatile long* first;
static volatile long* second;
static volatile long own[2][8];
static const char* mode;

static void* writer(void* arg) {
  int me = (int)(intptr_t)arg;
  for (int i = 0; i < WRITES; ++i) {
    if (!strcmp(mode, "private")) {
      own[me][0] = i;
      own[me][4] = i;
    } else if (strcmp(mode, "none") != 0) {
      *first = i;
      *second = i;
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  mode = argc > 1 ? argv[1] : "none";
  first = &cells[0];
  second = &cells[8];
  if (!strcmp(mode, "collide")) {
    size_t i = 1;
    while (i < sizeof cells / sizeof cells[0] && home_slot(&cells[i]) != home_slot(first)) ++i;
    if (i == sizeof cells / sizeof cells[0]) {
      fprintf(stderr, "no colliding cell\n");
      return 2;
    }
    second = &cells[i];
  }
  *first = -1;
  *second = -1;
  pthread_t t[2];
  for (int i = 0; i < 2; ++i) pthread_create(&t[i], NULL, writer, (void*)(intptr_t)i);
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  return 0;
}
