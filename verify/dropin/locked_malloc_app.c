/* A program whose malloc holds a pthread mutex around the C library's, and
 * gives up the processor while it holds it, as a malloc library's lock is
 * held when its holder is preempted: any other thread that allocates then
 * waits for that mutex. The threads library must not allocate from such a
 * malloc where it cannot wait: while it switches threads, gives a thread its
 * first stack or thread-local storage, or takes back an ended thread's.
 * Threads here start with stack sizes never used before, outnumber the ended
 * ones whose memory could be reused, use a module loaded with dlopen that has
 * thread-local storage, and wait on descriptors, while another thread keeps
 * the malloc busy. Built with the host's -pthread only; TLS_MODULE is the
 * module's path. Prints "locked_malloc_app PASSED" and exits 0, or names
 * what failed and exits 1. */
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

static pthread_mutex_t heap_lock = PTHREAD_MUTEX_INITIALIZER;
static volatile int busy = 1;

static void lock_heap(void) {
  pthread_mutex_lock(&heap_lock);
  sched_yield();
}
static void unlock_heap(void) {
  pthread_mutex_unlock(&heap_lock);
}

void* malloc(size_t n) {
  lock_heap();
  void* p = __libc_malloc(n);
  unlock_heap();
  return p;
}
void* calloc(size_t n, size_t size) {
  lock_heap();
  void* p = __libc_calloc(n, size);
  unlock_heap();
  return p;
}
void* realloc(void* old, size_t n) {
  lock_heap();
  void* p = __libc_realloc(old, n);
  unlock_heap();
  return p;
}
void free(void* p) {
  lock_heap();
  __libc_free(p);
  unlock_heap();
}

static char* (*module_thread_area)(void);

static void* churn(void* arg) {
  (void)arg;
  while (busy) free(malloc(64));
  return NULL;
}

static pthread_barrier_t all_started;
static void* use_module(void* arg) {
  char* area = module_thread_area();
  pthread_barrier_wait(&all_started);
  memset(area, (int)(long)arg, 256);
  for (int i = 0; i < 256; ++i)
    if (area[i] != (char)(long)arg) return NULL;
  return area;
}

static void* wait_on_pipe(void* arg) {
  int fd = (int)(long)arg;
  char c = 0;
  return read(fd, &c, 1) == 1 && c == 'x' ? arg : NULL;
}

int main(void) {
  void* module = dlopen(TLS_MODULE, RTLD_NOW);
  if (!module) {
    printf("dlopen: %s\n", dlerror());
    return 1;
  }
  module_thread_area = (char* (*)(void))dlsym(module, "module_thread_area");
  int failed = 0;
  pthread_t churners[2];
  for (int i = 0; i < 2; ++i) pthread_create(&churners[i], NULL, churn, NULL);
  /* Rounds of more threads than the round before, each round of a stack
   * size of its own. */
  for (int round = 1; round <= 6; ++round) {
    enum { most = 96 };
    pthread_t t[most];
    int n = round * 16;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (size_t)(64 + round * 16) * 1024);
    pthread_barrier_init(&all_started, NULL, (unsigned)n);
    for (int i = 0; i < n; ++i)
      if (pthread_create(&t[i], &attr, use_module, (void*)(long)(i + 1)) != 0) {
        printf("round %d: pthread_create failed\n", round);
        return 1;
      }
    pthread_attr_destroy(&attr);
    void* areas[most];
    for (int i = 0; i < n; ++i) {
      areas[i] = NULL;
      pthread_join(t[i], &areas[i]);
      if (!areas[i]) {
        printf("round %d: thread %d did not see its own module data\n", round, i);
        failed = 1;
      }
      for (int j = 0; j < i; ++j)
        if (areas[i] && areas[i] == areas[j]) {
          printf("round %d: threads %d and %d shared their module data\n", round, j, i);
          failed = 1;
        }
    }
    pthread_barrier_destroy(&all_started);
  }
  /* Threads waiting on descriptors, more than a small wait set holds. */
  enum { readers = 80 };
  int fds[readers][2];
  pthread_t r[readers];
  for (int i = 0; i < readers; ++i) {
    if (pipe(fds[i]) != 0) return 1;
    pthread_create(&r[i], NULL, wait_on_pipe, (void*)(long)fds[i][0]);
  }
  usleep(20000);
  for (int i = 0; i < readers; ++i) (void)!write(fds[i][1], "x", 1);
  for (int i = 0; i < readers; ++i) {
    void* got = NULL;
    pthread_join(r[i], &got);
    if (got != (void*)(long)fds[i][0]) {
      printf("reader %d did not read its byte\n", i);
      failed = 1;
    }
  }
  busy = 0;
  for (int i = 0; i < 2; ++i) pthread_join(churners[i], NULL);
  if (!failed) printf("locked_malloc_app PASSED\n");
  return failed;
}
