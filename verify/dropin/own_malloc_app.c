/* A program with a malloc of its own, as programs linked with a malloc
 * library have: it keeps a per-thread record under a thread-specific key,
 * made with pthread_key_create and pthread_setspecific from inside the
 * allocation that first needs it, and must never be entered again from
 * there (it would set itself up twice, or wait for its own lock). The
 * allocations themselves go to the C library's. Built with the host's
 * -pthread only. Prints "own_malloc_app PASSED" and exits 0, or names what
 * failed and exits 1. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

static pthread_once_t set_up = PTHREAD_ONCE_INIT;
static pthread_key_t record_key;
static int set_ups, reentered, key_failures;
static __thread int inside;  /* in the malloc's own bookkeeping */
static long records;

struct record {
  long allocations;
};
static struct record record_pool[64];

static void make_key(void) {
  ++set_ups;
  if (pthread_key_create(&record_key, NULL) != 0) ++key_failures;
}

/* The calling thread's record, made on its first allocation. */
static void count_allocation(void) {
  if (inside) {
    reentered = 1;
    return;
  }
  inside = 1;
  pthread_once(&set_up, make_key);
  struct record* r = pthread_getspecific(record_key);
  long n;
  if (!r && (n = __atomic_fetch_add(&records, 1, __ATOMIC_RELAXED)) < 64) {
    r = &record_pool[n];
    if (pthread_setspecific(record_key, r) != 0) ++key_failures;
  }
  if (r) ++r->allocations;
  inside = 0;
}

void* malloc(size_t n) {
  count_allocation();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  count_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  count_allocation();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }

static void* allocate_some(void* arg) {
  (void)arg;
  for (int i = 0; i < 100; ++i) {
    char* p = malloc(64);
    if (p) memset(p, i, 64);
    free(p);
  }
  struct record* r = pthread_getspecific(record_key);
  return r ? (void*)r->allocations : NULL;
}

int main(void) {
  pthread_t t[4];
  int failed = 0;
  for (int i = 0; i < 4; ++i) pthread_create(&t[i], NULL, allocate_some, NULL);
  for (int i = 0; i < 4; ++i) {
    void* counted = NULL;
    pthread_join(t[i], &counted);
    if ((long)counted < 100) {
      printf("thread %d: its record counted %ld allocations\n", i, (long)counted);
      failed = 1;
    }
  }
  if (reentered) printf("the malloc was entered again from its own bookkeeping\n");
  if (set_ups != 1) printf("the malloc was set up %d times\n", set_ups);
  if (key_failures) printf("%d thread-specific calls failed\n", key_failures);
  failed |= reentered || set_ups != 1 || key_failures;
  if (!failed) printf("own_malloc_app PASSED\n");
  return failed;
}
