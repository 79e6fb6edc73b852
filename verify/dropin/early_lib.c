/* A library whose constructor uses the threads calls. When libloomkit.so is
 * preloaded, the dynamic linker runs this constructor before loomkit's own
 * (a preloaded library's constructors run last), so every call here reaches
 * loomkit before loomkit's constructors have run. Built with the host's
 * -pthread only; early_app prints what each call gave. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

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

/* The calls that name the calling thread, by its handle or its id, as an
 * OpenMP runtime's start-up makes them (it sizes its team by the affinity):
 * the first threads calls of the process, from the library's first
 * constructor (a priority runs it ahead of the other). */
__attribute__((constructor(101))) static void name_the_caller_early(void) {
  pthread_t self = pthread_self();
  cpu_set_t set;
  CPU_ZERO(&set);
  note("getaffinity_np(self)", pthread_getaffinity_np(self, sizeof set, &set), 0);
  note("the affinity holds a processor", CPU_COUNT(&set) > 0, 1);
  note("setaffinity_np(self)", pthread_setaffinity_np(self, sizeof set, &set), 0);
  int policy = -1;
  struct sched_param param;
  note("getschedparam(self)", pthread_getschedparam(self, &policy, &param), 0);
  note("its policy", policy, SCHED_OTHER);
  note("setschedparam(self)", pthread_setschedparam(self, policy, &param), 0);
  note("setschedprio(self)", pthread_setschedprio(self, 0), 0);
  pthread_attr_t attr;
  note("getattr_np(self)", pthread_getattr_np(self, &attr), 0);
  size_t stack_size = 0;
  pthread_attr_getstacksize(&attr, &stack_size);
  note("its stack has a size", stack_size > 0, 1);
  pthread_attr_destroy(&attr);
  char name[16] = "";
  note("setname_np(self)", pthread_setname_np(self, "early"), 0);
  note("getname_np(self)", pthread_getname_np(self, name, sizeof name), 0);
  note("the name set", strcmp(name, "early") == 0, 1);
  clockid_t clock;
  struct timespec ts;
  note("getcpuclockid(self)", pthread_getcpuclockid(self, &clock), 0);
  note("clock_gettime of it", clock_gettime(clock, &ts), 0);
  int old_state;
  note("setcancelstate", pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_state), 0);
  /* These start the runtime, if nothing before has. */
  note("gettid() is the process id", gettid() == getpid(), 1);
  note("sched_getaffinity(gettid())", sched_getaffinity(gettid(), sizeof set, &set), 0);
  note("getpriority(gettid())", getpriority(PRIO_PROCESS, (id_t)gettid()), getpriority(PRIO_PROCESS, 0));
  note("kill(self, 0)", pthread_kill(self, 0), 0);
  sigset_t mask;
  note("sigmask", pthread_sigmask(SIG_BLOCK, NULL, &mask), 0);
  note("join(self)", pthread_join(self, NULL), EDEADLK);
}
