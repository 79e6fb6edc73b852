/* A library whose constructor uses the threads calls. When libloomkit.so is
 * preloaded, the dynamic linker runs this constructor before loomkit's own
 * (a preloaded library's constructors run last), so every call here reaches
 * loomkit before loomkit's constructors have run. Built with the host's
 * -pthread only; early_app prints what each call gave. */
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "early_lib.h"

/* Rows 0 to early_count - 1 are filled, in the order the constructor made its calls; main reads
   them only after the constructor has returned. */
struct early_result early_results[early_max];
int early_count;

/* Appends one row without checking for room: the constructor makes 21 notes, which fit the 32
   rows, so raise early_max if more than 11 are added. The text is kept as a pointer, so pass
   string literals. */
static void note(const char* what, int got, int want) {
  early_results[early_count].what = what;
  early_results[early_count].got = got;
  early_results[early_count].want = want;
  ++early_count;
}

/* Works on the pointer's own value and never follows it: 41 goes in as the argument and 42 comes
   out through join, so one number checks both directions. */
static void* plus_one(void* arg) { return (char*)arg + 1; }

static pthread_once_t once = PTHREAD_ONCE_INIT;
static int once_runs;
static void count_run(void) { ++once_runs; }

__attribute__((constructor)) static void use_threads_early(void) {
  static pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
  /* Each lock is released before the next is taken, as this one thread would otherwise wait for
     itself. */
  note("rwlock_wrlock", pthread_rwlock_wrlock(&rw), 0);
  note("rwlock_unlock", pthread_rwlock_unlock(&rw), 0);
  note("rwlock_rdlock", pthread_rwlock_rdlock(&rw), 0);
  note("rwlock_unlock after rdlock", pthread_rwlock_unlock(&rw), 0);

  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  static pthread_mutex_t checked;
  pthread_mutex_init(&checked, &attr);
  note("errorcheck lock", pthread_mutex_lock(&checked), 0);
  /* Only the error-checking type answers EDEADLK here; a normal mutex would block the constructor
     for good. */
  note("errorcheck relock", pthread_mutex_lock(&checked), EDEADLK);
  note("errorcheck unlock", pthread_mutex_unlock(&checked), 0);
  note("errorcheck unlock again", pthread_mutex_unlock(&checked), EPERM);

  /* Initialising a mutex copies the attributes, so reusing attr leaves the first mutex
     error-checking. */
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  static pthread_mutex_t recursive;
  pthread_mutex_init(&recursive, &attr);
  /* The depth goes 1, then 2 at the relock, 1, 0, and the fourth unlock finds no owner and gives
     EPERM. */
  pthread_mutex_lock(&recursive);
  note("recursive relock", pthread_mutex_lock(&recursive), 0);
  note("recursive unlock", pthread_mutex_unlock(&recursive), 0);
  note("recursive last unlock", pthread_mutex_unlock(&recursive), 0);
  note("recursive unlock too many", pthread_mutex_unlock(&recursive), EPERM);
  pthread_mutexattr_destroy(&attr);

  pthread_t t;
  void* result = NULL;
  note("create", pthread_create(&t, NULL, plus_one, (void*)41), 0);
  note("join", pthread_join(t, &result), 0);
  note("joined value is 42", (long)result == 42, 1);

  struct timespec pause = {0, 5 * 1000 * 1000};
  note("nanosleep", nanosleep(&pause, NULL), 0);
  pthread_once(&once, count_run);
  /* The second call must skip count_run, leaving once_runs at 1. */
  pthread_once(&once, count_run);
  note("once ran once", once_runs, 1);

  pthread_key_t key;
  note("key_create", pthread_key_create(&key, NULL), 0);
  note("setspecific", pthread_setspecific(key, &key), 0);
  note("getspecific gives it back", pthread_getspecific(key) == &key, 1);
  note("equal(self, self)", pthread_equal(pthread_self(), pthread_self()) != 0, 1);
}
