/* C11 threads as a C program uses them. Compiled as C11. */
#include "c11_scenarios.h"

#include <threads.h>

/* Guards turn, trace and length while the threads run. The caller touches them without it only
   before creating the threads and after joining them. */
static mtx_t turn_mutex;
static cnd_t turn_changed;
static int turn;
static char trace[16];
static int length;

static int take_turns(void* arg) {
  int me = *(const int*)arg;
  for (int round = 0; round < 2; ++round) {
    mtx_lock(&turn_mutex);
    while (turn % 3 != me) cnd_wait(&turn_changed, &turn_mutex);
    /* The fourth append finds turn at 3, and 3 % 3 is 0, so 'a' comes round again. */
    trace[length++] = (char)('a' + me);
    ++turn;
    /* Each waiter waits for a different turn. A single signal could wake the wrong one, which
       would go back to sleep and leave all of them waiting. */
    cnd_broadcast(&turn_changed);
    mtx_unlock(&turn_mutex);
  }
  return me * 10 - 5;  /* -5, 5, 15: negative results must survive too */
}

/* Returns static storage that the next call overwrites, or a message if a step fails. */
const char* c11_turns(int results[3]) {
  static const int ids[3] = {2, 0, 1}; /* created out of turn order */
  thrd_t t[3];
  length = 0;
  turn = 0;
  if (mtx_init(&turn_mutex, mtx_plain) != thrd_success) return "mtx_init failed";
  if (cnd_init(&turn_changed) != thrd_success) return "cnd_init failed";
  for (int i = 0; i < 3; ++i)
    if (thrd_create(&t[i], take_turns, (void*)&ids[i]) != thrd_success) return "thrd_create failed";
  for (int i = 0; i < 3; ++i) {
    int r = -1000;
    if (thrd_join(t[i], &r) != thrd_success) return "thrd_join failed";
    /* Stored by id, not by creation order: t[0] runs id 2, so its 15 lands in results[2]. */
    results[ids[i]] = r;
  }
  cnd_destroy(&turn_changed);
  mtx_destroy(&turn_mutex);
  trace[length] = 0;
  return trace;
}

static tss_t sticky;
static int destructor_runs;

/* The library clears the value before each destructor call. Setting it again asks for another
   round, until the limit of TSS_DTOR_ITERATIONS ends it. */
static void set_again(void* value) {
  ++destructor_runs;
  tss_set(sticky, value); /* comes back every round */
}

static int set_and_end(void* arg) {
  tss_set(sticky, arg);
  return 0;
}

int c11_destructor_rounds(void) {
  static int token;
  thrd_t t;
  destructor_runs = 0;
  if (tss_create(&sticky, set_again) != thrd_success) return -1;
  if (thrd_create(&t, set_and_end, &token) != thrd_success) return -1;
  /* The destructors run before the thread's join returns, so the count is final here. */
  thrd_join(t, 0);
  tss_delete(sticky);
  return destructor_runs;
}

/* Nothing rearms the flag, so the routine runs at most once per process, and a repeated scenario
   reports the same count. */
static once_flag once = ONCE_FLAG_INIT;
static int once_runs, once_finished, early_return;

static void slow_init(void) {
  ++once_runs;
  for (int i = 0; i < 5; ++i) thrd_yield(); /* the other callers arrive meanwhile */
  once_finished = 1;
}

static int call_it(void* arg) {
  (void)arg;
  call_once(&once, slow_init);
  if (!once_finished) early_return = 1;
  return 0;
}

int c11_once_while_running(int* saw_unfinished) {
  thrd_t t[4];
  for (int i = 0; i < 4; ++i) thrd_create(&t[i], call_it, 0);
  for (int i = 0; i < 4; ++i) thrd_join(t[i], 0);
  *saw_unfinished = early_return;
  return once_runs;
}
